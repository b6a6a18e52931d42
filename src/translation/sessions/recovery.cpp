// The journal against the disk: the compatibility check, cleaning, recovery after a crash, completion.
#include <SQLiteCpp/Transaction.h>

#include <set>
#include <system_error>

#include "corvane/errors.hpp"
#include "platform/os/file_access.hpp"
#include "platform/os/file_publish.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/sessions/internal.hpp"
#include "translation/sessions/owned_path.hpp"

namespace translation {
namespace {

namespace fs = std::filesystem;
using namespace sessions;

// Reasons in the order found, each once.
class Reasons {
 public:
  // The set decides whether a reason is new and the list keeps the order; several documents can
  // give the same text, such as one shared output folder that is not writable.
  void add(const std::string& reason) {
    if (seen_.insert(reason).second) list_.push_back(reason);
  }
  std::vector<std::string> take() { return std::move(list_); }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> list_;
};

std::string name_of(const fs::path& path) { return os::path_text(path.filename()); }

std::string joined(const std::vector<std::string>& texts, const std::string& separator) {
  std::string out;
  for (const auto& text : texts) out += (out.empty() ? "" : separator) + text;
  return out;
}

bool auxiliary_exists(const SessionDocument& document) {
  return document.auxiliary_working_path && path_exists(*document.auxiliary_working_path);
}

// A missing expected hash matches nothing, so a record without one is treated like a changed file.
// An unreadable file gives the same answer.
bool has_hash(const fs::path& path, const std::string& expected) {
  if (expected.empty()) return false;
  auto actual = try_sha256(path);
  return actual && *actual == expected;
}

// The nearest existing folder of the output (its own or an ancestor's) must be a folder the user may write in.
bool output_folder_writable(const fs::path& output) {
  std::error_code error;
  fs::path folder = resolved(output).parent_path();
  // Climbs until something exists: for "D:/out/a/b.cdw" with only "D:/out" present it stops at
  // "D:/out". Missing folders are no obstacle because `publish_working` creates them. A root is
  // its own parent, which ends the climb where even the root is absent.
  while (!folder.empty() && !fs::exists(fs::symlink_status(folder, error))) {
    if (folder == folder.parent_path()) return false;
    folder = folder.parent_path();
  }
  // The system's own check for the current user: a write bit of another class of users grants this one nothing.
  return os::folder_writable_by_user(folder);
}

// Gives at most one reason: the path is compared first, so another report is neither opened nor
// hashed.
void check_report(const TranslationSession& session, const fs::path& report_path, Reasons& reasons) {
  const fs::path report = resolved(report_path);
  if (!same_resolved_path(report, session.analysis_report_path))
    reasons.add("выбран другой отчёт анализа");
  else if (!is_file(report))
    reasons.add("файл отчёта анализа недоступен");
  else if (!has_hash(report, session.analysis_report_sha256))
    reasons.add("отчёт анализа изменён");
}

void check_snapshot(const TranslationSession& session, Reasons& reasons) {
  if (!is_file(session.dictionary_snapshot_path))
    reasons.add("снимок словаря недоступен");
  else if (!has_hash(session.dictionary_snapshot_path, session.dictionary_snapshot_sha256))
    reasons.add("снимок словаря изменён");
}

// Each state allows its own set of files on disk. This only reports; nothing is moved or deleted
// here.
void check_files_of_state(const SessionDocument& document, Reasons& reasons) {
  const std::string output_name = name_of(document.output_path);
  const bool output = is_file(document.output_path);
  const bool working = path_exists(document.working_path);
  if (document.state == "committed") {
    if (!output)
      reasons.add("отсутствует выпущенный результат: " + output_name);
    else if (!has_hash(document.output_path, document.output_sha256))
      reasons.add("изменён выпущенный результат: " + output_name);
    // Separate from the checks above, so a changed result and a leftover working file are both
    // reported.
    if (working || auxiliary_exists(document))
      reasons.add("для committed остались неоднозначные рабочие файлы: " + output_name);
  } else if (document.state == "verified_working") {
    const bool working_file = is_file(document.working_path);
    // Exactly one of the two files may exist. The working copy alone means it was not yet
    // published; the output alone means the rename happened but the journal was not updated. Both
    // or neither leave no single file to trust. The rename keeps the contents, so `working_sha256`
    // fits either place.
    if (output == working_file)
      reasons.add("неоднозначна проверенная рабочая копия: " + output_name);
    else if (!has_hash(output ? document.output_path : document.working_path, document.working_sha256))
      reasons.add("изменена проверенная рабочая копия: " + output_name);
  } else if (path_exists(document.output_path)) {
    reasons.add("существует незарегистрированный результат: " + output_name);
  } else if (document.state == "pending" && (working || auxiliary_exists(document))) {
    // Only "pending" objects to a working file. In the other states that get here it is no reason
    // against resuming, since `recover_unpublished` deletes it.
    reasons.add("для pending найден незарегистрированный рабочий файл: " + output_name);
  }
}

void check_document(const SessionDocument& document, const SessionPlanEntry& entry, Reasons& reasons) {
  // The ownership check comes first because the later checks take the registered paths as given.
  if (!owns_working_path(document)) {
    reasons.add("повреждён служебный UUID-путь сессии: " + name_of(document.output_path));
    return;
  }
  const std::string source_name = name_of(document.source_path);
  if (!same_resolved_path(entry.source_path, document.source_path) ||
      !same_resolved_path(entry.output_path, document.output_path) || entry.document_type != document.document_type ||
      entry.source_sha256 != document.source_sha256) {
    // Stops here because the stored row and the plan entry no longer describe the same document,
    // and further reasons would only follow from that.
    reasons.add("изменились состав, порядок или выходной путь: " + source_name);
    return;
  }
  if (!has_hash(document.source_path, document.source_sha256)) reasons.add("изменён исходный документ: " + source_name);
  if (!output_folder_writable(document.output_path))
    reasons.add("недоступна выходная папка: " + os::path_text(document.output_path.parent_path()));
  check_files_of_state(document, reasons);
}

// ---- recovery --------------------------------------------------------------

void recover_committed(const SessionDocument& document, std::vector<std::string>& conflicts) {
  // Reports only: a committed result that is lost or changed is not rebuilt or put back to
  // pending.
  const std::string output = os::path_text(document.output_path);
  if (!is_file(document.output_path) || document.output_sha256.empty())
    conflicts.push_back("Не найден зарегистрированный результат: " + output);
  else if (!has_hash(document.output_path, document.output_sha256))
    conflicts.push_back("Хеш результата не совпадает: " + output);
  if (path_exists(document.working_path) || auxiliary_exists(document))
    conflicts.push_back("Для committed остались рабочие файлы: " + output);
}

// Publishes the proved working copy by the rename that refuses an existing
// output, so a file that appears meanwhile is never replaced.
bool publish_working(const SessionDocument& document, std::vector<std::string>& conflicts) {
  const std::string output = os::path_text(document.output_path);
  std::error_code error;
  // The error is not looked at here: if the folder could not be made, the rename below fails and
  // records the conflict.
  fs::create_directories(document.output_path.parent_path(), error);
  try {
    os::rename_no_replace(document.working_path, document.output_path);
  } catch (const fs::filesystem_error& failure) {
    if (failure.code() == std::errc::file_exists)
      conflicts.push_back("Окончательный путь уже занят: " + output);
    else
      conflicts.push_back("Не удалось подтвердить результат после rename: " + output);
    return false;
  }
  // Hashed again at its final place, so that the journal records only contents seen there. On a
  // mismatch the document stays "verified_working", and the next recovery finds the output alone
  // and checks it again.
  if (!has_hash(document.output_path, document.working_sha256)) {
    conflicts.push_back("Не удалось подтвердить результат после rename: " + output);
    return false;
  }
  return true;
}

// True when the document was finished as committed.
bool recover_verified(const TranslationSessionStore& store, const SessionDocument& document,
                      std::vector<std::string>& conflicts) {
  // Finishes a publication from whichever point it stopped at: with the output present only the
  // journal entry is missing, otherwise the rename is still to be done as well.
  const bool output = is_file(document.output_path);
  if (output && is_file(document.working_path)) {
    conflicts.push_back("Одновременно существуют рабочий и окончательный файлы: " +
                        os::path_text(document.output_path));
    return false;
  }
  const fs::path candidate = output ? document.output_path : document.working_path;
  if (!is_file(candidate)) {
    conflicts.push_back("Проверенная рабочая копия потеряна: " + os::path_text(document.working_path));
    return false;
  }
  // Checked before the rename, so a changed working copy never reaches the output path.
  if (!has_hash(candidate, document.working_sha256)) {
    conflicts.push_back("Хеш проверенной копии не совпадает: " + os::path_text(candidate));
    return false;
  }
  if (!output && !publish_working(document, conflicts)) return false;
  // Runs only once the output is in place with the proved hash. A crash just before this line
  // leaves the output alone on disk, and the next recovery gets here again without a rename. The
  // working copy's hash becomes the output's, as the contents are the same.
  store.mark_committed(document.id, document.working_sha256);
  if (document.auxiliary_working_path)
    if (auto failure = unlink_owned(*document.auxiliary_working_path, false)) conflicts.push_back(*failure);
  // The document is already committed, so a leftover that cannot be deleted is added as a conflict
  // but does not undo that; the result is still true.
  for (auto& failure : remove_writer_leftovers(document)) conflicts.push_back(std::move(failure));
  return true;
}

// Every step runs even after one has failed, so the caller gets all the failures at once.
std::vector<std::string> clean_working_files(const SessionDocument& document) {
  std::vector<std::string> failures;
  // A path that fails the ownership check is still passed on, with false: an existing file is then
  // reported, not deleted.
  if (auto failure = unlink_owned(document.working_path, owns_working_path(document))) failures.push_back(*failure);
  if (document.auxiliary_working_path)
    if (auto failure = unlink_owned(*document.auxiliary_working_path, false)) failures.push_back(*failure);
  for (auto& failure : remove_writer_leftovers(document)) failures.push_back(std::move(failure));
  return failures;
}

void recover_unpublished(const TranslationSessionStore& store, const SessionDocument& document,
                         RecoveryResult& result) {
  // A pending document has no working file on record, so one found here has an unknown origin. It
  // is reported and kept, and the state is not changed.
  if (document.state == "pending") {
    std::vector<std::string> present;
    if (path_exists(document.working_path)) present.push_back(os::path_text(document.working_path));
    if (auxiliary_exists(document)) present.push_back(os::path_text(*document.auxiliary_working_path));
    if (!present.empty())
      result.conflicts.push_back("Для pending найден незарегистрированный рабочий файл: " + joined(present, "; "));
    return;
  }
  auto failures = clean_working_files(document);
  // The reset waits until everything is deleted. A document set to "pending" with its working file
  // still there would be a conflict at the next recovery.
  if (!failures.empty()) {
    result.conflicts.insert(result.conflicts.end(), failures.begin(), failures.end());
    return;
  }
  store.reset_pending(document.id);
  ++result.reset_count;
}

void recover_document(const TranslationSessionStore& store, const SessionDocument& document, RecoveryResult& result) {
  // Ownership is settled before any branch, because the branches below rename and delete by the
  // registered paths.
  if (!owns_working_path(document)) {
    result.conflicts.push_back("Сессия содержит небезопасный служебный путь: " + os::path_text(document.output_path));
  } else if (document.state == "committed") {
    recover_committed(document, result.conflicts);
  } else if (document.state == "verified_working") {
    if (recover_verified(store, document, result.conflicts)) ++result.recovered_count;
  } else if (path_exists(document.output_path)) {
    // An output that exists without being recorded as verified or committed is not overwritten or
    // deleted; the document keeps its state until someone decides.
    result.conflicts.push_back("Выходной файл не зарегистрирован как готовый: " + os::path_text(document.output_path));
  } else {
    recover_unpublished(store, document, result);
  }
}

}  // namespace

CompatibilityResult TranslationSessionStore::check_compatibility(const std::string& session_id,
                                                                 const fs::path& analysis_report_path,
                                                                 const Json& settings,
                                                                 const std::vector<SessionPlanEntry>& documents) const {
  TranslationSession stored;
  std::vector<SessionDocument> stored_documents;
  {
    auto db = connect(database_path_);
    // One transaction around both reads gives the session and its documents from the same moment.
    // The block ends it and closes the connection before the files are hashed, which can take
    // long.
    SQLite::Transaction transaction(*db);
    stored = read_session(*db, session_id);
    stored_documents = read_documents(*db, session_id);
  }
  Reasons reasons;
  check_report(stored, analysis_report_path, reasons);
  if (fingerprint(translation_settings_payload(settings)) != stored.settings_fingerprint)
    reasons.add("изменены настройки перевода, пути или стили");
  check_snapshot(stored, reasons);
  // The sizes must agree before the loop, which pairs both lists by index. The same documents in
  // another order therefore do not fit either.
  if (stored_documents.size() != documents.size()) {
    reasons.add("изменился состав документов пакета");
  } else {
    for (std::size_t i = 0; i < documents.size(); ++i) check_document(stored_documents[i], documents[i], reasons);
  }
  CompatibilityResult result;
  result.reasons = reasons.take();
  // Judged by the result's own list, since `take` has moved the reasons out of the collector.
  result.compatible = result.reasons.empty();
  return result;
}

// Deletes files only: the document's state in the journal stays as it was, and the returned texts
// name what was left.
std::vector<std::string> TranslationSessionStore::cleanup_registered_working_files(std::int64_t document_id) const {
  return clean_working_files(document(document_id));
}

RecoveryResult TranslationSessionStore::recover(const std::string& session_id) const {
  RecoveryResult result;
  // A conflict in one document does not stop the others; each is brought as far as its files
  // allow.
  for (const auto& document : documents(session_id)) recover_document(*this, document, result);
  // Read again because the loop above may have changed states. With one document committed before,
  // one verified and now published, and one reset, the counts are 2 committed, 1 recovered and 1
  // reset.
  for (const auto& document : documents(session_id))
    if (document.state == "committed") ++result.committed_count;
  // A single conflict marks the whole session as failed, though the documents finished above stay
  // committed.
  if (!result.conflicts.empty())
    set_session_state(session_id, "failed", joined(result.conflicts, "; "));
  else
    set_session_state(session_id, "running");
  return result;
}

bool TranslationSessionStore::complete_if_finished(const std::string& session_id) const {
  auto db = connect(database_path_);
  // IMMEDIATE takes the write lock before the states are read, so no other connection can change a
  // document between the check and the update.
  SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
  const auto all = read_documents(*db, session_id);
  // A session without documents is not complete; without this test the loop below would find
  // nothing against it. The early returns leave the transaction uncommitted, and its destructor
  // rolls it back.
  if (all.empty()) return false;
  for (const auto& document : all)
    if (document.state != "committed") return false;
  SQLite::Statement update(
      *db,
      "UPDATE translation_sessions SET state = 'completed', last_error = '', updated_at = CURRENT_TIMESTAMP "
      "WHERE id = ?");
  update.bind(1, session_id);
  update.exec();
  transaction.commit();
  return true;
}

std::vector<Json> TranslationSessionStore::committed_results(const std::string& session_id) const {
  std::vector<Json> results;
  // Documents that are not committed are skipped, so the list can be shorter than the plan and a
  // position in it is not a document's position in the session.
  for (const auto& document : documents(session_id))
    if (document.state == "committed") results.push_back(document.result);
  return results;
}

}  // namespace translation
