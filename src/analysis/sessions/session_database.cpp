// Session database connections, schema and row times.
#include "analysis/sessions/session_database.hpp"

#include <QDateTime>

#include "corvane/errors.hpp"
#include "platform/os/path_rules.hpp"

namespace analysis::sessions {

namespace fs = std::filesystem;

// Only the last path component is compared, so the name is refused in whatever directory it is
// given.
fs::path session_database_path(const fs::path& database_path) {
  if (database_path.filename() == ":memory:")
    throw corvane::ArgumentError("Persistent-сессия требует файловую SQLite-базу.");
  return os::resolve_path(database_path);
}

std::unique_ptr<SQLite::Database> connect(const fs::path& database_path) {
  auto db =
      std::make_unique<SQLite::Database>(os::path_text(database_path), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                         static_cast<int>(BUSY_TIMEOUT.count()));
  db->exec("PRAGMA foreign_keys = ON");
  return db;
}

void apply_schema(const fs::path& database_path, const char* schema) {
  // A failing statement throws out of the lambda, so the ones before it are rolled back too.
  write_transaction(database_path, [&](SQLite::Database& db) { db.exec(schema); });
}

std::string utc_now_text() {
  // Fixed width, largest unit first: these texts sort in time order.
  return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

void bind_optional(SQLite::Statement& statement, int index, std::optional<std::int64_t> value) {
  if (value)
    statement.bind(index, *value);
  else
    statement.bind(index);
}

}  // namespace analysis::sessions
