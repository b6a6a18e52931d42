#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace corvane::safety {

// os::resolve_path, or where the file system refuses to resolve, the absolute
// path with "." and ".." removed by text alone.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// The write-path allow-list. The roots are stored resolved
// (symbolic links, "." and ".." resolved; the folders need not exist).
// Containment compares the resolved paths component by component through
// os::path_compare_key: case-folded where the file system folds case
// (Windows), exactly where it does not (Linux).
class PathPolicy {
 public:
  // Raises ArgumentError for no roots or a relative root.
  explicit PathPolicy(const std::vector<std::filesystem::path>& roots);

  const std::vector<std::filesystem::path>& roots() const noexcept { return roots_; }

  // The resolved target of a new or replaced file, or CorvaneError
  // "path_not_absolute", "directory_not_found", "write_path_denied",
  // "file_exists" (checked in that order), with details naming `operation`.
  std::filesystem::path require_write_target(const std::filesystem::path& path, bool overwrite,
                                             std::string_view operation) const;

  // The resolved path of a file to be saved or edited in place, or
  // CorvaneError "path_not_absolute", "write_path_denied". Does not require the
  // file to exist.
  std::filesystem::path require_existing_write_path(const std::filesystem::path& path,
                                                    std::string_view operation) const;
  // The same check of a path the caller has just resolved (os::resolve_path):
  // CorvaneError "write_path_denied" outside the roots. The path is not
  // resolved again.
  void require_resolved_write_path(const std::filesystem::path& resolved, std::string_view operation) const;

  // Whether an absolute path lies inside a root (false for a relative path).
  bool permits(const std::filesystem::path& path) const;

  // Whether `target` lies inside `root` (both resolved): the root's
  // components, compared by key, begin the target's. A root contains itself.
  static bool contains(const std::filesystem::path& root, const std::filesystem::path& target);

 private:
  bool inside_any_root(const std::filesystem::path& resolved) const;

  std::vector<std::filesystem::path> roots_;
};

}  // namespace corvane::safety
