// The whole path on the simulated KOMPAS-3D: the sample project analysed, its
// dictionary loaded, and every document translated by the real writers into a
// published copy that the journal records with its SHA-256; and a batch killed
// while the specification writer's files exist, whose leftovers the next
// recovery deletes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "analysis/analysis_report/analysis_report.hpp"
#include "analysis/analysis_service/analysis_service.hpp"
#include "app/database/settings_record.hpp"
#include "corvane/errors.hpp"
#include "helpers/sample_dictionary.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/batch/batch_translation.hpp"
#include "translation/registry/dictionary_reader.hpp"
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

// The session's snapshot is read once for the whole batch, not again by each
// writer, plan and control scan: one read of the pairs and one of the term
// lists, whatever the number of documents.
TEST_F(SampleProjectBatch, TheDictionarySnapshotIsReadOncePerBatch) {
  const auto result = analyse();
  ASSERT_EQ(result.files.size(), 3u);
  fs::path report = analysis::save_analysis_report(result, project, folder / "analysis.json");
  translation::TranslationSessionStore store(database);
  auto outputs = translation::translation_output_paths(result, project, "_eng", "alongside", std::nullopt, true);
  auto session = store.create_session(std::nullopt, project, report, app::DEFAULT_SETTINGS(),
                                      translation::session_documents_payload(result, outputs));

  auto options = batch_options();
  options.session_store.emplace(database);
  options.session_id = session.id;
  const std::uint64_t before = translation::registry::_dictionary_database_reads();
  const auto batch = translation::translate_drawings(result, project, database, options);
  const std::uint64_t reads = translation::registry::_dictionary_database_reads() - before;

  ASSERT_EQ(batch.files.size(), 3u);
  for (const auto& file : batch.files) EXPECT_EQ(file.status, "verified") << file.source_path << ": " << file.error;
  EXPECT_EQ(reads, 2u);
}

// Every path below `folder`, relative to it.
std::set<std::string> tree(const fs::path& folder) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    paths.insert(os::path_text(entry.path().lexically_relative(folder)));
  return paths;
}

// Runs the journalled batch in a forked child that kills itself with SIGKILL
// after the first call of `key` (a simulated member) at which `armed` holds.
// The parent's simulator is left as it was.
void run_killed_batch(const analysis::AnalysisResult& analysis, const fs::path& project, const fs::path& database,
                      const translation::TranslationBatchOptions& options, const std::string& key,
                      const std::function<bool()>& armed) {
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    auto& k = kompas_sim::Server::instance().start_running({.visible = true});
    k.on_call(key, kompas_sim::Access::call, kompas_sim::Nth::every(), kompas_sim::When::after, [&armed] {
      if (armed()) raise(SIGKILL);
    });
    try {
      translation::translate_drawings(analysis, project, database, options);
    } catch (const std::exception&) {
      _exit(2);
    }
    _exit(3);  // never killed
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status)) : "another signal");
}

// Killed where the specification writer holds its source copy, or after it
// saved its working copy (KOMPAS's ".bak" beside it): `recover` deletes those
// files and nothing else, neither the published drawings nor files that only
// look like the writer's.
TEST_F(SampleProjectBatch, ARecoveryAfterAKillDeletesTheWritersLeftoversAndNothingElse) {
  const auto result = analyse();
  fs::path report = analysis::save_analysis_report(result, project, folder / "analysis.json");
  const std::string spec_name = "Редуктор цилиндрический.spw";
  // Look-alikes the recovery must keep: a source-copy folder with another file,
  // one whose token is short, and another file's ".bak".
  const std::string token(32, 'a');
  const std::vector<std::pair<fs::path, std::string>> foreign = {
      {project / (".spw-source-" + token) / "Чужой.spw", "чужой"},
      {project / ".spw-source-abc" / spec_name, "чужой"},
      {project / "Редуктор цилиндрический_eng.spw.bak", "чужой"},
  };
  for (const auto& [path, text] : foreign) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  kompas_sim::Server::instance().reset();  // each child starts its own

  struct Case {
    const char* name;
    const char* key;
    std::function<std::set<std::string>(const fs::path& working)> leftovers;  // what the kill leaves, relative
  };
  const auto source_copy_folders = [this, &token] {
    std::set<std::string> found;
    static const std::regex folder_name("\\.spw-source-[0-9a-f]{32}");
    for (const auto& entry : fs::directory_iterator(project)) {
      const std::string name = os::path_text(entry.path().filename());
      if (std::regex_match(name, folder_name) && name != ".spw-source-" + token) found.insert(name);
    }
    return found;
  };
  const std::vector<Case> cases = {
      {"source copy open", "IDocuments.Open",
       [&](const fs::path&) {
         std::set<std::string> paths;
         for (const auto& name : source_copy_folders()) {
           paths.insert(name);
           paths.insert(os::path_text(fs::path(name) / spec_name));
         }
         return paths;
       }},
      {"working copy saved", "IKompasDocument.Save",
       [&](const fs::path& working) {
         std::set<std::string> paths;
         for (const fs::path& file : {working, fs::path(working.string() + ".bak")})
           if (fs::exists(file)) paths.insert(os::path_text(file.lexically_relative(project)));
         return paths;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    translation::TranslationSessionStore store(database);
    auto outputs = translation::translation_output_paths(result, project, "_eng", "alongside", std::nullopt, true);
    auto session = store.create_session(std::nullopt, project, report, app::DEFAULT_SETTINGS(),
                                        translation::session_documents_payload(result, outputs));
    const auto rows = store.documents(session.id);
    const auto& spec = rows.back();
    ASSERT_EQ(spec.source_path.filename(), spec_name);
    const std::set<std::string> before = tree(project);
    const std::size_t expected_leftovers = 2;
    const auto armed = [&] { return c.leftovers(spec.working_path).size() == expected_leftovers; };

    auto options = batch_options();
    options.session_store.emplace(database);
    options.session_id = session.id;
    run_killed_batch(result, project, database, options, c.key, armed);

    // The drawings before the specification were published; the writer's files are still there.
    std::set<std::string> published;
    for (const auto& row : store.documents(session.id)) {
      if (row.state == "committed") published.insert(os::path_text(row.output_path.lexically_relative(project)));
    }
    EXPECT_EQ(published.size(), 2u);
    EXPECT_EQ(store.document(spec.id).state, "processing");
    const std::set<std::string> leftovers = c.leftovers(spec.working_path);
    ASSERT_EQ(leftovers.size(), expected_leftovers);
    std::set<std::string> expected = before;
    expected.insert(published.begin(), published.end());
    std::set<std::string> killed = expected;
    killed.insert(leftovers.begin(), leftovers.end());
    EXPECT_EQ(tree(project), killed);

    const auto recovery = store.recover(session.id);
    EXPECT_TRUE(recovery.conflicts.empty()) << ::testing::PrintToString(recovery.conflicts);
    EXPECT_EQ(tree(project), expected);
    EXPECT_EQ(store.document(spec.id).state, "pending");
    for (const auto& [path, text] : foreign) EXPECT_EQ(bytes(path), text) << path;

    // The next case starts over with the same outputs free.
    for (const auto& output : published) fs::remove(project / output);
  }
}

}  // namespace
