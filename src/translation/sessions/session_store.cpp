// The journal's store: creation with the dictionary snapshot, reads, state changes and document marks.
#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <QUuid>
#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include "corvane/errors.hpp"
#include "corvane/text.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/sessions/internal.hpp"
#include "translation/sessions/owned_path.hpp"

namespace translation {
namespace {

namespace fs = std::filesystem;
using namespace sessions;

// Checked before the database is touched, so a mistyped state is reported as an argument error
// naming the value; without it the schema's CHECK would refuse the row with a plain SQLite error.
void require_session_state(const std::string& state) {
  if (std::find(SESSION_STATES.begin(), SESSION_STATES.end(), state) == SESSION_STATES.end())
    throw corvane::ArgumentError("Недопустимое состояние сессии: " + state);
}

void require_document_state(const std::string& state) {
  if (std::find(DOCUMENT_STATES.begin(), DOCUMENT_STATES.end(), state) == DOCUMENT_STATES.end())
    throw corvane::ArgumentError("Недопустимое состояние документа: " + state);
}

// Writes the session row inside the caller's transaction. Hashing the report reads a file and can
// throw, in which case the caller's rollback drops the row and its catch block removes the
// snapshot.
void insert_session_row(SQLite::Database& db, const std::string& id, std::optional<std::int64_t> project_id,
                        const fs::path& project_path, const fs::path& report, const Json& settings,
                        const fs::path& snapshot, const std::string& snapshot_sha256) {
  // The stored JSON and its fingerprint both come from this one reduced payload, so they describe
  // the same settings; keys that the payload drops influence neither.
  const Json payload = translation_settings_payload(settings);
  const std::string now = utc_now_text();
  // The state is a literal in the fourth column, so from there on a bind index is one less than
  // its column's place: index 4 is created_at, the fifth column.
  SQLite::Statement insert(db,
                           "INSERT INTO translation_sessions (id, project_id, project_path, state, created_at, "
                           "updated_at, analysis_report_path, analysis_report_sha256, settings_json, "
                           "settings_fingerprint, dictionary_snapshot_path, dictionary_snapshot_sha256) "
                           "VALUES (?, ?, ?, 'running', ?, ?, ?, ?, ?, ?, ?, ?)");
  insert.bind(1, id);
  analysis::sessions::bind_optional(insert, 2, project_id);
  // Stored in resolved form because unfinished_session looks the path up by exact equality with
  // resolved_text of its own argument.
  insert.bind(3, resolved_text(project_path));
  insert.bind(4, now);
  insert.bind(5, now);
  insert.bind(6, os::path_text(report));
  insert.bind(7, sha256_file(report));
  insert.bind(8, canonical(payload));
  insert.bind(9, fingerprint(payload));
  insert.bind(10, os::path_text(snapshot));
  insert.bind(11, snapshot_sha256);
  insert.exec();
}

// Adds one 'pending' row for each plan entry within the caller's transaction. A throw on a later
// entry relies on that transaction to take back the rows already inserted. A repeated source path
// is not looked for here and fails on the table's UNIQUE constraint.
void insert_document_rows(SQLite::Database& db, const std::string& session_id,
                          const std::vector<SessionPlanEntry>& documents) {
  std::set<std::string> outputs;
  std::int64_t position = 0;
  for (const auto& entry : documents) {
    const fs::path output = resolved(entry.output_path);
    // Paths are compared with case folded: "Out/A.dxf" and "out/a.dxf" count as one output, though
    // the table's UNIQUE constraint, which compares exact text, would accept both.
    if (!outputs.insert(corvane::text::fold_case(os::path_text(output))).second)
      throw corvane::ArgumentError("Повторяющийся выходной путь: " + os::path_text(output));
    SQLite::Statement insert(db,
                             "INSERT INTO translation_session_documents (session_id, position, document_type, "
                             "source_path, source_sha256, output_path, working_path, auxiliary_working_path, state, "
                             "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, '', 'pending', ?)");
    insert.bind(1, session_id);
    // The increment comes first, so positions run 1, 2, 3 in plan order; read_documents returns
    // the rows in that same order.
    insert.bind(2, ++position);
    insert.bind(3, entry.document_type);
    insert.bind(4, resolved_text(entry.source_path));
    insert.bind(5, entry.source_sha256);
    insert.bind(6, os::path_text(output));
    // The working path is derived once, from the resolved output and the document type, and then
    // kept in the row; later checks of ownership work from these recorded values.
    insert.bind(7, os::path_text(owned_working_path(output, entry.document_type)));
    insert.bind(8, utc_now_text());
    insert.exec();
  }
}

// One document update with the owning session's `updated_at`, in one transaction.
template <typename Update>
void update_document(const fs::path& database_path, std::int64_t document_id, Update&& update) {
  analysis::sessions::write_transaction(database_path, [&](SQLite::Database& db) {
    // Serves two purposes: an unknown id throws before anything is written, where an UPDATE would
    // just match no rows, and the record supplies the session whose time must move along with the
    // document's.
    const SessionDocument document = read_document(db, document_id);
    update(db);
    SQLite::Statement touch(db, "UPDATE translation_sessions SET updated_at = CURRENT_TIMESTAMP WHERE id = ?");
    touch.bind(1, document.session_id);
    touch.exec();
  });
}

// Sets a document's state and the given columns; `values` bind ?3, ?4, ... of `sets`.
void set_document(SQLite::Database& db, std::int64_t document_id, const std::string& state, const std::string& sets,
                  const std::vector<std::string>& values = {}) {
  require_document_state(state);
  SQLite::Statement update(db, "UPDATE translation_session_documents SET state = ?1, " + sets +
                                   ", updated_at = CURRENT_TIMESTAMP WHERE id = ?2");
  update.bind(1, state);
  update.bind(2, document_id);
  // Parameters 1 and 2 hold the state and the id, and SQLite counts from 1, so values[0] goes to
  // ?3 and values[1] to ?4. The number of values must match the placeholders used in `sets`.
  for (std::size_t i = 0; i < values.size(); ++i) update.bind(static_cast<int>(i + 3), values[i]);
  update.exec();
}

}  // namespace

namespace sessions {

constexpr const char* SNAPSHOT_NAME = "dictionary.sqlite3";

// Removes a snapshot that belongs to no session; a failure here leaves a
// stray file, which is better than hiding the error that caused it.
void remove_snapshot(const fs::path& folder) {
  // The file goes first because fs::remove deletes a directory only when it is empty. If anything
  // else lies in the folder, the folder stays, and the error code keeps that from throwing.
  std::error_code ignored;
  fs::remove(folder / SNAPSHOT_NAME, ignored);
  fs::remove(folder, ignored);
}

namespace {

// SQLite's backup step answers a busy or locked source with a code, not an exception, and copies nothing then:
// the step is repeated until it reports the whole copy done, for as long as the connections' busy time-out,
// after which the busy failure passes on as any other busy database does.
void copy_whole_database(SQLite::Database& target, SQLite::Database& source, std::chrono::milliseconds busy_timeout) {
  SQLite::Backup backup(target, source);
  // A steady clock keeps the limit unaffected by changes to the system time. The limit is looked
  // at only after a busy answer, so even a zero time-out gets one full attempt, and a copy that is
  // making progress is not cut off.
  const auto deadline = std::chrono::steady_clock::now() + busy_timeout;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    // Called without a page count, the step tries to copy all remaining pages at once. Codes other
    // than done, ok, busy and locked are thrown by the library itself, so only busy or locked
    // reaches the waiting below.
    const int answer = backup.executeStep();
    if (answer == SQLITE_DONE) return;
    if (answer == SQLITE_OK) continue;  // pages remain: the copy goes on at once
    if (std::chrono::steady_clock::now() >= deadline) throw SQLite::Exception(sqlite3_errstr(answer), answer);
    std::this_thread::sleep_for(pause);
    // Waits double up to a ceiling: 5, 10, 20, 40, 80, then 100 ms each time. A short lock is thus
    // noticed quickly and a long one is not polled hard.
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace

// The online backup of the whole application database into a new folder named by the session id.
fs::path take_snapshot(const fs::path& database_path, const fs::path& root, const std::string& session_id,
                       std::chrono::milliseconds busy_timeout) {
  std::error_code error;
  fs::create_directories(root, error);
  const fs::path folder = root / session_id;
  // An already existing folder also gives false and is refused. This matters for the cleanup
  // below: remove_snapshot then touches only a folder that this very call created.
  if (!fs::create_directory(folder, error))
    throw corvane::FileError("Не удалось создать папку снимка словаря: " + os::path_text(folder), folder, error);
  const fs::path snapshot = folder / SNAPSHOT_NAME;
  // Both connections live inside the try block, so they are closed before the catch block runs.
  // Windows would otherwise refuse to delete the snapshot while it is open. On success they are
  // likewise closed before the caller hashes the file.
  try {
    const int timeout_ms = static_cast<int>(busy_timeout.count());
    SQLite::Database target(os::path_text(snapshot), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, timeout_ms);
    SQLite::Database source(os::path_text(database_path), SQLite::OPEN_READONLY, timeout_ms);
    copy_whole_database(target, source, busy_timeout);
  } catch (...) {
    remove_snapshot(folder);
    throw;
  }
  return snapshot;
}

}  // namespace sessions

// The path has to be settled first, as ensure_schema reads database_path_. Once construction
// succeeds, the other methods can count on the tables being there.
TranslationSessionStore::TranslationSessionStore(const fs::path& database_path)
    : database_path_(analysis::sessions::session_database_path(database_path)) {
  ensure_schema();
}

fs::path TranslationSessionStore::sessions_root() const {
  return database_path_.parent_path() / "translation_sessions";
}

// SQLite creates a missing database file but not its folder, hence the directory call. Its error
// is not reported here; a folder that could not be made shows up when the schema is applied.
// Running this again is harmless, as the schema uses IF NOT EXISTS throughout.
void TranslationSessionStore::ensure_schema() const {
  std::error_code error;
  fs::create_directories(database_path_.parent_path(), error);
  analysis::sessions::apply_schema(database_path_, TRANSLATION_SESSION_SCHEMA);
}

// Checks the report and the plan first, so a refusal there leaves nothing on disk. Then the
// snapshot is taken, and the session with all its documents is written in one transaction: either
// everything is recorded or neither rows nor snapshot are meant to remain.
TranslationSession TranslationSessionStore::create_session(std::optional<std::int64_t> project_id,
                                                           const fs::path& project_path,
                                                           const fs::path& analysis_report_path, const Json& settings,
                                                           const std::vector<SessionPlanEntry>& documents) const {
  const fs::path report = resolved(analysis_report_path);
  if (!is_file(report))
    throw corvane::FileError("Не найден отчёт анализа: " + os::path_text(report), report,
                             std::make_error_code(std::errc::no_such_file_or_directory));
  if (documents.empty()) throw corvane::ArgumentError("Нельзя создать пустую сессию перевода.");
  // Id128 gives 32 hexadecimal digits without braces or hyphens, so the same text serves as
  // primary key and as folder name.
  const std::string id = QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
  // Taken before the session's rows are written, so the copy shows the database without this
  // session in it.
  const fs::path snapshot = take_snapshot(database_path_, sessions_root(), id);
  try {
    auto db = connect(database_path_);
    SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
    insert_session_row(*db, id, project_id, project_path, report, settings, snapshot, sha256_file(snapshot));
    insert_document_rows(*db, id, documents);
    transaction.commit();
  } catch (...) {
    // By now the transaction object has been destroyed and has rolled back if it was not
    // committed, so no row is left pointing at the folder being removed.
    remove_snapshot(snapshot.parent_path());
    throw;
  }
  // Kept outside the try block on purpose of order: the rows are committed here, and a failed read
  // must not delete the snapshot they refer to.
  return session(id);
}

TranslationSession TranslationSessionStore::session(const std::string& session_id) const {
  auto db = connect(database_path_);
  return read_session(*db, session_id);
}

// The lookup of the session and the reading of its rows share one read transaction, so both see
// the same state of the database. An unknown session throws instead of giving an empty list.
std::vector<SessionDocument> TranslationSessionStore::documents(const std::string& session_id) const {
  return analysis::sessions::read_transaction(database_path_,
                                              [&](SQLite::Database& db) { return read_documents(db, session_id); });
}

SessionDocument TranslationSessionStore::document(std::int64_t document_id) const {
  auto db = connect(database_path_);
  return read_document(*db, document_id);
}

// Finds the most recently updated session that is neither completed nor superseded; a failed one
// therefore still counts as unfinished. The id decides when it is given, and the path is used only
// without it. Equal times are settled by creation time and then by rowid, so the choice is stable.
std::optional<TranslationSession> TranslationSessionStore::unfinished_session(std::optional<std::int64_t> project_id,
                                                                              const fs::path& project_path) const {
  auto db = connect(database_path_);
  SQLite::Statement query(*db, std::string("SELECT * FROM translation_sessions WHERE ") +
                                   (project_id ? "project_id = ?" : "project_path = ?") +
                                   " AND state NOT IN ('completed', 'superseded') "
                                   "ORDER BY updated_at DESC, created_at DESC, rowid DESC LIMIT 1");
  if (project_id)
    query.bind(1, *project_id);
  else
    query.bind(1, resolved_text(project_path));
  if (!query.executeStep()) return std::nullopt;
  return read_session(*db, query.getColumn("id").getString());
}

void TranslationSessionStore::set_session_state(const std::string& session_id, const std::string& state,
                                                const std::string& error) const {
  require_session_state(state);
  auto db = connect(database_path_);
  // The write lock is taken at the start. A deferred transaction would begin as a reader with
  // read_session and could then be refused when the UPDATE tries to turn it into a writer.
  SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
  // The result is dropped; the call is there to throw for an unknown id, since the UPDATE alone
  // would change no rows and still succeed.
  read_session(*db, session_id);
  SQLite::Statement update(
      *db, "UPDATE translation_sessions SET state = ?, last_error = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?");
  update.bind(1, state);
  // Written on each change of state, so an empty text clears the message left by an earlier
  // failure.
  update.bind(2, error);
  update.bind(3, session_id);
  update.exec();
  transaction.commit();
}

void TranslationSessionStore::set_report_path(const std::string& session_id, const fs::path& report_path) const {
  auto db = connect(database_path_);
  SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
  read_session(*db, session_id);
  SQLite::Statement update(
      *db, "UPDATE translation_sessions SET report_path = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?");
  update.bind(1, resolved_text(report_path));
  update.bind(2, session_id);
  update.exec();
  transaction.commit();
}

// Starts a new attempt: hashes, error and result of the previous one are wiped so that they cannot
// be taken for this one's, and the counter goes up, for example from 1 to 2 on a retry.
void TranslationSessionStore::mark_processing(std::int64_t document_id) const {
  update_document(database_path_, document_id, [&](SQLite::Database& db) {
    set_document(db, document_id, "processing",
                 "working_sha256 = '', output_sha256 = '', error = '', result_json = '{}', attempts = attempts + 1");
  });
}

// The working file's hash is mandatory, as it ties this state to particular file contents.
// output_sha256 is left as it was, which after mark_processing means empty.
void TranslationSessionStore::mark_verified_working(std::int64_t document_id, const std::string& working_sha256,
                                                    const Json& result) const {
  if (working_sha256.empty()) throw corvane::ArgumentError("Для verified_working требуется SHA-256.");
  update_document(database_path_, document_id, [&](SQLite::Database& db) {
    set_document(db, document_id, "verified_working", "working_sha256 = ?3, result_json = ?4, error = ''",
                 {working_sha256, canonical(result)});
  });
}

void TranslationSessionStore::mark_committed(std::int64_t document_id, const std::string& output_sha256,
                                             const std::optional<Json>& result) const {
  if (output_sha256.empty()) throw corvane::ArgumentError("Для committed требуется SHA-256.");
  update_document(database_path_, document_id, [&](SQLite::Database& db) {
    // Without a result the column is left out of the UPDATE, so the result stored by
    // mark_verified_working survives the commit; a given result replaces it.
    if (result)
      set_document(db, document_id, "committed", "output_sha256 = ?3, result_json = ?4, error = ''",
                   {output_sha256, canonical(*result)});
    else
      set_document(db, document_id, "committed", "output_sha256 = ?3, error = ''", {output_sha256});
  });
}

// Changes only state and error. Hashes and result stay as they were until mark_processing or
// reset_pending clears them.
void TranslationSessionStore::mark_failed(std::int64_t document_id, const std::string& error) const {
  update_document(database_path_, document_id,
                  [&](SQLite::Database& db) { set_document(db, document_id, "failed", "error = ?3", {error}); });
}

// Clears the same columns as mark_processing but leaves `attempts` alone, so the count of earlier
// tries outlives a reset.
void TranslationSessionStore::reset_pending(std::int64_t document_id) const {
  update_document(database_path_, document_id, [&](SQLite::Database& db) {
    set_document(db, document_id, "pending", "working_sha256 = '', output_sha256 = '', error = '', result_json = '{}'");
  });
}

}  // namespace translation
