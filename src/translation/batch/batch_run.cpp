// The batch run: the shared gateway, the documents one after the other, the result.
#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>
#include <set>

#include "analysis/records/file_checks.hpp"
#include "corvane/errors.hpp"
#include "corvane/run_folder.hpp"
#include "corvane/swallow.hpp"
#include "corvane/text.hpp"
#include "gateway/kompas_gateway.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/batch/internal.hpp"

namespace translation {
namespace {

namespace fs = std::filesystem;
using namespace batch_internal;

constexpr const char* SOURCE_MISMATCH =
    "Исходный документ не совпадает с активным отчётом анализа; выполните частичный повторный анализ.";

// Without a journal there is no row, so nothing counts as committed and every document runs.
bool is_committed(const BatchDocument& document) { return document.row && document.row->state == "committed"; }

bool item_kind_is(const Json& item, std::initializer_list<std::string_view> kinds) {
  const auto kind = item.is_object() ? item.find("kind") : item.end();
  if (!item.is_object() || kind == item.end() || !kind->is_string()) return false;
  for (const auto wanted : kinds)
    if (kind->get<std::string>() == wanted) return true;
  return false;
}

// Designations follow their own switch; else stamp cells, table cells and the rest follow theirs.
bool item_selected(const Json& item, const TranslationBatchOptions& options) {
  // Tested first, so a designation whose kind is also stamp_cell obeys skip_drawing_designations
  // and not drawing_stamp.
  if (is_drawing_designation_item(item)) return !options.skip_drawing_designations;
  if (item_kind_is(item, {"stamp", "stamp_cell"})) return options.drawing_stamp;
  if (item_kind_is(item, {"table_cell"})) return options.drawing_layout;
  return options.drawing_text;
}

std::vector<Json> selected_items(const analysis::FileAnalysis& file, const TranslationBatchOptions& options) {
  std::vector<Json> items;
  items.reserve(file.translation_items.size());
  for (const auto& item : file.translation_items)
    if (item_selected(item, options)) items.push_back(item);
  return items;
}

std::string file_name_of(const fs::path& path) { return os::path_text(path.filename()); }

// The batch's one gateway with its temporary artifacts folder, released however the batch ends.
class SharedGateway {
 public:
  SharedGateway() = default;
  SharedGateway(const SharedGateway&) = delete;
  SharedGateway& operator=(const SharedGateway&) = delete;
  ~SharedGateway() {
    // Only a gateway whose open() returned is closed; one that threw there is just destroyed.
    if (opened_)
      corvane::best_effort("translation", "Закрытие шлюза КОМПАС после перевода", "исход пакета важнее ошибки закрытия",
                           [this] { gateway_->close(); });
    gateway_.reset();
    // The folder goes after the gateway that wrote into it; QTemporaryDir ignores what it cannot remove.
    folder_.reset();
  }

  void open(const std::vector<BatchDocument>& documents, const TranslationBatchOptions& options) {
    // What a killed batch left is removed first, by its owner marker, never by its name alone.
    const fs::path temporary = os::path_from_text(corvane::text::from_qstring(QDir::tempPath()));
    corvane::remove_dead_run_folders(temporary, BATCH_FOLDER_PREFIX);
    folder_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/" + BATCH_FOLDER_PREFIX + "XXXXXX");
    if (!folder_->isValid())
      throw corvane::FileError("Не удалось создать временную папку перевода: " +
                               corvane::text::from_qstring(folder_->errorString()));
    // Marked before the gateway opens, so the folder of a process killed later carries the marker
    // that the cleanup above goes by.
    corvane::mark_run_folder(os::path_from_text(corvane::text::from_qstring(folder_->path())));
    std::vector<fs::path> outputs;
    for (const auto& document : documents) outputs.push_back(document.output);
    const auto settings =
        batch_gateway_settings(os::path_from_text(corvane::text::from_qstring(folder_->path())), outputs);
    gateway_ = options.gateway_factory ? options.gateway_factory(settings)
                                       : std::make_unique<gateway::KompasGateway>(settings);
    if (!gateway_) throw corvane::RuntimeError("Фабрика шлюза КОМПАС не вернула шлюз.");
    gateway_->open();
    // Set last: until open() has succeeded, get() gives null and the destructor makes no close
    // call.
    opened_ = true;
  }

  gateway::KompasGateway* get() const { return opened_ ? gateway_.get() : nullptr; }

 private:
  std::unique_ptr<QTemporaryDir> folder_;
  std::unique_ptr<gateway::KompasGateway> gateway_;
  bool opened_ = false;
};

// Only a runnable document that goes to a default writer needs KOMPAS through the shared gateway.
bool needs_shared_gateway(const std::vector<BatchDocument>& documents, const TranslationBatchOptions& options) {
  for (const auto& document : documents) {
    if (is_committed(document)) continue;
    // A custom runner covers just its own kind: with runner set and spec_runner empty, one pending
    // specification is enough to need the gateway.
    if (document.is_drawing() ? !options.runner : !options.spec_runner) return true;
  }
  return false;
}

class BatchRun {
 public:
  // Keeps references to the options, the plan and the gateway, so all three must outlive the run.
  BatchRun(const TranslationBatchOptions& options, BatchPlan& plan, const SharedGateway& gateway)
      : options_(options), plan_(plan), gateway_(gateway), total_(static_cast<int>(plan.documents.size())) {}

  DrawingTranslationResult run() {
    // Committed documents count as done from the start: with 2 of 5 committed the first report is
    // (2, 5) with no name, then (2, 5) and (3, 5) come before and after the next document. They
    // are not added to processed_.
    for (const auto& document : plan_.documents) done_ += is_committed(document) ? 1 : 0;
    if (done_ > 0 && options_.progress) options_.progress(done_, total_, "");
    for (auto& document : plan_.documents)
      if (!is_committed(document)) run_document(document);
    // Moves the records out, and done_ is not reset, so one object serves one run.
    return std::move(processed_);
  }

 private:
  // Dereferencing the optional is valid because prepare_batch sets journal only when a store is
  // present.
  const TranslationSessionStore* store() const { return plan_.journal ? &*options_.session_store : nullptr; }

  void run_document(BatchDocument& document) {
    // Called before the journal marks the document and outside the handling in write_document: an
    // exception from it ends the batch with this document not yet marked as processing.
    if (options_.pause_checkpoint) options_.pause_checkpoint();
    const std::string name = file_name_of(document.source);
    if (options_.progress) options_.progress(done_, total_, name);
    if (store()) {
      store()->mark_processing(document.row->id);
      // Read again after the mark, since call_writer takes working_path from this row and must see
      // what the journal now holds.
      document.row = store()->document(document.row->id);
    }
    DrawingTranslationFileResult record;
    // Compared right before writing, since the file may have changed after the analysis; an empty
    // hash counts as a mismatch. The document then fails alone and the batch goes on to the next.
    const std::string source_hash = analysis::file_fingerprint(document.source).sha256;
    if (source_hash.empty() || source_hash != document.file->source_sha256) {
      record = failed_record(document, SOURCE_MISMATCH);
      if (store()) store()->mark_failed(document.row->id, SOURCE_MISMATCH);
    } else {
      record = write_document(document);
    }
    processed_.files.push_back(std::move(record));
    // The record passed here lives in processed_.files, and a later push_back may move it, so the
    // callback must not keep the reference.
    if (options_.file_completed) options_.file_completed(processed_.files.back(), document.position, total_);
    ++done_;
    if (options_.progress) options_.progress(done_, total_, name);
  }

  // The writer and the second phase; any failure of theirs becomes the document's record.
  DrawingTranslationFileResult write_document(const BatchDocument& document) {
    std::string error;
    try {
      // Publishing stays inside the try, so its failure becomes the document's failure just like
      // one of the writer.
      DrawingTranslationFileResult record = verified_record(document, call_writer(document));
      if (store()) publish(*store(), document, record);
      return record;
    } catch (...) {
      error = corvane::failure_message(std::current_exception());
    }
    // Outside the handler: an error of the journal itself here ends the batch.
    return record_failure(options_.session_store, document, error);
  }

  WriterOutcome call_writer(const BatchDocument& document) const {
    VerifiedWorkingCallback callback;
    std::optional<fs::path> working_path;
    if (store()) {
      callback = verified_working_callback(*store(), document);
      working_path = document.row->working_path;
    }
    if (!document.is_drawing()) {
      // translate_drawings opens the gateway whenever a pending specification lacks a runner; this
      // check keeps a null gateway from reaching the default runner.
      if (!options_.spec_runner && !gateway_.get())
        throw corvane::RuntimeError("Перевод спецификации требует прямого подключения к КОМПАС.");
      SpecificationRunRequest request;
      request.source_path = document.source;
      request.output_path = document.output;
      request.dictionary_path = plan_.dictionary_path;
      request.analysis_file = document.file;
      request.expected_source_sha256 = document.file->source_sha256;
      request.gateway = gateway_.get();
      request.translate_stamp = options_.spec_stamp;
      request.translate_texts = options_.spec_text;
      request.apply_layout = options_.spec_layout;
      request.working_spw_path = working_path;
      request.verified_working_callback = callback;
      // A custom runner is called before dictionary(), so it gets the path alone and no snapshot
      // is read for it.
      if (options_.spec_runner) return options_.spec_runner(request);
      request.dictionary = dictionary();
      return default_specification_runner(request);
    }
    DrawingRunRequest request;
    request.source_path = document.source;
    request.output_path = document.output;
    request.dictionary_path = plan_.dictionary_path;
    // Drawings are filtered here, item by item; a specification gets the whole analysed file and
    // three switches instead.
    request.analysis_items = selected_items(*document.file, options_);
    request.expected_source_sha256 = document.file->source_sha256;
    request.drawing_style_metadata = document.file->pipeline_metadata;
    request.gateway = gateway_.get();
    request.working_path = working_path;
    request.verified_working_callback = callback;
    if (options_.runner) return options_.runner(request);
    request.dictionary = dictionary();
    request.terms = terms();
    request.plan_dictionary = plan_dictionary();
    return default_drawing_runner(std::move(request));
  }

  // The session's dictionary and term lists, read for the first document a
  // default writer translates and shared by every later one (the snapshot is
  // fixed for the session). A failed read is that document's failure and is
  // tried again for the next, as when each writer read its own.
  std::shared_ptr<const registry::DictionarySnapshot> dictionary() const {
    if (!dictionary_) dictionary_ = registry::_dictionary_snapshot(plan_.dictionary_path);
    return dictionary_;
  }

  // The snapshot's pairs prepared for planning once, for every drawing of the batch.
  std::shared_ptr<const drawing_plan::detail::PlanDictionary> plan_dictionary() const {
    if (!plan_dictionary_) {
      // The reference stays valid because dictionary_ holds the snapshot for the life of the run.
      const auto& snapshot = *dictionary();
      plan_dictionary_ = drawing_plan::_plan_dictionary(snapshot.pairs, snapshot.prepared);
    }
    return plan_dictionary_;
  }

  std::shared_ptr<const drawing_plan::TechnicalSentenceBoundaries> terms() const {
    if (!terms_)
      terms_ = std::make_shared<const drawing_plan::TechnicalSentenceBoundaries>(
          drawing_plan::_technical_sentence_boundaries(os::resolve_path(plan_.dictionary_path)));
    return terms_;
  }

  const TranslationBatchOptions& options_;
  BatchPlan& plan_;
  const SharedGateway& gateway_;
  // Mutable because the const getters fill these caches on first use. They have no lock and rely
  // on the documents being handled one after the other.
  mutable std::shared_ptr<const registry::DictionarySnapshot> dictionary_;
  mutable std::shared_ptr<const drawing_plan::TechnicalSentenceBoundaries> terms_;
  mutable std::shared_ptr<const drawing_plan::detail::PlanDictionary> plan_dictionary_;  // of dictionary_'s pairs
  // Holds only what this run handled, whereas done_ also counts documents committed earlier.
  DrawingTranslationResult processed_;
  int total_ = 0;
  int done_ = 0;
};

}  // namespace

std::map<std::string, std::string> batch_gateway_settings(const fs::path& artifacts_folder,
                                                          const std::vector<fs::path>& outputs) {
  // The set drops repeats and sorts: outputs out/a, out/b and out/sub/c give the two roots out and
  // out/sub.
  std::set<std::string> roots;
  // The planned outputs are resolved already: a second resolution would read the same links again.
  for (const auto& output : outputs) roots.insert(os::path_text(output.parent_path()));
  std::string write_roots;
  for (const auto& root : roots)
    write_roots += (write_roots.empty() ? "" : std::string(1, os::path_list_separator())) + root;
  // Only the exact text 1 allows a launch; an unset variable and words such as true give 0.
  const char* allow = std::getenv("VERLINDE_ALLOW_LAUNCH");
  return {{"KOMPAS_API_ARTIFACTS_DIR", os::path_text(artifacts_folder)},
          {"KOMPAS_API_WRITE_ROOTS", write_roots},
          {"KOMPAS_API_VISIBLE", "1"},
          {"KOMPAS_API_ALLOW_LAUNCH", allow != nullptr && std::string(allow) == "1" ? "1" : "0"}};
}

DrawingTranslationResult translate_drawings(const analysis::AnalysisResult& analysis, const fs::path& project_root,
                                            const fs::path& dictionary_path, const TranslationBatchOptions& options) {
  // The refusals come before the gateway is opened, so a refused batch creates no temporary folder
  // and makes no connection.
  BatchPlan plan = prepare_batch(analysis, project_root, dictionary_path, options);
  DrawingTranslationResult processed;
  {
    // The inner scope closes the gateway and drops its folder before the journal's result is read;
    // when the run throws, both are released on the way out.
    SharedGateway gateway;
    // The gateway stays unopened when custom runners cover the pending documents or when all are
    // committed; get() is then null.
    if (needs_shared_gateway(plan.documents, options)) gateway.open(plan.documents, options);
    processed = BatchRun(options, plan, gateway).run();
  }
  // processed lacks the documents committed in an earlier run, so a journaled batch takes its
  // result from the journal instead.
  if (!plan.journal) return processed;
  const TranslationSessionStore& store = *options.session_store;
  DrawingTranslationResult result = result_from_journal(store, options.session_id);
  // When the store does not complete the session, it is marked failed rather than left in the
  // running state that check_journal set.
  if (!store.complete_if_finished(options.session_id))
    store.set_session_state(options.session_id, "failed", "Один или несколько документов завершились с ошибкой.");
  return result;
}

}  // namespace translation
