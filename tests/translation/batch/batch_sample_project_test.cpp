// The whole path on the simulated KOMPAS-3D: the sample project analysed, its
// dictionary loaded, and every document translated by the real writers into a
// published copy that the journal records with its SHA-256.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "analysis/analysis_report/analysis_report.hpp"
#include "analysis/analysis_service/analysis_service.hpp"
#include "app/database/settings_record.hpp"
#include "corvane/errors.hpp"
#include "helpers/sample_dictionary.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/batch/batch_translation.hpp"
#include "translation/sessions/translation_sessions.hpp"

namespace {

namespace fs = std::filesystem;
using translation::Json;

std::string bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SampleProjectBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    kompas_sim::Server::instance().reset();
    kompas_sim::Server::instance().start_running({.visible = true});
    fs::copy(test_helpers::sample_project_dir(), project, fs::copy_options::recursive);
    test_helpers::load_sample_dictionary(database);
    for (const auto& entry : fs::recursive_directory_iterator(project))
      if (entry.is_regular_file()) sources.push_back(os::path_text(os::resolve_path(entry.path())));
    std::sort(sources.begin(), sources.end());
  }
  void TearDown() override { kompas_sim::Server::instance().reset(); }

  // The analysis as the window makes it: both style tables given (empty), layout on.
  analysis::AnalysisResult analyse() {
    analysis::AnalysisOptions options;
    options.drawing_style_mappings = analysis::StyleTargetMap{};
    options.spec_style_mappings = analysis::StyleTargetMap{};
    auto result = analysis::KompasAnalysisService().analyze(sources, options);
    for (const auto& file : result.files) EXPECT_TRUE(file.translation_ready()) << file.file_path;
    return result;
  }

  translation::TranslationBatchOptions batch_options() {
    translation::TranslationBatchOptions options;
    options.drawing_style_mappings = analysis::StyleTargetMap{};
    options.spec_style_mappings = analysis::StyleTargetMap{};
    return options;
  }

  test_helpers::TempDir folder{"verlinde-batch-sample-"};
  fs::path project = folder / "project";
  fs::path database = folder / "verlinde.sqlite3";
  std::vector<std::string> sources;
};

TEST_F(SampleProjectBatch, EveryDocumentIsPublishedVerifiedAndJournalledWithItsHash) {
  const auto result = analyse();
  ASSERT_EQ(result.files.size(), 3u);
  fs::path report = analysis::save_analysis_report(result, project, folder / "analysis.json");
  std::map<std::string, std::string> source_bytes;
  for (const auto& source : sources) source_bytes[source] = bytes(os::path_from_text(source));

  translation::TranslationSessionStore store(database);
  Json settings = app::DEFAULT_SETTINGS();
  auto outputs = translation::translation_output_paths(result, project, "_eng", "alongside", std::nullopt, true);
  auto plan = translation::session_documents_payload(result, outputs);
  auto session = store.create_session(std::nullopt, project, report, settings, plan);

  auto options = batch_options();
  options.session_store.emplace(database);
  options.session_id = session.id;
  const auto batch = translation::translate_drawings(result, project, database, options);

  ASSERT_EQ(batch.files.size(), 3u);
  for (const auto& file : batch.files) {
    SCOPED_TRACE(file.source_path);
    EXPECT_EQ(file.status, "verified") << file.error;
    EXPECT_GT(file.replacement_count, 0);
    EXPECT_TRUE(file.verification.value("text_readback", false));
  }
  EXPECT_EQ(store.session(session.id).state, "completed");
  for (const auto& document : store.documents(session.id)) {
    SCOPED_TRACE(os::path_text(document.output_path));
    EXPECT_EQ(document.state, "committed");
    ASSERT_TRUE(fs::is_regular_file(document.output_path));
    EXPECT_EQ(document.output_sha256, translation::sha256_file(document.output_path));
    EXPECT_FALSE(fs::exists(document.working_path));
  }
  for (const auto& [source, content] : source_bytes) EXPECT_EQ(bytes(os::path_from_text(source)), content) << source;
  for (const auto& entry : fs::recursive_directory_iterator(project)) {
    std::string name = os::path_text(entry.path().filename());
    EXPECT_EQ(name.find(".bak"), std::string::npos) << name;
    EXPECT_EQ(name.find(".working."), std::string::npos) << name;
    EXPECT_EQ(name.find(".spw-source-"), std::string::npos) << name;
  }

  // A new batch without a journal never writes over the published copies.
  try {
    translation::translate_drawings(result, project, database, batch_options());
    ADD_FAILURE() << "a second batch over published copies ran";
  } catch (const corvane::FileError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Выходные документы уже существуют и не будут перезаписаны: ", 0), 0u)
        << error.what();
  }
}

}  // namespace
