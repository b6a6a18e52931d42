#include "platform/com/dispatch.hpp"

#include "platform/com/com_error.hpp"

namespace com {

DispatchImpl& Dispatch::require() const {
  if (!impl_) throw ComError(E_POINTER_, "Dispatch", "call through a null dispatch handle");
  return *impl_;
}

Variant Dispatch::get(const std::string& name) const { return require().get(name); }
void Dispatch::put(const std::string& name, const Variant& value) const { require().put(name, value); }
Variant Dispatch::call(const std::string& name, const Args& args) const { return require().call(name, args); }
Dispatch Dispatch::query(const std::string& interface_name) const { return require().query(interface_name); }
bool Dispatch::is_method(const std::string& name) const { return require().is_method(name); }
const void* Dispatch::identity() const { return impl_ ? impl_->identity() : nullptr; }

bool Dispatch::has_member(const std::string& name) const {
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
