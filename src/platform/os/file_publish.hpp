#pragma once

#include <filesystem>
#include <string_view>

// Publishing files: moves that must never replace another file, and moves
// that replace a target in one step.
namespace os {

// Moves `from` to `to` in one step, refusing an existing `to` (Linux
// renameat2 with RENAME_NOREPLACE, or link and unlink where the file system
// lacks it; Windows MoveFileExW without MOVEFILE_REPLACE_EXISTING). Both paths
// must lie on one file system. Raises std::filesystem::filesystem_error
// (file_exists when `to` exists); on failure `from` stays where it was.
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies `from` into the new file `to`, created exclusively (O_CREAT|O_EXCL;
// Windows CREATE_NEW), with the content, the permission bits (Windows: the
// read-only attribute) and the access and modification times of `from`.
// Raises std::filesystem::filesystem_error: file_exists when `to` exists, which
// is then left alone; after any later failure the file it created is removed.
void copy_file_exclusive(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `bytes` to the sibling named `target`'s file name + ".tmp", flushes
// and syncs it to disk, then moves it over `target` in one replace (an
// existing target is replaced). Raises std::filesystem::filesystem_error;
// on failure `target` keeps its previous content and the sibling is removed.
void write_file_replacing(const std::filesystem::path& target, std::string_view bytes);

}  // namespace os
