// Run folders: their owner marker and the removal of what dead runs left.
#include "corvane/run_folder.hpp"

#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "corvane/errors.hpp"
#include "corvane/swallow.hpp"
#include "platform/os/path_rules.hpp"
#include "platform/os/process.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_ID_DIGITS = 18;  // any process id, and no overflow while it is read

}  // namespace

void mark_run_folder(const fs::path& folder) {
  const fs::path marker = folder / RUN_FOLDER_MARKER;
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  out << os::process_id() << '\n';
  out.close();
  if (!out)
    throw FileError("Не удалось записать метку временной папки " + os::path_text(marker), marker,
                    std::make_error_code(std::errc::io_error));
}

std::optional<long> run_folder_owner(const fs::path& folder) {
  const fs::path marker = folder / RUN_FOLDER_MARKER;
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(marker, error)) || error) return std::nullopt;
  std::ifstream in(marker, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty() || text.size() > MAX_ID_DIGITS) return std::nullopt;
  long long id = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + (c - '0');
    if (id > std::numeric_limits<long>::max()) return std::nullopt;
  }
  if (id <= 0) return std::nullopt;
  return static_cast<long>(id);
}

namespace {

// Whether a listed entry's own name begins with `prefix` (in the path's native form), read where the entry's path
// stands: the reading builds no name for the many entries of other programs.
bool named_with(const fs::path& entry, const fs::path::string_type& prefix) {
  static constexpr fs::path::value_type SEPARATORS[] = {fs::path::preferred_separator, '/', 0};
  const auto& native = entry.native();
  const auto cut = native.find_last_of(SEPARATORS);
  const auto start = cut == fs::path::string_type::npos ? 0 : cut + 1;
  return native.size() - start >= prefix.size() && native.compare(start, prefix.size(), prefix) == 0;
}

// Removes `folder` (a folder with the prefix, no link) when its marker names a process that no longer runs; true
// when it stays.
bool remove_when_dead(const fs::path& folder) {
  const auto owner = run_folder_owner(folder);
  if (!owner || os::process_running(*owner)) return true;
  best_effort("corvane", "Удаление временной папки завершившегося пакета " + os::path_text(folder),
              "оставшаяся папка не мешает новому пакету", [&folder] { fs::remove_all(folder); });
  std::error_code error;
  return fs::exists(fs::symlink_status(folder, error));
}

}  // namespace

void RunFolderSweeps::remove_dead(const fs::path& parent, const std::string& prefix, Clock::time_point now) {
  const std::lock_guard guard(lock_);
  auto key = std::make_pair(parent, prefix);
  const auto known = readings_.find(key);
  if (known != readings_.end() && now - known->second.when < rescan_after_) {
    // Only what the last reading left can have a run that ended since.
    std::vector<fs::path> left;
    for (auto& folder : known->second.left) {
      std::error_code error;
      const auto status = fs::symlink_status(folder, error);
      if (error || !fs::is_directory(status)) continue;  // gone, or no longer a folder (links are never followed)
      if (remove_when_dead(folder)) left.push_back(std::move(folder));
    }
    known->second.left = std::move(left);
    return;
  }
  const auto wanted = os::path_from_text(prefix).native();
  Reading reading{now, {}};
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    if (!named_with(it->path(), wanted)) continue;
    std::error_code status_error;
    if (!fs::is_directory(it->symlink_status(status_error)) || status_error) continue;  // links are never followed
    if (remove_when_dead(it->path())) reading.left.push_back(it->path());
  }
  // A reading that failed or stopped early is made again by the next sweep.
  if (error) {
    if (known != readings_.end()) readings_.erase(known);
    return;
  }
  readings_.insert_or_assign(std::move(key), std::move(reading));
}

void remove_dead_run_folders(const fs::path& parent, const std::string& prefix) {
  static RunFolderSweeps sweeps(std::chrono::minutes(10));
  sweeps.remove_dead(parent, prefix);
}

}  // namespace corvane
