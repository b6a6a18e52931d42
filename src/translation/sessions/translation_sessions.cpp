// The journal's schema, records, payloads and the helpers its operations share.
#include "translation/sessions/translation_sessions.hpp"

#include <system_error>

#include "corvane/canonical_json.hpp"
#include "corvane/errors.hpp"
#include "corvane/file_digest.hpp"
#include "corvane/json_nesting.hpp"
#include "corvane/text.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/sessions/internal.hpp"
#include "translation/sessions/owned_path.hpp"

namespace translation {

// Deleting a project only empties project_id, and the session stays reachable through
// project_path; deleting a session takes its documents along. Both depend on foreign keys being
// enabled on the connection. The state lists must agree with the values the store writes, and
// because of IF NOT EXISTS an edit here does not alter tables that already exist. AUTOINCREMENT
// keeps the id of a deleted document from being given out again.
const char* const TRANSLATION_SESSION_SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS translation_sessions (
  id TEXT PRIMARY KEY,
  project_id INTEGER REFERENCES projects(id) ON DELETE SET NULL,
  project_path TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('running', 'paused', 'failed', 'completed', 'superseded')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  analysis_report_path TEXT NOT NULL,
  analysis_report_sha256 TEXT NOT NULL,
  settings_json TEXT NOT NULL,
  settings_fingerprint TEXT NOT NULL,
  dictionary_snapshot_path TEXT NOT NULL,
  dictionary_snapshot_sha256 TEXT NOT NULL,
  report_path TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS translation_session_documents (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL REFERENCES translation_sessions(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  document_type TEXT NOT NULL CHECK (document_type IN ('drawing', 'specification')),
  source_path TEXT NOT NULL,
  source_sha256 TEXT NOT NULL,
  output_path TEXT NOT NULL,
  working_path TEXT NOT NULL,
  auxiliary_working_path TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL CHECK (state IN ('pending', 'processing', 'verified_working', 'committed', 'failed')),
  working_sha256 TEXT NOT NULL DEFAULT '',
  output_sha256 TEXT NOT NULL DEFAULT '',
  result_json TEXT NOT NULL DEFAULT '{}',
  error TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  UNIQUE (session_id, position),
  UNIQUE (session_id, source_path),
  UNIQUE (session_id, output_path)
);
CREATE INDEX IF NOT EXISTS idx_translation_sessions_project_state
  ON translation_sessions(project_id, state, updated_at);
CREATE INDEX IF NOT EXISTS idx_translation_documents_session_state
  ON translation_session_documents(session_id, state, position);
)SQL";

namespace {

namespace fs = std::filesystem;

// These keys alone make up the stored settings and their fingerprint. Adding or removing one
// changes the fingerprint even for unchanged settings, so it would no longer equal those of
// sessions already recorded.
constexpr std::array<const char*, 15> SETTINGS_KEYS = {"suffix",
                                                       "output_mode",
                                                       "output_path",
                                                       "preserve_structure",
                                                       "drawing_copy",
                                                       "drawing_stamp",
                                                       "drawing_layout",
                                                       "drawing_text",
                                                       "skip_drawing_designations",
                                                       "drawing_style_mappings",
                                                       "spec_copy",
                                                       "spec_stamp",
                                                       "spec_layout",
                                                       "spec_text",
                                                       "spec_style_mappings"};

std::string path_json(const fs::path& path) { return os::path_text(path); }

// Turns stored text into an object without failing on bad content: text nested too deeply,
// malformed text and valid JSON of another kind, such as `[1]` or `null`, all give an empty
// object. A damaged column therefore does not stop the row from being read.
Json decoded_object(const std::string& text) {
  if (!corvane::json_nesting_within_bound(text)) return Json::object();
  // The last argument turns parse exceptions off; malformed text then yields a discarded value,
  // for which is_object() is false.
  Json value = Json::parse(text, nullptr, false);
  return value.is_object() ? value : Json::object();
}

// Columns shared with the analysis sessions are filled by the common reader, the translation ones
// here. They are fetched by name, so the query must select all of them, but their order does not
// matter.
TranslationSession session_from_row(SQLite::Statement& row) {
  TranslationSession session;
  analysis::sessions::read_session_columns(row, session);
  session.analysis_report_path = os::path_from_text(row.getColumn("analysis_report_path").getString());
  session.analysis_report_sha256 = row.getColumn("analysis_report_sha256").getString();
  session.settings = decoded_object(row.getColumn("settings_json").getString());
  session.settings_fingerprint = row.getColumn("settings_fingerprint").getString();
  session.dictionary_snapshot_path = os::path_from_text(row.getColumn("dictionary_snapshot_path").getString());
  session.dictionary_snapshot_sha256 = row.getColumn("dictionary_snapshot_sha256").getString();
  return session;
}

// Builds a record from the statement's current row, so executeStep must have returned true
// beforehand. The row's updated_at is not carried into the record.
SessionDocument document_from_row(SQLite::Statement& row) {
  SessionDocument document;
  document.id = row.getColumn("id").getInt64();
  document.session_id = row.getColumn("session_id").getString();
  document.position = row.getColumn("position").getInt64();
  document.document_type = row.getColumn("document_type").getString();
  document.source_path = os::path_from_text(row.getColumn("source_path").getString());
  document.source_sha256 = row.getColumn("source_sha256").getString();
  document.output_path = os::path_from_text(row.getColumn("output_path").getString());
  document.working_path = os::path_from_text(row.getColumn("working_path").getString());
  const std::string auxiliary = row.getColumn("auxiliary_working_path").getString();
  // The column is NOT NULL and holds an empty text for "none"; here that becomes an absent
  // optional, so callers need not tell an empty path from a real one.
  if (!auxiliary.empty()) document.auxiliary_working_path = os::path_from_text(auxiliary);
  document.state = row.getColumn("state").getString();
  document.working_sha256 = row.getColumn("working_sha256").getString();
  document.output_sha256 = row.getColumn("output_sha256").getString();
  document.result = decoded_object(row.getColumn("result_json").getString());
  document.error = row.getColumn("error").getString();
  document.attempts = row.getColumn("attempts").getInt64();
  return document;
}

}  // namespace

// Found by the JSON library through argument-dependent lookup, so it must stay in the namespace of
// the type. An absent project id or report path is written as null, and the key itself is always
// present for readers.
void to_json(Json& out, const TranslationSession& value) {
  out = Json{{"id", value.id},
             {"project_id", value.project_id ? Json(*value.project_id) : Json(nullptr)},
             {"project_path", path_json(value.project_path)},
             {"state", value.state},
             {"created_at", value.created_at},
             {"updated_at", value.updated_at},
             {"analysis_report_path", path_json(value.analysis_report_path)},
             {"analysis_report_sha256", value.analysis_report_sha256},
             {"settings", value.settings},
             {"settings_fingerprint", value.settings_fingerprint},
             {"dictionary_snapshot_path", path_json(value.dictionary_snapshot_path)},
             {"dictionary_snapshot_sha256", value.dictionary_snapshot_sha256},
             {"report_path", value.report_path ? Json(path_json(*value.report_path)) : Json(nullptr)},
             {"last_error", value.last_error}};
}

// Follows the same convention: a missing auxiliary path becomes null. `result` is put in as a
// nested object, not as the text kept in result_json.
void to_json(Json& out, const SessionDocument& value) {
  out = Json{{"id", value.id},
             {"session_id", value.session_id},
             {"position", value.position},
             {"document_type", value.document_type},
             {"source_path", path_json(value.source_path)},
             {"source_sha256", value.source_sha256},
             {"output_path", path_json(value.output_path)},
             {"working_path", path_json(value.working_path)},
             {"auxiliary_working_path",
              value.auxiliary_working_path ? Json(path_json(*value.auxiliary_working_path)) : Json(nullptr)},
             {"state", value.state},
             {"working_sha256", value.working_sha256},
             {"output_sha256", value.output_sha256},
             {"result", value.result},
             {"error", value.error},
             {"attempts", value.attempts}};
}

void to_json(Json& out, const CompatibilityResult& value) {
  out = Json{{"compatible", value.compatible}, {"reasons", value.reasons}};
}

void to_json(Json& out, const RecoveryResult& value) {
  out = Json{{"committed_count", value.committed_count},
             {"recovered_count", value.recovered_count},
             {"reset_count", value.reset_count},
             {"conflicts", value.conflicts}};
}

// Throws when the file cannot be read, which suits creation, where a missing hash must stop the
// work; try_sha256 is the variant for checks that can go on without one.
std::string sha256_file(const fs::path& path) { return corvane::file_sha256(path); }

std::string fingerprint(const Json& value) { return corvane::canonical_hash(value); }

// Reduces settings to a fixed shape, so that what is absent and what is null look alike and
// unrelated keys play no part. For example {"suffix": "_en", "x": 1} keeps suffix, drops x and
// gets null for the other 14 keys.
Json translation_settings_payload(const Json& settings) {
  Json payload = Json::object();
  for (const char* key : SETTINGS_KEYS) {
    auto found = settings.is_object() ? settings.find(key) : settings.end();
    // Settings that are not an object at all give null for every key. The is_object() test comes
    // first, so the iterator is compared and read only for a real object.
    payload[key] = settings.is_object() && found != settings.end() ? *found : Json(nullptr);
  }
  // The project settings have no copy switch for specifications.
  payload["spec_copy"] = nullptr;
  return payload;
}

// Joins the analysed files with their chosen outputs, in the order of the analysis, which later
// becomes the documents' position. The source hash is the one from the analysis and is not
// computed again. Outputs that match no file are ignored.
std::vector<SessionPlanEntry> session_documents_payload(const analysis::AnalysisResult& analysis,
                                                        const std::map<std::string, fs::path>& outputs) {
  std::vector<SessionPlanEntry> plan;
  for (const auto& file : analysis.files) {
    const std::string source = sessions::resolved_text(os::path_from_text(file.file_path));
    // The map's keys must be resolved source paths with case folded, built the same way as here; a
    // key in its original case would not be found.
    auto found = outputs.find(corvane::text::fold_case(source));
    // One missing output fails the whole plan, so a session is never planned with some of its
    // documents silently left out.
    if (found == outputs.end()) throw corvane::LookupError("Нет выходного пути для документа: " + source);
    plan.push_back(
        {os::path_from_text(source), file.source_sha256, file.document_type, sessions::resolved(found->second)});
  }
  return plan;
}

namespace sessions {

// Opens no transaction of its own, so the caller decides what it is consistent with. Because it
// throws for an unknown id, callers also use it purely as an existence check.
TranslationSession read_session(SQLite::Database& db, const std::string& session_id) {
  SQLite::Statement query(db, "SELECT * FROM translation_sessions WHERE id = ?");
  query.bind(1, session_id);
  if (!query.executeStep()) throw corvane::LookupError("Не найдена сессия перевода " + session_id + ".");
  return session_from_row(query);
}

std::vector<SessionDocument> read_documents(SQLite::Database& db, const std::string& session_id) {
  // Tells an unknown session, which throws, from one without documents, which gives an empty list.
  // The two queries agree with each other only if the caller holds a transaction around them.
  read_session(db, session_id);
  SQLite::Statement query(db, "SELECT * FROM translation_session_documents WHERE session_id = ? ORDER BY position");
  query.bind(1, session_id);
  std::vector<SessionDocument> documents;
  while (query.executeStep()) documents.push_back(document_from_row(query));
  return documents;
}

SessionDocument read_document(SQLite::Database& db, std::int64_t document_id) {
  SQLite::Statement query(db, "SELECT * FROM translation_session_documents WHERE id = ?");
  query.bind(1, document_id);
  // The id is the primary key, so a single step is enough: there is one row or none.
  if (!query.executeStep())
    throw corvane::LookupError("Не найден документ сессии " + std::to_string(document_id) + ".");
  return document_from_row(query);
}

// The one text form for JSON stored by the session store, used for settings and results alike.
std::string canonical(const Json& value) { return corvane::canonical_json(value); }

fs::path resolved(const fs::path& path) { return os::resolve_path(path); }
std::string resolved_text(const fs::path& path) { return os::path_text(resolved(path)); }

// Both sides are resolved before the comparison key is taken, so relative and absolute spellings
// of one location can match; the platform's path rules decide what else counts as equal.
bool same_resolved_path(const fs::path& left, const fs::path& right) {
  return os::path_compare_key(resolved(left)) == os::path_compare_key(resolved(right));
}

// Gives no value for an empty path, a missing file, something other than a regular file, or a read
// that fails. Exceptions other than FileError still pass through.
std::optional<std::string> try_sha256(const fs::path& path) {
  // This test does not make the catch below needless: the file can vanish or become unreadable
  // between the two calls.
  if (!is_file(path)) return std::nullopt;
  try {
    return corvane::file_sha256(path);
  } catch (const corvane::FileError&) {
    return std::nullopt;  // unreadable: the caller reports a mismatch
  }
}

// Follows symbolic links, so a link to a regular file counts. The error code overload turns a
// failed lookup into false instead of an exception, and a directory gives false too.
bool is_file(const fs::path& path) {
  std::error_code error;
  return !path.empty() && fs::is_regular_file(path, error);
}

// Looks at the entry itself and does not follow links: a link whose target is gone exists here,
// while is_file says false for it. This fits the question of whether a name is already taken.
bool path_exists(const fs::path& path) {
  std::error_code error;
  return !path.empty() && fs::exists(fs::symlink_status(path, error));
}

// Answers from the record alone. insert_document_rows derives the working path from the output
// path and the document type, so those are passed along with it; working_path fills the first two
// arguments because the path in question is the recorded one.
bool owns_working_path(const SessionDocument& document) {
  return is_owned_working_path(document.working_path, document.working_path, document.output_path,
                               document.document_type, document.auxiliary_working_path);
}

}  // namespace sessions
}  // namespace translation
