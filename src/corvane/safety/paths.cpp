/*
 * Decides whether a path may be written to, by comparing it with a list of allowed folders. The
 * constructor resolves those folders once; the checks resolve their target the same way, except
 * require_resolved_write_path(), which takes it already resolved. inside_any_root() then compares
 * by components. A refusal is a CorvaneError naming the operation, while permits() answers with a
 * flag. Callers should write to the returned path, since that is the one that was checked.
 */
#include "corvane/safety/paths.hpp"

#include <system_error>

#include "corvane/errors.hpp"
#include "platform/os/path_rules.hpp"

namespace corvane::safety {

std::filesystem::path resolved_path(const std::filesystem::path& path) {
  try {
    return os::resolve_path(path);
  } catch (const std::filesystem::filesystem_error&) {
    // Works on the text without asking the disk about links: on Linux "/data/x/../y" becomes
    // "/data/y".
    return std::filesystem::absolute(path).lexically_normal();
  }
}

namespace {

// The components of a path, without the empty and "." parts that trailing
// separators and redundant parts leave.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    // Iterating "/data/out/" yields "/", "data", "out" and an empty last part; dropping that part
    // lets it equal "/data/out".
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

ErrorDetails details_of(std::string_view operation) {
  return ErrorDetails{std::string(operation), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace

PathPolicy::PathPolicy(const std::vector<std::filesystem::path>& roots) {
  if (roots.empty()) throw ArgumentError("Нужен хотя бы один разрешённый каталог записи.");
  for (const auto& root : roots) {
    // A relative root would depend on the current folder of the process.
    if (!root.is_absolute()) throw ArgumentError("Разрешённый каталог должен быть абсолютным: " + os::path_text(root));
    roots_.push_back(resolved_path(root));
  }
}

bool PathPolicy::contains(const std::filesystem::path& root, const std::filesystem::path& target) {
  const auto root_parts = components(os::path_compare_key(root));
  const auto target_parts = components(os::path_compare_key(target));
  // An empty root would pass the loop below without one comparison and so contain everything. The
  // size check also keeps the index within target_parts.
  if (root_parts.empty() || root_parts.size() > target_parts.size()) return false;
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    // Whole components must match: root "/data/out" does not contain "/data/out2/a", because "out"
    // differs from "out2", though the text begins alike.
    if (root_parts[i] != target_parts[i]) return false;
  }
  return true;
}

bool PathPolicy::inside_any_root(const std::filesystem::path& path) const {
  for (const auto& root : roots_) {
    // contains() resolves nothing and would compare a ".." as an ordinary name, so the path must
    // arrive resolved.
    if (contains(root, path)) return true;
  }
  return false;
}

std::filesystem::path PathPolicy::require_write_target(const std::filesystem::path& path, bool overwrite,
                                                       std::string_view operation) const {
  if (!path.is_absolute())
    throw CorvaneError("path_not_absolute", "Требуется абсолютный путь.", false, details_of(operation));
  const auto parent = path.parent_path();
  std::error_code error;
  // With the error code passed in, a parent that cannot be queried gives false and is reported as
  // not found instead of raising filesystem_error.
  if (!std::filesystem::is_directory(parent, error)) {
    throw CorvaneError("directory_not_found", "Каталог не найден: " + os::path_text(parent), false,
                       details_of(operation));
  }
  // Resolved before the root check, so a link inside an allowed folder that leads outside is
  // judged by where it leads.
  const auto target = resolved_path(path);
  if (!inside_any_root(target)) {
    std::string listed;
    for (const auto& root : roots_) {
      if (!listed.empty()) listed += "; ";
      listed += os::path_text(root);
    }
    throw CorvaneError("write_path_denied", "Запись разрешена только в: " + listed, false, details_of(operation));
  }
  if (!overwrite && std::filesystem::exists(target, error)) {
    throw CorvaneError("file_exists", "Файл уже существует: " + os::path_text(target) + ". Укажите overwrite=true.",
                       false, details_of(operation));
  }
  return target;
}

std::filesystem::path PathPolicy::require_existing_write_path(const std::filesystem::path& path,
                                                              std::string_view operation) const {
  if (!path.is_absolute()) {
    throw CorvaneError("path_not_absolute", "Активный документ не имеет абсолютного пути.", false,
                       details_of(operation));
  }
  auto target = resolved_path(path);
  require_resolved_write_path(target, operation);
  return target;
}

void PathPolicy::require_resolved_write_path(const std::filesystem::path& resolved, std::string_view operation) const {
  if (!inside_any_root(resolved)) {
    throw CorvaneError("write_path_denied",
                       "Сохранение документа вне разрешённых каталогов запрещено: " + os::path_text(resolved), false,
                       details_of(operation));
  }
}

bool PathPolicy::permits(const std::filesystem::path& path) const {
  // Refused before resolving, which would complete a relative path from the current folder.
  if (!path.is_absolute()) return false;
  return inside_any_root(resolved_path(path));
}

}  // namespace corvane::safety
