/*
 * Forwards the operations of a handle to the implementation behind it, after one shared check that
 * turns a null handle into a ComError. identity and same_object accept null handles instead.
 * cached_query adds a per-thread memory of interface answers that lives in the implementation, so
 * copies of a handle share it.
 */
#include "platform/com/dispatch.hpp"

#include "platform/com/com_error.hpp"

namespace com {

DispatchImpl& Dispatch::require() const {
  if (!impl_) throw ComError(E_POINTER_, "Dispatch", "call through a null dispatch handle");
  return *impl_;
}

Variant Dispatch::get(std::string_view name) const { return require().get(name); }
void Dispatch::put(std::string_view name, const Variant& value) const { require().put(name, value); }
Variant Dispatch::call(std::string_view name, const Args& args) const { return require().call(name, args); }
Dispatch Dispatch::query(std::string_view interface_name) const { return require().query(interface_name); }
bool Dispatch::is_method(std::string_view name) const { return require().is_method(name); }
const void* Dispatch::identity() const { return impl_ ? impl_->identity() : nullptr; }

// Answers are matched on the thread as well as the name, so a handle obtained on one thread is not
// handed to another.
Dispatch Dispatch::cached_query(std::string_view interface_name) const {
  DispatchImpl& impl = require();
  const auto here = std::this_thread::get_id();
  {
    std::lock_guard lock(impl.answered_lock_);
    for (const auto& answered : impl.answered_)
      if (answered.thread == here && answered.interface_name == interface_name) return Dispatch(answered.handle);
  }
  // Asked outside the lock: a call may wait for another apartment.
  Dispatch answer = impl.query(interface_name);
  // A handle that answers itself needs no keeping (and must not keep itself alive).
  if (answer && answer.impl_.get() != &impl) {
    std::lock_guard lock(impl.answered_lock_);
    impl.answered_.push_back({std::string(interface_name), here, answer.impl_});
  }
  return answer;
}

// Methods are settled first, without a get; for other names the property is really read and its
// value dropped.
bool Dispatch::has_member(std::string_view name) const {
  if (is_method(name)) return true;
  try {
    (void)get(name);
    return true;
  } catch (const ComError& error) {
    return error.hresult() != DISP_E_UNKNOWNNAME_;
  }
}

bool Dispatch::same_object(const Dispatch& a, const Dispatch& b) {
  if (!a || !b) return !a && !b;
  return a.identity() == b.identity();
}

}  // namespace com
