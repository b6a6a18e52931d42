/*
 * Drives KompasWorker against a FakeComRuntime and checks its thread, queue, cancellation,
 * timeouts and shutdown. A test that needs a known queue state first submits an item that waits on
 * a Gate, queues more work behind it, then opens the gate and collects the completions. The
 * counters of the fake runtime show from the test thread what the worker thread did. The runtime
 * is declared before the worker in each test, because the worker uses it until its thread ends.
 */
#include "corvane/com/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "corvane/fake_com_runtime.hpp"
#include "corvane/log.hpp"
#include "platform/os/process.hpp"

using corvane::com::KompasWorker;
using namespace std::chrono_literals;

namespace {
// Blocks the worker until opened.
struct Gate {
  std::promise<void> opened;
  // Initialised from the promise above, so the two members must keep this order. A shared future
  // can be copied, which lets each blocking lambda hold its own copy instead of a reference to the
  // gate.
  std::shared_future<void> wait_on = opened.get_future().share();
  // May be called once per gate; a second set_value() throws std::future_error.
  void open() { opened.set_value(); }
};
}  // namespace

TEST(KompasWorker, StartsNamedThreadInOwnApartmentAndStopsCleanly) {
  FakeComRuntime runtime;
  std::thread::id worker_thread;
  {
    KompasWorker worker(25, runtime);
    EXPECT_TRUE(worker.is_alive());
    // An assertion that ends the test, because the value is dereferenced on the following lines.
    ASSERT_TRUE(worker.thread_id());
    EXPECT_NE(*worker.thread_id(), std::this_thread::get_id());
    worker_thread = *worker.thread_id();
    // Read straight after construction, so the constructor may return only when initialisation has
    // finished, and that must have happened on the worker's thread rather than the caller's.
    EXPECT_EQ(runtime.init_thread.load(), worker_thread);
    EXPECT_EQ(runtime.initialised, 1);
    EXPECT_EQ(worker.invoke([] { return os::current_thread_name(); }), "KompasSTA");
    EXPECT_EQ(worker.invoke([] { return std::this_thread::get_id(); }), worker_thread);
    worker.shutdown();
    EXPECT_FALSE(worker.is_alive());
  }
  // By now both shutdown() and the destructor have run. A count of one shows that the second stop
  // does not release the apartment again.
  EXPECT_EQ(runtime.released, 1);
  EXPECT_EQ(runtime.freed, 1);
}

TEST(KompasWorker, PumpsOnEmptyPollsAndAfterEveryItem) {
  FakeComRuntime runtime;
  {
    KompasWorker worker(5, runtime);
    // Bounds the wait, so a worker that never pumps fails the expectation below instead of hanging
    // the test.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (runtime.pumped < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_GE(runtime.pumped, 3);  // idle polls pump
  }
  // Items queued back to back: exactly one pump between two of them.
  FakeComRuntime quiet;
  // The long poll interval keeps idle pumps out of the measurement, leaving only those made
  // between items.
  KompasWorker worker(1000, quiet);
  Gate gate;
  // Holds the worker until both samples are queued. Otherwise it could run the first and go idle
  // before the second arrives.
  auto blocker = worker.submit([wait = gate.wait_on] { wait.wait(); });
  auto first = worker.submit([&] { return quiet.pumped.load(); });
  auto second = worker.submit([&] { return quiet.pumped.load(); });
  gate.open();
  blocker.get();
  // If the first item reads n, the one pump after it makes the count n + 1, which the second item
  // then reads.
  EXPECT_EQ(second.get(), first.get() + 1);
}

TEST(KompasWorker, InitialisationFailureIsRaisedWithItsCause) {
  FakeComRuntime runtime;
  runtime.fail_initialise = true;
  try {
    KompasWorker worker(25, runtime);
    FAIL();
  } catch (const corvane::RuntimeError& error) {
    EXPECT_STREQ(error.what(), "Не удалось инициализировать COM STA");
    try {
      // Throws the cause only if the error carries one. Without a cause it returns, and the FAIL()
      // after it is reached.
      std::rethrow_if_nested(error);
      FAIL() << "no cause";
    } catch (const com::ComError& cause) {
      EXPECT_EQ(cause.hresult(), com::RPC_E_CHANGED_MODE_);
    }
  }
  // COM wants an uninitialise only for an initialise that succeeded, so the failed start must
  // leave this count at zero.
  EXPECT_EQ(runtime.released, 0);  // not uninitialised
  EXPECT_EQ(runtime.freed, 0);
}

TEST(KompasWorker, RunsItemsFromManyThreadsOneAtATimeInQueueOrder) {
  FakeComRuntime runtime;
  KompasWorker worker(25, runtime);
  Gate gate;
  auto blocker = worker.submit([wait = gate.wait_on] { wait.wait(); });
  std::mutex order_guard;
  std::vector<int> submitted;
  // Needs no lock: the items append to it on the worker, and the test reads it only after every
  // completion has been collected.
  std::vector<int> ran;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<corvane::com::Completion<void>> completions;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::lock_guard lock(order_guard);  // entering the queue and noting the order are one step
        // Gives each item its own number: thread 0 uses 0 to 9, thread 3 uses 300 to 309. A
        // swapped pair therefore shows up in the final comparison.
        const int id = t * 100 + i;
        submitted.push_back(id);
        completions.push_back(worker.submit([&, id] {
          // fetch_add returns the count before the addition, so anything but 0 means that another
          // item is inside at the same moment.
          if (inside.fetch_add(1) != 0) overlapped = true;
          ran.push_back(id);
          inside.fetch_sub(1);
        }));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Opened only after the submitting threads are joined, so all 40 items are waiting before the
  // first of them runs.
  gate.open();
  for (auto& completion : completions) completion.get();
  blocker.get();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(ran, submitted);
}

TEST(KompasWorker, FailureReachesItsSubmitterAndTheNextCallRuns) {
  FakeComRuntime runtime;
  KompasWorker worker(25, runtime);
  // The return type is spelled out because a body that only throws would be deduced as void.
  auto failing = worker.submit([]() -> int { throw corvane::CorvaneError("x", "сбой"); });
  auto next = worker.submit([] { return 7; });
  EXPECT_THROW(failing.get(), corvane::CorvaneError);
  EXPECT_EQ(next.get(), 7);
  EXPECT_THROW(worker.invoke([] { throw com::ComError(com::E_FAIL_, "", ""); }), com::ComError);
  EXPECT_EQ(worker.invoke([] { return std::string("дальше"); }), "дальше");
}

TEST(KompasWorker, CancelledItemThatHasNotStartedNeverRuns) {
  FakeComRuntime runtime;
  KompasWorker worker(25, runtime);
  Gate gate;
  std::promise<void> started;
  auto blocker = worker.submit([wait = gate.wait_on, &started] {
    started.set_value();
    wait.wait();
  });
  // Without this wait the blocker might still be queued, and cancel() could then succeed on it.
  started.get_future().wait();
  EXPECT_TRUE(blocker.running());
  EXPECT_FALSE(blocker.cancel());  // already running
  std::atomic<bool> ran{false};
  auto queued = worker.submit([&] { ran = true; });
  EXPECT_TRUE(queued.cancel());
  EXPECT_TRUE(queued.cancelled());
  gate.open();
  blocker.get();
  EXPECT_THROW(queued.get(), corvane::Cancelled);
  // Queued behind the cancelled item, so once it returns the worker has passed that item's place
  // and the flag can be judged.
  worker.invoke([] {});
  EXPECT_FALSE(ran);
}

TEST(KompasWorker, InvokeWithStopTokenCancelsAQueuedCall) {
  FakeComRuntime runtime;
  KompasWorker worker(25, runtime);
  Gate gate;
  auto blocker = worker.submit([wait = gate.wait_on] { wait.wait(); });
  // Shared with the lambda by value, since invoke() can throw while the item is still in the
  // queue.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
  });
  EXPECT_THROW(worker.invoke([ran] { *ran = true; }, stop.get_token()), corvane::Cancelled);
  stopper.join();
  gate.open();
  blocker.get();
  worker.invoke([] {});
  EXPECT_FALSE(*ran);
  // A default token has no stop state and can never be stopped, so the call must simply complete.
  EXPECT_EQ(worker.invoke([] { return 1; }, std::stop_token()), 1);
}

// The stop reaches the waiting caller however it falls: already requested
// before the wait began (the wake-up is then made at once, on the caller's
// thread), or while the call itself runs on the worker.
TEST(KompasWorker, StopReachesTheCallerBeforeOrDuringTheCall) {
  struct Case {
    const char* name;
    bool stop_before;  // the call then waits behind a blocked one; else the stop comes once it runs
  };
  for (const Case& c : {Case{"stop before the wait", true}, Case{"stop while the call runs", false}}) {
    SCOPED_TRACE(c.name);
    FakeComRuntime runtime;
    KompasWorker worker(25, runtime);
    Gate gate;
    std::optional<corvane::com::Completion<void>> blocker;
    if (c.stop_before) blocker.emplace(worker.submit([wait = gate.wait_on] { wait.wait(); }));
    auto started = std::make_shared<std::promise<void>>();
    auto call_ran = std::make_shared<std::atomic<bool>>(false);
    std::stop_source stop;
    std::thread stopper;
    if (c.stop_before) {
      stop.request_stop();
    } else {
      // Waits until the call has begun on the worker before stopping it. The future is taken here,
      // before the new thread runs, so the call cannot race with get_future().
      stopper = std::thread([&stop, running = started->get_future()] {
        running.wait();
        stop.request_stop();
      });
    }
    EXPECT_THROW(worker.invoke(
                     [wait = gate.wait_on, started, call_ran] {
                       started->set_value();
                       // The gate is still closed when the stop arrives, so invoke() must throw
                       // while its call is running, not after it ends.
                       wait.wait();
                       *call_ran = true;
                     },
                     stop.get_token()),
                 corvane::Cancelled);
    if (stopper.joinable()) stopper.join();
    gate.open();
    if (blocker) blocker->get();
    // A call that started runs to its end on the worker; one stopped before it started never runs.
    worker.invoke([] {});
    EXPECT_EQ(*call_ran, !c.stop_before);
  }
}

TEST(KompasWorker, InvokeSyncRunsInlineOnTheWorkerAndTimesOutElsewhere) {
  FakeComRuntime runtime;
  KompasWorker worker(25, runtime);
  // On the worker: inline, although the queue holds a later item.
  const auto result = worker.invoke([&] {
    // Queued from inside an item, so it cannot start until the outer item returns. A nested call
    // that went through the queue would wait behind it and time out.
    auto later = worker.submit([] { return 0; });
    const int inline_value = worker.invoke_sync([] { return 5; }, 1s);
    return std::make_pair(inline_value, later.done());
  });
  EXPECT_EQ(result.first, 5);
  EXPECT_FALSE(result.second);
  EXPECT_EQ(worker.invoke_sync([] { return 6; }), 6);

  Gate gate;
  auto blocker = worker.submit([wait = gate.wait_on] { wait.wait(); });
  try {
    worker.invoke_sync([] { return 1; }, 100ms);
    FAIL();
  } catch (const corvane::TimeoutError& error) {
    // The 100ms limit is reported in seconds, as 0.1.
    EXPECT_STREQ(error.what(), "STA-поток КОМПАС не выполнил вызов за 0.1 с");
  }
  gate.open();
  blocker.get();
}

TEST(KompasWorker, InvokeOnTheWorkerIsRefusedInsteadOfDeadlocking) {
  FakeComRuntime runtime;
  KompasWorker worker(25, runtime);
  // The inner refusal is thrown on the worker and travels through the outer call's result to the
  // test thread.
  EXPECT_THROW(worker.invoke([&] { return worker.invoke([] { return 1; }); }), corvane::RuntimeError);
}

TEST(KompasWorker, ShutdownRunsQueuedItemsThenRefusesNewOnes) {
  FakeComRuntime runtime;
  KompasWorker worker(25, runtime);
  Gate gate;
  auto blocker = worker.submit([wait = gate.wait_on] { wait.wait(); });
  std::atomic<int> ran{0};
  std::vector<corvane::com::Completion<void>> queued;
  for (int i = 0; i < 5; ++i) queued.push_back(worker.submit([&] { ++ran; }));
  // shutdown() blocks the test thread, so another thread has to open the gate. The delay lets
  // shutdown begin while the five items are still queued.
  std::thread opener([&] {
    std::this_thread::sleep_for(30ms);
    gate.open();
  });
  worker.shutdown(5s);
  opener.join();
  EXPECT_EQ(ran, 5);
  EXPECT_FALSE(worker.is_alive());
  // Submitting after the stop does not throw; it hands back a completion that is already done and
  // raises the error from get().
  auto late = worker.submit([] { return 1; });
  EXPECT_TRUE(late.done());
  try {
    late.get();
    FAIL();
  } catch (const corvane::RuntimeError& error) {
    EXPECT_STREQ(error.what(), "KompasWorker уже остановлен");
  }
  const auto before = std::chrono::steady_clock::now();
  worker.shutdown();  // returns at once
  EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
}

TEST(KompasWorker, ShutdownThatTimesOutWarnsAndLeavesTheThread) {
  FakeComRuntime runtime;
  corvane::LogCapture capture;
  // Declared outside the inner scope because the abandoned thread still waits on it after the
  // worker object is gone.
  Gate gate;
  {
    KompasWorker worker(25, runtime);
    auto blocker = worker.submit([wait = gate.wait_on] { wait.wait(); });
    worker.shutdown(100ms);
    EXPECT_TRUE(worker.is_alive());
    EXPECT_TRUE(capture.contains(corvane::LogLevel::warning,
                                 "STA-поток не остановился за 0.1 с; вероятно, COM-вызов заблокирован"));
  }  // destroying the worker lets the blocked thread go on its own
  gate.open();
  // No handle is left to join, so the test polls for up to about a second (200 times 5ms) until
  // the thread has released its apartment.
  for (int i = 0; i < 200 && runtime.released == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runtime.released, 1);
}

TEST(KompasWorker, APumpFailureEndsTheThreadWithoutStrandingCallers) {
  FakeComRuntime runtime;
  corvane::LogCapture capture;
  KompasWorker worker(5, runtime);
  runtime.fail_pump = true;
  // Nothing is submitted here: an idle poll reaches the failing pump by itself and the thread
  // ends.
  for (int i = 0; i < 200 && worker.is_alive(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(worker.is_alive());
  EXPECT_EQ(runtime.released, 1);
  EXPECT_THROW(worker.invoke([] { return 1; }), corvane::RuntimeError);
}
