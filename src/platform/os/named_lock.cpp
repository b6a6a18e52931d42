/*
 * Implements the named lock on POSIX with flock on a per-name file in a per-user folder. Opening
 * checks the folder, derives the file name from the lock's name and wraps the descriptor;
 * ownership starts only with try_acquire. The file's content carries state between processes: a
 * pid record is written on acquiring and erased on release, so a record found by the next owner
 * means the last one ended without releasing. On Windows only named_locks_supported is compiled
 * from here.
 */
#include "platform/os/named_lock.hpp"

#if !defined(_WIN32) && (defined(__unix__) || defined(__APPLE__))
#define VERLINDE_POSIX_NAMED_LOCK 1
#endif

#ifdef VERLINDE_POSIX_NAMED_LOCK
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#endif

namespace os {

bool named_locks_supported() {
#if defined(_WIN32) || defined(VERLINDE_POSIX_NAMED_LOCK)
  return true;
#else
  return false;
#endif
}

#ifdef VERLINDE_POSIX_NAMED_LOCK

namespace {

// Bounds the readable part, so a file name has at most 64 + 1 + 16 + 5 = 86 bytes.
constexpr std::size_t kMaxStemBytes = 64;

// FNV-1a, 64 bits: distinct names keep distinct files after sanitising.
std::uint64_t name_hash(const std::string& name) {
  std::uint64_t hash = 14695981039346656037ull;
  // Read as unsigned, since a negative char would sign-extend into the upper bits of the hash.
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Replaces each unsafe byte, "/" included, with "_", so a name cannot leave the folder. A leading
// dot is replaced too: ".a/b" gives "_a_b". Names that end up with the same stem are told apart by
// the hash.
std::string safe_stem(const std::string& name) {
  std::string stem;
  for (unsigned char c : name) {
    if (stem.size() >= kMaxStemBytes) break;
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || (c == '.' && !stem.empty());
    stem.push_back(safe ? static_cast<char>(c) : '_');
  }
  return stem;
}

// The per-user folder of the lock files, created when missing. Returns an
// empty text and sets `error` when no safe folder is available.
std::string runtime_folder(int& error) {
  std::string folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info {};
  if (runtime != nullptr && runtime[0] == '/' && ::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode)) {
    folder = std::string(runtime) + "/verlinde-locks";
  } else {
    const char* temp = std::getenv("TMPDIR");
    std::string base = (temp != nullptr && temp[0] == '/') ? temp : "/tmp";
    folder = base + "/verlinde-locks-" + std::to_string(static_cast<unsigned long>(::getuid()));
  }
  // An existing folder is fine here; the checks below decide whether it is usable.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = errno;
    return {};
  }
  // The folder must be a real folder of this user, not a link planted by another.
  if (::lstat(folder.c_str(), &info) != 0) {
    error = errno;
    return {};
  }
  // 0022 are the write bits of group and others: whoever could write here could swap or delete
  // lock files.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 0022) != 0) {
    error = EPERM;
    return {};
  }
  return folder;
}

std::string file_of(const std::string& folder, const std::string& name) {
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(name_hash(name)));
  return folder + "/" + safe_stem(name) + "-" + hash + ".lock";
}

// Owns the descriptor. Closing it drops the flock but leaves the pid record in place, which is how
// a handle destroyed while owning shows up as abandoned.
class PosixNamedLock final : public NamedLock {
 public:
  explicit PosixNamedLock(int fd) : fd_(fd) {}
  ~PosixNamedLock() override { ::close(fd_); }
  PosixNamedLock(const PosixNamedLock&) = delete;
  PosixNamedLock& operator=(const PosixNamedLock&) = delete;

  LockAttemptResult try_acquire() override {
    // Acquiring again through the owning handle succeeds without counting, so a single release
    // frees the lock.
    if (held_) return {LockAttempt::acquired, 0};
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK || errno == EAGAIN) return {LockAttempt::busy, 0};
      return {LockAttempt::failed, errno};
    }
    // An owner record left in the file: its writer ended without releasing.
    char probe[1];
    // Must come before the truncation below, which erases the evidence of an abandoned owner.
    const ssize_t found = ::pread(fd_, probe, sizeof probe, 0);
    if (found < 0) return fail_after_lock(errno);
    const std::string record = "pid=" + std::to_string(static_cast<long>(::getpid())) + "\n";
    if (::ftruncate(fd_, 0) != 0) return fail_after_lock(errno);
    if (::pwrite(fd_, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) {
      return fail_after_lock(errno != 0 ? errno : EIO);
    }
    held_ = true;
    return {found > 0 ? LockAttempt::abandoned : LockAttempt::acquired, 0};
  }

  std::int64_t release() override {
    if (!held_) return EPERM;
    held_ = false;
    std::int64_t error = 0;
    // The record is erased while the lock is still held; after unlocking, this could wipe the
    // record of a new owner.
    if (::ftruncate(fd_, 0) != 0) error = errno;
    if (::flock(fd_, LOCK_UN) != 0 && error == 0) error = errno;
    return error;
  }

  std::string acquire_call() const override { return "flock"; }
  std::string release_call() const override { return "flock"; }
  std::string error_kind() const override { return "errno"; }

 private:
  LockAttemptResult fail_after_lock(int error) {
    ::flock(fd_, LOCK_UN);
    return {LockAttempt::failed, error};
  }

  int fd_;
  bool held_ = false;
};

}  // namespace

std::string named_lock_file(const std::string& name) {
  int error = 0;
  const std::string folder = runtime_folder(error);
  if (folder.empty()) return {};
  return file_of(folder, name);
}

NamedLockOpening open_named_lock(const std::string& name) {
  int error = 0;
  const std::string folder = runtime_folder(error);
  if (folder.empty()) return {nullptr, error};
  const std::string file = file_of(folder, name);
  int fd = -1;
  do {
    // O_CLOEXEC keeps the descriptor out of programs started by exec, which would otherwise hold
    // the lock past this process's end. O_NOFOLLOW refuses a symbolic link in place of the lock
    // file.
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {nullptr, errno};
  return {std::make_unique<PosixNamedLock>(fd), 0};
}

#elif !defined(_WIN32)

NamedLockOpening open_named_lock(const std::string&) { return {nullptr, 38 /* ENOSYS */}; }

#endif

}  // namespace os
