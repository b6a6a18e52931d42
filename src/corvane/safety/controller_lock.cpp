/*
 * Holds a named system lock for each ControllerLock, behind a process-wide set of taken names.
 * acquire() reserves the name in the set first, then opens and tries the system lock; a failure
 * after the reservation gives the name back. release() lets go of the system lock first and the
 * name last. The set is shared by all ControllerLock objects and is touched only under
 * process_guard().
 */
#include "corvane/safety/controller_lock.hpp"

#include <mutex>
#include <set>

#include "corvane/errors.hpp"
#include "corvane/log.hpp"
#include "corvane/swallow.hpp"

namespace corvane::safety {

namespace {

constexpr std::string_view kLogger = "corvane.safety.controller_lock";
constexpr std::string_view kOperation = "controller_lock";

std::mutex& process_guard() {
  static std::mutex guard;
  return guard;
}

std::set<std::string>& held_names() {
  static std::set<std::string> names;
  return names;
}

void forget_name(const std::string& name) {
  std::lock_guard lock(process_guard());
  held_names().erase(name);
}

ErrorDetails details(std::optional<std::int64_t> win32_error = std::nullopt) {
  return ErrorDetails{std::string(kOperation), std::nullopt, std::nullopt, std::nullopt, std::nullopt, win32_error};
}

}  // namespace

ControllerLock::ControllerLock(std::string name) : name_(std::move(name)) {}

ControllerLock::~ControllerLock() {
  if (!owned_) return;
  try {
    if (owner_thread_ == std::this_thread::get_id()) {
      release();
      return;
    }
  } catch (const std::exception& error) {
    log_warning(kLogger, std::string("Не удалось освободить блокировку КОМПАС: ") + error.what());
  } catch (...) {
    log_warning(kLogger, "Не удалось освободить блокировку КОМПАС: " + error_type_name(std::current_exception()));
  }
  handle_.reset();
  owned_ = false;
  owner_thread_.reset();
  // Locking the guard can throw, and an exception that leaves a destructor ends the program.
  best_effort(kLogger, "Снятие отметки имени блокировки", "деструктор не может сообщить ошибку",
              [this] { forget_name(name_); });
}

void ControllerLock::acquire() {
  if (owned_) return;
  if (!os::named_locks_supported()) throw RuntimeError("ControllerLock поддерживается только на Windows.");
  {
    std::lock_guard lock(process_guard());
    // This refusal stands outside the try below, whose handler would erase the name that the
    // current holder reserved.
    if (held_names().count(name_) != 0) {
      throw CorvaneError("controller_busy", "Другой Runtime в этом процессе уже управляет КОМПАС-3D.", true, details());
    }
    // Windows lets the thread that holds a mutex take it again, so without this reservation a
    // second ControllerLock on the same thread could get in.
    held_names().insert(name_);
  }
  try {
    auto opening = os::open_named_lock(name_);
    if (!opening.lock) {
      throw CorvaneError("controller_lock_failed", "Не удалось создать межпроцессную блокировку КОМПАС.", false,
                         details(opening.error));
    }
    const auto attempt = opening.lock->try_acquire();
    switch (attempt.status) {
      // The previous owner ended without releasing, but the lock now belongs to this caller, so it
      // is kept like a normal one.
      case os::LockAttempt::abandoned:
        log_info(kLogger, "Блокировка КОМПАС осталась от завершившегося процесса и захвачена.");
        [[fallthrough]];
      case os::LockAttempt::acquired:
        handle_ = std::move(opening.lock);
        owned_ = true;
        owner_thread_ = std::this_thread::get_id();
        return;
      case os::LockAttempt::busy:
        throw CorvaneError("controller_busy", "Другой процесс Corvane уже управляет КОМПАС-3D.", true, details());
      case os::LockAttempt::failed: break;
    }
    throw CorvaneError("controller_lock_failed",
                       opening.lock->acquire_call() + " вернул неожиданный код " + std::to_string(attempt.code) + ".",
                       false, details(attempt.code));
  } catch (...) {
    forget_name(name_);
    throw;
  }
}

void ControllerLock::release() {
  if (!owned_ || !handle_) return;
  if (owner_thread_ != std::this_thread::get_id()) {
    throw RuntimeError("Windows mutex должен освобождаться тем же потоком, который его захватил.");
  }
  const auto error = handle_->release();
  // The text is built now because it reads handle_, which is reset next.
  const std::string message = error == 0 ? std::string()
                                         : handle_->release_call() + " не сработал, " + handle_->error_kind() + "=" +
                                               std::to_string(error) + ".";
  handle_.reset();
  owned_ = false;
  owner_thread_.reset();
  forget_name(name_);
  // Thrown only after the state is cleared: even when the system call fails, is_owned() is false
  // and the name is free again.
  if (error != 0) throw RuntimeError(message);
}

}  // namespace corvane::safety
