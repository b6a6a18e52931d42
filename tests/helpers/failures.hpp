#pragma once

// "This call fails with type E": the failure caught for the test to look at.

#include <functional>
#include <optional>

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

}  // namespace test_helpers
