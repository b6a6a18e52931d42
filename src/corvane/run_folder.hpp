#pragma once

// The temporary folders of batches: each holds a marker with the id of the
// process that made it, so that a later batch can remove what a killed
// process left behind, and never a folder of a process that still runs.

#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

// The marker's file name inside a run folder; it holds the process id in decimal.
inline constexpr const char* RUN_FOLDER_MARKER = ".verlinde-run-owner";

// Writes the marker of this process into `folder`. FileError when it cannot be written.
void mark_run_folder(const std::filesystem::path& folder);

// The process id a run folder's marker holds, or nothing when the folder has
// no marker that is a regular file holding only a decimal id above 0.
std::optional<long> run_folder_owner(const std::filesystem::path& folder);

// Removes every folder directly in `parent` whose name begins with `prefix`
// and whose marker names a process that no longer runs. A folder without a
// readable marker, a link, or a folder of a running process is left alone;
// what cannot be removed stays (a warning in the process log), nothing raises.
void remove_dead_run_folders(const std::filesystem::path& parent, const std::string& prefix);

}  // namespace corvane
