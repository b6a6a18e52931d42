#pragma once

// Runs one translation batch on its own thread and reports to the window
// through queued signals. The batch journals through its own session store on
// the database file; the worker writes no session state itself.

#include <QMetaType>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "analysis/records/analysis_records.hpp"
#include "analysis/style_mappings/style_mappings.hpp"
#include "app/workers/pausable_worker.hpp"
#include "translation/batch/batch_translation.hpp"

Q_DECLARE_METATYPE(translation::DrawingTranslationFileResult)
Q_DECLARE_METATYPE(translation::DrawingTranslationResult)

namespace app {

struct TranslationRunRequest {
  analysis::AnalysisResult analysis;
  std::filesystem::path project_root;
  std::filesystem::path dictionary_path;  // the application database file
  analysis::Json settings = analysis::Json::object();
  std::string session_id;
};

// The writers and the gateway the batch uses; empty members take the batch's defaults.
struct TranslationWriters {
  translation::DrawingRunner runner;
  translation::SpecificationRunner spec_runner;
  translation::BatchGatewayFactory gateway_factory;
};

// The batch options of a settings record: the naming settings with their
// defaults ("_eng", "alongside"), the trimmed output folder, the switches as
// booleans (missing is off) and both style tables as target maps. A style
// table that does not validate raises its own error.
translation::TranslationBatchOptions translation_batch_options(const analysis::Json& settings);

// A stored style table of the settings as a target map, "[]" when the settings hold none.
analysis::StyleTargetMap settings_style_table(const analysis::Json& settings, const char* key);

class TranslationWorker : public PausableWorker {
  Q_OBJECT

 public:
  explicit TranslationWorker(TranslationRunRequest request, TranslationWriters writers = {}, QObject* parent = nullptr);

  const TranslationRunRequest& request() const { return request_; }
  const std::string& session_id() const { return request_.session_id; }

 signals:
  void progress_changed(int done, int total, const QString& file_name);
  void file_completed(const translation::DrawingTranslationFileResult& result, int position, int total);
  void completed(const translation::DrawingTranslationResult& result);
  void failed(const QString& message);

 protected:
  void run() override;

 private:
  TranslationRunRequest request_;
  TranslationWriters writers_;
};

using TranslationWorkerFactory = std::function<std::unique_ptr<TranslationWorker>(TranslationRunRequest request)>;

// The factory the window makes its translation workers with.
TranslationWorkerFactory translation_worker_factory();
// Replaces it (an empty factory restores the default); returns the previous one.
TranslationWorkerFactory set_translation_worker_factory(TranslationWorkerFactory factory);

}  // namespace app
