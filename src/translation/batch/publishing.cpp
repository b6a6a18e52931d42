// Two-phase publishing: the verified-working callback, the commit after the
// output's hash is read back, the rescue to "committed", the result from the journal.
#include <system_error>
#include <vector>

#include "analysis/records/file_checks.hpp"
#include "corvane/errors.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/batch/internal.hpp"

namespace translation::batch_internal {
namespace {

namespace fs = std::filesystem;

// The status is taken without following a link, so a symbolic link to a file does not count as a
// file here. A missing or unreadable path gives false instead of throwing.
bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

// A payload key of another type than the verified result holds is the writer's fault: refused.
[[noreturn]] void bad_payload(const char* key) {
  throw corvane::RuntimeError(std::string("Писатель передал неверное поле verified_working: ") + key + ".");
}

// The payload's flags that a record of the document's type holds, in the
// record's order: a commit that recovery finishes keeps this result, so a
// writer's own flags (such as the specification writer's "manual_table_copy")
// would make a resumed record differ from the one a run without the stop gives.
Json record_flags(const Json& flags, bool drawing) {
  // Both lists must stay equal to the keys that verified_record sets for the same document type. A
  // key added there but not here would be dropped from every result that comes from a payload.
  static const std::vector<std::string> drawing_flags = {"source_unchanged", "text_readback", "formatting", "layout",
                                                         "table_grid",       "stamp",         "reopened"};
  static const std::vector<std::string> specification_flags = {"source_unchanged", "text_readback",  "formatting",
                                                               "layout",           "table_grid",     "stamp",
                                                               "structure",        "links_detached", "reopened"};
  Json kept = Json::object();
  // A flag absent from the payload stays absent rather than turning into false, and the value is
  // copied as it stands.
  for (const auto& key : drawing ? drawing_flags : specification_flags)
    if (const auto found = flags.find(key); found != flags.end()) kept[key] = *found;
  return kept;
}

// Builds the result that the callback stores in the journal. The paths come from the document and
// not from the writer. An absent field keeps its default, while a field of the wrong type throws,
// which happens before the row is marked.
DrawingTranslationFileResult payload_result(const BatchDocument& document, const Json& payload) {
  DrawingTranslationFileResult result;
  result.source_path = os::path_text(document.source);
  result.output_path = os::path_text(document.output);
  result.status = FILE_STATUS_VERIFIED;
  if (!payload.is_object()) bad_payload("payload");
  if (const auto count = payload.find("replacement_count"); count != payload.end()) {
    // A floating-point 3.0 is refused as well as the text "3", so the conversion below never
    // truncates a value.
    if (!count->is_number_integer()) bad_payload("replacement_count");
    result.replacement_count = count->get<std::int64_t>();
  }
  if (const auto unapplied = payload.find("unapplied"); unapplied != payload.end()) {
    if (!unapplied->is_array()) bad_payload("unapplied");
    result.unapplied.assign(unapplied->begin(), unapplied->end());
  }
  if (const auto flags = payload.find("verification"); flags != payload.end()) {
    if (!flags->is_object()) bad_payload("verification");
    result.verification = record_flags(*flags, document.is_drawing());
  }
  return result;
}

// A committed row's stored result; having come from the callback it may lack link recoveries.
DrawingTranslationFileResult committed_record(const SessionDocument& row) {
  // An empty stored result leaves a blank record, and its paths are then taken from the row.
  DrawingTranslationFileResult record;
  if (!row.result.empty()) record = row.result.get<DrawingTranslationFileResult>();
  if (record.source_path.empty()) record.source_path = os::path_text(row.source_path);
  if (record.output_path.empty()) record.output_path = os::path_text(row.output_path);
  // Status and error are set whatever the stored result says: a committed row is reported as
  // verified and without an error.
  record.status = FILE_STATUS_VERIFIED;
  record.error.clear();
  return record;
}

}  // namespace

// The empty optional covers both a path that is no regular file and a digest that could not be
// had. Callers treat it as a mismatch. Turning an empty digest into no value also keeps it from
// comparing equal to an empty stored hash.
std::optional<std::string> file_hash(const fs::path& path) {
  if (!is_file(path)) return std::nullopt;
  std::string digest = analysis::file_fingerprint(path).sha256;
  if (digest.empty()) return std::nullopt;
  return digest;
}

// Both sides are resolved and reduced to a compare key first, so the spelling of the path does not
// decide the answer.
bool same_path(const fs::path& left, const fs::path& right) {
  return os::path_compare_key(os::resolve_path(left)) == os::path_compare_key(os::resolve_path(right));
}

// The separator depends on what has been gathered so far, not on the position. With "; " the texts
// {"a", "b"} give "a; b", while a leading empty text adds no separator: {"", "a"} gives "a".
std::string joined(const std::vector<std::string>& texts, const std::string& separator) {
  std::string out;
  for (const auto& text : texts) out += (out.empty() ? "" : separator) + text;
  return out;
}

DrawingTranslationFileResult failed_record(const BatchDocument& document, const std::string& error) {
  DrawingTranslationFileResult record;
  record.source_path = os::path_text(document.source);
  record.output_path = os::path_text(document.output);
  record.status = FILE_STATUS_FAILED;
  record.error = error;
  return record;
}

// Turns what the writer reported in memory into the record that publish stores at commit. Unlike
// payload_result it also carries the link recoveries of a drawing.
DrawingTranslationFileResult verified_record(const BatchDocument& document, const WriterOutcome& outcome) {
  DrawingTranslationFileResult record;
  record.source_path = os::path_text(document.source);
  record.output_path = os::path_text(document.output);
  record.status = FILE_STATUS_VERIFIED;
  record.replacement_count = outcome.replacement_count;
  record.unapplied = outcome.unapplied;
  const bool drawing = document.is_drawing();
  Json& flags = record.verification;
  flags["source_unchanged"] = outcome.source_unchanged;
  flags["text_readback"] = outcome.all_text_readback_verified;
  flags["formatting"] = outcome.formatting_verified;
  flags["layout"] = true;
  // Only a drawing takes these two flags from the outcome. A specification records them as true,
  // so both types hold the same two keys.
  flags["table_grid"] = drawing ? outcome.table_grid_verified : true;
  flags["stamp"] = drawing ? outcome.stamp_verified : true;
  if (!drawing) {
    flags["structure"] = true;
    flags["links_detached"] = true;
  }
  flags["reopened"] = outcome.reopened_and_verified;
  if (drawing) record.link_recoveries = outcome.link_recoveries;
  return record;
}

VerifiedWorkingCallback verified_working_callback(const TranslationSessionStore& store, const BatchDocument& document) {
  // Store and document are captured by value, so the callback keeps no reference to the arguments
  // of this function.
  return [store, document](const fs::path& working_path, const std::string& working_sha256, const Json& payload) {
    // A document without a journal row runs unrecorded, and its working path is not compared with
    // anything.
    if (!document.row) return;
    // Only the working path registered in the row may be marked. The check and the payload
    // conversion both come before the mark, so a throw from either leaves the row in its former
    // state.
    if (!same_path(working_path, document.row->working_path))
      throw corvane::RuntimeError("Писатель вернул незарегистрированный рабочий путь.");
    Json result = payload_result(document, payload);
    store.mark_verified_working(document.row->id, working_sha256, result);
  };
}

// Runs once the working file has been renamed to the output. It needs a document with a journal
// row, which it dereferences unchecked. The commit is the last step, so a refusal leaves the row
// uncommitted and record_failure can still settle it.
void publish(const TranslationSessionStore& store, const BatchDocument& document,
             const DrawingTranslationFileResult& record) {
  // The row is read afresh because the copy in the document may predate the callback, which writes
  // the state and hash used below.
  const SessionDocument row = store.document(document.row->id);
  if (row.state != "verified_working")
    throw corvane::RuntimeError("Писатель не зафиксировал verified_working до публикации.");
  if (!is_file(document.output)) throw corvane::RuntimeError("После атомарного переименования отсутствует результат.");
  // The hash is read back from the file at its final place and compared with the one stored for
  // the working copy, so the commit vouches for the bytes that readers will find.
  const auto output_hash = file_hash(document.output);
  if (!output_hash || *output_hash != row.working_sha256)
    throw corvane::RuntimeError("Хеш окончательного файла отличается от проверенной копии.");
  store.mark_committed(row.id, *output_hash, Json(record));
}

DrawingTranslationFileResult record_failure(const std::optional<TranslationSessionStore>& store,
                                            const BatchDocument& document, const std::string& error) {
  // Without a store or a row there is no journal to settle, and this record is the whole answer.
  DrawingTranslationFileResult record = failed_record(document, error);
  if (!store || !document.row) return record;
  const std::int64_t id = document.row->id;
  SessionDocument row = store->document(id);
  if (row.state == "verified_working" && !row.working_sha256.empty()) {
    // Renamed before the failure and still the proved bytes: it is published.
    const auto output_hash = file_hash(document.output);
    // A missing output, or an older file still in its place, does not match the working hash, and
    // the document goes on to be marked failed.
    if (output_hash && *output_hash == row.working_sha256) {
      store->mark_committed(id, row.working_sha256);
      // Read again so that the test below sees the committed state and the stored result.
      row = store->document(id);
    }
  }
  // A committed document stays committed: its stored result is its record.
  if (row.state == "committed") return committed_record(row);
  // The failure is journalled before the cleanup, so it is on record even if the cleanup throws.
  store->mark_failed(id, error);
  const auto cleanup_errors = store->cleanup_registered_working_files(id);
  if (!cleanup_errors.empty()) {
    // Cleanup errors are appended to the first error and the row is marked again with the full
    // text: "E" with the errors "a" and "b" becomes "E; a; b".
    record.error = error + "; " + joined(cleanup_errors, "; ");
    store->mark_failed(id, record.error);
  }
  return record;
}

// Rebuilds the batch result from the rows alone, in the order the store gives them. Any state
// other than "committed" is reported as failed with the row's own error text, which covers a row
// that stopped halfway.
DrawingTranslationResult result_from_journal(const TranslationSessionStore& store, const std::string& session_id) {
  DrawingTranslationResult result;
  for (const auto& row : store.documents(session_id)) {
    if (row.state == "committed") {
      result.files.push_back(committed_record(row));
      continue;
    }
    DrawingTranslationFileResult record;
    record.source_path = os::path_text(row.source_path);
    record.output_path = os::path_text(row.output_path);
    record.status = FILE_STATUS_FAILED;
    record.error = row.error;
    result.files.push_back(std::move(record));
  }
  return result;
}

}  // namespace translation::batch_internal
