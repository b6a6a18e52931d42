// The window translates the sample project on the simulated KOMPAS-3D with the
// real writers: analysed, its dictionary loaded, translated into three copies
// with the report; then again with the window closed while document 2 runs,
// reopened on the same database, and continued: the copies are those of the
// uninterrupted run, byte for byte, and the committed documents are not
// written again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/paths.hpp"
#include "app/window/main_window.hpp"
#include "helpers/fake_prompts.hpp"
#include "helpers/gated_analysis.hpp"
#include "helpers/qt_app.hpp"
#include "helpers/sample_dictionary.hpp"
#include "helpers/sqlite_test_support.hpp"
#include "helpers/window_fixture.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/batch/batch_translation.hpp"
#include "translation/sessions/translation_sessions.hpp"

namespace {

namespace fs = std::filesystem;
using app::Json;
using test_helpers::wait_until;

// The batch's own drawing runner, each drawing first held at the gate by its
// place among the drawings of the run (from 1). The specification keeps the
// default writer, which needs the batch's shared gateway: an injected writer
// gets none.
struct GatedWriters {
  std::shared_ptr<test_helpers::Gate> gate = std::make_shared<test_helpers::Gate>();
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  app::TranslationWriters writers() const {
    app::TranslationWriters writers;
    writers.runner = [gate = gate, calls = calls](const translation::DrawingRunRequest& request) {
      gate->pass(++*calls);
      return translation::default_drawing_runner(request);
    };
    return writers;
  }
};

class TranslationEndToEnd : public test_helpers::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    previous_analysis_ = app::set_analysis_service_factory({});  // the KOMPAS-3D analysis
    previous_translation_ = app::set_translation_worker_factory([this](app::TranslationRunRequest request) {
      return std::make_unique<app::TranslationWorker>(std::move(request), writers.writers());
    });
    fs::copy(test_helpers::sample_project_dir(), project, fs::copy_options::recursive);
    test_helpers::load_sample_dictionary(database_path);
    kompas_sim::Server::instance().reset();
    kompas_sim::Server::instance().start_running({.visible = true});
    open_window();
  }
  void TearDown() override {
    writers.gate->open_all();
    if (window) wait_until([&] { return window->translation_worker == nullptr && window->analysis_worker == nullptr; });
    WindowFixture::TearDown();
    kompas_sim::Server::instance().reset();
    app::set_translation_worker_factory(previous_translation_);
    app::set_analysis_service_factory(previous_analysis_);
  }

  void open_window() {
    WindowFixture::open_window();
    open(project);
  }

  // The project's log messages, oldest first.
  std::vector<std::string> log() {
    std::vector<std::string> out;
    Json rows = window->db->logs(window->current_project_id);
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) out.push_back((*row)["message"].get<std::string>());
    return out;
  }
  bool logged(const std::string& start) {
    auto lines = log();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(start, 0) == 0; });
  }

  // The planned copies (resolved) with their bytes; a missing copy reads as "".
  std::map<std::string, std::string> outputs() {
    std::map<std::string, std::string> out;
    for (const auto& entry : window->_translation_session_plan()) {
      std::error_code status;
      out[os::path_text(entry.output_path)] =
          fs::is_regular_file(entry.output_path, status) ? sqlite_test::read_bytes(entry.output_path) : "";
    }
    return out;
  }

  std::vector<fs::path> reports() {
    fs::path place = app::APP_DIR() / "data" / "translation_reports" / std::to_string(*window->current_project_id);
    std::error_code status;
    if (!fs::is_directory(place, status)) return {};
    std::vector<fs::path> out(fs::directory_iterator(place), fs::directory_iterator{});
    std::sort(out.begin(), out.end());
    return out;
  }

  // Names in the project that a run leaves behind only when it goes wrong.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(project)) {
      std::string name = os::path_text(entry.path().filename());
      if (name.find(".bak") != std::string::npos || name.find(".working.") != std::string::npos ||
          name.find(".spw-source-") != std::string::npos)
        out.push_back(name);
    }
    return out;
  }

  // Every section switched on on the settings page, as the user does (the page's
  // values are stored again when the window closes), and the project analysed.
  void analyse_with_every_section() {
    for (const char* key :
         {"drawing_copy", "drawing_stamp", "drawing_layout", "drawing_text", "spec_stamp", "spec_layout", "spec_text"})
      window->settings_page->operation_toggles.at(key)->setChecked(true);
    window->analyze_project();
    ASSERT_TRUE(wait_until([&] { return window->analysis_worker == nullptr; }, 120000));
    ASSERT_TRUE(window->analyzed) << window->db->logs(window->current_project_id).dump(1);
    ASSERT_EQ(window->active_analysis.files.size(), 3u);
  }

  // Whether the last log line is the completion of a batch with three verified copies.
  bool completed_with_three_copies() {
    auto lines = log();
    return !lines.empty() && lines.back().rfind("Перевод завершён. Проверено копий: 3; ошибок: 0; замен: ", 0) == 0;
  }

  bool translation_ends() {
    return wait_until([&] { return window->translation_worker == nullptr; }, 120000);
  }

  fs::path project = folder / "Проект";
  GatedWriters writers;

 private:
  app::AnalysisServiceFactory previous_analysis_;
  app::TranslationWorkerFactory previous_translation_;
};

TEST_F(TranslationEndToEnd, AClosedRunContinuedAfterARestartGivesTheCopiesOfAnUninterruptedRun) {
  // The folder of the program is fixed once per process: another test may have written reports there.
  fs::remove_all(app::APP_DIR() / "data" / "translation_reports" / std::to_string(*window->current_project_id));
  ASSERT_NO_FATAL_FAILURE(analyse_with_every_section());

  // The uninterrupted run.
  writers.gate->open_all();
  window->translate_project();
  ASSERT_NE(window->translation_worker, nullptr);
  ASSERT_TRUE(translation_ends());
  ASSERT_TRUE(completed_with_three_copies()) << window->db->logs(window->current_project_id).dump(1);
  const auto uninterrupted = outputs();
  ASSERT_EQ(uninterrupted.size(), 3u);
  for (const auto& [path, bytes] : uninterrupted) EXPECT_FALSE(bytes.empty()) << path << " was not written";
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(Json::parse(sqlite_test::read_bytes(reports()[0]))["summary"]["verified_count"], 3);
  EXPECT_EQ(*writers.calls, 2);

  // The same batch anew, the window closed while document 2 (the second drawing) runs.
  const auto plan = window->_translation_session_plan();
  ASSERT_EQ(plan.size(), 3u);
  ASSERT_EQ(plan[0].document_type, "drawing");
  ASSERT_EQ(plan[1].document_type, "drawing");
  for (const auto& [path, bytes] : uninterrupted) fs::remove(os::path_from_text(path));
  writers.gate = std::make_shared<test_helpers::Gate>();
  writers.gate->allow(1);
  *writers.calls = 0;
  window->translate_project();
  ASSERT_NE(window->translation_worker, nullptr);
  const std::string session_id = window->active_translation_session_id;
  ASSERT_TRUE(wait_until([&] { return writers.gate->entered() == 2; }, 60000));
  EXPECT_FALSE(window->close()) << "the document that runs is finished first";
  EXPECT_EQ(translation::TranslationSessionStore(database_path).session(session_id).state, "paused");
  writers.gate->open_all();
  ASSERT_TRUE(translation_ends());
  ASSERT_TRUE(wait_until([&] { return !window->isVisible(); }));
  EXPECT_EQ(*writers.calls, 2) << "no document starts after the stop";
  {
    auto stopped = outputs();
    int written = 0;
    for (const auto& [path, bytes] : stopped) {
      if (bytes.empty()) continue;
      ++written;
      EXPECT_EQ(bytes, uninterrupted.at(path)) << path;
    }
    EXPECT_EQ(written, 2);
    EXPECT_EQ(stopped.at(os::path_text(plan[2].output_path)), "") << "the document after the stop";
  }
  EXPECT_EQ(reports().size(), 1u) << "a stopped run writes no report";
  EXPECT_TRUE(leftovers().empty());
  window.reset();

  // A restart on the same database and program folder, and the prompt answered "Продолжить перевод".
  writers.gate = std::make_shared<test_helpers::Gate>();
  writers.gate->open_all();
  *writers.calls = 0;
  open_window();
  ASSERT_TRUE(window->analyzed) << "the stored analysis is active again\n"
                                << window->db->logs(window->current_project_id).dump(1);
  prompts.choices = {app::ui::Choice::accept};
  const auto boxes_before = prompts.choice_boxes.size();
  window->translate_project();
  ASSERT_EQ(prompts.choice_boxes.size(), boxes_before + 1);
  EXPECT_EQ(prompts.choice_boxes.back().accept_label.toStdString(), "Продолжить перевод");
  EXPECT_NE(prompts.choice_boxes.back().text.toStdString().find("переведено и проверено: 2 из 3 документов"),
            std::string::npos);
  EXPECT_EQ(window->active_translation_session_id, session_id);
  ASSERT_TRUE(translation_ends());

  EXPECT_TRUE(logged("Возобновлена сессия " + session_id + ": подтверждено 2 из 3 документов."));
  EXPECT_TRUE(completed_with_three_copies()) << window->db->logs(window->current_project_id).dump(1);
  EXPECT_EQ(*writers.calls, 0) << "the committed drawings are taken over, not written again";
  EXPECT_EQ(outputs(), uninterrupted);
  EXPECT_TRUE(leftovers().empty());
  translation::TranslationSessionStore store(database_path);
  EXPECT_EQ(store.session(session_id).state, "completed");
  for (const auto& document : store.documents(session_id)) {
    EXPECT_EQ(document.state, "committed") << os::path_text(document.output_path);
    EXPECT_EQ(document.output_sha256, translation::sha256_file(document.output_path));
  }
  auto written = reports();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(store.session(session_id).report_path, std::optional<fs::path>(os::resolve_path(written.back())));
  Json report = Json::parse(sqlite_test::read_bytes(written.back()));
  EXPECT_EQ(report["summary"]["verified_count"], 3) << report.dump(1);
  EXPECT_EQ(window->translation_state, "completed");
}

}  // namespace
