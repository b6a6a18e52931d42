#pragma once

#include <memory>
#include <string>

#include "platform/com/variant.hpp"

namespace com {

// What stands behind a Dispatch handle: the simulator's node handles, or an
// IDispatch pointer on Windows.
class DispatchImpl {
 public:
  virtual ~DispatchImpl() = default;
  virtual Variant get(const std::string& name) = 0;
  virtual void put(const std::string& name, const Variant& value) = 0;
  virtual Variant call(const std::string& name, const Args& args) = 0;
  // A handle on the same object through another interface, or a null handle
  // when the object does not implement it.
  virtual Dispatch query(const std::string& interface_name) = 0;
  // True for methods and parameterised properties; never fails on a live handle.
  virtual bool is_method(const std::string& name) = 0;
  // Equal exactly when two handles wrap the same COM object.
  virtual const void* identity() const = 0;
};

// A shared, late-bound handle on an automation object. A default-constructed
// handle is null; using a null handle raises ComError E_POINTER.
class Dispatch {
 public:
  Dispatch() = default;
  explicit Dispatch(std::shared_ptr<DispatchImpl> impl) : impl_(std::move(impl)) {}

  Variant get(const std::string& name) const;
  void put(const std::string& name, const Variant& value) const;
  Variant call(const std::string& name, const Args& args = {}) const;
  Dispatch query(const std::string& interface_name) const;
  bool is_method(const std::string& name) const;
  const void* identity() const;

  // A member is present when it is a method, or a get does not fail with
  // DISP_E_UNKNOWNNAME (DISP_E_MEMBERNOTFOUND means present).
  bool has_member(const std::string& name) const;

  bool is_null() const { return !impl_; }
  explicit operator bool() const { return static_cast<bool>(impl_); }
  const std::shared_ptr<DispatchImpl>& impl() const { return impl_; }

  static bool same_object(const Dispatch& a, const Dispatch& b);

 private:
  DispatchImpl& require() const;
  std::shared_ptr<DispatchImpl> impl_;
};

}  // namespace com
