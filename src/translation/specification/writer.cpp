// The specification writer's entry point and its phases before and after the
// translation: the checks, the source copy, the new specification, publishing
// and the clean-up.
#include "translation/specification/writer.hpp"

#include <QUuid>
#include <exception>
#include <iterator>
#include <optional>
#include <system_error>

#include "analysis/specification_pipeline/specification_pipeline.hpp"
#include "corvane/cost_phase.hpp"
#include "corvane/errors.hpp"
#include "corvane/file_digest.hpp"
#include "corvane/json_members.hpp"
#include "corvane/quote.hpp"
#include "corvane/services/specifications/display.hpp"
#include "corvane/services/specifications/manual_copy.hpp"
#include "corvane/swallow.hpp"
#include "corvane/text.hpp"
#include "gateway/kompas_gateway.hpp"
#include "platform/os/file_publish.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/registry/dictionary_reader.hpp"
#include "translation/sessions/owned_path.hpp"
#include "translation/specification/checks.hpp"
#include "translation/specification/internal.hpp"

namespace translation {

namespace specification_internal {

// Does not return. Callers write "if (bad) fail(...)" and carry on below as if the condition were
// proved false.
void fail(const std::string& message) { throw corvane::RuntimeError(message); }

// A missing key gives null instead of an exception, so an incomplete answer fails at the caller's
// own check with its own message. The result is a reference, so the map must outlive its use.
const Json& at(const Json& map, const char* key) { return corvane::member_or_null(map, key); }

// Missing, null and non-string values all become an empty string, which lets callers test for one
// case only.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

namespace {

constexpr const char* LOGGER = "translation";
constexpr const char* KEEP_OUTCOME = "исход перевода важнее ошибки очистки";

// Looks at the entry itself without following links, so a dangling symbolic link still counts as
// occupying the name.
bool present(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// Also used for the emptied source folder, since fs::remove deletes empty directories too. A file
// that is already gone is no error: remove then returns false with no error code, and nothing is
// thrown into best_effort.
void remove_file(const fs::path& path) noexcept {
  corvane::best_effort(LOGGER, "Удаление " + os::path_text(path), KEEP_OUTCOME, [&path] {
    std::error_code error;
    if (!fs::remove(path, error) && error) throw fs::filesystem_error("remove", path, error);
  });
}

}  // namespace

// backups_ is built from this->paths because the parameter of the same name has been moved from by
// then. Members initialise in declaration order, so paths must stay declared before backups_ in
// the class.
CallState::CallState(gateway::KompasGateway& gateway, CallPaths paths)
    : gateway(gateway), paths(std::move(paths)), backups_{this->paths.working, this->paths.source_copy} {}

// Remembers the document as the one this call holds, replacing any earlier id; a document held
// before must be closed first or clean_up could no longer close it. The id is stored only after it
// proved non-empty.
std::string CallState::open(const fs::path& path, const std::string& mode, const std::string& missing_id_message) {
  const Json opened =
      gateway.call("document_open", Json{{"path", os::path_text(path)}, {"mode", mode}, {"visible", false}});
  const std::string id = text_of(at(opened, "document_id"));
  if (id.empty()) fail(missing_id_message);
  document_id_ = id;
  return id;
}

// Needs a held document, since the id is dereferenced unchecked. Saving is off in each case, so
// changes survive only through an earlier save call. If the gateway throws, the id is kept and
// clean_up makes another attempt.
void CallState::close(bool discard_changes) {
  const corvane::cost_phase::Scope cost(corvane::cost_phase::CLOSE);
  gateway.call("document_close", Json{{"document_id", *document_id_},
                                      {"save", false},
                                      {"discard_changes", discard_changes},
                                      {"keepConnected", true}});
  document_id_.reset();
}

void CallState::create_source_folder() {
  std::error_code error;
  // create_directory returns false without an error when the directory already exists. That case
  // is turned into file_exists, so a folder made by someone else is refused, and folder_made_
  // stays false so that it is not removed either.
  if (!fs::create_directory(paths.source_folder, error)) {
    if (!error) error = std::make_error_code(std::errc::file_exists);
    throw corvane::FileError("Не удалось создать папку копии исходника SPW: " + os::path_text(paths.source_folder),
                             paths.source_folder, error);
  }
  folder_made_ = true;
}

void CallState::copy_source() {
  copy_made_ = true;  // from the first byte on, the copy is this call's
  // With no copy option set, an existing target makes this throw instead of being overwritten.
  fs::copy_file(paths.source, paths.source_copy, fs::copy_options::none);
  fs::last_write_time(paths.source_copy, fs::last_write_time(paths.source));
}

// The backup beside a file is removed only if backups_ attributes it to this writer; another one
// is left alone.
void CallState::remove_bak(const fs::path& file) noexcept {
  const fs::path bak = backup_sibling(file);
  if (backups_.writers_own(file) && present(bak)) remove_file(bak);
}

// Runs at the end of read_source and again from clean_up. The two flags record what this call
// made, so after a complete first run the second does nothing, and after an early failure it
// removes just what exists.
void CallState::remove_source_copy() noexcept {
  if (copy_made_) {
    remove_file(paths.source_copy);
    remove_bak(paths.source_copy);
    copy_made_ = false;
  }
  // The folder goes only when empty. If something is still inside, it stays and the flag stays
  // set, so the clean_up at the end looks again.
  if (folder_made_) {
    std::error_code error;
    if (fs::is_empty(paths.source_folder, error) && !error) {
      remove_file(paths.source_folder);
      folder_made_ = false;
    }
  }
}

// Repeats the check made in check_call, because time has passed since then. The claim is set
// before the save, so a file left half-written by a failing save is still removed by clean_up.
void CallState::claim_working_file() {
  if (present(paths.working)) {
    fail("Рабочая SPW уже существует: " + os::path_text(paths.working));
  }
  working_claimed_ = true;
}

// Runs at the end of each call, successful or not. The document is closed first, since a file held
// open may refuse deletion. After a successful publish no document is held and the working name is
// vacant, so little is left to do.
void CallState::clean_up() noexcept {
  if (document_id_) {
    corvane::best_effort(LOGGER, "Закрытие SPW без сохранения", KEEP_OUTCOME, [this] { close(true); });
    // Drops the id even if the close above failed, so the state no longer points to a document
    // that will not be tried again.
    document_id_.reset();
  }
  remove_source_copy();
  // An unclaimed working file belongs to someone else and is left in place.
  if (working_claimed_ && present(paths.working)) {
    const auto problem = unlink_owned(paths.working, true);
    if (problem) corvane::log_debug(LOGGER, *problem);
  }
  remove_bak(paths.working);
}

namespace {

// The members of an "inspect_and_capture_specification" answer, given up; null where one is missing.
Json take_member(Json& paired, const char* key) {
  // Moving the value out leaves the answer without it, so each member can be taken once. An answer
  // that is not an object gives null, like a missing member.
  if (!paired.is_object()) return Json();
  const auto found = paired.find(key);
  return found == paired.end() ? Json() : std::move(*found);
}

// Asks for a fixed set of cells, so snapshots taken at different moments cover the same ones and
// can be compared.
Json stamp_inspection(gateway::KompasGateway& gateway) {
  Json cells = Json::array();
  for (const int id : analysis::SPECIFICATION_STAMP_CELL_IDS) cells.push_back(id);
  return gateway.call("inspect_specification_stamp", Json{{"documentScope", "owned"}, {"cellIds", std::move(cells)}});
}

// The semantic snapshot of an inspection with the stamp inspection read after it;
// the inspection is given up, so that its rows are moved into the snapshot, not copied.
Json snapshot_with_stamp(gateway::KompasGateway& gateway, Json&& inspection) {
  const Json stamp = stamp_inspection(gateway);
  return analysis::specification_semantic_snapshot(std::move(inspection), stamp);
}

}  // namespace

// The semantic half alone, for callers that need no manual capture.
Json inspect_snapshot(gateway::KompasGateway& gateway) {
  return snapshot_with_stamp(gateway, gateway.call("inspect_specification", Json{{"documentScope", "owned"}}));
}

// The inspection and the manual capture come from one gateway answer and so describe the same
// moment; the stamp is read by a second call, with no write between them.
Reading read_with_capture(gateway::KompasGateway& gateway) {
  Json paired = gateway.call("inspect_and_capture_specification", Json::object());
  Reading reading;
  reading.snapshot = snapshot_with_stamp(gateway, take_member(paired, "inspection"));
  reading.manual = take_member(paired, "manualSpecification");
  return reading;
}

// Like read_with_capture, but keeps the semantic side as a reading object. The proofs ask it for
// single columns and a signature, and turn it into a full snapshot only to explain a failure.
ProvedReading read_proved_with_capture(gateway::KompasGateway& gateway) {
  Json paired = gateway.call("inspect_and_capture_specification", Json::object());
  Json inspection = take_member(paired, "inspection");
  const Json stamp = stamp_inspection(gateway);
  return ProvedReading{analysis::SpecificationSemanticReading(std::move(inspection), stamp),
                       take_member(paired, "manualSpecification")};
}

// Works on the document currently open in the gateway and refuses it if a listed file looks like a
// 3D model. An answer without a list is refused too, so a failed query cannot pass for "no links".
void check_direct_links(gateway::KompasGateway& gateway) {
  const Json listed = gateway.call("list_external_files", Json{{"documentScope", "owned"}, {"allFiles", false}});
  const Json files = at(listed, "files");
  if (!files.is_array()) fail("КОМПАС не вернул список прямых внешних файлов новой SPW.");
  // A separate pass first, so that a malformed entry anywhere is reported before any entry is
  // judged.
  for (const auto& file : files) {
    if (!file.is_object()) fail("КОМПАС вернул некорректную запись прямого внешнего файла SPW.");
  }
  for (const auto& file : files) {
    const Json name = at(file, "file_name");
    const Json type = at(file, "file_type");
    const std::string suffix = corvane::text::fold_case(os::path_text(os::path_from_text(text_of(name)).extension()));
    // Either sign is enough: the folded extension, so "Part.M3D" matches as .m3d, or the reported
    // type number. An entry without a type is judged by its extension alone.
    if (suffix == ".a3d" || suffix == ".m3d" || type == Json(11) || type == Json(16)) {
      fail("Проверка новой SPW обнаружила прямую связь с 3D-моделью: " + corvane::quoted(name) +
           ", тип=" + corvane::quoted(type) + ".");
    }
  }
}

namespace {

namespace copy = corvane::services::specification_copy;

// What the checks before anything is created establish.
struct Prepared {
  CallPaths paths;
  // Hash of the source file at the time of the checks; read_source compares the copy with it and
  // publish the source once more.
  std::string source_hash;
  Json source_snapshot;
  // The signature as the analysis reported it. It is compared with the reported snapshot and with
  // the live reading of the source copy.
  std::string source_snapshot_sha256;
  std::string target_layout;
  // Above zero once check_metadata has passed.
  std::int64_t target_style = 0;
  std::shared_ptr<const Dictionary> dictionary;
};

// Lets "A.SPW" pass where .spw is demanded.
std::string folded_suffix(const fs::path& path) { return corvane::text::fold_case(os::path_text(path.extension())); }

// A function-local static, created on first use and returned by reference, so that
// set_source_hashed_hook can assign to it. It starts empty, which means no hook.
SourceHashedHook& installed_source_hook() {
  static SourceHashedHook hook;
  return hook;
}

// Id128 gives 32 hexadecimal digits without braces or dashes, fit for a file name. One token
// serves both the working file and the source folder of a call.
std::string drawn_token() { return QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString(); }

// The analysis metadata this writer relies on.
void check_metadata(const Json& metadata, bool apply_layout, Prepared& prepared) {
  // Metadata without the flag counts as enabled: null with apply_layout true passes, null with
  // false is refused.
  const Json enabled = at(metadata, "layout_enabled");
  if ((enabled.is_null() || enabled == Json(true)) != apply_layout)
    fail("Настройка оформления спецификации изменена после анализа; выполните повторный анализ.");
  const Json snapshot = at(metadata, "source_snapshot");
  const std::string snapshot_hash = text_of(at(metadata, "source_snapshot_sha256"));
  // Only their presence is checked here; read_source checks that the two belong together.
  if (!snapshot.is_object() || snapshot_hash.empty())
    fail("Отчёт анализа не содержит семантический снимок SPW; выполните повторный анализ.");
  const Json style = at(metadata, "target_style_id");
  prepared.target_layout = text_of(at(metadata, "target_layout_name"));
  // The order of the tests matters: the number is read only after it is known to be an integer.
  if (prepared.target_layout.empty() || !style.is_number_integer() || style.get<std::int64_t>() <= 0)
    fail("Отчёт анализа не содержит целевой стиль SPW.");
  prepared.target_style = style.get<std::int64_t>();
  prepared.source_snapshot = snapshot;
  prepared.source_snapshot_sha256 = snapshot_hash;
}

// The checks before anything is created: a refusal here leaves no file behind.
Prepared check_call(const fs::path& source_path, const fs::path& output_path, const fs::path& dictionary_path,
                    const analysis::FileAnalysis& analysis_file, const std::string& expected_source_sha256,
                    bool apply_layout, const std::optional<fs::path>& working_spw_path,
                    std::shared_ptr<const Dictionary> dictionary) {
  Prepared prepared;
  CallPaths& paths = prepared.paths;
  paths.source = os::resolve_path(source_path);
  paths.output = os::resolve_path(output_path);
  if (folded_suffix(paths.source) != ".spw") fail("Ожидается спецификация .spw: " + os::path_text(paths.source));
  if (folded_suffix(paths.output) != ".spw")
    fail("Выход спецификации должен иметь расширение .spw: " + os::path_text(paths.output));
  if (present(paths.output)) fail("Выходная SPW уже существует: " + os::path_text(paths.output));
  // Ties the call to the analysed bytes. The report describes one exact content, so a source
  // edited since then is refused before its metadata is used.
  prepared.source_hash = corvane::file_sha256(paths.source);
  if (prepared.source_hash != expected_source_sha256)
    fail("Исходный SPW не совпадает с активным отчётом анализа; выполните повторный анализ.");
  check_metadata(analysis_file.pipeline_metadata, apply_layout, prepared);

  const fs::path folder = paths.output.parent_path();
  // The output folder may not exist yet; its presence is needed for the working file and the
  // source folder placed in it.
  fs::create_directories(folder);
  const std::string token = drawn_token();
  // Without a given path, output "A.spw" and token T give ".A.T.working.spw" beside the output, so
  // the later rename stays within one folder.
  paths.working =
      working_spw_path
          ? os::resolve_path(*working_spw_path)
          : folder / os::path_from_text("." + os::path_text(paths.output.stem()) + "." + token + ".working.spw");
  // The working copy is the one file this writer deletes or renames: only in the owned form.
  if (auto refusal = given_working_path_refusal(paths.working, paths.output, "specification")) fail(*refusal);
  if (present(paths.working)) fail("Рабочая SPW уже существует: " + os::path_text(paths.working));
  // A folder of its own lets the copy keep the source's file name without colliding with anything
  // beside the output.
  paths.source_folder = folder / os::path_from_text(".spw-source-" + token);
  paths.source_copy = paths.source_folder / paths.source.filename();
  // A dictionary handed in is reused; otherwise it is loaded from the path. This comes last, so
  // the refusals above cost no loading.
  prepared.dictionary =
      dictionary ? std::move(dictionary) : std::make_shared<const Dictionary>(registry::_dictionary(dictionary_path));
  return prepared;
}

// The projections of a manual snapshot, in the order they are compared.
struct Projection {
  const char* label;
  Json (*project)(const Json&);
};

// Reads the source copy: proves it is the analysed content and captures the
// manual source. The copy is gone again when this returns.
Json read_source(CallState& call, const Prepared& prepared) {
  // Made first, so every later failure in this function leaves through clean_up with the folder
  // already recorded.
  call.create_source_folder();
  // Recomputes the signature of the reported snapshot. Without this, a damaged report would be
  // blamed on the source table further down.
  if (analysis::specification_semantic_signature(prepared.source_snapshot) != prepared.source_snapshot_sha256)
    fail("Семантический снимок в отчёте анализа повреждён.");
  // Called between the first hash of the source and the copying, so a change made to the source at
  // this point is caught by the hash check after the copy.
  if (installed_source_hook()) installed_source_hook()(call.paths.source);
  call.copy_source();
  if (corvane::file_sha256(call.paths.source_copy) != prepared.source_hash)
    fail("Рабочая копия исходника SPW не совпала по SHA-256.");
  // The copy is opened, not the source, so the user's file is only read as bytes.
  call.open(call.paths.source_copy, "read", "КОМПАС не вернул document_id исходной SPW.");
  ProvedReading observed = read_proved_with_capture(call.gateway);
  // Equal bytes are not taken as enough: the table as the gateway reads it now must also give the
  // analysed signature.
  if (observed.semantic.signature() != prepared.source_snapshot_sha256) {
    fail("Исходная таблица SPW не совпадает с отчётом анализа: " +
         difference_message(analysis::stable_specification_semantic_snapshot(prepared.source_snapshot),
                            analysis::stable_specification_semantic_snapshot(std::move(observed.semantic).snapshot())));
  }
  // Done after the proof, on the manual half only; the semantic half is no longer needed.
  Json manual_source = corvane::services::specification_display::freeze_manual_display(std::move(observed.manual));
  // The copy must be closed before it is removed. It was opened for reading, so discarding loses
  // nothing.
  call.close(true);
  call.remove_source_copy();
  return manual_source;
}

// The new specification: filled from the manual source, saved as the working
// copy, reopened for writing and proved. Returns the copied table's projections
// and the live snapshot of the reopened working copy.
std::pair<ManualProjections, Json> build_new_specification(CallState& call, const Prepared& prepared,
                                                           Json&& manual_source) {
  const Json created = call.gateway.call("document_create", Json{{"documentType", "specification"},
                                                                 {"visible", false},
                                                                 {"layoutName", prepared.target_layout},
                                                                 {"styleId", prepared.target_style}});
  const std::string created_id = text_of(at(created, "document_id"));
  if (created_id.empty()) fail("КОМПАС не вернул document_id новой SPW.");
  // Hands the unsaved document to the call state, so a failure from here on closes it.
  call.hold(created_id);
  // What the copied table must show, taken from the source before it is moved into the arguments; a
  // projection that refuses the source is reported where it was compared, after the reopening.
  const Projection projections[] = {
      {"строки", copy::table_content}, {"штамп", copy::stamp_content}, {"оформление штампа", copy::stamp_layout}};
  Json wanted[std::size(projections)];
  // Holds an exception per projection so that it can be rethrown at its own place in the
  // comparison order.
  std::exception_ptr refused[std::size(projections)];
  for (std::size_t i = 0; i < std::size(projections); ++i) {
    try {
      wanted[i] = projections[i].project(manual_source);
    } catch (...) {
      refused[i] = std::current_exception();
    }
  }
  Json arguments = Json::object();
  // The reference points at the value now inside arguments, so the two assignments below change
  // what is sent without another copy. The source's own layout and style are replaced by the
  // target ones there.
  Json& manual_target = arguments["snapshot"] = std::move(manual_source);
  manual_target["layout_name"] = prepared.target_layout;
  manual_target["style_id"] = prepared.target_style;
  const Json populated = call.gateway.call("populate_manual_specification", arguments);
  // Only a literal true confirms; a missing member reads as null and is refused.
  if (at(populated, "manual_specification") != Json(true)) fail("Создание независимых строк SPW не подтверждено.");
  check_direct_links(call.gateway);
  // Must precede the save: from here on clean_up treats the file at the working path as this
  // call's own.
  call.claim_working_file();
  try {
    call.gateway.call("document_save_as", Json{{"path", os::path_text(call.paths.working)}, {"overwrite", false}});
  } catch (const corvane::NamedError& error) {
    // Refused over a file that appeared since the claim: nothing was written, the file is not ours.
    if (error.error_code() == std::optional<std::string>("file_exists")) call.disown_working_file();
    // Thrown on in both cases. For errors other than file_exists the claim stands, so a partial
    // file is removed.
    throw;
  }
  call.close(false);

  // Opened for writing and left open: the translation is written into this document, and
  // verify_reopened is the one to close it.
  call.open(call.paths.working, "write", "КОМПАС не вернул document_id рабочей SPW.");
  Reading reopened = read_with_capture(call.gateway);
  const Json copied = std::move(reopened.manual);
  // The copied table's projections, kept for the proof after the writes.
  ManualProjections copied_projections;
  // Same order as projections, so index i writes the projection into its matching member.
  Json* const kept[] = {&copied_projections.table, &copied_projections.stamp, &copied_projections.layout};
  for (std::size_t i = 0; i < std::size(projections); ++i) {
    // A refused source surfaces before its own comparison, but after an earlier projection's
    // mismatch, which is reported first.
    if (refused[i]) std::rethrow_exception(refused[i]);
    const Json& want = wanted[i];
    const Json& got = *kept[i] = projections[i].project(copied);
    if (want != got) {
      fail(std::string("Новая ручная SPW не сохранила ") + projections[i].label +
           " после открытия: " + difference_message(want, got));
    }
  }
  Json live = std::move(reopened.snapshot);
  // The layout name is compared without regard to case, the style number exactly.
  if (corvane::text::fold_case(text_of(at(live, "layout_name"))) != corvane::text::fold_case(prepared.target_layout) ||
      at(live, "style_id") != Json(prepared.target_style))
    fail("Новая SPW не сохранила целевой стиль.");
  check_specification_independence(live);
  check_direct_links(call.gateway);
  // The live snapshot is the base for the plan, the projections the base for verify_manual_table;
  // both describe the copy before any translation.
  return {std::move(copied_projections), std::move(live)};
}

// The values are fixed, not measured: publish calls this after the proofs, any of which would have
// thrown on failure.
Json verification_flags() {
  Json flags = Json::object();
  for (const char* flag : {"source_unchanged", "text_readback", "formatting", "layout", "table_grid", "stamp",
                           "structure", "links_detached", "manual_table_copy", "reopened"})
    flags[flag] = true;
  return flags;
}

// The source unchanged, the callback told, the working copy renamed onto the output.
void publish(CallState& call, const Prepared& prepared, SpecificationTranslationResult& result,
             const VerifiedWorkingCallback& callback) {
  // Hashes the source again after all gateway work. A change since the checks stops the release
  // before the callback or the rename.
  result.source_hash_after = corvane::file_sha256(call.paths.source);
  if (result.source_hash_after != prepared.source_hash) fail("Исходный SPW изменился во время выпуска копии.");
  // Taken before the callback, which receives the hash together with the path it describes.
  const std::string working_hash = corvane::file_sha256(call.paths.working);
  if (callback) {
    const Json payload = {{"replacement_count", result.replacement_count},
                          {"unapplied", result.unapplied},
                          {"verification", verification_flags()},
                          {"layout_name", result.layout_name},
                          {"style_id", result.style_id}};
    // The last point at which the release can be stopped: if the callback throws, nothing has the
    // output name yet and clean_up removes the working copy.
    callback(call.paths.working, working_hash, payload);
  }
  try {
    // check_call found the output name vacant, but long before this. The rename refuses a file
    // that has appeared since, instead of replacing it.
    os::rename_no_replace(call.paths.working, call.paths.output);
  } catch (const fs::filesystem_error& error) {
    if (error.code() == std::errc::file_exists)
      fail("Выходная SPW уже существует: " + os::path_text(call.paths.output));
    throw;
  }
  // Recorded only after the rename succeeded; on a throw above the working copy still counts as
  // this call's.
  call.published();
  // Read from the final path, so the result describes the released file, including any change the
  // callback made.
  result.output_hash = corvane::file_sha256(call.paths.output);
}

}  // namespace

}  // namespace specification_internal

using namespace specification_internal;

// Replaces the hook for the whole process; an empty one switches it off again.
void set_source_hashed_hook(SourceHashedHook hook) { installed_source_hook() = std::move(hook); }

// Found by the JSON library through argument-dependent lookup, so a result converts to Json
// implicitly. The key names are the interface to whoever reads that Json.
void to_json(Json& out, const SpecificationTranslationResult& value) {
  out = Json{{"source_path", value.source_path},
             {"output_path", value.output_path},
             {"source_hash_before", value.source_hash_before},
             {"source_hash_after", value.source_hash_after},
             {"output_hash", value.output_hash},
             {"replacement_count", value.replacement_count},
             {"changed_objects", value.changed_objects},
             {"unapplied", value.unapplied},
             {"source_unchanged", value.source_unchanged},
             {"all_text_readback_verified", value.all_text_readback_verified},
             {"formatting_verified", value.formatting_verified},
             {"reopened_and_verified", value.reopened_and_verified},
             {"layout_name", value.layout_name},
             {"style_id", value.style_id}};
}

SpecificationTranslationResult translate_specification_spw(
    const fs::path& source_path, const fs::path& output_path, const fs::path& dictionary_path,
    const analysis::FileAnalysis& analysis_file, const std::string& expected_source_sha256,
    gateway::KompasGateway& gateway, bool translate_stamp, bool translate_texts, bool apply_layout,
    const std::optional<fs::path>& working_spw_path, const VerifiedWorkingCallback& verified_working_callback,
    std::shared_ptr<const Dictionary> dictionary) {
  // Runs before there is any call state, since a refusal here has nothing to clean up.
  const Prepared prepared = check_call(source_path, output_path, dictionary_path, analysis_file, expected_source_sha256,
                                       apply_layout, working_spw_path, std::move(dictionary));
  CallState call(gateway, prepared.paths);
  // Its destructor runs on return and on exceptions alike. Declared after call, it is destroyed
  // before it, so the state is still alive while cleaning.
  struct CleanUp {
    CallState& call;
    ~CleanUp() { call.clean_up(); }
  } clean_up{call};

  namespace phase = corvane::cost_phase;
  // One scope is open at a time: each reset ends a phase before the next emplace starts the
  // following one. An exception closes the open phase by destroying the optional.
  std::optional<phase::Scope> cost(std::in_place, phase::BEFORE_REGISTRY);
  Json manual_source = read_source(call, prepared);
  cost.reset();
  cost.emplace(phase::OPEN_AND_STYLE);
  const auto [copied_table, live] = build_new_specification(call, prepared, std::move(manual_source));
  cost.reset();
  cost.emplace(phase::PLAN);
  // Not const, because verify_immediate_readback patches the expected snapshot and signature
  // inside it.
  TranslationPlan plan =
      plan_translation(live, call.document_id(), prepared.dictionary, PlanOptions{translate_stamp, translate_texts});
  cost.reset();
  cost.emplace(phase::WRITES);

  SpecificationTranslationResult result;
  result.source_path = os::path_text(prepared.paths.source);
  result.output_path = os::path_text(prepared.paths.output);
  result.source_hash_before = prepared.source_hash;
  // Needs the working copy that build_new_specification left open; its id addresses the object
  // updates.
  result.changed_objects = write_translation(gateway, call.document_id(), plan);
  result.replacement_count = static_cast<std::int64_t>(result.changed_objects.size());
  // Copied rather than moved, since the plan is still in use by the proofs.
  result.unapplied = plan.unapplied;
  result.layout_name = prepared.target_layout;
  result.style_id = prepared.target_style;

  cost.reset();
  cost.emplace(phase::VERIFICATION);
  ProvedReading mutated = read_proved_with_capture(gateway);
  // The order is fixed: this fills in what verify_reopened compares against, and the manual half
  // of the same capture goes to the next proof.
  verify_immediate_readback(mutated, plan);
  const ManualProjections expected_manual = verify_manual_table(mutated.manual, copied_table, plan);
  cost.reset();
  cost.emplace(phase::AFTER_REGISTRY);
  verify_reopened(call, expected_manual, plan);

  cost.reset();
  cost.emplace(phase::CLOSE);
  publish(call, prepared, result, verified_working_callback);
  cost.reset();
  // Reached only when no proof and no step of publish threw, which is what makes these four values
  // true.
  result.source_unchanged = true;
  result.all_text_readback_verified = true;
  result.formatting_verified = true;
  result.reopened_and_verified = true;
  return result;
}

// Forwards everything unchanged and leaves the dictionary to the default argument; it does no
// narrower or partial translation of its own.
SpecificationTranslationResult translate_specification_fragment(
    const fs::path& source_path, const fs::path& output_path, const fs::path& dictionary_path,
    const analysis::FileAnalysis& analysis_file, const std::string& expected_source_sha256,
    gateway::KompasGateway& gateway, bool translate_stamp, bool translate_texts, bool apply_layout,
    const std::optional<fs::path>& working_spw_path, const VerifiedWorkingCallback& verified_working_callback) {
  return translate_specification_spw(source_path, output_path, dictionary_path, analysis_file, expected_source_sha256,
                                     gateway, translate_stamp, translate_texts, apply_layout, working_spw_path,
                                     verified_working_callback);
}

}  // namespace translation
