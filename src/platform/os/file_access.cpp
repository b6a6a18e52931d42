// The current user's access to a folder, by the system's own check.
#include "platform/os/file_access.hpp"

#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace os {

#ifdef _WIN32
namespace {

// Closes the token on each of the early returns; null marks one that was never opened.
struct TokenHandle {
  HANDLE value = nullptr;
  ~TokenHandle() {
    if (value != nullptr) CloseHandle(value);
  }
};

}  // namespace

bool folder_writable_by_user(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error) || error) return false;
  const SECURITY_INFORMATION wanted =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  // With no buffer this call is expected to fail and only report the size needed; a size still at
  // 0 means the descriptor cannot be read.
  GetFileSecurityW(folder.c_str(), wanted, nullptr, 0, &needed);
  if (needed == 0) return false;
  std::vector<unsigned char> descriptor(needed);
  if (!GetFileSecurityW(folder.c_str(), wanted, descriptor.data(), needed, &needed)) return false;
  TokenHandle process_token, impersonation;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_IMPERSONATE | TOKEN_QUERY | TOKEN_DUPLICATE | STANDARD_RIGHTS_READ,
                        &process_token.value))
    return false;
  // AccessCheck accepts only an impersonation token, and the process token is a primary one.
  if (!DuplicateToken(process_token.value, SecurityImpersonation, &impersonation.value)) return false;
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  DWORD desired = FILE_ADD_FILE | FILE_TRAVERSE;
  MapGenericMask(&desired, &mapping);
  PRIVILEGE_SET privileges = {};
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = FALSE;
  // There are two results: the return value says whether the check ran, and allowed says what it
  // decided. Both must hold.
  if (!AccessCheck(descriptor.data(), impersonation.value, desired, &mapping, &privileges, &privileges_size, &granted,
                   &allowed))
    return false;
  return allowed != FALSE;
}

#else

bool folder_writable_by_user(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error) || error) return false;
  // Adding an entry to a folder needs write and search permission together.
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

#endif

std::FILE* open_for_append(const std::filesystem::path& path) {
#ifdef _WIN32
  std::FILE* file = _wfopen(path.c_str(), L"ab");
#else
  std::FILE* file = std::fopen(path.c_str(), "ab");
#endif
  // Set before any other operation on the stream, as setvbuf requires; without buffering a write
  // reaches the file without fflush.
  if (file) std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

}  // namespace os
