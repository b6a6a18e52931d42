/*
 * Sets an application property for the length of a scope and puts back the value read at the
 * start. restore() returns a failure to its caller; the destructor, if restore() was not called,
 * hands it to best_effort.
 */
#include "corvane/com/hide_message.hpp"

#include "corvane/swallow.hpp"

namespace corvane::com {

HideMessageScope::HideMessageScope(::com::Dispatch application, int mode) : application_(std::move(application)) {
  found_ = application_.get("HideMessage");
  application_.put("HideMessage", ::com::Variant::i4(mode));
}

HideMessageScope::~HideMessageScope() {
  if (restored_) return;
  // Reached while a failure unwinds: that failure is the one to report.
  best_effort("corvane.com.hide_message", "Восстановление HideMessage КОМПАС", "сообщается ошибка самой операции",
              [this] {
                if (auto failure = restore()) std::rethrow_exception(failure);
              });
}

std::exception_ptr HideMessageScope::restore() noexcept {
  if (restored_) return nullptr;
  // Marked before the put, so the destructor does not repeat a put that failed.
  restored_ = true;
  try {
    application_.put("HideMessage", found_);
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace corvane::com
