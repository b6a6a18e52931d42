#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/com/variant.hpp"

namespace com {

// What stands behind a Dispatch handle: the simulator's node handles, or an
// IDispatch pointer on Windows. Member and interface names are views: a bridge
// copies a name only where it keeps it.
class DispatchImpl {
 public:
  DispatchImpl() = default;
  DispatchImpl(const DispatchImpl&) = delete;
  DispatchImpl& operator=(const DispatchImpl&) = delete;
  virtual ~DispatchImpl() = default;
  virtual Variant get(std::string_view name) = 0;
  virtual void put(std::string_view name, const Variant& value) = 0;
  virtual Variant call(std::string_view name, const Args& args) = 0;
  // A handle on the same object through another interface, or a null handle
  // when the object does not implement it.
  virtual Dispatch query(std::string_view interface_name) = 0;
  // True for methods and parameterised properties; never fails on a live handle.
  virtual bool is_method(std::string_view name) = 0;
  // Equal exactly when two handles wrap the same COM object.
  virtual const void* identity() const = 0;

 private:
  friend class Dispatch;
  // The interfaces that Dispatch::cached_query was answered on this handle,
  // each for the thread that asked (a handle belongs to its apartment's thread).
  struct Answered {
    std::string interface_name;
    std::thread::id thread;
    std::shared_ptr<DispatchImpl> handle;
  };
  std::mutex answered_lock_;
  std::vector<Answered> answered_;
};

// A shared, late-bound handle on an automation object. A default-constructed
// handle is null; using a null handle raises ComError E_POINTER.
class Dispatch {
 public:
  Dispatch() = default;
  explicit Dispatch(std::shared_ptr<DispatchImpl> impl) : impl_(std::move(impl)) {}

  Variant get(std::string_view name) const;
  void put(std::string_view name, const Variant& value) const;
  Variant call(std::string_view name, const Args& args = {}) const;
  // One QueryInterface, whatever was asked before.
  Dispatch query(std::string_view interface_name) const;
  // The same answer, kept per handle as a COM proxy keeps the interfaces it
  // was given: a second cast of one handle to an interface it was answered
  // asks nothing. A null answer or a failure is kept nowhere, so the next
  // cast asks again (and meets the object's answer of that moment).
  Dispatch cached_query(std::string_view interface_name) const;
  bool is_method(std::string_view name) const;
  const void* identity() const;

  // A member is present when it is a method, or a get does not fail with
  // DISP_E_UNKNOWNNAME (DISP_E_MEMBERNOTFOUND means present).
  bool has_member(std::string_view name) const;

  bool is_null() const { return !impl_; }
  explicit operator bool() const { return static_cast<bool>(impl_); }
  const std::shared_ptr<DispatchImpl>& impl() const { return impl_; }

  static bool same_object(const Dispatch& a, const Dispatch& b);

 private:
  DispatchImpl& require() const;
  std::shared_ptr<DispatchImpl> impl_;
};

}  // namespace com
