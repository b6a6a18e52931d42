// The translation of the sample project with its dictionary on the simulated
// KOMPAS-3D: the batch's report and the SHA-256 of every copy, compared with
// the expected file stored beside the read-path fixtures: a restructuring of
// the writers' calls must leave every byte of both as it was. Only what differs
// from run to run is named instead (the report's time, the temporary folder,
// the document ids).
// Run with VERLINDE_WRITE_EXPECTED=1 to write the expected file afresh (then
// review the difference by eye before committing it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/analysis_service/analysis_service.hpp"
#include "helpers/fixtures.hpp"
#include "helpers/sample_dictionary.hpp"
#include "helpers/temp_dir.hpp"
#include "helpers/text_files.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/batch/batch_translation.hpp"
#include "translation/batch/translation_report.hpp"
#include "translation/sessions/translation_sessions.hpp"

namespace {

namespace fs = std::filesystem;
using translation::Json;

using test_helpers::read_text;
using test_helpers::replace_all;

}  // namespace

TEST(TranslationCharacterization, TheSampleProjectReportAndCopiesEqualTheStoredOnes) {
  test_helpers::TempDir folder{"verlinde-tc-"};
  const fs::path project = folder / "project";
  const fs::path database = folder / "verlinde.sqlite3";
  fs::copy(test_helpers::sample_project_dir(), project, fs::copy_options::recursive);
  test_helpers::load_sample_dictionary(database);
  std::vector<std::string> sources;
  for (const auto& entry : fs::recursive_directory_iterator(project))
    if (entry.is_regular_file()) sources.push_back(os::path_text(os::resolve_path(entry.path())));
  std::sort(sources.begin(), sources.end());

  kompas_sim::Server::instance().reset();
  kompas_sim::Server::instance().start_running({.visible = true});
  // The analysis and the batch as the window makes them: both style tables given (empty).
  analysis::AnalysisOptions analysis_options;
  analysis_options.drawing_style_mappings = analysis::StyleTargetMap{};
  analysis_options.spec_style_mappings = analysis::StyleTargetMap{};
  const auto analysis = analysis::KompasAnalysisService().analyze(sources, analysis_options);
  translation::TranslationBatchOptions options;
  options.drawing_style_mappings = analysis::StyleTargetMap{};
  options.spec_style_mappings = analysis::StyleTargetMap{};
  const auto batch = translation::translate_drawings(analysis, project, database, options);
  kompas_sim::Server::instance().reset();

  Json record = translation::translation_report_payload(batch, folder / "analysis.json", database);
  record["created_at"] = "<time>";
  Json copies = Json::object();
  for (const auto& file : batch.files) {
    const fs::path output = os::path_from_text(file.output_path);
    copies[os::path_text(fs::relative(output, os::resolve_path(project)))] =
        fs::is_regular_file(output) ? translation::sha256_file(output) : "<absent>";
  }
  record["copies_sha256"] = copies;
  std::string actual = record.dump(2) + "\n";
  replace_all(actual, os::path_text(os::resolve_path(project)), "<project>");
  replace_all(actual, os::path_text(os::resolve_path(folder.path())), "<work>");
  replace_all(actual, fs::temp_directory_path().string(), "<tmp>");
  // The program's document ids, fresh for every opening.
  actual = std::regex_replace(actual, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"),
                              "<document_id>");

  const fs::path expected_path = test_helpers::fixtures_dir() / "read_path" / "sample_project_translation.json";
  if (std::getenv("VERLINDE_WRITE_EXPECTED") != nullptr) std::ofstream(expected_path, std::ios::binary) << actual;
  ASSERT_TRUE(fs::exists(expected_path)) << expected_path;
  // Compared as text: key order and number spelling are part of the result.
  EXPECT_EQ(actual, read_text(expected_path)) << "differs from " << expected_path;
}
