// The read-only dictionary of an application database or a dictionary snapshot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "translation/translation_core.hpp"

namespace translation::registry {

// The SQLite URI that opens the database at `path` read-only: "file:" + the
// absolute path with forward slashes, "%", "?" and "#" percent-encoded, + "?mode=ro".
std::string read_only_sqlite_uri(const std::filesystem::path& path);

// Exact source text -> target: the entries with a target in `id` order, then
// their aliases; a later pair with an earlier source takes that source's place.
// RuntimeError "Не удалось прочитать словарь " + path + ": " + the cause.
Dictionary _dictionary(const std::filesystem::path& path);

// A dictionary read once with its prepared form. A batch reads its session's
// snapshot into one of these and shares it with every document: the snapshot
// does not change while the session runs.
struct DictionarySnapshot {
  std::filesystem::path path;  // resolved
  Dictionary pairs;
  PreparedDictionary prepared;  // of `pairs`, as the registry rows read it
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
