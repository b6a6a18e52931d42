// What a killed writer leaves beside its owned working file: KOMPAS's ".bak"
// sibling and, for a specification, the hidden folder with the source copy.
#include <system_error>

#include "corvane/errors.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/sessions/internal.hpp"
#include "translation/sessions/owned_path.hpp"

namespace translation::sessions {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view SOURCE_COPY_PREFIX = ".spw-source-";
constexpr std::size_t TOKEN_DIGITS = 32;

// The match is exact by bytes: 12 for the prefix plus 32 digits makes 44, so a longer or shorter
// name is turned down before its digits are looked at. An upper-case digit fails as well.
bool is_source_copy_folder_name(const std::string& name) {
  if (name.size() != SOURCE_COPY_PREFIX.size() + TOKEN_DIGITS ||
      name.compare(0, SOURCE_COPY_PREFIX.size(), SOURCE_COPY_PREFIX) != 0)
    return false;
  for (std::size_t i = SOURCE_COPY_PREFIX.size(); i < name.size(); ++i)
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
  return true;
}

bool same_name(const fs::path& left, const std::string& right) {
  return os::path_compare_key(left) == os::path_compare_key(os::path_from_text(right));
}

// The files of a source copy folder when it holds nothing but regular files
// named like the source or like its ".bak"; none when it holds anything else,
// which is then not ours to delete.
std::optional<std::vector<fs::path>> source_copy_files(const fs::path& folder, const std::string& source_name) {
  std::vector<fs::path> files;
  std::error_code error;
  // Both opening and advancing the iterator report through `error` and leave it at the end on
  // failure, so the end of this loop alone does not prove that the whole folder was seen.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code status_error;
    // The entry itself is judged, not what it points to: a symbolic link named like the source is
    // no regular file and rules out the whole folder.
    const auto status = it->symlink_status(status_error);
    const fs::path name = it->path().filename();
    if (status_error || !fs::is_regular_file(status) ||
        !(same_name(name, source_name) || same_name(name, source_name + ".bak")))
      return std::nullopt;
    files.push_back(it->path());
  }
  // A listing that broke off must not pass for the full contents. An empty folder is different: it
  // gives an empty list, and the caller then removes the folder.
  if (error) return std::nullopt;
  return files;
}

void remove_source_copy_folders(const SessionDocument& document, std::vector<std::string>& failures) {
  const fs::path folder = resolved(document.output_path).parent_path();
  const std::string source_name = os::path_text(document.source_path.filename());
  std::vector<fs::path> candidates;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code status_error;
    if (fs::is_directory(it->symlink_status(status_error)) && !status_error &&
        is_source_copy_folder_name(os::path_text(it->path().filename())))
      candidates.push_back(it->path());
  }
  // Deleting starts only after the listing has ended, so the folder being iterated does not change
  // under its iterator.
  for (const auto& candidate : candidates) {
    const auto files = source_copy_files(candidate, source_name);
    if (!files) continue;
    // A file that stays behind keeps its folder too; trying to remove the folder would only add a
    // second message for the same cause.
    bool emptied = true;
    for (const auto& file : *files)
      if (auto failure = unlink_owned(file, true)) {
        failures.push_back(*failure);
        emptied = false;
      }
    std::error_code remove_error;
    // This removal is not recursive, so a file that appeared after the check makes it fail instead
    // of being lost. A false result without an error means the folder was already gone, which
    // counts as done.
    if (emptied && !fs::remove(candidate, remove_error) && remove_error)
      failures.push_back("не удалось удалить служебную папку " + os::path_text(candidate) + ": " +
                         corvane::file_error_reason(remove_error));
  }
}

}  // namespace

std::vector<std::string> remove_writer_leftovers(const SessionDocument& document) {
  std::vector<std::string> failures;
  if (!owns_working_path(document)) return failures;
  if (auto failure = unlink_owned(backup_sibling(document.working_path), true)) failures.push_back(*failure);
  if (document.document_type == "specification") remove_source_copy_folders(document, failures);
  return failures;
}

}  // namespace translation::sessions
