// Analysis session checkpoints: schema, payloads and the store's operations.
#include "analysis/sessions/analysis_session_store.hpp"

#include <QCryptographicHash>
#include <QUuid>
#include <algorithm>
#include <set>
#include <system_error>

#include "analysis/analysis_report.hpp"
#include "analysis/records/file_checks.hpp"
#include "analysis/sessions/session_database.hpp"
#include "analysis/style_mappings.hpp"
#include "corvane/canonical_json.hpp"
#include "corvane/errors.hpp"
#include "corvane/json_nesting.hpp"
#include "corvane/text.hpp"
#include "platform/os/path_rules.hpp"

namespace analysis {

// Stores analysis runs as checkpoints in SQLite, so that an interrupted run can go on without
// repeating finished documents. A session is created with its documents pending; each is then
// marked as processing, saved as done or error, and the session is completed once none is left
// open. To go on later, the stored parameters and document list are compared with the current
// ones, and documents whose content changed or whose result is unusable go back to pending. Each
// write runs in one immediate transaction. Results are kept as canonical JSON and rebuilt when
// rows are read.
const char* const ANALYSIS_SESSION_SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS analysis_sessions (
  id TEXT PRIMARY KEY,
  project_id INTEGER REFERENCES projects(id) ON DELETE CASCADE,
  project_path TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('running', 'paused', 'failed', 'completed', 'superseded')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  parameters_json TEXT NOT NULL,
  parameters_fingerprint TEXT NOT NULL,
  report_path TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS analysis_session_documents (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL REFERENCES analysis_sessions(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  document_type TEXT NOT NULL CHECK (document_type IN ('drawing', 'specification')),
  source_path TEXT NOT NULL,
  source_size INTEGER NOT NULL,
  source_mtime_ns INTEGER NOT NULL,
  source_sha256 TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('pending', 'processing', 'done', 'error')),
  result_json TEXT NOT NULL DEFAULT '{}',
  error TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  UNIQUE (session_id, position),
  UNIQUE (session_id, source_path)
);
CREATE INDEX IF NOT EXISTS idx_analysis_sessions_project_state
  ON analysis_sessions(project_id, state, updated_at);
CREATE INDEX IF NOT EXISTS idx_analysis_documents_session_state
  ON analysis_session_documents(session_id, state, position);
)SQL";

namespace {

namespace fs = std::filesystem;

constexpr const char* SESSION_COLUMNS =
    "id, project_id, project_path, state, created_at, updated_at, parameters_json, parameters_fingerprint, "
    "report_path, last_error";
// document_from_row reads these columns by name, so a field added there needs its column here too.
constexpr const char* DOCUMENT_COLUMNS =
    "id, session_id, position, document_type, source_path, source_size, source_mtime_ns, source_sha256, state, "
    "result_json, error, attempts";

std::string canonical(const Json& value) { return corvane::canonical_json(value); }

// Gives lower-case hex. create_session stores this digest of the normalised parameters and
// compatibility_on computes it again, so a change to it makes stored sessions incompatible.
std::string sha256_hex(const std::string& text) {
  return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex().toStdString();
}

// Written as canonical JSON and read back, so that map keys become texts.
std::string normalized_parameters_json(const Json& parameters) { return canonical(Json::parse(canonical(parameters))); }

fs::path resolved(const fs::path& path) { return os::resolve_path(path); }
std::string resolved_text(const fs::path& path) { return os::path_text(resolved(path)); }
// Form used for comparing paths, not for storing them: two paths whose resolved texts differ only
// in case count as the same file.
std::string folded_path(const fs::path& path) { return corvane::text::fold_case(resolved_text(path)); }

using Fingerprint = FileFingerprint;
using sessions::connect;
using sessions::read_transaction;
using sessions::utc_now_text;

// ---- payload helpers -------------------------------------------------------

std::string text_of(const Json& map, const char* key, const std::string& fallback = "") {
  // A value that is not a text, null included, gives the fallback just as an absent key does; a
  // text that is present is returned even when empty.
  auto found = map.find(key);
  return found != map.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// Absent and non-numeric values give 0. A fractional number loses its fraction, so 12.9 becomes
// 12.
std::int64_t integer_of(const Json& map, const char* key) {
  auto found = map.find(key);
  if (found == map.end() || !found->is_number()) return 0;
  return found->is_number_integer() ? found->get<std::int64_t>() : static_cast<std::int64_t>(found->get<double>());
}

// Only a JSON true counts: the number 1 and the text "true" both read as false.
bool bool_of(const Json& map, const char* key) {
  auto found = map.find(key);
  return found != map.end() && found->is_boolean() && found->get<bool>();
}

// Entries of another type are dropped without an error: ["a", 3, "b"] gives a and b.
std::vector<std::string> texts_of(const Json& map, const char* key) {
  std::vector<std::string> texts;
  auto found = map.find(key);
  if (found == map.end() || !found->is_array()) return texts;
  for (const auto& item : *found)
    if (item.is_string()) texts.push_back(item.get<std::string>());
  return texts;
}

// Keeps the objects in their order and drops the other entries, so the result may be shorter than
// the list.
std::vector<Json> objects_of(const Json& list) {
  std::vector<Json> objects;
  for (const auto& item : list)
    if (item.is_object()) objects.push_back(item);
  return objects;
}

// A list field of an occurrence: empty when absent or empty, else it must be a list.
const Json* occurrence_list(const Json& occurrence, const char* key) {
  auto found = occurrence.find(key);
  // In nlohmann, empty() is true for null and for containers without entries, but not for scalars.
  // So {} passes as an empty list, while a text or a number goes on to the throw below.
  if (found == occurrence.end() || found->is_null() || (!found->is_array() && found->empty())) return nullptr;
  if (!found->is_array()) throw corvane::ArgumentError("Некорректные данные текстового объекта сессии анализа.");
  // Points into the caller's JSON, so it is valid only while that occurrence lives unchanged.
  return &*found;
}

// Stricter about lists than about single values: a wrong type in one of the three lists throws,
// while a wrong type in a plain field gives its default. Path and document type fall back to those
// of the file, so the caller must have set them on it already.
TextOccurrence occurrence_from_payload(const Json& item, const FileAnalysis& file) {
  if (!item.is_object()) throw corvane::ArgumentError("Некорректный текстовый объект сессии анализа.");
  const Json* formatting = occurrence_list(item, "formatting");
  const Json* warnings = occurrence_list(item, "formatting_warnings");
  const Json* phrases = occurrence_list(item, "phrases");
  TextOccurrence occurrence;
  occurrence.file_path = text_of(item, "file_path", file.file_path);
  occurrence.document_type = text_of(item, "document_type", file.document_type);
  occurrence.locator = text_of(item, "locator");
  occurrence.sheet = integer_of(item, "sheet");
  occurrence.kind = text_of(item, "kind", "unknown");
  occurrence.text = text_of(item, "text");
  occurrence.writable = bool_of(item, "writable");
  occurrence.linked_to_model = bool_of(item, "linked_to_model");
  if (phrases)
    for (const auto& phrase : *phrases)
      if (phrase.is_string()) occurrence.phrases.push_back(phrase.get<std::string>());
  if (formatting) occurrence.formatting = objects_of(*formatting);
  occurrence.format_fingerprint = text_of(item, "format_fingerprint");
  if (warnings) occurrence.formatting_warnings = objects_of(*warnings);
  return occurrence;
}

// ---- rows ------------------------------------------------------------------

// A stored JSON column, or a discarded value when it is no JSON or nests deeper than the bound of outside data.
Json stored_json(const std::string& text) {
  // Depth is tested on the raw text, before any tree is built from it.
  if (!corvane::json_nesting_within_bound(text)) return Json(Json::value_t::discarded);
  // With exceptions turned off, bad text gives a discarded value. It is not an object, so the
  // is_object() tests of both row readers cover this case as well.
  return Json::parse(text, nullptr, false);
}

AnalysisSession session_from_row(SQLite::Statement& row) {
  AnalysisSession session;
  sessions::read_session_columns(row, session);
  Json parameters = stored_json(row.getColumn("parameters_json").getString());
  // Unreadable parameters become an empty object instead of failing the read. Compatibility does
  // not suffer, because it rests on the fingerprint column and not on this value.
  session.parameters = parameters.is_object() ? parameters : Json::object();
  session.parameters_fingerprint = row.getColumn("parameters_fingerprint").getString();
  return session;
}

AnalysisSessionDocument document_from_row(SQLite::Statement& row) {
  AnalysisSessionDocument document;
  document.id = row.getColumn("id").getInt64();
  document.session_id = row.getColumn("session_id").getString();
  document.position = row.getColumn("position").getInt64();
  document.document_type = row.getColumn("document_type").getString();
  document.source_path = os::path_from_text(row.getColumn("source_path").getString());
  document.source_size = row.getColumn("source_size").getInt64();
  document.source_mtime_ns = row.getColumn("source_mtime_ns").getInt64();
  document.source_sha256 = row.getColumn("source_sha256").getString();
  document.state = row.getColumn("state").getString();
  document.error = row.getColumn("error").getString();
  document.attempts = row.getColumn("attempts").getInt64();
  // Only finished rows carry a result; pending and processing rows leave it unset. The default
  // '{}' also leaves it unset, and prepare_resume takes a done row without a result as one to
  // repeat. A non-empty object that lacks its required parts throws, which ends the reading of the
  // whole list.
  if (document.state == "done" || document.state == "error") {
    Json payload = stored_json(row.getColumn("result_json").getString());
    if (payload.is_object() && !payload.empty()) document.result = file_analysis_from_payload(payload);
  }
  return document;
}

AnalysisSession read_session(SQLite::Database& db, const std::string& session_id) {
  SQLite::Statement query(db, std::string("SELECT ") + SESSION_COLUMNS + " FROM analysis_sessions WHERE id = ?");
  query.bind(1, session_id);
  // An unknown session is an error here, whereas read_documents gives an empty list for one.
  if (!query.executeStep()) throw corvane::LookupError("Не найдена сессия анализа " + session_id + ".");
  return session_from_row(query);
}

std::vector<AnalysisSessionDocument> read_documents(SQLite::Database& db, const std::string& session_id,
                                                    const char* state = nullptr) {
  // The order by position is relied on: compatibility_on and prepare_resume match the n-th row
  // with the n-th file of the current list.
  std::string sql = std::string("SELECT ") + DOCUMENT_COLUMNS +
                    " FROM analysis_session_documents WHERE session_id = ?" + (state ? " AND state = ?" : "") +
                    " ORDER BY position";
  SQLite::Statement query(db, sql);
  query.bind(1, session_id);
  // The second placeholder exists only when a state is given, so binding it in the other case
  // would fail.
  if (state) query.bind(2, state);
  std::vector<AnalysisSessionDocument> documents;
  while (query.executeStep()) documents.push_back(document_from_row(query));
  return documents;
}

// A session's updated_at moves with its documents, since unfinished_session picks the latest
// session by that time. Callers run this inside their own transaction, so both rows change
// together or not at all.
void touch_session_of_document(SQLite::Database& db, std::int64_t document_id) {
  SQLite::Statement touch(db,
                          "UPDATE analysis_sessions SET updated_at = CURRENT_TIMESTAMP WHERE id = "
                          "(SELECT session_id FROM analysis_session_documents WHERE id = ?)");
  touch.bind(1, document_id);
  touch.exec();
}

std::string joined(const std::vector<std::string>& texts, const std::string& separator) {
  std::string out;
  // The separator goes before each text but the first: "a" and "b" with "; " give "a; b", and an
  // empty list gives an empty text.
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? separator : "") + texts[i];
  return out;
}

// The error text stored with a document's result.
std::string result_error_text(const FileAnalysis& analysis) {
  // Reported errors take precedence, and coverage is mentioned only when there are none. With
  // incomplete coverage and the categories "x" and "y" the text ends in ": x, y"; without
  // categories it ends in a full stop. A ready document gets an empty text.
  std::string text = joined(analysis.errors, "\n");
  if (text.empty() && !analysis.coverage_complete) {
    text = "Неполное покрытие документа";
    text += analysis.unsupported_categories.empty() ? "." : ": " + joined(analysis.unsupported_categories, ", ");
  }
  return text;
}

// Attempts beyond the first, because mark_processing has already counted one. A recorded 3 gives
// 2; a missing or non-integer count is taken as 1 and gives 0, and the lower bound keeps a
// recorded 0 from lowering the total.
std::int64_t extra_attempts(const FileAnalysis& analysis) {
  std::int64_t attempts = 1;
  if (analysis.pipeline_metadata.is_object() && analysis.pipeline_metadata.contains("analysis_attempts") &&
      analysis.pipeline_metadata.at("analysis_attempts").is_number_integer())
    attempts = analysis.pipeline_metadata.at("analysis_attempts").get<std::int64_t>();
  return std::max<std::int64_t>(attempts - 1, 0);
}

// A term list without exact repeats, by case-folded form and then by bytes, so
// that equal lists give one fingerprint from one start to the next.
Json sorted_terms(const std::vector<std::string>& terms) {
  // For b, A, a, b the set leaves A, a, b. The pairs (a, A), (a, a), (b, b) then sort in that
  // order, so terms that differ only in case both stay and their order is fixed by their bytes.
  std::set<std::string> unique(terms.begin(), terms.end());
  std::vector<std::pair<std::string, std::string>> keyed;
  for (const auto& term : unique) keyed.emplace_back(corvane::text::fold_case(term), term);
  std::sort(keyed.begin(), keyed.end());
  Json list = Json::array();
  for (const auto& [folded, term] : keyed) list.push_back(term);
  return list;
}

Json target_map_json(const Json& settings, const char* key) {
  Json value = settings.is_object() && settings.contains(key) ? settings.at(key) : Json();
  // An absent, null or empty setting is replaced by the text of an empty list, so these three
  // forms lead to the same parameters and the same fingerprint.
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) value = "[]";
  Json map = Json::object();
  // JSON object keys must be texts, so a source number 3 is stored under the key "3".
  for (const auto& [source, target] : style_target_map(value)) map[std::to_string(source)] = target;
  return map;
}

// Accepts a boolean or a number, so true and 1 give the same fingerprint. Any other type, the text
// "1" included, counts as off.
bool setting_on(const Json& settings, const char* key) {
  if (!settings.is_object() || !settings.contains(key)) return false;
  const Json& value = settings.at(key);
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  return false;
}

// The compatibility of a stored session with the current parameters and documents, on one connection.
AnalysisCompatibility compatibility_on(SQLite::Database& db, const std::string& session_id, const Json& parameters,
                                       const std::vector<fs::path>& files) {
  AnalysisSession stored = read_session(db, session_id);
  auto stored_documents = read_documents(db, session_id);
  AnalysisCompatibility compatibility;
  // Keeps the reasons free of repeats and in the order found; prepare_resume joins them into its
  // error message.
  auto add = [&](const std::string& reason) {
    if (std::find(compatibility.reasons.begin(), compatibility.reasons.end(), reason) == compatibility.reasons.end())
      compatibility.reasons.push_back(reason);
  };
  // Must normalise exactly as create_session does, otherwise unchanged parameters would give
  // another digest and no session could be resumed.
  if (sha256_hex(normalized_parameters_json(parameters)) != stored.parameters_fingerprint)
    add("изменены параметры анализа, стили или списки сокращений");
  // Comparing the counts first lets the loop below index both lists with one counter.
  if (stored_documents.size() != files.size()) {
    add("изменился состав документов проекта");
  } else {
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& document = stored_documents[i];
      // Documents are compared by place: a stored a, b against a current b, a already fails at
      // index 0. Content is not looked at here; prepare_resume handles changed files one by one.
      if (folded_path(document.source_path) != folded_path(files[i]) ||
          document.document_type != document_type_for_path(resolved_text(files[i]))) {
        add("изменились состав или порядок документов проекта");
        // One mismatch settles it, and further ones would only give the same reason again.
        break;
      }
    }
  }
  compatibility.compatible = compatibility.reasons.empty();
  return compatibility;
}

}  // namespace

// ---- payloads --------------------------------------------------------------

Json analysis_parameters_payload(const Json& settings, const std::vector<std::string>& technical_abbreviations,
                                 const std::vector<std::string>& technical_acronyms,
                                 const std::vector<std::string>& rejected_technical_acronyms) {
  Json payload = Json::object();
  // Part of the fingerprinted parameters, so a new report version makes sessions stored under the
  // former one incompatible.
  payload["engine_version"] = REPORT_VERSION;
  payload["drawing_layout"] = setting_on(settings, "drawing_layout");
  payload["spec_layout"] = setting_on(settings, "spec_layout");
  payload["drawing_style_mappings"] = target_map_json(settings, "drawing_style_mappings");
  payload["spec_style_mappings"] = target_map_json(settings, "spec_style_mappings");
  // Sorting the lists means that a mere change in the order of terms, or a repeated term, does not
  // block a resume.
  payload["technical_abbreviations"] = sorted_terms(technical_abbreviations);
  payload["technical_acronyms"] = sorted_terms(technical_acronyms);
  payload["rejected_technical_acronyms"] = sorted_terms(rejected_technical_acronyms);
  return payload;
}

// file_analysis_from_payload reads these same keys, so a renamed or added key has to change in
// both. It reads most absent keys as defaults, so a mismatch there would lose data without an
// error.
Json file_analysis_payload(const FileAnalysis& analysis) {
  Json occurrences = Json::array();
  for (const auto& occurrence : analysis.occurrences) {
    occurrences.push_back({
        {"file_path", occurrence.file_path},
        {"document_type", occurrence.document_type},
        {"locator", occurrence.locator},
        {"sheet", occurrence.sheet},
        {"kind", occurrence.kind},
        {"text", occurrence.text},
        {"writable", occurrence.writable},
        {"linked_to_model", occurrence.linked_to_model},
        {"phrases", occurrence.phrases},
        {"formatting", occurrence.formatting},
        {"format_fingerprint", occurrence.format_fingerprint},
        {"formatting_warnings", occurrence.formatting_warnings},
    });
  }
  // Every inner pair starts with a text, which makes nlohmann build an object from this list and
  // not an array.
  return {
      {"file_path", analysis.file_path},
      {"document_type", analysis.document_type},
      {"occurrences", occurrences},
      {"translation_items", analysis.translation_items},
      {"coverage_complete", analysis.coverage_complete},
      {"unsupported_categories", analysis.unsupported_categories},
      {"errors", analysis.errors},
      {"source_size", analysis.source_size},
      {"source_mtime_ns", analysis.source_mtime_ns},
      {"source_sha256", analysis.source_sha256},
      {"pipeline_metadata", analysis.pipeline_metadata.is_object() ? analysis.pipeline_metadata : Json::object()},
  };
}

// The path, the document type and the list of texts are required, because a result without them
// cannot be assigned or used. The remaining fields fall back to defaults when absent or of the
// wrong type, unlike in from_json for the same record, which throws on a wrong type.
FileAnalysis file_analysis_from_payload(const Json& payload) {
  if (!payload.is_object()) throw corvane::ArgumentError("Некорректный результат файла в сессии анализа.");
  FileAnalysis file;
  file.file_path = text_of(payload, "file_path");
  file.document_type = text_of(payload, "document_type");
  if (file.file_path.empty() || (file.document_type != "drawing" && file.document_type != "specification"))
    throw corvane::ArgumentError("Некорректный результат файла в сессии анализа.");
  auto occurrences = payload.find("occurrences");
  if (occurrences == payload.end() || !occurrences->is_array())
    throw corvane::ArgumentError("В результате файла отсутствуют текстовые объекты.");
  // Runs after the path and type are set, since texts without their own take them from the file.
  for (const auto& item : *occurrences) file.occurrences.push_back(occurrence_from_payload(item, file));
  auto items = payload.find("translation_items");
  if (items != payload.end() && items->is_array()) file.translation_items = objects_of(*items);
  file.coverage_complete = bool_of(payload, "coverage_complete");
  file.unsupported_categories = texts_of(payload, "unsupported_categories");
  file.errors = texts_of(payload, "errors");
  file.source_size = integer_of(payload, "source_size");
  file.source_mtime_ns = integer_of(payload, "source_mtime_ns");
  file.source_sha256 = text_of(payload, "source_sha256");
  auto metadata = payload.find("pipeline_metadata");
  file.pipeline_metadata = metadata != payload.end() && metadata->is_object() ? *metadata : Json::object();
  return file;
}

// ---- store -----------------------------------------------------------------

AnalysisSessionStore::AnalysisSessionStore(const fs::path& database_path)
    : database_path_(sessions::session_database_path(database_path)) {
  // Done on construction, so the other methods can rely on the tables being there.
  ensure_schema();
}

void AnalysisSessionStore::ensure_schema() const {
  // SQLite creates a missing database file but not the folders above it.
  fs::create_directories(database_path_.parent_path());
  // The schema's IF NOT EXISTS clauses let this run on each start. They also leave an existing
  // table as it is, so a column added to the schema text would not reach older databases this way.
  sessions::apply_schema(database_path_, ANALYSIS_SESSION_SCHEMA);
}

AnalysisSession AnalysisSessionStore::create_session(std::optional<std::int64_t> project_id,
                                                     const fs::path& project_path, const Json& parameters,
                                                     const std::vector<fs::path>& files) const {
  if (files.empty()) throw corvane::ArgumentError("Нельзя создать пустую сессию анализа.");
  std::string id = QUuid::createUuid().toString(QUuid::Id128).toStdString();
  std::string now = utc_now_text();
  // One text serves both the stored column and the digest, so the two cannot disagree.
  std::string parameters_json = normalized_parameters_json(parameters);
  auto db = connect(database_path_);
  // The write lock is taken at once. If anything below throws, the transaction is rolled back on
  // leaving the scope, so a session never stays behind with only some of its documents.
  SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement insert_session(*db,
                                   "INSERT INTO analysis_sessions(id, project_id, project_path, state, created_at, "
                                   "updated_at, parameters_json, parameters_fingerprint) "
                                   "VALUES (?, ?, ?, 'running', ?, ?, ?, ?)");
  insert_session.bind(1, id);
  sessions::bind_optional(insert_session, 2, project_id);
  insert_session.bind(3, resolved_text(project_path));
  insert_session.bind(4, now);
  insert_session.bind(5, now);
  insert_session.bind(6, parameters_json);
  insert_session.bind(7, sha256_hex(parameters_json));
  insert_session.exec();
  SQLite::Statement insert_document(*db,
                                    "INSERT INTO analysis_session_documents(session_id, position, document_type, "
                                    "source_path, source_size, source_mtime_ns, source_sha256, state, updated_at) "
                                    "VALUES (?, ?, ?, ?, ?, ?, ?, 'pending', ?)");
  std::int64_t position = 0;
  for (const auto& file : files) {
    std::string path = resolved_text(file);
    auto print = file_fingerprint(resolved(file));
    // An empty digest marks a file that could not be read. A single such file cancels the whole
    // session.
    if (print.sha256.empty())
      throw corvane::FileError("Не удалось прочитать исходный документ: " + path, resolved(file),
                               std::make_error_code(std::errc::no_such_file_or_directory));
    insert_document.bind(1, id);
    // Positions start at 1 and follow the given order: three files get 1, 2 and 3.
    insert_document.bind(2, ++position);
    insert_document.bind(3, document_type_for_path(path));
    insert_document.bind(4, path);
    insert_document.bind(5, print.size);
    insert_document.bind(6, print.mtime_ns);
    insert_document.bind(7, print.sha256);
    insert_document.bind(8, now);
    // The table allows a path once per session, so a list that names the same resolved path twice
    // fails here and nothing is stored.
    insert_document.exec();
    // A finished statement must be reset before it can run again. The old bindings stay, but the
    // next round overwrites all eight.
    insert_document.reset();
  }
  // Read on the same connection before the commit, so it sees the new row along with the values
  // the table filled in by default.
  AnalysisSession session = read_session(*db, id);
  transaction.commit();
  return session;
}

AnalysisSession AnalysisSessionStore::session(const std::string& session_id) const {
  return read_transaction(database_path_, [&](SQLite::Database& db) { return read_session(db, session_id); });
}

// An unknown session gives an empty list, not an error.
std::vector<AnalysisSessionDocument> AnalysisSessionStore::documents(const std::string& session_id) const {
  return read_transaction(database_path_, [&](SQLite::Database& db) { return read_documents(db, session_id); });
}

std::vector<AnalysisSessionDocument> AnalysisSessionStore::pending_documents(const std::string& session_id) const {
  return read_transaction(database_path_,
                          [&](SQLite::Database& db) { return read_documents(db, session_id, "pending"); });
}

std::optional<AnalysisSession> AnalysisSessionStore::unfinished_session(std::optional<std::int64_t> project_id,
                                                                        const fs::path& project_path) const {
  auto db = connect(database_path_);
  // Holds both queries below to one state of the database, so the session and its error flag
  // belong together.
  SQLite::Transaction transaction(*db);
  // Equal times go to the session inserted last.
  std::string sql = std::string("SELECT ") + SESSION_COLUMNS + " FROM analysis_sessions WHERE " +
                    (project_id ? "project_id = ?" : "project_path = ?") +
                    " AND state <> 'superseded' ORDER BY updated_at DESC, created_at DESC, rowid DESC LIMIT 1";
  SQLite::Statement query(*db, sql);
  // A project id takes precedence and the path is then ignored. Without one, the resolved path
  // text must match exactly, case included, and sessions that do carry a project id can match too.
  if (project_id)
    query.bind(1, *project_id);
  else
    query.bind(1, resolved_text(project_path));
  if (!query.executeStep()) return std::nullopt;
  AnalysisSession session = session_from_row(query);
  SQLite::Statement errors(*db,
                           "SELECT 1 FROM analysis_session_documents WHERE session_id = ? AND state = 'error' LIMIT 1");
  errors.bind(1, session.id);
  bool has_error = errors.executeStep();
  transaction.commit();
  // Only the latest session is judged: if it is completed without failed documents, the answer is
  // none even when an older one is still open. A completed session with a failed document is still
  // offered.
  if (session.state == "completed" && !has_error) return std::nullopt;
  return session;
}

AnalysisCompatibility AnalysisSessionStore::check_compatibility(const std::string& session_id, const Json& parameters,
                                                                const std::vector<fs::path>& files) const {
  return read_transaction(database_path_,
                          [&](SQLite::Database& db) { return compatibility_on(db, session_id, parameters, files); });
}

AnalysisRecovery AnalysisSessionStore::prepare_resume(const std::string& session_id, const Json& parameters,
                                                      const std::vector<fs::path>& files) const {
  auto db = connect(database_path_);
  SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
  // Checked under the write lock already held, so no other writer can alter the session between
  // this test and the resets below.
  auto compatibility = compatibility_on(*db, session_id, parameters, files);
  if (!compatibility.compatible) throw corvane::ArgumentError(joined(compatibility.reasons, "; "));
  auto stored_documents = read_documents(*db, session_id);
  SQLite::Statement reset(*db,
                          "UPDATE analysis_session_documents SET source_size = ?, source_mtime_ns = ?, "
                          "source_sha256 = ?, state = 'pending', result_json = '{}', error = '', "
                          "updated_at = CURRENT_TIMESTAMP WHERE id = ?");
  SQLite::Statement retime(*db,
                           "UPDATE analysis_session_documents SET source_mtime_ns = ?, updated_at = CURRENT_TIMESTAMP "
                           "WHERE id = ?");
  AnalysisRecovery recovery;
  for (std::size_t i = 0; i < stored_documents.size() && i < files.size(); ++i) {
    const auto& document = stored_documents[i];
    auto print = file_fingerprint(resolved(files[i]));
    // The modification time is left out on purpose of this test: a file that was only copied or
    // touched has the same size and digest and keeps its result.
    bool changed = print.size != document.source_size || print.sha256 != document.source_sha256;
    // A row still in processing was left by a run that did not finish. A done row also needs a
    // stored result that reads back as ready.
    bool unusable = document.state == "error" || document.state == "processing" ||
                    (document.state == "done" && (!document.result || !document.result->translation_ready()));
    if (changed || unusable) {
      // The row takes the file's current fingerprint, so the next resume compares against what is
      // on disk now. The attempts count is not reset and goes on growing.
      reset.bind(1, print.size);
      reset.bind(2, print.mtime_ns);
      reset.bind(3, print.sha256);
      reset.bind(4, document.id);
      reset.exec();
      reset.reset();
      // Unchanged pending documents enter neither count. With two good done rows, one error, one
      // changed file and one unchanged pending row, ready_count is 2 and reset_count is 2.
      ++recovery.reset_count;
    } else if (document.state == "done") {
      ++recovery.ready_count;
      // Same content under a new time: only the stored time is brought up to date, and the result
      // stays.
      if (print.mtime_ns != document.source_mtime_ns) {
        retime.bind(1, print.mtime_ns);
        retime.bind(2, document.id);
        retime.exec();
        retime.reset();
      }
    }
  }
  SQLite::Statement running(*db,
                            "UPDATE analysis_sessions SET state = 'running', last_error = '', "
                            "updated_at = CURRENT_TIMESTAMP WHERE id = ?");
  // Reached only after all documents are settled, and committed with them, so a session is not
  // shown as running with half of its resets made.
  running.bind(1, session_id);
  running.exec();
  transaction.commit();
  return recovery;
}

AnalysisResult AnalysisSessionStore::result(const std::string& session_id, bool require_complete) const {
  AnalysisResult result;
  auto stored = read_transaction(database_path_, [&](SQLite::Database& db) { return read_documents(db, session_id); });
  for (auto& document : stored) {
    // With require_complete, one open document fails the whole call. Otherwise open documents are
    // left out, since they have no result.
    if (require_complete && (document.state == "pending" || document.state == "processing"))
      throw corvane::RuntimeError("Сессия анализа содержит необработанные документы.");
    // Failed documents are included when they have a stored result. Documents without one are
    // skipped, so the list can be shorter than the session's and must not be matched with it by
    // index.
    if (document.result) result.files.push_back(std::move(*document.result));
  }
  return result;
}

void AnalysisSessionStore::mark_processing(std::int64_t document_id) const {
  auto db = connect(database_path_);
  SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
  // The state test and the change are one statement, so of two callers that want the same document
  // only one updates a row. The other gets 0 changed rows and throws, as does a call with an
  // unknown id.
  SQLite::Statement take(*db,
                         "UPDATE analysis_session_documents SET state = 'processing', result_json = '{}', error = '', "
                         "attempts = attempts + 1, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND state = 'pending'");
  take.bind(1, document_id);
  if (take.exec() != 1) throw corvane::RuntimeError("Файл сессии анализа не ожидает обработки.");
  touch_session_of_document(*db, document_id);
  transaction.commit();
}

void AnalysisSessionStore::save_file_result(std::int64_t document_id, const FileAnalysis& analysis) const {
  // Errors or incomplete coverage make the state "error", yet the payload is stored in both cases,
  // so result() can still return it.
  std::string state = analysis.translation_ready() ? "done" : "error";
  std::string error = result_error_text(analysis);
  // Built before the transaction starts, so the write lock is not held while the JSON is produced.
  std::string payload = canonical(file_analysis_payload(analysis));
  auto db = connect(database_path_);
  SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement query(*db, "SELECT source_path, state FROM analysis_session_documents WHERE id = ?");
  query.bind(1, document_id);
  if (!query.executeStep())
    throw corvane::LookupError("Не найден файл сессии анализа " + std::to_string(document_id) + ".");
  // Guards against saving a result under another document's row; the comparison ignores case, as
  // compatibility_on does.
  if (folded_path(os::path_from_text(query.getColumn("source_path").getString())) !=
      folded_path(os::path_from_text(analysis.file_path)))
    throw corvane::ArgumentError("Результат анализа относится к другому файлу.");
  // mark_processing must come first. Saving moves the row out of this state, so a second save for
  // the same run is refused.
  if (query.getColumn("state").getString() != "processing")
    throw corvane::RuntimeError("Файл сессии анализа не находится в обработке.");
  SQLite::Statement store(*db,
                          "UPDATE analysis_session_documents SET state = ?, result_json = ?, error = ?, "
                          "source_size = ?, source_mtime_ns = ?, source_sha256 = ?, attempts = attempts + ?, "
                          "updated_at = CURRENT_TIMESTAMP WHERE id = ?");
  store.bind(1, state);
  store.bind(2, payload);
  store.bind(3, error);
  // Replaces the fingerprint taken when the session was created with the one recorded in the
  // analysis. prepare_resume compares the file on disk with these values.
  store.bind(4, analysis.source_size);
  store.bind(5, analysis.source_mtime_ns);
  store.bind(6, analysis.source_sha256);
  // Added to the one counted by mark_processing: a first run whose metadata records 3 attempts
  // ends with 1 + 2 = 3.
  store.bind(7, extra_attempts(analysis));
  store.bind(8, document_id);
  store.exec();
  touch_session_of_document(*db, document_id);
  transaction.commit();
}

void AnalysisSessionStore::set_session_state(const std::string& session_id, const std::string& state,
                                             const std::string& error) const {
  // Tested before the database is opened, so a wrong name gives a clear message instead of a
  // failed CHECK constraint.
  if (std::find(SESSION_STATES.begin(), SESSION_STATES.end(), state) == SESSION_STATES.end())
    throw corvane::ArgumentError("Недопустимое состояние сессии анализа: " + state);
  auto db = connect(database_path_);
  SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement update(*db,
                           "UPDATE analysis_sessions SET state = ?, last_error = ?, updated_at = CURRENT_TIMESTAMP "
                           "WHERE id = ?");
  update.bind(1, state);
  update.bind(2, error);
  update.bind(3, session_id);
  // An unknown session id matches no row and passes without an error. The move from the former
  // state is not checked either.
  update.exec();
  transaction.commit();
}

void AnalysisSessionStore::complete(const std::string& session_id, const fs::path& report_path) const {
  std::error_code status;
  // The error_code form does not throw, so a path that cannot be examined ends in the same error
  // as a missing report.
  if (!fs::is_regular_file(report_path, status))
    throw corvane::FileError("Не найден итоговый отчёт анализа: " + os::path_text(report_path), report_path,
                             std::make_error_code(std::errc::no_such_file_or_directory));
  auto db = connect(database_path_);
  SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
  // SQLite comparisons yield 0 or 1, so each SUM counts rows: done, done, error, pending give 1
  // open and 1 failed. A session without documents gives NULL for both, which reads as 0.
  SQLite::Statement states(*db,
                           "SELECT SUM(state NOT IN ('done', 'error')), SUM(state = 'error') "
                           "FROM analysis_session_documents WHERE session_id = ?");
  states.bind(1, session_id);
  states.executeStep();
  if (states.getColumn(0).getInt64() > 0)
    throw corvane::RuntimeError("Нельзя завершить сессию с необработанными файлами.");
  std::int64_t errors = states.getColumn(1).getInt64();
  SQLite::Statement update(*db,
                           "UPDATE analysis_sessions SET state = ?, last_error = ?, report_path = ?, "
                           "updated_at = CURRENT_TIMESTAMP WHERE id = ?");
  // Failed documents do not prevent completion: the report path is stored all the same, but the
  // state becomes "failed" and last_error tells how many need another run. unfinished_session can
  // then still offer the session for a resume.
  update.bind(1, errors > 0 ? "failed" : "completed");
  update.bind(2, errors > 0 ? "Требуют повторного анализа документов: " + std::to_string(errors) + "." : "");
  update.bind(3, resolved_text(report_path));
  update.bind(4, session_id);
  update.exec();
  transaction.commit();
}

}  // namespace analysis
