#pragma once

// Product constants and the program's folders, fixed once when the program starts.

#include <filesystem>
#include <string_view>
#include <vector>

namespace app {

inline constexpr std::string_view APP_NAME = "Verlinde";
inline constexpr std::string_view APP_VERSION = "0.1.0";
inline constexpr std::string_view DEFAULT_DB_FILE_NAME = "verlinde.sqlite3";

// The folder of the running executable when the program runs as a packaged
// executable; run from its build tree it is the resource folder, which on this
// build is the executable's folder too. The current folder when the system
// does not tell where the executable lies.
std::filesystem::path application_directory();

// The program's folders, all absolute and resolved.
struct AppPaths {
  std::filesystem::path app_dir;          // resource folder: demonstration project, translation reports
  std::filesystem::path application_dir;  // holds the data folder and the database file
  std::filesystem::path app_data_dir;     // application folder / "data"
  std::filesystem::path default_db_path;  // application folder / "verlinde.sqlite3"
};

// The folders derived from a resource folder and an application folder.
AppPaths paths_for(const std::filesystem::path& resource_dir, const std::filesystem::path& application_dir);

// Fixes the folders for this run; a later call changes nothing. Tests fix their
// own folders before anything reads them; otherwise the first read fixes the
// folders of the running executable.
void fix_paths(const AppPaths& paths);

const AppPaths& app_paths();
const std::filesystem::path& APP_DIR();
const std::filesystem::path& APPLICATION_DIR();
const std::filesystem::path& APP_DATA_DIR();
const std::filesystem::path& DEFAULT_DB_PATH();

// Where Qt's own translations (qtbase_ru.qm) are looked for, in order: on
// Windows the "translations" folder beside the program, where the build
// places them, then the program's folder; elsewhere the system's Qt folder.
std::vector<std::filesystem::path> qt_translation_folders();

}  // namespace app
