/*
 * Exercises one named lock at three distances: within a single object, between two objects in this
 * process, and between processes. The in-process tests read ownership through is_owned and
 * owner_thread, and turn a refused acquire into a value with acquire_error. The cross-process
 * tests drive a helper executable through Holder, whose status lines also serve as
 * synchronisation: a test reads the first one before it tries the lock itself.
 */
#include "corvane/safety/controller_lock.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "corvane/errors.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using corvane::CorvaneError;
using corvane::safety::ControllerLock;

namespace {

// The process id and a random number keep runs side by side, and tests within a run, from
// contending for one system-wide name.
std::string unique_name(const std::string& label) {
  std::random_device random;
  return "Local\\Corvane.test." + label + "." + std::to_string(::getpid()) + "." + std::to_string(random());
}

// Returns the refusal as a value so that its code, message and details can be checked; an acquire
// that succeeds throws std::logic_error instead, which fails the calling test.
CorvaneError acquire_error(ControllerLock& lock) {
  try {
    lock.acquire();
  } catch (const CorvaneError& error) {
    return error;
  }
  throw std::logic_error("acquired");
}

#if !defined(_WIN32) && defined(VERLINDE_LOCK_HOLDER)
// The helper executable as a second process, spoken to line by line.
class Holder {
 public:
  // Two pipes become the child's stdin and stdout, and the parent keeps the opposite ends. A
  // failed exec ends the child with 127, so the first line() then meets end of file and returns an
  // empty string.
  explicit Holder(const std::string& name) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::execl(VERLINDE_LOCK_HOLDER, VERLINDE_LOCK_HOLDER, name.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }
  ~Holder() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    // After kill() or wait() pid_ is -1, so a child already reaped is not signalled again.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  // Reads one byte at a time so that nothing past the newline is taken from the pipe; blocks until
  // the helper finishes a line or its end closes.
  std::string line() {
    std::string text;
    char c = 0;
    while (::read(out_, &c, 1) == 1 && c != '\n') text.push_back(c);
    return text;
  }
  void send(const std::string& command) { (void)!::write(in_, (command + "\n").data(), command.size() + 1); }
  void kill() {
    ::kill(pid_, SIGKILL);
    wait();
  }
  void wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};
#endif

}  // namespace

TEST(ControllerLock, DefaultNameAndConstants) {
  EXPECT_EQ(ControllerLock().name(), "Local\\Corvane.v21.Controller");
  EXPECT_EQ(corvane::safety::WAIT_OBJECT_0, 0);
  EXPECT_EQ(corvane::safety::WAIT_ABANDONED, 128);
  EXPECT_EQ(corvane::safety::WAIT_TIMEOUT, 258);
}

TEST(ControllerLock, AcquireReleaseAndIdempotence) {
  ControllerLock lock(unique_name("basic"));
  EXPECT_FALSE(lock.is_owned());
  lock.release();  // not owned: nothing happens
  lock.acquire();
  EXPECT_TRUE(lock.is_owned());
  EXPECT_EQ(lock.owner_thread(), std::this_thread::get_id());
  lock.acquire();  // already owned: nothing happens
  lock.release();
  EXPECT_FALSE(lock.is_owned());
  EXPECT_FALSE(lock.owner_thread());
  lock.acquire();
  lock.release();
}

TEST(ControllerLock, SecondRuntimeInThisProcessIsBusyWithoutTouchingTheSystemLock) {
  const auto name = unique_name("process");
  ControllerLock first(name);
  first.acquire();
  // Both objects are used on one thread, and a Windows mutex lets its owning thread take it again,
  // so this refusal has to come from a record kept per process.
  ControllerLock second(name);
  const auto error = acquire_error(second);
  EXPECT_EQ(error.code(), "controller_busy");
  EXPECT_EQ(error.message(), "Другой Runtime в этом процессе уже управляет КОМПАС-3D.");
  EXPECT_TRUE(error.retriable());
  ASSERT_TRUE(error.details());
  EXPECT_EQ(error.details()->operation, "controller_lock");
  EXPECT_FALSE(second.is_owned());
  // A failed attempt left the first owner's name in the set.
  EXPECT_EQ(acquire_error(second).code(), "controller_busy");
  first.release();
  second.acquire();
  EXPECT_TRUE(second.is_owned());
}

TEST(ControllerLock, ReleaseOnAnotherThreadIsRefusedAndChangesNothing) {
  ControllerLock lock(unique_name("thread"));
  lock.acquire();
  std::string message;
  // The exception is caught inside the thread, as one that escaped would end the process; the join
  // makes message ready to read.
  std::thread([&] {
    try {
      lock.release();
    } catch (const corvane::RuntimeError& error) {
      message = error.what();
    }
  }).join();
  EXPECT_EQ(message, "Windows mutex должен освобождаться тем же потоком, который его захватил.");
  EXPECT_TRUE(lock.is_owned());
  lock.release();
  EXPECT_FALSE(lock.is_owned());
}

TEST(ControllerLock, ScopeUse) {
  const auto name = unique_name("scope");
  ControllerLock lock(name);
  {
    // lock_guard calls lock() and unlock(), so the class has to offer these beside acquire and
    // release.
    std::lock_guard guard(lock);
    EXPECT_TRUE(lock.is_owned());
  }
  EXPECT_FALSE(lock.is_owned());
  {
    ControllerLock scoped(name);
    scoped.acquire();
  }  // the destructor releases
  ControllerLock again(name);
  again.acquire();
  again.release();
}

#if !defined(_WIN32) && defined(VERLINDE_LOCK_HOLDER)

TEST(ControllerLockAcrossProcesses, AnotherProcessHoldingItMakesItBusy) {
  const auto name = unique_name("cross");
  Holder holder(name);
  ASSERT_EQ(holder.line(), "acquired");
  ControllerLock mine(name);
  const auto error = acquire_error(mine);
  EXPECT_EQ(error.code(), "controller_busy");
  EXPECT_EQ(error.message(), "Другой процесс Corvane уже управляет КОМПАС-3D.");
  EXPECT_TRUE(error.retriable());
  EXPECT_EQ(error.details()->operation, "controller_lock");
  EXPECT_FALSE(mine.is_owned());
  // The refused name left the process set: after the holder lets go, it is taken.
  holder.send("release");
  ASSERT_EQ(holder.line(), "released");
  mine.acquire();
  EXPECT_TRUE(mine.is_owned());

  Holder second(name);
  EXPECT_EQ(second.line(), "busy");
  mine.release();
}

TEST(ControllerLockAcrossProcesses, AProcessThatDiesHoldingItLeavesItAcquirable) {
  const auto name = unique_name("dies");
  Holder holder(name);
  ASSERT_EQ(holder.line(), "acquired");
  // kill() also waits for the child, so the holder is gone before the acquire below.
  holder.kill();
  ControllerLock mine(name);
  mine.acquire();  // abandoned counts as acquired
  EXPECT_TRUE(mine.is_owned());
  mine.release();
}

TEST(ControllerLockAcrossProcesses, AProcessThatExitsWithoutReleasingLeavesItAcquirable) {
  const auto name = unique_name("exits");
  Holder holder(name);
  ASSERT_EQ(holder.line(), "acquired");
  holder.send("exit");
  // Waiting here makes sure the process has ended before the lock is tried.
  holder.wait();
  ControllerLock mine(name);
  mine.acquire();
  EXPECT_TRUE(mine.is_owned());
}

#endif
