// The analysis report file (the durable form of an AnalysisResult, paths kept
// relative to the project folder) and the incremental delta of a new run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analysis/records/analysis_records.hpp"
#include "analysis/style_mappings/style_mappings.hpp"
#include "corvane/errors.hpp"

namespace analysis {

inline constexpr const char* REPORT_FORMAT = "verlinde-analysis";
// Also the engine version of the analysis session parameters: a new version
// invalidates old reports and unfinished sessions alike.
inline constexpr int REPORT_VERSION = 25;

// A report that cannot be written or read; the message is for the user.
class AnalysisReportError : public corvane::ArgumentError {
 public:
  using corvane::ArgumentError::ArgumentError;
  std::string_view type_name() const noexcept override { return "AnalysisReportError"; }
};

using PathList = std::vector<std::filesystem::path>;

// Local time with its UTC offset, to the second, as the reports stamp it: 2026-03-05T14:07:09+03:00.
std::string local_time_with_offset();

// The report object; a path outside the project folder raises AnalysisReportError.
nlohmann::ordered_json analysis_report_payload(const AnalysisResult& result, const std::filesystem::path& project_root,
                                               const std::string& base_report = "", const PathList& updated_files = {},
                                               const PathList& removed_files = {});

// Writes the report through its ".tmp" sibling and one replace; returns the resolved output path.
std::filesystem::path save_analysis_report(const AnalysisResult& result, const std::filesystem::path& project_root,
                                           const std::filesystem::path& output_path,
                                           const std::string& base_report = "", const PathList& updated_files = {},
                                           const PathList& removed_files = {});

// Reads a report, every document path rebuilt under `project_root`.
AnalysisResult load_analysis_report(const std::filesystem::path& path, const std::filesystem::path& project_root);

// The settings a previous analysis is checked against; an absent one takes part in no test.
struct AnalysisDeltaOptions {
  std::optional<std::int64_t> drawing_style_id = std::nullopt;
  std::optional<std::int64_t> spec_style_id = std::nullopt;
  std::optional<StyleTargetMap> drawing_style_mappings = std::nullopt;
  std::optional<StyleTargetMap> spec_style_mappings = std::nullopt;
  std::optional<bool> drawing_layout = std::nullopt;
  std::optional<bool> spec_layout = std::nullopt;
};

// (changed paths, removed paths): the documents to analyse again, and those
// that left the project.
std::pair<PathList, PathList> analysis_delta(const AnalysisResult& previous, const PathList& current_files,
                                             const AnalysisDeltaOptions& options = {});

// For every current path, the update's entry, else the previous one, else none.
AnalysisResult merge_analysis_results(const AnalysisResult& previous, const AnalysisResult& updates,
                                      const PathList& current_files);

// The entries still valid, and the changed paths followed by the removed ones.
std::pair<AnalysisResult, PathList> current_analysis_subset(const AnalysisResult& result, const PathList& current_files,
                                                            const AnalysisDeltaOptions& options = {});

}  // namespace analysis
