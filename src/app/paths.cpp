// Product constants and the program's folders.
#include "app/paths.hpp"

#include <QLibraryInfo>
#include <mutex>
#include <optional>

#include "platform/os/path_rules.hpp"
#include "platform/os/process.hpp"

namespace app {
namespace {

// Works out the program's folders and keeps one AppPaths for the whole process. Whichever of
// fix_paths and app_paths runs first sets it, so chosen paths must be fixed before the first
// accessor is called.
std::mutex paths_mutex;
std::optional<AppPaths> fixed_paths;

}  // namespace

std::filesystem::path application_directory() {
  auto executable = os::executable_path();
  // Without a known executable path the current folder stands in.
  if (!executable) return os::resolve_path(std::filesystem::current_path());
  return os::resolve_path(executable->parent_path());
}

AppPaths paths_for(const std::filesystem::path& resource_dir, const std::filesystem::path& application_dir) {
  AppPaths paths;
  paths.app_dir = os::resolve_path(resource_dir);
  paths.application_dir = os::resolve_path(application_dir);
  paths.app_data_dir = paths.application_dir / "data";
  paths.default_db_path = paths.application_dir / std::string(DEFAULT_DB_FILE_NAME);
  return paths;
}

void fix_paths(const AppPaths& paths) {
  std::lock_guard lock(paths_mutex);
  // Later calls change nothing, which keeps references already handed out valid.
  if (!fixed_paths) fixed_paths = paths;
}

const AppPaths& app_paths() {
  std::lock_guard lock(paths_mutex);
  if (!fixed_paths) {
    // Runs with the mutex held, so neither helper may call app_paths(): the mutex is not
    // recursive.
    auto here = application_directory();
    fixed_paths = paths_for(here, here);
  }
  // The reference outlives the lock because the value is not changed once set.
  return *fixed_paths;
}

const std::filesystem::path& APP_DIR() { return app_paths().app_dir; }
const std::filesystem::path& APPLICATION_DIR() { return app_paths().application_dir; }
const std::filesystem::path& APP_DATA_DIR() { return app_paths().app_data_dir; }
const std::filesystem::path& DEFAULT_DB_PATH() { return app_paths().default_db_path; }

std::vector<std::filesystem::path> qt_translation_folders() {
#ifdef _WIN32
  return {APP_DIR() / "translations", APP_DIR()};
#else
  return {os::path_from_text(QLibraryInfo::path(QLibraryInfo::TranslationsPath).toStdString())};
#endif
}

}  // namespace app
