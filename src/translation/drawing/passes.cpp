// The passes over the working copy: each opens the copy at most once and
// closes it, and the gateway it opened, on every path.
#include <QDir>
#include <set>
#include <utility>

#include "analysis/drawing_pipeline/drawing_pipeline.hpp"
#include "analysis/text_rules/translation_items.hpp"
#include "corvane/cost_phase.hpp"
#include "corvane/errors.hpp"
#include "corvane/swallow.hpp"
#include "corvane/text.hpp"
#include "gateway/direct_writer/display_cache.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/drawing/internal.hpp"
#include "translation/drawing_plan/dictionary_plan.hpp"
#include "translation/drawing_plan/plan_filters.hpp"
#include "translation/drawing_plan/typed_requests.hpp"
#include "translation/verification/verification.hpp"

namespace translation::drawing_detail {
namespace {

namespace fs = std::filesystem;
namespace dp = drawing_plan;

// Runs a style pass, a write pass and a linked caption check on one working copy through the
// gateway, and hands table cells and the replacements deferred by the typed build to a direct file
// writer. PassGateway supplies the caller's shared gateway or one of its own, and OpenWorkingCopy
// keeps the document id while the copy is open. A successful pass closes the document first and
// then calls finish(), so errors of either reach the caller; after an exception the destructors go
// through best_effort in that same order. WritePassOutcome carries the plan, the build and the
// caption audits from the write pass to the later steps.
constexpr std::string_view LOGGER = "translation.drawing";

std::string file_hash(const fs::path& path) { return file_sha256(path); }

// A replacement without a kind reads as null and so is no table cell. The direct writer uses this
// test to pick its share of the text replacements.
bool is_table_cell_kind(const Plain& replacement) {
  const Plain kind = replacement.value("kind", Plain());
  return kind == "table_cell" || kind == "table_cell_nested";
}

// Null and a missing value, which the caller reads as null, both count as address 0, while a
// string or a fraction gives nullopt. The caller then skips the row instead of matching it to a
// wrong cell.
std::optional<std::int64_t> integer_or_zero(const Plain& value) {
  if (value.is_null()) return 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

// Named after the output file, not the working file, so the extraction is labelled with the name
// the result will have.
std::string RunContext::label() const { return os::path_text(copy.output.filename()); }

// Settings for a gateway the pass creates itself; a shared gateway never receives them. The write
// root is the folder of the output path, and the artifacts key is left out altogether when no
// folder is given, as in the linked caption check.
gateway::SettingsMap RunContext::own_settings(const std::optional<fs::path>& artifacts_folder) const {
  gateway::SettingsMap settings{{"KOMPAS_API_WRITE_ROOTS", os::path_text(copy.output.parent_path())},
                                {"KOMPAS_API_VISIBLE", "0"}};
  if (artifacts_folder) settings["KOMPAS_API_ARTIFACTS_DIR"] = os::path_text(*artifacts_folder);
  return settings;
}

// An empty folder goes with a single remove, after which automatic removal is switched off because
// nothing is left for QTemporaryDir to delete. The error_code overload keeps a failed removal from
// throwing out of the deleter.
void RemoveTemporaryFolder::operator()(QTemporaryDir* folder) const {
  std::error_code error;
  // Fails, leaving the folder to QTemporaryDir, when anything is inside it.
  if (folder->isValid() && fs::remove(os::path_from_text(folder->path().toStdString()), error))
    folder->setAutoRemove(false);
  delete folder;
}

TemporaryFolder temporary_folder(std::string_view prefix) {
  // Qt replaces the trailing XXXXXX with a unique suffix, so runs using the same prefix get
  // separate folders.
  TemporaryFolder folder(
      new QTemporaryDir(QDir::tempPath() + "/" + QString::fromUtf8(prefix.data(), prefix.size()) + "XXXXXX"));
  if (!folder->isValid())
    throw corvane::FileError("Не удалось создать временную папку " + std::string(prefix) + ": " +
                             folder->errorString().toStdString());
  return folder;
}

// ---- gateways and open documents ----------------------------------------------

PassGateway::PassGateway(const RunContext& context, const std::optional<fs::path>& artifacts_folder) {
  // A shared gateway is only borrowed: own_ stays empty, which is what makes both finish() and the
  // destructor leave it open for the next pass.
  if (context.shared_gateway) {
    gateway_ = context.shared_gateway;
    return;
  }
  const auto settings = context.own_settings(artifacts_folder);
  // The factory, when set, takes precedence over the default gateway and receives the same
  // settings. Its result is checked for null before open() is called on it.
  own_ =
      context.gateway_factory ? context.gateway_factory(settings) : std::make_unique<gateway::KompasGateway>(settings);
  if (!own_) throw corvane::RuntimeError("Фабрика шлюза КОМПАС не вернула шлюз.");
  own_->open();
  gateway_ = own_.get();
}

PassGateway::~PassGateway() {
  // Does something only when finish() was not reached, since finish() empties own_. An error while
  // closing must not escape here, as the destructor may be running during the unwinding of another
  // exception.
  if (!own_) return;
  corvane::best_effort(LOGGER, "Закрытие шлюза КОМПАС прохода", "исход прохода важнее ошибки закрытия",
                       [this] { own_->close(); });
}

void PassGateway::finish() {
  if (!own_) return;
  // Ownership leaves the member before close() is called, so if close() throws, the destructor
  // finds own_ empty and does not close a second time. The gateway object dies with this local, so
  // the pass must make no further call through gateway_.
  auto own = std::move(own_);
  own->close();
}

OpenWorkingCopy::OpenWorkingCopy(gateway::KompasGateway& gateway, const fs::path& working, bool keep_connected,
                                 bool send_save)
    : gateway_(gateway), keep_connected_(keep_connected), send_save_(send_save) {
  // The document is opened for editing even by the pass that only checks captions; what that pass
  // must not do is enforced by its close arguments and its hash comparison.
  const Plain opened =
      gateway_.call("document_open", Plain{{"path", os::path_text(working)}, {"mode", "edit"}, {"visible", false}});
  const Plain id = opened.is_object() ? opened.value("document_id", Plain()) : Plain();
  // The later close call addresses the document by this id, so an answer that is no object, or an
  // id that is missing, empty or not a string, stops the pass before any work is done.
  if (!id.is_string() || id.get<std::string>().empty())
    throw corvane::RuntimeError("КОМПАС не вернул идентификатор документа рабочего CDW.");
  id_ = id.get<std::string>();
}

// Shared by the normal close and the destructor's retry, so both send the same document id and
// connection choice. The save key is either false or absent: saving is a separate document_save
// call made by the passes.
Plain OpenWorkingCopy::close_arguments(const CloseOptions& options) const {
  Plain arguments{{"document_id", id_}};
  if (send_save_) arguments["save"] = false;
  arguments["discard_changes"] = options.discard_changes;
  arguments["keepConnected"] = keep_connected_;
  return arguments;
}

void OpenWorkingCopy::close(const CloseOptions& options) {
  const corvane::cost_phase::Scope cost(corvane::cost_phase::CLOSE);
  // A close that failed is tried once more by the destructor, dropping the changes.
  gateway_.call("document_close", close_arguments(options));
  // Set only after the call returned. An exception above leaves it false, and that is what lets
  // the destructor try again.
  closed_ = true;
}

OpenWorkingCopy::~OpenWorkingCopy() {
  if (closed_) return;
  // After a failure the document's changes are dropped; the failure stays the run's.
  corvane::best_effort(LOGGER, "Закрытие рабочего CDW", "исход прохода важнее ошибки закрытия",
                       [this] { gateway_.call("document_close", close_arguments({})); });
}

// ---- style pass -----------------------------------------------------------------

void style_working_copy(const RunContext& context) {
  // Declared before the gateway so that it is destroyed after it: the gateway's artifacts folder
  // has to exist until the gateway is closed. With a shared gateway the pointer stays empty and no
  // folder is created.
  TemporaryFolder folder;
  if (!context.shared_gateway) folder = temporary_folder(STYLE_PASS_FOLDER_PREFIX);
  PassGateway pass(context,
                   folder ? std::optional<fs::path>(os::path_from_text(folder->path().toStdString())) : std::nullopt);
  {
    OpenWorkingCopy document(pass.get(), context.copy.working, context.keep_connected());
    const bool changed = analysis::apply_drawing_style_from_metadata(pass.get(), *context.style_metadata);
    // The save is skipped when the metadata changed nothing, so the file is not rewritten for no
    // reason. It has to come before the close, which itself sends save as false or not at all.
    if (changed) pass.get().call("document_save", Plain{{"documentScope", "owned"}});
    document.close({.discard_changes = false});
  }
  pass.finish();
}

// ---- the nested plan's rows ----------------------------------------------------------

namespace {

// The report's registry where it stands: no copy of every row.
const Plain& registry_of(const Plain& report) {
  // Static because the function returns a reference: a report without a registry still needs an
  // empty array that outlives the call. A registry that is found lives inside the report, so the
  // report must outlive the reference.
  static const Plain none = Plain::array();
  if (!report.is_object()) (void)report.value("registry", Plain::array());  // refused as the lookup refuses it
  const auto found = report.find("registry");
  return found == report.end() ? none : *found;
}

// A row the nested plan can plan at all: a table cell whose direct read found one nested block.
bool nested_candidate(const Plain& row) {
  // The checks go from the outside in, since each lookup is valid only on an object. A table cell
  // whose direct_com has a null nested_text is turned down at the last one.
  if (!row.is_object()) return false;
  const auto kind = row.find("kind");
  if (kind == row.end() || *kind != "table_cell") return false;
  const auto direct = row.find("direct_com");
  if (direct == row.end() || !direct->is_object()) return false;
  const auto nested = direct->find("nested_text");
  return nested != direct->end() && nested->is_object();
}

}  // namespace

// Only the rows the nested plan can plan are copied: it passes over every other row.
Plain nested_plan_rows(const Plain& before, const std::optional<Plain>& analysis_items) {
  const Plain& registry = registry_of(before);
  Plain rows = Plain::array();
  // Without analysis items each candidate row is kept. An empty list is a different case: it
  // selects no address, so no row comes back.
  if (!analysis_items) {
    if (registry.is_array())
      for (const auto& row : registry)
        if (nested_candidate(row)) rows.push_back(row);
    return rows;
  }
  // Pairs of view and cell id named by the analysis items. A set makes repeated items harmless and
  // keeps the registry loop to one lookup per row.
  std::set<std::pair<std::int64_t, std::int64_t>> addresses;
  // Compiled on the first call that has analysis items and reused afterwards.
  static const auto pattern = corvane::text::unicode_regex(dp::TABLE_CELL_LOCATOR);
  for (const auto& item : *analysis_items) {
    if (!item.is_object() || item.value("kind", Plain()) != "table_cell") continue;
    const Plain locator = item.value("locator", Plain());
    if (!locator.is_string()) continue;
    const auto match = pattern.match(corvane::text::to_qstring(locator.get<std::string>()));
    // Groups 1 and 3 of the locator are the view and the cell id. Captures of 2 and 15 give the
    // address {2, 15}; a group that took no part in the match converts to 0, in line with
    // integer_or_zero below.
    if (match.hasMatch()) addresses.insert({match.captured(1).toLongLong(), match.captured(3).toLongLong()});
  }
  if (!registry.is_array()) return rows;
  for (const auto& row : registry) {
    if (!nested_candidate(row)) continue;
    // A row with no view and cell_id 7 becomes {0, 7} and is kept if an item names that address. A
    // cell_id stored as the text "7" gives nullopt, and the row is skipped.
    const auto view = integer_or_zero(row.value("view", Plain()));
    const auto cell = integer_or_zero(row.value("cell_id", Plain()));
    if (view && cell && addresses.contains({*view, *cell})) rows.push_back(row);
  }
  return rows;
}

// ---- write pass ------------------------------------------------------------------------

namespace {

// Steps 2 to 5: the live items, the plan items and the merged, filtered plan.
dp::Tb2DictionaryPlan dictionary_plan(const RunContext& context, gateway::KompasGateway& gateway,
                                      const std::string& document_id, const dp::Tb2DictionaryPlan& nested_plan) {
  // Read from the document just opened, so the plan rests on the texts as they stand now, after
  // any style pass.
  const Plain live =
      analysis::translation_items_for_payload(_extract_open_document_items(gateway, document_id, context.label()));
  // Items given by the caller are first rebased onto the live ones; without them the live items
  // are planned directly. The same plan_items go to both filters below, so the plan and its
  // filters speak of the same items.
  const Plain plan_items =
      context.analysis_items ? rebase_analysis_items_to_live_copy(*context.analysis_items, live) : live;
  auto primary = dp::_filter_mixed_format_drawing_texts(
      dp::build_tb2_dictionary_plan(plan_items, context.plan_dictionary, context.terms.abbreviations,
                                    context.terms.acronyms, context.terms.rejected_acronyms, false),
      plan_items);
  // The nested plan joins only after the mixed format filter, which therefore never sees its rows.
  // The command cell filter runs on the merged plan and covers both.
  return dp::_filter_command_table_cells(dp::_merge_dictionary_plans(std::move(primary), nested_plan), plan_items);
}

// Steps 6 and 7: the typed snapshot and the build against it. Only the texts
// of the owners a replacement can be matched to are inspected, none when no
// replacement needs a typed object: the extraction has just read the others,
// and the build would never look at them.
dp::TypedTextRequestBuild typed_build(gateway::KompasGateway& gateway, const dp::Tb2DictionaryPlan& plan) {
  // The text replacements are copied only when typed stamp replacements follow them.
  const Plain* all = &plan.replacements.text_replacements;
  Plain combined;
  // With 5 text replacements and 2 typed stamps, combined holds 7 entries, texts first. With no
  // typed stamps the pointer stays on the plan's own list, so the plan must not change while this
  // function runs.
  if (Plain stamps = dp::_typed_stamp_replacements(plan.replacements.stamp_replacements); !stamps.empty()) {
    combined = *all;
    for (auto& stamp : stamps) combined.push_back(std::move(stamp));
    all = &combined;
  }
  const Plain& replacements = *all;
  auto scope = dp::_typed_inspection_scope(replacements);
  Plain objects = Plain::array();
  // With no categories the gateway is not asked, and the build still runs with an empty object
  // list so that it can sort out the deferred and skipped replacements.
  if (!scope.categories.empty()) {
    Plain snapshot = gateway.call("inspect_drawing_text_objects", Plain{{"documentScope", "owned"},
                                                                        {"categories", std::move(scope.categories)},
                                                                        {"owners", std::move(scope.owners)},
                                                                        {"maxObjects", TYPED_SNAPSHOT_MAX_OBJECTS}});
    // The answer is read no more: its objects are taken, not copied.
    const auto found = snapshot.is_object() ? snapshot.find("objects") : snapshot.end();
    // A missing or null objects entry becomes an empty array; another type is passed to the build
    // as it came.
    objects = found != snapshot.end() ? std::move(*found) : Plain();
    if (objects.is_null()) objects = Plain::array();
  }
  return dp::build_typed_text_requests(replacements, objects);
}

// Steps 8 to 10: the typed writes first (planning refuses a changed document), then stamps, then captions.
void write_through_gateway(gateway::KompasGateway& gateway, WritePassOutcome& outcome) {
  // Two calls: the first plans the typed requests and returns an id, the second applies the plan
  // by that id. Nothing is written before the id has been checked.
  if (!outcome.build.requests.empty()) {
    const Plain planned =
        gateway.call("plan_drawing_text_replacements", Plain{{"replacements", outcome.build.requests}});
    const Plain id = planned.is_object() ? planned.value("plan_id", Plain()) : Plain();
    // A null id becomes empty text and a non-string one its JSON text, so 7 becomes "7". JSON text
    // of a number, boolean, array or object cannot start with dtp_, so such answers are refused by
    // the same prefix test.
    const std::string plan_id = id.is_string() ? id.get<std::string>() : (id.is_null() ? "" : id.dump());
    if (plan_id.rfind("dtp_", 0) != 0) throw corvane::RuntimeError(std::string(TYPED_PLAN_ID_MESSAGE));
    gateway.call("apply_drawing_text_replacement_plan", Plain{{"planId", plan_id}});
  }
  if (!outcome.plan.replacements.stamp_replacements.empty())
    gateway.call("apply_drawing_stamp_replacements",
                 Plain{{"replacements", outcome.plan.replacements.stamp_replacements}});
  if (!outcome.build.deferred_linked_replacements.empty()) {
    const Plain applied = gateway.call("apply_linked_caption_replacements",
                                       Plain{{"replacements", outcome.build.deferred_linked_replacements}});
    // Forced to an array, since the runner tests it for emptiness and iterates over it later.
    outcome.linked_audits = applied.is_object() ? applied.value("audits", Plain::array()) : Plain::array();
    if (!outcome.linked_audits.is_array()) outcome.linked_audits = Plain::array();
    std::vector<std::pair<Plain, std::string>> skipped;
    const Plain rows = applied.is_object() ? applied.value("skipped", Plain::array()) : Plain::array();
    for (const auto& row : rows.is_array() ? rows : Plain::array()) {
      if (!row.is_object()) continue;
      // A reason that is not text is kept as its JSON text, so the skip is still recorded. A row
      // without a reason gets an empty one.
      const Plain reason = row.value("reason", Plain(""));
      skipped.emplace_back(row.value("replacement", Plain()),
                           reason.is_string() ? reason.get<std::string>() : reason.dump());
    }
    // Captions the gateway skipped leave the plan here, before the caller counts replacements to
    // decide on saving and before the reports are compared with the plan.
    if (!skipped.empty()) outcome.plan = dp::_drop_skipped_typed_replacements(std::move(outcome.plan), skipped);
  }
}

}  // namespace

WritePassOutcome write_working_copy(const RunContext& context, const dp::Tb2DictionaryPlan& nested_plan) {
  // The folder lives for the pass; it is the artifacts folder only of a gateway of the runner's own.
  const auto folder = temporary_folder(WRITE_PASS_FOLDER_PREFIX);
  PassGateway pass(context, os::path_from_text(folder->path().toStdString()));
  WritePassOutcome outcome;
  {
    // An optional rather than nested blocks, because the document must stay open across three cost
    // phases. Each phase is ended by reset() before the next one starts, so they do not overlap.
    std::optional<corvane::cost_phase::Scope> cost(std::in_place, corvane::cost_phase::PLAN);
    OpenWorkingCopy document(pass.get(), context.copy.working, context.keep_connected());
    outcome.plan = dictionary_plan(context, pass.get(), document.id(), nested_plan);
    outcome.build = typed_build(pass.get(), outcome.plan);
    // What the typed build could not place is dropped before anything is written, so the stamp
    // writes below already use the reduced plan.
    outcome.plan = dp::_drop_skipped_typed_replacements(std::move(outcome.plan), outcome.build.skipped);
    cost.reset();
    cost.emplace(corvane::cost_phase::WRITES);
    write_through_gateway(pass.get(), outcome);
    cost.reset();
    cost.emplace(corvane::cost_phase::SAVE_AND_REOPEN);
    // Counted after both rounds of dropping. If nothing is left, no save is sent and the close
    // discards the document's state; otherwise the close discards only what came after the save.
    if (outcome.plan.replacements.replacement_count() != 0)
      pass.get().call("document_save", Plain{{"documentScope", "owned"}});
    document.close({.discard_changes = true});
  }
  pass.finish();
  return outcome;
}

// ---- the direct writer ------------------------------------------------------------------

void write_deferred_direct(const RunContext& context, const WritePassOutcome& written, const Plain& before) {
  Plain table_cells = Plain::array();
  for (const auto& replacement : written.plan.replacements.text_replacements)
    if (is_table_cell_kind(replacement)) table_cells.push_back(replacement);
  // The cells get their addresses from the registry of the snapshot taken before the write pass,
  // so that snapshot must belong to this same working copy.
  if (!table_cells.empty()) table_cells = dp::_address_table_replacements(table_cells, registry_of(before));
  const auto& build = written.build;
  // With nothing for the direct writer the file is left untouched. Text replacements that are not
  // table cells do not count here, as the write pass has dealt with them.
  if (table_cells.empty() && build.deferred_literal_replacements.empty() && build.deferred_recreations.empty() &&
      build.deferred_structural_patches.empty())
    return;
  // Works on the file by its path, without the gateway, so the write pass must have saved and
  // closed the document first.
  gateway::display_cache::refresh_cdw_display_cache(context.copy.working, build.deferred_literal_replacements,
                                                    table_cells, build.deferred_recreations,
                                                    build.deferred_structural_patches);
}

// ---- the linked caption check ----------------------------------------------------------------

Plain verify_linked_copy(const RunContext& context, const Plain& audits) {
  // Taken before the document is opened, so the comparison at the end covers opening, checking and
  // closing.
  const std::string hash_before = file_hash(context.copy.working);
  PassGateway pass(context, std::nullopt);
  Plain verified;
  {
    // The last argument leaves the save key out of the close call, unlike in the other passes. The
    // changes are discarded on close, as this pass only reads.
    OpenWorkingCopy document(pass.get(), context.copy.working, context.keep_connected(), false);
    const Plain result = pass.get().call("verify_linked_caption_replacements", Plain{{"replacements", audits}});
    verified = result.is_object() ? result.value("audits", Plain()) : Plain();
    if (!verified.is_array()) verified = Plain::array();
    document.close({.discard_changes = true});
  }
  pass.finish();
  // Compared only after the document is closed and a gateway of the pass's own has finished, so a
  // write made during closing is noticed too. A difference would make the snapshot taken earlier
  // no proof of the file.
  if (file_hash(context.copy.working) != hash_before)
    throw corvane::RuntimeError(std::string(LINK_CHECK_CHANGED_COPY_MESSAGE));
  return verified;
}

}  // namespace translation::drawing_detail
