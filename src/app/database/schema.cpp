// Schema creation and the column additions of the start-up upgrade.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analysis/sessions/analysis_session_store.hpp"
#include "app/database/internal.hpp"
#include "translation/sessions/translation_sessions.hpp"

namespace app::db {
namespace {

// Builds the SQLite layout of the application and brings an existing file up to it. The table
// script creates only what is absent, so a table from an earlier layout keeps its old columns, and
// a separate list of column additions fills that gap. upgrade_schema fixes the order: tables
// first, then columns, then the passes that read and rewrite rows through them. A new column on an
// existing table therefore belongs in two places, the CREATE TABLE text and the addition list,
// with the same declaration in both. The steps share nothing but the open database handle.
constexpr const char* APPLICATION_SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS dictionary_entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_ru TEXT NOT NULL,
  target_en TEXT NOT NULL DEFAULT '',
  source_file TEXT NOT NULL DEFAULT '',
  comment TEXT NOT NULL DEFAULT '',
  created_by_analysis INTEGER NOT NULL DEFAULT 0,
  normalized_key TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS dictionary_aliases (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  entry_id INTEGER NOT NULL REFERENCES dictionary_entries(id) ON DELETE CASCADE,
  source_variant TEXT NOT NULL,
  normalized_key TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS dictionary_drafts (
  entry_id INTEGER PRIMARY KEY REFERENCES dictionary_entries(id) ON DELETE CASCADE,
  source_ru TEXT NOT NULL,
  target_en TEXT NOT NULL DEFAULT '',
  comment TEXT NOT NULL DEFAULT '',
  validation_error TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS technical_abbreviations (
  value TEXT PRIMARY KEY COLLATE NOCASE NOT NULL,
  full_form TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS technical_acronyms (
  value TEXT PRIMARY KEY COLLATE NOCASE NOT NULL
);
CREATE TABLE IF NOT EXISTS technical_acronym_candidates (
  value TEXT PRIMARY KEY COLLATE NOCASE NOT NULL,
  example_text TEXT NOT NULL DEFAULT '',
  file_path TEXT NOT NULL DEFAULT '',
  locator TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'rejected')),
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS app_metadata (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS projects (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL UNIQUE,
  suffix TEXT NOT NULL DEFAULT '_eng',
  output_mode TEXT NOT NULL DEFAULT 'alongside',
  output_path TEXT NOT NULL DEFAULT '',
  preserve_structure INTEGER NOT NULL DEFAULT 1,
  drawing_copy INTEGER NOT NULL DEFAULT 0,
  drawing_stamp INTEGER NOT NULL DEFAULT 0,
  drawing_layout INTEGER NOT NULL DEFAULT 0,
  drawing_text INTEGER NOT NULL DEFAULT 0,
  skip_drawing_designations INTEGER NOT NULL DEFAULT 1,
  drawing_style_id INTEGER NOT NULL DEFAULT 2,
  drawing_style_locked INTEGER NOT NULL DEFAULT 1,
  drawing_style_mappings TEXT NOT NULL DEFAULT '[]',
  spec_copy INTEGER NOT NULL DEFAULT 0,
  spec_stamp INTEGER NOT NULL DEFAULT 0,
  spec_layout INTEGER NOT NULL DEFAULT 0,
  spec_text INTEGER NOT NULL DEFAULT 0,
  spec_style_id INTEGER NOT NULL DEFAULT 2,
  spec_style_locked INTEGER NOT NULL DEFAULT 1,
  spec_style_mappings TEXT NOT NULL DEFAULT '[]',
  analysis_report_path TEXT NOT NULL DEFAULT '',
  analysis_updated_at TEXT NOT NULL DEFAULT '',
  last_opened TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS app_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER REFERENCES projects(id) ON DELETE SET NULL,
  timestamp TEXT NOT NULL,
  level TEXT NOT NULL,
  category TEXT NOT NULL,
  file_name TEXT NOT NULL DEFAULT '',
  message TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS detailed_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER REFERENCES projects(id) ON DELETE SET NULL,
  timestamp TEXT NOT NULL,
  document_type TEXT NOT NULL,
  file_path TEXT NOT NULL,
  source_text TEXT NOT NULL,
  location TEXT NOT NULL,
  locator TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_detailed_log_project ON detailed_log(project_id);
CREATE TABLE IF NOT EXISTS analyzed_files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  file_path TEXT NOT NULL,
  document_type TEXT NOT NULL,
  coverage_complete INTEGER NOT NULL DEFAULT 0,
  unsupported_categories TEXT NOT NULL DEFAULT '',
  errors TEXT NOT NULL DEFAULT '',
  source_size INTEGER NOT NULL DEFAULT 0,
  source_mtime_ns INTEGER NOT NULL DEFAULT 0,
  source_sha256 TEXT NOT NULL DEFAULT '',
  analyzed_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (project_id, file_path)
);
CREATE TABLE IF NOT EXISTS text_occurrences (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  file_path TEXT NOT NULL,
  document_type TEXT NOT NULL,
  locator TEXT NOT NULL,
  sheet INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL,
  source_text TEXT NOT NULL,
  normalized_key TEXT NOT NULL,
  writable INTEGER NOT NULL DEFAULT 0,
  linked_to_model INTEGER NOT NULL DEFAULT 0,
  formatting_json TEXT NOT NULL DEFAULT '[]',
  format_fingerprint TEXT NOT NULL DEFAULT '',
  formatting_warnings_json TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX IF NOT EXISTS idx_occurrences_project ON text_occurrences(project_id);
CREATE INDEX IF NOT EXISTS idx_occurrences_dictionary ON text_occurrences(normalized_key);
)SQL";

// One column to add to an existing table. The three texts are pasted into SQL unquoted, so they
// must be plain identifiers and a valid column declaration, never values from outside.
struct ColumnAddition {
  const char* table;
  const char* column;
  // SQLite refuses to add a NOT NULL column without a non-null default, and refuses
  // CURRENT_TIMESTAMP as the default of an added column. A constant default is therefore part of
  // each declaration, and existing rows read as that default afterwards.
  const char* declaration;
};

// Columns that earlier versions of the file lack, in the order they are added.
const std::vector<ColumnAddition>& column_additions() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. An entry here must name a table that the scripts create.
  static const std::vector<ColumnAddition> additions = {
      {"technical_abbreviations", "full_form", "TEXT NOT NULL DEFAULT ''"},
      {"dictionary_entries", "source_file", "TEXT NOT NULL DEFAULT ''"},
      {"dictionary_entries", "created_by_analysis", "INTEGER NOT NULL DEFAULT 0"},
      {"projects", "analysis_report_path", "TEXT NOT NULL DEFAULT ''"},
      {"projects", "analysis_updated_at", "TEXT NOT NULL DEFAULT ''"},
      {"projects", "drawing_style_id", "INTEGER NOT NULL DEFAULT 2"},
      {"projects", "drawing_style_locked", "INTEGER NOT NULL DEFAULT 1"},
      {"projects", "drawing_style_mappings", "TEXT NOT NULL DEFAULT '[]'"},
      {"projects", "skip_drawing_designations", "INTEGER NOT NULL DEFAULT 1"},
      {"projects", "spec_style_id", "INTEGER NOT NULL DEFAULT 2"},
      {"projects", "spec_style_locked", "INTEGER NOT NULL DEFAULT 1"},
      {"projects", "spec_style_mappings", "TEXT NOT NULL DEFAULT '[]'"},
      {"analyzed_files", "source_size", "INTEGER NOT NULL DEFAULT 0"},
      {"analyzed_files", "source_mtime_ns", "INTEGER NOT NULL DEFAULT 0"},
      {"analyzed_files", "source_sha256", "TEXT NOT NULL DEFAULT ''"},
      {"text_occurrences", "formatting_json", "TEXT NOT NULL DEFAULT '[]'"},
      {"text_occurrences", "format_fingerprint", "TEXT NOT NULL DEFAULT ''"},
      {"text_occurrences", "formatting_warnings_json", "TEXT NOT NULL DEFAULT '[]'"},
  };
  return additions;
}

std::set<std::string> table_columns(SQLite::Database& db, const std::string& table) {
  // Table names come from the fixed list above, never from data.
  SQLite::Statement query(db, "PRAGMA table_info(" + table + ")");
  // Names are compared later as exact, case-sensitive strings, although SQLite itself ignores
  // ASCII case in column names. The spelling in the addition list has to match the one in the
  // CREATE TABLE text.
  std::set<std::string> columns;
  while (query.executeStep()) columns.insert(query.getColumn("name").getString());
  return columns;
}

// Adds whatever the file still lacks. It can run at each start: on a current file every entry is
// skipped, and after an interrupted run the entries already added are skipped and the rest follow.
void add_missing_columns(SQLite::Database& db) {
  for (const auto& addition : column_additions()) {
    // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding a column twice is an error, so the
    // check has to come first. The columns are read again for each entry, which also takes in
    // those added earlier in this loop.
    if (table_columns(db, addition.table).count(addition.column)) continue;
    // For the first entry this gives: ALTER TABLE technical_abbreviations ADD COLUMN full_form
    // TEXT NOT NULL DEFAULT ''.
    db.exec(std::string("ALTER TABLE ") + addition.table + " ADD COLUMN " + addition.column + " " +
            addition.declaration);
  }
}

// Entries that an earlier version made during an analysis carry only their comment.
void mark_analysis_entries(SQLite::Database& db) {
  // The comment must equal the marker text exactly, so an entry whose comment was extended or
  // edited is left alone. The second condition keeps repeated runs from rewriting rows that are
  // already marked.
  SQLite::Statement update(db,
                           "UPDATE dictionary_entries SET created_by_analysis = 1 "
                           "WHERE comment = ? AND created_by_analysis = 0");
  // This text is data to be matched in stored rows. Translating or rewording it would stop older
  // entries from being recognised.
  update.bind(1, "Найдено при анализе");
  update.exec();
}

}  // namespace

// Runs the three scripts in a fixed order, the application tables first. upgrade_schema calls this
// on existing files as well, so a statement added to the application script must tolerate objects
// that are already there.
void create_schema(SQLite::Database& db) {
  db.exec(APPLICATION_SCHEMA);
  db.exec(translation::TRANSLATION_SESSION_SCHEMA);
  db.exec(analysis::ANALYSIS_SESSION_SCHEMA);
}

// The whole start-up sequence. No transaction is opened here, and an exception from one step
// leaves the later ones undone.
void upgrade_schema(SQLite::Database& db, const std::string& database_path) {
  // Creates whole tables that an older file lacks, such as app_metadata, which the once-only
  // passes use for their flags.
  create_schema(db);
  // Must precede the row passes: the next step writes created_by_analysis and the term seeding
  // writes full_form, both of which may be absent until now.
  add_missing_columns(db);
  // Comes before the key pass, which may merge entries, clear this mark on the one that stays and
  // extend its comment.
  mark_analysis_entries(db);
  seed_term_lists(db);
  recompute_dictionary_keys(db);
  migrate_legacy_styles(db, database_path);
  store_global_style_tables(db);
}

}  // namespace app::db
