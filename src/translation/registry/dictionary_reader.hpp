// The read-only dictionary of an application database or a dictionary snapshot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "translation/translation_core.hpp"

namespace translation::registry {

// The SQLite URI that opens the database at `path` read-only: "file:" + the
// absolute path with forward slashes, "%", "?" and "#" percent-encoded, + "?mode=ro".
std::string read_only_sqlite_uri(const std::filesystem::path& path);

// Exact source text -> target: the entries with a target in `id` order, then
// their aliases; a later pair with an earlier source takes that source's place.
// RuntimeError "Не удалось прочитать словарь " + path + ": " + the cause.
Dictionary _dictionary(const std::filesystem::path& path);

// What a registry row holds of the dictionary for its text: a function of the text and the dictionary.
struct DictionaryFields {
  std::string normalized_key;
  std::string translation;  // empty unless complete
  bool complete = false;
  std::vector<std::string> untranslated_parts;
};

// The dictionary fields of one prepared dictionary, computed once per text: the scans of a batch share them
// (a drawing read before and after writing holds mostly the same texts, and drawings share their stamp
// labels). Safe for concurrent use; past `MAX_TEXTS` texts it computes without keeping.
class DictionaryFieldsCache {
 public:
  static constexpr std::size_t MAX_TEXTS = 100000;
  // `dictionary` must be the one dictionary this cache serves.
  DictionaryFields fields(const std::string& text, const PreparedDictionary& dictionary);
  // The same without a copy: the kept fields themselves (a text past `MAX_TEXTS` gets its own).
  std::shared_ptr<const DictionaryFields> shared_fields(const std::string& text, const PreparedDictionary& dictionary);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const DictionaryFields>> by_text_;
};

// The dictionary fields of `text`, computed.
DictionaryFields dictionary_fields(const std::string& text, const PreparedDictionary& dictionary);

// A dictionary read once with its prepared form. A batch reads its session's
// snapshot into one of these and shares it with every document: the snapshot
// does not change while the session runs.
struct DictionarySnapshot {
  std::filesystem::path path;  // resolved
  Dictionary pairs;
  PreparedDictionary prepared;  // of `pairs`, as the registry rows read it
  // The rows' dictionary fields of `prepared`, shared by every scan over this snapshot.
  std::shared_ptr<DictionaryFieldsCache> fields = std::make_shared<DictionaryFieldsCache>();
};
// `_dictionary` of the resolved path with its prepared form; raises as `_dictionary`.
std::shared_ptr<const DictionarySnapshot> _dictionary_snapshot(const std::filesystem::path& path);

// How many times this process has opened a dictionary database to read it
// (the pairs or the technical term lists): what tests count to see that a
// batch reads its snapshot once.
std::uint64_t _dictionary_database_reads();
// Counts one read for `_dictionary_database_reads`.
void _note_dictionary_database_read();

}  // namespace translation::registry
