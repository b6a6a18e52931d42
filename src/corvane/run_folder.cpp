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

void remove_dead_run_folders(const fs::path& parent, const std::string& prefix) {
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    const fs::path folder = it->path();
    if (os::path_text(folder.filename()).rfind(prefix, 0) != 0) continue;
    std::error_code status_error;
    if (!fs::is_directory(it->symlink_status(status_error)) || status_error) continue;  // links are never followed
    const auto owner = run_folder_owner(folder);
    if (!owner || os::process_running(*owner)) continue;
    best_effort("corvane", "Удаление временной папки завершившегося пакета " + os::path_text(folder),
                "оставшаяся папка не мешает новому пакету", [&folder] { fs::remove_all(folder); });
  }
}

}  // namespace corvane
