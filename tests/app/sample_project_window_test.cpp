// The window analyses the sample project on the simulated KOMPAS-3D through
// the program's own analysis service, with a pause and a resume in the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "analysis/analysis_report/analysis_report.hpp"
#include "analysis/sessions/analysis_session_store.hpp"
#include "app/paths.hpp"
#include "app/window/main_window.hpp"
#include "app/window/stored_report.hpp"
#include "helpers/fake_prompts.hpp"
#include "helpers/gated_analysis.hpp"
#include "helpers/qt_app.hpp"
#include "helpers/sqlite_test_support.hpp"
#include "helpers/window_fixture.hpp"
#include "platform/kompas_sim/server.hpp"

namespace {

namespace fs = std::filesystem;
using app::Json;
using test_helpers::wait_until;

// Each test gets a fresh copy of the sample project, a running simulated KOMPAS-3D and an open
// window, then drives the window's public methods and reads the results from its state and the
// database. The analysis runs on a worker, so a test starts it and waits until the worker pointer
// is null before it looks at logs, reports or dictionary entries. The simulated server and the
// analysis factory are shared by the whole process, which is why set-up replaces them and
// tear-down puts them back. The server and the factory must be ready before the window is opened.
class SampleProjectWindow : public test_helpers::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    // The call returns the factory in force after the base set-up; it is kept so that TearDown can
    // restore it for later tests.
    previous_factory_ = app::set_analysis_service_factory({});  // the KOMPAS-3D analysis
    fs::copy(fs::path(VERLINDE_SOURCE_DIR) / "examples" / "sample-project", project, fs::copy_options::recursive);
    // The server is one instance for the process, so documents left by an earlier test are dropped
    // before a new program is started.
    kompas_sim::Server::instance().reset();
    kompas = &kompas_sim::Server::instance().start_running({.visible = true});
    open_window();
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the base fixture first, then the server, then the
    // factory.
    WindowFixture::TearDown();
    kompas_sim::Server::instance().reset();
    app::set_analysis_service_factory(previous_factory_);
  }

  fs::path project = folder / "Проект";
  // Borrowed from the server, not owned; it must not be used after the server is reset.
  kompas_sim::Instance* kompas = nullptr;

 private:
  app::AnalysisServiceFactory previous_factory_;
};

TEST_F(SampleProjectWindow, AnalysesTheSampleProjectWithAPauseAndWritesTheReport) {
  prompts.directories.push_back(project);
  ASSERT_TRUE(window->choose_project());
  // Only the text sections of drawings and specifications are switched on here.
  window->save_settings({{"drawing_text", 1}, {"spec_text", 1}});
  ASSERT_EQ(window->analysis_source_files().size(), 3u);
  // Taken before the run, because the test compares the count with the one after it and does not
  // rely on an empty dictionary.
  auto [entries_before, translated_before] = window->db->dictionary_count();
  (void)translated_before;

  window->analyze_project();
  ASSERT_NE(window->analysis_worker, nullptr);
  // Kept now, while the run is active, so that the same session can be looked up both during the
  // pause and after the end.
  std::string session = window->active_analysis_session_id;
  window->toggle_operation_pause();  // the run stops at the checkpoint before a document
  ASSERT_TRUE(wait_until([&] { return window->analysis_state == "paused"; }, 60000));
  EXPECT_TRUE(kompas->documents().empty()) << "no document is open while the run waits";
  // A separate store on the same file shows that the pause is written to the database, not just
  // held by the window.
  EXPECT_EQ(analysis::AnalysisSessionStore(database_path).session(session).state, "paused");
  window->toggle_operation_pause();
  // A null worker tells only that the run ended; whether it ended well is checked from the state
  // below.
  ASSERT_TRUE(wait_until([&] { return window->analysis_worker == nullptr; }, 120000));

  EXPECT_EQ(window->analysis_state, "completed") << window->db->logs(window->current_project_id).dump(1);
  EXPECT_TRUE(window->analyzed);
  ASSERT_TRUE(window->active_analysis_report.has_value());
  // The report is loaded back from its file, so this checks what was written and not the result in
  // memory.
  auto report = analysis::load_analysis_report(*window->active_analysis_report, project);
  ASSERT_EQ(report.files.size(), 3u);
  for (const auto& file : report.files) EXPECT_TRUE(file.translation_ready()) << file.file_path;
  EXPECT_EQ(analysis::AnalysisSessionStore(database_path).session(session).state, "completed");
  auto [entries_after, translated_after] = window->db->dictionary_count();
  (void)translated_after;
  EXPECT_GT(entries_after, entries_before);
  EXPECT_TRUE(window->db->dictionary_by_normalized(app::normalize_source("Заливная горловина")).has_value());
  // Warnings may appear among the problems of a good run; only rows of the error level fail the
  // test.
  Json problems = window->db->logs(window->current_project_id, "problems");
  for (const auto& row : problems) EXPECT_NE(row["level"], "Ошибка") << row.dump();
}

// A damaged document is logged by the user's file and a Russian reason; the
// disposable copy KOMPAS refused is named only in the detailed log.
TEST_F(SampleProjectWindow, ADamagedDocumentIsLoggedByItsFileWithTheCopyOnlyInTheDetailedLog) {
  const fs::path damaged = project / "Детали" / "Испорченный.cdw";
  {
    // Half of a real drawing is kept, so 1000 bytes would become 500: the file has a genuine
    // beginning but no end. The block closes the input, and the temporary output stream is closed
    // at the end of its statement, before the window reads the folder.
    std::ifstream in(project / "Детали" / "Вал выходной.cdw", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(damaged, std::ios::binary) << text.substr(0, text.size() / 2);
  }
  prompts.directories.push_back(project);
  ASSERT_TRUE(window->choose_project());
  window->save_settings({{"drawing_text", 1}, {"spec_text", 1}});
  window->analyze_project();
  ASSERT_TRUE(wait_until([&] { return window->analysis_worker == nullptr; }, 120000));
  // One unreadable document does not stop the run: it ends, but as incomplete.
  EXPECT_EQ(window->analysis_state, "incomplete");

  Json rows = window->db->logs(window->current_project_id);
  const auto line = std::find_if(rows.begin(), rows.end(), [](const Json& row) {
    return row["file_name"] == "Испорченный.cdw" && row["level"] == "Ошибка";
  });
  ASSERT_NE(line, rows.end()) << rows.dump(1);
  EXPECT_EQ((*line)["category"], "Чертёж");
  EXPECT_EQ((*line)["message"], "Не удалось открыть документ «Детали/Испорченный.cdw»: файл повреждён.");
  for (const auto& row : rows)
    EXPECT_EQ(row["message"].get<std::string>().find("verlinde_analysis_"), std::string::npos) << row["message"];

  Json detailed = window->db->detailed_logs(window->current_project_id);
  const auto detail = std::find_if(detailed.begin(), detailed.end(),
                                   [](const Json& row) { return row["location"] == "Ошибка чтения документа"; });
  ASSERT_NE(detail, detailed.end()) << detailed.dump(1);
  EXPECT_EQ((*detail)["file_path"], "Детали/Испорченный.cdw");
  EXPECT_EQ((*detail)["document_type"], "drawing");
  EXPECT_NE((*detail)["source_text"].get<std::string>().find("verlinde_analysis_"), std::string::npos)
      << "the refused copy is named here";
}

// The demonstration (the sample project in the program's own folder) opens as
// a project: its settings page is the project's, stored in its row.
TEST_F(SampleProjectWindow, DemonstrationProjectsSettingsPageIsInProjectMode) {
  // Replaces the window that SetUp opened on the fixture's database with one on a database in
  // memory.
  open_window(app::MEMORY_DATABASE);
  window->db->seed_demo();
  window->open_demo_project(project);
  ASSERT_TRUE(window->current_project_id.has_value());
  auto* page = window->settings_page;
  EXPECT_EQ(page->header->subtitle->text().toStdString(), "Параметры текущего проекта");
  EXPECT_TRUE(page->output_group->isEnabled());
  for (const auto& [key, group] : page->operation_groups) EXPECT_TRUE(group->isEnabled()) << key;
  EXPECT_TRUE(page->load_analysis_button->isEnabled());
  EXPECT_EQ(page->suffix->text().toStdString(), "_eng");

  // Changing the field alone stores nothing; the page's values have to go through save_settings,
  // and the project's row is then read back.
  page->suffix->setText("_demo");
  window->save_settings(page->values());
  EXPECT_EQ((*window->db->project_by_id(*window->current_project_id))["suffix"], "_demo") << "stored for the project";
}

}  // namespace
