// How the window's pages use their width: the dictionary grid's columns, the
// files tables' paths, the log's actions, and the project page's cards at the
// smallest window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <algorithm>
#include <memory>
#include <string>

#include "app/window/main_window.hpp"
#include "app/window/stored_report.hpp"
#include "helpers/fake_prompts.hpp"
#include "helpers/qt_app.hpp"
#include "helpers/sqlite_test_support.hpp"

namespace {

namespace fs = std::filesystem;

// What a column needs to show its widest cell whole.
int needed_width(const QAbstractItemView* view, int column) { return view->sizeHintForColumn(column); }

// The tests read laid-out sizes from a real window, so each change to it is followed by settle()
// before a size is compared. The folder is declared before the window, so it outlives the database
// file the window works on.
class WindowLook : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_test::ensure_application();
    // The reader is set outside the window, so the one it replaces is kept here and put back in
    // TearDown; otherwise the empty reader would stay in place for later tests.
    previous_reader_ = app::set_stored_report_reader({});
    window = std::make_unique<app::MainWindow>(std::make_unique<app::AppDatabase>((folder / "app.sqlite3").string()),
                                               std::make_unique<test_helpers::FakePrompts>(prompts));
    // As the program starts on a screen that has the room for its initial
    // size: the start page shown, the other pages hidden.
    window->resize(1460, 900);
    window->navigate("project");
    window->show();
    settle();
  }
  void TearDown() override {
    // The window goes first, while the empty reader is still in place and the folder with its
    // database still exists.
    window.reset();
    app::set_stored_report_reader(previous_reader_);
  }
  static void settle() {
    // Handling one event can post others, such as a layout request after a resize, so the queue is
    // run several times. The count is fixed, so a window that keeps posting cannot hang the test.
    for (int turn = 0; turn < 5; ++turn) QApplication::processEvents();
  }
  void open_project(const fs::path& project) {
    // The folder is queued before the call because choose_project asks the prompts for it. A
    // failed ASSERT leaves only this helper; the calling test goes on.
    prompts.directories.push_back(project);
    ASSERT_TRUE(window->choose_project());
    settle();
  }

  sqlite_test::TempFolder folder;
  test_helpers::PromptLog prompts;
  std::unique_ptr<app::MainWindow> window;

 private:
  app::StoredReportReader previous_reader_;
};

// The shares are whole-number divisions of the viewport. At a width of 1205 the first two columns
// get 361 each and the third 241, which leaves 242 for the comment, less than either of the first
// two.
TEST_F(WindowLook, DictionaryGridGivesRussianAndEnglishTheRoomFirstAndTheCommentTheRest) {
  window->db->add_dictionary("Крышка подшипника", "Bearing cap", "Выноска");
  window->refresh_dictionary();
  window->navigate("dictionary");
  settle();
  auto* grid = window->dictionary_page->table;
  const int width = grid->viewport()->width();
  ASSERT_GT(width, 900) << "the grid has the window's room";
  auto* header = grid->horizontalHeader();
  EXPECT_EQ(header->sectionSize(0), width * 3 / 10);
  EXPECT_EQ(header->sectionSize(1), width * 3 / 10);
  EXPECT_EQ(header->sectionSize(2), width / 5);
  EXPECT_LT(header->sectionSize(3), header->sectionSize(0)) << "the comment takes what is left";

  // A column the user sized stays as he left it through a resize of the window.
  header->resizeSection(0, 300);
  // The window gets narrower, so a grid that shared its width out again would move column 0. The
  // share equals 300 only for a viewport of 1000 to 1003 pixels.
  window->resize(1300, 900);
  settle();
  EXPECT_EQ(header->sectionSize(0), 300);
}

TEST_F(WindowLook, FilesTablesShowTheWholePath) {
  // Long folder names make the drawing's path too wide for its table, while the specification sits
  // directly in the project and has a short path.
  fs::path project = folder / "Конструкторская документация" / "Редуктор цилиндрический двухступенчатый";
  fs::path deep = project / "Сборочные единицы" / "Корпус редуктора в сборе" / "Детали корпуса";
  fs::create_directories(deep);
  // The extension decides the table: the .cdw file is the single row of the drawings, the .spw
  // file that of the specifications.
  sqlite_test::write_bytes(deep / "Крышка подшипника глухая с уплотнением.cdw", "x");
  sqlite_test::write_bytes(project / "Спецификация.spw", "x");
  open_project(project);
  window->navigate("files");
  settle();
  // The specification's path fits beside its name: it shows whole. The
  // drawing's is longer than the table: the name still shows whole.
  auto* specs = window->files_page->specs;
  ASSERT_EQ(specs->rowCount(), 1);
  EXPECT_GE(specs->horizontalHeader()->sectionSize(1), needed_width(specs, 1)) << "the path is cut";
  // The path must take more than 62 percent of what column 0 leaves. With a viewport of 1000 and a
  // first column of 300, that means more than 434 pixels.
  EXPECT_GT(specs->horizontalHeader()->sectionSize(1),
            (specs->viewport()->width() - specs->horizontalHeader()->sectionSize(0)) * 62 / 100);
  auto* drawings = window->files_page->drawings;
  ASSERT_EQ(drawings->rowCount(), 1);
  // Guards the case itself: path and name together must want more than the room beside column 0.
  // If both fitted, the checks below would not show which one gives way.
  ASSERT_GT(needed_width(drawings, 1) + needed_width(drawings, 2),
            drawings->viewport()->width() - drawings->horizontalHeader()->sectionSize(0));
  // The name in column 2 keeps its full width, and at least 120 pixels when it is short. The path
  // gives up the missing room, yet still stays the wider of the two.
  EXPECT_GE(drawings->horizontalHeader()->sectionSize(2), std::max(120, needed_width(drawings, 2)));
  EXPECT_GT(drawings->horizontalHeader()->sectionSize(1), drawings->horizontalHeader()->sectionSize(2));
}

TEST_F(WindowLook, LogActionsAreShownWhole) {
  fs::path project = folder / "Проект";
  fs::create_directories(project);
  open_project(project);
  // The message is long enough to need several lines, so the row has to grow with the wrapped
  // text.
  const std::string long_message =
      "Документ 1 из 3. Создана и повторно проверена копия: " +
      (project / "Редуктор цилиндрический СБ_eng.cdw").string() +
      ". Замен: 41; неприменённых выражений: 3. Неприменённые надписи: «Шабрить» — unsupported_kind; «1.» — "
      "нет подтверждённого перевода; «Крышка подшипника» — нет подтверждённого перевода.";
  window->add_log("Предупреждение", "Чертёж", long_message, "Редуктор цилиндрический СБ.cdw");
  window->navigate("log");
  settle();
  auto* table = window->log_page->table;
  // Other entries may stand in the log too, so the count is only a lower bound. The height check
  // below takes the entry just added to be row 0.
  ASSERT_GE(table->rowCount(), 1);
  auto* header = table->horizontalHeader();
  EXPECT_GT(header->sectionSize(3), header->sectionSize(2)) << "the action has the room";
  EXPECT_GE(header->sectionSize(2), needed_width(table, 2)) << "the file name is cut";
  const QFontMetrics metrics(table->font());
  // Measures the text wrapped at the column's width less 22 pixels; a column of 500 wraps at 478.
  // The rectangle is 100000 high so that its height never limits the result.
  const QRect needed = metrics.boundingRect(QRect(0, 0, header->sectionSize(3) - 22, 100000), Qt::TextWordWrap,
                                            QString::fromStdString(long_message));
  EXPECT_GE(table->rowHeight(0), needed.height()) << "the action is cut";
  for (int row = 0; row < table->rowCount(); ++row) EXPECT_GE(table->rowHeight(row), 35);
}

// The smallest window the program allows: every value on the cards shows whole.
TEST_F(WindowLook, CardValuesAreNotClippedAtTheSmallestWindow) {
  fs::path project = folder / "Редуктор цилиндрический двухступенчатый";
  fs::create_directories(project);
  // The file and dictionary counts are set to 12, 21 and 1234, so the cards have numbers of
  // several digits to fit.
  for (int index = 0; index < 12; ++index)
    sqlite_test::write_bytes(project / ("d" + std::to_string(index) + ".cdw"), "x");
  for (int index = 0; index < 21; ++index)
    sqlite_test::write_bytes(project / ("s" + std::to_string(index) + ".spw"), "x");
  for (int index = 0; index < 1234; ++index) window->db->add_dictionary("Запись " + std::to_string(index));
  open_project(project);
  window->resize(1024, 680);
  settle();
  // Fails both ways: a larger minimum would have stopped the resize early, and a smaller one would
  // mean that this size is no longer the tightest case.
  EXPECT_EQ(window->size(), window->minimumSize()) << "the window goes no smaller";
  for (const char* state : {"idle", "incomplete", "running", "paused", "failed"}) {
    SCOPED_TRACE(state);
    // The states are written straight into the window and drawn by update_dashboard, so no worker
    // has to run to reach "paused" or "failed".
    window->analysis_state = state;
    window->translation_state = state;
    window->analysis_progress = window->translation_progress = 45;
    window->update_dashboard();
    settle();
    // A name too long for its card is cut with "…" and shown whole in its tooltip and the path below.
    auto* name = window->project_page->project_card->name;
    // Two outcomes pass: no tooltip and the full name as text, or the full name as tooltip and a
    // text that ends in the ellipsis U+2026. A cut name without a tooltip fails.
    EXPECT_TRUE(name->toolTip().isEmpty() ? name->text() == "Редуктор цилиндрический двухступенчатый"
                                          : name->toolTip() == "Редуктор цилиндрический двухступенчатый" &&
                                                name->text().endsWith(QChar(0x2026)))
        << name->text().toStdString();
    for (QLabel* label : window->project_page->findChildren<QLabel*>()) {
      // Hidden and empty labels have nothing to clip, and the project name may be cut, as checked
      // above.
      if (!label->isVisibleTo(window.get()) || label->text().isEmpty() || label == name) continue;
      SCOPED_TRACE(label->text().toStdString());
      if (label->wordWrap()) {
        // A wrapping label gives way in height, so it is measured by the height its text needs at
        // the current width. A one-line label is measured by its width.
        EXPECT_LE(label->heightForWidth(label->width()), label->height());
      } else {
        EXPECT_GE(label->width(), label->sizeHint().width());
      }
    }
  }
}

}  // namespace
