// Dictionary entries, drafts, aliases and the dictionary search.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <QRegularExpression>
#include <QString>
#include <iterator>
#include <unordered_map>

#include "app/database/app_database.hpp"
#include "app/database/internal.hpp"
#include "corvane/errors.hpp"
#include "translation/translation_core.hpp"

namespace app {
namespace {

// Serves and edits the dictionary entries kept in SQLite, with drafts laid over them for the page
// and aliases adding further source texts. Page rows, searches over drafts and the counts go
// through dictionary_cache, which reads the database again once its change marks have moved, so
// the writing methods need not clear it. A search looks for its folded text in the folded columns
// and then tries a template match on the source. Adding or updating an entry checks its key and
// template before the first write. The translation mapping uses stored targets and aliases, not
// drafts.
std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }
bool has_non_blank(const std::string& text) { return !trimmed(text).empty(); }
// Blank after trimming spaces only, the way the counts read a target.
bool spaces_only(const std::string& text) { return text.find_first_not_of(' ') == std::string::npos; }

// Blankness is judged on the folded key, not on the raw text. Adding and updating both call this
// before they write, so neither stores an entry under an empty key.
std::string required_key(const std::string& source) {
  auto key = normalize_source(source);
  if (key.empty()) throw corvane::ArgumentError("Русский текст не может быть пустым");
  return key;
}

// The source with every KOMPAS text command "@" + digits + "~" removed.
std::string without_text_commands(const std::string& text) {
  // At least one digit and the closing "~" are needed: "@12~Вал" becomes "Вал", while "@~" and
  // "@12" stay as they are. Being static, the pattern is built once.
  static const QRegularExpression command(QStringLiteral("@\\d+~"));
  return QString::fromStdString(text).remove(command).toStdString();
}

// SearchKeys::columns has four slots filled by index from this list, so the two must change size
// together.
constexpr const char* SEARCHED_COLUMNS[] = {"source_ru", "target_en", "source_file", "comment"};

// Folds a row once, so that later searches over the cache only compare strings. A source without
// "{" or "@" gets no template prefixes, and starts_with_any then rules it out of the template
// test.
SearchKeys search_keys(const Json& row) {
  SearchKeys keys;
  for (std::size_t i = 0; i < std::size(SEARCHED_COLUMNS); ++i)
    keys.columns[i] = normalize_source(row[SEARCHED_COLUMNS[i]].get<std::string>());
  const auto& source = row["source_ru"].get_ref<const std::string&>();
  if (source.find_first_of("{@") != std::string::npos) {
    for (const auto& form : {source, without_text_commands(source)}) {
      const std::string key = normalize_source(form);
      // With a "{" the key is cut just before it. Without one, find gives npos and substr keeps
      // the whole key. A source that starts with a field leaves an empty prefix, which fits any
      // search.
      keys.template_prefixes.push_back(key.substr(0, key.find('{')));
    }
  }
  return keys;
}

// A key shorter than the prefix compares unequal, so "ab" does not start with "abc". An empty list
// gives false, an empty prefix gives true.
bool starts_with_any(const std::string& key, const std::vector<std::string>& prefixes) {
  for (const auto& prefix : prefixes)
    if (key.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

// A search that a template entry matches as a whole text.
bool template_hit(const Json& row, const std::string& search) {
  const auto& source = row["source_ru"].get_ref<const std::string&>();
  // Without fields, text commands or layout commands the template test is the key test above.
  if (source.find_first_of("{@") == std::string::npos && search.find("$|") == std::string::npos) return false;
  // The source is offered both with and without its text commands, so a search typed without
  // "@12~" can still match an entry that has it.
  return translation::matches_dictionary_source(search, {source, without_text_commands(source)});
}

// Occurrences of the key exist, and all lie in the designation cell 2 of a stamp.
bool designation_only_key(SQLite::Database& db, const std::string& key) {
  // The number must end at "/" or at the end of the locator: "/stamp:2" and "/stamp:2/x" match,
  // "/stamp:21" does not.
  static const QRegularExpression cell_two(QStringLiteral("/(?:specification_)?stamp:2(?:/|$)"));
  SQLite::Statement query(db, "SELECT kind, locator FROM text_occurrences WHERE normalized_key = ?");
  query.bind(1, key);
  bool any = false;
  while (query.executeStep()) {
    any = true;
    auto kind = query.getColumn("kind").getString();
    if (kind != "stamp" && kind != "stamp_cell" && kind != "specification_stamp") return false;
    if (!cell_two.match(QString::fromStdString(query.getColumn("locator").getString())).hasMatch()) return false;
  }
  // Still false when the query gave no row: a key that occurs nowhere is not a designation key.
  return any;
}

void check_template(SQLite::Database& db, const std::string& source, const std::string& target,
                    const std::string& key) {
  // A blank target is an entry not yet translated, so there is no pair to compare and the entry
  // may be stored.
  if (!has_non_blank(target)) return;
  translation::validate_template_pair(source, target, designation_only_key(db, key));
}

}  // namespace

namespace {

// Stored texts only, without a draft_error column. The order by id matches that of the page's
// query.
const char* const STORED_ROWS_SQL = "SELECT * FROM dictionary_entries ORDER BY id";
// The page's rows: a draft's texts in place of the stored ones.
const char* const PAGE_ROWS_SQL =
    "SELECT e.id, COALESCE(d.source_ru, e.source_ru) AS source_ru, COALESCE(d.target_en, e.target_en) AS "
    "target_en, e.source_file, COALESCE(d.comment, e.comment) AS comment, e.created_by_analysis, "
    "e.normalized_key, e.created_at, e.updated_at, COALESCE(d.validation_error, '') AS draft_error "
    "FROM dictionary_entries e LEFT JOIN dictionary_drafts d ON d.entry_id = e.id ORDER BY e.id";

// The positions of the rows that the search hits; `keys` are the rows' folded
// columns when a cache holds them, else each row is folded as it is tried.
std::vector<std::uint32_t> hits_of(const Json& rows, const std::vector<SearchKeys>* keys, const std::string& search) {
  const std::string wanted = trimmed(search);
  // An empty key would be found in every column, so callers answer a blank search themselves
  // before they come here.
  const std::string key = normalize_source(wanted);
  const bool layout_command = wanted.find("$|") != std::string::npos;
  std::vector<std::uint32_t> hits;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Runs before the template test, which is skipped once a column holds the key. With a cache
    // the folded columns are read by the row's index, so keys and rows must have the same length
    // and order.
    const auto folded_hit = [&] {
      if (keys) {
        for (const auto& folded : (*keys)[i].columns)
          if (folded.find(key) != std::string::npos) return true;
        return false;
      }
      for (const char* column : SEARCHED_COLUMNS)
        if (normalize_source(rows[i][column].get<std::string>()).find(key) != std::string::npos) return true;
      return false;
    };
    // A layout command in the search tries every entry, as the template test does.
    const bool may_match_template = !keys || layout_command || starts_with_any(key, (*keys)[i].template_prefixes);
    // With cached keys the prefix check spares most of the costlier matching; without them each
    // row that misses by column goes to template_hit. Rows are tried in order, so the positions
    // come out ascending.
    if (folded_hit() || (may_match_template && template_hit(rows[i], wanted)))
      hits.push_back(static_cast<std::uint32_t>(i));
  }
  return hits;
}

Json rows_at(const Json& rows, const std::vector<std::uint32_t>& positions) {
  Json out = Json::array();
  for (const auto position : positions) out.push_back(rows[position]);
  return out;
}

// A missing column or a value that is not text gives an empty string instead of an exception.
QString row_text(const Json& row, const char* key) {
  const auto found = row.find(key);
  if (found == row.end() || !found->is_string()) return {};
  return QString::fromStdString(found->get_ref<const std::string&>());
}

std::shared_ptr<const std::vector<DictionaryRow>> typed_rows(const Json& rows) {
  auto typed = std::make_shared<std::vector<DictionaryRow>>();
  typed->reserve(rows.size());
  for (const auto& row : rows) {
    DictionaryRow item;
    const auto id = row.find("id");
    if (id != row.end() && id->is_number_integer()) item.id = id->get<std::int64_t>();
    item.source = row_text(row, "source_ru");
    item.target = row_text(row, "target_en");
    item.source_file = row_text(row, "source_file");
    item.comment = row_text(row, "comment");
    item.draft_error = row_text(row, "draft_error");
    typed->push_back(std::move(item));
  }
  return typed;
}

}  // namespace

// The returned reference is to the one cache object, whose contents the next call may replace.
// Callers therefore copy what they hand out, or share the typed rows by pointer.
AppDatabase::DictionaryCache& AppDatabase::dictionary_cache() {
  auto& db = connection();
  if (!dictionary_cache_) dictionary_cache_ = std::make_unique<DictionaryCache>();
  auto& cache = *dictionary_cache_;
  // This counter moves with changes made through this connection, while data_version moves only
  // with commits of other connections, so both are needed. Both are read before the rows: a
  // foreign commit that lands in between is noticed at the next call.
  const std::int64_t changes = sqlite3_total_changes64(db.getHandle());
  SQLite::Statement version(db, "PRAGMA data_version");
  version.executeStep();
  const std::int64_t data_version = version.getColumn(0).getInt64();
  if (cache.changes == changes && cache.data_version == data_version) return cache;
  SQLite::Statement query(db, PAGE_ROWS_SQL);
  cache.rows = db::all_rows(query);
  // Only the cache's share is dropped. Views handed out earlier keep their old rows alive, and the
  // next view gets a new pointer that tells it the state has changed.
  cache.typed.reset();
  cache.keys.clear();
  cache.keys.reserve(cache.rows.size());
  for (const auto& row : cache.rows) cache.keys.push_back(search_keys(row));
  // The counts read the stored target, not a draft's.
  SQLite::Statement stored(db, "SELECT target_en FROM dictionary_entries");
  cache.translated = 0;
  while (stored.executeStep())
    if (!spaces_only(stored.getColumn(0).getString())) ++cache.translated;
  // The marks are stored last. If a read above throws, the old marks remain and the next call
  // starts the reading again.
  cache.changes = changes;
  cache.data_version = data_version;
  return cache;
}

// With drafts the rows come from the cache and are returned as a copy. Without them the table is
// read on each call and the rows are folded during the search, since the cached keys belong to the
// draft texts.
Json AppDatabase::dictionary_rows(const std::string& search, bool include_drafts) {
  if (include_drafts) {
    const auto& cache = dictionary_cache();
    if (trimmed(search).empty()) return cache.rows;
    return rows_at(cache.rows, hits_of(cache.rows, &cache.keys, search));
  }
  SQLite::Statement query(connection(), STORED_ROWS_SQL);
  Json rows = db::all_rows(query);
  if (trimmed(search).empty()) return rows;
  return rows_at(rows, hits_of(rows, nullptr, search));
}

DictionaryView AppDatabase::dictionary_view(const std::string& search) {
  auto& cache = dictionary_cache();
  // Built at most once per state of the cache, so searches between two changes share one pointer
  // and only `shown` differs.
  if (!cache.typed) cache.typed = typed_rows(cache.rows);
  DictionaryView view{cache.typed, {}};
  if (trimmed(search).empty()) {
    // A blank search shows the whole page: three rows give the positions 0, 1, 2.
    view.shown.resize(cache.rows.size());
    for (std::size_t i = 0; i < view.shown.size(); ++i) view.shown[i] = static_cast<std::uint32_t>(i);
  } else {
    view.shown = hits_of(cache.rows, &cache.keys, search);
  }
  return view;
}

// First the number of entries, then how many have a stored target with something other than
// spaces. A translation that exists only in a draft is not counted as translated.
std::pair<std::int64_t, std::int64_t> AppDatabase::dictionary_count() {
  const auto& cache = dictionary_cache();
  return {static_cast<std::int64_t>(cache.rows.size()), cache.translated};
}

std::int64_t AppDatabase::unresolved_dictionary_count() {
  auto [all, translated] = dictionary_count();
  return all - translated;
}

std::int64_t AppDatabase::add_dictionary(const std::string& source, const std::string& target,
                                         const std::string& comment, const std::string& source_file) {
  auto& db = connection();
  auto key = required_key(source);
  check_template(db, source, target, key);
  SQLite::Statement insert(db,
                           "INSERT INTO dictionary_entries(source_ru, target_en, source_file, comment, "
                           "created_by_analysis, normalized_key) VALUES (?, ?, ?, ?, 0, ?)");
  insert.bind(1, trimmed(source));
  // The target is stored as given, outer blanks included, while the source, file and comment are
  // trimmed.
  insert.bind(2, target);
  insert.bind(3, trimmed(source_file));
  insert.bind(4, trimmed(comment));
  insert.bind(5, key);
  insert.exec();
  return db.getLastInsertRowid();
}

// An absent source_file leaves the stored one alone, while an empty one overwrites it. The update
// also clears created_by_analysis, so an edited entry no longer counts as made by the analysis.
void AppDatabase::update_dictionary(std::int64_t entry_id, const std::string& source, const std::string& target,
                                    const std::string& comment, const std::optional<std::string>& source_file) {
  auto& db = connection();
  auto key = required_key(source);
  check_template(db, source, target, key);
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement update(db,
                           std::string("UPDATE dictionary_entries SET source_ru = ?, target_en = ?, comment = ?, ") +
                               (source_file ? "source_file = ?, " : "") +
                               "normalized_key = ?, updated_at = CURRENT_TIMESTAMP, created_by_analysis = 0 "
                               "WHERE id = ?");
  // The numbers follow the order of the "?" marks above. With a source_file the key is 5 and the
  // id 6; without it they are 4 and 5.
  int index = 1;
  update.bind(index++, trimmed(source));
  update.bind(index++, target);
  update.bind(index++, trimmed(comment));
  if (source_file) update.bind(index++, trimmed(*source_file));
  update.bind(index++, key);
  update.bind(index, entry_id);
  update.exec();
  // The draft must go in the same transaction, or the page would go on showing its texts over the
  // new ones. An exception before the commit rolls both changes back.
  SQLite::Statement drop_draft(db, "DELETE FROM dictionary_drafts WHERE entry_id = ?");
  drop_draft.bind(1, entry_id);
  drop_draft.exec();
  transaction.commit();
}

// Keeps the texts untrimmed and unchecked, so that an edit which fails validation is not lost;
// `error` says why and reaches the page as draft_error. The entry itself is not touched.
void AppDatabase::save_dictionary_draft(std::int64_t entry_id, const std::string& source, const std::string& target,
                                        const std::string& comment, const std::string& error) {
  SQLite::Statement insert(connection(),
                           "INSERT OR REPLACE INTO dictionary_drafts(entry_id, source_ru, target_en, comment, "
                           "validation_error, updated_at) VALUES (?, ?, ?, ?, ?, CURRENT_TIMESTAMP)");
  insert.bind(1, entry_id);
  insert.bind(2, source);
  insert.bind(3, target);
  insert.bind(4, comment);
  insert.bind(5, error);
  insert.exec();
}

// Folds the text first, so any spelling with the same key finds the entry. It gives the stored
// texts, and neither drafts nor aliases are looked at.
std::optional<Json> AppDatabase::dictionary_by_normalized(const std::string& text) {
  SQLite::Statement query(connection(), "SELECT * FROM dictionary_entries WHERE normalized_key = ?");
  query.bind(1, normalize_source(text));
  if (!query.executeStep()) return std::nullopt;
  return db::row_json(query);
}

void AppDatabase::delete_dictionary(const std::vector<std::int64_t>& entry_ids) {
  auto& db = connection();
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement remove(db, "DELETE FROM dictionary_entries WHERE id = ?");
  for (auto id : entry_ids) {
    remove.bind(1, id);
    remove.exec();
    // The statement is used again for the next id, and SQLite refuses to bind to one that has been
    // run but not reset.
    remove.reset();
  }
  transaction.commit();
}

Json AppDatabase::aliases() {
  SQLite::Statement query(connection(),
                          "SELECT a.id, a.entry_id, e.source_ru, a.source_variant FROM dictionary_aliases a "
                          "JOIN dictionary_entries e ON e.id = a.entry_id ORDER BY a.id");
  return db::all_rows(query);
}

std::vector<std::pair<std::string, std::string>> AppDatabase::translation_dictionary() {
  std::vector<std::pair<std::string, std::string>> mapping;
  std::unordered_map<std::string, std::size_t> index;
  // A later text of the same source (an alias) replaces the earlier target.
  auto put = [&](const std::string& source, const std::string& target) {
    // mapping.size() is the position a new pair is about to take. If "A" is at 0 and an alias "A"
    // follows, emplace leaves the index alone and the pair at 0 gets the new target, so the order
    // stays that of first appearance.
    auto [it, fresh] = index.emplace(source, mapping.size());
    if (fresh)
      mapping.emplace_back(source, target);
    else
      mapping[it->second].second = target;
  };
  // Entries go first and aliases second, which is what lets an alias win over an entry with the
  // same text. Sources are compared as written, not folded.
  SQLite::Statement entries(connection(), "SELECT source_ru, target_en FROM dictionary_entries ORDER BY id");
  while (entries.executeStep())
    if (!spaces_only(entries.getColumn(1).getString()))
      put(entries.getColumn(0).getString(), entries.getColumn(1).getString());
  SQLite::Statement variants(connection(),
                             "SELECT a.source_variant, e.target_en FROM dictionary_aliases a "
                             "JOIN dictionary_entries e ON e.id = a.entry_id ORDER BY a.id");
  while (variants.executeStep())
    if (!spaces_only(variants.getColumn(1).getString()))
      put(variants.getColumn(0).getString(), variants.getColumn(1).getString());
  return mapping;
}

bool AppDatabase::add_alias(std::int64_t entry_id, const std::string& variant) {
  auto key = normalize_source(variant);
  if (key.empty()) return false;
  auto& db = connection();
  SQLite::Statement entry(db, "SELECT normalized_key FROM dictionary_entries WHERE id = ?");
  entry.bind(1, entry_id);
  // An unknown entry gets no alias, nor does a variant that folds to the entry's own key, since it
  // would add nothing.
  if (!entry.executeStep() || entry.getColumn(0).getString() == key) return false;
  SQLite::Statement insert(db,
                           "INSERT OR IGNORE INTO dictionary_aliases(entry_id, source_variant, normalized_key) "
                           "VALUES (?, ?, ?)");
  insert.bind(1, entry_id);
  insert.bind(2, trimmed(variant));
  insert.bind(3, key);
  // A row ignored because of a conflict counts as 0 changes, so true means that the alias was
  // really added.
  return insert.exec() == 1;
}

}  // namespace app
