#pragma once

// Shared by the journal's source files: connections, rows, paths and hashes.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/sessions/session_database.hpp"
#include "translation/sessions/translation_sessions.hpp"

namespace translation::sessions {

// One connection of one operation: 30 s busy time-out, foreign keys on.
using analysis::sessions::connect;
// The busy time-out of every journal connection and of the snapshot copy.
using analysis::sessions::BUSY_TIMEOUT;
using analysis::sessions::utc_now_text;

TranslationSession read_session(SQLite::Database& db, const std::string& session_id);
std::vector<SessionDocument> read_documents(SQLite::Database& db, const std::string& session_id);
SessionDocument read_document(SQLite::Database& db, std::int64_t document_id);

std::string canonical(const Json& value);
std::filesystem::path resolved(const std::filesystem::path& path);
std::string resolved_text(const std::filesystem::path& path);
bool same_resolved_path(const std::filesystem::path& left, const std::filesystem::path& right);

// The SHA-256 of a file, or none when it is no file or cannot be read: for
// the checks a file that cannot be hashed is a mismatch, never an error.
std::optional<std::string> try_sha256(const std::filesystem::path& path);
bool is_file(const std::filesystem::path& path);
bool path_exists(const std::filesystem::path& path);

// The online backup of the whole database into root / session id /
// "dictionary.sqlite3"; the id folder must be new. The copy must finish: a
// source that stays busy or locked for `busy_timeout` fails with SQLite's
// busy error. A failed copy removes the partial file and the folder before
// the error passes on.
std::filesystem::path take_snapshot(const std::filesystem::path& database_path, const std::filesystem::path& root,
                                    const std::string& session_id,
                                    std::chrono::milliseconds busy_timeout = BUSY_TIMEOUT);
// Removes a snapshot folder that belongs to no session.
void remove_snapshot(const std::filesystem::path& folder);

// The document's registered working path is owned and it has no auxiliary path.
bool owns_working_path(const SessionDocument& document);

// What a killed writer leaves beside the document's owned working path: its
// ".bak" sibling and, for a specification, every folder ".spw-source-" + 32
// lower-case hexadecimal digits in the output's folder that holds nothing but
// a file of the source's name and that file's ".bak". Nothing else is
// deleted, and nothing at all for a path that is not owned. Returns the texts
// of what could not be deleted.
std::vector<std::string> remove_writer_leftovers(const SessionDocument& document);

}  // namespace translation::sessions
