#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "platform/os/named_lock.hpp"
#include "platform/win32/wide_text.hpp"
#include "platform/win32/windows_api.hpp"

namespace {

// The child process: "--verlinde-lock-child=<mode>:<name>" (last on the
// command line) runs before the tests and exits with the attempt's status;
// mode "die" keeps the lock and ends the process without releasing it.
constexpr const wchar_t* kChildFlag = L"--verlinde-lock-child=";
constexpr int kOpenFailed = 10;

[[maybe_unused]] const bool child_mode = [] {
  const wchar_t* flag = wcsstr(GetCommandLineW(), kChildFlag);
  if (flag == nullptr) return false;
  const std::string spec = win32::narrow(std::wstring(flag + wcslen(kChildFlag)));
  const auto colon = spec.find(':');
  const std::string mode = spec.substr(0, colon);
  auto opening = os::open_named_lock(spec.substr(colon + 1));
  if (!opening.lock) ExitProcess(kOpenFailed);
  const auto attempt = opening.lock->try_acquire();
  const bool taken = attempt.status == os::LockAttempt::acquired || attempt.status == os::LockAttempt::abandoned;
  if (taken && mode != "die") opening.lock->release();
  // ExitProcess skips the lock's destructor: in "die" the process ends holding it.
  ExitProcess(static_cast<UINT>(attempt.status));
}();

// Runs this executable as the child and returns its exit code.
int run_child(const std::string& mode, const std::string& name) {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" " + kChildFlag + win32::widen(mode + ":" + name);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return -1;
  if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 99);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

std::string unique_name(const char* what) {
  return std::string("Local\\Verlinde.Test.") + what + "." + std::to_string(GetCurrentProcessId());
}

TEST(WinNamedLock, ExclusiveBetweenProcesses) {
  const std::string name = unique_name("exclusive");
  auto opening = os::open_named_lock(name);
  ASSERT_TRUE(opening.lock);
  auto& lock = *opening.lock;
  EXPECT_EQ(lock.acquire_call(), "WaitForSingleObject");
  EXPECT_EQ(lock.error_kind(), "Win32 error");

  ASSERT_EQ(lock.try_acquire().status, os::LockAttempt::acquired);
  EXPECT_EQ(run_child("try", name), static_cast<int>(os::LockAttempt::busy));
  EXPECT_EQ(lock.release(), 0);
  EXPECT_EQ(run_child("try", name), static_cast<int>(os::LockAttempt::acquired));
  // Not owned any more: the system refuses the release.
  EXPECT_EQ(lock.release(), ERROR_NOT_OWNER);
}

TEST(WinNamedLock, LockOfAProcessThatDiedIsAbandonedThenTaken) {
  const std::string name = unique_name("abandoned");
  auto opening = os::open_named_lock(name);  // keeps the mutex alive after the child ends
  ASSERT_TRUE(opening.lock);
  ASSERT_EQ(run_child("die", name), static_cast<int>(os::LockAttempt::acquired));
  EXPECT_EQ(opening.lock->try_acquire().status, os::LockAttempt::abandoned);
  EXPECT_EQ(run_child("try", name), static_cast<int>(os::LockAttempt::busy));
  EXPECT_EQ(opening.lock->release(), 0);
}

}  // namespace
