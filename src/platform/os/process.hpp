#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Facts about the running process and its user that differ between systems.
namespace os {

// The id of this process.
long process_id();

// True when a process with the id `pid` runs now (POSIX kill(pid, 0), a
// process of another user included; Windows OpenProcess and its exit code).
// False for an id of 0 or below and for one no process has.
bool process_running(long pid);

// The file of the running executable, or nothing when the system does not tell.
std::optional<std::filesystem::path> executable_path();

// The user's home folder ($HOME, on Windows %USERPROFILE%), or nothing.
std::optional<std::filesystem::path> home_folder();

// A leading "~" (alone or followed by a separator) replaced by the home folder;
// "~user" forms and paths without "~" stay as they are.
std::filesystem::path expand_user(const std::filesystem::path& path);

// Gives the calling thread a name that debuggers and the system show
// (pthread_setname_np, at most 15 bytes kept; SetThreadDescription on Windows
// where the system has it). Never fails.
void set_current_thread_name(const std::string& name);

// The calling thread's system name, or an empty text when the system does not tell.
std::string current_thread_name();

}  // namespace os
