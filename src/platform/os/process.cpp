/*
 * Answers questions about the current process, its user and its threads through Win32 or POSIX
 * calls chosen at compile time. Lookups that can fail return an empty optional or empty text
 * instead of throwing an error of their own. expand_user builds on home_folder and on the path
 * rules for separators and UTF-8 text.
 */
#include "platform/os/process.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "platform/os/path_rules.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace os {

long process_id() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

bool process_running(long pid) {
  // To kill, 0 and negative ids mean process groups, not one process.
  if (pid <= 0) return false;
#ifdef _WIN32
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // it runs, under another account
  DWORD code = 0;
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
#else
  // A larger value would be narrowed to pid_t and could name a different process.
  if (pid > static_cast<long>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 delivers nothing; only existence and permission are checked.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // it runs, under another user
#endif
}

std::optional<std::filesystem::path> executable_path() {
#ifdef _WIN32
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A full buffer means the path was cut off, so it counts as unknown.
  if (length == 0 || length >= buffer.size()) return std::nullopt;
  buffer.resize(length);
  return std::filesystem::path(buffer);
#else
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
#endif
}

std::optional<std::filesystem::path> home_folder() {
#ifdef _WIN32
  const wchar_t* value = _wgetenv(L"USERPROFILE");
  if (value == nullptr || *value == L'\0') return std::nullopt;
  return std::filesystem::path(value);
#else
  const char* value = std::getenv("HOME");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return path_from_text(value);
#endif
}

std::filesystem::path expand_user(const std::filesystem::path& path) {
  const std::string text = path_text(path);
  if (text.empty() || text[0] != '~') return path;
  const bool alone = text.size() == 1;
  // With HOME=/home/u, "~/docs" becomes "/home/u/docs", while "~bob/docs" is returned unchanged. A
  // backslash counts as a separator only on Windows.
  const bool separated = !alone && (text[1] == '/' || (paths_fold_case() && text[1] == '\\'));
  if (!alone && !separated) return path;
  const auto home = home_folder();
  if (!home) return path;
  if (alone) return *home;
  return *home / path_from_text(text.substr(2));
}

void set_current_thread_name(const std::string& name) {
#ifdef _WIN32
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  // Looked up at run time, so the program still starts on a Windows without this function.
  auto set_description =
      reinterpret_cast<SetDescription>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set_description == nullptr) return;
  const std::wstring wide = path_from_text(name).wstring();
  set_description(GetCurrentThread(), wide.c_str());
#elif defined(__linux__)
  // Linux allows 16 bytes with the terminating zero and rejects a longer name outright, hence the
  // cut.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#elif defined(__APPLE__)
  pthread_setname_np(name.substr(0, 63).c_str());
#else
  (void)name;
#endif
}

std::string current_thread_name() {
#if defined(__linux__) || defined(__APPLE__)
  // Has room for the longest name set above, 63 bytes plus the zero.
  char buffer[64] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
#else
  return {};
#endif
}

}  // namespace os
