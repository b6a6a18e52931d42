/*
 * Moves, copies and replaces files, each in a form that settles beforehand what happens to an
 * existing target. The move and the copy refuse one; the replacing write overwrites it, but only
 * after a sibling file has been filled, synced and closed, so the target keeps its old content
 * until the final rename. On failure the operations try to remove what they created and throw a
 * filesystem_error holding the first error code, which is therefore saved before any cleanup call.
 */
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
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace os {

namespace fs = std::filesystem;

void rename_no_replace(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  // Flags of 0 allow neither replacing a target nor copying to another volume, so both cases fail.
  if (!MoveFileExW(from.c_str(), to.c_str(), 0)) {
    DWORD code = GetLastError();
    std::error_code ec(static_cast<int>(code), std::system_category());
    // Both codes become file_exists, so a caller can test one condition on either platform branch.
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
      // The source name could not be dropped, so the new link is taken back and only the source
      // remains. The error is read first because the second unlink may change errno.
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

[[noreturn]] void fail_copy(const fs::path& from, const fs::path& to, std::error_code code) {
  throw fs::filesystem_error("copy_file_exclusive", from, to, code);
}

#ifdef _WIN32
std::error_code last_windows_error() {
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return std::make_error_code(std::errc::file_exists);
  return std::error_code(static_cast<int>(code), std::system_category());
}

// A handle closed when the scope ends.
struct Handle {
  HANDLE value = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (value != INVALID_HANDLE_VALUE) CloseHandle(value);
  }
};

// The content and times of the open source written to the created target; 0 or the failure.
std::error_code copy_open_file(HANDLE source, HANDLE target) {
  char buffer[65536];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(source, buffer, sizeof buffer, &read, nullptr)) return last_windows_error();
    if (read == 0) break;
    DWORD written = 0;
    if (!WriteFile(target, buffer, read, &written, nullptr) || written != read) return last_windows_error();
  }
  FILETIME created, accessed, modified;
  // The times are set after the content, as writing would change them. The null leaves the
  // target's creation time alone.
  if (!GetFileTime(source, &created, &accessed, &modified) || !SetFileTime(target, nullptr, &accessed, &modified))
    return last_windows_error();
  return {};
}
#else
// The content, permission bits and times of the open source written to the created target; 0 or the failure.
std::error_code copy_open_file(int source, int target, const struct stat& status) {
  char buffer[65536];
  for (;;) {
    const ssize_t read = ::read(source, buffer, sizeof buffer);
    if (read < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::generic_category());
    }
    if (read == 0) break;
    // write may take fewer bytes than asked: if 40000 of 65536 are taken, the next round starts at
    // offset 40000 with 25536 left.
    for (ssize_t done = 0; done < read;) {
      const ssize_t written = ::write(target, buffer + done, static_cast<size_t>(read - done));
      if (written < 0) {
        if (errno == EINTR) continue;
        return std::error_code(errno, std::generic_category());
      }
      done += written;
    }
  }
  const struct timespec times[2] = {status.st_atim, status.st_mtim};
  // The mask 07777 keeps the permission, set-id and sticky bits and drops the file type from
  // st_mode. Mode and times follow the content because writing changes the modification time and
  // can clear set-id bits.
  if (::fchmod(target, status.st_mode & 07777) != 0 || ::futimens(target, times) != 0)
    return std::error_code(errno, std::generic_category());
  return {};
}
#endif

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
  // fflush hands the C library's buffer to the system; only then can the sync below cover all the
  // bytes.
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0;
  int error = written ? 0 : errno;
#ifdef _WIN32
  if (written && !FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))))) error = EIO;
#else
  if (written && ::fsync(::fileno(file)) != 0) error = errno;
#endif
  if (std::fclose(file) != 0 && error == 0) error = errno;
  // A failed write that left errno at 0 must still count as an error.
  if (!written && error == 0) error = EIO;
  if (error != 0) {
    std::error_code ignored;
    fs::remove(path, ignored);
    fail_write("write_file_replacing", path, error);
  }
}

}  // namespace

void copy_file_exclusive(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  // Others may read the source during the copy but not open it for writing.
  Handle source{
      CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (source.value == INVALID_HANDLE_VALUE) fail_copy(from, to, last_windows_error());
  const DWORD attributes = GetFileAttributesW(from.c_str());
  std::error_code failure;
  {
    // CREATE_NEW fails on an existing target, which is then left untouched. The inner block closes
    // this handle, opened without sharing, before the file is changed or deleted by name.
    Handle target{CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (target.value == INVALID_HANDLE_VALUE) fail_copy(from, to, last_windows_error());
    failure = copy_open_file(source.value, target.value);
  }
  if (!failure && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
      !SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_READONLY))
    failure = last_windows_error();
  if (failure) {
    DeleteFileW(to.c_str());
    fail_copy(from, to, failure);
  }
#else
  const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) fail_copy(from, to, std::error_code(errno, std::generic_category()));
  struct stat status {};
  if (::fstat(source, &status) != 0) {
    const int error = errno;
    ::close(source);
    fail_copy(from, to, std::error_code(error, std::generic_category()));
  }
  // O_EXCL refuses an existing target, a symbolic link included. Mode 0600 keeps the copy private
  // until its final permissions are set.
  const int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (target < 0) {
    const int error = errno;
    ::close(source);
    fail_copy(from, to, std::error_code(error, std::generic_category()));
  }
  std::error_code failure = copy_open_file(source, target, status);
  // Some file systems report a write error only on close, so its result counts; an earlier failure
  // is kept.
  if (::close(target) != 0 && !failure) failure = std::error_code(errno, std::generic_category());
  ::close(source);
  if (failure) {
    ::unlink(to.c_str());  // only the file this call created
    fail_copy(from, to, failure);
  }
#endif
}

void write_file_replacing(const fs::path& target, std::string_view bytes) {
  fs::path temporary = target;
  // The sibling lies in the target's folder, so the rename stays on one file system: "a.txt" is
  // written as "a.txt.tmp" first.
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
  // rename replaces the target in one step: others opening it see the old content or the new,
  // never a mix.
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw fs::filesystem_error("write_file_replacing", temporary, target,
                               std::error_code(error, std::generic_category()));
  }
#endif
}

}  // namespace os
