// Internals shared by the report's writer, reader and delta.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace analysis::report_internal {

std::filesystem::path resolved(const std::filesystem::path& path);
// The path key: the resolved path, case-folded where the file system folds case.
std::string path_key(const std::filesystem::path& path);
// The resolved path relative to the resolved root with "/", or none when it is not inside it.
std::optional<std::string> relative_inside(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace analysis::report_internal
