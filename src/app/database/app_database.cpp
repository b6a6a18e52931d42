// The application database: opening, projects and settings, logs.
#include "app/database/app_database.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <QDateTime>
#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "analysis/style_mappings.hpp"
#include "app/database/internal.hpp"
#include "app/paths.hpp"
#include "corvane/errors.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/translation_core.hpp"

namespace app {

namespace fs = std::filesystem;

namespace db {

// Turns the row the statement stands on into a map by column name, so a step must have returned a
// row before the call. SQLite types each value by itself, not by column, so the same column may
// give a number in one row and null in another. Whatever is not null, integer or float is read as
// a string.
Json row_json(SQLite::Statement& statement) {
  Json row = Json::object();
  for (int i = 0; i < statement.getColumnCount(); ++i) {
    auto column = statement.getColumn(i);
    std::string name = statement.getColumnName(i);
    if (column.isNull())
      row[name] = nullptr;
    else if (column.isInteger())
      row[name] = column.getInt64();
    else if (column.isFloat())
      row[name] = column.getDouble();
    else
      row[name] = column.getString();
  }
  return row;
}

// Expects a statement that is bound but not yet stepped, since a row already stepped over would be
// missing from the result. No rows give an empty array, not null.
Json all_rows(SQLite::Statement& statement) {
  Json rows = Json::array();
  while (statement.executeStep()) rows.push_back(row_json(statement));
  return rows;
}

// nullopt means that the key has no row; a stored empty text comes back as an empty string, and
// callers tell the two apart.
std::optional<std::string> metadata(SQLite::Database& db, const std::string& key) {
  SQLite::Statement query(db, "SELECT value FROM app_metadata WHERE key = ?");
  query.bind(1, key);
  if (!query.executeStep()) return std::nullopt;
  return query.getColumn(0).getString();
}

// Opens no transaction of its own, so several keys can be written as one unit inside the caller's.
void set_metadata(SQLite::Database& db, const std::string& key, const std::string& value) {
  SQLite::Statement insert(db, "INSERT OR REPLACE INTO app_metadata(key, value) VALUES (?, ?)");
  insert.bind(1, key);
  insert.bind(2, value);
  insert.exec();
}

// Local time, unlike the CURRENT_TIMESTAMP columns elsewhere in the database, which SQLite fills
// in UTC. The two must not be compared directly.
std::string local_time_text() {
  return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

// Removes untranslated entries that analysis created and that no occurrence uses any more. It
// looks at the occurrences of all projects, so a phrase still found in another project keeps its
// entry. Call it after the occurrences have been deleted, in the same transaction.
void delete_orphan_analysis_entries(SQLite::Database& db) {
  // An entry with a draft holds a user's refused edit and stays.
  db.exec(
      "DELETE FROM dictionary_entries WHERE target_en = '' AND created_by_analysis = 1 "
      "AND NOT EXISTS (SELECT 1 FROM text_occurrences o WHERE o.normalized_key = dictionary_entries.normalized_key) "
      "AND NOT EXISTS (SELECT 1 FROM dictionary_drafts d WHERE d.entry_id = dictionary_entries.id)");
}

}  // namespace db

std::string normalize_source(const std::string& value) { return translation::normalized_phrase(value); }

namespace {

// Project rows are stored and looked up by this text, so a folder has to pass through here before
// it is compared with projects.path.
std::string resolved_text(const fs::path& path) { return os::path_text(os::resolve_path(path)); }

// SQLite takes a file of one byte for an empty database and writes a new one over it; any file that holds bytes
// must begin with SQLite's header, so that a damaged or foreign file is refused with its bytes kept.
void refuse_file_that_is_not_a_database(const std::string& path) {
  static constexpr char kHeader[] = "SQLite format 3";  // 16 bytes with its terminating zero
  std::error_code error;
  const auto file = os::path_from_text(path);
  const auto size = fs::file_size(file, error);
  if (error || size == 0) return;  // absent (created new) or empty; SQLite reports every other open failure
  std::ifstream in(file, std::ios::binary);
  if (!in) return;  // an unreadable file: SQLite's own open gives the reason
  char head[sizeof kHeader] = {};
  in.read(head, sizeof head);
  // A file shorter than 16 bytes fails on the count, so a one-byte file is refused even if that
  // byte matches. The comparison includes the terminating zero.
  if (in.gcount() != static_cast<std::streamsize>(sizeof head) || !std::equal(head, head + sizeof head, kHeader))
    throw std::runtime_error("файл не является базой данных SQLite");
}

SQLite::Database& open_connection(std::unique_ptr<SQLite::Database>& connection, const std::string& path) {
  // The last argument is the busy timeout: a lock held by another connection is waited for up to
  // 5000 ms before the statement fails.
  connection = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
  // SQLite keeps this setting per connection and ignores a change inside a transaction, so it has
  // to be set here, before the caller begins one.
  connection->exec("PRAGMA foreign_keys = ON");
  return *connection;
}

// The two style tables of a settings map as stored JSON texts. A table equal to
// the stored text stays as it is stored, so a stored table that fails
// validation is kept (and shown as invalid) until a valid one replaces it.
std::pair<std::string, std::string> style_tables(SQLite::Database& db, const Json& settings) {
  auto table = [&](std::string_view key) {
    auto found = settings.find(std::string(key));
    auto stored = db::metadata(db, "global_" + std::string(key));
    // Returned without being serialized again, which is what lets an unchanged invalid table
    // through.
    if (found != settings.end() && found->is_string() && stored && !stored->empty() && *found == *stored)
      return *stored;
    // A missing, null or empty table is stored as an empty list, so leaving a key out of the
    // settings clears that table.
    if (found == settings.end() || found->is_null() || (found->is_string() && found->get<std::string>().empty()))
      return analysis::serialize_style_mapping_entries(Json("[]"));
    return analysis::serialize_style_mapping_entries(*found);
  };
  return {table(GLOBAL_STYLE_SETTINGS[0]), table(GLOBAL_STYLE_SETTINGS[1])};
}

// The pair has the order of GLOBAL_STYLE_SETTINGS, as style_tables builds it; swapping either side
// would store each table under the other's key. The caller supplies the transaction.
void store_style_tables(SQLite::Database& db, const std::pair<std::string, std::string>& tables) {
  db::set_metadata(db, "global_" + std::string(GLOBAL_STYLE_SETTINGS[0]), tables.first);
  db::set_metadata(db, "global_" + std::string(GLOBAL_STYLE_SETTINGS[1]), tables.second);
}

// Binds one settings value as an integer or a text, as the column holds it.
void bind_setting(SQLite::Statement& statement, int index, const Json& value) {
  // The integer test must come before the general number test, which is also true for integers and
  // would send large values through a double. A fractional number loses its fraction, so 2.7 is
  // bound as 2. Null, arrays and objects are bound as their JSON text.
  if (value.is_boolean())
    statement.bind(index, value.get<bool>() ? 1 : 0);
  else if (value.is_number_integer())
    statement.bind(index, value.get<std::int64_t>());
  else if (value.is_number())
    statement.bind(index, static_cast<std::int64_t>(value.get<double>()));
  else if (value.is_string())
    statement.bind(index, value.get<std::string>());
  else
    statement.bind(index, value.dump());
}

}  // namespace

AppDatabase::AppDatabase() : AppDatabase(os::path_text(DEFAULT_DB_PATH())) {}

AppDatabase::AppDatabase(const std::string& path) {
  // The in-memory name is kept as it is; resolved like a path, it would name a file on disk and
  // in_memory() would be false.
  path_ = path == MEMORY_DATABASE ? std::string(MEMORY_DATABASE) : resolved_text(os::path_from_text(path));
  try {
    // The folder must exist before SQLite can create the file in it, and the header check has to
    // come before the connection is opened.
    if (!in_memory()) {
      fs::create_directories(os::path_from_text(path_).parent_path());
      refuse_file_that_is_not_a_database(path_);
    }
    auto& db = open_connection(connection_, path_);
    // One transaction for the whole upgrade: a failed start leaves the file as it was.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    db::upgrade_schema(db, path_);
    transaction.commit();
  } catch (const std::exception& error) {
    // By now the transaction object has been destroyed and has rolled back what was not committed,
    // so the connection can be closed without leaving a reference to it.
    connection_.reset();
    throw corvane::FileError("Не удалось открыть базу данных приложения " + path_ + ": " + error.what(),
                             os::path_from_text(path_));
  }
}

// Defined outside the header because DictionaryCache is only declared there, and unique_ptr needs
// the complete type to delete it.
AppDatabase::~AppDatabase() = default;

// Database methods get their connection here, so a call after close() raises an error instead of
// using a null pointer.
SQLite::Database& AppDatabase::connection() {
  if (!connection_) throw corvane::RuntimeError("База данных приложения закрыта.");
  return *connection_;
}

void AppDatabase::close() { connection_.reset(); }

// Registers the folder if it is new, marks it as opened now and returns its full row. Insert and
// timestamp share one transaction, so a failure between them leaves no half-registered project.
Json AppDatabase::ensure_project(const fs::path& folder) {
  auto& db = connection();
  std::string path = resolved_text(folder);
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  std::string columns = "path";
  std::string marks = "?";
  // Columns and marks grow together, one mark for each column after path. The binding loop below
  // walks the same record in the same order, which is what matches each value to its column.
  for (const auto& [key, value] : DEFAULT_SETTINGS().items()) {
    columns += ", " + key;
    marks += ", ?";
  }
  // Column names come from the fixed settings record.
  SQLite::Statement insert(db, "INSERT OR IGNORE INTO projects(" + columns + ") VALUES (" + marks + ")");
  // OR IGNORE makes a conflicting insert do nothing, so the defaults do not overwrite the settings
  // of a project that is already stored.
  insert.bind(1, path);
  int index = 2;
  for (const auto& [key, value] : DEFAULT_SETTINGS().items()) bind_setting(insert, index++, value);
  insert.exec();
  // A separate update, because the ignored insert would leave the timestamp of a known project
  // unchanged.
  SQLite::Statement touch(db, "UPDATE projects SET last_opened = CURRENT_TIMESTAMP WHERE path = ?");
  touch.bind(1, path);
  touch.exec();
  transaction.commit();
  SQLite::Statement query(db, "SELECT * FROM projects WHERE path = ?");
  query.bind(1, path);
  query.executeStep();
  return db::row_json(query);
}

std::optional<Json> AppDatabase::project_by_id(std::int64_t project_id) {
  SQLite::Statement query(connection(), "SELECT * FROM projects WHERE id = ?");
  query.bind(1, project_id);
  if (!query.executeStep()) return std::nullopt;
  return db::row_json(query);
}

// Returns the tables as JSON texts, not parsed. A missing or empty value is shown as "[]", so
// callers get a text for both keys.
Json AppDatabase::global_style_settings() {
  Json settings = Json::object();
  for (const auto& key : GLOBAL_STYLE_SETTINGS) {
    auto value = db::metadata(connection(), "global_" + std::string(key));
    settings[std::string(key)] = value && !value->empty() ? *value : std::string("[]");
  }
  return settings;
}

void AppDatabase::save_global_style_settings(const Json& settings) {
  auto& db = connection();
  // The tables are built before the transaction starts, so a table that is rejected leaves the
  // stored ones untouched.
  auto tables = style_tables(db, settings);
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  store_style_tables(db, tables);
  transaction.commit();
}

// Writes the project's own settings to its row and the style tables to the shared metadata, which
// applies to all projects. The settings must hold each project key of DEFAULT_SETTINGS; additional
// keys are ignored.
void AppDatabase::save_project_settings(std::int64_t project_id, const Json& settings) {
  std::string assignments;
  std::vector<Json> values;
  for (const auto& [key, value] : DEFAULT_SETTINGS().items()) {
    // Style tables have no place in this UPDATE; store_style_tables saves them below, and a
    // missing one raises no error.
    if (is_global_style_setting(key)) continue;
    // Checked before anything is written, so an incomplete map changes nothing.
    if (!settings.is_object() || !settings.contains(key))
      throw corvane::ArgumentError("В настройках проекта нет значения " + key + ".");
    assignments += (assignments.empty() ? "" : ", ") + key + " = ?";
    values.push_back(settings.at(key));
  }
  auto& db = connection();
  auto tables = style_tables(db, settings);
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  // Column names come from the fixed settings record.
  SQLite::Statement update(db, "UPDATE projects SET " + assignments + " WHERE id = ?");
  // The values were collected in the order of the assignments. After the loop the index stands on
  // the mark of the WHERE clause: with 5 values it is 6, where the project id goes.
  int index = 1;
  for (const auto& value : values) bind_setting(update, index++, value);
  update.bind(index, project_id);
  update.exec();
  store_style_tables(db, tables);
  // Both marks are committed together with the tables, so neither can be stored without the other.
  db::set_metadata(db, "style_mappings_migrated:" + std::to_string(project_id) + ":drawing", "1");
  db::set_metadata(db, "style_mappings_migrated:" + std::to_string(project_id) + ":specification", "1");
  transaction.commit();
}

// An unknown project id matches no row and raises no error.
void AppDatabase::set_project_analysis_report(std::int64_t project_id, const fs::path& report_path) {
  SQLite::Statement update(connection(),
                           "UPDATE projects SET analysis_report_path = ?, analysis_updated_at = CURRENT_TIMESTAMP "
                           "WHERE id = ?");
  update.bind(1, resolved_text(report_path));
  update.bind(2, project_id);
  update.exec();
}

// A project that does not exist and one whose path is empty, as clear_analysis leaves it, both
// give nullopt.
std::optional<std::string> AppDatabase::analysis_report_path(std::int64_t project_id) {
  SQLite::Statement query(connection(), "SELECT analysis_report_path FROM projects WHERE id = ?");
  query.bind(1, project_id);
  if (!query.executeStep()) return std::nullopt;
  auto value = query.getColumn(0).getString();
  if (value.empty()) return std::nullopt;
  return value;
}

// One analyzed file is enough; a project whose analysis was cleared gives false until files are
// stored again.
bool AppDatabase::has_analysis(std::int64_t project_id) {
  SQLite::Statement query(connection(), "SELECT 1 FROM analyzed_files WHERE project_id = ? LIMIT 1");
  query.bind(1, project_id);
  return query.executeStep();
}

// Ends the project's unfinished sessions, removes its analysis snapshot and then the dictionary
// entries that only the snapshot kept alive. It all happens in one transaction, so a failure at
// any step brings the previous analysis back.
void AppDatabase::clear_analysis(std::int64_t project_id) {
  auto& db = connection();
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  // Completed sessions keep their state, and those already superseded keep the reason recorded
  // earlier.
  SQLite::Statement analysis_sessions(db,
                                      "UPDATE analysis_sessions SET state = 'superseded', last_error = ?, "
                                      "updated_at = CURRENT_TIMESTAMP WHERE project_id = ? "
                                      "AND state NOT IN ('completed', 'superseded')");
  analysis_sessions.bind(1, "Активный анализ проекта удалён.");
  analysis_sessions.bind(2, project_id);
  analysis_sessions.exec();
  SQLite::Statement translation_sessions(db,
                                         "UPDATE translation_sessions SET state = 'superseded', last_error = ?, "
                                         "updated_at = CURRENT_TIMESTAMP WHERE project_id = ? "
                                         "AND state NOT IN ('completed', 'superseded')");
  translation_sessions.bind(1, "Выполнен новый полный анализ проекта.");
  translation_sessions.bind(2, project_id);
  translation_sessions.exec();
  // Each statement has the project id as its single parameter, which is why one loop can bind them
  // all.
  for (const char* sql :
       {"DELETE FROM text_occurrences WHERE project_id = ?", "DELETE FROM analyzed_files WHERE project_id = ?",
        "UPDATE projects SET analysis_report_path = '', analysis_updated_at = '' WHERE id = ?"}) {
    SQLite::Statement statement(db, sql);
    statement.bind(1, project_id);
    statement.exec();
  }
  // Has to follow the deletion of the occurrences; before it, this project's own rows would still
  // protect its entries.
  db::delete_orphan_analysis_entries(db);
  transaction.commit();
}

// The warnings column is compared as text, so only the exact text "[]" counts as having no
// warnings. DISTINCT merges occurrences that agree in all four columns.
Json AppDatabase::formatting_warning_rows(std::int64_t project_id) {
  SQLite::Statement query(connection(),
                          "SELECT DISTINCT file_path, locator, source_text, formatting_warnings_json "
                          "FROM text_occurrences WHERE project_id = ? AND formatting_warnings_json <> '[]' "
                          "ORDER BY file_path, locator");
  query.bind(1, project_id);
  return db::all_rows(query);
}

void AppDatabase::seed_demo() {
  // A single existing entry stops the seeding, so repeated calls add nothing and a user's
  // dictionary is not mixed with samples.
  SQLite::Statement any(connection(), "SELECT 1 FROM dictionary_entries LIMIT 1");
  if (any.executeStep()) return;
  add_dictionary("Корпус", "Housing");
  add_dictionary("Крышка", "Cover");
  add_dictionary("Вал", "Shaft");
  add_dictionary("Втулка", "Bushing");
  add_dictionary("отв.", "hole", "Сокращение");
  // The empty target makes this sample an entry that still awaits translation.
  add_dictionary("Острые кромки притупить.", "", "Требует перевода");
}

void AppDatabase::add_log(std::optional<std::int64_t> project_id, const std::string& level, const std::string& category,
                          const std::string& message, const std::string& file_name) {
  SQLite::Statement insert(connection(),
                           "INSERT INTO app_log(project_id, timestamp, level, category, file_name, message) "
                           "VALUES (?, ?, ?, ?, ?, ?)");
  // bind with an index alone binds NULL, which marks a message that belongs to no project.
  if (project_id)
    insert.bind(1, *project_id);
  else
    insert.bind(1);
  insert.bind(2, db::local_time_text());
  insert.bind(3, level);
  insert.bind(4, category);
  insert.bind(5, file_name);
  insert.bind(6, message);
  insert.exec();
}

namespace {

// Builds the filter from up to two parts and returns the newest rows first. Project 7 with "level
// IN (?, ?)" gives "WHERE project_id = ? AND level IN (?, ?)", with 7 bound to the first mark and
// the two levels to the next ones. Without a project id the rows of all projects are read,
// including those with none.
Json log_query(SQLite::Database& db, const std::string& table, std::optional<std::int64_t> project_id,
               const std::string& condition, const std::vector<std::string>& values, const std::string& limit) {
  std::string where;
  if (project_id) where = "project_id = ?";
  if (!condition.empty()) where += (where.empty() ? "" : " AND ") + condition;
  // Table, conditions and limit are fixed texts; every value is bound.
  SQLite::Statement query(
      db, "SELECT * FROM " + table + (where.empty() ? "" : " WHERE " + where) + " ORDER BY id DESC" + limit);
  int index = 1;
  // The project id must be bound before the values because its condition stands first in the text;
  // values must hold one entry for each mark in condition.
  if (project_id) query.bind(index++, *project_id);
  for (const auto& value : values) query.bind(index++, value);
  return db::all_rows(query);
}

}  // namespace

// The compared words are stored data: a row is found only if add_log was given exactly the same
// category or level. An unknown mode returns the unfiltered log, and each mode is limited to the
// 1000 newest rows.
Json AppDatabase::logs(std::optional<std::int64_t> project_id, const std::string& mode) {
  if (mode == "drawings")
    return log_query(connection(), "app_log", project_id, "category = ?", {"Чертёж"}, " LIMIT 1000");
  if (mode == "specs")
    return log_query(connection(), "app_log", project_id, "category = ?", {"Спецификация"}, " LIMIT 1000");
  if (mode == "problems")
    return log_query(connection(), "app_log", project_id, "level IN (?, ?)", {"Предупреждение", "Ошибка"},
                     " LIMIT 1000");
  return log_query(connection(), "app_log", project_id, "", {}, " LIMIT 1000");
}

void AppDatabase::add_detailed_log(std::optional<std::int64_t> project_id, const std::string& document_type,
                                   const std::string& file_path, const std::string& source_text,
                                   const std::string& location) {
  // The locator is stored as an empty text, since a row added this way has only the readable
  // location.
  SQLite::Statement insert(connection(),
                           "INSERT INTO detailed_log(project_id, timestamp, document_type, file_path, source_text, "
                           "location, locator) VALUES (?, ?, ?, ?, ?, ?, '')");
  if (project_id)
    insert.bind(1, *project_id);
  else
    insert.bind(1);
  insert.bind(2, db::local_time_text());
  insert.bind(3, document_type);
  insert.bind(4, file_path);
  insert.bind(5, source_text);
  insert.bind(6, location);
  insert.exec();
}

// Unlike logs(), this sets no row limit, and it filters by the document type codes "drawing" and
// "specification" rather than by Russian words.
Json AppDatabase::detailed_logs(std::optional<std::int64_t> project_id, const std::string& mode) {
  if (mode == "problems") return Json::array();  // the detailed log holds no problems
  if (mode == "drawings")
    return log_query(connection(), "detailed_log", project_id, "document_type = ?", {"drawing"}, "");
  if (mode == "specs")
    return log_query(connection(), "detailed_log", project_id, "document_type = ?", {"specification"}, "");
  return log_query(connection(), "detailed_log", project_id, "", {}, "");
}

// Without a project id both logs are emptied for all projects. With one, rows that have no project
// stay, because NULL does not equal any id.
void AppDatabase::clear_logs(std::optional<std::int64_t> project_id) {
  auto& db = connection();
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  for (const char* table : {"app_log", "detailed_log"}) {
    // The mark and its binding depend on the same test; binding a parameter that the text lacks
    // would raise an error.
    SQLite::Statement remove(db, std::string("DELETE FROM ") + table + (project_id ? " WHERE project_id = ?" : ""));
    if (project_id) remove.bind(1, *project_id);
    remove.exec();
  }
  transaction.commit();
}

}  // namespace app
