// The analysis batch: one gateway, one temporary folder, one attempt folder per try of a document.
#include "analysis/analysis_service/analysis_service.hpp"

#include <QDir>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "analysis/analysis_service/internal.hpp"
#include "analysis/drawing_pipeline/drawing_pipeline.hpp"
#include "analysis/records/file_checks.hpp"
#include "analysis/text_rules/constants.hpp"
#include "analysis/text_rules/translation_items.hpp"
#include "corvane/errors.hpp"
#include "corvane/run_folder.hpp"
#include "corvane/swallow.hpp"
#include "corvane/text.hpp"
#include "gateway/kompas_gateway.hpp"
#include "platform/com/com_runtime.hpp"
#include "platform/os/path_rules.hpp"

namespace analysis {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using service_internal::text_sha256;

namespace {

// The token of a source by its resolved path's text.
std::string path_token_of(const std::string& resolved_text) { return text_sha256(resolved_text).substr(0, 12); }

std::string stem_text(const fs::path& source) { return os::path_text(source.stem()); }

// A working copy's name: the source's stem and the token of its resolved path.
fs::path working_copy(const fs::path& attempt_folder, const fs::path& source, const std::string& resolved_text,
                      const char* suffix) {
  // The token depends on the whole resolved path, so two sources called plan.cdw in different
  // folders get different copy names, while the attempts at one source share a name and differ
  // only by their attempt folder.
  return attempt_folder / os::path_from_text(stem_text(source) + "_" + path_token_of(resolved_text) + suffix);
}

// The error code a failure carries ("" for none).
std::string error_code_of(const std::exception_ptr& failure) {
  // An exception_ptr can only be looked into by throwing it again. The pointer must not be null;
  // the callers pass the exception they have just caught. A NamedError without a code gives the
  // same "" as a foreign exception.
  try {
    std::rethrow_exception(failure);
  } catch (const corvane::NamedError& error) {
    return error.error_code().value_or("");
  } catch (...) {
    return "";
  }
}

// Picks out the one failure that _analyze_file passes on to end the batch instead of recording it
// on the document.
bool is_controller_busy(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const gateway::KompasGatewayError& error) {
    return error.code() == "controller_busy";
  } catch (...) {
    return false;
  }
}

// A table of mappings makes the single style number irrelevant, so the number is checked only
// without one. The specification number is checked only if its layout is wanted too: spec_style_id
// 0 passes with spec_layout false, but drawing_layout false does not excuse drawing_style_id 0.
void check_arguments(const AnalysisOptions& options) {
  if (!options.drawing_style_mappings && options.drawing_style_id <= 0)
    throw corvane::ArgumentError("Номер английского стиля шаблона чертежа должен быть > 0.");
  if (options.spec_layout && !options.spec_style_mappings && options.spec_style_id <= 0)
    throw corvane::ArgumentError("Номер английского стиля спецификации должен быть > 0.");
}

// The opened drawing copy that the attempt must close.
struct DrawingAttempt {
  // Empty until document_open has given an id; _analyze_file takes an empty id to mean that there
  // is nothing to close.
  std::string document_id;
};

// An explicitly requested stamp cell that KOMPAS could not read: its text is
// missing from the reading, so the document must not count as fully read.
void record_unread_stamp_cells(const Json& stamp, FileAnalysis& result) {
  // A stamp that is not an object takes the same end iterator as one without "sheets", so the next
  // line turns both away with a single comparison and nothing is recorded.
  const auto sheets = stamp.is_object() ? stamp.find("sheets") : stamp.end();
  if (sheets == stamp.end() || !sheets->is_array()) return;
  for (const auto& sheet : *sheets) {
    const auto cells = sheet.is_object() ? sheet.find("cells") : sheet.end();
    if (cells == sheet.end() || !cells->is_array()) continue;
    for (const auto& cell : *cells) {
      // A cell without "error", or with a null one, was read and adds nothing to the errors.
      const auto error = cell.is_object() ? cell.find("error") : cell.end();
      if (error == cell.end() || error->is_null()) continue;
      // An object gives its "message", any other error value stands for itself; what is not text
      // is then written out as JSON, so an odd error still reaches the user.
      const Json message = error->is_object() ? error->value("message", Json()) : *error;
      // The payload counts sheets from 0 and the user from 1: sheet_index 0 is reported as sheet
      // 1, and so is a missing index. The cell number is written as JSON, so a missing one shows
      // as null.
      result.errors.push_back("Не удалось прочитать ячейку штампа " + cell.value("cell_id", Json()).dump() + " листа " +
                              std::to_string(sheet.value("sheet_index", 0) + 1) + ": " +
                              (message.is_string() ? message.get<std::string>() : message.dump()));
    }
  }
}

// `result.file_path` holds the source's resolved path, which names the working copy.
void analyze_drawing(gateway::KompasGateway& gw, const fs::path& path, const fs::path& attempt_folder,
                     const AnalysisOptions& options, const AnalysisTerms& terms, FileAnalysis& result,
                     DrawingAttempt& attempt) {
  const fs::path working = working_copy(attempt_folder, path, result.file_path, ".analysis.cdw");
  // The source's digest of this attempt's start is its state before the copy: it is not hashed again.
  const DrawingPreparation preparation =
      prepare_drawing_copy(gw, path, working, options.drawing_style_id, options.drawing_style_mappings,
                           options.drawing_layout, result.source_sha256);
  // Stored before the copy is opened, so a failure in any later step still leaves the
  // preparation's report in the result.
  result.pipeline_metadata = preparation.report_metadata();
  const Json opened =
      gw.call("document_open", Json{{"path", preparation.working_path}, {"mode", "read"}, {"visible", false}});
  // An empty id is refused like a missing one: stored as it is, it would tell _analyze_file that
  // no copy is open.
  const auto id = opened.is_object() ? opened.find("document_id") : opened.end();
  if (!opened.is_object() || id == opened.end() || !id->is_string() || id->get<std::string>().empty())
    throw corvane::RuntimeError("document_open не вернул document_id.");
  // Kept before the next gateway call, because a throw from the extraction or the stamp reading
  // must still let _analyze_file close this copy.
  attempt.document_id = id->get<std::string>();
  Json extraction = gw.call("kompas_extract_text_items", Json{{"document_id", attempt.document_id}});
  // This request names no document, only the "owned" scope and the cells 2, 3 and 5, unlike the
  // extraction above, which goes by the id. It has to come before the copy is closed, and its
  // answer is used twice: merged into the extraction, then searched for cell errors.
  const Json stamp = gw.call("inspect_drawing_stamp", Json{{"documentScope", "owned"}, {"cellIds", {2, 3, 5}}});
  KompasAnalysisService::_read_drawing_payload(
      result, merge_explicit_drawing_stamp_cells(std::move(extraction), attempt.document_id, stamp), terms);
  record_unread_stamp_cells(stamp, result);
}

void analyze_specification(gateway::KompasGateway& gw, const fs::path& path, const fs::path& attempt_folder,
                           const AnalysisOptions& options, FileAnalysis& result) {
  // The items' locators are named by the first 16 digits of the source's digest, so they follow
  // the file's content and not its path. With an empty digest substr(0, 16) gives an empty id and
  // does not throw.
  auto reading = service_internal::read_specification(
      gw, path, working_copy(attempt_folder, path, result.file_path, ".working.spw"), options,
      result.source_sha256.substr(0, 16), result.source_sha256);
  // Both parts of the reading are moved in only after read_specification has returned; if it
  // throws, the result keeps neither metadata nor items from this attempt.
  result.pipeline_metadata = std::move(reading.metadata);
  KompasAnalysisService::_read_specification_semantic_items(result, std::move(reading.items));
}

// The copy is this batch's own and holds nothing of the user's: it is closed
// dropping its changes, whatever its Changed flag answers, so that a read
// that flipped or could not read the flag never keeps the lease for every
// later document.
void close_drawing_copy(gateway::KompasGateway& gw, const DrawingAttempt& attempt, FileAnalysis& result) {
  // A failed close becomes one more error of the document. If it escaped, _analyze_file would lose
  // the busy error it is holding and would not take the final fingerprint.
  try {
    gw.call(
        "document_close",
        Json{
            {"document_id", attempt.document_id}, {"save", false}, {"discard_changes", true}, {"keepConnected", true}});
  } catch (const std::exception& error) {
    result.errors.push_back(std::string("Не удалось закрыть документ: ") + error.what());
  }
}

// How the user knows the document: its path below the project, else its full path.
std::string user_path(const fs::path& source, const std::optional<fs::path>& project_root) {
  // Both paths are resolved before they are compared, as a purely lexical comparison cannot relate
  // a relative path to an absolute one.
  const fs::path resolved = os::resolve_path(source);
  if (project_root) {
    const fs::path relative = resolved.lexically_relative(os::resolve_path(*project_root));
    // An empty result means that no relative path exists, for example on another drive, and a
    // leading ".." means that the source lies outside the project. With the root D:/p,
    // D:/p/a/b.cdw is shown as a/b.cdw, but D:/q/b.cdw gives ../q/b.cdw and is shown in full.
    if (!relative.empty() && *relative.begin() != ".." && !relative.is_absolute()) return os::path_text(relative);
  }
  return os::path_text(resolved);
}

std::string document_problem_reason(const com::DocumentFileVerdict& verdict) {
  switch (verdict.problem) {
    case com::DocumentFileProblem::no_access: return "нет доступа к файлу";
    case com::DocumentFileProblem::unreadable:
      return "файл не читается" + (verdict.system_reason.empty() ? std::string() : " (" + verdict.system_reason + ")");
    case com::DocumentFileProblem::not_a_document: return "файл не является документом КОМПАС-3D";
    case com::DocumentFileProblem::damaged: return "файл повреждён";
    case com::DocumentFileProblem::unknown: break;
  }
  // Reached for the unknown verdict, which is also what remains when the check of the file itself
  // failed, so the wording leaves both causes open.
  return "КОМПАС-3D не смог его прочитать: файл повреждён или не является документом КОМПАС-3D";
}

// A document that cannot be opened or read is named by the user's file with a
// Russian reason; what the failure said (the disposable copy's path, its
// code) stays in the details. Every other failure keeps its own text.
void record_failure(const fs::path& source, const std::optional<fs::path>& project_root,
                    const std::exception_ptr& failure, FileAnalysis& result) {
  const std::string text = corvane::failure_message(failure);
  com::DocumentFileVerdict verdict;  // unknown unless the file tells more
  // The check runs on the user's source, not on the working copy. Should it throw, the verdict
  // stays unknown and the original failure is still recorded.
  corvane::best_effort("analysis", "Проверка файла, который не удалось открыть",
                       "сообщение об ошибке документа важнее причины",
                       [&] { verdict = com::document_file_problem(os::path_text(source)); });
  // Lack of access or an unreadable file explains the failure whatever its code. The other
  // verdicts count only with the code "document_open_failed": a file judged damaged whose failure
  // carries another code keeps the text of that failure.
  const bool unreadable =
      verdict.problem == com::DocumentFileProblem::no_access || verdict.problem == com::DocumentFileProblem::unreadable;
  if (!unreadable && error_code_of(failure) != "document_open_failed") {
    result.errors.push_back(text);
    return;
  }
  result.errors.push_back("Не удалось открыть документ «" + user_path(source, project_root) +
                          "»: " + document_problem_reason(verdict) + ".");
  result.error_details.push_back(text);
}

void take_final_fingerprint(const fs::path& path, const FileFingerprint& first, FileAnalysis& result) {
  // The source is read a second time after the attempt. The digests are compared only if both were
  // obtained, so a source that could not be hashed is not reported as changed.
  const FileFingerprint last = file_fingerprint(path);
  if (!first.sha256.empty() && !last.sha256.empty() && first.sha256 != last.sha256)
    result.errors.push_back("Исходный файл изменился во время анализа; требуется повторный анализ.");
  // Each field falls back on its own: the later value wins unless it is 0 or an empty digest,
  // which count as not obtained, and then the value from the start of the attempt stays.
  result.source_size = last.size != 0 ? last.size : first.size;
  result.source_mtime_ns = last.mtime_ns != 0 ? last.mtime_ns : first.mtime_ns;
  result.source_sha256 = !last.sha256.empty() ? last.sha256 : first.sha256;
}

// The result of a document whose attempt folder could not be made: its source as found, and the error.
FileAnalysis attempt_folder_failure(const fs::path& path, const fs::path& attempt_folder,
                                    const std::error_code& error) {
  // Fills the same source fields as _analyze_file, so the batch can test, store and report this
  // result like that of a document that was analysed.
  FileAnalysis result;
  result.file_path = os::path_text(os::resolve_path(path));
  result.document_type = document_type_for_path(result.file_path);
  const FileFingerprint fingerprint = file_fingerprint(path);
  result.source_size = fingerprint.size;
  result.source_mtime_ns = fingerprint.mtime_ns;
  result.source_sha256 = fingerprint.sha256;
  result.errors.push_back("Не удалось создать папку попытки анализа " + os::path_text(attempt_folder) + ": " +
                          corvane::file_error_reason(error));
  return result;
}

std::string file_name_of(const std::string& path) { return os::path_text(os::path_from_text(path).filename()); }

// The gateway's scope for the batch: left however the batch ends.
struct GatewayScope {
  std::unique_ptr<gateway::KompasGateway> gateway;
  ~GatewayScope() {
    corvane::best_effort("analysis", "Закрытие шлюза КОМПАС после анализа", "исход пакета важнее ошибки закрытия",
                         [this] { gateway->close(); });
  }
};

}  // namespace

std::map<std::string, std::string> analysis_gateway_settings(const fs::path& batch_folder) {
  // Read anew for each batch. The text must be exactly "1": an unset variable, "true" or "01" all
  // give "0".
  const char* allow = std::getenv("VERLINDE_ALLOW_LAUNCH");
  const std::string folder = os::path_text(batch_folder);
  return {{"KOMPAS_API_ARTIFACTS_DIR", folder},
          {"KOMPAS_API_WRITE_ROOTS", folder},
          {"KOMPAS_API_VISIBLE", "1"},
          {"KOMPAS_API_ALLOW_LAUNCH", allow != nullptr && std::string(allow) == "1" ? "1" : "0"}};
}

std::string attempt_folder_name(int position, int attempt) {
  // 32 characters hold the longest case, two 11-character integers, the underscore and the final
  // zero. %06d is a minimum width, so position 1000000 gets seven digits and is not cut.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%06d_%d", position, attempt);
  return buffer;
}

// Resolves the source itself, whereas analyze_drawing passes the path already resolved in the
// result. Both must use the same resolved text and suffix, or this name no longer matches the copy
// that is made.
fs::path drawing_working_copy(const fs::path& attempt_folder, const fs::path& source) {
  return working_copy(attempt_folder, source, os::path_text(os::resolve_path(source)), ".analysis.cdw");
}

// Bound in the same way to the suffix and resolved path that analyze_specification uses.
fs::path specification_working_copy(const fs::path& attempt_folder, const fs::path& source) {
  return working_copy(attempt_folder, source, os::path_text(os::resolve_path(source)), ".working.spw");
}

FileAnalysis KompasAnalysisService::_analyze_file(gateway::KompasGateway& gw, const fs::path& path,
                                                  const fs::path& attempt_folder, const AnalysisOptions& options,
                                                  const AnalysisTerms& terms) const {
  const std::string path_text = os::path_text(os::resolve_path(path));
  FileAnalysis result;
  result.file_path = path_text;
  result.document_type = document_type_for_path(path_text);
  // Taken before any work on the document, since it is the state that the final fingerprint is
  // compared with and the digest that both routes receive.
  const FileFingerprint first = file_fingerprint(path);
  result.source_size = first.size;
  result.source_mtime_ns = first.mtime_ns;
  result.source_sha256 = first.sha256;

  DrawingAttempt attempt;
  // Holds a busy error until the copy has been closed; throwing it from the catch block would skip
  // the close.
  std::exception_ptr busy;
  try {
    // Every type other than "drawing" takes the specification route.
    if (result.document_type == "drawing")
      analyze_drawing(gw, path, attempt_folder, options, terms, result, attempt);
    else
      analyze_specification(gw, path, attempt_folder, options, result);
  } catch (...) {
    if (is_controller_busy(std::current_exception()))
      busy = std::current_exception();
    else
      record_failure(path, options.project_root, std::current_exception(), result);
  }
  // Runs after success and failure alike. The specification route never sets the id, so for it
  // this does nothing.
  if (!attempt.document_id.empty()) close_drawing_copy(gw, attempt, result);
  // The result is dropped here: analyze does not catch this error, and the whole batch ends with
  // it.
  if (busy) std::rethrow_exception(busy);
  take_final_fingerprint(path, first, result);
  return result;
}

AnalysisResult KompasAnalysisService::analyze(const std::vector<std::string>& files,
                                              const AnalysisOptions& options) const {
  // Wrong arguments are refused before old folders are removed or a new one is made.
  check_arguments(options);
  const AnalysisTerms terms{options.technical_abbreviations, options.technical_acronyms,
                            options.rejected_technical_acronyms};
  // The batch works on its own list, so a callback that changes the caller's vector cannot disturb
  // the count or the path references below.
  const std::vector<std::string> documents = files;

  // What a killed batch left is removed first, by its owner marker, never by its name alone.
  corvane::remove_dead_run_folders(os::path_from_text(corvane::text::from_qstring(QDir::tempPath())),
                                   ANALYSIS_BATCH_FOLDER_PREFIX);
  // Qt replaces XXXXXX with random characters and deletes the folder with everything in it when
  // `batch` is destroyed. The prefix must be the one given to the clean-up above, or leftovers
  // would not be found.
  QTemporaryDir batch(QDir::tempPath() + "/" + ANALYSIS_BATCH_FOLDER_PREFIX + "XXXXXX");
  if (!batch.isValid())
    throw corvane::FileError("Не удалось создать временную папку анализа: " +
                             corvane::text::from_qstring(batch.errorString()));
  const fs::path batch_folder = os::path_from_text(corvane::text::from_qstring(batch.path()));
  // Marked right after its creation and before the gateway starts, so the folder carries its
  // owner's marker throughout the work on the documents.
  corvane::mark_run_folder(batch_folder);
  const auto settings = analysis_gateway_settings(batch_folder);
  // The settings reach only the default gateway: a factory is called without arguments and has to
  // configure its own. The scope is declared after `batch` and so destroyed before it, which
  // closes the gateway while the folder still exists.
  GatewayScope scope{_gateway_factory ? _gateway_factory() : std::make_unique<gateway::KompasGateway>(settings)};
  if (!scope.gateway) throw corvane::RuntimeError("Фабрика шлюза КОМПАС не вернула шлюз.");
  // Opened once the scope owns the gateway, so a failing open is still followed by close.
  scope.gateway->open();

  AnalysisResult batch_result;
  const int total = static_cast<int>(documents.size());
  // With room for every document no later push_back moves the results, and the reference handed to
  // file_completed stays valid while the batch goes on.
  batch_result.files.reserve(documents.size());
  for (int position = 1; position <= total; ++position) {
    const std::string& path = documents[position - 1];
    const std::string name = file_name_of(path);
    // The checkpoint comes before the announcements, so a document is not reported as started
    // while the batch is paused in front of it.
    if (options.pause_checkpoint) options.pause_checkpoint();
    // Counts finished documents, not the current one. With two documents the counts are 0 and 1
    // for the first, then 1 and 2 for the second, so 1 comes twice with different names.
    if (options.progress) options.progress(position - 1, total, name);
    if (options.file_started) options.file_started(path, position, total);
    FileAnalysis result;
    int attempts = 0;
    // Each attempt replaces the whole result, so errors of an earlier one do not pile up, and
    // works in a folder of its own: the second try of document 7 uses 000007_2. A folder that
    // could not be made goes through the same retry test.
    do {
      ++attempts;
      const fs::path attempt_folder = batch_folder / attempt_folder_name(position, attempts);
      std::error_code folder_error;
      fs::create_directories(attempt_folder, folder_error);
      // A folder that cannot be made fails this document only, as any other failure of its analysis does.
      result = folder_error ? attempt_folder_failure(os::path_from_text(path), attempt_folder, folder_error)
                            : _analyze_file(*scope.gateway, os::path_from_text(path), attempt_folder, options, terms);
    } while (transient_analysis_failure(result) && attempts < MAX_TRANSIENT_ANALYSIS_ATTEMPTS);
    // Set after the loop, because each attempt brings its own metadata and would overwrite the
    // count.
    result.pipeline_metadata["analysis_attempts"] = attempts;
    batch_result.files.push_back(std::move(result));
    if (options.file_completed) options.file_completed(batch_result.files.back(), position, total);
    if (options.progress) options.progress(position, total, name);
  }
  // Reached only if nothing ended the batch early; otherwise the caller has just the results
  // already passed to file_completed.
  return batch_result;
}

}  // namespace analysis
