// The dictionary page: the end-punctuation warning, the sort order, Enter in
// the cell editor storing one new entry once the editor has closed, a refused
// edit kept as a draft across a restart, and deleting through the question.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <memory>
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
  const std::set<QString> abbreviations = {"дет.", "шт*."};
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
  EXPECT_TRUE(app::ui::dictionary_item_less("ёж", "жук"));
  EXPECT_FALSE(app::ui::dictionary_item_less("Ёж", "еж"));
}

class DictionaryWindowTest : public test_helpers::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    open_window();
  }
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
  EXPECT_EQ(window->db->dictionary_count().first, 2) << "nothing is stored from inside the change";
  QApplication::processEvents();
  EXPECT_EQ(window->db->dictionary_count().first, 3);
  ASSERT_EQ(table()->sorted->rowCount(), 3);
  // Sorted by the Russian column: Болт, Вал…, Шестерня.
  EXPECT_EQ(table()->sorted->index(1, 0).data().toString().toStdString(), "Вал\nведомый");
  EXPECT_TRUE(table()->sorted->index(1, 0).data(Qt::UserRole).isValid()) << "the reloaded row has its id";
  EXPECT_EQ(window->dictionary_page->total_stat->value->text().toStdString(), "3");

  // A row is as high as its lines need, at least 27 pixels.
  table()->fit_visible_rows();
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
  ASSERT_TRUE(table()->sorted->setData(table()->sorted->index(row, 0), "Корпус", Qt::EditRole));
  auto check_draft = [&](int draft_row) {
    QModelIndex source = table()->sorted->index(draft_row, 0);
    QModelIndex target = table()->sorted->index(draft_row, 1);
    EXPECT_EQ(source.data(Qt::BackgroundRole).value<QColor>(), QColor("#FFDFA8"));
    EXPECT_EQ(target.data(Qt::BackgroundRole).value<QColor>(), QColor("#FFDFA8"));
    EXPECT_TRUE(source.data(Qt::ToolTipRole).toString().startsWith("Несохранённый черновик: "));
    EXPECT_FALSE(source.data(app::ui::DICTIONARY_DRAFT_ERROR_ROLE).toString().isEmpty());
  };
  int draft_row = -1;
  for (int r = 0; r < table()->sorted->rowCount(); ++r)
    if (table()->sorted->index(r, 0).data(Qt::UserRole).toLongLong() == second) draft_row = r;
  ASSERT_GE(draft_row, 0);
  check_draft(draft_row);
  Json logs = window->db->logs(std::nullopt);
  EXPECT_EQ(logs[0]["level"], "Предупреждение");
  EXPECT_EQ(
      logs[0]["message"].get<std::string>().rfind("Сохранён черновик записи #" + std::to_string(second) + ": ", 0), 0u);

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
  auto ground = [&](const QString& source) {
    return table()->sorted->index(row_of(source), 1).data(Qt::BackgroundRole);
  };
  EXPECT_EQ(ground("Пусто").value<QColor>(), QColor("#FFF8E8"));
  EXPECT_EQ(ground("Точка.").value<QColor>(), QColor("#FFF0D6"));
  EXPECT_FALSE(ground("Ровно").isValid());
}

TEST_F(DictionaryWindowTest, DeletionAsksAndNoKeepsTheEntries) {
  window->db->add_dictionary("Гайка", "Nut");
  window->refresh_dictionary();
  window->delete_dictionary_rows();
  EXPECT_EQ(window->db->logs(std::nullopt)[0]["message"], "Для удаления выберите одну или несколько записей.");
  table()->selectRow(0);
  EXPECT_TRUE(window->dictionary_page->delete_button->isEnabled());
  prompts.answer_yes = false;
  window->delete_dictionary_rows();
  EXPECT_EQ(prompts.titles.back(), "Удаление записей");
  EXPECT_EQ(window->db->dictionary_count().first, 1);
  prompts.answer_yes = true;
  window->delete_dictionary_rows();
  EXPECT_EQ(window->db->dictionary_count().first, 0);
  EXPECT_EQ(window->db->logs(std::nullopt)[0]["message"], "Удалено записей: 1.");
}

}  // namespace
