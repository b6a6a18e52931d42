// The window's translation run control: the reason preview, the pre-flight
// checks in order, the session choice and its boxes, the run with its log
// lines and report, and the ends of a run (failure, report not written, close
// while a document runs). The batch runs for real over a SQLite file; only the
// two writers are fakes that publish through the verified-working callback.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <QPointer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analysis/records/file_checks.hpp"
#include "app/database/settings_record.hpp"
#include "app/paths.hpp"
#include "app/window/main_window.hpp"
#include "app/window/translation_run.hpp"
#include "corvane/errors.hpp"
#include "helpers/fake_prompts.hpp"
#include "helpers/gated_analysis.hpp"
#include "helpers/qt_app.hpp"
#include "helpers/sqlite_test_support.hpp"
#include "helpers/window_fixture.hpp"
#include "platform/os/file_publish.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/sessions/translation_sessions.hpp"

namespace {

namespace fs = std::filesystem;
using app::Json;
using app::MainWindow;
using test_helpers::wait_until;

// Every row compares the whole returned list, so the order of the lines, the grouping and the
// closing count are pinned together.
TEST(TranslationReasonPreview, GroupsRepeatedKindsAndCutsAtTheLimit) {
  // The reasons share their beginning and differ in the document name, so a group has to be
  // recognised by its kind, not by equal texts.
  auto changed = [](int n) { return "изменён исходный документ: d" + std::to_string(n) + ".cdw"; };
  std::vector<std::string> ungrouped = {"другое 1", "другое 2", "другое 3", "другое 4", "другое 5", "другое 6"};
  struct Case {
    const char* name;
    std::vector<std::string> reasons;
    int limit;
    std::vector<std::string> expected;
  };
  // The closing line counts lines left after grouping, not reasons. In the second row nine reasons
  // become seven lines, because the three changed documents fold into one at the place of the
  // first; a limit of 6 keeps five lines and spends the sixth on the count, 7 - 5 = 2. With limit
  // 0 taken as 2, six ungrouped reasons give one line and a count of 5. An empty reason takes up
  // no line at all.
  const Case cases[] = {
      {"three of a group among five others",
       {"другое 1", changed(1), "другое 2", changed(2), "другое 3", changed(3), "другое 4", "другое 5"},
       6,
       {"другое 1", "изменены исходные документы: 3 файла", "другое 2", "другое 3", "другое 4", "другое 5"}},
      {"seven lines cut to six",
       {"другое 1", changed(1), "другое 2", changed(2), "другое 3", changed(3), "другое 4", "другое 5", "другое 6"},
       6,
       {"другое 1", "изменены исходные документы: 3 файла", "другое 2", "другое 3", "другое 4",
        "ещё причин: 2 — см. подробности"}},
      {"a group of one stays as it is", {changed(1), "", "другое 1"}, 6, {changed(1), "другое 1"}},
      {"a limit below two is two", ungrouped, 0, {"другое 1", "ещё причин: 5 — см. подробности"}},
      {"the first group in table order wins",
       {"отсутствует выпущенный результат: a", "отсутствует выпущенный результат: b", "недоступна выходная папка: c"},
       6,
       {"отсутствуют ранее выпущенные результаты: 2 файла", "недоступна выходная папка: c"}},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    EXPECT_EQ(app::translation_compatibility_reason_preview(test_case.reasons, test_case.limit), test_case.expected);
  }
}

// A writer that publishes "EN:" + the source's bytes through the two phases;
// it can be held before each document and told to fail.
struct FakeWriters {
  // Null means that no document is held. The writers copy this pointer when the worker is made, so
  // a test has to set its gate before it calls translate_project.
  std::shared_ptr<test_helpers::Gate> gate;
  // Shared pointers let the const publish count, and let a test read counts made by the copies of
  // this struct that live inside the writer lambdas.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> passes = std::make_shared<std::atomic<int>>(0);
  // Copied by value into the writers of a run, so a change here is seen by the next worker and not
  // by one that already exists.
  std::string fail_on;  // a source file name whose write fails

  // Follows the two phases of a real writer: the copy is written under the working name, reported
  // through the callback, then renamed to its final name. Without a working path the copy goes
  // straight to the output and there is nothing to rename. A throw on the way leaves the output
  // name untouched when a working path was given.
  translation::WriterOutcome publish(const fs::path& source, const fs::path& output,
                                     const std::optional<fs::path>& working,
                                     const translation::VerifiedWorkingCallback& callback) const {
    // Counted before the gate and before the failure, so a held document and a failed one both
    // show up in calls. The tests that expect 1 call for a held document, or 3 calls for a batch
    // with one failure, rely on this.
    ++*calls;
    int position = ++*passes;
    if (gate) gate->pass(position);
    // Thrown before anything is written, so a failed document leaves neither a working file nor a
    // copy behind.
    if (os::path_text(source.filename()) == fail_on) throw corvane::RuntimeError("КОМПАС не сохранил копию.");
    fs::path target = working ? *working : output;
    // The result depends on the source alone, so a test can tell which document a copy came from:
    // a.cdw holding "document a.cdw" gives "EN:document a.cdw".
    sqlite_test::write_bytes(target, "EN:" + sqlite_test::read_bytes(source));
    Json payload = {{"replacement_count", 2},
                    {"unapplied", Json::array({{{"source", "Сталь"}, {"reason", "нет перевода"}}})},
                    {"verification", {{"source_unchanged", true}}}};
    // The callback must see the complete file, with the hash of its final bytes, while it still
    // has the working name. Renaming first would hand it a path that no longer exists, and if the
    // callback throws, nothing is published.
    if (callback) callback(target, translation::sha256_file(target), payload);
    if (working) os::rename_no_replace(target, output);
    translation::WriterOutcome outcome;
    outcome.replacement_count = 2;
    // Taken from the payload so that the callback and the returned outcome tell the same story
    // about the expression that was not applied.
    outcome.unapplied = {payload["unapplied"][0]};
    // These checks are claimed, not performed: the fake just puts a prefix before the source's
    // bytes.
    outcome.source_unchanged = outcome.all_text_readback_verified = outcome.formatting_verified = true;
    outcome.table_grid_verified = outcome.stamp_verified = outcome.reopened_and_verified = true;
    return outcome;
  }

  // Both document kinds end in the same publish; the two lambdas differ in the request type and in
  // the name of its working path field.
  app::TranslationWriters writers() const {
    app::TranslationWriters writers;
    // The lambdas own a copy of the struct instead of pointing at it, while the gate and the
    // counters stay common to all copies through their shared pointers.
    FakeWriters self = *this;
    writers.runner = [self](const translation::DrawingRunRequest& r) {
      return self.publish(r.source_path, r.output_path, r.working_path, r.verified_working_callback);
    };
    writers.spec_runner = [self](const translation::SpecificationRunRequest& r) {
      return self.publish(r.source_path, r.output_path, r.working_spw_path, r.verified_working_callback);
    };
    return writers;
  }
};

// Puts the fake writers under a real window, worker and database. Tests change fakes, prompts or
// the window's settings first and then start a run; what they need from the session they read back
// from the database file.
class TranslationControlTest : public test_helpers::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    // The lambda calls fakes.writers() each time a worker is made, so a gate or a failing name set
    // inside a test still reaches the next run. The returned factory is kept because the setting
    // outlives this fixture.
    previous_factory_ = app::set_translation_worker_factory([this](app::TranslationRunRequest request) {
      return std::make_unique<app::TranslationWorker>(std::move(request), fakes.writers());
    });
    open_window();
    window->db->add_dictionary("Сталь", "Steel");
  }
  void TearDown() override {
    // Must come before the wait: a worker still held at the gate could not finish, and the wait
    // below would run to its timeout. This matters when an assertion leaves a test early.
    if (fakes.gate) fakes.gate->open_all();
    // The window is null after the test that destroys it itself.
    if (window) wait_until([&] { return window->translation_worker == nullptr; });
    WindowFixture::TearDown();
    // The installed factory refers to this fixture, so it has to be replaced before the fixture
    // goes away.
    app::set_translation_worker_factory(previous_factory_);
  }

  // A project of three documents with a ready analysis of each, and settings
  // that translate texts of both kinds into copies beside the sources.
  void open_analysed_project(const std::vector<std::string>& files = {"a.cdw", "b.cdw", "c.spw"}) {
    project = folder / "project";
    for (const auto& file : files) sqlite_test::write_bytes(project / file, "document " + file);
    prompts.directories.push_back(project);
    // A fatal assertion in a helper returns from the helper alone; the calling test goes on.
    ASSERT_TRUE(window->choose_project());
    window->current_settings.update(
        {{"drawing_copy", 1}, {"drawing_text", 1}, {"spec_text", 1}, {"drawing_layout", 0}, {"spec_layout", 0}});
    analyse_current_documents();
  }

  // Builds the analysis by hand instead of running one, from the files as they are on disk now. A
  // document edited or added after this call no longer agrees with the analysis, which is how the
  // refusal tests get their stale cases.
  void analyse_current_documents() {
    window->active_analysis = {};
    for (const auto& source : window->analysis_source_files()) {
      analysis::FileAnalysis file;
      file.file_path = source;
      file.document_type = analysis::document_type_for_path(source);
      file.coverage_complete = true;
      // Size, modification time and hash are all taken from the same fingerprint, so an untouched
      // source matches on each of them.
      auto print = analysis::file_fingerprint(os::path_from_text(source));
      file.source_size = print.size;
      file.source_mtime_ns = print.mtime_ns;
      file.source_sha256 = print.sha256;
      // Agrees with the two layout switches that open_analysed_project turns off.
      file.pipeline_metadata = {{"layout_enabled", false}};
      window->active_analysis.files.push_back(file);
    }
    // The report has to be a real file: the batch refuses to run when the saved report is no
    // longer the one its session was made with.
    fs::path report = folder / "data" / "report.json";
    sqlite_test::write_bytes(report, "{\"format\": \"analysis\"}");
    window->active_analysis_report = report;
    window->analyzed = true;
  }

  // The project's log as (level, message), oldest first.
  std::vector<std::pair<std::string, std::string>> log() {
    std::vector<std::pair<std::string, std::string>> out;
    // The database gives the newest row first, so the rows are walked backwards and log().back()
    // is the latest line.
    Json rows = window->db->logs(window->current_project_id);
    for (auto row = rows.rbegin(); row != rows.rend(); ++row)
      out.emplace_back((*row)["level"].get<std::string>(), (*row)["message"].get<std::string>());
    return out;
  }
  std::string page() { return std::string(app::PAGE_KEYS[window->pages->currentIndex()]); }

  // The window drops its worker pointer when a run is over, whatever the result, so true means
  // ended and not succeeded. False means the time ran out.
  bool run_to_end() {
    return wait_until([&] { return window->translation_worker == nullptr; }, 20000);
  }

  // A separate store over the same database file, so the tests check what was really saved and not
  // what the window remembers.
  translation::TranslationSessionStore store() { return translation::TranslationSessionStore(database_path); }

  fs::path project;
  FakeWriters fakes;

 private:
  app::TranslationWorkerFactory previous_factory_;
};

// Each row spoils a project that would otherwise be translated, and the number in its name is the
// place of the check. The refusal has to leave the last log line with the right level and text,
// switch to the right page, and start neither a worker nor a writer.
TEST_F(TranslationControlTest, PreflightChecksRefuseInOrderWithTheirLevelMessageAndPage) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* level;
    std::string message;
    const char* page;
  };
  std::vector<Case> cases = {
      {"2 no section",
       [&] {
         // All three must go, since spec_text alone would keep a section on. The row also meets
         // the condition of check 8, drawing copy off, so getting the message of check 2 proves
         // that it comes first.
         for (const char* key : {"drawing_copy", "drawing_text", "spec_text"}) window->current_settings[key] = 0;
       },
       "Информация", "Перевод не запущен: все переключатели чертежей и спецификаций выключены.", "settings"},
      {"3 no active report", [&] { window->active_analysis_report.reset(); }, "Предупреждение",
       "Нет активного отчёта анализа. Выполните анализ или загрузите JSON-отчёт в настройках.", "settings"},
      {"5 one document not analysed", [&] { sqlite_test::write_bytes(project / "d.cdw", "new"); }, "Предупреждение",
       "Перевод не запущен: требуют повторного анализа документов: 1. Нажмите «Анализ», чтобы повторить только "
       "проблемные или изменившиеся файлы.",
       "log"},
      {"5 two unready and one extra",
       [&] {
         window->active_analysis.files[0].coverage_complete = false;
         window->active_analysis.files[1].errors = {"ошибка"};
         window->active_analysis.files.pop_back();
       },
       "Предупреждение",
       "Перевод не запущен: требуют повторного анализа документов: 2. Нажмите «Анализ», чтобы повторить только "
       "проблемные или изменившиеся файлы.",
       "log"},
      {"6 a source edited", [&] { sqlite_test::write_bytes(project / "b.cdw", "edited"); }, "Предупреждение",
       "Исходные документы или настройки стиля не совпадают с активным отчётом анализа: b.cdw. Перезапустите "
       "анализ; после подтверждения предыдущий снимок будет удалён, а включённые файлы прочитаны заново.",
       "log"},
      {"7 separate without folder", [&] { window->current_settings["output_mode"] = "separate"; }, "Предупреждение",
       "Не выбрана отдельная папка для сохранения.", "settings"},
      {"8 drawing copy off", [&] { window->current_settings["drawing_copy"] = 0; }, "Предупреждение",
       "Включите «Создавать копию чертежа»: исходные CDW не перезаписываются.", "settings"},
      {"9 every drawing section off", [&] { window->current_settings["drawing_text"] = 0; }, "Предупреждение",
       "В настройках отключены все разделы перевода чертежа.", "settings"},
      {"12 a suffix the plan refuses", [&] { window->current_settings["suffix"] = "_e|n"; }, "Ошибка",
       "Не удалось подготовить persistent-сессию: Недопустимый суффикс выходного файла: _e|n", "log"},
  };
  open_analysed_project();
  // The baseline each row starts from, taken after the project has set its own switches.
  const Json settings = window->current_settings;
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // Rows alter settings, files and the analysis, so all three are put back. The files are
    // restored before the analysis is rebuilt, otherwise its fingerprints would describe the
    // previous row's edits.
    window->current_settings = settings;
    for (const auto& name : {"a.cdw", "b.cdw", "c.spw"})
      sqlite_test::write_bytes(project / name, std::string("document ") + name);
    fs::remove(project / "d.cdw");
    analyse_current_documents();
    test_case.arrange();
    // No row expects the project page, so the page check below cannot pass merely because the
    // window stayed where it was.
    window->navigate("project");
    window->translate_project();
    ASSERT_FALSE(log().empty());
    EXPECT_EQ(log().back(), (std::pair<std::string, std::string>{test_case.level, test_case.message}));
    EXPECT_EQ(page(), test_case.page);
    EXPECT_EQ(window->translation_worker, nullptr);
    EXPECT_EQ(*fakes.calls, 0);
  }
}

// In one flat folder one/Plan.cdw and two/plan.CDW would get names that differ in case alone. They
// count as one name, reported once in lower case as plan_eng.cdw. With the structure kept, the
// folders one and two hold them apart and the conflict is gone.
TEST_F(TranslationControlTest, FlatOutputNamesThatDifferInCaseAreRefused) {
  project = folder / "flat";
  sqlite_test::write_bytes(project / "one" / "Plan.cdw", "1");
  sqlite_test::write_bytes(project / "two" / "plan.CDW", "2");
  prompts.directories.push_back(project);
  ASSERT_TRUE(window->choose_project());
  window->current_settings.update({{"drawing_copy", 1},
                                   {"drawing_text", 1},
                                   {"output_mode", "separate"},
                                   {"output_path", (folder / "out").string()},
                                   {"preserve_structure", 0},
                                   {"suffix", ""}});
  analyse_current_documents();
  EXPECT_EQ(window->find_flat_output_conflicts(), (std::vector<std::string>{"plan_eng.cdw"}));
  window->translate_project();
  EXPECT_EQ(log().back().second, "Обнаружены совпадающие имена файлов: plan_eng.cdw. Включите сохранение структуры.");
  window->current_settings["preserve_structure"] = 1;
  EXPECT_TRUE(window->find_flat_output_conflicts().empty());
}

TEST_F(TranslationControlTest, TheFirstAndLastChecksNeedNoAnalysis) {
  window->translate_project();
  EXPECT_EQ(log().back().second, "Сначала выберите папку проекта.");
  EXPECT_EQ(page(), "log");

  auto memory = std::make_unique<MainWindow>(std::make_unique<app::AppDatabase>(":memory:"),
                                             std::make_unique<test_helpers::FakePrompts>(prompts));
  // The helpers work through the window member, so the in-memory window takes its place for the
  // second half. The swap at the end gives the fixture its own window back for TearDown.
  std::swap(window, memory);
  open_analysed_project();
  // The project is fully analysed and its settings are valid, so the earlier checks pass and the
  // database in memory is what stops the run.
  window->translate_project();
  EXPECT_EQ(log().back(),
            (std::pair<std::string, std::string>{"Ошибка", "Перевод недоступен для демонстрационной базы в памяти."}));
  std::swap(window, memory);
}

TEST_F(TranslationControlTest, ANewBatchPublishesEveryDocumentLogsItAndWritesTheReport) {
  // A report left by an earlier test under the same project id would spoil the check for exactly
  // one file.
  fs::remove_all(app::APP_DIR() / "data" / "translation_reports");  // fixed once per process
  open_analysed_project();
  window->translate_project();
  ASSERT_NE(window->translation_worker, nullptr);
  EXPECT_EQ(window->toolbar->translate_button->full_text().toStdString(), "Перевод…");
  ASSERT_TRUE(run_to_end());

  auto lines = log();
  // Finds the first line that begins with the given text. The iterator points into lines, so it is
  // compared with lines.end() before use.
  auto find = [&](const std::string& start) {
    return std::find_if(lines.begin(), lines.end(), [&](const auto& line) { return line.second.rfind(start, 0) == 0; });
  };
  ASSERT_NE(find("Начат перевод 3 документов CDW/SPW"), lines.end());
  auto second = find("Документ 2 из 3. ");
  ASSERT_NE(second, lines.end());
  // The fake leaves one expression unapplied in each document, and that makes the line a warning
  // although the copy was verified. The completion line stays at the information level.
  EXPECT_EQ(second->first, "Предупреждение");
  EXPECT_EQ(
      second->second,
      "Документ 2 из 3. Создана и повторно проверена копия: " + os::path_text(os::resolve_path(project / "b_eng.cdw")) +
          ". Замен: 2; неприменённых выражений: 1. Неприменённые надписи: «Сталь» — нет перевода.");
  auto done = find("Перевод завершён.");
  ASSERT_NE(done, lines.end());
  EXPECT_EQ(done->first, "Информация");
  // Three documents with the fake's two replacements each give 6.
  EXPECT_NE(done->second.find("Проверено копий: 3; ошибок: 0; замен: 6. Отчёт: "), std::string::npos);

  for (const auto& name : {"a", "b"})
    EXPECT_EQ(sqlite_test::read_bytes(project / (std::string(name) + "_eng.cdw")),
              "EN:document " + std::string(name) + ".cdw");
  fs::path reports = app::APP_DIR() / "data" / "translation_reports" / std::to_string(*window->current_project_id);
  std::vector<fs::path> written(fs::directory_iterator(reports), fs::directory_iterator{});
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(done->second, "Перевод завершён. Проверено копий: 3; ошибок: 0; замен: 6. Отчёт: " +
                              os::path_text(os::resolve_path(written[0])) + ".");
  EXPECT_EQ(Json::parse(sqlite_test::read_bytes(written[0]))["summary"]["verified_count"], 3);
  auto sessions = store().unfinished_session(window->current_project_id, os::resolve_path(project));
  EXPECT_FALSE(sessions.has_value()) << "the batch completed its session";
  EXPECT_EQ(window->translation_state, "completed");
  EXPECT_EQ(window->translation_progress, 100);
  EXPECT_EQ(page(), "log");
}

TEST_F(TranslationControlTest, TheUnfinishedSessionPromptOffersItsThreeChoices) {
  open_analysed_project();
  fakes.fail_on = "b.cdw";
  window->translate_project();
  ASSERT_TRUE(run_to_end());
  EXPECT_EQ(log().back().first, "Предупреждение") << "a failed document makes the completion a warning";
  // Has to happen before the run is continued, because the new worker copies this value when it is
  // made.
  fakes.fail_on.clear();

  // Declined: nothing runs, nothing is logged.
  auto lines_before = log().size();
  prompts.choices = {app::ui::Choice::reject};
  window->translate_project();
  EXPECT_EQ(log().size(), lines_before);
  ASSERT_EQ(prompts.choice_boxes.size(), 1u);
  const auto& box = prompts.choice_boxes.back();
  EXPECT_EQ(box.title.toStdString(), "Незавершённый перевод");
  EXPECT_EQ(box.accept_label.toStdString(), "Продолжить перевод");
  EXPECT_EQ(box.text.toStdString(),
            "Для этого проекта найден незавершённый пакет перевода.\n\nВ нём уже переведено и проверено: 2 из 3 "
            "документов.\nПродолжить с оставшихся документов?");

  // A new batch over published copies is refused with the occupied paths.
  prompts.choices = {app::ui::Choice::action};
  // The first run published a_eng.cdw and the copy of c.spw, so a fresh batch would need names
  // that are already taken.
  window->translate_project();
  EXPECT_EQ(prompts.titles.back(), "Новый пакет не запущен");
  EXPECT_NE(prompts.messages.back().find(os::path_text(os::resolve_path(project / "a_eng.cdw"))), std::string::npos);
  EXPECT_EQ(page(), "settings");
  EXPECT_EQ(*fakes.calls, 3);

  // Continued: only the failed document runs.
  prompts.choices = {app::ui::Choice::accept};
  window->translate_project();
  ASSERT_TRUE(run_to_end());
  EXPECT_EQ(*fakes.calls, 4);
  auto lines = log();
  auto resumed = std::find_if(lines.begin(), lines.end(),
                              [](const auto& l) { return l.second.rfind("Возобновлена сессия ", 0) == 0; });
  ASSERT_NE(resumed, lines.end());
  EXPECT_NE(resumed->second.find(": подтверждено 2 из 3 документов."), std::string::npos);
  EXPECT_EQ(sqlite_test::read_bytes(project / "b_eng.cdw"), "EN:document b.cdw");
}

TEST_F(TranslationControlTest, AnIncompatibleSessionCannotBeContinued) {
  open_analysed_project();
  // One failure keeps the session unfinished while a and b are committed; removing their copies
  // below is what makes the session incompatible.
  fakes.fail_on = "c.spw";
  window->translate_project();
  ASSERT_TRUE(run_to_end());
  auto session = store().unfinished_session(window->current_project_id, os::resolve_path(project));
  ASSERT_TRUE(session.has_value());
  fs::remove(project / "a_eng.cdw");
  fs::remove(project / "b_eng.cdw");

  // Passing the id asks for this very session, and the refusal comes as a message with the
  // complete list of reasons.
  window->translate_project(session->id);
  EXPECT_EQ(prompts.titles.back(), "Продолжение невозможно");
  const std::string& text = prompts.messages.back();
  EXPECT_EQ(text.rfind("Сессия несовместима с текущим проектом:\n• ", 0), 0u) << text;
  EXPECT_NE(text.find("a_eng.cdw"), std::string::npos);
  EXPECT_NE(text.find("b_eng.cdw"), std::string::npos) << "every reason, not the preview";

  // The prompt shows the preview and the details.
  prompts.choices = {app::ui::Choice::reject};
  window->translate_project();
  const auto& box = prompts.choice_boxes.back();
  EXPECT_TRUE(box.warning);
  // An empty label means that the box offers no way to continue, unlike the box for a compatible
  // session.
  EXPECT_TRUE(box.accept_label.isEmpty());
  EXPECT_NE(box.text.toStdString().find("Продолжение недоступно:\n• "), std::string::npos);
  EXPECT_NE(box.detail.toStdString().find("b_eng.cdw"), std::string::npos);
}

TEST_F(TranslationControlTest, AReportThatCannotBeWrittenFailsTheSessionButNotTheRun) {
  open_analysed_project();
  // A file where the project's report folder would go.
  fs::path blocked = app::APP_DIR() / "data" / "translation_reports" / std::to_string(*window->current_project_id);
  fs::remove_all(blocked);  // the program's folder is fixed once per process; an earlier test may have used it
  // With a plain file under this name the report folder cannot be created, so the copies are
  // published and just the final report fails.
  sqlite_test::write_bytes(blocked, "in the way");
  window->translate_project();
  // Read while the run is on, so the later look into the store does not depend on the window
  // keeping the id.
  std::string session_id = window->active_translation_session_id;
  ASSERT_TRUE(run_to_end());
  auto lines = log();
  // Also guards size() - 2 below, which would wrap round on a shorter log.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].first, "Ошибка");
  EXPECT_EQ(lines[lines.size() - 2].second.rfind("Не удалось сохранить отчёт перевода: ", 0), 0u);
  EXPECT_EQ(lines.back().second, "Перевод завершён. Проверено копий: 3; ошибок: 0; замен: 6. Отчёт не сохранён.");
  EXPECT_EQ(window->translation_state, "completed");
  auto session = store().session(session_id);
  // The window and the store differ on purpose: the copies are done, so the run counts as
  // completed, while the session records that its report is missing.
  EXPECT_EQ(session.state, "failed");
  EXPECT_EQ(session.last_error.rfind("Не удалось сохранить итоговый JSON-отчёт: ", 0), 0u);
}

TEST_F(TranslationControlTest, ABatchRefusalFailsTheRunAndItsSession) {
  open_analysed_project();
  // The session's report changes after the session was made: the batch refuses.
  fakes.gate = std::make_shared<test_helpers::Gate>();
  auto original = app::translation_worker_factory();
  // The factory is called between the making of the session and the start of the worker, which is
  // the moment the report must change. The fixture's own factory is held by value and still builds
  // the worker with the fakes; TearDown later replaces this wrapper too.
  app::set_translation_worker_factory([&, original](app::TranslationRunRequest request) {
    sqlite_test::write_bytes(*window->active_analysis_report, "{\"changed\": true}");
    return original(std::move(request));
  });
  window->translate_project();
  std::string session_id = window->active_translation_session_id;
  ASSERT_TRUE(run_to_end());
  EXPECT_EQ(log().back(),
            (std::pair<std::string, std::string>{"Ошибка", "Сохранённый отчёт анализа недоступен или изменён."}));
  EXPECT_EQ(window->translation_state, "failed");
  EXPECT_EQ(store().session(session_id).state, "failed");
  EXPECT_EQ(*fakes.calls, 0);
  EXPECT_EQ(page(), "log");
}

TEST_F(TranslationControlTest, AClosePausesTheSessionAndTheWindowClosesAfterTheDocument) {
  open_analysed_project();
  fakes.gate = std::make_shared<test_helpers::Gate>();
  window->translate_project();
  std::string session_id = window->active_translation_session_id;
  // From here the first document is inside its writer and stays there, so the close is certain to
  // arrive in the middle of a document.
  ASSERT_TRUE(wait_until([&] { return fakes.gate->entered() == 1; }));
  EXPECT_FALSE(window->close()) << "a running document is never cut short";
  // The pause is saved at once, while the document is still held, and not after it ends.
  EXPECT_EQ(store().session(session_id).state, "paused");
  fakes.gate->open_all();
  ASSERT_TRUE(run_to_end());
  // The refused close is remembered: once the worker has gone, the window closes by itself.
  ASSERT_TRUE(wait_until([&] { return !window->isVisible(); }));
  EXPECT_EQ(*fakes.calls, 1) << "no document starts after the stop";
  EXPECT_EQ(translation::TranslationSessionStore(database_path).session(session_id).state, "paused");
}

}  // namespace

namespace {

TEST(TranslationWorkerOptions, SettingsBecomeTheBatchOptionsAndABadTableFailsTheRun) {
  Json settings = app::DEFAULT_SETTINGS();
  // Covers the forms a stored setting can take: the text "1" switches an option on just as the
  // number does, blanks around the output path are cut, and the style table arrives as JSON text,
  // whose one row becomes the pair 1 to 3.
  settings.update(
      {{"suffix", ""},
       {"output_mode", ""},
       {"output_path", "  /out  "},
       {"drawing_text", 1},
       {"spec_stamp", "1"},
       {"drawing_style_mappings", "[{\"name\": \"Чертёж\", \"source_style_id\": 1, \"target_style_id\": 3}]"}});
  settings.erase("skip_drawing_designations");
  auto options = app::translation_batch_options(settings);
  EXPECT_EQ(options.suffix, "_eng");
  EXPECT_EQ(options.output_mode, "alongside");
  EXPECT_EQ(options.output_root, std::optional<fs::path>("/out"));
  EXPECT_TRUE(options.preserve_structure);
  EXPECT_TRUE(options.drawing_text);
  EXPECT_TRUE(options.spec_stamp);
  EXPECT_FALSE(options.drawing_stamp);
  EXPECT_FALSE(options.skip_drawing_designations) << "a missing switch is off";
  EXPECT_EQ(options.drawing_style_mappings, (analysis::StyleTargetMap{{1, 3}}));
  EXPECT_EQ(options.spec_style_mappings, analysis::StyleTargetMap{}) << "always a map, possibly empty";

  qt_test::ensure_application();
  // Text that does not parse must end the run through the failed signal, with no completed signal
  // and no document written.
  settings["drawing_style_mappings"] = "{not json";
  std::atomic<int> writes = 0;
  app::TranslationWriters writers;
  writers.runner = [&](const translation::DrawingRunRequest&) {
    ++writes;
    return translation::WriterOutcome{};
  };
  app::TranslationWorker worker({analysis::AnalysisResult{}, "/project", "/db.sqlite3", settings, "s"}, writers);
  QString failure;
  bool completed = false;
  // These connections have no context object, so the lambdas run in whichever thread emits. The
  // two variables are therefore read after wait() has returned.
  QObject::connect(&worker, &app::TranslationWorker::failed, [&](const QString& message) { failure = message; });
  QObject::connect(&worker, &app::TranslationWorker::completed,
                   [&](const translation::DrawingTranslationResult&) { completed = true; });
  worker.start();
  ASSERT_TRUE(worker.wait(10000));
  QCoreApplication::processEvents();
  EXPECT_FALSE(failure.isEmpty());
  EXPECT_FALSE(completed);
  EXPECT_EQ(writes, 0);
}

}  // namespace

namespace {

// A pause requested while a document runs changes the state and the subtitle, never the progress.
TEST_F(TranslationControlTest, ProgressGoesOnWhileAPauseIsPending) {
  open_analysed_project();
  fakes.gate = std::make_shared<test_helpers::Gate>();
  window->translate_project();
  ASSERT_TRUE(wait_until([&] { return fakes.gate->entered() == 1; }));
  // Asks for a pause while the document is held. The state is pausing, not paused, until the batch
  // reaches its next checkpoint.
  window->toggle_operation_pause();
  ASSERT_EQ(window->translation_state, "pausing");
  ASSERT_FALSE(window->translation_worker->paused_at_checkpoint()) << "the first document still runs";

  // What the batch reports once its first document is done, before it reaches the checkpoint.
  window->translation_progress_changed(1, 3, "a.cdw");
  // One of three documents is 33.3 percent, shown as 33. The test calls the slot itself, since the
  // held batch cannot report yet.
  EXPECT_EQ(window->translation_progress, 33);
  EXPECT_EQ(window->translation_state, "pausing");
  EXPECT_EQ(window->project_page->header->subtitle->text().toStdString(),
            "Пауза запрошена — завершается текущий документ");
  window->translation_progress_changed(0, 3, "a.cdw");
  EXPECT_EQ(window->translation_progress, 0);
  EXPECT_EQ(window->translation_state, "pausing");

  // The second toggle withdraws the request and has to come before the gate opens; otherwise the
  // batch would stop at the checkpoint and run_to_end would time out.
  window->toggle_operation_pause();  // resumed: the batch runs to its end
  fakes.gate->open_all();
  ASSERT_TRUE(run_to_end());
}

// The window destroyed while a translation runs (the program ends) stops the
// batch at its next checkpoint and waits for its thread.
TEST_F(TranslationControlTest, DestroyingTheWindowStopsAndWaitsForTheTranslation) {
  open_analysed_project();
  fakes.gate = std::make_shared<test_helpers::Gate>();
  window->translate_project();
  ASSERT_TRUE(wait_until([&] { return fakes.gate->entered() == 1; }));
  // A QPointer becomes null when its object is destroyed, so it can be asked about the worker
  // after the window has gone.
  QPointer<app::TranslationWorker> worker = window->translation_worker;
  // The reset below blocks this thread until the worker ends, and the worker waits at the gate, so
  // another thread has to open it. It holds the gate by its own shared pointer.
  std::thread opener([gate = fakes.gate] {
    // Gives the destructor time to ask for the stop first. With the gate opened earlier, the batch
    // could pass its checkpoint and begin the second document.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate->open_all();
  });
  window.reset();
  // A std::thread that is still joinable when destroyed terminates the program.
  opener.join();
  EXPECT_TRUE(worker.isNull()) << "the worker went with the window";
  EXPECT_EQ(*fakes.calls, 1) << "no document starts after the stop";
}

}  // namespace
