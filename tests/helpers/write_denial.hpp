#pragma once

// Folders that the current user may not write in although their mode grants
// writing to others, also where permission bits do not bind the user (root):
// there the folder is made immutable as well.

#include <filesystem>
#include <system_error>

#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace test_helpers {

#ifdef __linux__
namespace write_denial_detail {

inline bool can_create_in(const std::filesystem::path& folder) {
  const auto probe = folder / ".write-probe";
  const int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

inline bool set_immutable(const std::filesystem::path& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

}  // namespace write_denial_detail
#endif

inline constexpr std::filesystem::perms kOthersMayWrite =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec | std::filesystem::perms::group_all |
    std::filesystem::perms::others_all;

// Gives `folder` the mode `mode` (by default: its owner, the current user,
// may read and traverse only, while group and others keep every right), and
// makes the folder immutable when the user can still create a file in it.
// False when the system offers no way to deny this user writing there.
inline bool deny_writing(const std::filesystem::path& folder, std::filesystem::perms mode = kOthersMayWrite) {
#ifdef __linux__
  using namespace std::filesystem;
  std::error_code error;
  permissions(folder, mode, perm_options::replace, error);
  if (error) return false;
  if (!write_denial_detail::can_create_in(folder)) return true;
  return write_denial_detail::set_immutable(folder, true) && !write_denial_detail::can_create_in(folder);
#else
  (void)folder;
  (void)mode;
  return false;
#endif
}

// Undoes deny_writing (and any narrower mode): the folder is mutable and its owner has every right. Never fails.
inline void allow_writing(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return;
#ifdef __linux__
  write_denial_detail::set_immutable(folder, false);
#endif
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, error);
}

}  // namespace test_helpers
