// The dictionary page: the end-punctuation warning, the sort order, Enter in
// the cell editor storing one new entry once the editor has closed, a refused
// edit kept as a draft across a restart, and deleting through the question.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/ui/dictionary_grid.hpp"
#include "app/window/main_window.hpp"
#include "helpers/fake_prompts.hpp"
#include "helpers/qt_app.hpp"
#include "helpers/sqlite_test_support.hpp"
#include "helpers/window_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using app::Json;

// Delivers the key press synchronously and without any text, so it suits Enter and other command
// keys. Letters go in through type() instead.
void press(QWidget* widget, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QKeyEvent event(QEvent::KeyPress, key, modifiers);
  QApplication::sendEvent(widget, &event);
}
void type(QPlainTextEdit* editor, const QString& text) { editor->insertPlainText(text); }
using app::ui::dictionary_punctuation_warning;

TEST(DictionaryPunctuationTest, WarningsAsATable) {
  qt_test::ensure_application();
  struct Case {
    QString source, target;
    std::string expected;
  };
  // The set is in lower case and may hold a "*", while the texts come as a user would write them.
  // "Сб. дет." ends in the separate word "дет.", so its full stop belongs to the abbreviation and
  // is not punctuation. "Поедет." ends in the same four characters, but a letter stands before
  // them.
  const std::set<QString> abbreviations = {"дет.", "шт*."};
  // Spaces at the end are skipped, so "Shaft?!  " still yields "?!", and a text that is blank on
  // either side gives no warning. The whole run of marks is compared: "..." differs from ".". In
  // the last expected text the first of the two closing dots is the English mark and the second
  // ends the sentence.
  const std::vector<Case> cases = {
      {"Корпус.", "Housing", "Проверьте конечную пунктуацию: в русском — ., в английском — нет."},
      {"Сб. дет.", "Assembly of parts", ""},  // ends with a whole abbreviation
      // A longer word that merely ends in the abbreviation's letters.
      {"Поедет.", "Will go", "Проверьте конечную пунктуацию: в русском — ., в английском — нет."},
      {"Внимание!", "Attention!", ""},
      {"Корпус.", "", ""},
      {"  ", "Housing.", ""},
      {"Вал  ", "Shaft?!  ", "Проверьте конечную пунктуацию: в русском — нет, в английском — ?!."},
      {"10 ШТ.", "10 pcs", ""},  // the folded abbreviation without its "*"
      {"Конец...", "End.", "Проверьте конечную пунктуацию: в русском — ..., в английском — .."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.toStdString() + " / " + c.target.toStdString());
    EXPECT_EQ(dictionary_punctuation_warning(c.source, c.target, abbreviations).toStdString(), c.expected);
  }
}

TEST(DictionarySortTest, CaseAndYoFoldTogether) {
  EXPECT_EQ(app::ui::dictionary_sort_key("Ёлка"), app::ui::dictionary_sort_key("елка"));
  EXPECT_EQ(app::ui::dictionary_sort_key("ВАЛ"), app::ui::dictionary_sort_key("вал"));
  // By code point "ё" (U+0451) comes after "ж" (U+0436), so an unfolded comparison would put "жук"
  // first.
  EXPECT_TRUE(app::ui::dictionary_item_less("ёж", "жук"));
  // Texts with equal keys are not less than each other, which a sort needs from its comparison.
  EXPECT_FALSE(app::ui::dictionary_item_less("Ёж", "еж"));
}

// The grid over shared rows: its order is the folded texts' order (equal
// texts keep the order they had, the store's after a load), an edit leaves the
// shared rows alone, and a view of the rows already shown resets nothing.
TEST(DictionaryGridViewTest, SortsSharedRowsByTheirFoldedTextsAndNeverChangesThem) {
  qt_test::ensure_application();
  // Ids are one higher than the positions in the vector. load_view takes positions, while the
  // checks read ids.
  auto rows = std::make_shared<std::vector<app::DictionaryRow>>();
  const std::vector<std::pair<QString, QString>> texts = {{"вал", "b"}, {"Ёж", "a"}, {"Болт", "e"},
                                                          {"ВАЛ", "c"}, {"еж", "f"}, {"Гайка", "d"}};
  for (std::size_t i = 0; i < texts.size(); ++i)
    rows->push_back({static_cast<std::int64_t>(i + 1), texts[i].first, texts[i].second, "", "", ""});
  // A provider that finds nothing keeps spelling out of this test.
  app::ui::DictionaryTable table(
      [](const QString&, const std::set<QString>&) { return std::vector<app::ui::SpellingIssue>{}; });
  // Reads through the sorting model, so the ids come in the order the user sees.
  const auto shown_ids = [&] {
    std::vector<qlonglong> ids;
    for (int row = 0; row < table.sorted->rowCount(); ++row)
      ids.push_back(table.sorted->index(row, 0).data(Qt::UserRole).toLongLong());
    return ids;
  };
  int resets = 0;
  // Counts full resets of the underlying model. Sorting and editing must not add to them.
  QObject::connect(table.model_rows, &QAbstractItemModel::modelReset, [&] { ++resets; });

  table.load_view({rows, {0, 1, 2, 3, 4, 5}});
  // Болт, then вал and ВАЛ, Гайка, then Ёж and еж. Each equal pair keeps its order in the vector:
  // 1 before 4, and 2 before 5.
  EXPECT_EQ(shown_ids(), (std::vector<qlonglong>{3, 1, 4, 6, 2, 5}));
  table.load_view({rows, {0, 1, 2, 3, 4, 5}});
  EXPECT_EQ(resets, 1) << "the same rows again: no reset";
  table.load_view({rows, {1, 3, 5}});
  // Positions 1, 3 and 5 are ids 2, 4 and 6, sorted as ВАЛ, Гайка, Ёж.
  EXPECT_EQ(shown_ids(), (std::vector<qlonglong>{4, 6, 2}));
  EXPECT_EQ(resets, 2);

  struct Case {
    const char* name;
    int column;
    Qt::SortOrder order;
    std::vector<qlonglong> ids;
  };
  // Brings back all six rows, which is the third reset.
  table.load_view({rows, {0, 1, 2, 3, 4, 5}});
  // The order of the cases matters, because equal texts keep the order left by the sort before.
  // English descending leaves 5 before 2 and 4 before 1, so Russian descending gives 5, 2, 6, 4,
  // 1, 3. Russian ascending keeps those pairs and ends in 3, 4, 1, 6, 5, 2 and not in the order
  // first loaded.
  for (const Case& c : {Case{"English ascending", 1, Qt::AscendingOrder, {2, 1, 4, 6, 3, 5}},
                        Case{"English descending", 1, Qt::DescendingOrder, {5, 3, 6, 4, 1, 2}},
                        Case{"Russian descending", 0, Qt::DescendingOrder, {5, 2, 6, 4, 1, 3}},
                        Case{"Russian ascending", 0, Qt::AscendingOrder, {3, 4, 1, 6, 5, 2}}}) {
    SCOPED_TRACE(c.name);
    table.sortByColumn(c.column, c.order);
    EXPECT_EQ(shown_ids(), c.ids);
  }

  // The current row and the selection stay with their entry through a sort.
  table.setCurrentIndex(table.sorted->index(0, 0));  // id 3
  // Moves id 3 from row 0 to row 1, and the sort after it brings it back to row 0. The current
  // index has to follow both times.
  table.sortByColumn(1, Qt::DescendingOrder);
  EXPECT_EQ(table.currentIndex().data(Qt::UserRole).toLongLong(), 3);
  EXPECT_EQ(table.selected_entry_ids(), std::vector<std::int64_t>{3});
  table.sortByColumn(0, Qt::AscendingOrder);
  EXPECT_EQ(table.currentIndex().row(), 0);

  // An edited row sorts by its new text among the shared rows; the shared rows keep theirs.
  const int gaika = [&] {
    for (int row = 0; row < table.sorted->rowCount(); ++row)
      if (table.sorted->index(row, 0).data().toString() == "Гайка") return row;
    return -1;
  }();
  ASSERT_GE(gaika, 0);
  // The edit goes through the sorting model, as one made in the view would, and lands in a copy
  // held by the grid.
  ASSERT_TRUE(table.sorted->setData(table.sorted->index(gaika, 0), "Арка", Qt::EditRole));
  table.sortByColumn(0, Qt::AscendingOrder);
  // "Арка" takes id 6 from fourth place to first. The other five keep their order.
  EXPECT_EQ(shown_ids(), (std::vector<qlonglong>{6, 3, 4, 1, 5, 2}));
  EXPECT_EQ((*rows)[5].source.toStdString(), "Гайка");
  // The message must come back exactly as given, braces included.
  table.set_draft_error(2, "Поле {d}");
  const int hedgehog = static_cast<int>(shown_ids().size()) - 1;  // id 2, last
  EXPECT_EQ(table.sorted->index(hedgehog, 0).data(app::ui::DICTIONARY_DRAFT_ERROR_ROLE).toString().toStdString(),
            "Поле {d}");
  EXPECT_TRUE(table.sorted->index(hedgehog, 0).data(Qt::BackgroundRole).isValid()) << "a draft's ground";
  EXPECT_TRUE((*rows)[1].draft_error.isEmpty());
  // A reload drops the grid's own copies: the shared rows show again.
  table.load_view({rows, {0, 1, 2, 3, 4, 5}});
  // The same positions in the same vector were already shown, yet this load does reset, because
  // the grid held an edited row and a draft of its own. It is the fourth, after the first load,
  // the three-row view and the return to six rows.
  EXPECT_EQ(resets, 4);
  EXPECT_EQ(shown_ids(), (std::vector<qlonglong>{3, 1, 4, 6, 2, 5}));
}

// The spelling of a text is checked once however often its row is painted or reloaded.
TEST(DictionaryGridViewTest, ChecksTheSpellingOfATextOnce) {
  qt_test::ensure_application();
  std::map<QString, int> checks;
  app::ui::MultilineDictionaryDelegate delegate(nullptr, [&](const QString& text, const std::set<QString>&) {
    ++checks[text];
    // Marks the first three letters of whatever text it gets, so each answer can be traced back to
    // its text.
    return std::vector<app::ui::SpellingIssue>{{0, 3, text.left(3)}};
  });
  // Three rounds over two texts make six requests, but the provider may be asked only once for
  // each text.
  for (int round = 0; round < 3; ++round)
    for (const QString text : {"Валл", "Гайкка"}) {
      const auto issues = delegate.spelling_issues(text);
      ASSERT_EQ(issues.size(), 1u);
      EXPECT_EQ(issues[0].word, text.left(3));
    }
  EXPECT_EQ(checks, (std::map<QString, int>{{"Валл", 1}, {"Гайкка", 1}}));
  // A stored result depends on the ignored words, so changing them must discard it: the count for
  // "Валл" goes from 1 to 2.
  delegate.set_ignored_values({"Вал"});  // other ignored words: checked anew
  delegate.spelling_issues("Валл");
  EXPECT_EQ(checks["Валл"], 2);
}

// Runs the window over a database file and not one in memory, so that a test can close the window,
// open another and find what was stored.
class DictionaryWindowTest : public test_helpers::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    open_window();
  }
  // The old window is destroyed before another opens the same file, so nothing held only in its
  // memory can reach the new one. This method hides the fixture's own of the same name, hence the
  // qualified call.
  void open_window() {
    window.reset();
    WindowFixture::open_window(database.string());
    window->show();
    window->navigate("dictionary");
  }
  app::ui::DictionaryTable* table() { return window->dictionary_page->table; }
  // The view's row holding the Russian text.
  int row_of(const QString& source) {
    for (int row = 0; row < table()->sorted->rowCount(); ++row)
      if (table()->sorted->index(row, 0).data().toString() == source) return row;
    return -1;
  }
  // The index must come from the sorting model, which is the one the view shows. The result is
  // null when the cell has no text editor open.
  QPlainTextEdit* editor_at(const QModelIndex& index) {
    return qobject_cast<QPlainTextEdit*>(table()->indexWidget(index));
  }

  fs::path database = folder / "app.sqlite3";
};

TEST_F(DictionaryWindowTest, EnterStoresOneNewEntryOnceTheEditorHasClosed) {
  window->db->add_dictionary("Шестерня", "Gear");
  window->db->add_dictionary("Болт", "Bolt");
  window->refresh_dictionary();
  table()->add_empty_row();
  QModelIndex cell = table()->currentIndex();
  QPlainTextEdit* editor = editor_at(cell);
  ASSERT_NE(editor, nullptr) << "the new row's editor is open";
  EXPECT_EQ(editor->toolTip().toStdString(), "Enter — сохранить · Ctrl+Enter — новая строка");
  type(editor, "Вал");
  press(editor, Qt::Key_Return, Qt::ControlModifier);
  type(editor, "ведомый");
  EXPECT_EQ(editor->toPlainText().toStdString(), "Вал\nведомый") << "Ctrl+Enter breaks the line";
  press(editor, Qt::Key_Return);
  // Enter only schedules the saving. Storing reloads the grid, and that must not happen while the
  // editor is still handing over its value.
  EXPECT_EQ(window->db->dictionary_count().first, 2) << "nothing is stored from inside the change";
  // Runs the scheduled saving. The count then rises by exactly one, so closing the editor does not
  // store the entry a second time.
  QApplication::processEvents();
  EXPECT_EQ(window->db->dictionary_count().first, 3);
  ASSERT_EQ(table()->sorted->rowCount(), 3);
  // Sorted by the Russian column: Болт, Вал…, Шестерня.
  EXPECT_EQ(table()->sorted->index(1, 0).data().toString().toStdString(), "Вал\nведомый");
  EXPECT_TRUE(table()->sorted->index(1, 0).data(Qt::UserRole).isValid()) << "the reloaded row has its id";
  EXPECT_EQ(window->dictionary_page->total_stat->value->text().toStdString(), "3");

  // A row is as high as its lines need, at least 27 pixels.
  table()->fit_visible_rows();
  // With a line spacing of 16, one line needs 16 + 10 = 26 and is raised to 27, while the two-line
  // row gets 2 * 16 + 10 = 42.
  int spacing = QFontMetrics(table()->font()).lineSpacing();
  EXPECT_EQ(table()->rowHeight(0), std::max(27, spacing + 10));
  EXPECT_EQ(table()->rowHeight(1), std::max(27, 2 * spacing + 10));
}

TEST_F(DictionaryWindowTest, RefusedEditBecomesADraftThatSurvivesAReopening) {
  window->db->add_dictionary("Корпус", "Housing");
  auto second = window->db->add_dictionary("Крышка", "Cover");
  window->refresh_dictionary();
  int row = row_of("Крышка");
  ASSERT_GE(row, 0);
  // The new text is already the Russian text of the first entry, so the store refuses it. setData
  // still returns true, because the grid keeps the text as a draft.
  ASSERT_TRUE(table()->sorted->setData(table()->sorted->index(row, 0), "Корпус", Qt::EditRole));
  // Both cells of the row carry the draft's colour, although only the Russian one was edited.
  auto check_draft = [&](int draft_row) {
    QModelIndex source = table()->sorted->index(draft_row, 0);
    QModelIndex target = table()->sorted->index(draft_row, 1);
    EXPECT_EQ(source.data(Qt::BackgroundRole).value<QColor>(), QColor("#FFDFA8"));
    EXPECT_EQ(target.data(Qt::BackgroundRole).value<QColor>(), QColor("#FFDFA8"));
    EXPECT_TRUE(source.data(Qt::ToolTipRole).toString().startsWith("Несохранённый черновик: "));
    EXPECT_FALSE(source.data(app::ui::DICTIONARY_DRAFT_ERROR_ROLE).toString().isEmpty());
  };
  int draft_row = -1;
  // Searched by id, since both rows now read "Корпус" and row_of could return the wrong one.
  for (int r = 0; r < table()->sorted->rowCount(); ++r)
    if (table()->sorted->index(r, 0).data(Qt::UserRole).toLongLong() == second) draft_row = r;
  ASSERT_GE(draft_row, 0);
  check_draft(draft_row);
  Json logs = window->db->logs(std::nullopt);
  EXPECT_EQ(logs[0]["level"], "Предупреждение");
  // rfind with position 0 tests for a prefix. The reason that follows the colon is not compared.
  EXPECT_EQ(
      logs[0]["message"].get<std::string>().rfind("Сохранён черновик записи #" + std::to_string(second) + ": ", 0), 0u);

  // From here on the draft can only come from the database file.
  open_window();
  int reopened = -1;
  for (int r = 0; r < table()->sorted->rowCount(); ++r)
    if (table()->sorted->index(r, 0).data(Qt::UserRole).toLongLong() == second) reopened = r;
  ASSERT_GE(reopened, 0);
  EXPECT_EQ(table()->sorted->index(reopened, 0).data().toString().toStdString(), "Корпус") << "the refused text";
  check_draft(reopened);

  // A stored edit clears the mark.
  ASSERT_TRUE(table()->sorted->setData(table()->sorted->index(reopened, 0), "Крышка люка", Qt::EditRole));
  EXPECT_TRUE(table()->sorted->index(reopened, 0).data(app::ui::DICTIONARY_DRAFT_ERROR_ROLE).toString().isEmpty());
  EXPECT_FALSE(table()->sorted->index(reopened, 0).data(Qt::BackgroundRole).isValid());
}

TEST_F(DictionaryWindowTest, GroundsOfTheEnglishCell) {
  window->db->add_dictionary("Пусто", "");
  window->db->add_dictionary("Точка.", "Dot");
  window->db->add_dictionary("Ровно", "Even");
  window->refresh_dictionary();
  // Asks for the ground of column 1, the English cell, in the row found by its Russian text.
  auto ground = [&](const QString& source) {
    return table()->sorted->index(row_of(source), 1).data(Qt::BackgroundRole);
  };
  // A missing translation has its own colour, differing punctuation has another, and an ordinary
  // pair returns no value, which leaves the view's default ground.
  EXPECT_EQ(ground("Пусто").value<QColor>(), QColor("#FFF8E8"));
  EXPECT_EQ(ground("Точка.").value<QColor>(), QColor("#FFF0D6"));
  EXPECT_FALSE(ground("Ровно").isValid());
}

// Typing in the search box: the grid shows the hits in the grid's order, the
// counts stay those of the whole dictionary, and a change of the store shows
// at the next keystroke.
TEST_F(DictionaryWindowTest, SearchShowsItsHitsAndTheCountsOfTheWholeDictionary) {
  // These entries go into the store with no refresh, so the searches below have to pick them up
  // themselves.
  window->db->add_dictionary("Вал ступенчатый", "Stepped shaft");
  window->db->add_dictionary("вал", "");
  window->db->add_dictionary("Гайка", "Nut");
  auto* page = window->dictionary_page;
  const auto shown = [&] {
    std::vector<std::string> texts;
    for (int row = 0; row < table()->sorted->rowCount(); ++row)
      texts.push_back(table()->sorted->index(row, 0).data().toString().toStdString());
    return texts;
  };
  const auto counts = [&] {
    return std::vector<std::string>{page->total_stat->value->text().toStdString(),
                                    page->translated_stat->value->text().toStdString(),
                                    page->untranslated_stat->value->text().toStdString()};
  };
  struct Case {
    const char* search;
    std::vector<std::string> rows;
  };
  // "ВАЛ" matches whatever the case and "shaft" matches the English column. The empty search comes
  // after one without hits, so clearing the box is a real change of text and must bring all rows
  // back.
  for (const Case& c : {Case{"ВАЛ", {"вал", "Вал ступенчатый"}}, Case{"shaft", {"Вал ступенчатый"}},
                        Case{"нет такого", {}}, Case{"", {"вал", "Вал ступенчатый", "Гайка"}}}) {
    SCOPED_TRACE(c.search);
    page->search->setText(QString::fromUtf8(c.search));
    EXPECT_EQ(shown(), c.rows);
    // Three entries, of which only "вал" lacks a translation: 3, 2 and 1, whatever the search
    // shows.
    EXPECT_EQ(counts(), (std::vector<std::string>{"3", "2", "1"}));
  }
  page->search->setText("гайк");
  // Added between two searches where the second narrows the first. Filtering only the earlier hits
  // would miss "Гайка М6".
  window->db->add_dictionary("Гайка М6", "Nut M6");
  page->search->setText("гайка");
  EXPECT_EQ(shown(), (std::vector<std::string>{"Гайка", "Гайка М6"}));
  EXPECT_EQ(counts(), (std::vector<std::string>{"4", "3", "1"}));
}

TEST_F(DictionaryWindowTest, DeletionAsksAndNoKeepsTheEntries) {
  window->db->add_dictionary("Гайка", "Nut");
  window->refresh_dictionary();
  // With nothing selected, the request ends in a log record and the dictionary stays as it was.
  window->delete_dictionary_rows();
  EXPECT_EQ(window->db->logs(std::nullopt)[0]["message"], "Для удаления выберите одну или несколько записей.");
  table()->selectRow(0);
  EXPECT_TRUE(window->dictionary_page->delete_button->isEnabled());
  prompts.answer_yes = false;
  window->delete_dictionary_rows();
  EXPECT_EQ(prompts.titles.back(), "Удаление записей");
  EXPECT_EQ(window->db->dictionary_count().first, 1);
  prompts.answer_yes = true;
  // The row is not selected again: the refused deletion must have left the selection in place.
  window->delete_dictionary_rows();
  EXPECT_EQ(window->db->dictionary_count().first, 0);
  EXPECT_EQ(window->db->logs(std::nullopt)[0]["message"], "Удалено записей: 1.");
}

}  // namespace
