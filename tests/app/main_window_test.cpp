// The main window: the toolbar through a run's states, the compact form, the
// choice of source documents, stored reports when a project opens, and the
// pause, close and project-switch protocol of a run.
#include "app/window/main_window.hpp"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <QScreen>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "analysis/sessions/analysis_session_store.hpp"
#include "app/window/stored_report.hpp"
#include "helpers/fake_prompts.hpp"
#include "helpers/gated_analysis.hpp"
#include "helpers/qt_app.hpp"
#include "helpers/sqlite_test_support.hpp"
#include "helpers/window_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using app::Json;
using app::MainWindow;
using test_helpers::wait_until;

// Runs the window's analysis on a service that stops at a gate in each document. A test waits
// until a document has been entered, acts on the window, then lets a chosen number of documents
// finish, so pause and close requests fall at known points of a run.
class MainWindowTest : public test_helpers::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    open_window();
  }
  void TearDown() override {
    gate->open_all();  // a worker still waiting ends before the window goes
    WindowFixture::TearDown();
  }

  // The file list is taken from the window at the time of the call, so a project must be open and
  // its sections enabled first; otherwise the request is empty. Without a session database the
  // worker writes no checkpoints.
  std::unique_ptr<app::AnalysisWorker> make_worker(const std::string& session_id = "",
                                                   std::optional<fs::path> session_database = std::nullopt) {
    app::AnalysisRunRequest request;
    for (const auto& path : window->analysis_source_files()) request.files.push_back(path);
    return std::make_unique<app::AnalysisWorker>(request, session_database, session_id);
  }

  void start(const std::string& session_id = "", std::optional<fs::path> session_database = std::nullopt) {
    window->start_analysis_run(make_worker(session_id, session_database));
  }

  // With no section switched on the window offers no source files. The values go into the live
  // settings only and are not saved to the database here.
  void enable_sections() {
    window->current_settings["drawing_text"] = 1;
    window->current_settings["spec_text"] = 1;
  }

  // Declared before services_, whose initialiser copies this pointer; members are initialised in
  // the order of declaration.
  std::shared_ptr<test_helpers::Gate> gate = std::make_shared<test_helpers::Gate>();

 private:
  // The closure holds its own share of the gate, and each service it makes uses that same gate, so
  // entered() counts across services within a test.
  test_helpers::AnalysisServicesInPlace services_{
      [gate = gate] { return std::make_unique<test_helpers::GatedAnalysisService>(gate); }};
};

// One row of expected toolbar values for a step of a run. The translate button has no field
// because it stays disabled throughout.
struct ToolbarExpectation {
  const char* step;
  bool project_enabled;
  const char* analyze_label;
  bool analyze_enabled;
  bool pause_enabled;
  const char* pause_label;
  const char* analysis_state;
};

TEST_F(MainWindowTest, ToolbarFollowsARunThroughPauseAndResume) {
  open(make_project("p", {"a.cdw", "b.cdw", "c.spw"}));
  enable_sections();
  auto expect = [&](const ToolbarExpectation& e) {
    SCOPED_TRACE(e.step);
    auto* toolbar = window->toolbar;
    EXPECT_EQ(toolbar->project_button->isEnabled(), e.project_enabled);
    EXPECT_EQ(toolbar->analyze_button->full_text().toStdString(), e.analyze_label);
    EXPECT_EQ(toolbar->analyze_button->isEnabled(), e.analyze_enabled);
    EXPECT_FALSE(toolbar->translate_button->isEnabled());  // nothing is analysed yet
    EXPECT_EQ(toolbar->pause_button->isEnabled(), e.pause_enabled);
    EXPECT_EQ(toolbar->pause_button->full_text().toStdString(), e.pause_label);
    EXPECT_EQ(window->analysis_state, e.analysis_state);
  };
  // The project button is off while a document runs or is finishing and comes back on at the
  // checkpoint. The pause button is off only when there is nothing to pause or a request is still
  // waiting. A fresh run reports "loading", a resumed one "running".
  const ToolbarExpectation idle{"project open", true, "Анализ", true, false, "Пауза", "idle"};
  const ToolbarExpectation busy{"run started", false, "Анализ…", false, true, "Пауза", "loading"};
  const ToolbarExpectation pausing{"pause requested", false, "Анализ…", false, false, "Ожидание…", "pausing"};
  const ToolbarExpectation paused{"paused", true, "Анализ…", false, true, "Продолжить", "paused"};
  const ToolbarExpectation resumed{"resumed", false, "Анализ…", false, true, "Пауза", "running"};
  expect(idle);

  start();
  expect(busy);
  // The pause is requested only once the first document is inside the service; otherwise the
  // checkpoint could come before it and the "pausing" state would not be held.
  ASSERT_TRUE(wait_until([&] { return gate->entered() == 1; }));
  window->toggle_operation_pause();
  expect(pausing);
  EXPECT_EQ(window->project_page->header->subtitle->text().toStdString(),
            "Пауза запрошена — завершается текущий документ");
  EXPECT_FALSE(window->choose_project()) << "the project cannot change while a document runs";

  // Lets just the first document finish. The pending pause then holds the run before the second
  // one.
  gate->allow(1);
  ASSERT_TRUE(wait_until([&] { return window->analysis_state == "paused"; }));
  expect(paused);
  EXPECT_EQ(window->project_page->header->subtitle->text().toStdString(),
            "Анализ приостановлен перед следующим документом");

  // The same call now resumes, since the state is "paused". The toolbar is checked before the gate
  // opens, while two documents are still to be done.
  window->toggle_operation_pause();
  expect(resumed);
  gate->open_all();
  ASSERT_TRUE(wait_until([&] { return window->analysis_worker == nullptr; }));

  // Only the last three lines are compared, because opening the project logged a line before them.
  // A further line at the end of the run would shift them and fail the test.
  auto log = messages();
  std::vector<std::string> run_lines(log.end() - 3, log.end());
  EXPECT_EQ(run_lines, (std::vector<std::string>{"Пауза запрошена. Текущий документ будет завершён и закрыт.",
                                                 "Анализ приостановлен после завершения текущего документа.",
                                                 "Обработка продолжена."}));
}

TEST_F(MainWindowTest, InitialSizeKeepsToTheScreenAboveTheMinimum) {
  const QSize room = window->screen()->availableGeometry().size();
  // The order matters: the size is first cut to the screen and then raised to the minimum, so the
  // minimum wins. A room of 1366x700 gives 1366x700 and then 1366x720.
  const QSize expected = QSize(1460, 900).boundedTo(room).expandedTo(QSize(1120, 720));
  EXPECT_EQ(window->size(), expected) << "screen " << room.width() << "x" << room.height();
  // On a screen smaller than the minimum the window is larger than the room, so fitting is checked
  // only when the minimum itself fits.
  if (room.width() >= 1120 && room.height() >= 720) {
    EXPECT_LE(window->width(), room.width());
    EXPECT_LE(window->height(), room.height());
  }
}

TEST_F(MainWindowTest, ToolbarTurnsCompactBelowNineHundredPixelsBesideTheSidebar) {
  // A hidden window puts off its resize and layout work, so the toolbar would not get its new
  // width.
  window->show();
  // The limit of 900 is met at a window width of 1132, which leaves 232 for the sidebar: 1131
  // gives 899 and is compact, 1132 gives 900 and is not. The cases alternate, so each resize has
  // to switch the form.
  const std::pair<int, bool> cases[] = {{1131, true}, {1132, false}, {1120, true}, {1460, false}};
  for (const auto& [width, compact] : cases) {
    SCOPED_TRACE(width);
    window->resize(width, 800);
    // Lets pending layout events reach the toolbar before its form is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(window->toolbar->compact(), compact);
  }
}

TEST_F(MainWindowTest, SourceFilesLeaveOutCopiesWorkingFilesAndTheOutputFolder) {
  // The names differ in letter case on purpose: copies and working files must be recognised
  // whatever their case, and e_en.cdw ends in a suffix close to the default one.
  fs::path project = make_project("src", {"a.cdw", "b_ENG.cdw", "c_eng.spw", "d.Working.cdw", "e_en.cdw", "s.spw",
                                          "out/f.cdw", "deep/g.spw", "x.working.spw"});
  open(project);
  struct Case {
    const char* name;
    Json settings;
    std::vector<std::string> expected;
  };
  // Drawings come before specifications, each group in path order. One setting of a kind is enough
  // to bring in its files. The output folder is left out only in "separate" mode, and blanks
  // around its path are ignored. With the suffix "_EN" e_en.cdw counts as a copy, while b_ENG.cdw
  // does not end in it and stays.
  const Case cases[] = {
      {"both sections, default suffix",
       {{"drawing_text", 1}, {"spec_stamp", 1}},
       {"a.cdw", "e_en.cdw", "out/f.cdw", "deep/g.spw", "s.spw"}},
      {"separate output folder",
       {{"drawing_text", 1},
        {"spec_stamp", 1},
        {"output_mode", "separate"},
        {"output_path", " " + (project / "out").string() + " "}},
       {"a.cdw", "e_en.cdw", "deep/g.spw", "s.spw"}},
      {"output folder path kept when alongside",
       {{"drawing_text", 1}, {"output_mode", "alongside"}, {"output_path", (project / "out").string()}},
       {"a.cdw", "e_en.cdw", "out/f.cdw"}},
      {"only specifications", {{"spec_layout", 1}}, {"deep/g.spw", "s.spw"}},
      {"no section", Json::object(), {}},
      {"empty suffix is the default suffix", {{"drawing_copy", 1}, {"suffix", ""}}, {"a.cdw", "e_en.cdw", "out/f.cdw"}},
      {"own suffix, folded", {{"drawing_copy", 1}, {"suffix", "_EN"}}, {"a.cdw", "b_ENG.cdw", "out/f.cdw"}},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // Starts again from the defaults, so a case does not inherit what the one before it set.
    window->current_settings = app::DEFAULT_SETTINGS();
    window->current_settings.update(test_case.settings);
    std::vector<std::string> expected;
    // Uses the same path resolution as the window, so a temporary folder reached through a link
    // still compares equal.
    for (const auto& name : test_case.expected) expected.push_back(os::path_text(os::resolve_path(project / name)));
    EXPECT_EQ(window->analysis_source_files(), expected);
  }
}

TEST_F(MainWindowTest, ScanListsDocumentsAtAnyDepthSortedAndSkipsLinkedFolders) {
  fs::path outside = make_project("outside", {"z.cdw"});
  fs::path project = make_project("scan", {"B.cdw", "a.CDW", "sub/c.cdw", "s.spw", "notes.txt"});
  // A scan that followed the link would list z.cdw and report five files instead of four.
  fs::create_directory_symlink(outside, project / "linked");
  open(project);
  std::vector<std::string> drawings, specs;
  for (const auto& path : window->drawings) drawings.push_back(fs::relative(path, project).generic_string());
  for (const auto& path : window->specs) specs.push_back(fs::relative(path, project).generic_string());
  // The extension matches in either case, and sorting ignores case: by bytes "B.cdw" would come
  // before "a.CDW".
  EXPECT_EQ(drawings, (std::vector<std::string>{"a.CDW", "B.cdw", "sub/c.cdw"}));
  EXPECT_EQ(specs, std::vector<std::string>{"s.spw"});
  EXPECT_EQ(messages().back(), "Выбрана папка проекта. Найдено файлов: 4.");
  EXPECT_EQ(window->pages->currentIndex(), 0);
}

// A stub reader returns each outcome in turn, so this covers what the window makes of a result and
// not how the report file is parsed.
TEST_F(MainWindowTest, StoredReportsOpenAsFarAsTheyAreValid) {
  fs::path project = make_project("rep", {"a.cdw", "b.cdw"});
  std::string a = os::path_text(os::resolve_path(project / "a.cdw"));
  std::string b = os::path_text(os::resolve_path(project / "b.cdw"));
  auto file = [](const std::string& path) {
    analysis::FileAnalysis result;
    result.file_path = path;
    result.document_type = "drawing";
    result.coverage_complete = true;
    return result;
  };
  struct Case {
    const char* name;
    app::StoredReportOutcome outcome;
    // Null means that opening the project logs nothing about the report.
    const char* level;
    // Compared only when not empty. The duplicate case leaves it empty and checks just the level
    // and category.
    std::string last_analysis_line;
    bool report_active;
    bool analyzed;
    int progress;
    const char* state;
    const char* report_status;  // the settings page's line
  };
  app::StoredReportOutcome complete;
  complete.valid = analysis::AnalysisResult{{file(a), file(b)}};
  app::StoredReportOutcome partial;
  partial.valid = analysis::AnalysisResult{{file(a)}};
  // One current result out of two files gives a progress of 50 and the state "incomplete", yet the
  // report stays active.
  partial.stale_paths = {b};
  app::StoredReportOutcome duplicate;
  // Two results, as many as there are files, but both for the same path. Comparing counts alone
  // would accept this as complete, so the window has to look at the paths.
  duplicate.valid = analysis::AnalysisResult{{file(a), file(a)}};
  app::StoredReportOutcome old_version;
  // An unsupported version is logged as information with a request to analyse again added, while a
  // damaged report is logged as an error with its text unchanged.
  old_version.error = "Неподдерживаемая версия отчёта анализа: 3";
  app::StoredReportOutcome broken;
  broken.error = "Отчёт анализа повреждён.";
  const Case cases[] = {
      {"complete", complete, nullptr, "", true, true, 100, "completed", "Активный отчёт: analysis_1.json · файлов: 2"},
      {"one stale", partial, nullptr, "", true, false, 50, "incomplete",
       "Активный отчёт: analysis_1.json · актуальных: 1, требуют анализа: 1"},
      {"two results for one path", duplicate, "Ошибка", "", false, false, 0, "idle", "Активный отчёт не выбран"},
      {"unsupported version", old_version, "Информация",
       "Неподдерживаемая версия отчёта анализа: 3 Требуется повторный анализ.", false, false, 0, "idle",
       "Активный отчёт не выбран"},
      {"unreadable", broken, "Ошибка", "Отчёт анализа повреждён.", false, false, 0, "idle", "Активный отчёт не выбран"},
  };
  fs::path report = folder / "analysis_1.json";
  // The content plays no part, as the stub answers in place of a real reader.
  sqlite_test::write_bytes(report, "{}");
  auto project_id = window->db->ensure_project(project)["id"].get<std::int64_t>();
  Json settings = app::DEFAULT_SETTINGS();
  // Without a drawing section the window would have no source files to pass to the reader.
  settings["drawing_text"] = 1;
  window->db->save_project_settings(project_id, settings);
  window->db->set_project_analysis_report(project_id, report);
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    std::vector<std::string> asked_files;
    app::set_stored_report_reader([&](const app::StoredReportRequest& request) {
      asked_files = request.current_files;
      EXPECT_EQ(request.report_path, report);
      return test_case.outcome;
    });
    // The row count below needs a log without the lines of earlier cases.
    window->db->clear_logs(std::nullopt);
    // Loads the project directly each time, because choosing the project that is already open
    // changes nothing.
    window->load_project(project);
    EXPECT_EQ(asked_files, (std::vector<std::string>{a, b}));
    EXPECT_EQ(window->active_analysis_report.has_value(), test_case.report_active);
    EXPECT_EQ(window->analyzed, test_case.analyzed);
    EXPECT_EQ(window->analysis_progress, test_case.progress);
    EXPECT_EQ(window->analysis_state, test_case.state);
    EXPECT_EQ(window->settings_page->report_status->text().toStdString(), test_case.report_status);
    Json rows = window->db->logs(window->current_project_id);
    ASSERT_FALSE(rows.empty());
    // Row 0 is the newest, so the line about the report, when there is one, was logged before this
    // one and stands in row 1.
    EXPECT_EQ(rows[0]["message"], "Выбрана папка проекта. Найдено файлов: 2.") << "the project opens in every case";
    if (test_case.level) {
      ASSERT_GE(rows.size(), 2u);
      EXPECT_EQ(rows[1]["level"], test_case.level);
      EXPECT_EQ(rows[1]["category"], "Анализ");
      if (!test_case.last_analysis_line.empty()) {
        EXPECT_EQ(rows[1]["message"], test_case.last_analysis_line);
      }
    } else {
      EXPECT_EQ(rows.size(), 1u);
    }
    if (!test_case.report_active) {
      // A rejected report must leave no results behind, even when the reader returned some, as in
      // the duplicate case.
      EXPECT_TRUE(window->active_analysis.files.empty());
    }
  }
}

TEST_F(MainWindowTest, UnfinishedSessionIsAnnouncedWhenTheProjectOpens) {
  fs::path project = make_project("resume", {"a.cdw", "b.cdw"});
  auto row = window->db->ensure_project(project);
  // The session is written to the window's database before the project opens, since opening is
  // when the window looks for it.
  analysis::AnalysisSessionStore store(database_path);
  auto session = store.create_session(row["id"].get<std::int64_t>(), project, Json::object(),
                                      {project / "a.cdw", project / "b.cdw"});
  auto documents = store.documents(session.id);
  analysis::FileAnalysis done;
  done.file_path = os::path_text(documents[0].source_path);
  done.document_type = "drawing";
  done.coverage_complete = true;
  // Takes one document through processing to a saved result and leaves the other untouched, which
  // gives the "1 из 2" in the message.
  store.mark_processing(documents[0].id);
  store.save_file_result(documents[0].id, done);
  open(project);
  auto log = messages();
  ASSERT_GE(log.size(), 2u);
  // Second from the end, because the line about the chosen folder is logged after it.
  EXPECT_EQ(log[log.size() - 2],
            "Найдена незавершённая сессия анализа: сохранено 1 из 2 документов. Нажмите «Анализ», чтобы продолжить.");
}

TEST_F(MainWindowTest, ChoosingTheOpenProjectAgainChangesNothing) {
  fs::path project = make_project("same", {"a.cdw"});
  open(project);
  auto before = messages();
  // The path is spelled differently but names the same folder, so the window has to compare
  // resolved paths.
  open(project / ".");
  EXPECT_EQ(messages(), before);
  // With no folder queued the dialog counts as cancelled; its title is recorded all the same.
  prompts.directories.clear();
  EXPECT_FALSE(window->choose_project()) << "a cancelled dialog";
  EXPECT_EQ(prompts.titles.back(), "Выберите папку проекта");
}

TEST_F(MainWindowTest, CloseDuringARunWaitsForTheThreadAndLogsOnce) {
  open(make_project("close", {"a.cdw", "b.cdw", "c.cdw"}));
  enable_sections();
  window->current_settings["suffix"] = "_out";
  window->settings_page->suffix->setText("_out");  // typed, its editing not finished: the close stores it
  // The window must be visible at first, since its disappearance is what later marks the end of
  // the close.
  window->show();
  start();
  ASSERT_TRUE(wait_until([&] { return gate->entered() == 1; }));
  // Both attempts are refused while the worker runs. The second must not log the request again,
  // which the count below checks.
  EXPECT_FALSE(window->close());
  EXPECT_FALSE(window->close());
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->toolbar->project_button->isEnabled());
  EXPECT_FALSE(window->toolbar->pause_button->isEnabled());
  EXPECT_EQ(window->project_page->header->subtitle->text().toStdString(),
            "Анализ останавливается перед закрытием программы");
  const std::string request =
      "Запрошено закрытие программы. Текущий документ будет завершён в безопасной точке, после чего окно закроется.";
  EXPECT_EQ(occurrences(request), 1);

  gate->allow(1);  // the running document finishes; no other starts
  ASSERT_TRUE(wait_until([&] { return !window->isVisible(); }));
  EXPECT_EQ(gate->entered(), 1);
  EXPECT_EQ(window->analysis_worker, nullptr);
  // The window's database can no longer be asked, so the stored suffix is read through a newly
  // opened one.
  EXPECT_THROW(window->db->connection(), std::exception) << "the close path closes the database";

  app::AppDatabase reopened(database_path.string());
  auto row = reopened.ensure_project(folder / "close");
  EXPECT_EQ(row["suffix"], "_out") << "the close stored the project's settings";
}

// Adds stored sessions, made and read through stores of their own on the window's database file.
class SessionWindowTest : public MainWindowTest {
 protected:
  // Needs an open project with its sections enabled, because the session lists the window's
  // current source files.
  std::string make_session() {
    analysis::AnalysisSessionStore store(database_path);
    std::vector<fs::path> files;
    for (const auto& path : window->analysis_source_files()) files.push_back(os::path_from_text(path));
    return store.create_session(window->current_project_id, *window->current_project_path, Json::object(), files).id;
  }
  // Opens a new store for each call, so the answer comes from the database and not from anything
  // the window holds in memory.
  std::string session_state(const std::string& id) {
    return analysis::AnalysisSessionStore(database_path).session(id).state;
  }
};

TEST_F(SessionWindowTest, SwitchWhilePausedStopsTheRunThenOpensTheNewProject) {
  open(make_project("first", {"a.cdw", "b.cdw", "c.cdw"}));
  enable_sections();
  std::string session = make_session();
  // Given both the session and the database, the worker records its own checkpoints, so the stored
  // state is "paused" once the run halts.
  start(session, database_path);
  ASSERT_TRUE(wait_until([&] { return gate->entered() == 1; }));
  window->toggle_operation_pause();
  gate->allow(1);
  ASSERT_TRUE(wait_until([&] { return window->analysis_state == "paused"; }));
  EXPECT_EQ(session_state(session), "paused");
  EXPECT_TRUE(window->toolbar->project_button->isEnabled());

  // No folder is queued yet, so the dialog counts as cancelled and must not ask the worker to
  // stop.
  EXPECT_FALSE(window->choose_project()) << "a cancelled dialog leaves the paused run as it was";
  EXPECT_FALSE(window->analysis_worker->stop_requested());

  fs::path second = make_project("second", {"x.spw"});
  prompts.directories.push_back(second);
  // True means that the request was accepted. The new project opens only after the worker has
  // ended, so the old run does not finish inside another project.
  ASSERT_TRUE(window->choose_project());
  EXPECT_EQ(window->project_page->header->subtitle->text().toStdString(),
            "Анализ останавливается перед сменой проекта");
  EXPECT_EQ(messages().back(), "Запрошено завершение операции в безопасной точке перед сменой проекта.");
  ASSERT_TRUE(wait_until([&] { return window->analysis_worker == nullptr; }));
  EXPECT_EQ(gate->entered(), 1) << "no document after the checkpoint";
  // Stopping for a switch leaves the session "paused" rather than failed, so it remains
  // unfinished.
  EXPECT_EQ(session_state(session), "paused");
  EXPECT_EQ(os::path_text(*window->current_project_path), os::path_text(os::resolve_path(second)));
  EXPECT_EQ(messages().back(), "Выбрана папка проекта. Найдено файлов: 1.");
}

TEST_F(SessionWindowTest, CloseAfterASwitchRequestCancelsTheSwitch) {
  open(make_project("one", {"a.cdw", "b.cdw"}));
  enable_sections();
  window->show();
  start();
  ASSERT_TRUE(wait_until([&] { return gate->entered() == 1; }));
  window->toggle_operation_pause();
  gate->allow(1);
  ASSERT_TRUE(wait_until([&] { return window->analysis_state == "paused"; }));
  prompts.directories.push_back(make_project("two", {"y.cdw"}));
  // The accepted switch is now pending until the run ends.
  ASSERT_TRUE(window->choose_project());
  // Closing takes precedence and drops the pending path at once. Otherwise the end of the run
  // would open the second project in a window that is going away.
  window->close();
  EXPECT_FALSE(window->_pending_project_path.has_value());
  ASSERT_TRUE(wait_until([&] { return !window->isVisible(); }));
  // The first project is still the current one after the window has closed.
  EXPECT_EQ(os::path_text(window->current_project_path->filename()), "one");
}

TEST_F(SessionWindowTest, RefusedSessionMarksAreWarningsAndTheRunGoesOn) {
  open(make_project("marks", {"a.cdw", "b.cdw"}));
  enable_sections();
  std::string session = make_session();
  {
    // The block closes this connection before the run starts. The trigger remains in the database
    // file and so also applies to the window's connection. It refuses updates only, and the
    // session row already exists.
    SQLite::Database raw(database_path.string(), SQLite::OPEN_READWRITE);
    raw.exec(
        "CREATE TRIGGER refuse_marks BEFORE UPDATE ON analysis_sessions BEGIN SELECT RAISE(ABORT, 'marks refused'); "
        "END");
  }
  start(session);  // the worker keeps no checkpoints itself; the window marks the session
  ASSERT_TRUE(wait_until([&] { return gate->entered() == 1; }));
  window->toggle_operation_pause();
  gate->allow(1);
  ASSERT_TRUE(wait_until([&] { return window->analysis_state == "paused"; }));
  window->toggle_operation_pause();
  EXPECT_EQ(window->analysis_state, "running");
  gate->open_all();
  ASSERT_TRUE(wait_until([&] { return window->analysis_worker == nullptr; }));
  // Both documents were entered, so a refused mark neither stops nor shortens the run.
  EXPECT_EQ(gate->entered(), 2) << "the run went on to its end";

  // This filter returns errors as well as warnings, so a refusal logged as an error would fail the
  // level check in the loop.
  Json warnings = window->db->logs(window->current_project_id, "problems");
  for (const auto& row : warnings) {
    EXPECT_EQ(row["level"], "Предупреждение");
    EXPECT_EQ(row["category"], "Анализ");
    EXPECT_NE(row["message"].get<std::string>().find("marks refused"), std::string::npos) << row["message"];
  }
  // Newest first: leaving the checkpoint, the resume button, reaching the checkpoint.
  ASSERT_EQ(warnings.size(), 3u);
  // Resuming marks the session twice, once for the button and once when the worker moves on, hence
  // two rows for "running" against one for "paused".
  EXPECT_NE(warnings[0]["message"].get<std::string>().find("«running»"), std::string::npos);
  EXPECT_NE(warnings[1]["message"].get<std::string>().find("«running»"), std::string::npos);
  EXPECT_NE(warnings[2]["message"].get<std::string>().find("«paused»"), std::string::npos);
}

TEST_F(MainWindowTest, NavigationShowsKnownRoutesAndIgnoresOthers) {
  // The position of a key in PAGE_KEYS must equal the position of its page in the stack;
  // reordering only one of them fails here.
  for (std::size_t index = 0; index < app::PAGE_KEYS.size(); ++index) {
    // The length is passed along because the key's data need not end in a zero byte.
    QString route = QString::fromLatin1(app::PAGE_KEYS[index].data(), static_cast<int>(app::PAGE_KEYS[index].size()));
    SCOPED_TRACE(route.toStdString());
    window->navigate(route);
    EXPECT_EQ(window->pages->currentIndex(), static_cast<int>(index));
  }
  // Not one of the known keys, so the last page visited in the loop stays, index 7 of eight.
  window->navigate("report");
  EXPECT_EQ(window->pages->currentIndex(), 7);
}

}  // namespace

namespace {

// A failed run marks its session "failed" and the window lets go of it; the thread end does the same for any run.
TEST_F(SessionWindowTest, FailureAndThreadEndClearTheRunsSession) {
  open(make_project("failing", {"a.cdw"}));
  enable_sections();
  std::string session = make_session();
  // No run is started here, so the session is attached by hand and the failure handler is called
  // directly.
  window->active_analysis_session_id = session;
  window->analysis_failed("Сбой КОМПАС");
  EXPECT_TRUE(window->active_analysis_session_id.empty());
  EXPECT_EQ(session_state(session), "failed");
  EXPECT_EQ(window->analysis_state, "failed");

  // The first session is already "failed", so the run that follows gets a new one.
  std::string second = make_session();
  start(second, database_path);
  // With the gate open the single document passes through, and the run reaches its end without a
  // failure; the session must be released on that path too.
  gate->open_all();
  ASSERT_TRUE(wait_until([&] { return window->analysis_worker == nullptr; }));
  EXPECT_TRUE(window->active_analysis_session_id.empty());
}

}  // namespace
