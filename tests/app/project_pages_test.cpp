// The project, files and information pages: the dashboard's cards for every
// run state, the ring gauge's segments, the files tables' heights and their
// double-click, and the window feeding both pages.
#include <gtest/gtest.h>

#include <QApplication>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/paths.hpp"
#include "app/ui/files_page.hpp"
#include "app/ui/information_page.hpp"
#include "app/ui/project_page.hpp"
#include "app/ui/theme.hpp"
#include "app/window/main_window.hpp"
#include "helpers/fake_prompts.hpp"
#include "helpers/qt_app.hpp"
#include "helpers/sqlite_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using app::ui::DashboardData;
using app::ui::ProjectPage;

// Gives the page widgets plain data and reads back what their labels, ring gauges and tables show.
// The project page is driven through update_data and the files page through set_files, both
// without a main window. The last test goes the whole way instead: a folder on disk and a database
// pass through MainWindow into the same pages. Texts are compared word for word, so a change of
// wording in a card has to be made here as well.
std::string text(const QLabel* label) { return label->text().toStdString(); }

// Each test gets a new page, but the loops inside a test keep updating the same one. A card that
// kept something from the previous case would therefore fail in the next.
class ProjectPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_test::ensure_application();  // widgets need the application first
    page = std::make_unique<ProjectPage>();
  }
  // Held by pointer because the fixture's members are built before SetUp runs, and a plain member
  // would be a widget created before the application.
  std::unique_ptr<ProjectPage> page;
};

TEST_F(ProjectPageTest, EmptyDashboardShowsNoProjectAndOnlyTheFirstStep) {
  // Default data stands for a window with no project: no files, no dictionary entries and no runs.
  page->update_data({});
  EXPECT_EQ(text(page->project_card->name), "Проект не выбран");
  EXPECT_EQ(text(page->project_card->output), "Рядом с исходными файлами");
  // No files means a total of zero, for which no shares can be worked out, so the ring must hold
  // no segments at all.
  EXPECT_TRUE(page->files_card->ring->segments().empty()) << "a bare track";
  EXPECT_EQ(page->files_card->ring->shown_text().toStdString(), "0");
  EXPECT_EQ(page->dictionary_card->ring->value(), 0);
  EXPECT_EQ(text(page->dictionary_card->primary), "0 записей");
  EXPECT_EQ(text(page->analysis_card->primary), "Не запускался");
  EXPECT_EQ(text(page->analysis_card->secondary), "Выберите проект и запустите анализ");
  EXPECT_EQ(text(page->translation_card->primary), "Не запускался");
  EXPECT_EQ(text(page->translation_card->secondary), "Ожидается анализ");
  EXPECT_EQ(page->stepper->stage(), 0);
}

TEST_F(ProjectPageTest, FilesRingSharesAndDictionaryShareRoundDown) {
  DashboardData data;
  data.drawings = 3;
  data.specs = 1;
  data.dictionary_total = 3;
  data.dictionary_translated = 2;
  page->update_data(data);
  const auto& segments = page->files_card->ring->segments();
  ASSERT_EQ(segments.size(), 2u);
  // Shares are parts of all files: 3 drawings and 1 specification give 3/4 and 1/4. Both are exact
  // in binary, so they compare without a tolerance.
  EXPECT_DOUBLE_EQ(segments[0].share, 0.75);
  EXPECT_EQ(segments[0].color, QColor(app::ui::DRAWING_SEGMENT)) << "the drawings come first";
  EXPECT_DOUBLE_EQ(segments[1].share, 0.25);
  EXPECT_EQ(page->files_card->ring->shown_text().toStdString(), "4");
  EXPECT_EQ(text(page->files_card->primary), "4");
  // 2 of 3 entries is 66.67 percent, shown as 66. Rounding down keeps the ring from reaching 100
  // while an entry is still untranslated.
  EXPECT_EQ(page->dictionary_card->ring->value(), 66);
  EXPECT_EQ(text(page->dictionary_card->secondary), "Переведено: 2 · осталось: 1");
  // Pending is the total less the translated entries, 3 - 2.
  EXPECT_EQ(text(page->summary_card->rows.at("pending")), "1");
  EXPECT_EQ(text(page->summary_card->rows.at("drawings")), "3");

  // Switching back to a plain value drops the segments.
  page->files_card->ring->set_value(140);
  EXPECT_TRUE(page->files_card->ring->segments().empty());
  // The value 140 is held to the top of the range, 100.
  EXPECT_EQ(page->files_card->ring->value(), 100);
}

// The output line joins a folder part and a structure part. In "alongside" mode both the path and
// the structure flag are ignored, as the third case shows by setting them.
TEST_F(ProjectPageTest, ProjectCardOutputLine) {
  struct Case {
    std::string mode, path;
    int structure;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"separate", "", 1, "Папка пока не выбрана · с сохранением структуры"},
      {"separate", "/out/eng", 0, "/out/eng · без структуры"},
      {"alongside", "/out/eng", 1, "Рядом с исходными файлами"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    DashboardData data;
    data.project_path = fs::path("/projects/Насос");
    // Starts from the defaults and changes just the three keys the line depends on, so the
    // settings stay complete.
    app::Json settings = app::DEFAULT_SETTINGS();
    settings["output_mode"] = c.mode;
    settings["output_path"] = c.path;
    settings["preserve_structure"] = c.structure;
    data.settings = settings;
    page->update_data(data);
    // The name is the last component of the project path, while the source line shows the path
    // whole.
    EXPECT_EQ(text(page->project_card->name), "Насос");
    EXPECT_EQ(text(page->project_card->source), "/projects/Насос");
    EXPECT_EQ(text(page->project_card->output), c.expected);
  }
}

// The analysis and translation states together decide both cards and the current step. Each row
// gives the inputs first, then the texts, the ring's value and the stage expected from them.
TEST_F(ProjectPageTest, RunStatesDriveTheCardsAndTheSteps) {
  struct Case {
    std::string analysis_state;
    int analysis_progress;
    bool analyzed;
    std::string translation_state;
    int translation_progress;
    std::string analysis_primary, analysis_centre, translation_primary, translation_secondary;
    int analysis_ring, stage;
  };
  // U+2161 is the Roman numeral two, whose two upright strokes read as a pause sign in the ring.
  const std::string paused_mark = "\u2161";
  // Some rows go against first guesses. An "incomplete" analysis at 50 keeps its ring at 50 and
  // stage 1, but a "failed" one at 70 drops to 0 and stage 0. With analyzed set, the card reads
  // 100% even for state "idle" and progress 0. A "failed" translation counts as finished when its
  // progress is 100 and as an error at 50.
  const std::vector<Case> cases = {
      {"paused", 40, false, "idle", 0, "Пауза", paused_mark, "Не запускался", "Ожидается анализ", 40, 1},
      {"loading", 0, false, "idle", 0, "Загрузка…", "…", "Не запускался", "Ожидается анализ", 0, 1},
      {"running", 55, false, "idle", 0, "55%", "55%", "Не запускался", "Ожидается анализ", 55, 1},
      {"pausing", 30, false, "idle", 0, "Ожидание…", "…", "Не запускался", "Ожидается анализ", 30, 1},
      {"incomplete", 50, false, "idle", 0, "Требует проверки", "!", "Не запускался", "Ожидается анализ", 50, 1},
      {"failed", 70, false, "idle", 0, "Ошибка", "!", "Не запускался", "Ожидается анализ", 0, 0},
      {"idle", 0, true, "idle", 0, "Завершён", "100%", "Не запускался", "Нажмите «Перевод»", 100, 1},
      {"completed", 100, true, "running", 20, "Завершён", "100%", "20%", "КОМПАС создаёт и проверяет копии документов",
       100, 2},
      // A translation's progress alone activates every step.
      {"idle", 0, true, "idle", 10, "Завершён", "100%", "Не запускался", "Нажмите «Перевод»", 100, 2},
      {"idle", 0, true, "failed", 100, "Завершён", "100%", "Завершён", "Обработка документов завершена", 100, 2},
      {"idle", 0, true, "failed", 50, "Завершён", "100%", "Ошибка", "Подробности сохранены в журнале", 100, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.analysis_state + " / " + c.translation_state + " " + std::to_string(c.translation_progress));
    DashboardData data;
    data.analysis_state = c.analysis_state;
    data.analysis_progress = c.analysis_progress;
    data.analyzed = c.analyzed;
    data.translation_state = c.translation_state;
    data.translation_progress = c.translation_progress;
    page->update_data(data);
    EXPECT_EQ(text(page->analysis_card->primary), c.analysis_primary);
    EXPECT_EQ(page->analysis_card->ring->shown_text().toStdString(), c.analysis_centre);
    EXPECT_EQ(page->analysis_card->ring->value(), c.analysis_ring);
    EXPECT_EQ(text(page->translation_card->primary), c.translation_primary);
    EXPECT_EQ(text(page->translation_card->secondary), c.translation_secondary);
    EXPECT_EQ(page->stepper->stage(), c.stage);
  }
}

// Makes paths such as /p/d0.cdw and /p/d1.cdw. Nothing is created on disk, and a count of 0 gives
// an empty list.
std::vector<fs::path> documents(const std::string& stem, int count, const std::string& extension) {
  std::vector<fs::path> out;
  for (int i = 0; i < count; ++i) out.push_back(fs::path("/p") / (stem + std::to_string(i) + extension));
  return out;
}

TEST(FilesPageTest, TableHeightsFollowTheSpecificationRows) {
  qt_test::ensure_application();
  struct Case {
    int spec_rows;
    bool natural;
  };
  // There are 8 drawings each time, so only the number of specifications decides whether their
  // table keeps its natural height or shares the space equally.
  for (const Case& c : {Case{3, true}, Case{6, false}, Case{0, true}}) {
    SCOPED_TRACE(c.spec_rows);
    app::ui::FilesPage page;
    // The page's size is fixed, because the height left for the two tables decides the outcome.
    page.resize(1100, 1400);
    page.show();
    page.set_files(documents("d", 8, ".cdw"), documents("s", c.spec_rows, ".spw"));
    QApplication::processEvents();
    // Called once the events are handled, so the tables are fitted to the laid-out page and not to
    // its size before showing.
    page.fit_tables();
    EXPECT_EQ(page.specs_title->count->text().toInt(), c.spec_rows);
    if (c.natural) {
      // A header of 40 and 35 for each row: 3 rows give 145. An empty table would come to 40 and
      // is raised to the minimum of 42.
      EXPECT_EQ(page.specs->height(), std::max(42, 40 + c.spec_rows * 35));
      EXPECT_GT(page.drawings->height(), page.specs->height());
    } else {
      // An odd height cannot be halved evenly, so a difference of one pixel is allowed.
      EXPECT_LE(std::abs(page.drawings->height() - page.specs->height()), 1) << "they share the height";
    }
  }
}

TEST(FilesPageTest, RowsAndDoubleClickOnlyOnThePath) {
  qt_test::ensure_application();
  app::ui::FilesPage page;
  page.set_files({"/p/a/Корпус.cdw", "/p/b.cdw"}, {"/p/Спецификация.spw"});
  ASSERT_EQ(page.drawings->rowCount(), 2);
  // Numbering starts at 1, so row index 1 shows "2".
  EXPECT_EQ(page.drawings->item(1, 0)->text().toStdString(), "2");
  // Column 1 carries the full path as item data and column 2 shows the file name alone.
  EXPECT_EQ(page.drawings->item(0, 1)->data(Qt::UserRole).toString().toStdString(), "/p/a/Корпус.cdw");
  EXPECT_EQ(page.drawings->item(0, 2)->text().toStdString(), "Корпус.cdw");
  std::vector<fs::path> activated;
  // Sender and receiver share a thread, so the lambda has already run when each emit below
  // returns.
  QObject::connect(&page, &app::ui::FilesPage::file_activated,
                   [&](const fs::path& path) { activated.push_back(path); });
  // Emitting the table's signal directly stands in for a mouse, so the page need not be shown.
  // Columns 0 and 2 must stay silent; only column 1 opens the file.
  emit page.specs->cellDoubleClicked(0, 0);
  emit page.specs->cellDoubleClicked(0, 2);
  EXPECT_TRUE(activated.empty());
  emit page.specs->cellDoubleClicked(0, 1);
  ASSERT_EQ(activated.size(), 1u);
  EXPECT_EQ(activated[0], fs::path("/p/Спецификация.spw"));
}

TEST(InformationPageTest, SectionsInOrderWithTheVersion) {
  qt_test::ensure_application();
  auto help = app::ui::help_page_sections();
  ASSERT_EQ(help.size(), 3u);
  EXPECT_EQ(help[0].first.toStdString(), "Быстрый старт");
  // Counts the list items in the section's markup, so adding or dropping a step of the quick start
  // changes this number.
  EXPECT_EQ(help[0].second.count("<li>"), 6);
  auto about = app::ui::about_page_sections("0.1.0");
  ASSERT_EQ(about.size(), 3u);
  EXPECT_TRUE(about[2].second.contains("0.1.0"));
  app::ui::InformationPage page("О программе", "Verlinde · версия 0.1.0", about);
  EXPECT_EQ(page.section_cards.size(), 3u);
}

TEST(ProjectWindowTest, WindowFeedsTheDashboardAndTheFilesPage) {
  qt_test::ensure_application();
  sqlite_test::TempFolder folder;
  fs::path project = folder / "Редуктор";
  // One drawing lies in a subfolder, so the counts below are right only if the scan goes down into
  // folders. One byte of content is enough for a file to be listed.
  fs::create_directories(project / "sub");
  sqlite_test::write_bytes(project / "a.cdw", "x");
  sqlite_test::write_bytes(project / "sub" / "b.cdw", "x");
  sqlite_test::write_bytes(project / "c.spw", "x");
  test_helpers::PromptLog prompts;
  // Queues the folder that choose_project receives in place of a dialog's answer.
  prompts.directories.push_back(project);
  app::MainWindow window(std::make_unique<app::AppDatabase>((folder / "app.sqlite3").string()),
                         std::make_unique<test_helpers::FakePrompts>(prompts));
  window.db->add_dictionary("Корпус", "Housing");
  // An entry without a translation still counts in the dictionary's total, which gives "2 записи".
  window.db->add_dictionary("Вал", "");
  ASSERT_TRUE(window.choose_project());
  EXPECT_EQ(text(window.project_page->project_card->name), "Редуктор");
  // The files card adds both kinds, 2 drawings and 1 specification, while the tables below list
  // them apart.
  EXPECT_EQ(text(window.project_page->files_card->primary), "3");
  EXPECT_EQ(text(window.project_page->dictionary_card->primary), "2 записи");
  EXPECT_EQ(window.files_page->drawings->rowCount(), 2);
  EXPECT_EQ(window.files_page->specs->rowCount(), 1);
  EXPECT_EQ(window.files_page->drawings_title->count->text().toStdString(), "2");
}

}  // namespace
