// The once-only data passes of the start-up upgrade: term lists and keys.
#include <QString>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "analysis/text_rules/constants.hpp"
#include "app/database/app_database.hpp"
#include "app/database/internal.hpp"

namespace app::db {
namespace {

// Runs data passes that must happen once per database, each guarded by a flag in the metadata
// table that is written after the work. One group fills the abbreviation list with defaults and
// then splits the acronyms off into their own table. The other recomputes the normalized keys of
// dictionary entries and aliases, folding together rows that now share a key and leaving their
// texts in comments and the log. Entries are handled before aliases, because an alias is compared
// with the new key of its entry.
constexpr const char* ABBREVIATIONS_SEEDED = "technical_abbreviations_seeded";
constexpr const char* ACRONYMS_SEEDED = "technical_acronyms_seeded";
constexpr const char* PUNCTUATION_KEYS = "punctuation_sensitive_keys";
constexpr const char* LINE_BREAK_KEYS = "line_break_sensitive_keys";
constexpr const char* MERGE_NOTE = "Объединено при обновлении ключей: ";

// No ".", at least one letter, and every letter upper case.
bool looks_like_acronym(const std::string& value) {
  if (value.find('.') != std::string::npos) return false;
  bool letter = false;
  // Digits, hyphens and spaces are passed over, so "AB-12" qualifies, while "12" does not, having
  // no letter.
  for (QChar c : QString::fromStdString(value)) {
    if (!c.isLetter()) continue;
    letter = true;
    if (!c.isUpper()) return false;
  }
  return letter;
}

// Reads the full result into memory, so the query is finished before the caller changes the same
// table.
std::vector<std::string> column_values(SQLite::Database& db, const char* sql) {
  SQLite::Statement query(db, sql);
  std::vector<std::string> values;
  while (query.executeStep()) values.push_back(query.getColumn(0).getString());
  return values;
}

void seed_abbreviations(SQLite::Database& db) {
  // A term that is already present keeps its row, including its full form.
  SQLite::Statement insert(db, "INSERT OR IGNORE INTO technical_abbreviations(value, full_form) VALUES (?, '')");
  // Inserted in sorted order.
  std::set<std::string> defaults(analysis::DEFAULT_TECHNICAL_ABBREVIATIONS.begin(),
                                 analysis::DEFAULT_TECHNICAL_ABBREVIATIONS.end());
  for (const auto& value : defaults) {
    insert.bind(1, value);
    insert.exec();
    insert.reset();
  }
}

// Moves existing abbreviations that look like acronyms and adds the default acronyms. It reads the
// abbreviation table, so seed_abbreviations has to come first.
void split_acronyms_off(SQLite::Database& db) {
  std::set<std::string> moved;
  for (const auto& value : column_values(db, "SELECT value FROM technical_abbreviations"))
    if (looks_like_acronym(value)) moved.insert(value);
  // Two sets are needed: everything in this one is inserted, but only the terms in moved are
  // deleted from the abbreviations.
  std::set<std::string> acronyms = moved;
  acronyms.insert(analysis::DEFAULT_TECHNICAL_ACRONYMS.begin(), analysis::DEFAULT_TECHNICAL_ACRONYMS.end());
  SQLite::Statement insert(db, "INSERT OR IGNORE INTO technical_acronyms(value) VALUES (?)");
  for (const auto& value : acronyms) {
    insert.bind(1, value);
    insert.exec();
    insert.reset();
  }
  SQLite::Statement remove(db, "DELETE FROM technical_abbreviations WHERE value = ?");
  for (const auto& value : moved) {
    remove.bind(1, value);
    remove.exec();
    remove.reset();
  }
}

// A snapshot of an entry taken before any merge. It is not refreshed when the row's comment
// changes in the database.
struct EntryRow {
  std::int64_t id = 0;
  std::string source;
  std::string target;
  std::string comment;
  std::string key;
};

// The order by id matters: rekey_entries relies on it to find the older entry of a group.
std::vector<EntryRow> entry_rows(SQLite::Database& db) {
  SQLite::Statement query(db, "SELECT id, source_ru, target_en, comment FROM dictionary_entries ORDER BY id");
  std::vector<EntryRow> rows;
  while (query.executeStep()) {
    EntryRow row;
    row.id = query.getColumn("id").getInt64();
    row.source = query.getColumn("source_ru").getString();
    row.target = query.getColumn("target_en").getString();
    row.comment = query.getColumn("comment").getString();
    // Computed from the source text by the current rule; the stored normalized_key is not read at
    // all.
    row.key = normalize_source(row.source);
    rows.push_back(std::move(row));
  }
  return rows;
}

bool blank(const std::string& text) { return QString::fromStdString(text).trimmed().isEmpty(); }

// Gives, after the fixed prefix, "насос → pump (old)" for a comment "old", and no brackets when
// the comment is empty.
std::string merge_note(const std::string& source, const std::string& target, const std::string& comment) {
  std::string note = std::string(MERGE_NOTE) + source + " → " + target;
  if (!comment.empty()) note += " (" + comment + ")";
  return note;
}

// Adds the note on a new line, or as the whole comment if there was none, so several merges into
// one entry pile up in order.
void append_comment(SQLite::Database& db, std::int64_t entry_id, const std::string& note) {
  SQLite::Statement update(db,
                           "UPDATE dictionary_entries SET comment = CASE WHEN comment = '' THEN ? "
                           "ELSE comment || char(10) || ? END WHERE id = ?");
  update.bind(1, note);
  update.bind(2, note);
  update.bind(3, entry_id);
  update.exec();
}

void log_merge(SQLite::Database& db, const std::string& message) {
  SQLite::Statement insert(db,
                           "INSERT INTO app_log(project_id, timestamp, level, category, file_name, message) "
                           "VALUES (NULL, ?, 'Предупреждение', 'Словарь', '', ?)");
  insert.bind(1, local_time_text());
  insert.bind(2, message);
  insert.exec();
}

// Folds `other` into `keeper`: its draft and aliases move over where they fit,
// its texts go into the keeper's comment, then it is deleted.
void merge_entry(SQLite::Database& db, const EntryRow& keeper, const EntryRow& other) {
  // An entry can have only one draft, as entry_id is the primary key of that table. The draft
  // moves only if the keeper has none; otherwise it stays with the other entry.
  SQLite::Statement move_draft(db,
                               "UPDATE OR IGNORE dictionary_drafts SET entry_id = ? WHERE entry_id = ? "
                               "AND NOT EXISTS (SELECT 1 FROM dictionary_drafts WHERE entry_id = ?)");
  move_draft.bind(1, keeper.id);
  move_draft.bind(2, other.id);
  move_draft.bind(3, keeper.id);
  move_draft.exec();
  // Has to happen before the delete below, since the aliases reference the entry with ON DELETE
  // CASCADE. Only the owner changes, so the unique alias keys cannot clash here.
  SQLite::Statement move_aliases(db, "UPDATE dictionary_aliases SET entry_id = ? WHERE entry_id = ?");
  move_aliases.bind(1, keeper.id);
  move_aliases.bind(2, other.id);
  move_aliases.exec();
  // Finds a row only when the draft could not move, and then saves its texts in the keeper's
  // comment.
  SQLite::Statement draft(db, "SELECT source_ru, target_en, comment FROM dictionary_drafts WHERE entry_id = ?");
  draft.bind(1, other.id);
  if (draft.executeStep())
    append_comment(
        db, keeper.id,
        merge_note(draft.getColumn(0).getString(), draft.getColumn(1).getString(), draft.getColumn(2).getString()));
  append_comment(db, keeper.id, merge_note(other.source, other.target, other.comment));
  // The cleared mark lasts: the notes added above make the comment differ from the text that
  // mark_analysis_entries looks for.
  SQLite::Statement unmark(db, "UPDATE dictionary_entries SET created_by_analysis = 0 WHERE id = ?");
  unmark.bind(1, keeper.id);
  unmark.exec();
  SQLite::Statement remove(db, "DELETE FROM dictionary_entries WHERE id = ?");
  remove.bind(1, other.id);
  remove.exec();
  log_merge(
      db, "При обновлении ключей словаря запись «" + other.source + "» объединена с записью «" + keeper.source + "».");
}

// Merges entries whose new keys coincide, then stores the new keys of the rest. normalized_key is
// unique, so merging has to be finished before any key is written.
void rekey_entries(SQLite::Database& db) {
  auto rows = entry_rows(db);
  std::map<std::string, std::vector<const EntryRow*>> by_key;
  // The groups point into rows, which must not grow or be reordered from here on.
  for (const auto& row : rows) by_key[row.key].push_back(&row);
  std::set<std::int64_t> merged;
  for (auto& [key, group] : by_key) {
    if (group.size() < 2) continue;
    // Rows come ordered by id, so the first of a kind is the older one.
    auto keeper_it = std::find_if(group.begin(), group.end(), [](const EntryRow* row) { return !blank(row->target); });
    // The oldest entry with a translation stays, or the oldest of all if none has one. With ids 3
    // (blank), 7 "pump" and 9 "valve", 7 stays and 3 and 9 are folded into it.
    const EntryRow* keeper = keeper_it == group.end() ? group.front() : *keeper_it;
    for (const EntryRow* other : group) {
      if (other == keeper) continue;
      merge_entry(db, *keeper, *other);
      merged.insert(other->id);
    }
  }
  // Two steps, so that no row passes through a key another row still holds.
  SQLite::Statement park(db, "UPDATE dictionary_entries SET normalized_key = ? WHERE id = ?");
  SQLite::Statement store(db, "UPDATE dictionary_entries SET normalized_key = ? WHERE id = ?");
  for (const auto& row : rows) {
    if (merged.count(row.id)) continue;
    // The id makes each temporary key unique. Without this step, changing row 1 from "a" to "b"
    // would fail while row 2, itself due to become "c", still held "b".
    park.bind(1, "\x01rekey:" + std::to_string(row.id));
    park.bind(2, row.id);
    park.exec();
    park.reset();
  }
  for (const auto& row : rows) {
    if (merged.count(row.id)) continue;
    // After the merges each key belongs to one remaining row, so these writes cannot collide with
    // one another.
    store.bind(1, row.key);
    store.bind(2, row.id);
    store.exec();
    store.reset();
  }
}

// An alias with its recomputed key beside the stored key and translation of the entry that owns
// it.
struct AliasRow {
  std::int64_t id = 0;
  std::int64_t entry_id = 0;
  std::string variant;
  std::string key;
  std::string entry_key;
  std::string entry_target;
};

std::vector<AliasRow> alias_rows(SQLite::Database& db) {
  SQLite::Statement query(db,
                          "SELECT a.id, a.entry_id, a.source_variant, e.normalized_key AS entry_key, "
                          "e.target_en FROM dictionary_aliases a JOIN dictionary_entries e ON e.id = a.entry_id "
                          "ORDER BY a.id");
  std::vector<AliasRow> rows;
  while (query.executeStep()) {
    AliasRow row;
    row.id = query.getColumn("id").getInt64();
    row.entry_id = query.getColumn("entry_id").getInt64();
    row.variant = query.getColumn("source_variant").getString();
    // Read from the database, not recomputed, so it is the new key only once rekey_entries has
    // run.
    row.entry_key = query.getColumn("entry_key").getString();
    row.entry_target = query.getColumn("target_en").getString();
    row.key = normalize_source(row.variant);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Removes an alias but leaves its text in the owner's comment and a line in the log. The reason
// completes the log sentence.
void drop_alias(SQLite::Database& db, const AliasRow& alias, const std::string& reason) {
  append_comment(db, alias.entry_id, merge_note(alias.variant, alias.entry_target, ""));
  SQLite::Statement remove(db, "DELETE FROM dictionary_aliases WHERE id = ?");
  remove.bind(1, alias.id);
  remove.exec();
  log_merge(db, "При обновлении ключей словаря вариант «" + alias.variant + "» " + reason);
}

void rekey_aliases(SQLite::Database& db) {
  auto rows = alias_rows(db);
  // Rows arrive by id, so the first alias to claim a key is the oldest and stays; later ones with
  // that key are dropped.
  std::set<std::string> kept_keys;
  std::vector<const AliasRow*> kept;
  for (const auto& row : rows) {
    // Such an alias adds nothing to its own entry. It is tested first, so it does not claim the
    // key against other aliases.
    if (row.key == row.entry_key) {
      drop_alias(db, row, "совпал с записью и перенесён в её комментарий.");
    } else if (!kept_keys.insert(row.key).second) {
      drop_alias(db, row, "совпал с более старым вариантом и перенесён в комментарий записи.");
    } else {
      kept.push_back(&row);
    }
  }
  // The same two-step change as for entries, because alias keys are unique too. Dropped aliases
  // are already deleted, so their old keys are free.
  SQLite::Statement park(db, "UPDATE dictionary_aliases SET normalized_key = ? WHERE id = ?");
  for (const AliasRow* row : kept) {
    park.bind(1, "\x01rekey:" + std::to_string(row->id));
    park.bind(2, row->id);
    park.exec();
    park.reset();
  }
  SQLite::Statement store(db, "UPDATE dictionary_aliases SET normalized_key = ? WHERE id = ?");
  for (const AliasRow* row : kept) {
    store.bind(1, row->key);
    store.bind(2, row->id);
    store.exec();
    store.reset();
  }
}

}  // namespace

// The flags keep terms that a user has since deleted from coming back at the next start. An
// exception in a pass leaves its flag unset.
void seed_term_lists(SQLite::Database& db) {
  if (!metadata(db, ABBREVIATIONS_SEEDED)) {
    seed_abbreviations(db);
    set_metadata(db, ABBREVIATIONS_SEEDED, "1");
  }
  if (!metadata(db, ACRONYMS_SEEDED)) {
    split_acronyms_off(db);
    set_metadata(db, ACRONYMS_SEEDED, "1");
  }
}

// Both blocks run the same passes under separate flags, so a file that has only the first flag is
// still rekeyed once more. With neither flag set, both run in turn.
void recompute_dictionary_keys(SQLite::Database& db) {
  if (!metadata(db, PUNCTUATION_KEYS)) {
    rekey_entries(db);
    rekey_aliases(db);
    set_metadata(db, PUNCTUATION_KEYS, "1");
  }
  if (!metadata(db, LINE_BREAK_KEYS)) {
    rekey_entries(db);
    rekey_aliases(db);
    // The stored phrase keys of every snapshot no longer match.
    db.exec("DELETE FROM text_occurrences");
    // Goes together with the occurrences, so that no file stays recorded as analyzed without its
    // texts.
    db.exec("DELETE FROM analyzed_files");
    set_metadata(db, LINE_BREAK_KEYS, "1");
  }
}

}  // namespace app::db
