#pragma once

// The temporary folders of batches: each holds a marker with the id of the
// process that made it, so that a later batch can remove what a killed
// process left behind, and never a folder of a process that still runs.

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

// The marker's file name inside a run folder; it holds the process id in decimal.
inline constexpr const char* RUN_FOLDER_MARKER = ".verlinde-run-owner";

// Writes the marker of this process into `folder`. FileError when it cannot be written.
void mark_run_folder(const std::filesystem::path& folder);

// The process id a run folder's marker holds, or nothing when the folder has
// no marker that is a regular file holding only a decimal id above 0.
std::optional<long> run_folder_owner(const std::filesystem::path& folder);

// The removal of dead runs' folders from one or more parent folders. The
// system's temporary folder holds thousands of entries on a busy machine, and
// every batch sweeps it: a parent is read whole on the first sweep of a prefix
// and again once `rescan_after` has passed since; a sweep between checks again
// only the folders with the prefix that the last reading left standing (an
// owner that still ran, a marker not yet readable), so a run that has ended
// since loses its folder at once. A folder that another process makes after
// the reading is swept by the next reading.
class RunFolderSweeps {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RunFolderSweeps(Clock::duration rescan_after) : rescan_after_(rescan_after) {}

  // Removes every folder directly in `parent` whose name begins with `prefix`
  // and whose marker names a process that no longer runs (see above for which
  // folders a sweep looks at). A folder without a readable marker, a link, or
  // a folder of a running process is left alone; what cannot be removed stays
  // (a warning in the process log), nothing raises.
  void remove_dead(const std::filesystem::path& parent, const std::string& prefix,
                   Clock::time_point now = Clock::now());

 private:
  struct Reading {
    Clock::time_point when;
    std::vector<std::filesystem::path> left;  // the folders with the prefix left standing
  };
  Clock::duration rescan_after_;
  std::mutex lock_;
  std::map<std::pair<std::filesystem::path, std::string>, Reading> readings_;
};

// The process's own sweeps (a fresh reading of a parent every ten minutes).
void remove_dead_run_folders(const std::filesystem::path& parent, const std::string& prefix);

}  // namespace corvane
