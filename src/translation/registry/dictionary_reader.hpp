// The read-only dictionary of an application database or a dictionary snapshot.
#pragma once

#include <filesystem>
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

}  // namespace translation::registry
