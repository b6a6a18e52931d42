#pragma once

// Internals shared by the sources of the application database.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/database/dictionary_rows.hpp"
#include "app/database/settings_record.hpp"

namespace app::db {

// One result row as a map from column name to value.
Json row_json(SQLite::Statement& statement);
// Every remaining row of a statement.
Json all_rows(SQLite::Statement& statement);

std::optional<std::string> metadata(SQLite::Database& db, const std::string& key);
void set_metadata(SQLite::Database& db, const std::string& key, const std::string& value);

// The local time now as "%Y-%m-%d %H:%M:%S".
std::string local_time_text();

// Schema creation and start-up upgrade, all inside the caller's transaction.
void create_schema(SQLite::Database& db);
void upgrade_schema(SQLite::Database& db, const std::string& database_path);

// Start-up passes told apart so that each stays short.
void seed_term_lists(SQLite::Database& db);
void recompute_dictionary_keys(SQLite::Database& db);
void migrate_legacy_styles(SQLite::Database& db, const std::string& database_path);
void store_global_style_tables(SQLite::Database& db);

// The compact stored JSON of a style table, or nothing when the table is refused.
std::optional<std::string> readable_style_table(const std::string& value, bool& has_rows);

// Untranslated analysis entries whose key no occurrence of any project holds,
// and that hold no draft of a user's edit, are deleted.
void delete_orphan_analysis_entries(SQLite::Database& db);

// Appends `value` as compact JSON with a blank after every "," and ":" that
// separates (none inside strings), non-ASCII characters as they are: the form
// the formatting records are stored in.
void append_spaced_json(const Json& value, std::string& out);

// A term value with every "*" removed and its outer blanks stripped.
std::string clean_term(const std::string& value);

}  // namespace app::db

#include "app/database/app_database.hpp"

namespace app {

// The folded texts of a dictionary row's searched columns.
struct SearchKeys {
  std::string columns[4];
  // For an entry a template test may match: the folded text before the first
  // field of its source and of its source without text commands. A search
  // that starts with neither cannot match it.
  std::vector<std::string> template_prefixes;
};

struct AppDatabase::DictionaryCache {
  // What the database held when the cache was read: the changes made through
  // this connection and the version that another connection's commit moves.
  std::int64_t changes = -1;
  std::int64_t data_version = -1;
  Json rows;
  // The same rows typed, made when the page first asks for them.
  std::shared_ptr<const std::vector<DictionaryRow>> typed;
  std::vector<SearchKeys> keys;  // one per row, in the rows' order
  std::int64_t translated = 0;
};

}  // namespace app
