#include "platform/os/file_publish.hpp"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace os {

namespace fs = std::filesystem;

void rename_no_replace(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  if (!MoveFileExW(from.c_str(), to.c_str(), 0)) {
    DWORD code = GetLastError();
    std::error_code ec(static_cast<int>(code), std::system_category());
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) ec = std::make_error_code(std::errc::file_exists);
    throw fs::filesystem_error("rename_no_replace", from, to, ec);
  }
#else
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int error = errno;
  // File systems without RENAME_NOREPLACE: a hard link refuses an existing
  // target just as atomically; the source name is dropped afterwards.
  if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) == 0) return;
      error = errno;
      ::unlink(to.c_str());
    } else {
      error = errno;
    }
  }
  throw fs::filesystem_error("rename_no_replace", from, to, std::error_code(error, std::generic_category()));
#endif
}

}  // namespace os
