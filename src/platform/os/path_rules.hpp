#pragma once

#include <filesystem>
#include <string>

// The platform's rules for file-system paths: how paths compare, how they
// resolve, how a list of them is written, how they read as UTF-8 text.
// Every assumption about the host file system lives here.
namespace os {

// True where the file system folds case when it compares names (Windows),
// false where it compares them exactly (Linux and other POSIX systems).
bool paths_fold_case();

// The key by which two resolved paths compare: on Windows the path lower-cased
// with "/" read as "\"; elsewhere the path unchanged.
std::filesystem::path path_compare_key(const std::filesystem::path& path);

// Absolute form with symbolic links, "." and ".." resolved; the path need not
// exist (std::filesystem::weakly_canonical of the absolute path).
std::filesystem::path resolve_path(const std::filesystem::path& path);

// Separator of a list of paths in one environment variable: ';' on Windows, ':' elsewhere.
char path_list_separator();

// The path as UTF-8 text, the way messages show it.
std::string path_text(const std::filesystem::path& path);

// A path from UTF-8 text.
std::filesystem::path path_from_text(const std::string& text);

}  // namespace os
