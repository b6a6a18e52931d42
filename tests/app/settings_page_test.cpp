// The settings page and the window's storing of it: style-row errors, the
// `drawing_copy` reset rule, a refused suffix, an invalid stored style table
// kept as stored, and the style tables stored globally without a project.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTableWidgetItem>
#include <memory>
#include <string>
#include <vector>

#include "app/window/main_window.hpp"
#include "helpers/fake_prompts.hpp"
#include "helpers/gated_analysis.hpp"
#include "helpers/qt_app.hpp"
#include "helpers/sqlite_test_support.hpp"
#include "helpers/window_fixture.hpp"
#include "translation/translation_core.hpp"

namespace {

namespace fs = std::filesystem;
using app::Json;
using test_helpers::wait_until;

// The panel is driven without a window here. `changes` counts its `changed` signal, so each step
// checks two things together: what the panel shows, and whether it announced a new table. Refused
// input must leave the count alone.
TEST(StyleMappingPanelTest, RowErrorsKeepTheLastValidTable) {
  qt_test::ensure_application();
  app::ui::StyleMappingPanel panel("Чертежи");
  int changes = 0;
  QObject::connect(&panel, &app::ui::StyleMappingPanel::changed, [&] { ++changes; });

  // Both number fields are still empty, so the add fails on the source number. The name is not
  // cleared, which lets the next add reuse it.
  panel.name_field->setText("Основной");
  panel.add_mapping();
  EXPECT_EQ(panel.error_line->text().toStdString(), "Русский номер стиля должен быть положительным целым числом.");
  EXPECT_EQ(panel.name_field->text().toStdString(), "Основной") << "the typed name stays";
  EXPECT_EQ(changes, 0);

  // Only the numbers are filled in, because `Основной` is still in the name field from the refused
  // add. Success clears the error and the name and sends the first signal.
  panel.source_field->setText("1");
  panel.target_field->setText("2");
  panel.add_mapping();
  EXPECT_TRUE(panel.error_line->text().isEmpty());
  EXPECT_TRUE(panel.name_field->text().isEmpty());
  EXPECT_EQ(panel.counter->text().toStdString(), "Записей: 1");
  EXPECT_EQ(changes, 1);

  // The source number alone decides what counts as a duplicate: 1→5 clashes with the existing 1→2
  // although name and target differ. The row is refused before it reaches the table.
  panel.name_field->setText("Второй");
  panel.source_field->setText("1");
  panel.target_field->setText("5");
  panel.add_mapping();
  EXPECT_EQ(panel.error_line->text().toStdString(), "Русский стиль 1 указан в таблице больше одного раза.");
  EXPECT_EQ(panel.table->rowCount(), 1);

  // The name and target 5 are left over from the refused row, so changing the source to 3 is
  // enough to add 3→5.
  panel.source_field->setText("3");
  panel.add_mapping();
  ASSERT_EQ(panel.table->rowCount(), 2);
  // Snapshot of the two valid rows, 1→2 and 3→5, which the faulty edit below is compared with.
  std::string valid = panel.stored_text();
  // A number cell edited to a duplicate is marked; the stored table stays the last valid one.
  int row = panel.table->item(0, 1)->text() == "3" ? 0 : 1;
  // Editing a cell, unlike adding a row, leaves the faulty value visible in the table. The cell is
  // coloured, `stored_text()` still returns the snapshot, and `changes` stays at 2, one for each
  // accepted add.
  panel.table->item(row, 1)->setText("1");
  EXPECT_EQ(panel.table->item(row, 1)->background().color(), QColor("#FDE8E8"));
  EXPECT_EQ(panel.stored_text(), valid);
  EXPECT_EQ(changes, 2);
  // 4 is unique again, so the whole table becomes valid, the stored text moves on and the third
  // signal is sent.
  panel.table->item(row, 1)->setText("4");
  EXPECT_NE(panel.stored_text(), valid);
  EXPECT_EQ(changes, 3);

  // Deleting with nothing selected does nothing.
  EXPECT_FALSE(panel.delete_button->isEnabled());
  // Called directly because the disabled button would not pass on a click. The method itself has
  // to cope with an empty selection.
  panel.table->delete_selected();
  EXPECT_EQ(panel.table->rowCount(), 2);
}

// Each test gets a window over its own database file and starts without a project. Tests that need
// one call `open_project()` first. Saved values are then read back through `window->db`, or
// through a second `AppDatabase` once the window is closed.
class SettingsWindowTest : public test_helpers::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    open_window(database.string());
  }
  // The folder is queued before `choose_project()` runs, since the fake prompt answers from
  // `directories`. The `ASSERT_TRUE` leaves this helper only, so a failed opening does not stop
  // the calling test by itself.
  void open_project() {
    fs::create_directories(folder / "project");
    sqlite_test::write_bytes(folder / "project" / "a.cdw", "x");
    prompts.directories.push_back(folder / "project");
    ASSERT_TRUE(window->choose_project());
  }
  // Relies on `logs()` putting the newest entry first and on at least one entry being there, so
  // call it right after the action whose message is wanted.
  std::string last_message() { return window->db->logs(window->current_project_id)[0]["message"]; }

  // Built from `folder` when the fixture object is constructed, before `SetUp()` runs, so the base
  // class must have set `folder` by then.
  fs::path database = folder / "app.sqlite3";
};

TEST_F(SettingsWindowTest, WithoutAProjectOnlyTheStyleTablesAreStoredGlobally) {
  EXPECT_FALSE(window->settings_page->output_group->isEnabled());
  EXPECT_TRUE(window->settings_page->style_group->isEnabled());
  auto* panel = window->settings_page->drawing_styles;
  panel->name_field->setText("A");
  panel->source_field->setText("7");
  panel->target_field->setText("8");
  // Adding the row is enough to store it. No save call follows, so the panel's change has to reach
  // the database through the window.
  panel->add_mapping();
  Json globals = window->db->global_style_settings();
  EXPECT_NE(globals["drawing_style_mappings"].get<std::string>().find("7"), std::string::npos);
}

TEST_F(SettingsWindowTest, SectionSwitchResetsTheAnalysisStateOnlyWhenTheSelectionChanges) {
  open_project();
  EXPECT_TRUE(window->settings_page->output_group->isEnabled());
  // Puts one analysed file into the window, so that there is an analysis for a section switch to
  // reset.
  analysis::FileAnalysis file;
  file.file_path = (folder / "project" / "a.cdw").string();
  window->active_analysis.files.push_back(file);
  // The cases share one window and build on each other, so their order matters. Copy on enables
  // the section and resets; stamp on finds it already enabled; stamp off leaves copy holding it
  // enabled, so neither of those resets.
  struct Case {
    const char* key;
    bool on;
    bool resets;
  };
  // drawing_copy on enables the drawing section; drawing_stamp alone off then leaves it enabled.
  for (const Case& c : {Case{"drawing_copy", true, true}, Case{"drawing_stamp", true, false},
                        Case{"drawing_stamp", false, false}, Case{"skip_drawing_designations", false, false}}) {
    SCOPED_TRACE(std::string(c.key) + (c.on ? " on" : " off"));
    // The finished state is put back before each toggle. Otherwise the reset from the first case
    // would still show in the later ones.
    window->analysis_state = "completed";
    window->analysis_progress = 100;
    // Toggling the box is the whole action: the same signal path must both decide on the reset and
    // store the switch, which the row read below confirms as 0 or 1.
    window->settings_page->operation_toggles.at(c.key)->setChecked(c.on);
    EXPECT_EQ(window->analysis_state, c.resets ? "idle" : "completed");
    EXPECT_EQ(window->analysis_progress, c.resets ? 0 : 100);
    auto row = window->db->project_by_id(*window->current_project_id);
    EXPECT_EQ((*row)[c.key], c.on ? 1 : 0) << "stored for the project";
  }
}

// The settings page keeps the one suffix rule of the output paths: what it
// stores, a translation can name its copies with.
TEST_F(SettingsWindowTest, SuffixWithAPathPartIsRefusedAndTheOldOneStays) {
  open_project();
  struct Case {
    std::string suffix;
    bool allowed;
  };
  // The refused suffixes cover separators, `..`, characters such as `?` and `|`, and the control
  // bytes 0x01 and 0x7F. The allowed ones mark the limits: a single dot in `-EN.1`, an inner
  // space, and Cyrillic, whose UTF-8 bytes lie above 0x7F and must not be taken for control
  // characters.
  const std::vector<Case> cases = {
      {"../x", false},  {"a/b", false},  {"a\\b", false}, {"_:eng", false}, {"..", false},   {"a?", false},
      {"a*", false},    {"a|b", false},  {"a<", false},   {"a>", false},    {"a\"b", false}, {"a\x01", false},
      {"a\x7f", false}, {"\x7f", false}, {"_англ", true}, {"-EN.1", true},  {"a b", true},   {"_eng", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    // The rule function and the window are checked with the same value, so the two cannot drift
    // apart unnoticed.
    EXPECT_EQ(translation::output_suffix_allowed(c.suffix), c.allowed);
    window->settings_page->suffix->setText(QString::fromStdString(c.suffix));
    // `setText` does not emit `editingFinished`, so the test passes the page's values to the
    // window itself.
    window->save_settings(window->settings_page->values());
    // A refused suffix falls back to the value stored before it. That is `_eng` for the first case
    // as the starting setting, and for later cases because the loop restores it. The settings, the
    // field and the project row must all agree.
    const std::string kept = c.allowed ? c.suffix : "_eng";
    EXPECT_EQ(window->current_settings["suffix"], kept);
    EXPECT_EQ(window->settings_page->suffix->text().toStdString(), kept);
    EXPECT_EQ((*window->db->project_by_id(*window->current_project_id))["suffix"], kept);
    if (!c.allowed) {
      EXPECT_NE(last_message().find("не сохранён"), std::string::npos) << last_message();
    }
    // Restores the fallback value, so a refused case may also be placed after an allowed one such
    // as `_англ`.
    window->settings_page->suffix->setText("_eng");
    window->save_settings(window->settings_page->values());
  }
  // Empty is a valid choice, not a refusal: it must be stored as an empty string and not replaced
  // by `_eng`.
  window->settings_page->suffix->setText("");
  window->save_settings(window->settings_page->values());
  EXPECT_EQ((*window->db->project_by_id(*window->current_project_id))["suffix"], "") << "an emptied suffix is stored";
}

TEST_F(SettingsWindowTest, InvalidStoredStyleTableIsShownAsInvalidAndKeptAsStored) {
  // Well-formed JSON that breaks the table's own rule: source style 1 is mapped to both 2 and 3.
  // Parsing succeeds, so the duplicate check has to catch it.
  const std::string broken = R"([{"name":"x","source_style_id":1,"target_style_id":2},)"
                             R"({"name":"y","source_style_id":1,"target_style_id":3}])";
  {  // written from outside: the program itself only stores valid tables
    SQLite::Statement put(
        window->db->connection(),
        "INSERT OR REPLACE INTO app_metadata(key, value) VALUES ('global_drawing_style_mappings', ?)");
    put.bind(1, broken);
    put.exec();
  }
  // The project is opened after the row is written, so that opening it loads the broken table into
  // the panel that already exists.
  open_project();
  EXPECT_TRUE(window->settings_page->drawing_styles->invalid());
  EXPECT_FALSE(window->settings_page->drawing_styles->error_line->text().isEmpty());
  bool warned = false;
  // Searches the whole log, since the warning need not be the newest entry.
  for (const auto& row : window->db->logs(window->current_project_id))
    warned |= row["level"] == "Предупреждение" &&
              row["message"].get<std::string>().find("недействительна") != std::string::npos;
  EXPECT_TRUE(warned);
  // Another setting saved: the broken table stays as stored, never "[]".
  window->settings_page->operation_toggles.at("drawing_text")->setChecked(true);
  // Compared as exact text, so even a rewrite of the same entries in another format would fail.
  EXPECT_EQ(window->db->global_style_settings()["drawing_style_mappings"], broken);
  // Closing the window can store settings too, so the text is checked again through a fresh
  // connection to the file.
  window->close();
  app::AppDatabase reopened(database.string());
  EXPECT_EQ(reopened.global_style_settings()["drawing_style_mappings"], broken);
}

TEST_F(SettingsWindowTest, OutputFolderDialogAndModeSwitch) {
  open_project();
  window->settings_page->separate->setChecked(true);
  // `isHidden()` reads the widget's own hidden flag. `isVisible()` would be false here in either
  // mode, because this test never shows the window.
  EXPECT_FALSE(window->settings_page->output_area->isHidden());
  // Queues the answer for the folder dialog, which must be in place before
  // `choose_output_folder()` asks.
  prompts.directories.push_back(folder / "out");
  window->choose_output_folder();
  EXPECT_EQ(prompts.titles.back(), "Выберите место для сохранения");
  auto row = window->db->project_by_id(*window->current_project_id);
  EXPECT_EQ((*row)["output_mode"], "separate");
  EXPECT_EQ((*row)["output_path"], (folder / "out").string());
  window->settings_page->alongside->setChecked(true);
  EXPECT_TRUE(window->settings_page->output_area->isHidden());
}

}  // namespace

namespace {

// A close that leaves the focus where it is (Alt+F4, the title bar's button)
// still stores what a cell editor of a style table holds.
TEST_F(SettingsWindowTest, CloseStoresTheStyleCellStillBeingEdited) {
  open_project();
  auto* table = window->settings_page->drawing_styles->table;
  auto* panel = window->settings_page->drawing_styles;
  panel->name_field->setText("Основной");
  panel->source_field->setText("1");
  panel->target_field->setText("2");
  panel->add_mapping();
  ASSERT_EQ(table->rowCount(), 1);
  // A cell editor takes the keyboard focus only in a shown, active window, and the settings page
  // must be the current one. Activation arrives through the event loop, hence the wait.
  window->show();
  window->navigate("settings");
  QApplication::setActiveWindow(window.get());
  ASSERT_TRUE(wait_until([&] { return window->isActiveWindow(); }));

  // Column 2 holds the target number; the source is in column 1.
  QTableWidgetItem* target = table->item(0, 2);
  table->setCurrentItem(target);
  table->editItem(target);
  auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  ASSERT_NE(editor, nullptr) << "the cell editor has the focus";
  // Changes the editor's text without committing it, so the table item still holds 2. Only the
  // close below can hand the 9 over.
  editor->setText("9");
  EXPECT_EQ(target->text().toStdString(), "2") << "not handed in yet";

  window->close();
  app::AppDatabase reopened(database.string());
  // The setting is a string that itself contains JSON, so it is parsed before the entry is
  // checked: 1→2 must have become 1→9.
  const Json stored = Json::parse(reopened.global_style_settings()["drawing_style_mappings"].get<std::string>());
  ASSERT_EQ(stored.size(), 1u) << stored.dump();
  EXPECT_EQ(stored[0]["target_style_id"], 9) << stored.dump();
}

}  // namespace
