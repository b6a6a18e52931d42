#pragma once

// The two deliberate ways of swallowing a failure, each named at its call site
// with the reason, so that no failure disappears in a bare empty catch.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "corvane/errors.hpp"
#include "corvane/log.hpp"

namespace corvane {

// Runs a clean-up step whose failure must not replace the outcome it follows
// (a close after a failure, a release in a destructor). A failure is logged
// at debug level under `logger` with `what` and `why`; nothing leaves.
template <class Step>
void best_effort(std::string_view logger, std::string_view what, std::string_view why, Step&& step) noexcept {
  try {
    std::forward<Step>(step)();
  } catch (...) {
    try {
      std::string text;
      try {
        throw;
      } catch (const std::exception& error) {
        text = error.what();
      } catch (...) {
        text = error_type_name(std::current_exception());
      }
      log_debug(logger, std::string(what) + " не выполнено (" + std::string(why) + "): " + text);
    } catch (...) {  // the log line itself failed (no memory): the clean-up stays silent
    }
  }
}

// The result of a read whose failure is an answer, not a fault: the value, or
// the failure that stopped it for the caller's error record or fallback.
template <class T>
struct ValueOrError {
  std::optional<T> value;
  std::exception_ptr error;  // null when the read gave a value

  bool ok() const { return value.has_value(); }
  T value_or(T fallback) const& { return value ? *value : std::move(fallback); }
  T value_or(T fallback) && { return value ? std::move(*value) : std::move(fallback); }
};

// Runs `read`; an exception derived from std::exception becomes the error of
// the result (others, such as a non-standard throw, propagate).
template <class Read>
auto value_or_error(Read&& read) -> ValueOrError<std::invoke_result_t<Read>> {
  try {
    return {std::forward<Read>(read)(), nullptr};
  } catch (const std::exception&) {
    return {std::nullopt, std::current_exception()};
  }
}

}  // namespace corvane
