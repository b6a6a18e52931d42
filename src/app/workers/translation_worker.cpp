/*
 * Turns a settings record into batch options and runs the translation batch with them on a worker
 * thread. run adds the callbacks, session store and writers to the options, passes everything to
 * translate_drawings and ends with completed or failed, or with neither on a stop. A replaceable
 * factory, shared by the whole process and guarded by one mutex, supplies new workers.
 */
#include "app/workers/translation_worker.hpp"

#include <QString>
#include <exception>
#include <mutex>
#include <utility>

#include "analysis/style_mappings/style_mappings.hpp"
#include "app/database/settings_record.hpp"
#include "corvane/errors.hpp"
#include "platform/os/path_rules.hpp"

namespace app {

namespace {

namespace fs = std::filesystem;
using analysis::Json;

// A missing key and a value that is not a string both read as empty, which lets the callers treat
// them like an unset option.
std::string text_setting(const Json& settings, const char* key) {
  const auto found = settings.find(key);
  if (found == settings.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

void register_translation_meta_types() {
  qRegisterMetaType<translation::DrawingTranslationFileResult>();
  qRegisterMetaType<translation::DrawingTranslationResult>();
}

TranslationWorkerFactory default_factory() {
  return [](TranslationRunRequest request) { return std::make_unique<TranslationWorker>(std::move(request)); };
}

// A function-local static is built on first use, and the language makes that first use
// thread-safe, so the lock does not depend on initialisation order between source files.
std::mutex& factory_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns a reference to the shared object itself, so callers must hold factory_mutex for as long
// as they use it.
TranslationWorkerFactory& current_factory() {
  static TranslationWorkerFactory factory = default_factory();
  return factory;
}

}  // namespace

// Missing, null and empty-string values all become an empty table. Json("[]") is a JSON string
// holding that text, not a JSON array; other values go to style_target_map unchanged.
analysis::StyleTargetMap settings_style_table(const Json& settings, const char* key) {
  const auto found = settings.find(key);
  if (found == settings.end() || found->is_null() || (found->is_string() && found->get<std::string>().empty()))
    return analysis::style_target_map(Json("[]"));
  return analysis::style_target_map(*found);
}

translation::TranslationBatchOptions translation_batch_options(const Json& settings) {
  translation::TranslationBatchOptions options;
  options.suffix = text_setting(settings, "suffix");
  // Only a wholly empty value takes the default, because the suffix is not trimmed the way the
  // output path is.
  if (options.suffix.empty()) options.suffix = "_eng";
  options.output_mode = text_setting(settings, "output_mode");
  if (options.output_mode.empty()) options.output_mode = "alongside";
  std::string output_root = trimmed(text_setting(settings, "output_path"));
  // A path of blanks trims to nothing and leaves output_root unset.
  if (!output_root.empty()) options.output_root = os::path_from_text(output_root);
  options.preserve_structure = setting_on(settings, "preserve_structure");
  options.drawing_stamp = setting_on(settings, "drawing_stamp");
  options.drawing_layout = setting_on(settings, "drawing_layout");
  options.drawing_text = setting_on(settings, "drawing_text");
  options.skip_drawing_designations = setting_on(settings, "skip_drawing_designations");
  options.spec_layout = setting_on(settings, "spec_layout");
  options.spec_stamp = setting_on(settings, "spec_stamp");
  options.spec_text = setting_on(settings, "spec_text");
  options.drawing_style_mappings = settings_style_table(settings, "drawing_style_mappings");
  options.spec_style_mappings = settings_style_table(settings, "spec_style_mappings");
  return options;
}

TranslationWorker::TranslationWorker(TranslationRunRequest request, TranslationWriters writers, QObject* parent)
    : PausableWorker(parent), request_(std::move(request)), writers_(std::move(writers)) {
  register_translation_meta_types();
}

void TranslationWorker::run() {
  try {
    // Built inside the try so that a style table that raises an error ends the run with the failed
    // signal.
    auto options = translation_batch_options(request_.settings);
    options.progress = [this](int done, int total, const std::string& file_name) {
      emit progress_changed(done, total, QString::fromStdString(file_name));
    };
    options.file_completed = [this](const translation::DrawingTranslationFileResult& record, int position, int total) {
      emit file_completed(record, position, total);
    };
    options.pause_checkpoint = [this] { pause_checkpoint(); };
    // The store is opened here, on the worker thread, from the same path that is passed to
    // translate_drawings as the dictionary.
    options.session_store.emplace(request_.dictionary_path);
    options.session_id = request_.session_id;
    options.runner = writers_.runner;
    options.spec_runner = writers_.spec_runner;
    options.gateway_factory = writers_.gateway_factory;
    auto result =
        translation::translate_drawings(request_.analysis, request_.project_root, request_.dictionary_path, options);
    emit completed(result);
  } catch (const corvane::OperationStopped&) {
    // A stop is neither a completion nor a failure; the window marks the session "paused".
    return;
  } catch (...) {
    emit failed(QString::fromStdString(failure_message(std::current_exception())));
  }
}

TranslationWorkerFactory translation_worker_factory() {
  std::lock_guard lock(factory_mutex());
  // Returns a copy, so the caller can invoke the factory after the lock is released.
  return current_factory();
}

TranslationWorkerFactory set_translation_worker_factory(TranslationWorkerFactory factory) {
  std::lock_guard lock(factory_mutex());
  // Moving out leaves the shared factory in an unspecified state; the next line must refill it
  // before the lock is released.
  TranslationWorkerFactory previous = std::move(current_factory());
  current_factory() = factory ? std::move(factory) : default_factory();
  return previous;
}

}  // namespace app
