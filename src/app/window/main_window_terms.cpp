// The main window's term-list handlers: technical abbreviations, acronyms and
// the acronym candidates of an analysis.
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <QTimer>

#include "app/window/internal.hpp"
#include "app/window/main_window.hpp"
#include "corvane/errors.hpp"

namespace app {

namespace {

using window_internal::qtext;

// Compares with SQLite's general constraint code. Other database errors, such as a locked file, do
// not match, and the callers throw them on.
bool unique_key_violation(const SQLite::Exception& error) { return error.getErrorCode() == SQLITE_CONSTRAINT; }

std::vector<std::string> texts(const std::vector<QString>& values) {
  std::vector<std::string> out;
  for (const auto& value : values) out.push_back(value.toStdString());
  return out;
}

// Acronyms have no full form, so the second half of each pair is a null QString; this gives them
// the row shape used for abbreviations.
std::vector<std::pair<QString, QString>> pairs_of(const std::vector<std::string>& values) {
  std::vector<std::pair<QString, QString>> out;
  for (const auto& value : values) out.emplace_back(qtext(value), QString());
  return out;
}

// Runs a store change; a duplicate or a refused value is a warning in `category`.
template <class Store>
bool store_term(MainWindow& window, const std::string& category, const std::string& duplicate_message, Store&& store) {
  // True means that store() ran to its end. The add handlers clear the input field only then, so a
  // refused text stays there to be corrected. Database errors other than a constraint pass through
  // to the caller.
  try {
    store();
    return true;
  } catch (const corvane::ArgumentError& refusal) {
    window.add_log("Предупреждение", category, refusal.what());
  } catch (const SQLite::Exception& error) {
    if (!unique_key_violation(error)) throw;
    // With an empty duplicate_message the warning carries SQLite's own error text.
    window.add_log("Предупреждение", category, duplicate_message.empty() ? error.what() : duplicate_message);
  }
  return false;
}

}  // namespace

// The query narrows the rows on the page only. The dictionary table gets the full list from a
// second call, so a search does not remove its marks.
void MainWindow::refresh_abbreviations(const QString& query) {
  std::vector<std::pair<QString, QString>> rows;
  // full_form may be missing or null in a row; both become a null QString instead of making the
  // JSON access throw.
  for (const auto& row : db->technical_abbreviation_rows(query.toStdString()))
    rows.emplace_back(qtext(row.value("value", std::string())),
                      row.contains("full_form") && row.at("full_form").is_string()
                          ? qtext(row.at("full_form").get<std::string>())
                          : QString());
  abbreviations_page->load_abbreviations(rows);
  // The dictionary's spelling marks and punctuation warnings follow every change of the list.
  dictionary_page->table->set_technical_abbreviations(db->technical_abbreviations());
}

void MainWindow::refresh_acronyms(const QString& query) {
  abbreviations_page->load_acronyms(pairs_of(db->technical_acronyms(query.toStdString())));
}

void MainWindow::refresh_acronym_candidates() {
  abbreviations_page->load_candidates(db->technical_acronym_candidate_rows());
}

// Reads the search fields again, so a reload keeps the filter the user has typed. The candidates
// have no filter.
void MainWindow::refresh_term_lists() {
  refresh_abbreviations(abbreviations_page->abbreviations->search->text());
  refresh_acronyms(abbreviations_page->acronyms->search->text());
  refresh_acronym_candidates();
}

// The list is reloaded after a refusal as well as after a success; only the clearing of the input
// field depends on the result.
void MainWindow::add_technical_abbreviation(const QString& value) {
  std::string text = value.toStdString();
  if (store_term(*this, "Сокращения", "Сокращение уже есть в справочнике: «" + text + "».",
                 [&] { db->add_technical_abbreviation(text); }))
    abbreviations_page->abbreviations->clear_new_value();
  refresh_abbreviations(abbreviations_page->abbreviations->search->text());
}

void MainWindow::update_technical_abbreviation(const QString& old_value, const QString& new_value,
                                               const QString& full_form) {
  // Not routed through store_term(), because both warnings here begin by saying that the edit was
  // not saved, followed by the cause. The reload below runs after either outcome, but an error
  // thrown on skips it.
  try {
    db->update_technical_abbreviation(old_value.toStdString(), new_value.toStdString(), full_form.toStdString());
  } catch (const corvane::ArgumentError& refusal) {
    add_log("Предупреждение", "Сокращения", std::string("Изменение не сохранено: ") + refusal.what());
  } catch (const SQLite::Exception& error) {
    if (!unique_key_violation(error)) throw;
    add_log("Предупреждение", "Сокращения", std::string("Изменение не сохранено: ") + error.what());
  }
  // A refused edit shows the stored value again.
  QTimer::singleShot(0, this, [this] { refresh_abbreviations(abbreviations_page->abbreviations->search->text()); });
}

void MainWindow::delete_technical_abbreviations() {
  // The selection is read once, before the question, so what is deleted is exactly what the
  // question counted. An empty selection asks nothing.
  auto values = abbreviations_page->abbreviations->table->selected_values();
  if (values.empty()) return;
  if (!prompts_->question(this, "Удаление сокращений",
                          QStringLiteral("Удалить выбранные сокращения: %1?").arg(values.size())))
    return;
  db->delete_technical_abbreviations(texts(values));
  refresh_abbreviations(abbreviations_page->abbreviations->search->text());
}

// Both lists may change here, unlike after a new abbreviation, so both are reloaded even when the
// value was refused.
void MainWindow::add_technical_acronym(const QString& value) {
  std::string text = value.toStdString();
  if (store_term(*this, "Аббревиатуры", "Аббревиатура уже есть в справочнике: «" + text + "».",
                 [&] { db->add_technical_acronym(text); }))
    abbreviations_page->acronyms->clear_new_value();
  refresh_acronyms(abbreviations_page->acronyms->search->text());
  refresh_acronym_candidates();  // a candidate of the same value leaves the list
}

// Follows the abbreviation edit but has no full form to store. A refused value or a constraint
// error is logged, and the reload then replaces the edited cell with the stored value.
void MainWindow::update_technical_acronym(const QString& old_value, const QString& new_value) {
  try {
    db->update_technical_acronym(old_value.toStdString(), new_value.toStdString());
  } catch (const corvane::ArgumentError& refusal) {
    add_log("Предупреждение", "Аббревиатуры", std::string("Изменение не сохранено: ") + refusal.what());
  } catch (const SQLite::Exception& error) {
    if (!unique_key_violation(error)) throw;
    add_log("Предупреждение", "Аббревиатуры", std::string("Изменение не сохранено: ") + error.what());
  }
  // Queued on the event loop, so the rows are replaced after this handler has returned and not
  // while it is still at work.
  QTimer::singleShot(0, this, [this] { refresh_acronyms(abbreviations_page->acronyms->search->text()); });
}

// The question comes between reading the selection and deleting it; a declined question leaves the
// store and the list untouched.
void MainWindow::delete_technical_acronyms() {
  auto values = abbreviations_page->acronyms->table->selected_values();
  if (values.empty()) return;
  if (!prompts_->question(this, "Удаление аббревиатур",
                          QStringLiteral("Удалить выбранные аббревиатуры: %1?").arg(values.size())))
    return;
  db->delete_technical_acronyms(texts(values));
  refresh_acronyms(abbreviations_page->acronyms->search->text());
}

// An accepted candidate moves from one list to the other, so both are reloaded. The active
// analysis is not changed here, which is why the log line asks for a new one. The number logged is
// that of the values passed in.
void MainWindow::accept_technical_acronym_candidates(const std::vector<QString>& values) {
  if (values.empty()) return;
  db->accept_technical_acronym_candidates(texts(values));
  add_log("Информация", "Аббревиатуры",
          "Подтверждено кандидатов: " + std::to_string(values.size()) + ". Повторите анализ проекта.");
  refresh_acronyms(abbreviations_page->acronyms->search->text());
  refresh_acronym_candidates();
}

// A rejection adds no acronym, so only the candidates are reloaded. An empty selection returns
// before the store is called and leaves no log line.
void MainWindow::reject_technical_acronym_candidates(const std::vector<QString>& values) {
  if (values.empty()) return;
  db->reject_technical_acronym_candidates(texts(values));
  add_log("Информация", "Аббревиатуры",
          "Отклонено кандидатов: " + std::to_string(values.size()) + ". Повторите анализ проекта.");
  refresh_acronym_candidates();
}

}  // namespace app
