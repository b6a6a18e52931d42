// The read-only dictionary reader shared by the registry scan, the runner and the probes.
#include "translation/registry/dictionary_reader.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <atomic>
#include <map>

#include "corvane/errors.hpp"
#include "platform/os/path_rules.hpp"

namespace translation::registry {

namespace {

// A column as text, the way the map holds every value.
std::string column_text(const SQLite::Column& column) { return column.isNull() ? std::string() : column.getString(); }

// A NULL or blank translation is left out. The order by id matters, because _dictionary keeps
// pairs in the order they are read.
constexpr const char* ENTRIES_SQL =
    "SELECT source_ru, target_en FROM dictionary_entries WHERE trim(target_en) <> '' ORDER BY id";
constexpr const char* ALIASES_SQL =
    "SELECT a.source_variant, e.target_en FROM dictionary_aliases AS a "
    "JOIN dictionary_entries AS e ON e.id = a.entry_id WHERE trim(e.target_en) <> '' ORDER BY a.id";

// Shared by the whole process and atomic, so readers on several threads can count without a lock.
std::atomic<std::uint64_t> database_reads{0};

}  // namespace

std::uint64_t _dictionary_database_reads() { return database_reads.load(); }

void _note_dictionary_database_read() { ++database_reads; }

// Escapes what has a meaning in a URI: an open "?" would start the parameters and "#" a fragment.
// A path "C:\a#1.db" becomes "file:C:/a%231.db?mode=ro".
std::string read_only_sqlite_uri(const std::filesystem::path& path) {
  std::string text = os::path_text(std::filesystem::absolute(path));
  std::string out = "file:";
  for (char c : text) {
    switch (c) {
      case '\\': out += '/'; break;
      case '%': out += "%25"; break;
      case '?': out += "%3f"; break;
      case '#': out += "%23"; break;
      default: out += c;
    }
  }
  return out + "?mode=ro";
}

// position maps each source to its index in pairs, so a repeated source keeps its first place and
// takes the last target.
Dictionary _dictionary(const std::filesystem::path& path) {
  Dictionary pairs;
  std::map<std::string, std::size_t> position;
  auto add = [&](std::string source, std::string target) {
    // The source is copied into the map, which leaves it intact for the move below; pairs.size()
    // is the index the new pair is about to get.
    auto [it, inserted] = position.emplace(source, pairs.size());
    if (inserted) {
      pairs.emplace_back(std::move(source), std::move(target));
    } else {
      pairs[it->second].second = std::move(target);  // an alias spelled like a source wins in its place
    }
  };
  // Counted before opening, so a failed read counts too.
  _note_dictionary_database_read();
  try {
    // The connection closes with this scope, also when a read fails.
    SQLite::Database db(read_only_sqlite_uri(path), SQLite::OPEN_READONLY | SQLite::OPEN_URI);
    // Entries come before aliases, which is what lets an alias override an entry.
    for (const char* sql : {ENTRIES_SQL, ALIASES_SQL}) {
      SQLite::Statement query(db, sql);
      while (query.executeStep()) add(column_text(query.getColumn(0)), column_text(query.getColumn(1)));
    }
  } catch (const std::exception& error) {
    throw corvane::RuntimeError("Не удалось прочитать словарь " + os::path_text(std::filesystem::absolute(path)) +
                                ": " + error.what());
  }
  return pairs;
}

DictionaryFields dictionary_fields(const std::string& text, const PreparedDictionary& dictionary) {
  auto translation = translate_text(text, dictionary);
  DictionaryFields fields;
  fields.normalized_key = normalized_phrase(text);
  fields.complete = translation.complete();
  // A partial translation is dropped and the field left at its default; the untranslated parts are
  // handed over either way.
  if (fields.complete) fields.translation = std::move(translation.translated_text);
  fields.untranslated_parts = std::move(translation.missing_phrases);
  return fields;
}

DictionaryFields DictionaryFieldsCache::fields(const std::string& text, const PreparedDictionary& dictionary) {
  return *shared_fields(text, dictionary);
}

// The key is the text alone, so one cache must serve only one dictionary.
std::shared_ptr<const DictionaryFields> DictionaryFieldsCache::shared_fields(const std::string& text,
                                                                             const PreparedDictionary& dictionary) {
  {
    const std::lock_guard lock(mutex_);
    if (auto found = by_text_.find(text); found != by_text_.end()) return found->second;
  }
  // Outside the lock: it takes the longest.
  auto computed = std::make_shared<const DictionaryFields>(dictionary_fields(text, dictionary));
  const std::lock_guard lock(mutex_);
  // If another thread stored the same text meanwhile, its entry is kept and returned. Once
  // MAX_TEXTS is reached, new results are returned without being stored.
  if (by_text_.size() < MAX_TEXTS) return by_text_.try_emplace(text, std::move(computed)).first->second;
  return computed;
}

std::shared_ptr<const DictionarySnapshot> _dictionary_snapshot(const std::filesystem::path& path) {
  std::filesystem::path file;
  try {
    file = os::resolve_path(path);
  } catch (const std::exception&) {
    file = std::filesystem::absolute(path);  // the read below names the failure
  }
  Dictionary pairs = _dictionary(file);
  // Built before pairs is moved into the snapshot below.
  PreparedDictionary prepared(pairs);
  return std::make_shared<const DictionarySnapshot>(DictionarySnapshot{file, std::move(pairs), std::move(prepared)});
}

}  // namespace translation::registry
