#pragma once

// Runs one analysis batch on its own thread, keeps the run's session
// checkpoints up to date and reports to the window through queued signals.

#include <QMetaType>
#include <QString>
#include <filesystem>
#include <optional>
#include <string>

#include "analysis/records/analysis_records.hpp"
#include "app/workers/analysis_service.hpp"
#include "app/workers/pausable_worker.hpp"

Q_DECLARE_METATYPE(analysis::FileAnalysis)
Q_DECLARE_METATYPE(analysis::AnalysisResult)

namespace app {

// Registers the records the workers' signals carry across threads; idempotent.
void register_worker_meta_types();

class AnalysisWorker : public PausableWorker {
  Q_OBJECT

 public:
  // `request.files` is used when the run has no session (no database path or an empty session id).
  AnalysisWorker(AnalysisRunRequest request, std::optional<std::filesystem::path> session_database_path,
                 std::string session_id, QObject* parent = nullptr);

  const AnalysisRunRequest& request() const { return request_; }
  const std::optional<std::filesystem::path>& session_database_path() const { return session_database_path_; }
  const std::string& session_id() const { return session_id_; }

 signals:
  void progress_changed(int done, int total, const QString& file_name);
  void file_completed(const analysis::FileAnalysis& result, int done, int total);
  void completed(const analysis::AnalysisResult& result);
  void failed(const QString& message);

 protected:
  void run() override;

 private:
  AnalysisRunRequest request_;
  std::optional<std::filesystem::path> session_database_path_;
  std::string session_id_;
  AnalysisServiceFactory factory_;
};

}  // namespace app
