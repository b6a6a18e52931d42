// The main window's dictionary handlers: refresh, add, update (a refused edit
// becomes a draft) and delete.
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include "app/window/internal.hpp"
#include "app/window/main_window.hpp"
#include "corvane/errors.hpp"

namespace app {

namespace {

using window_internal::qtext;

// Carries the dictionary page's edits to the database and reports each outcome in the log. Invalid
// arguments and constraint violations are expected answers to user input and become warnings,
// while any other database error is thrown on to the caller. Adding and deleting reload the table
// under the current search, whereas an update leaves the rows in place and only sets or clears the
// entry's draft mark.
bool unique_key_violation(const SQLite::Exception& error) { return error.getErrorCode() == SQLITE_CONSTRAINT; }

}  // namespace

// The query narrows the rows only; the statistics come from a count that takes no query, so they
// do not follow the search.
void MainWindow::refresh_dictionary(const QString& query) {
  dictionary_page->table->load_view(db->dictionary_view(query.toStdString()));
  auto [total, translated] = db->dictionary_count();
  dictionary_page->update_stats(static_cast<long>(total), static_cast<long>(translated), 0);
  update_dashboard();
}

void MainWindow::add_dictionary_entry(const QString& source, const QString& target, const QString& comment) {
  std::string source_text = source.toStdString();
  try {
    auto id = db->add_dictionary(source_text, target.toStdString(), comment.toStdString());
    add_log("Информация", "Словарь", "Добавлена запись #" + std::to_string(id) + ": «" + source_text + "».");
  } catch (const corvane::ArgumentError& refusal) {
    add_log("Предупреждение", "Словарь", refusal.what());
  } catch (const SQLite::Exception& error) {
    // Other database failures leave here, skipping both the warning and the reload.
    if (!unique_key_violation(error)) throw;
    add_log("Предупреждение", "Словарь", "Похожая запись уже существует: «" + source_text + "».");
  }
  // A refused new row disappears with the reload.
  refresh_dictionary(dictionary_page->search->text());
}

// Success returns from inside the try block, so the lines after it run only for a refused edit,
// with message already holding the reason.
void MainWindow::update_dictionary_entry(std::int64_t entry_id, const QString& source, const QString& target,
                                         const QString& comment) {
  std::string source_text = source.toStdString();
  std::string message;
  try {
    db->update_dictionary(entry_id, source_text, target.toStdString(), comment.toStdString());
    add_log("Информация", "Словарь", "Обновлена запись #" + std::to_string(entry_id) + ": «" + source_text + "».");
    // An empty message clears the mark that an earlier refused edit of this entry may have left.
    dictionary_page->table->set_draft_error(entry_id, "");
    // The statistics are renewed without reloading the table; an edit may have filled in or
    // emptied a translation.
    auto [total, translated] = db->dictionary_count();
    dictionary_page->update_stats(static_cast<long>(total), static_cast<long>(translated), 0);
    update_dashboard();
    return;
  } catch (const corvane::ArgumentError& refusal) {
    message = refusal.what();
  } catch (const SQLite::Exception& error) {
    // Rethrown before the draft is written, so a draft is kept only for refused values and not for
    // a failing database.
    if (!unique_key_violation(error)) throw;
    message = error.what();
  }
  // The edit is kept as the entry's draft, so nothing typed is lost.
  db->save_dictionary_draft(entry_id, source_text, target.toStdString(), comment.toStdString(), message);
  dictionary_page->table->set_draft_error(entry_id, qtext(message));
  add_log("Предупреждение", "Словарь", "Сохранён черновик записи #" + std::to_string(entry_id) + ": " + message);
}

// Needs a selection and a confirmation; without either nothing is deleted. The ids are read once,
// so the number asked about is the number passed on and logged.
void MainWindow::delete_dictionary_rows() {
  auto ids = dictionary_page->table->selected_entry_ids();
  if (ids.empty()) {
    add_log("Предупреждение", "Словарь", "Для удаления выберите одну или несколько записей.");
    return;
  }
  if (!prompts_->question(this, "Удаление записей", QStringLiteral("Удалить выбранные записи: %1?").arg(ids.size())))
    return;
  db->delete_dictionary(ids);
  // The selection is ended before the reload, while the rows it refers to are still in the table.
  dictionary_page->finish_selection();
  add_log("Информация", "Словарь", "Удалено записей: " + std::to_string(ids.size()) + ".");
  refresh_dictionary(dictionary_page->search->text());
}

}  // namespace app
