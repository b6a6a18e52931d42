#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "corvane/settings.hpp"
#include "platform/os/named_lock.hpp"

namespace corvane::safety {

inline constexpr int WAIT_OBJECT_0 = 0;
inline constexpr int WAIT_ABANDONED = 128;
inline constexpr int WAIT_TIMEOUT = 258;

// The named controller mutex that lets one runtime of the user's
// session control KOMPAS-3D at a time; a second one, in this process or
// another, is refused with the retriable "controller_busy" instead of waiting.
// Inside one process a set of held names (under a guard) refuses before the
// system lock is touched; across processes the os::NamedLock refuses (the
// Windows named mutex, or on POSIX systems the flock-based lock).
//
// Scope use: it is BasicLockable, so std::lock_guard / std::scoped_lock
// acquire at the start of a scope and release at its end.
class ControllerLock {
 public:
  explicit ControllerLock(std::string name = std::string(DEFAULT_CONTROLLER_LOCK_NAME));
  // Releases a lock still owned (on another thread than the acquiring one it
  // closes the handle instead, which leaves the lock abandoned); never throws.
  ~ControllerLock();
  ControllerLock(const ControllerLock&) = delete;
  ControllerLock& operator=(const ControllerLock&) = delete;

  const std::string& name() const noexcept { return name_; }
  bool is_owned() const noexcept { return owned_; }
  std::optional<std::thread::id> owner_thread() const noexcept { return owner_thread_; }

  // Takes the lock without waiting; nothing happens when already owned.
  // Raises RuntimeError "ControllerLock поддерживается только на Windows."
  // where the platform has no named lock, CorvaneError "controller_busy"
  // (retriable) or "controller_lock_failed".
  void acquire();
  // Gives the lock back; nothing happens when not owned. On another thread
  // than the acquiring one: RuntimeError and nothing changes.
  void release();

  void lock() { acquire(); }
  void unlock() { release(); }

 private:
  std::string name_;
  std::unique_ptr<os::NamedLock> handle_;
  bool owned_ = false;
  std::optional<std::thread::id> owner_thread_;
};

}  // namespace corvane::safety
