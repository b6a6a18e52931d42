#pragma once

// The main window as the app tests drive it: a window over a database in a
// temporary folder, its message boxes and dialogs answered by scripted
// prompts, projects made of small files, and the open project's log; and the
// analysis service and stored-report reader a test puts in place for a while.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/paths.hpp"
#include "app/window/main_window.hpp"
#include "app/window/stored_report.hpp"
#include "app/workers/analysis_service.hpp"
#include "helpers/fake_prompts.hpp"
#include "helpers/qt_app.hpp"
#include "helpers/sqlite_test_support.hpp"

namespace test_helpers {

// While it lives, the window's analysis runs use the services of `factory`
// and its projects open no stored report; then the earlier ones are back.
class AnalysisServicesInPlace {
 public:
  explicit AnalysisServicesInPlace(app::AnalysisServiceFactory factory)
      : previous_factory_(app::set_analysis_service_factory(std::move(factory))),
        previous_reader_(app::set_stored_report_reader({})) {}
  ~AnalysisServicesInPlace() {
    app::set_analysis_service_factory(previous_factory_);
    app::set_stored_report_reader(previous_reader_);
  }
  AnalysisServicesInPlace(const AnalysisServicesInPlace&) = delete;
  AnalysisServicesInPlace& operator=(const AnalysisServicesInPlace&) = delete;

 private:
  app::AnalysisServiceFactory previous_factory_;
  app::StoredReportReader previous_reader_;
};

class WindowFixture : public ::testing::Test {
 protected:
  // The program's folders (its data folder: stored analysis reports) are the
  // fixture's temporary folder, so that no run writes beside the test program.
  // A process fixes them once: ctest runs every test in a process of its own.
  void SetUp() override {
    qt_test::ensure_application();
    app::fix_paths(app::paths_for(folder.path(), folder.path()));
  }
  void TearDown() override { window.reset(); }

  // A new window over the database file `database` (the fixture's own by
  // default, or app::MEMORY_DATABASE), answered by the fixture's prompts; it
  // replaces the window there was once it stands.
  void open_window(const std::string& database) {
    window = std::make_unique<app::MainWindow>(std::make_unique<app::AppDatabase>(database),
                                               std::make_unique<FakePrompts>(prompts));
  }
  void open_window() { open_window(database_path.string()); }

  // A project folder `name` in the temporary folder holding `files`, each a few bytes.
  std::filesystem::path make_project(const std::string& name, const std::vector<std::string>& files) {
    const std::filesystem::path project = folder / name;
    std::filesystem::create_directories(project);
    for (const auto& file : files) sqlite_test::write_bytes(project / file, "document " + file);
    return project;
  }

  // Opens `project` through the project dialog.
  void open(const std::filesystem::path& project) {
    prompts.directories.push_back(project);
    ASSERT_TRUE(window->choose_project());
  }

  // The open project's log messages, oldest first.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    const app::Json rows = window->db->logs(window->current_project_id);
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) out.push_back((*row)["message"].get<std::string>());
    return out;
  }
  long occurrences(const std::string& message) {
    const auto all = messages();
    return static_cast<long>(std::count(all.begin(), all.end(), message));
  }

  sqlite_test::TempFolder folder;
  std::filesystem::path database_path = folder / "verlinde.sqlite3";
  PromptLog prompts;
  std::unique_ptr<app::MainWindow> window;
};

}  // namespace test_helpers
