// The Windows side of os::NamedLock: a named kernel mutex taken without waiting.
#include "platform/os/named_lock.hpp"
#include "platform/win32/wide_text.hpp"
#include "platform/win32/windows_api.hpp"

namespace os {

namespace {

class WinNamedLock : public NamedLock {
 public:
  explicit WinNamedLock(HANDLE handle) : handle_(handle) {}
  // Closing an owned mutex's last handle destroys it; while other handles
  // remain it stays owned until the owning thread ends, and is then abandoned.
  ~WinNamedLock() override { CloseHandle(handle_); }
  WinNamedLock(const WinNamedLock&) = delete;
  WinNamedLock& operator=(const WinNamedLock&) = delete;

  LockAttemptResult try_acquire() override {
    const DWORD result = WaitForSingleObject(handle_, 0);
    switch (result) {
      case WAIT_OBJECT_0: return {LockAttempt::acquired, 0};
      case WAIT_ABANDONED: return {LockAttempt::abandoned, 0};
      case WAIT_TIMEOUT: return {LockAttempt::busy, 0};
      default: return {LockAttempt::failed, static_cast<std::int64_t>(result)};
    }
  }

  std::int64_t release() override { return ReleaseMutex(handle_) ? 0 : static_cast<std::int64_t>(GetLastError()); }

  std::string acquire_call() const override { return "WaitForSingleObject"; }
  std::string release_call() const override { return "ReleaseMutex"; }
  std::string error_kind() const override { return "Win32 error"; }

 private:
  HANDLE handle_;
};

}  // namespace

NamedLockOpening open_named_lock(const std::string& name) {
  std::wstring wide;
  try {
    wide = win32::widen(name);
  } catch (...) {
    return {nullptr, ERROR_INVALID_NAME};
  }
  HANDLE handle = CreateMutexW(nullptr, FALSE, wide.c_str());
  if (handle == nullptr) return {nullptr, static_cast<std::int64_t>(GetLastError())};
  return {std::make_unique<WinNamedLock>(handle), 0};
}

}  // namespace os
