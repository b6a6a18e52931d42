// The replaceable reader of stored analysis reports.
#include "app/window/stored_report.hpp"

#include <utility>

#include "analysis/analysis_report/analysis_report.hpp"
#include "app/database/settings_record.hpp"
#include "platform/os/path_rules.hpp"

namespace app {

namespace {

// A missing key gives nullopt and skips the conversion; a value that is present goes through
// style_target_map, and what that throws reaches the caller's catch.
std::optional<analysis::StyleTargetMap> table_of(const Json& settings, const char* key) {
  const auto found = settings.find(key);
  if (found == settings.end()) return std::nullopt;
  return analysis::style_target_map(*found);
}

}  // namespace

StoredReportOutcome read_analysis_report(const StoredReportRequest& request) {
  StoredReportOutcome outcome;
  try {
    const auto result = analysis::load_analysis_report(request.report_path, request.project_path);
    analysis::AnalysisDeltaOptions options;
    options.drawing_style_mappings = table_of(request.settings, "drawing_style_mappings");
    options.spec_style_mappings = table_of(request.settings, "spec_style_mappings");
    // The settings record keeps the switches as 0/1; a report read with the other switch is stale.
    options.drawing_layout = setting_on(request.settings, "drawing_layout");
    options.spec_layout = setting_on(request.settings, "spec_layout");
    analysis::PathList current;
    for (const auto& file : request.current_files) current.push_back(os::path_from_text(file));
    // Splits the loaded report by the current documents and options: what still holds becomes the
    // outcome's analysis, the rest only a list of paths.
    auto [valid, stale] = analysis::current_analysis_subset(result, current, options);
    outcome.valid = std::move(valid);
    for (const auto& path : stale) outcome.stale_paths.push_back(os::path_text(path));
  } catch (const std::exception& error) {
    // The exception may come after valid was filled, while the stale paths are turned into text;
    // the reset keeps an analysis from being returned together with an error.
    outcome.valid.reset();
    outcome.error = error.what();
  }
  return outcome;
}

namespace {

// GUI thread only: the window opens projects there.
StoredReportReader& current_reader() {
  static StoredReportReader reader = read_analysis_report;
  return reader;
}

}  // namespace

// Hands out a copy, so a caller keeps its reader even if the slot is replaced afterwards.
StoredReportReader stored_report_reader() { return current_reader(); }

// The old reader is moved out as the new one moves in, so passing the returned value back restores
// the earlier state. An empty reader is stored as it is.
StoredReportReader set_stored_report_reader(StoredReportReader reader) {
  return std::exchange(current_reader(), std::move(reader));
}

}  // namespace app
