#pragma once

// How the window reads a project's stored analysis report when the project
// opens: the report is read and cut to what is still valid against the
// current source documents. The default reader is the analysis report's;
// tests replace it, and an empty reader leaves stored reports unread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analysis/records/analysis_records.hpp"
#include "app/database/settings_record.hpp"

namespace app {

struct StoredReportRequest {
  std::filesystem::path report_path;
  std::filesystem::path project_path;
  std::vector<std::string> current_files;  // the run's source documents, resolved
  Json settings;                           // style tables and layout switches come from here
};

// Either the still valid analysis with the stale paths (changed, then
// removed), or the reader's Russian refusal of the report.
struct StoredReportOutcome {
  std::optional<analysis::AnalysisResult> valid;
  std::vector<std::string> stale_paths;
  std::string error;
};

using StoredReportReader = std::function<StoredReportOutcome(const StoredReportRequest&)>;

// The analysis report's own reading: the report read and cut to what is still valid.
StoredReportOutcome read_analysis_report(const StoredReportRequest& request);

StoredReportReader stored_report_reader();
// Replaces the reader (an empty one: stored reports are not read); returns the previous one.
StoredReportReader set_stored_report_reader(StoredReportReader reader);

}  // namespace app
