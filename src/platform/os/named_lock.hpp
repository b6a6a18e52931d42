#pragma once

#include <cstdint>
#include <memory>
#include <string>

// A cross-process named lock with the semantics of a Windows named mutex taken
// without waiting: one owner at a time across the processes of the user's
// session, freed by its owner or when the owning process dies, and telling
// the next owner that the previous one died while holding it ("abandoned").
//
// Two implementations stand behind this interface:
// - POSIX (named_lock.cpp): flock on a lock file in a per-user runtime folder
//   plus an owner record inside the file; a record found on acquiring means
//   the previous owner ended without releasing.
// - Windows (src/platform/win32/): CreateMutexW / WaitForSingleObject(0) /
//   ReleaseMutex / CloseHandle; it defines open_named_lock there.
namespace os {

enum class LockAttempt {
  acquired,   // taken (WAIT_OBJECT_0)
  abandoned,  // taken; the previous owner process ended while holding it (WAIT_ABANDONED)
  busy,       // another owner holds it (WAIT_TIMEOUT)
  failed,     // the attempt itself failed; `code` tells why
};

struct LockAttemptResult {
  LockAttempt status = LockAttempt::failed;
  // For `failed`: the system's value (Windows: WaitForSingleObject's result;
  // POSIX: errno). 0 otherwise.
  std::int64_t code = 0;
};

// One handle on a named lock. Destroying the handle closes it; a lock still
// owned then is left the way a process that died would leave it (the next
// owner sees `abandoned`).
class NamedLock {
 public:
  virtual ~NamedLock() = default;
  // Takes the lock without waiting.
  virtual LockAttemptResult try_acquire() = 0;
  // Gives an owned lock back: 0, or the system's error code (not owned included).
  virtual std::int64_t release() = 0;
  // The system calls behind try_acquire and release, and the name of the
  // error code's kind, for messages: "WaitForSingleObject", "ReleaseMutex",
  // "Win32 error" on Windows; "flock", "flock", "errno" on POSIX.
  virtual std::string acquire_call() const = 0;
  virtual std::string release_call() const = 0;
  virtual std::string error_kind() const = 0;
};

struct NamedLockOpening {
  std::unique_ptr<NamedLock> lock;  // null on failure
  std::int64_t error = 0;           // the system's error code when `lock` is null
};

// Whether this platform has named locks (Windows and POSIX systems do).
bool named_locks_supported();

// Opens (creating when needed) the lock of this name, not owned yet.
// Any text is a valid name; it never chooses the folder of the lock file.
NamedLockOpening open_named_lock(const std::string& name);

#ifndef _WIN32
// POSIX: the file that backs the lock of this name: the per-user runtime
// folder ($XDG_RUNTIME_DIR/verlinde-locks when set, else
// <temp>/verlinde-locks-<uid>, created 0700 and required to be the user's own
// folder), file "<name with unsafe characters replaced>-<16 hex of a hash of the
// name>.lock". Exposed for tests.
std::string named_lock_file(const std::string& name);
#endif

}  // namespace os
