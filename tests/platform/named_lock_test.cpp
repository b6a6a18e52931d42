/*
 * Checks that a named lock keeps out a second holder, inside one process and across processes, and
 * that the next taker is told when the last owner went away without releasing. The locking tests
 * take a fresh name from unique_name, open it with os::open_named_lock and then drive try_acquire
 * and release. Where another process must own the lock, start_child forks it and returns its pid
 * and status, and reap has to follow before the test looks at what its end left behind.
 */
#include <gtest/gtest.h>

#ifndef _WIN32

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>

#include "platform/os/named_lock.hpp"

namespace {

// The pid and a random number keep runs apart. With a fixed name, a lock left abandoned by an
// earlier run could make a first attempt answer abandoned instead of acquired.
std::string unique_name(const std::string& label) {
  std::random_device random;
  return "Local\\Verlinde.test." + label + "." + std::to_string(::getpid()) + "." + std::to_string(random());
}

// A child process that opens the lock, tries it, reports the attempt's status
// through a pipe and then either exits holding it or waits to be killed.
struct Child {
  pid_t pid = -1;
  int status = -1;
};

// The read from the pipe blocks until the child has made its attempt, so the caller can rely on
// the lock's state without sleeping. A failed pipe or fork gives pid -1, which the tests assert
// against.
Child start_child(const std::string& name, bool stay) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto opening = os::open_named_lock(name);
    char status = 'x';
    // The status travels as one digit, so enumerator 2 is sent as '2' and comes back as 2; this
    // holds for values 0 to 9. An 'x' means the lock could not be opened and becomes -1.
    if (opening.lock) status = static_cast<char>('0' + static_cast<int>(opening.lock->try_acquire().status));
    (void)!::write(fds[1], &status, 1);
    if (stay) ::pause();
    ::_exit(0);  // ends holding the lock, without releasing it
  }
  ::close(fds[1]);
  char status = '?';
  // A child that dies before writing gives end of file here rather than a hang, because the parent
  // has closed its own write end.
  if (::read(fds[0], &status, 1) != 1) status = '?';
  ::close(fds[0]);
  return {pid, status == 'x' || status == '?' ? -1 : status - '0'};
}

// A child started with stay sits in pause, so it needs kill_first or waitpid would block. Waiting
// for its end keeps the next try_acquire from racing with it.
void reap(pid_t pid, bool kill_first) {
  if (kill_first) ::kill(pid, SIGKILL);
  int ignored = 0;
  ::waitpid(pid, &ignored, 0);
}

}  // namespace

TEST(NamedLock, FileNameIsSafeAndKeepsDistinctNamesApart) {
  const auto file = os::named_lock_file("Local\\..\\..\\etc/passwd");
  ASSERT_FALSE(file.empty());
  const auto folder = file.substr(0, file.rfind('/'));
  EXPECT_EQ(os::named_lock_file("Local\\Corvane.v21.Controller").substr(0, folder.size() + 1), folder + "/");
  EXPECT_EQ(file.find("/..", folder.size()), std::string::npos);
  EXPECT_EQ(file.find('/', folder.size() + 1), std::string::npos);
  // Replacing '/' by '_' alone would give these two names one file; the next check does the same
  // for cutting long names short.
  EXPECT_NE(os::named_lock_file("a/b"), os::named_lock_file("a_b"));
  EXPECT_NE(os::named_lock_file(std::string(300, 'x')), os::named_lock_file(std::string(301, 'x')));
  EXPECT_EQ(os::named_lock_file(""), os::named_lock_file(""));
  EXPECT_TRUE(os::named_locks_supported());
}

TEST(NamedLock, OneOwnerAtATimeAndFreeAfterRelease) {
  const auto name = unique_name("owner");
  auto first = os::open_named_lock(name);
  auto second = os::open_named_lock(name);
  ASSERT_TRUE(first.lock && second.lock);
  EXPECT_EQ(first.lock->try_acquire().status, os::LockAttempt::acquired);
  EXPECT_EQ(second.lock->try_acquire().status, os::LockAttempt::busy);
  EXPECT_EQ(first.lock->release(), 0);
  EXPECT_NE(first.lock->release(), 0);  // not owned any more
  EXPECT_EQ(second.lock->try_acquire().status, os::LockAttempt::acquired);
  EXPECT_EQ(second.lock->release(), 0);
}

TEST(NamedLock, AnotherProcessHoldingItMakesItBusy) {
  const auto name = unique_name("busy");
  const auto child = start_child(name, true);
  ASSERT_GT(child.pid, 0);
  EXPECT_EQ(child.status, static_cast<int>(os::LockAttempt::acquired));
  auto mine = os::open_named_lock(name);
  ASSERT_TRUE(mine.lock);
  EXPECT_EQ(mine.lock->try_acquire().status, os::LockAttempt::busy);
  reap(child.pid, true);  // the owner dies holding it
  EXPECT_EQ(mine.lock->try_acquire().status, os::LockAttempt::abandoned);
  EXPECT_EQ(mine.lock->release(), 0);
  EXPECT_EQ(mine.lock->try_acquire().status, os::LockAttempt::acquired);  // abandoned is told once
  EXPECT_EQ(mine.lock->release(), 0);
}

TEST(NamedLock, AProcessThatExitsHoldingItLeavesItAbandoned) {
  const auto name = unique_name("exit");
  const auto child = start_child(name, false);
  ASSERT_GT(child.pid, 0);
  reap(child.pid, false);
  EXPECT_EQ(child.status, static_cast<int>(os::LockAttempt::acquired));
  auto mine = os::open_named_lock(name);
  ASSERT_TRUE(mine.lock);
  EXPECT_EQ(mine.lock->try_acquire().status, os::LockAttempt::abandoned);
  EXPECT_EQ(mine.lock->release(), 0);
}

TEST(NamedLock, ClosingAnOwnedHandleLeavesItAbandoned) {
  const auto name = unique_name("close");
  {
    auto first = os::open_named_lock(name);
    ASSERT_TRUE(first.lock);
    EXPECT_EQ(first.lock->try_acquire().status, os::LockAttempt::acquired);
  }
  auto again = os::open_named_lock(name);
  ASSERT_TRUE(again.lock);
  EXPECT_EQ(again.lock->try_acquire().status, os::LockAttempt::abandoned);
  EXPECT_EQ(again.lock->release(), 0);
}

#endif  // _WIN32
