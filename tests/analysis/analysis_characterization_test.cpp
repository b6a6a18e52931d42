// The report of the sample project's analysis, compared with the expected file
// stored beside the read-path fixtures: a restructuring of the read path must
// leave every item of it as it was. Only what differs from run to run is
// named instead (the report's time, the copies' modification times, the
// temporary project folder, the document ids).
// Run with VERLINDE_WRITE_EXPECTED=1 to write the expected file afresh (then
// review the difference by eye before committing it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "analysis/analysis_report/analysis_report.hpp"
#include "analysis/analysis_service/analysis_service.hpp"
#include "helpers/fixtures.hpp"
#include "helpers/temp_dir.hpp"
#include "helpers/text_files.hpp"
#include "platform/kompas_sim/server.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

using test_helpers::read_text;
using test_helpers::replace_all;

}  // namespace

TEST(AnalysisCharacterization, TheSampleProjectReportEqualsTheStoredOne) {
  test_helpers::TempDir folder{"verlinde-ac-"};
  const fs::path project = folder / "Проект";
  fs::copy(fs::path(VERLINDE_SOURCE_DIR) / "examples" / "sample-project", project, fs::copy_options::recursive);
  kompas_sim::Server::instance().reset();
  kompas_sim::Server::instance().start_running({.visible = true});

  analysis::AnalysisOptions options;
  options.drawing_style_mappings = analysis::StyleTargetMap{{1, 2}, {3, 4}};
  options.spec_style_mappings = analysis::StyleTargetMap{{1, 2}};
  const std::vector<std::string> files = {(project / "Редуктор цилиндрический СБ.cdw").string(),
                                          (project / "Детали" / "Вал выходной.cdw").string(),
                                          (project / "Редуктор цилиндрический.spw").string()};
  const auto result = analysis::KompasAnalysisService().analyze(files, options);
  kompas_sim::Server::instance().reset();

  Json report = analysis::analysis_report_payload(result, project);
  report["created_at"] = "<time>";
  for (auto& file : report["files"]) file["source"]["mtime_ns"] = "<time>";
  std::string actual = report.dump(2) + "\n";
  replace_all(actual, fs::weakly_canonical(project).string(), "<project>");
  replace_all(actual, folder.path().string(), "<work>");
  replace_all(actual, fs::temp_directory_path().string(), "<tmp>");
  // The program's document ids, fresh for every opening.
  actual = std::regex_replace(actual, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"),
                              "<document_id>");

  const fs::path expected_path = test_helpers::fixtures_dir() / "read_path" / "sample_project_analysis.json";
  if (std::getenv("VERLINDE_WRITE_EXPECTED") != nullptr) std::ofstream(expected_path, std::ios::binary) << actual;
  ASSERT_TRUE(fs::exists(expected_path)) << expected_path;
  // Compared as text: key order and number spelling are part of the result.
  EXPECT_EQ(actual, read_text(expected_path)) << "differs from " << expected_path;
}
