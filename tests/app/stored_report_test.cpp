// The window's reading of a stored analysis report against the current settings.
#include "app/window/stored_report.hpp"

#include <gtest/gtest.h>

#include "analysis/analysis_report/analysis_report.hpp"
#include "analysis/records/file_checks.hpp"
#include "helpers/sqlite_test_support.hpp"
#include "platform/os/path_rules.hpp"

namespace {

namespace fs = std::filesystem;

// The settings record keeps its switches as 0 and 1: a report analysed with the
// layout on is stale once the layout is switched off, and valid while it stays on.
TEST(StoredReport, LayoutSwitchesStoredAsNumbersDecideStaleness) {
  sqlite_test::TempFolder folder;
  fs::path source = folder / "a.cdw";
  sqlite_test::write_bytes(source, "drawing");
  analysis::FileAnalysis file;
  file.file_path = os::path_text(os::resolve_path(source));
  file.document_type = "drawing";
  file.coverage_complete = true;
  auto print = analysis::file_fingerprint(source);
  file.source_size = print.size;
  file.source_mtime_ns = print.mtime_ns;
  file.source_sha256 = print.sha256;
  file.pipeline_metadata = {{"layout_enabled", true}, {"style_mappings", analysis::Json::array()}};
  analysis::AnalysisResult result;
  result.files.push_back(file);
  fs::path report = analysis::save_analysis_report(result, folder.path(), folder / "report.json");

  for (int layout : {1, 0}) {
    SCOPED_TRACE(layout);
    app::Json settings = app::DEFAULT_SETTINGS();
    settings["drawing_layout"] = layout;
    auto outcome = app::read_analysis_report({report, folder.path(), {file.file_path}, settings});
    ASSERT_TRUE(outcome.valid.has_value()) << outcome.error;
    EXPECT_EQ(outcome.stale_paths.empty(), layout == 1);
  }
}

}  // namespace
