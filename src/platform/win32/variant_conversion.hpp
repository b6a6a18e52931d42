#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "platform/com/dispatch.hpp"
#include "platform/com/variant.hpp"
#include "platform/win32/windows_api.hpp"

namespace win32 {

// How automation objects cross between com::Dispatch handles and IDispatch
// pointers. The defaults wrap IDispatch pointers in the Windows bridge's
// handles and unwrap them again; an in-process server supplies its own.
struct DispatchMapping {
  // A new reference (or null for a null handle); raises ComError when the
  // handle cannot be expressed as an IDispatch.
  std::function<IDispatch*(const com::Dispatch&)> to_com;
  std::function<com::Dispatch(IDispatch*)> from_com;
};
const DispatchMapping& bridge_mapping();

// Writes `value` into `out` (freshly initialised; the caller clears it).
// A by-reference cell passes its value as VT_I4: only ArgumentBlock passes
// cells by reference. Raises ComError.
void to_variant(const com::Variant& value, VARIANT& out, const DispatchMapping& mapping = bridge_mapping());

// Reads a VARIANT: the small integer kinds as VT_I4, VT_R4 as a real,
// arrays of any element kind and any rank (the first dimension outermost),
// references dereferenced (VT_BYREF|VT_I4 as a cell holding its value),
// VT_UNKNOWN through IDispatch (null when it has none), an omitted argument
// (VT_ERROR DISP_E_PARAMNOTFOUND) as empty. Other kinds are coerced to a
// real or a text by VariantChangeType, else DISP_E_TYPEMISMATCH.
com::Variant from_variant(const VARIANT& value, const DispatchMapping& mapping = bridge_mapping());

// Owns a VARIANT for the length of a scope.
class ScopedVariant {
 public:
  ScopedVariant() { VariantInit(&value_); }
  ~ScopedVariant() { VariantClear(&value_); }
  ScopedVariant(const ScopedVariant&) = delete;
  ScopedVariant& operator=(const ScopedVariant&) = delete;
  VARIANT* get() { return &value_; }
  const VARIANT& operator*() const { return value_; }

 private:
  VARIANT value_;
};

// Arguments in DISPPARAMS order (last argument first), cleared on drop. A
// by-reference cell is passed as VT_BYREF|VT_I4; an empty argument of a
// call as omitted (VT_ERROR DISP_E_PARAMNOTFOUND), the bridge's meaning of
// empty; the value of a put stays VT_EMPTY.
class ArgumentBlock {
 public:
  enum class Empty { omitted, value };
  ArgumentBlock(const com::Args& args, Empty empty = Empty::omitted, const DispatchMapping& mapping = bridge_mapping());
  ~ArgumentBlock();
  ArgumentBlock(const ArgumentBlock&) = delete;
  ArgumentBlock& operator=(const ArgumentBlock&) = delete;

  VARIANT* data() { return values_.empty() ? nullptr : values_.data(); }
  UINT count() const { return static_cast<UINT>(values_.size()); }
  // Copies the by-reference cells' values back into the caller's cells.
  void write_back() const;

 private:
  std::vector<VARIANT> values_;
  std::deque<LONG> cells_;
  std::vector<std::pair<com::Int32Cell, LONG*>> links_;
};

}  // namespace win32
