#pragma once

// "This call fails with type E": the failure caught for the test to look at.

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "platform/com/com_error.hpp"

namespace test_helpers {

// The failure of type E that `action` raises; nothing when it raises none.
// A failure of another type propagates (and fails the test).
template <class E>
std::optional<E> failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const E& error) {
    return error;
  }
  return std::nullopt;
}

// The HRESULT of the COM failure that `action` raises, 0 when it raises none.
inline com::HRESULT hresult_of(const std::function<void()>& action) {
  auto failure = failure_of<com::ComError>(action);
  return failure ? failure->hresult() : 0;
}

// The code at the head of a failure's text ("[code] message"): "" for a text
// without one, "no failure" when `action` raises nothing.
inline std::string bracketed_code_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    const std::string text = error.what();
    const auto end = text.find("] ");
    return text.rfind('[', 0) == 0 && end != std::string::npos ? text.substr(1, end - 1) : std::string();
  }
  return "no failure";
}

}  // namespace test_helpers
