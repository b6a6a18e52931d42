// The abbreviations page through the window: a duplicate keeps the typed
// value, a new abbreviation clears a dictionary punctuation warning at once,
// a full-form edit and a refused rename, candidates accepted and rejected.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>
#include <string>

#include "app/window/main_window.hpp"
#include "helpers/fake_prompts.hpp"
#include "helpers/qt_app.hpp"
#include "helpers/sqlite_test_support.hpp"
#include "helpers/window_fixture.hpp"

namespace {

namespace fs = std::filesystem;

// Opens the window on a database file in the test's folder and goes to the abbreviations page, so
// the tests can work the widgets and then check the database and the log.
class AbbreviationsWindowTest : public test_helpers::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    open_window((folder / "app.sqlite3").string());
    window->show();
    window->navigate("abbreviations");
  }
  // The log lists its newest row first, so element 0 is the message of the last action.
  std::string last_message() { return window->db->logs(std::nullopt)[0]["message"].get<std::string>(); }
  app::ui::ReferenceListPanel* abbreviations() { return window->abbreviations_page->abbreviations; }
};

TEST_F(AbbreviationsWindowTest, DuplicateKeepsTheTypedValueAndANewOneClearsTheField) {
  abbreviations()->new_value->setText("дет.");  // one of the defaults
  abbreviations()->request_add();
  EXPECT_EQ(last_message(), "Сокращение уже есть в справочнике: «дет.».");
  EXPECT_EQ(abbreviations()->new_value->text().toStdString(), "дет.");

  // The surrounding spaces are trimmed before storing, as the lookup of the bare value shows. The
  // field is cleared after a successful add, whereas the duplicate above stays for correction.
  abbreviations()->new_value->setText("  прим.  ");
  abbreviations()->request_add();
  EXPECT_TRUE(abbreviations()->new_value->text().isEmpty());
  auto stored = window->db->technical_abbreviations("прим.");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], "прим.");

  // A value of asterisks alone is refused with the message for an empty one.
  abbreviations()->new_value->setText("***");
  abbreviations()->request_add();
  EXPECT_EQ(last_message(), "Сокращение не может быть пустым");
}

TEST_F(AbbreviationsWindowTest, NewAbbreviationClearsTheDictionaryPunctuationWarning) {
  // The Russian text ends in a full stop and the English does not, which raises the warning. Once
  // «уч.» is a known abbreviation, its stop no longer counts as closing punctuation.
  window->db->add_dictionary("Длина уч.", "Section length");
  window->refresh_dictionary();
  auto* grid = window->dictionary_page->table;
  // Fetches the index anew on each use, because a model index must not be kept across a refresh of
  // the model.
  auto english = [&] { return grid->sorted->index(0, 1); };
  EXPECT_TRUE(english().data(Qt::ToolTipRole).toString().contains("конечную пунктуацию"));
  EXPECT_EQ(english().data(Qt::BackgroundRole).value<QColor>(), QColor("#FFF0D6"));
  window->add_technical_abbreviation("уч.");
  EXPECT_FALSE(english().data(Qt::ToolTipRole).isValid());
  EXPECT_FALSE(english().data(Qt::BackgroundRole).isValid());
}

TEST_F(AbbreviationsWindowTest, FullFormEditAndRefusedRename) {
  window->add_technical_abbreviation("рез.");
  auto* table = abbreviations()->table;
  // Rows are found by their text, so the test does not depend on the sort order or on how many
  // defaults there are.
  int row = -1;
  for (int r = 0; r < table->rowCount(); ++r)
    if (table->item(r, 0)->text() == "рез.") row = r;
  ASSERT_GE(row, 0);
  // Setting the item's text acts like an edit in the cell; the pending events are then processed
  // before the database is read.
  table->item(row, 1)->setText("резьба");
  QApplication::processEvents();
  auto rows = window->db->technical_abbreviation_rows("рез.");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["full_form"], "резьба");

  // The row is looked up again because saving the edit may have rebuilt the table.
  for (int r = 0; r < table->rowCount(); ++r)
    if (table->item(r, 0)->text() == "рез.") row = r;
  // This value belongs to another row, one of the defaults, so the rename collides and must be
  // refused.
  table->item(row, 0)->setText("дет.");
  QApplication::processEvents();
  EXPECT_EQ(last_message().rfind("Изменение не сохранено: ", 0), 0u) << last_message();
  bool shown_again = false;
  for (int r = 0; r < table->rowCount(); ++r) shown_again |= table->item(r, 0)->text() == "рез.";
  EXPECT_TRUE(shown_again) << "the refused rename shows the stored value again";
}

TEST_F(AbbreviationsWindowTest, AcceptingTwoCandidatesMovesThemToTheAcronyms) {
  {
    // The enclosing block finalizes the statement before the window reads the candidates.
    SQLite::Statement insert(window->db->connection(),
                             "INSERT INTO technical_acronym_candidates(value, example_text, file_path, locator) "
                             "VALUES (?, ?, ?, ?)");
    for (const auto& [value, path] : {std::pair{"ПКИ", "/p/a.cdw"}, {"ЗИП", ""}, {"ОТК", "/p/b.cdw"}}) {
      insert.bind(1, value);
      insert.bind(2, std::string("Пример ") + value);
      insert.bind(3, path);
      // An empty path gets an empty locator, so ЗИП is the candidate whose tooltip has nothing to
      // show.
      insert.bind(4, *path ? "view:1" : "");
      insert.exec();
      // SQLite needs the statement reset before values can be bound for the next row.
      insert.reset();
    }
  }
  // The rows were written past the window, so its list has to be reloaded.
  window->refresh_acronym_candidates();
  auto* candidates = window->abbreviations_page->candidates;
  ASSERT_EQ(candidates->table->rowCount(), 3);
  EXPECT_EQ(candidates->counter->text().toStdString(), "Записей: 3");
  auto row_of = [&](const QString& value) {
    for (int r = 0; r < candidates->table->rowCount(); ++r)
      if (candidates->table->item(r, 0)->text() == value) return r;
    return -1;
  };
  EXPECT_TRUE(candidates->table->item(row_of("ЗИП"), 1)->toolTip().isEmpty()) << "no path, no locator";
  EXPECT_EQ(candidates->table->item(row_of("ПКИ"), 1)->toolTip().toStdString(), "/p/a.cdw\nview:1");
  EXPECT_FALSE(candidates->accept_button->isEnabled());
  candidates->table->selectRow(row_of("ПКИ"));
  // Adds ОТК to the selection that selectRow made: Select keeps ПКИ selected, and Rows extends the
  // one index to its whole row.
  candidates->table->selectionModel()->select(candidates->table->model()->index(row_of("ОТК"), 0),
                                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
  ASSERT_TRUE(candidates->accept_button->isEnabled());
  // Accepting two of three leaves one row and no selection, so the button is disabled again.
  candidates->accept_button->click();
  EXPECT_EQ(last_message(), "Подтверждено кандидатов: 2. Повторите анализ проекта.");
  EXPECT_EQ(candidates->table->rowCount(), 1);
  EXPECT_FALSE(candidates->accept_button->isEnabled());
  EXPECT_EQ(window->db->technical_acronyms("ПКИ").size(), 1u);
  EXPECT_EQ(window->db->technical_acronyms("ОТК").size(), 1u);

  // ЗИП is the one left, so row 0 is enough.
  candidates->table->selectRow(0);
  candidates->reject_button->click();
  EXPECT_EQ(last_message(), "Отклонено кандидатов: 1. Повторите анализ проекта.");
  EXPECT_EQ(candidates->table->rowCount(), 0);
}

}  // namespace
