#include "platform/os/file_publish.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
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

namespace {

[[noreturn]] void fail_write(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Writes and syncs the whole sibling; the sibling is removed on any failure.
void write_synced(const fs::path& path, std::string_view bytes) {
  std::FILE* file = nullptr;
#ifdef _WIN32
  file = _wfopen(path.c_str(), L"wb");
#else
  file = std::fopen(path.c_str(), "wb");
#endif
  if (!file) fail_write("write_file_replacing", path, errno);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0;
  int error = written ? 0 : errno;
#ifdef _WIN32
  if (written && !FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))))) error = EIO;
#else
  if (written && ::fsync(::fileno(file)) != 0) error = errno;
#endif
  if (std::fclose(file) != 0 && error == 0) error = errno;
  if (!written && error == 0) error = EIO;
  if (error != 0) {
    std::error_code ignored;
    fs::remove(path, ignored);
    fail_write("write_file_replacing", path, error);
  }
}

}  // namespace

void write_file_replacing(const fs::path& target, std::string_view bytes) {
  fs::path temporary = target;
  temporary += ".tmp";
  write_synced(temporary, bytes);
#ifdef _WIN32
  if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw fs::filesystem_error("write_file_replacing", temporary, target,
                               std::error_code(static_cast<int>(code), std::system_category()));
  }
#else
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw fs::filesystem_error("write_file_replacing", temporary, target, std::error_code(error, std::generic_category()));
  }
#endif
}

}  // namespace os
