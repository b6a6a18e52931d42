// The window's analysis run control over a scripted analysis service: a run
// that writes and activates a report, the unfinished-session prompt, a run
// whose every document fails, the refusals, and loading a saved report.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analysis/analysis_report/analysis_report.hpp"
#include "analysis/records/file_checks.hpp"
#include "analysis/sessions/analysis_session_store.hpp"
#include "app/paths.hpp"
#include "app/window/main_window.hpp"
#include "app/window/stored_report.hpp"
#include "helpers/fake_prompts.hpp"
#include "helpers/gated_analysis.hpp"
#include "helpers/qt_app.hpp"
#include "helpers/sqlite_test_support.hpp"
#include "helpers/window_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using analysis::FileAnalysis;
using app::Json;
using app::MainWindow;
using test_helpers::wait_until;

// Each document one occurrence with the phrase "Корпус <stem>", or the errors
// the test gives for it; documents wait at the gate.
struct Script {
  // The service reads the gate through the script for each document, so a test can put in a fresh
  // one between runs.
  std::shared_ptr<test_helpers::Gate> gate = std::make_shared<test_helpers::Gate>();
  std::function<std::vector<std::string>(const std::string& path)> errors = [](const std::string&) {
    return std::vector<std::string>{};
  };
  // A last change of each document's result (coverage, attempts).
  std::function<void(FileAnalysis&)> adjust = [](FileAnalysis&) {};
};

// Makes the result of reading one document. Coverage is complete exactly when there are no errors,
// so a test controls success through the error list alone, unless adjust changes it later.
FileAnalysis scripted_file(const std::string& path, std::vector<std::string> errors) {
  FileAnalysis file;
  file.file_path = path;
  file.document_type = analysis::document_type_for_path(path);
  file.errors = std::move(errors);
  file.coverage_complete = file.errors.empty();
  // What a real reading records: the source's fingerprint and the (empty) style table it was read with.
  auto print = analysis::file_fingerprint(os::path_from_text(path));
  // The fingerprint comes from the real file on disk. The tests that continue a session or load a
  // report count on these results being recognised as current.
  file.source_size = print.size;
  file.source_mtime_ns = print.mtime_ns;
  file.source_sha256 = print.sha256;
  file.pipeline_metadata["style_mappings"] = Json::array();
  // The report test later turns this switch on, which makes results recorded with false stale.
  file.pipeline_metadata["layout_enabled"] = false;  // the project's default switch
  // A failed document leaves here with its fingerprint and errors but without occurrences, so it
  // adds nothing to the dictionary.
  if (!file.errors.empty()) return file;
  analysis::TextOccurrence occurrence;
  occurrence.file_path = path;
  occurrence.document_type = file.document_type;
  occurrence.locator = "text:1";
  occurrence.sheet = 1;
  occurrence.kind = "drawing_text";
  // The stem makes the phrase differ between files: a.cdw gives «Корпус a» and b.spw gives «Корпус
  // b», which the tests then count as dictionary entries.
  occurrence.text = "Корпус " + os::path_text(os::path_from_text(path).stem());
  occurrence.phrases = {occurrence.text};
  file.occurrences.push_back(occurrence);
  return file;
}

// Stands in for the real analysis service and makes the callbacks of a run in a fixed order, with
// results taken from the script, so the window's handling can be tested without opening a
// document.
class ScriptedAnalysis : public app::AnalysisService {
 public:
  explicit ScriptedAnalysis(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  // For two documents the progress calls are 0 of 2 and 1 of 2 with the first name, then 1 of 2
  // and 2 of 2 with the second. The pause checkpoint comes before a document starts, never in the
  // middle of one.
  analysis::AnalysisResult analyze(const app::AnalysisRunRequest& request,
                                   const app::AnalysisRunCallbacks& callbacks) override {
    analysis::AnalysisResult result;
    int total = static_cast<int>(request.files.size());
    for (int index = 0; index < total; ++index) {
      const std::string& path = request.files[index];
      std::string name = os::path_text(os::path_from_text(path).filename());
      callbacks.pause_checkpoint();
      callbacks.progress(index, total, name);
      callbacks.file_started(path, index + 1, total);
      // Waits after the start is announced and before the result exists, so a test can look at the
      // window while a document is being read. The gate counts from 1, as file_started does.
      script_->gate->pass(index + 1);
      result.files.push_back(scripted_file(path, script_->errors(path)));
      // Must come before file_completed, so that the changed coverage or attempts are what the
      // window receives.
      script_->adjust(result.files.back());
      callbacks.file_completed(result.files.back(), index + 1, total);
      callbacks.progress(index + 1, total, name);
    }
    return result;
  }

 private:
  std::shared_ptr<Script> script_;
};

// Runs the real window against the scripted service and a database file, with helpers that read
// the log, the sessions and the dictionary back.
class AnalysisRunTest : public test_helpers::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    open_window();
  }
  void TearDown() override {
    // A test that stops early may leave a document waiting at the gate; opening it first lets that
    // run end during the teardown.
    script->gate->open_all();
    WindowFixture::TearDown();
  }

  // Opens the project with both sections on.
  void open(const fs::path& project) {
    WindowFixture::open(project);
    window->save_settings({{"drawing_text", 1}, {"spec_text", 1}});
  }
  // Lets the remaining documents through and waits for the window to drop its worker. A failed
  // assertion here leaves just this helper, and the calling test goes on.
  void run_to_end() {
    script->gate->open_all();
    ASSERT_TRUE(wait_until([&] { return window->analysis_worker == nullptr; }));
  }
  std::string resolved(const fs::path& path) { return os::path_text(os::resolve_path(path)); }
  // Lists what lies under the report folder. With the error code a missing folder gives an empty
  // list instead of an exception, and sorting makes two listings comparable, as directory order is
  // unspecified.
  std::vector<fs::path> report_files() {
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::recursive_directory_iterator walk(app::APP_DATA_DIR() / "analysis_reports", error), end;
         !error && walk != end; walk.increment(error))
      files.push_back(walk->path());
    std::sort(files.begin(), files.end());
    return files;
  }

  // The open project's log rows, oldest first.
  std::vector<Json> rows() {
    // The database returns the newest row first, so the reverse iterators put the rows in the
    // order of events.
    Json all = window->db->logs(window->current_project_id);
    return std::vector<Json>(all.rbegin(), all.rend());
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& row : rows()) out.push_back(row["message"].get<std::string>());
    return out;
  }
  bool logged(const std::string& message) {
    auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }
  // Opens a store of its own on the database file, so the answer is the stored state and not what
  // the window remembers.
  std::string session_state(const std::string& id) {
    return analysis::AnalysisSessionStore(database_path).session(id).state;
  }
  // Counts entries with exactly this source text; 1 means that the phrase was stored and not
  // doubled.
  long long entries(const std::string& source) {
    SQLite::Statement query(window->db->connection(), "SELECT COUNT(*) FROM dictionary_entries WHERE source_ru = ?");
    query.bind(1, source);
    query.executeStep();
    return query.getColumn(0).getInt64();
  }

  // Has to be declared before services_, because members are initialised in declaration order and
  // the factory below copies this pointer.
  std::shared_ptr<Script> script = std::make_shared<Script>();

 private:
  // Each service made here shares the one script. Tests may change the script's fields at any
  // time, but a new Script object assigned to the fixture's pointer would not reach the factory.
  test_helpers::AnalysisServicesInPlace services_{
      [script = script] { return std::make_unique<ScriptedAnalysis>(script); }};
};

TEST_F(AnalysisRunTest, ARunWritesAndActivatesANewReportAndAReRunAsksFirst) {
  fs::path project = make_project("p", {"a.cdw", "b.spw"});
  open(project);
  window->analyze_project();
  ASSERT_NE(window->analysis_worker, nullptr);
  EXPECT_EQ(window->analysis_state, "loading");
  EXPECT_FALSE(window->toolbar->analyze_button->isEnabled());
  // Kept now because the window clears its session id when the run ends.
  std::string session = window->active_analysis_session_id;
  ASSERT_FALSE(session.empty());
  auto subtitle = [&] { return window->project_page->header->subtitle->text().toStdString(); };
  EXPECT_TRUE(wait_until([&] { return subtitle() == "Анализ: загрузка a.cdw"; })) << subtitle();
  script->gate->allow(1);  // the first document is read; the run waits before the second
  // Progress stands at 1 of 2 twice, first under a.cdw as it ends and then under b.spw as it
  // starts; the wait is for the second.
  EXPECT_TRUE(wait_until([&] { return subtitle() == "Анализ: b.spw · 1 из 2"; })) << subtitle();
  EXPECT_EQ(window->analysis_progress, 50);
  run_to_end();

  ASSERT_TRUE(window->active_analysis_report.has_value());
  fs::path report = *window->active_analysis_report;
  // Reports are kept in a folder named after the project's id.
  EXPECT_EQ(report.parent_path(),
            app::APP_DATA_DIR() / "analysis_reports" / std::to_string(*window->current_project_id));
  EXPECT_EQ(os::path_text(report.filename()).rfind("analysis_", 0), 0u);
  // The digits in the name change from run to run, so the prefix and the length of 36 characters
  // are compared instead of the name.
  EXPECT_EQ(os::path_text(report.filename()).size(), std::string("analysis_20261227_004500_123456.json").size());
  EXPECT_EQ(analysis::load_analysis_report(report, project).files.size(), 2u);
  // The database must name the same report as the window, or the next opening of the project would
  // find another one.
  EXPECT_EQ(window->db->analysis_report_path(*window->current_project_id), os::path_text(report));
  EXPECT_TRUE(window->analyzed);
  EXPECT_EQ(window->analysis_state, "completed");
  EXPECT_EQ(window->analysis_progress, 100);
  EXPECT_EQ(session_state(session), "completed");
  EXPECT_TRUE(window->active_analysis_session_id.empty());
  EXPECT_EQ(entries("Корпус a"), 1);
  EXPECT_EQ(entries("Корпус b"), 1);
  EXPECT_TRUE(window->toolbar->analyze_button->isEnabled());

  // The search below returns iterators into this copy, so it has to stay alive and unchanged while
  // they are used.
  auto log = rows();
  auto line = [&](const std::string& message) {
    return std::find_if(log.begin(), log.end(), [&](const Json& row) { return row["message"] == message; });
  };
  EXPECT_NE(line("Начат полный анализ документов: 2. Результат каждого файла сохраняется сразу; действующий отчёт "
                 "сменится после завершения всего пакета."),
            log.end());
  auto drawing = line("Считано текстовых объектов: 1.");
  ASSERT_NE(drawing, log.end());
  EXPECT_EQ((*drawing)["category"], "Чертёж");
  EXPECT_EQ((*drawing)["file_name"], "a.cdw");
  // The summary must come last, after the rows of the single documents.
  EXPECT_EQ(log.back()["level"], "Информация");
  EXPECT_EQ(log.back()["message"],
            "Анализ завершён. Обновлено файлов: 2; в снимке: 2; текстовых объектов: 2; новых записей словаря: 2; "
            "ошибок файлов: 0. Все документы готовы к переводу. Отчёт: " +
                os::path_text(report) + ".");

  // Again: a previous analysis exists, so the window asks; No starts nothing.
  prompts.answer_yes = false;
  window->analyze_project();
  EXPECT_EQ(prompts.titles.back(), "Повторный анализ");
  EXPECT_EQ(window->analysis_worker, nullptr);
  prompts.answer_yes = true;
  // The first run left its gate open. A new one holds the second run at its first document while
  // the settings change.
  script->gate = std::make_shared<test_helpers::Gate>();
  window->analyze_project();
  ASSERT_NE(window->analysis_worker, nullptr);
  // One entry means that the first document has reached the gate, so the run is under way and
  // cannot end yet.
  ASSERT_TRUE(wait_until([&] { return script->gate->entered() == 1; }));
  // A change that invalidates the analysis is stored during the run, but the run's states stay as the run sets them.
  window->save_settings({{"drawing_layout", 1}});
  EXPECT_EQ(window->db->ensure_project(project)["drawing_layout"], 1);
  EXPECT_EQ(window->analysis_state, "loading");
  EXPECT_TRUE(window->toolbar->pause_button->isEnabled());
  EXPECT_FALSE(window->toolbar->analyze_button->isEnabled());
  run_to_end();
  EXPECT_NE(*window->active_analysis_report, report) << "every run writes a new report";
  EXPECT_TRUE(fs::exists(report)) << "older reports stay";
}

// The prompt over an unfinished session of two documents, one of them done.
TEST_F(AnalysisRunTest, UnfinishedSessionPromptOffersContinueNewOrNothing) {
  struct Case {
    const char* name;
    bool compatible;
    bool first_failed;  // the done document has errors: a session with problems
    // accept continues the session or retries its problems, action starts afresh, and reject
    // starts nothing.
    app::ui::Choice choice;
    int documents_read;  // -1: no run
    // What becomes of the old session: completed when the run carries it on, superseded when a new
    // one replaces it, and still running when the user declines.
    const char* old_state;
  };
  const Case cases[] = {
      {"continue", true, false, app::ui::Choice::accept, 1, "completed"},
      {"new", true, false, app::ui::Choice::action, 2, "superseded"},
      {"not now", true, false, app::ui::Choice::reject, -1, "running"},
      {"incompatible, not now", false, false, app::ui::Choice::reject, -1, "running"},
      {"incompatible, new", false, false, app::ui::Choice::action, 2, "superseded"},
      {"retry the problems", true, true, app::ui::Choice::accept, 2, "completed"},
  };
  int index = 0;
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // The new gate counts from 0, so entered() gives the documents read in this case alone.
    script->gate = std::make_shared<test_helpers::Gate>();
    // Each case has its own project, s0, s1 and so on, so the session left by one case is not
    // offered in the next.
    fs::path project = make_project("s" + std::to_string(index++), {"a.cdw", "b.cdw"});
    open(project);
    analysis::AnalysisSessionStore store(database_path);
    // The window's own parameters make the session fit to continue; a set that differs from them
    // makes it incompatible.
    Json parameters = test_case.compatible ? window->_analysis_parameters() : Json{{"engine_version", 1}};
    std::vector<fs::path> files;
    // Takes the list from the window, so that the session holds the very documents a run would
    // read.
    for (const auto& path : window->analysis_source_files()) files.push_back(os::path_from_text(path));
    auto old = store.create_session(window->current_project_id, project, parameters, files);
    auto documents = store.documents(old.id);
    // Takes the first document through the steps of a run and leaves the second untouched, which
    // is what makes the session one to continue.
    store.mark_processing(documents[0].id);
    std::vector<std::string> errors;
    if (test_case.first_failed) errors = {"[open_failed] Документ не открыт"};
    store.save_file_result(documents[0].id, scripted_file(os::path_text(documents[0].source_path), errors));
    // Set to a finished state beforehand, so the change to idle is visible even when the prompt is
    // declined.
    window->translation_state = "completed";

    prompts.choices = {test_case.choice};
    // Cleared so that the count of one below belongs to this case.
    prompts.choice_boxes.clear();
    window->analyze_project();
    EXPECT_EQ(window->translation_state, "idle") << "also when nothing starts";
    ASSERT_EQ(prompts.choice_boxes.size(), 1u);
    const auto& box = prompts.choice_boxes[0];
    EXPECT_EQ(box.title.toStdString(), test_case.first_failed ? "Повторный анализ ошибок" : "Незавершённый анализ");
    EXPECT_EQ(box.warning, !test_case.compatible);
    EXPECT_EQ(box.action_label.toStdString(), "Начать анализ заново");
    EXPECT_EQ(box.reject_label.toStdString(), "Не запускать");
    if (test_case.first_failed) {
      // The failed document is the one problem. It does not count as saved, hence 0 of 2, and the
      // second document has simply not been read.
      EXPECT_EQ(box.accept_label.toStdString(), "Повторить проблемные файлы (1)");
      EXPECT_EQ(box.text.toStdString(),
                "Предыдущий анализ завершён с неполными результатами.\n\nНадёжно сохранено: 0 из 2 "
                "документов.\nТребуют повторного анализа: 1.\n\nПеред запуском программа проверит SHA-256 "
                "сохранённых результатов и откроет в КОМПАС только проблемные или изменившиеся файлы.");
    } else if (test_case.compatible) {
      EXPECT_EQ(box.accept_label.toStdString(), "Продолжить анализ");
      EXPECT_EQ(box.text.toStdString(),
                "Для этого проекта найдена незавершённая сессия анализа.\n\nНадёжно сохранено: 1 из 2 "
                "документов.\nПродолжить с оставшихся документов?");
    } else {
      // An incompatible session cannot be continued, so the box has no accept button and gives the
      // reasons instead.
      EXPECT_TRUE(box.accept_label.isEmpty());
      EXPECT_NE(box.text.indexOf("\n\nПродолжение недоступно:\n• "), -1) << box.text.toStdString();
      EXPECT_FALSE(box.detail.isEmpty());
    }
    if (test_case.documents_read < 0) {
      EXPECT_EQ(window->analysis_worker, nullptr);
    } else {
      ASSERT_NE(window->analysis_worker, nullptr);
      run_to_end();
      // Continuing reads 1 document, as the other comes from the session. Retrying reads 2, the
      // failed one and the one never read, and starting afresh reads both as well.
      EXPECT_EQ(script->gate->entered(), test_case.documents_read);
      EXPECT_TRUE(window->analyzed);
      EXPECT_EQ(entries("Корпус a"), 1) << "the done document's result comes from the session";
    }
    EXPECT_EQ(session_state(old.id), test_case.old_state);
    // Checked for the plain continuation alone, where one of two results is saved and one document
    // remains.
    if (test_case.choice == app::ui::Choice::accept && !test_case.first_failed) {
      EXPECT_TRUE(logged("Возобновлена сессия " + old.id + ": сохранено 1 из 2 документов; осталось обработать 1."));
    }
  }
}

TEST_F(AnalysisRunTest, ARunWhoseEveryDocumentFailsActivatesNothing) {
  fs::path project = make_project("failing", {"a.cdw", "b.spw"});
  open(project);
  // Two errors per document show how they are reported: the document's row joins them with a
  // semicolon, while the closing row quotes just the first error of the first document.
  script->errors = [](const std::string& path) {
    return std::vector<std::string>{
        "[open_failed] Документ не открыт: " + os::path_text(os::path_from_text(path).filename()), "КОМПАС молчит"};
  };
  // The listing is compared with the one made before the run, so reports already in the folder do
  // not matter.
  auto reports_before = report_files();
  window->analyze_project();
  std::string session = window->active_analysis_session_id;
  run_to_end();
  EXPECT_EQ(window->analysis_state, "failed");
  EXPECT_FALSE(window->active_analysis_report.has_value());
  EXPECT_FALSE(window->db->analysis_report_path(*window->current_project_id).has_value());
  EXPECT_EQ(report_files(), reports_before) << "no report is written";
  EXPECT_EQ(session_state(session), "failed");
  EXPECT_TRUE(window->active_analysis_session_id.empty());
  EXPECT_EQ(window->pages->currentIndex(), 5) << "the log page";
  auto log = rows();
  std::vector<Json> errors;
  std::copy_if(log.begin(), log.end(), std::back_inserter(errors),
               [](const Json& r) { return r["level"] == "Ошибка"; });
  // One row for each of the two documents and one for the run as a whole.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0]["category"], "Чертёж");
  EXPECT_EQ(errors[0]["message"], "[open_failed] Документ не открыт: a.cdw; КОМПАС молчит");
  EXPECT_EQ(errors[1]["category"], "Спецификация");
  EXPECT_EQ(errors[2]["message"],
            "Анализ не прочитал ни одного документа; новый снимок анализа не сохранён. [open_failed] Документ не "
            "открыт: a.cdw");
}

// The lines of each read document beyond its count: an incomplete coverage
// with its reasons or without, and automatic retries.
TEST_F(AnalysisRunTest, EachDocumentLogsItsCoverageAndItsRetries) {
  open(make_project("lines", {"a.cdw", "b.cdw", "c.cdw", "d.spw"}));
  // The four documents cover the combinations: a is incomplete with reasons, b is incomplete
  // without them and was tried twice, c is complete after three attempts, and d took a single
  // attempt.
  script->adjust = [](FileAnalysis& file) {
    const std::string name = os::path_text(os::path_from_text(file.file_path).filename());
    if (name == "a.cdw") {
      file.coverage_complete = false;
      file.unsupported_categories = {"таблицы", "вставки"};
    } else if (name == "b.cdw") {
      file.coverage_complete = false;
      file.pipeline_metadata["analysis_attempts"] = 2;
    } else if (name == "c.cdw") {
      file.pipeline_metadata["analysis_attempts"] = 3;
    } else {
      file.pipeline_metadata["analysis_attempts"] = 1;
    }
  };
  window->analyze_project();
  run_to_end();
  struct Line {
    std::string file, level, category, message;
    // The defaulted comparison covers the four fields, so the two vectors can be compared as a
    // whole.
    bool operator==(const Line&) const = default;
  };
  std::vector<Line> lines;
  for (const auto& row : rows()) {
    const std::string message = row["message"];
    // Picks the lines by how they start and keeps their log order, so the expected list also fixes
    // that the coverage of b.cdw comes before its retries.
    if (message.rfind("Неполное покрытие", 0) == 0 || message.rfind("Автоматических попыток", 0) == 0)
      lines.push_back({row["file_name"], row["level"], row["category"], message});
  }
  // The retry line is a warning for b, whose coverage is incomplete, and plain information for c.
  // d.spw is absent because one attempt is no retry.
  const std::vector<Line> expected = {
      {"a.cdw", "Предупреждение", "Чертёж", "Неполное покрытие документа: таблицы, вставки"},
      {"b.cdw", "Предупреждение", "Чертёж", "Неполное покрытие документа: причина не указана."},
      {"b.cdw", "Предупреждение", "Чертёж", "Автоматических попыток анализа документа: 2."},
      {"c.cdw", "Информация", "Чертёж", "Автоматических попыток анализа документа: 3."},
  };
  EXPECT_EQ(lines, expected);
}

// Every refusal: one log line (and a box where it says so), no worker, no report.
TEST_F(AnalysisRunTest, RefusalsLogOneLineAndStartNothing) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<void()> act;
    const char* level;
    std::string message;
    // Null means that no box appears; the window then goes to the log page instead.
    const char* box;
  };
  // The window is looked up when the lambda is called, so it works on the one that the current
  // case has opened.
  auto analyze = [&] { window->analyze_project(); };
  auto load = [&] { window->load_saved_analysis(); };
  // The trigger makes inserting a session fail with the text «no room», which must turn up in the
  // log. It is created over a second connection, so the case needs a database file.
  auto refuse_sessions = [&] {
    SQLite::Database raw(database_path.string(), SQLite::OPEN_READWRITE);
    raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON analysis_sessions BEGIN SELECT RAISE(ABORT, 'no room'); END");
  };
  // Waits until the document stands at the gate; otherwise the run might not have begun when the
  // load is tried.
  auto start_run = [&] {
    open(make_project("busy", {"a.cdw"}));
    window->analyze_project();
    ASSERT_TRUE(wait_until([&] { return script->gate->entered() == 1; }));
  };
  const Case cases[] = {
      {"no project", [] {}, analyze, "Ошибка", "Сначала выберите проект.", "Проект не выбран"},
      {"no documents", [&] { open(make_project("empty", {"notes.txt"})); }, analyze, "Предупреждение",
       "В выбранной папке нет файлов CDW или SPW.", nullptr},
      {"sections off",
       [&] {
         open(make_project("off", {"a.cdw", "b.spw"}));
         window->save_settings({{"drawing_text", 0}, {"spec_text", 0}});
       },
       analyze, "Информация",
       "Анализ КОМПАС не запускался: нет включённых типов документов. Отключены разделы: чертежи, спецификации.",
       nullptr},
      {"session store refuses",
       [&] {
         open(make_project("refused", {"a.cdw"}));
         refuse_sessions();
       },
       analyze, "Ошибка", "Не удалось подготовить persistent-сессию анализа: no room", nullptr},
      {"load without project", [] {}, load, "Предупреждение", "Сначала выберите папку проекта.", nullptr},
      {"load during a run", start_run, load, "Предупреждение",
       "Отчёт анализа нельзя загрузить, пока выполняется операция.", nullptr},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    script->gate = std::make_shared<test_helpers::Gate>();
    // An in-memory database gives the case an empty log and no project from the case before.
    open_window(app::MEMORY_DATABASE);
    // This case goes back to the database file, because a separate connection cannot reach the
    // window's in-memory database.
    if (std::string(test_case.name) == "session store refuses") open_window();
    test_case.setup();
    // Null unless the setup has started a run. Comparing the pointer afterwards covers both
    // situations: nothing started, and the running worker not replaced.
    auto* worker_before = window->analysis_worker;
    // Counted after the setup, as opening a project or starting a run may write rows of its own.
    auto lines_before = rows().size();
    prompts.titles.clear();
    test_case.act();
    auto log = rows();
    ASSERT_EQ(log.size(), lines_before + 1);
    EXPECT_EQ(log.back()["level"], test_case.level);
    EXPECT_EQ(log.back()["category"], "Анализ");
    EXPECT_EQ(log.back()["message"], test_case.message);
    EXPECT_EQ(window->analysis_worker, worker_before) << "no worker starts";
    EXPECT_FALSE(window->active_analysis_report.has_value());
    if (test_case.box) {
      EXPECT_EQ(prompts.titles, std::vector<std::string>{test_case.box});
    } else {
      EXPECT_TRUE(prompts.titles.empty());
      EXPECT_EQ(window->pages->currentIndex(), 5) << "the log page";
    }
    // Reached only by the case with a run in progress: a second start is ignored without even a
    // log row.
    if (worker_before) {
      window->analyze_project();
      EXPECT_EQ(window->analysis_worker, worker_before) << "one run at a time";
      EXPECT_EQ(rows().size(), log.size());
    }
    // Ends the run before the next case opens another window.
    script->gate->open_all();
    ASSERT_TRUE(wait_until([&] { return window->analysis_worker == nullptr; }));
  }
}

// Turning every section off writes an empty report that records the removed files; no session completes.
TEST_F(AnalysisRunTest, NoEnabledDocumentsAfterAnAnalysisWritesAnEmptyReport) {
  fs::path project = make_project("gone", {"a.cdw"});
  open(project);
  window->analyze_project();
  run_to_end();
  fs::path first = *window->active_analysis_report;
  auto sessions = [&] {
    std::vector<std::string> states;
    SQLite::Database raw(database_path.string(), SQLite::OPEN_READONLY);
    // Joins id, state and report path into one string per session, so a new row or a changed state
    // or path makes the lists differ.
    SQLite::Statement query(raw, "SELECT id || ' ' || state || ' ' || report_path FROM analysis_sessions ORDER BY id");
    while (query.executeStep()) states.push_back(query.getColumn(0).getString());
    return states;
  };
  const auto sessions_before = sessions();
  ASSERT_EQ(sessions_before.size(), 1u);
  window->save_settings({{"drawing_text", 0}, {"spec_text", 0}});
  // In a project never analysed, the same settings lead to a mere log line. Here a report is
  // already active, so a new one replaces it, written within this call and without a worker.
  window->analyze_project();
  EXPECT_EQ(window->analysis_worker, nullptr);
  ASSERT_TRUE(window->active_analysis_report.has_value());
  EXPECT_NE(*window->active_analysis_report, first);
  EXPECT_TRUE(window->active_analysis.files.empty());
  EXPECT_EQ(sessions(), sessions_before) << "no session is created or completed";
  EXPECT_TRUE(window->active_analysis_session_id.empty());
  EXPECT_EQ(window->analysis_state, "incomplete");
  // The report holds no file results, so the name can be found in it only as a record of the
  // removed document.
  Json payload = Json::parse(sqlite_test::read_bytes(*window->active_analysis_report));
  EXPECT_NE(payload.dump().find("a.cdw"), std::string::npos) << "the removed file is recorded";
  // Compares the beginning, since the counts there are what matters and the rest of the line
  // varies.
  EXPECT_EQ(messages().back().rfind("Анализ завершён. Обновлено файлов: 0; в снимке: 0;", 0), 0u) << messages().back();
}

// The loads build on one another: each step that changes nothing is checked against the state left
// by the step before it.
TEST_F(AnalysisRunTest, ASavedReportLoadsAsFarAsItIsValid) {
  fs::path project = make_project("load", {"a.cdw", "b.cdw"});
  open(project);
  std::string a = resolved(project / "a.cdw");
  std::string b = resolved(project / "b.cdw");
  // Writes through the real report writer, so the files differ from genuine ones just in the
  // results put into them.
  auto write_report = [&](const std::string& name, std::vector<FileAnalysis> files) {
    fs::path path = folder / name;
    analysis::save_analysis_report(analysis::AnalysisResult{std::move(files)}, project, path);
    return path;
  };
  FileAnalysis warned = scripted_file(a, {});
  warned.occurrences[0].text = "Корпус\nлитой";
  // One character of eight is 12.5 percent, the figures the log line must repeat. The line feed in
  // the text above appears there as ↵, which keeps the message on one line.
  warned.occurrences[0].formatting_warnings = {
      Json{{"differing_visible_characters", 1}, {"total_visible_characters", 8}, {"difference_percent", 12.5}}};
  fs::path both = write_report("both.json", {warned, scripted_file(b, {})});
  fs::path one = write_report("one.json", {scripted_file(a, {})});
  fs::path corrupt = folder / "corrupt.json";
  sqlite_test::write_bytes(corrupt, "{ not json");

  prompts.open_names = {corrupt};
  window->load_saved_analysis();
  EXPECT_EQ(rows().back()["level"], "Ошибка");
  EXPECT_EQ(rows().back()["file_name"], "corrupt.json");
  EXPECT_FALSE(window->active_analysis_report.has_value()) << "a corrupt report changes nothing";

  prompts.open_names = {both};
  window->load_saved_analysis();
  EXPECT_EQ(prompts.titles.back(), "Загрузить анализ");
  // The chosen file itself becomes the active report; it is not copied to the report folder.
  EXPECT_EQ(window->active_analysis_report, both);
  EXPECT_TRUE(window->analyzed);
  EXPECT_EQ(window->analysis_state, "completed");
  EXPECT_EQ(window->db->analysis_report_path(*window->current_project_id), os::path_text(both));
  auto log = messages();
  // The formatting warning is logged before the summary, so it is the last row but one.
  EXPECT_EQ(log[log.size() - 2],
            "Смешанное оформление надписи «Корпус ↵ литой»: отличается оформление 1 из 8 видимых символов (12.5%). "
            "Полные параметры сохранены в отчёте анализа; до исправления или явного сопоставления форматирования эта "
            "надпись не должна изменяться.");
  // Two new entries, since the phrases are still «Корпус a» and «Корпус b»; just the text of the
  // first occurrence was replaced.
  EXPECT_EQ(log.back(),
            "Загружен отчёт both.json. Актуальных файлов: 2; новых записей словаря: 2; предупреждений оформления: 1.");

  // Covers one of the project's two drawings, which gives 50 percent and leaves b.cdw to be read.
  prompts.open_names = {one};
  window->load_saved_analysis();
  EXPECT_FALSE(window->analyzed);
  EXPECT_EQ(window->analysis_state, "incomplete");
  EXPECT_EQ(window->analysis_progress, 50);
  EXPECT_EQ(messages().back(),
            "Отчёт не совпадает с текущим состоянием 1 файла: b.cdw. Запустите анализ — будут перечитаны только они.");
  EXPECT_EQ(window->settings_page->report_status->text().toStdString(),
            "Активный отчёт: one.json · актуальных: 1, требуют анализа: 1");

  // Two results for one path: the database refuses, and nothing changes.
  fs::path twice = write_report("twice.json", {scripted_file(a, {}), scripted_file(a, {})});
  prompts.open_names = {twice};
  window->load_saved_analysis();
  EXPECT_EQ(rows().back()["level"], "Ошибка");
  // Both the window and the database must still name the report loaded before, so a refusal may
  // not leave one changed without the other.
  EXPECT_EQ(window->active_analysis_report, one);
  EXPECT_EQ(window->db->analysis_report_path(*window->current_project_id), os::path_text(one));

  // A report read with the sheet layout off is stale once the switch is on.
  window->save_settings({{"drawing_layout", 1}});
  prompts.open_names = {both};
  // The same file loaded as complete before the switch was turned on; now both of its drawings
  // need reading again.
  window->load_saved_analysis();
  EXPECT_FALSE(window->analyzed);
  EXPECT_EQ(messages().back(),
            "Отчёт не совпадает с текущим состоянием 2 файлов: a.cdw, b.cdw. Запустите анализ — будут перечитаны "
            "только они.");
}

}  // namespace
