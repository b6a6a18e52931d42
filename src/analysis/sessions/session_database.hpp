#pragma once

// The connection, schema and transaction steps that the analysis and the
// translation session stores share: each operation opens its own connection to
// the application database file and runs in one transaction.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/os/path_rules.hpp"

namespace analysis::sessions {

// The busy time-out of every session connection: a writer waits this long for
// another connection's lock before SQLite's busy error passes on.
inline constexpr std::chrono::milliseconds BUSY_TIMEOUT{30000};

// The resolved path of a session store's database file; refuses an in-memory
// database with "Persistent-сессия требует файловую SQLite-базу.", since a
// session must outlive the process.
std::filesystem::path session_database_path(const std::filesystem::path& database_path);

// One connection of one operation: busy time-out, foreign keys on.
std::unique_ptr<SQLite::Database> connect(const std::filesystem::path& database_path);

// Runs a schema's statements in one `BEGIN IMMEDIATE` transaction.
void apply_schema(const std::filesystem::path& database_path, const char* schema);

// The time of a session row, UTC, "yyyy-MM-dd HH:mm:ss".
std::string utc_now_text();

// Binds a project id, or NULL where the session has none.
void bind_optional(SQLite::Statement& statement, int index, std::optional<std::int64_t> value);

// Reads the columns that every session table has (id, project, state, times,
// report path, last error) into a session record of the same fields.
template <typename Session>
void read_session_columns(SQLite::Statement& row, Session& session) {
  session.id = row.getColumn("id").getString();
  if (!row.getColumn("project_id").isNull()) session.project_id = row.getColumn("project_id").getInt64();
  session.project_path = os::path_from_text(row.getColumn("project_path").getString());
  session.state = row.getColumn("state").getString();
  session.created_at = row.getColumn("created_at").getString();
  session.updated_at = row.getColumn("updated_at").getString();
  const std::string report = row.getColumn("report_path").getString();
  if (!report.empty()) session.report_path = os::path_from_text(report);
  session.last_error = row.getColumn("last_error").getString();
}

// Runs `work(db)` on a new connection in one transaction and commits it when
// the work returns; an exception rolls it back. Writes begin with
// `BEGIN IMMEDIATE`, so a writer waits for the other connection's lock
// instead of failing on a lock upgrade.
template <typename Work>
auto in_transaction(const std::filesystem::path& database_path, SQLite::TransactionBehavior behavior, Work&& work) {
  auto db = connect(database_path);
  SQLite::Transaction transaction(*db, behavior);
  if constexpr (std::is_void_v<std::invoke_result_t<Work&, SQLite::Database&>>) {
    work(*db);
    transaction.commit();
  } else {
    auto result = work(*db);
    transaction.commit();
    return result;
  }
}

template <typename Work>
auto read_transaction(const std::filesystem::path& database_path, Work&& work) {
  return in_transaction(database_path, SQLite::TransactionBehavior::DEFERRED, std::forward<Work>(work));
}

template <typename Work>
auto write_transaction(const std::filesystem::path& database_path, Work&& work) {
  return in_transaction(database_path, SQLite::TransactionBehavior::IMMEDIATE, std::forward<Work>(work));
}

}  // namespace analysis::sessions
