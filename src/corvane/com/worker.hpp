#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "corvane/errors.hpp"
#include "platform/com/com_runtime.hpp"

namespace corvane::com {

namespace detail {

// The state that a queued call shares between its submitter and the worker.
class CompletionCore {
 public:
  virtual ~CompletionCore() = default;

  // pending -> cancelled; true also when it was cancelled already, false once it runs or ran.
  bool cancel();
  // pending -> running; false when it was cancelled (the call is then skipped).
  bool start();
  void fail(std::exception_ptr error);

  bool cancelled() const;
  bool running() const;
  bool done() const;  // finished or cancelled
  void wait() const;
  bool wait_for(std::chrono::nanoseconds timeout) const;
  // Waits until done or until `stop` is requested; true when done.
  bool wait(std::stop_token stop) const;

 protected:
  enum class State { pending, running, finished, cancelled };
  // Under guard_: rethrows the failure, or Cancelled when cancelled.
  void rethrow_failure_locked() const;
  // Under guard_: marks the call finished. The caller wakes the waiters once
  // it has released guard_, so that a woken waiter does not block on it again.
  void finish_locked();
  bool ended() const { return is_end(state_.load(std::memory_order_acquire)); }
  static bool is_end(State state) { return state == State::finished || state == State::cancelled; }

  mutable std::mutex guard_;
  // A plain condition variable: the stop-aware wait wakes it through a stop
  // callback, and its notifier holds no lock that a woken waiter then needs.
  mutable std::condition_variable changed_;
  // Atomic, so that the start of a call takes no lock: the worker starts a call
  // just as its submitter begins to wait under guard_, and would block on it.
  // Every change to an end state is made under guard_ (no waiter misses it).
  std::atomic<State> state_ = State::pending;
  std::exception_ptr error_;
};

template <class T>
class CompletionState final : public CompletionCore {
 public:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  void succeed(Stored value) {
    {
      std::lock_guard lock(guard_);
      value_.emplace(std::move(value));
      finish_locked();
    }
    changed_.notify_all();
  }

  T take() {
    wait();
    std::lock_guard lock(guard_);
    rethrow_failure_locked();
    if constexpr (!std::is_void_v<T>) return std::move(*value_);
  }

 private:
  std::optional<Stored> value_;
};

// A queued item: runs its call unless it was cancelled first.
class WorkItem {
 public:
  virtual ~WorkItem() = default;
  virtual void execute() noexcept = 0;
  virtual void fail(std::exception_ptr error) noexcept = 0;
};

template <class T, class Call>
class TypedWorkItem final : public WorkItem {
 public:
  TypedWorkItem(Call call, std::shared_ptr<CompletionState<T>> state)
      : call_(std::move(call)), state_(std::move(state)) {}

  void execute() noexcept override {
    if (!state_->start()) return;
    try {
      if constexpr (std::is_void_v<T>) {
        call_();
        state_->succeed(std::monostate{});
      } else {
        state_->succeed(call_());
      }
    } catch (...) {
      state_->fail(std::current_exception());
    }
  }

  void fail(std::exception_ptr error) noexcept override { state_->fail(std::move(error)); }

 private:
  Call call_;
  std::shared_ptr<CompletionState<T>> state_;
};

}  // namespace detail

// The completion object of a queued call: the result or the failure reaches
// the submitter through it; a call cancelled before it starts never runs.
template <class T>
class Completion {
 public:
  explicit Completion(std::shared_ptr<detail::CompletionState<T>> state) : state_(std::move(state)) {}

  // Cancels a call that has not started: true when it will never run.
  bool cancel() { return state_->cancel(); }
  bool cancelled() const { return state_->cancelled(); }
  bool running() const { return state_->running(); }
  bool done() const { return state_->done(); }
  void wait() const { state_->wait(); }
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return state_->wait_for(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }
  bool wait(std::stop_token stop) const { return state_->wait(std::move(stop)); }
  // Blocks until done; the result, or the call's failure re-raised, or
  // Cancelled. Takes the result out: call once.
  T get() { return state_->take(); }

 private:
  std::shared_ptr<detail::CompletionState<T>> state_;
};

// The one thread "KompasSTA" on which every KOMPAS automation call
// of a runtime is made. It initialises an apartment-threaded COM apartment
// through the ComRuntime, serves a FIFO queue polled every poll_ms, and pumps
// the thread's waiting messages on every empty poll and after every item.
//
// Asynchronous operations are blocking member functions (design.md,
// "Asynchrony"): invoke() may be called from any thread but the worker; code
// that already runs on the worker calls worker-side steps directly, or
// invoke_sync(), which runs inline there.
//
// A call that may outlive its caller's wait (invoke_sync after its time-out,
// invoke after a stop request, a submitted call whose completion is dropped)
// must own what it uses: it may still run later.
class KompasWorker {
 public:
  // Starts the thread and waits up to 10 s for it; raises RuntimeError
  // "STA-поток КОМПАС не запустился за 10 секунд", or RuntimeError
  // "Не удалось инициализировать COM STA" with the initialisation's failure
  // nested (std::rethrow_if_nested).
  explicit KompasWorker(int poll_ms = 25, ::com::ComRuntime& runtime = ::com::default_runtime());
  explicit KompasWorker(::com::ComRuntime& runtime, int poll_ms = 25) : KompasWorker(poll_ms, runtime) {}
  // Scope use: the end of the worker's scope calls shutdown(), then lets a
  // thread that still runs go on its own.
  ~KompasWorker();
  KompasWorker(const KompasWorker&) = delete;
  KompasWorker& operator=(const KompasWorker&) = delete;

  // Queues the call; after shutdown the completion already holds
  // RuntimeError "KompasWorker уже остановлен".
  template <class Call>
  auto submit(Call&& call) -> Completion<std::invoke_result_t<std::decay_t<Call>&>> {
    using T = std::invoke_result_t<std::decay_t<Call>&>;
    auto state = std::make_shared<detail::CompletionState<T>>();
    auto item = std::make_shared<detail::TypedWorkItem<T, std::decay_t<Call>>>(std::forward<Call>(call), state);
    enqueue(std::move(item));
    return Completion<T>(std::move(state));
  }

  // Submits and blocks until the call has run: its result, or its failure
  // re-raised. Refused (RuntimeError) on the worker thread, where it could
  // never complete.
  template <class Call>
  auto invoke(Call&& call) -> std::invoke_result_t<std::decay_t<Call>&> {
    refuse_on_worker_thread();
    return submit(std::forward<Call>(call)).get();
  }

  // The same, and a stop request reaches the completion: a call that has not
  // started is skipped; a running one finishes on the worker, its result
  // dropped; the caller gets Cancelled at once.
  template <class Call>
  auto invoke(Call&& call, std::stop_token stop) -> std::invoke_result_t<std::decay_t<Call>&> {
    refuse_on_worker_thread();
    auto completion = submit(std::forward<Call>(call));
    if (!completion.wait(stop)) {
      completion.cancel();
      throw Cancelled();
    }
    return completion.get();
  }

  // On the worker thread runs the call inline; elsewhere submits it and waits
  // at most `timeout`, raising TimeoutError after it (the call stays queued or
  // running; its result is discarded).
  template <class Call, class Rep = long long, class Period = std::ratio<1>>
  auto invoke_sync(Call&& call, std::chrono::duration<Rep, Period> timeout = std::chrono::seconds(30))
      -> std::invoke_result_t<std::decay_t<Call>&> {
    if (on_worker_thread()) return call();
    auto completion = submit(std::forward<Call>(call));
    if (!completion.wait_for(timeout)) throw_timeout(std::chrono::duration<double>(timeout).count());
    return completion.get();
  }

  // Stops the worker: items queued before still run; waits up to `timeout`
  // for the thread, else logs a warning (the thread is not killed). A second
  // call returns at once.
  template <class Rep = long long, class Period = std::ratio<1>>
  void shutdown(std::chrono::duration<Rep, Period> timeout = std::chrono::seconds(10)) {
    shutdown_for(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }

  std::optional<std::thread::id> thread_id() const;
  bool is_alive() const;
  bool on_worker_thread() const;
  std::chrono::milliseconds poll_interval() const noexcept { return poll_; }

  struct State;

 private:
  void enqueue(std::shared_ptr<detail::WorkItem> item);
  void refuse_on_worker_thread() const;
  [[noreturn]] static void throw_timeout(double seconds);
  void shutdown_for(std::chrono::nanoseconds timeout);

  std::chrono::milliseconds poll_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace corvane::com
