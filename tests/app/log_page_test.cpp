// The log page through the main window: filters and views, clearing one
// project's records, and the text export.
#include "app/ui/log_page.hpp"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/ui/theme.hpp"
#include "app/window/main_window.hpp"
#include "helpers/fake_prompts.hpp"
#include "helpers/qt_app.hpp"
#include "helpers/sqlite_test_support.hpp"
#include "helpers/window_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using app::Json;

// Keeps two projects in one database, one open in the window and one only registered, so a test
// can show that an action stays within the open project.
class LogPageTest : public test_helpers::WindowFixture {
 protected:
  // The folders are made before their paths go to the database and the window. Loading a project
  // writes a log line of its own, so the log is cleared last and a test counts only the records it
  // adds.
  void SetUp() override {
    WindowFixture::SetUp();
    fs::create_directories(project);
    fs::create_directories(other);
    open_window((folder / "db.sqlite3").string());
    other_id = window->db->ensure_project(other)["id"].get<std::int64_t>();
    window->load_project(project);
    window->db->clear_logs(window->current_project_id);
  }

  // Inserts the row by SQL and leaves the page alone; switching the view is what makes it appear.
  // The fixed time makes an exported line predictable. It also gives the rows of a test one shared
  // timestamp, so their expected newest-first order has to come from the order of insertion.
  void add_detailed(std::int64_t project_id, const std::string& type, const std::string& text) {
    SQLite::Statement insert(window->db->connection(),
                             "INSERT INTO detailed_log(project_id, timestamp, document_type, file_path, source_text, "
                             "location) VALUES (?, '2026-01-02 03:04:05', ?, 'sub/a.cdw', ?, 'Лист 1, текст')");
    insert.bind(1, project_id);
    insert.bind(2, type);
    insert.bind(3, text);
    insert.exec();
  }

  // Reads the cells as shown, top to bottom. An item must exist in each row of the column; a table
  // without rows gives an empty list.
  std::vector<std::string> column(QTableWidget* table, int column_index) {
    std::vector<std::string> out;
    for (int row = 0; row < table->rowCount(); ++row)
      out.push_back(table->item(row, column_index)->text().toStdString());
    return out;
  }

  // The answer for the save dialog is queued before the export asks for it. The file comes back as
  // raw bytes, so a byte-order mark or a final line feed stays visible to the caller.
  std::string export_to(const fs::path& target) {
    prompts.save_names.push_back(target);
    window->export_log();
    return sqlite_test::read_bytes(target);
  }

  // Set while the fixture is constructed, before SetUp runs, so folder has to be ready once the
  // base class is built.
  fs::path project = folder / "Проект";
  fs::path other = folder / "other";
  std::int64_t other_id = 0;
};

TEST_F(LogPageTest, FiltersChooseRecordsAndColoursFollowTheLevel) {
  window->add_log("Информация", "Анализ", "run line");
  window->add_log("Предупреждение", "Чертёж", "drawing warning", "a.cdw");
  window->add_log("Ошибка", "Спецификация", "spec error", "s.spw");
  window->add_log("Информация", "Чертёж", "drawing info", "b.cdw");
  // These two are errors, and the first is also in the drawings category, so they would turn up
  // under "all" and "problems" if the page did not keep to the open project.
  window->db->add_log(other_id, "Ошибка", "Чертёж", "other project");
  window->db->add_log(std::nullopt, "Ошибка", "Словарь", "no project");
  struct Case {
    const char* filter;
    std::vector<std::string> messages;
  };
  // Newest first, so the record added first stands last. "drawings" and "specs" select by
  // category, while "problems" selects by level and takes warnings as well as errors from any
  // category.
  const Case cases[] = {
      {"all", {"drawing info", "spec error", "drawing warning", "run line"}},
      {"drawings", {"drawing info", "drawing warning"}},
      {"specs", {"spec error"}},
      {"problems", {"spec error", "drawing warning"}},
  };
  auto* page = window->log_page;
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.filter);
    // Clicking the button, rather than setting the filter, also covers the path from the page to
    // the window's log_filter and back to the table.
    page->filter_buttons.at(test_case.filter)->click();
    EXPECT_EQ(window->log_filter.toStdString(), test_case.filter);
    EXPECT_EQ(column(page->table, 3), test_case.messages);
  }
  // The last case left only two rows. With all four back, row 1 is the spec error and row 2 the
  // drawing warning, which the checks below rely on.
  page->filter_buttons.at("all")->click();
  EXPECT_EQ(page->table->item(1, 0)->foreground().color(), QColor(app::ui::RED));
  // The colour is read from column 2 here and from column 0 above, so colouring a single column
  // would not be enough.
  EXPECT_EQ(page->table->item(2, 2)->foreground().color(), QColor(app::ui::AMBER));
  EXPECT_EQ(page->table->item(2, 2)->text().toStdString(), "a.cdw");
  EXPECT_EQ(page->table->item(2, 1)->text().toStdString(), "Чертёж");
  EXPECT_EQ(page->table->item(2, 3)->toolTip().toStdString(), "drawing warning");
  EXPECT_EQ(page->header->subtitle->text().toStdString(), "Журнал проекта: Проект");
}

// Detailed rows carry a document type but no level, so the problems filter has nothing to select
// by in that view.
TEST_F(LogPageTest, DetailedViewDropsTheProblemsFilterFirst) {
  add_detailed(*window->current_project_id, "drawing", "Корпус");
  add_detailed(*window->current_project_id, "specification", "Вал");
  // A type without a label of its own is shown as stored, unlike the two above.
  add_detailed(*window->current_project_id, "fragment", "Ось");
  auto* page = window->log_page;
  // Clicked before the signals are connected, so this filter change does not enter the recorded
  // order.
  page->filter_buttons.at("problems")->click();
  std::vector<std::string> order;
  QObject::connect(page, &app::ui::LogPage::filter_changed, page,
                   [&](const QString& mode) { order.push_back("filter " + mode.toStdString()); });
  QObject::connect(page, &app::ui::LogPage::view_changed, page,
                   [&](bool detailed) { order.push_back(detailed ? "detailed" : "main"); });
  page->set_detailed_mode(true);
  // The filter signal has to come first: a listener that reloads on view_changed then already
  // finds a filter the detailed view supports.
  EXPECT_EQ(order, (std::vector<std::string>{"filter all", "detailed"}));
  EXPECT_TRUE(page->filter_buttons.at("all")->isChecked());
  EXPECT_FALSE(page->filter_buttons.at("problems")->isEnabled());
  EXPECT_EQ(page->tables->currentIndex(), 1);
  EXPECT_EQ(column(page->detailed_table, 1), (std::vector<std::string>{"fragment", "Спецификация", "Чертёж"}));
  EXPECT_EQ(column(page->detailed_table, 3), (std::vector<std::string>{"Ось", "Вал", "Корпус"}));

  page->filter_buttons.at("drawings")->click();
  EXPECT_EQ(column(page->detailed_table, 3), std::vector<std::string>{"Корпус"});
  page->set_detailed_mode(false);
  EXPECT_TRUE(page->filter_buttons.at("problems")->isEnabled());
}

TEST_F(LogPageTest, ClearingRemovesBothLogsOfTheOpenProjectOnly) {
  window->add_log("Информация", "Проект", "mine");
  add_detailed(*window->current_project_id, "drawing", "Корпус");
  // One record of each kind in the other project would vanish if the delete lacked its project
  // condition.
  window->db->add_log(other_id, "Информация", "Проект", "theirs");
  add_detailed(other_id, "drawing", "Крышка");
  window->log_page->clear_button->click();
  EXPECT_TRUE(window->db->logs(window->current_project_id).empty());
  EXPECT_TRUE(window->db->detailed_logs(window->current_project_id).empty());
  EXPECT_EQ(window->db->logs(other_id).size(), 1u);
  EXPECT_EQ(window->db->detailed_logs(other_id).size(), 1u);
  // No refresh is called here, so the click itself has to reload the table.
  EXPECT_EQ(window->log_page->table->rowCount(), 0);
}

TEST_F(LogPageTest, WithoutAProjectTheButtonsAreOffAndNothingShows) {
  // A second window with its own in-memory database and no project loaded. It is given the
  // fixture's prompts, where the check at the end looks for dialog titles.
  auto bare = std::make_unique<app::MainWindow>(std::make_unique<app::AppDatabase>(app::MEMORY_DATABASE),
                                                std::make_unique<test_helpers::FakePrompts>(prompts));
  bare->add_log("Информация", "Словарь", "edit before any project");
  EXPECT_EQ(bare->log_page->table->rowCount(), 0);
  EXPECT_FALSE(bare->log_page->clear_button->isEnabled());
  EXPECT_FALSE(bare->log_page->export_button->isEnabled());
  EXPECT_EQ(bare->log_page->header->subtitle->text().toStdString(),
            "Выберите папку проекта, чтобы посмотреть его журнал");
  // Called directly because a click on a disabled button does nothing, which would leave the
  // export's own check for a project untested.
  bare->export_log();
  EXPECT_TRUE(prompts.titles.empty()) << "no save dialog without a project";
}

TEST_F(LogPageTest, ExportWritesTheNewestThousandOldestFirst) {
  for (int index = 1; index <= 1005; ++index)
    window->db->add_log(window->current_project_id, "Информация", "Анализ", "line " + std::to_string(index),
                        index == 1005 ? "a.cdw" : "");
  // The records went straight to the database, so the page has to be told to reload.
  window->refresh_log();
  EXPECT_EQ(window->log_page->table->rowCount(), 1000);
  std::string text = export_to(project / "log.txt");
  EXPECT_EQ(prompts.titles.back(), "Экспорт лога");
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Cuts at each line feed; whatever follows the last one is added after the loop. A final line
  // feed would therefore show up as an empty 1001st entry.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  lines.push_back(text.substr(start));
  ASSERT_EQ(lines.size(), 1000u) << "no line feed after the last line";
  // The pattern starts at the first separator because the time before it is that of the test run.
  EXPECT_NE(lines.front().find(" | Информация | Анализ |  | line 6"), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find(" | Информация | Анализ | a.cdw | line 1005"), std::string::npos) << lines.back();
  // Plain char may be signed, and then the byte 0xEF would compare as a negative number and never
  // match.
  EXPECT_NE(static_cast<unsigned char>(text[0]), 0xEF) << "no byte-order mark";

  window->db->clear_logs(window->current_project_id);
  window->refresh_log();
  EXPECT_EQ(export_to(project / "empty.txt"), "") << "an empty view writes an empty file";
}

TEST_F(LogPageTest, DetailedExportUsesTheDocumentLabels) {
  add_detailed(*window->current_project_id, "specification", "Вал");
  // Selects the detailed table and, with it, the detailed form of the export line.
  window->log_page->set_detailed_mode(true);
  EXPECT_EQ(export_to(project / "d.txt"), "2026-01-02 03:04:05 | Спецификация | sub/a.cdw | Вал | Лист 1, текст");
}

TEST_F(LogPageTest, FailedExportKeepsTheEarlierFileAndLogsTheReason) {
  fs::path target = project / "verlinde_log.txt";
  sqlite_test::write_bytes(target, "earlier export");
  // The name has to be the target's plus ".tmp"; with another working name the directory would
  // block nothing and the earlier file would be replaced.
  fs::create_directories(project / "verlinde_log.txt.tmp");  // the working copy cannot be written
  window->add_log("Информация", "Проект", "a line");
  export_to(target);
  EXPECT_EQ(sqlite_test::read_bytes(target), "earlier export");
  // Rows come newest first, so row 0 is the failure and "a line" lies below it.
  Json rows = window->db->logs(window->current_project_id);
  EXPECT_EQ(rows[0]["level"], "Ошибка");
  EXPECT_NE(rows[0]["message"].get<std::string>().find("Не удалось экспортировать лог: "), std::string::npos);
  EXPECT_EQ(rows[0]["file_name"], "verlinde_log.txt");

  // With no name queued the save dialog counts as cancelled. The row count is taken after the
  // failed export, so it already includes that error.
  prompts.save_names.clear();
  auto before = window->db->logs(window->current_project_id).size();
  window->export_log();  // cancelled
  EXPECT_EQ(window->db->logs(window->current_project_id).size(), before);
}

}  // namespace
