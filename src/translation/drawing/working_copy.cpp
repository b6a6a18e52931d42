// The drawing working copy: prepare, prove the source, publish, clean up.
#include "translation/drawing/working_copy.hpp"

#include <system_error>

#include "corvane/errors.hpp"
#include "corvane/log.hpp"
#include "corvane/text.hpp"
#include "platform/os/file_publish.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/drawing/internal.hpp"
#include "translation/sessions/owned_path.hpp"

namespace translation {
namespace {

namespace fs = std::filesystem;

// Carries one drawing from source file to published file. Preparation resolves and checks the
// paths, hashes the source and copies it under the working name; the caller writes that copy, has
// the source hashed again, commits and cleans up. The source hash taken at preparation is the
// reference for both later comparisons, with the fresh copy and with the source at the end. Early
// existence checks give a clear refusal, while the exclusive copy and the no-replace rename hold
// the rule if a file appears in between.
constexpr std::string_view LOGGER = "translation.drawing";

// The extension is case-folded, so "A.CDW" passes like "a.cdw"; "a.cdw.bak" does not, because its
// extension is ".bak".
bool has_cdw_suffix(const fs::path& path) {
  return corvane::text::fold_case(os::path_text(path.extension())) == ".cdw";
}

bool same_path(const fs::path& left, const fs::path& right) {
  return os::path_compare_key(left) == os::path_compare_key(right);
}

// The error_code overload turns a failed query into false instead of a throw, so an unreachable
// source gets the same refusal as a missing one.
bool is_existing_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Anything at the path, a dangling link included.
bool something_exists(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

[[noreturn]] void refuse_existing(const std::string& message, const fs::path& path) {
  throw corvane::FileError(message, path, std::make_error_code(std::errc::file_exists));
}

std::string output_exists_message(const fs::path& output) {
  return "Выходной файл уже существует: " + os::path_text(output);
}

std::string working_exists_message(const fs::path& working) {
  return "Рабочий CDW уже существует: " + os::path_text(working);
}

// Steps 1 to 3: the source, the output and their relation.
void check_paths(const fs::path& source, const fs::path& output) {
  // The suffix is tested first, so a path with another extension is refused without a look at the
  // disk.
  if (!has_cdw_suffix(source) || !is_existing_file(source))
    throw corvane::ArgumentError("Требуется существующий исходный CDW: " + os::path_text(source));
  if (!has_cdw_suffix(output) || same_path(source, output))
    throw corvane::ArgumentError("Выход должен быть отдельным файлом CDW.");
  if (something_exists(output)) refuse_existing(output_exists_message(output), output);
}

fs::path working_path_for(const fs::path& source, const fs::path& output, const std::optional<fs::path>& working_path) {
  const bool given = working_path && !working_path->empty();
  // An empty given path counts as absent. A given one is resolved first, so that it is compared in
  // the same form as the already resolved source and output.
  const fs::path working = given ? os::resolve_path(*working_path) : owned_working_path(output, "drawing");
  if (same_path(working, source) || same_path(working, output))
    throw corvane::ArgumentError("Рабочий CDW должен отличаться от исходника и результата.");
  // The working copy is the one file this writer deletes or renames: only in the owned form. A name made here
  // has that form by construction (beside the resolved output), so only a given one is checked, which
  // resolves both paths again several times.
  if (given)
    if (auto refusal = given_working_path_refusal(working, output, "drawing")) throw corvane::ArgumentError(*refusal);
  // Refusing here leaves the file found untouched: the caller has no CdwWorkingCopy yet, hence
  // nothing whose cleanup could delete it.
  if (something_exists(working)) refuse_existing(working_exists_message(working), working);
  return working;
}

void remove_if_present(const fs::path& path) {
  if (!something_exists(path)) return;
  std::error_code error;
  // remove returns false without an error when the file has vanished since the check; that is the
  // wanted end state, so just a reported error throws.
  if (!fs::remove(path, error) && error)
    throw corvane::FileError(
        "Не удалось удалить рабочий CDW " + os::path_text(path) + ": " + corvane::file_error_reason(error), path,
        error);
}

}  // namespace

namespace drawing_detail {

void copy_source_exclusive(const fs::path& source, const fs::path& working, const std::string& source_hash) {
  try {
    os::copy_file_exclusive(source, working);
  } catch (const fs::filesystem_error& error) {
    // The name was free in working_path_for but taken before the copy began; the caller sees the
    // same message and code for both cases. The existing file is not removed.
    if (error.code() == std::errc::file_exists) refuse_existing(working_exists_message(working), working);
    throw corvane::FileError(
        "Не удалось создать рабочий CDW " + os::path_text(working) + ": " + corvane::file_error_reason(error.code()),
        working, error.code());
  }
  std::string copy_hash;
  try {
    // Hashing reads the copy back from disk, so it proves what was written and not merely that the
    // copy call returned.
    copy_hash = file_sha256(working);
  } catch (...) {
    // The error_code form cannot throw for a failed delete, so the hashing error reaches the
    // caller through the rethrow.
    std::error_code ignored;
    fs::remove(working, ignored);
    throw;
  }
  // A mismatch also arises when the source was edited between its hash in prepare and this copy,
  // which is why it is reported as a changed source.
  if (copy_hash != source_hash) {
    std::error_code ignored;
    fs::remove(working, ignored);
    throw corvane::RuntimeError(std::string(SOURCE_HASH_CHANGED_MESSAGE));
  }
}

void publish_no_replace(const fs::path& working, const fs::path& output) {
  try {
    os::rename_no_replace(working, output);
  } catch (const fs::filesystem_error& error) {
    if (error.code() == std::errc::file_exists) refuse_existing(output_exists_message(output), output);
    throw corvane::FileError("Не удалось опубликовать рабочий CDW " + os::path_text(working) + ": " +
                                 corvane::file_error_reason(error.code()),
                             output, error.code());
  }
}

}  // namespace drawing_detail

// Everything that can be refused by reading is refused before the folder or the copy is created,
// so a wrong path or a stale analysis hash leaves the disk as it was.
CdwWorkingCopy CdwWorkingCopy::prepare(const fs::path& source_path, const fs::path& output_path,
                                       const std::string& expected_source_sha256,
                                       const std::optional<fs::path>& working_path) {
  const fs::path source = os::resolve_path(source_path);
  const fs::path output = os::resolve_path(output_path);
  check_paths(source, output);
  const std::string source_hash = file_sha256(source);
  if (!expected_source_sha256.empty() && source_hash != expected_source_sha256)
    throw corvane::RuntimeError(
        "Исходный CDW не совпадает с активным отчётом анализа; выполните частичный повторный анализ.");
  // Resolved before the folder exists, so that equal paths are refused first.
  const fs::path working = working_path_for(source, output, working_path);
  std::error_code error;
  // A folder that already exists is no error here.
  fs::create_directories(output.parent_path(), error);
  if (error)
    throw corvane::FileError("Не удалось создать папку результата " + os::path_text(output.parent_path()) + ": " +
                                 corvane::file_error_reason(error),
                             output.parent_path(), error);
  const WriterBackups backups{working};  // before the copy, so a backup already there stays someone else's
  drawing_detail::copy_source_exclusive(source, working, source_hash);
  return CdwWorkingCopy{source, output, working, source_hash, backups};
}

// Reads the whole source again. Call it after the last check of the written copy, since an edit
// made later goes unnoticed.
std::string CdwWorkingCopy::verify_source_unchanged() const {
  const std::string hash = file_sha256(source);
  if (hash != source_hash_before) throw corvane::RuntimeError(std::string(SOURCE_HASH_CHANGED_MESSAGE));
  return hash;
}

std::string CdwWorkingCopy::commit() const {
  if (something_exists(output)) refuse_existing(output_exists_message(output), output);
  // From here the working name is gone and the output exists, so the hash below has to be read
  // from the output path.
  drawing_detail::publish_no_replace(working, output);
  return file_sha256(output);
}

// After a successful commit the first removal finds nothing and the backup is what remains to
// delete; after a failure both may be there. Calling it twice does no harm.
void CdwWorkingCopy::cleanup() const {
  remove_if_present(working);
  if (backups.writers_own(working)) remove_if_present(backup_sibling(working));
}

void CdwWorkingCopy::cleanup_after_failure() const noexcept {
  try {
    cleanup();
  } catch (const std::exception& error) {
    try {
      corvane::log_warning(LOGGER, "Рабочий CDW не удалён после сбоя перевода: " + std::string(error.what()));
    } catch (...) {  // the log line itself failed (no memory): the first failure still goes on
    }
  }
}

}  // namespace translation
