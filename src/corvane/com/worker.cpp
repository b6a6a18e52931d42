#include "corvane/com/worker.hpp"

#include <cstdio>

#include "corvane/log.hpp"
#include "corvane/swallow.hpp"
#include "platform/os/process.hpp"

namespace corvane::com {

namespace {
constexpr std::string_view kLogger = "corvane.com.worker";
constexpr auto kStartupTimeout = std::chrono::seconds(10);
constexpr const char* kStopped = "KompasWorker уже остановлен";

std::string text_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return error_type_name(std::current_exception());
  }
}
}  // namespace

// ---------------------------------------------------------------------------
// Completion state
// ---------------------------------------------------------------------------

namespace detail {

// The waiters are woken after guard_ is released: a waiter woken under it
// would only block on guard_ again, one more thread wake-up per call.
bool CompletionCore::cancel() {
  {
    std::lock_guard lock(guard_);
    State seen = State::pending;
    if (!state_.compare_exchange_strong(seen, State::cancelled, std::memory_order_acq_rel))
      return seen == State::cancelled;
  }
  changed_.notify_all();
  return true;
}

// Every wait is for the end of the call: its start wakes nobody and needs no lock
// (a cancel that races it changes the same atomic state, and one of them wins).
bool CompletionCore::start() {
  State seen = State::pending;
  return state_.compare_exchange_strong(seen, State::running, std::memory_order_acq_rel);
}

void CompletionCore::fail(std::exception_ptr error) {
  {
    std::lock_guard lock(guard_);
    if (ended()) return;
    error_ = std::move(error);
    finish_locked();
  }
  changed_.notify_all();
}

void CompletionCore::finish_locked() { state_.store(State::finished, std::memory_order_release); }

bool CompletionCore::cancelled() const { return state_.load(std::memory_order_acquire) == State::cancelled; }

bool CompletionCore::running() const { return state_.load(std::memory_order_acquire) == State::running; }

bool CompletionCore::done() const { return ended(); }

void CompletionCore::wait() const {
  if (ended()) return;
  std::unique_lock lock(guard_);
  changed_.wait(lock, [&] { return ended(); });
}

bool CompletionCore::wait_for(std::chrono::nanoseconds timeout) const {
  if (ended()) return true;
  std::unique_lock lock(guard_);
  return changed_.wait_for(lock, timeout, [&] { return ended(); });
}

bool CompletionCore::wait(std::stop_token stop) const {
  // Made before the lock is taken: a stop already requested runs the callback here and now.
  const std::stop_callback wake(stop, [this] {
    { const std::lock_guard lock(guard_); }  // a waiter between its check and its wait gets the wake-up
    changed_.notify_all();
  });
  // Released before the callback is unregistered, which waits for a callback running elsewhere.
  std::unique_lock lock(guard_);
  changed_.wait(lock, [&] { return ended() || stop.stop_requested(); });
  return ended();
}

void CompletionCore::rethrow_failure_locked() const {
  if (state_.load(std::memory_order_acquire) == State::cancelled) throw Cancelled();
  if (error_) std::rethrow_exception(error_);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Worker
// ---------------------------------------------------------------------------

// Shared by the worker object and its thread, so that a thread that outlives
// the object (a blocked call after a timed-out shutdown) touches nothing freed.
struct KompasWorker::State {
  mutable std::mutex guard;  // the lifecycle lock; also guards the queue and the signals
  std::condition_variable queue_changed;
  std::condition_variable signals_changed;
  std::deque<std::shared_ptr<detail::WorkItem>> queue;  // a null item is the stop marker
  bool stopped = false;
  bool ready = false;
  bool ended = false;
  std::exception_ptr startup_error;
  std::optional<std::thread::id> thread_id;
};

namespace {

void fail_queued(KompasWorker::State& state) {
  std::deque<std::shared_ptr<detail::WorkItem>> left;
  {
    std::lock_guard lock(state.guard);
    state.stopped = true;
    left.swap(state.queue);
  }
  const auto error = std::make_exception_ptr(RuntimeError(kStopped));
  for (auto& item : left) {
    if (item) item->fail(error);
  }
}

void serve(const std::shared_ptr<KompasWorker::State>& state, ::com::ComRuntime& runtime,
           std::chrono::milliseconds poll) {
  for (;;) {
    std::shared_ptr<detail::WorkItem> item;
    bool arrived = false;
    {
      std::unique_lock lock(state->guard);
      state->queue_changed.wait_for(lock, poll, [&] { return !state->queue.empty(); });
      if (!state->queue.empty()) {
        item = std::move(state->queue.front());
        state->queue.pop_front();
        arrived = true;
      }
    }
    if (!arrived) {
      runtime.pump_messages();
      continue;
    }
    if (!item) return;  // the stop marker
    item->execute();
    runtime.pump_messages();
  }
}

void thread_main(std::shared_ptr<KompasWorker::State> state, ::com::ComRuntime& runtime,
                 std::chrono::milliseconds poll) {
  os::set_current_thread_name("KompasSTA");
  {
    std::lock_guard lock(state->guard);
    state->thread_id = std::this_thread::get_id();
  }
  try {
    runtime.initialise();
  } catch (...) {
    std::lock_guard lock(state->guard);
    state->startup_error = std::current_exception();
    state->stopped = true;
    state->ready = true;
    state->ended = true;
    state->signals_changed.notify_all();
    return;
  }
  {
    std::lock_guard lock(state->guard);
    state->ready = true;
    state->signals_changed.notify_all();
  }
  try {
    serve(state, runtime, poll);
  } catch (...) {
    log_warning(kLogger, "STA-поток КОМПАС завершился из-за ошибки: " + text_of(std::current_exception()));
    fail_queued(*state);
  }
  try {
    runtime.free_unused_libraries();
  } catch (...) {
    log_warning(kLogger, "CoFreeUnusedLibraries не сработал: " + text_of(std::current_exception()));
  }
  try {
    runtime.release();
  } catch (...) {
    log_warning(kLogger, "CoUninitialize не сработал: " + text_of(std::current_exception()));
  }
  std::lock_guard lock(state->guard);
  state->ended = true;
  state->signals_changed.notify_all();
}

}  // namespace

KompasWorker::KompasWorker(int poll_ms, ::com::ComRuntime& runtime)
    : poll_(std::chrono::milliseconds(poll_ms)), state_(std::make_shared<State>()) {
  if (poll_ms <= 0) throw ArgumentError("poll_ms должен быть положительным.");
  thread_ = std::thread(thread_main, state_, std::ref(runtime), poll_);
  std::unique_lock lock(state_->guard);
  if (!state_->signals_changed.wait_for(lock, kStartupTimeout, [&] { return state_->ready; })) {
    lock.unlock();
    thread_.detach();
    throw RuntimeError("STA-поток КОМПАС не запустился за 10 секунд");
  }
  if (state_->startup_error) {
    const auto cause = state_->startup_error;
    lock.unlock();
    thread_.join();
    try {
      std::rethrow_exception(cause);
    } catch (...) {
      std::throw_with_nested(RuntimeError("Не удалось инициализировать COM STA"));
    }
  }
}

KompasWorker::~KompasWorker() {
  best_effort("corvane.com.worker", "Остановка COM-потока", "деструктор не может сообщить ошибку",
              [this] { shutdown(); });
  if (!thread_.joinable()) return;
  bool ended = false;
  {
    std::lock_guard lock(state_->guard);
    ended = state_->ended;
  }
  if (ended && std::this_thread::get_id() != thread_.get_id()) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void KompasWorker::enqueue(std::shared_ptr<detail::WorkItem> item) {
  bool queued = false;
  {
    std::lock_guard lock(state_->guard);
    if (!state_->stopped) {
      state_->queue.push_back(std::move(item));
      queued = true;
    }
  }
  // Woken after the lock is released, the worker takes the item at once instead of blocking on the lock.
  if (queued) {
    state_->queue_changed.notify_one();
    return;
  }
  item->fail(std::make_exception_ptr(RuntimeError(kStopped)));
}

void KompasWorker::shutdown_for(std::chrono::nanoseconds timeout) {
  {
    std::lock_guard lock(state_->guard);
    if (state_->stopped) return;
    state_->stopped = true;
    state_->queue.push_back(nullptr);
    state_->queue_changed.notify_one();
  }
  if (on_worker_thread()) return;  // the thread ends once the current call returns
  bool ended = false;
  {
    std::unique_lock lock(state_->guard);
    ended = state_->signals_changed.wait_for(lock, timeout, [&] { return state_->ended; });
  }
  if (ended) {
    if (thread_.joinable()) thread_.join();
    return;
  }
  char message[160];
  std::snprintf(message, sizeof message, "STA-поток не остановился за %.1f с; вероятно, COM-вызов заблокирован",
                std::chrono::duration<double>(timeout).count());
  log_warning(kLogger, message);
}

std::optional<std::thread::id> KompasWorker::thread_id() const {
  std::lock_guard lock(state_->guard);
  return state_->thread_id;
}

bool KompasWorker::is_alive() const {
  std::lock_guard lock(state_->guard);
  return state_->thread_id.has_value() && !state_->ended;
}

bool KompasWorker::on_worker_thread() const {
  std::lock_guard lock(state_->guard);
  return state_->thread_id == std::this_thread::get_id();
}

void KompasWorker::refuse_on_worker_thread() const {
  if (on_worker_thread()) {
    throw RuntimeError(
        "KompasWorker.invoke нельзя вызывать в STA-потоке КОМПАС: вызов ждал бы сам себя; "
        "на STA-потоке вызывайте шаги _core напрямую или invoke_sync.");
  }
}

void KompasWorker::throw_timeout(double seconds) {
  char message[160];
  std::snprintf(message, sizeof message, "STA-поток КОМПАС не выполнил вызов за %.1f с", seconds);
  throw TimeoutError(message);
}

}  // namespace corvane::com
