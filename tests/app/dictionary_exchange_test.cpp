// The dictionary's spelling marks in the cell editor and the grid once the
// checker is installed, and the workbook exchange through the window's dialogs.
#include <gtest/gtest.h>
#include <zip.h>

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextLayout>
#include <memory>
#include <string>
#include <vector>

#include "app/dictionary_io/dictionary_workbook.hpp"
#include "app/spelling/spelling.hpp"
#include "app/ui/spelling_highlighter.hpp"
#include "app/ui/theme.hpp"
#include "app/window/main_window.hpp"
#include "helpers/fake_prompts.hpp"
#include "helpers/qt_app.hpp"
#include "helpers/sqlite_test_support.hpp"
#include "platform/os/hunspell_spell_checker.hpp"

namespace {

namespace fs = std::filesystem;
using app::Json;
using app::ui::SpellingIssue;

// Built from the source folder, so the tests find the dictionary from whatever working directory
// they are started in. The expectations need it to know "Болт" and to lack "гаика", "шаиба" and
// "отв".
const fs::path kFixture = fs::path(VERLINDE_SOURCE_DIR) / "tests/fixtures/spelling";

// The spell-check marks of a block: (start, length) of each marked range.
std::vector<std::pair<int, int>> marks_of(const QTextBlock& block) {
  // A syntax highlighter puts its formats in the block's layout and not in the document's own
  // character formats, so the layout is where they are read. Other kinds of formatting are
  // skipped, and positions count from the start of the block.
  std::vector<std::pair<int, int>> marks;
  for (const auto& range : block.layout()->formats()) {
    if (range.format.underlineStyle() != QTextCharFormat::SpellCheckUnderline) continue;
    EXPECT_EQ(range.format.underlineColor(), QColor(app::ui::RED));
    marks.emplace_back(range.start, range.length);
  }
  return marks;
}

TEST(RussianSpellHighlighterTest, MarksEachBlocksWordsWithTheIgnoredValues) {
  qt_test::ensure_application();
  auto checker = std::make_shared<app::RussianSpellChecker>(std::make_unique<os::HunspellSpellChecker>(kFixture));
  ASSERT_TRUE(checker->available());
  // Keeps the ignored set of each call, which shows that the highlighter hands its current values
  // on to the provider.
  std::vector<std::set<QString>> asked;
  app::ui::SpellingIssueProvider provider = [&](const QString& text, const std::set<QString>& ignored) {
    asked.push_back(ignored);
    std::vector<SpellingIssue> issues;
    for (const auto& issue : checker->issues(text, QStringList(ignored.begin(), ignored.end())))
      issues.push_back({static_cast<int>(issue.start), static_cast<int>(issue.length), issue.word});
    return issues;
  };
  // Both the set and the lambda that returns it stay tied to this local: the highlighter asks
  // through the lambda, so a later change to the set is seen without building a new highlighter.
  std::set<QString> ignored = {"отв."};
  QPlainTextEdit editor;  // as the Russian cell's editor
  QTextDocument& document = *editor.document();
  auto* highlighter = new app::ui::RussianSpellHighlighter(&document, provider, [&] { return ignored; });
  editor.setPlainText("Болт гаика\nотв шаиба");
  // "гаика" follows "Болт" and a space, hence start 5 and length 5. In the second block "шаиба"
  // starts at 4, although its position in the whole document is 15. "отв" has no mark even though
  // the ignored value is written with a full stop.
  EXPECT_EQ(marks_of(document.findBlockByNumber(0)), (std::vector<std::pair<int, int>>{{5, 5}}));
  EXPECT_EQ(marks_of(document.findBlockByNumber(1)), (std::vector<std::pair<int, int>>{{4, 5}}));
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), ignored);

  ignored.clear();  // the abbreviation is gone: "отв" is marked again
  // Changing the set alone tells the highlighter nothing. Without this call the marks from the
  // last text change would stay.
  highlighter->rehighlight();
  EXPECT_EQ(marks_of(document.findBlockByNumber(1)), (std::vector<std::pair<int, int>>{{0, 3}, {4, 5}}));
}

TEST(RussianSpellHighlighterTest, InstalledCheckerMarksTheGridAndTheRussianEditorOnly) {
  qt_test::ensure_application();
  auto checker = std::make_shared<app::RussianSpellChecker>(std::make_unique<os::HunspellSpellChecker>(kFixture));
  // The lambda holds the shared pointer by value, so the checker lives for as long as the provider
  // is installed.
  app::ui::install_russian_spelling([checker](const QString& text, const std::set<QString>& ignored) {
    std::vector<SpellingIssue> issues;
    for (const auto& issue : checker->issues(text, QStringList(ignored.begin(), ignored.end())))
      issues.push_back({static_cast<int>(issue.start), static_cast<int>(issue.length), issue.word});
    return issues;
  });
  // The provider and the editor hook outlast a single table, so they are cleared in a destructor,
  // which also runs when an ASSERT leaves the test early. Being declared before the table, it runs
  // after the table is gone.
  struct Uninstall {
    ~Uninstall() {
      app::ui::set_default_spelling_issue_provider({});
      app::ui::set_spelling_editor_hook({});
    }
  } uninstall;
  app::ui::DictionaryTable table;
  table.load_rows(Json::array({Json{{"id", 1}, {"source_ru", "Болт гаика"}, {"target_en", "Bolt"}}}));
  QModelIndex source = table.model()->index(0, 0);
  // Only the misspelled word may be listed: the full stop directly after "гаика" closes the list.
  EXPECT_NE(table.model()->data(source, Qt::ToolTipRole).toString().indexOf("Возможные опечатки: гаика."), -1);

  table.resize(800, 300);
  QStyleOptionViewItem option;
  // The delegate is asked directly, so no cell has to be opened in the view. The pointers are
  // declared after the table and destroyed before it, which means a parent link to the table
  // cannot delete the editors twice.
  std::unique_ptr<QWidget> russian(table.delegate->createEditor(&table, option, source));
  std::unique_ptr<QWidget> english(table.delegate->createEditor(&table, option, table.model()->index(0, 1)));
  ASSERT_TRUE(russian && english);
  auto highlighters = [](QWidget* editor) {
    int count = 0;
    // findChildren descends through the whole object tree, so a highlighter whose parent is the
    // editor's document is counted too.
    for (auto* highlighter : editor->findChildren<QSyntaxHighlighter*>())
      if (dynamic_cast<app::ui::RussianSpellHighlighter*>(highlighter)) ++count;
    return count;
  };
  EXPECT_EQ(highlighters(russian.get()), 1);
  EXPECT_EQ(highlighters(english.get()), 0);
}

// Each test gets a window over its own in-memory database with two entries, one of them
// untranslated. The prompts log scripts the dialogs' answers and records what was shown. It is
// declared before the window and so outlives it.
class WorkbookWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_test::ensure_application();
    window = std::make_unique<app::MainWindow>(std::make_unique<app::AppDatabase>(app::MEMORY_DATABASE),
                                               std::make_unique<test_helpers::FakePrompts>(prompts));
    window->db->add_dictionary("Корпус", "Housing");
    window->db->add_dictionary("Крышка", "");
    // The entries went straight into the database, so the page has to be told to load them.
    window->refresh_dictionary();
  }
  // Logs come newest first, so element 0 is the record of the action just taken.
  Json last_log() { return window->db->logs(std::nullopt)[0]; }
  int grid_rows() { return window->dictionary_page->table->model()->rowCount(); }

  sqlite_test::TempFolder folder;
  test_helpers::PromptLog prompts;
  std::unique_ptr<app::MainWindow> window;
};

TEST_F(WorkbookWindowTest, ExportAndImportGoThroughTheDialogsAndTheLog) {
  auto* page = window->dictionary_page;
  EXPECT_TRUE(page->import_button->isEnabled());
  EXPECT_TRUE(page->export_button->isEnabled());

  // The chosen name ends in .txt on purpose: the suffix is replaced and not appended, giving
  // dictionary.xlsx.
  prompts.save_names = {folder / "dictionary.txt"};
  // Emitting the page's signal also tests its connection to the window, which a direct call to the
  // handler would bypass.
  emit page->export_requested();
  EXPECT_EQ(prompts.titles.back(), "Экспорт словаря");
  EXPECT_EQ(prompts.default_suffixes.back(), "xlsx");
  fs::path book = folder / "dictionary.xlsx";
  ASSERT_TRUE(fs::exists(book)) << "the suffix becomes .xlsx";
  EXPECT_EQ(last_log()["message"], "Словарь экспортирован: dictionary.xlsx.");

  window->db->add_dictionary("Вал", "Shaft");  // not in the workbook; the import leaves it
  // Leaves one row in the grid before the import, so the three rows expected below can only appear
  // if the filter no longer applies.
  window->dictionary_page->search->setText("Корпус");
  prompts.open_names = {book};
  emit page->import_requested();
  EXPECT_EQ(prompts.titles.back(), "Импорт словаря");
  EXPECT_EQ(last_log()["level"], "Информация");
  EXPECT_EQ(last_log()["category"], "Словарь");
  // Both workbook rows match entries already stored, so they count as updated. "Вал" is not in the
  // book and appears in none of the counts.
  EXPECT_EQ(last_log()["message"], "Импорт Excel: добавлено 0, обновлено 2, вариантов 0, пропущено 0.");
  EXPECT_EQ(grid_rows(), 3) << "the grid shows every entry after an import";

  // An empty list of names plays the cancelled dialog. The newest log record must still be the
  // import's.
  prompts.save_names.clear();
  emit page->export_requested();  // a cancelled dialog does nothing
  EXPECT_EQ(last_log()["message"], "Импорт Excel: добавлено 0, обновлено 2, вариантов 0, пропущено 0.");
}

// A workbook whose sheet unpacks beyond the reader's bound: a few kilobytes of spaces.
fs::path oversized_workbook(app::AppDatabase& database, const fs::path& path) {
  // Starts from a real export, so every other part of the workbook stays valid and the sheet's
  // size is the only thing to refuse.
  app::export_dictionary_workbook(database, path);
  // 65 << 20 is 68157440 spaces, or 65 MiB, which deflate shrinks to far below the 1 MiB checked
  // at the end.
  const std::string sheet = "<worksheet><sheetData>" + std::string(65U << 20, ' ') + "</sheetData></worksheet>";
  int error = 0;
  zip_t* zip = zip_open(path.string().c_str(), 0, &error);
  EXPECT_NE(zip, nullptr);
  if (!zip) return path;
  // The last argument 0 leaves the buffer with the caller and libzip does not copy it. The data is
  // read in zip_close, so the string must live until then.
  zip_source_t* source = zip_source_buffer(zip, sheet.data(), sheet.size(), 0);
  // Without the overwrite flag libzip refuses to add a second entry under an existing name.
  EXPECT_GE(zip_file_add(zip, "xl/worksheets/sheet1.xml", source, ZIP_FL_OVERWRITE), 0);
  EXPECT_EQ(zip_close(zip), 0);
  EXPECT_LT(fs::file_size(path), 1U << 20);
  return path;
}

TEST_F(WorkbookWindowTest, UnreadableOrUnwritableWorkbooksGetABoxAndAnErrorAndChangeNothing) {
  fs::path corrupt = folder / "broken.xlsx";
  sqlite_test::write_bytes(corrupt, "not a workbook");
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {corrupt, "Не удалось прочитать книгу Excel «broken.xlsx»: файл не является книгой Excel (архивом ZIP)."},
      {oversized_workbook(*window->db, folder / "oversized.xlsx"),
       "Не удалось прочитать книгу Excel «oversized.xlsx»: книга распаковывается в слишком большой объём."},
  };
  // One string holds all rows, so any added, removed or altered entry shows up in the comparison
  // after each failure.
  std::string before = window->db->dictionary_rows().dump();
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path.filename().string());
    prompts.open_names = {path};
    // Cleared for each case, so a size of 1 means exactly one box for this failure.
    prompts.messages.clear();
    window->import_dictionary();
    EXPECT_EQ(prompts.titles.back(), "Импорт словаря");
    ASSERT_EQ(prompts.messages.size(), 1U);
    EXPECT_EQ(prompts.messages.back(), message);
    EXPECT_EQ(last_log()["level"], "Ошибка");
    EXPECT_EQ(last_log()["category"], "Словарь");
    EXPECT_EQ(last_log()["message"], message);
    EXPECT_EQ(window->db->dictionary_rows().dump(), before);
  }

  // The target's folder is a file: the export fails and the existing workbook-to-be is not touched.
  fs::path blocker = folder / "blocker";
  sqlite_test::write_bytes(blocker, "keep me");
  // A path below a regular file cannot be created even by a privileged user, unlike one in a
  // read-only folder.
  prompts.save_names = {blocker / "dictionary.xlsx"};
  prompts.messages.clear();
  window->export_dictionary();
  EXPECT_EQ(prompts.titles.back(), "Экспорт словаря");
  // Here the box's text is not compared, only that there was exactly one.
  ASSERT_EQ(prompts.messages.size(), 1u);
  EXPECT_EQ(last_log()["level"], "Ошибка");
  EXPECT_EQ(sqlite_test::read_bytes(blocker), "keep me");
}

}  // namespace
