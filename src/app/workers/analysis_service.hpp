#pragma once

// What the analysis worker needs of the batch analysis service: one blocking
// `analyze` with the run's documents, parameters, callbacks and pause
// checkpoint. The worker makes its service through a replaceable factory, so
// that tests run it against a service of their own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/records/analysis_records.hpp"

namespace app {

struct AnalysisRunRequest {
  std::vector<std::string> files;
  std::map<std::int64_t, std::int64_t> drawing_style_mappings;
  std::map<std::int64_t, std::int64_t> spec_style_mappings;
  bool drawing_layout = false;
  bool spec_layout = false;
  std::vector<std::string> technical_abbreviations;
  std::vector<std::string> technical_acronyms;
  std::vector<std::string> rejected_technical_acronyms;
  // The project folder: a document that cannot be opened is named by its path below it.
  std::optional<std::filesystem::path> project_path;
};

// Called by the service on the worker's thread, inside its document loop but
// outside its per-document error handling; what they throw ends the run.
struct AnalysisRunCallbacks {
  std::function<void(int done, int total, const std::string& file_name)> progress;
  std::function<void()> pause_checkpoint;
  std::function<void(const std::string& path, int position, int total)> file_started;
  std::function<void(const analysis::FileAnalysis& result, int done, int total)> file_completed;
};

class AnalysisService {
 public:
  virtual ~AnalysisService() = default;
  // Blocks until the batch has ended; lets corvane::OperationStopped pass unchanged.
  virtual analysis::AnalysisResult analyze(const AnalysisRunRequest& request,
                                           const AnalysisRunCallbacks& callbacks) = 0;
};

using AnalysisServiceFactory = std::function<std::unique_ptr<AnalysisService>()>;

// The factory every new analysis worker uses.
AnalysisServiceFactory analysis_service_factory();
// Replaces it (an empty factory restores the default); returns the previous one.
AnalysisServiceFactory set_analysis_service_factory(AnalysisServiceFactory factory);

}  // namespace app
