// The main window's dictionary workbook exchange: the file dialogs, the
// export and import, and what the user sees of their outcome.
#include "app/dictionary_io/dictionary_workbook.hpp"
#include "app/paths.hpp"
#include "app/window/internal.hpp"
#include "app/window/main_window.hpp"

namespace app {

namespace {

namespace fs = std::filesystem;

const QString WORKBOOK_FILTER = QStringLiteral("Excel Workbook (*.xlsx)");

}  // namespace

fs::path MainWindow::workbook_folder() const { return current_project_path ? *current_project_path : APP_DIR(); }

void MainWindow::export_dictionary() {
  auto chosen =
      prompts_->save_file_name(this, "Экспорт словаря", workbook_folder() / "dictionary.xlsx", WORKBOOK_FILTER, "xlsx");
  if (!chosen) return;
  fs::path target = with_xlsx_suffix(*chosen);
  try {
    export_dictionary_workbook(*db, target);
  } catch (const std::exception& error) {
    // The workbook goes through a ".tmp" sibling: an existing file is left as it was.
    prompts_->message(this, ui::MessageLevel::error, "Экспорт словаря",
                      window_internal::qtext(std::string(error.what())));
    add_log("Ошибка", "Словарь", error.what());
    return;
  }
  add_log("Информация", "Словарь", "Словарь экспортирован: " + os::path_text(target.filename()) + ".");
}

void MainWindow::import_dictionary() {
  auto chosen = prompts_->open_file_name(this, "Импорт словаря", workbook_folder(), WORKBOOK_FILTER);
  if (!chosen) return;
  WorkbookImportSummary summary;
  try {
    summary = import_dictionary_workbook(*db, *chosen);
  } catch (const std::exception& error) {
    // The workbook is read whole before any row is stored: nothing has changed.
    prompts_->message(this, ui::MessageLevel::error, "Импорт словаря",
                      window_internal::qtext(std::string(error.what())));
    add_log("Ошибка", "Словарь", error.what());
    return;
  }
  add_log("Информация", "Словарь", summary.message());
  refresh_dictionary();
  update_dashboard();
}

}  // namespace app
