#pragma once

// IApplication.HideMessage for the length of one KOMPAS call that may show a
// message box: set on entry, the value found put back however the call ends.

#include <exception>

#include "platform/com/dispatch.hpp"
#include "platform/com/variant.hpp"

namespace corvane::com {

// The values of IApplication.HideMessage.
inline constexpr int KOMPAS_SHOW_MESSAGES = 0;      // every message box shown to the user
inline constexpr int KOMPAS_HIDE_MESSAGES_YES = 1;  // hidden, answered "yes"
inline constexpr int KOMPAS_HIDE_MESSAGES_NO = 2;   // hidden, answered "no"

class HideMessageScope {
 public:
  // Reads HideMessage, then sets `mode`; a failure of either propagates (and
  // nothing is to be restored).
  HideMessageScope(::com::Dispatch application, int mode);
  // Restores when restore() was not called; a failure is logged, never thrown.
  ~HideMessageScope();
  HideMessageScope(const HideMessageScope&) = delete;
  HideMessageScope& operator=(const HideMessageScope&) = delete;

  // Puts the value found back now: the failure of that put, or null. Once only.
  std::exception_ptr restore() noexcept;

 private:
  ::com::Dispatch application_;
  ::com::Variant found_;
  bool restored_ = false;
};

}  // namespace corvane::com
