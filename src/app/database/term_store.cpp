// The technical abbreviations, acronyms and acronym candidates.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <QString>

#include "app/database/app_database.hpp"
#include "app/database/internal.hpp"
#include "corvane/errors.hpp"

namespace app {

namespace db {

// Keeps the lists of technical abbreviations, acronyms and acronym candidates. Terms being added,
// renamed, accepted or rejected pass through one cleaning step that drops every asterisk and then
// trims, so " *ABC* " becomes "ABC"; deletions and the old value of a rename use the text as
// given. A candidate waits as pending until it is accepted, which moves it to the acronyms, or
// rejected, which keeps its row under another status. Writes that touch several rows or tables run
// in one immediate transaction, so they take effect together or not at all.
std::string clean_term(const std::string& value) {
  QString text = QString::fromStdString(value);
  text.remove(QChar('*'));
  return text.trimmed().toStdString();
}

}  // namespace db

namespace {

// Steps the query to its end, so parameters must be bound beforehand. No match gives an empty
// vector.
std::vector<std::string> first_column(SQLite::Statement& query) {
  std::vector<std::string> values;
  while (query.executeStep()) values.push_back(query.getColumn(0).getString());
  return values;
}

// An empty search gives "%%", which matches every value. A % or _ in the search keeps its LIKE
// meaning, so "A_C" also finds "ABC".
std::string like_pattern(const std::string& search) { return "%" + search + "%"; }

// Rejects input with nothing left after cleaning, such as "***". Callers run it before they open a
// transaction or prepare a statement, so a refused term never reaches the database.
std::string required_term(const std::string& value, const char* message) {
  auto clean = db::clean_term(value);
  if (clean.empty()) throw corvane::ArgumentError(message);
  return clean;
}

constexpr const char* EMPTY_ABBREVIATION = "Сокращение не может быть пустым";
constexpr const char* EMPTY_ACRONYM = "Аббревиатура не может быть пустой";

// Runs one statement per value, all in a single transaction. The SQL must have exactly one
// parameter, the term. If any execution throws, the transaction object rolls back the earlier ones
// as it goes out of scope.
void run_for_each(SQLite::Database& db, const char* sql, const std::vector<std::string>& values, bool clean) {
  // IMMEDIATE takes the write lock at the start, so a competing writer shows up here and not
  // halfway through the list.
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement statement(db, sql);
  for (const auto& value : values) {
    std::string bound = clean ? db::clean_term(value) : value;
    // Only cleaned lists skip empty values. In raw mode an empty string is bound like any other
    // value.
    if (clean && bound.empty()) continue;
    statement.bind(1, bound);
    statement.exec();
    // SQLite does not accept new bindings on a statement that has been stepped until it is reset.
    statement.reset();
  }
  transaction.commit();
}

}  // namespace

std::vector<std::string> AppDatabase::technical_abbreviations(const std::string& search) {
  SQLite::Statement query(connection(),
                          "SELECT value FROM technical_abbreviations WHERE value LIKE ? ORDER BY value COLLATE NOCASE");
  query.bind(1, like_pattern(search));
  return first_column(query);
}

Json AppDatabase::technical_abbreviation_rows(const std::string& search) {
  SQLite::Statement query(connection(),
                          "SELECT value, full_form FROM technical_abbreviations WHERE value LIKE ? OR full_form LIKE ? "
                          "ORDER BY value COLLATE NOCASE");
  // The two question marks are separate parameters, so the same pattern is bound twice. A row
  // qualifies through either its term or its full form.
  query.bind(1, like_pattern(search));
  query.bind(2, like_pattern(search));
  return db::all_rows(query);
}

// A plain INSERT, so a term that is already there raises a database exception. The key ignores
// ASCII case, which makes "abc" a duplicate of "ABC".
void AppDatabase::add_technical_abbreviation(const std::string& value, const std::string& full_form) {
  auto clean = required_term(value, EMPTY_ABBREVIATION);
  SQLite::Statement insert(connection(), "INSERT INTO technical_abbreviations(value, full_form) VALUES (?, ?)");
  insert.bind(1, clean);
  // The full form is only trimmed; asterisks inside it stay, and it may be empty.
  insert.bind(2, QString::fromStdString(full_form).trimmed().toStdString());
  insert.exec();
}

void AppDatabase::update_technical_abbreviation(const std::string& old_value, const std::string& new_value,
                                                const std::string& full_form) {
  auto clean = required_term(new_value, EMPTY_ABBREVIATION);
  auto& db = connection();
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement update(db, "UPDATE technical_abbreviations SET value = ?, full_form = ? WHERE value = ?");
  update.bind(1, clean);
  update.bind(2, QString::fromStdString(full_form).trimmed().toStdString());
  // The old value is bound as given. If no row has it, nothing changes and no error is raised; a
  // new value that belongs to another row breaks the primary key and undoes the update.
  update.bind(3, old_value);
  update.exec();
  transaction.commit();
}

void AppDatabase::delete_technical_abbreviations(const std::vector<std::string>& values) {
  run_for_each(connection(), "DELETE FROM technical_abbreviations WHERE value = ?", values, false);
}

std::vector<std::string> AppDatabase::technical_acronyms(const std::string& search) {
  SQLite::Statement query(connection(),
                          "SELECT value FROM technical_acronyms WHERE value LIKE ? ORDER BY value COLLATE NOCASE");
  query.bind(1, like_pattern(search));
  return first_column(query);
}

std::vector<std::string> AppDatabase::rejected_technical_acronyms() {
  SQLite::Statement query(connection(),
                          "SELECT value FROM technical_acronym_candidates WHERE status = 'rejected' "
                          "ORDER BY value COLLATE NOCASE");
  return first_column(query);
}

Json AppDatabase::technical_acronym_candidate_rows() {
  SQLite::Statement query(connection(),
                          "SELECT value, example_text, file_path, locator FROM technical_acronym_candidates "
                          "WHERE status = 'pending' ORDER BY value COLLATE NOCASE");
  return db::all_rows(query);
}

// Moves candidates into the acronym list. Insertion and removal share a transaction, so a failure
// cannot leave a term in both tables or in neither.
void AppDatabase::accept_technical_acronym_candidates(const std::vector<std::string>& values) {
  auto& db = connection();
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  // An acronym already in the list is no error here: the insert is ignored and the candidate is
  // still removed.
  SQLite::Statement insert(db, "INSERT OR IGNORE INTO technical_acronyms(value) VALUES (?)");
  SQLite::Statement remove(db, "DELETE FROM technical_acronym_candidates WHERE value = ?");
  for (const auto& value : values) {
    auto clean = db::clean_term(value);
    if (clean.empty()) continue;
    insert.bind(1, clean);
    insert.exec();
    insert.reset();
    remove.bind(1, clean);
    remove.exec();
    remove.reset();
  }
  transaction.commit();
}

// The row is kept and only its status changes, which is what rejected_technical_acronyms reads. A
// value that is not among the candidates has no effect.
void AppDatabase::reject_technical_acronym_candidates(const std::vector<std::string>& values) {
  run_for_each(connection(),
               "UPDATE technical_acronym_candidates SET status = 'rejected', updated_at = CURRENT_TIMESTAMP "
               "WHERE value = ?",
               values, true);
}

void AppDatabase::add_technical_acronym(const std::string& value) {
  auto clean = required_term(value, EMPTY_ACRONYM);
  auto& db = connection();
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  // Unlike acceptance, a duplicate raises here, and the rollback leaves any candidate row
  // untouched.
  SQLite::Statement insert(db, "INSERT INTO technical_acronyms(value) VALUES (?)");
  insert.bind(1, clean);
  insert.exec();
  // Has no status condition, so adding a term by hand also clears an earlier rejection of it.
  SQLite::Statement remove(db, "DELETE FROM technical_acronym_candidates WHERE value = ?");
  remove.bind(1, clean);
  remove.exec();
  transaction.commit();
}

void AppDatabase::update_technical_acronym(const std::string& old_value, const std::string& new_value) {
  auto clean = required_term(new_value, EMPTY_ACRONYM);
  auto& db = connection();
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement update(db, "UPDATE technical_acronyms SET value = ? WHERE value = ?");
  update.bind(1, clean);
  update.bind(2, old_value);
  update.exec();
  transaction.commit();
}

void AppDatabase::delete_technical_acronyms(const std::vector<std::string>& values) {
  run_for_each(connection(), "DELETE FROM technical_acronyms WHERE value = ?", values, false);
}

}  // namespace app
