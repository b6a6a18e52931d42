/*
 * Converts values between com::Variant and the Windows VARIANT in both directions, and lays out
 * argument lists for automation calls. Both directions walk arrays recursively and pass the same
 * DispatchMapping down, which decides how objects cross. Failures are raised as com::ComError, so
 * temporaries sit in ScopedVariant or are cleaned up in a catch block. An ArgumentBlock is built
 * before a call, must outlive it, and copies by-reference results to the caller only when
 * write_back is called.
 */
#include "platform/win32/variant_conversion.hpp"

#include <string>

#include "platform/com/com_error.hpp"
#include "platform/win32/com_ptr.hpp"
#include "platform/win32/wide_text.hpp"
#include "platform/win32/win_dispatch.hpp"

namespace win32 {

namespace {

[[noreturn]] void mismatch(const std::string& what) { throw com::ComError(com::DISP_E_TYPEMISMATCH_, "Variant", what); }

void check(HRESULT result, const char* what) {
  if (FAILED(result)) throw com::ComError(static_cast<com::HRESULT>(result), "Variant", what);
}

// Builds a one-dimensional, zero-based array that the caller owns. A nested list becomes an
// element that is itself an array, not a second dimension.
SAFEARRAY* to_safearray(const std::vector<com::Variant>& items, const DispatchMapping& mapping) {
  SAFEARRAYBOUND bound{static_cast<ULONG>(items.size()), 0};
  SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
  if (array == nullptr) throw com::ComError(com::E_OUTOFMEMORY_, "Variant", "out of memory for a SAFEARRAY");
  try {
    for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
      ScopedVariant element;
      to_variant(items[static_cast<std::size_t>(i)], *element.get(), mapping);
      // The array stores its own copy of the element, so the scoped original is still cleared at
      // the end of each pass.
      check(SafeArrayPutElement(array, &i, element.get()), "SafeArrayPutElement failed");
    }
  } catch (...) {
    // Destroying the array also clears the elements already put into it.
    SafeArrayDestroy(array);
    throw;
  }
  return array;
}

com::Variant element_of(SAFEARRAY* array, VARTYPE type, std::vector<LONG>& index, const DispatchMapping& mapping) {
  ScopedVariant element;
  if (type == VT_VARIANT) {
    check(SafeArrayGetElement(array, index.data(), element.get()), "SafeArrayGetElement failed");
  } else {
    // A typed array: the element read into a VARIANT of that type.
    VARIANT* target = element.get();
    // The slot points into the array's own memory. A by-reference view over it lets VariantCopyInd
    // make an owned copy: a VT_I2 array gives a view of VT_BYREF|VT_I2 and a target of VT_I2. The
    // view owns nothing and is not cleared.
    void* slot = nullptr;
    check(SafeArrayPtrOfIndex(array, index.data(), &slot), "SafeArrayPtrOfIndex failed");
    VARIANT view;
    VariantInit(&view);
    view.vt = static_cast<VARTYPE>(type | VT_BYREF);
    view.byref = slot;
    check(VariantCopyInd(target, &view), "VariantCopyInd failed");
  }
  return from_variant(*element, mapping);
}

// Fixes one index per level and recurses until the last dimension, where elements are read. A 2 by
// 3 array becomes a list of two lists of three; all levels share the index vector, each writing
// its own position.
com::Variant dimension_of(SAFEARRAY* array, VARTYPE type, UINT dimension, std::vector<LONG>& index,
                          const DispatchMapping& mapping) {
  LONG lower = 0;
  LONG upper = -1;
  check(SafeArrayGetLBound(array, dimension, &lower), "SafeArrayGetLBound failed");
  check(SafeArrayGetUBound(array, dimension, &upper), "SafeArrayGetUBound failed");
  // A dimension without elements has its upper bound below the lower one, so the loop does not run
  // and the list stays empty.
  std::vector<com::Variant> items;
  const UINT rank = SafeArrayGetDim(array);
  for (LONG i = lower; i <= upper; ++i) {
    // SafeArray indices run from the last dimension to the first.
    index[rank - dimension] = i;
    items.push_back(dimension == rank ? element_of(array, type, index, mapping)
                                      : dimension_of(array, type, dimension + 1, index, mapping));
  }
  return com::Variant(std::move(items));
}

com::Variant from_safearray(SAFEARRAY* array, const DispatchMapping& mapping) {
  // A null array reads as an empty list, not as an empty variant.
  if (array == nullptr) return com::Variant(std::vector<com::Variant>{});
  VARTYPE type = VT_EMPTY;
  check(SafeArrayGetVartype(array, &type), "SafeArrayGetVartype failed");
  const UINT rank = SafeArrayGetDim(array);
  if (rank == 0) return com::Variant(std::vector<com::Variant>{});
  std::vector<LONG> index(rank, 0);
  return dimension_of(array, type, 1, index, mapping);
}

com::Dispatch dispatch_of_unknown(IUnknown* unknown, const DispatchMapping& mapping) {
  if (unknown == nullptr) return {};
  ComPtr<IDispatch> dispatch;
  if (FAILED(unknown->QueryInterface(IID_IDispatch, dispatch.put_void()))) return {};
  // The reference gained from QueryInterface is released when this function returns, so from_com
  // must take its own if it keeps the pointer.
  return mapping.from_com(dispatch.get());
}

}  // namespace

const DispatchMapping& bridge_mapping() {
  static const DispatchMapping mapping{[](const com::Dispatch& handle) -> IDispatch* {
                                         if (!handle) return nullptr;
                                         IDispatch* pointer = dispatch_pointer(handle);
                                         if (pointer == nullptr)
                                           throw com::ComError(com::E_INVALIDARG_, "Variant",
                                                               "the object is not a COM automation object");
                                         // The receiver releases this pointer when it clears its
                                         // VARIANT; without the extra reference that would use up
                                         // the handle's own.
                                         pointer->AddRef();
                                         return pointer;
                                       },
                                       [](IDispatch* pointer) { return wrap_dispatch(pointer); }};
  return mapping;
}

void to_variant(const com::Variant& value, VARIANT& out, const DispatchMapping& mapping) {
  switch (value.type()) {
    case com::VarType::empty: out.vt = VT_EMPTY; return;
    case com::VarType::null: out.vt = VT_NULL; return;
    case com::VarType::boolean:
      out.vt = VT_BOOL;
      // VARIANT_TRUE is -1, so a plain C++ true (1) would not equal it.
      out.boolVal = value.as_bool() ? VARIANT_TRUE : VARIANT_FALSE;
      return;
    case com::VarType::i4:
      out.vt = VT_I4;
      out.lVal = value.as_i4();
      return;
    case com::VarType::i8:
      out.vt = VT_I8;
      out.llVal = value.as_i8();
      return;
    case com::VarType::r8:
      out.vt = VT_R8;
      out.dblVal = value.as_r8();
      return;
    case com::VarType::bstr:
      // The conversion can throw, so the type is set only after it succeeds. Until then the
      // VARIANT stays VT_EMPTY and clearing it frees nothing; objects and arrays below follow the
      // same order.
      out.bstrVal = to_bstr(value.as_string());
      out.vt = VT_BSTR;
      return;
    case com::VarType::dispatch:
      out.pdispVal = mapping.to_com(value.as_dispatch());
      out.vt = VT_DISPATCH;
      return;
    case com::VarType::array:
      out.parray = to_safearray(value.as_array(), mapping);
      out.vt = VT_ARRAY | VT_VARIANT;
      return;
    case com::VarType::byref_i4:
      out.vt = VT_I4;
      out.lVal = *value.as_byref();
      return;
  }
  mismatch("unknown variant kind");
}

com::Variant from_variant(const VARIANT& value, const DispatchMapping& mapping) {
  const VARTYPE type = value.vt;
  if (type & VT_ARRAY) {
    // A by-reference array holds a pointer to the array pointer, and either may be null.
    SAFEARRAY* array = (type & VT_BYREF) ? (value.pparray ? *value.pparray : nullptr) : value.parray;
    return from_safearray(array, mapping);
  }
  // Must come before the general by-reference branch, which would reduce it to a plain VT_I4. The
  // result is a new cell with the current value, not a link to the caller's memory.
  if (type == (VT_BYREF | VT_I4)) return com::Variant::byref_i4(value.plVal ? *value.plVal : 0);
  if (type == (VT_BYREF | VT_VARIANT)) {
    if (value.pvarVal == nullptr) return {};
    return from_variant(*value.pvarVal, mapping);
  }
  if (type & VT_BYREF) {
    // The copy no longer carries VT_BYREF, so the recursion goes on to the by-value cases.
    ScopedVariant copy;
    if (FAILED(VariantCopyInd(copy.get(), const_cast<VARIANT*>(&value)))) mismatch("unreadable by-reference VARIANT");
    return from_variant(*copy, mapping);
  }
  switch (type) {
    case VT_EMPTY: return {};
    case VT_NULL: return com::Variant::null();
    case VT_BOOL: return com::Variant(value.boolVal != VARIANT_FALSE);
    case VT_I4: return com::Variant::i4(value.lVal);
    case VT_INT: return com::Variant::i4(value.intVal);
    case VT_I2: return com::Variant::i4(value.iVal);
    case VT_I1: return com::Variant::i4(value.cVal);
    case VT_UI1: return com::Variant::i4(value.bVal);
    case VT_UI2: return com::Variant::i4(value.uiVal);
    case VT_UI4:
      // Values that fit stay 32-bit: 0x7FFFFFFF is an i4, while 0x80000000 becomes the i8
      // 2147483648 instead of turning negative.
      if (value.ulVal <= 0x7FFFFFFFu) return com::Variant::i4(static_cast<std::int32_t>(value.ulVal));
      return com::Variant::i8(value.ulVal);
    case VT_UINT:
      if (value.uintVal <= 0x7FFFFFFFu) return com::Variant::i4(static_cast<std::int32_t>(value.uintVal));
      return com::Variant::i8(value.uintVal);
    case VT_I8: return com::Variant::i8(value.llVal);
    case VT_UI8:
      if (value.ullVal > 0x7FFFFFFFFFFFFFFFull) mismatch("VT_UI8 value out of range");
      return com::Variant::i8(static_cast<std::int64_t>(value.ullVal));
    case VT_R8: return com::Variant::r8(value.dblVal);
    case VT_R4: return com::Variant::r8(value.fltVal);
    case VT_BSTR: return com::Variant(from_bstr(value.bstrVal));
    case VT_DISPATCH: return com::Variant(value.pdispVal ? mapping.from_com(value.pdispVal) : com::Dispatch());
    case VT_UNKNOWN: return com::Variant(dispatch_of_unknown(value.punkVal, mapping));
    case VT_ERROR:
      if (value.scode == DISP_E_PARAMNOTFOUND) return {};
      // Any other error code is passed on as its plain number.
      return com::Variant::i4(value.scode);
    default: break;
  }
  // Currency, decimal, dates and the like: as a real when they convert.
  ScopedVariant converted;
  if (SUCCEEDED(VariantChangeType(converted.get(), const_cast<VARIANT*>(&value), 0, VT_R8)))
    return com::Variant::r8((*converted).dblVal);
  mismatch("VARIANT of type " + std::to_string(type) + " has no bridge kind");
}

ArgumentBlock::ArgumentBlock(const com::Args& args, Empty empty, const DispatchMapping& mapping) {
  values_.resize(args.size());
  // Every slot is initialised before the first conversion, so the catch block can clear them all,
  // including those not yet reached.
  for (auto& value : values_) VariantInit(&value);
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const com::Variant& arg = args[i];
      // Fills from the back: of three arguments, the first goes to slot 2 and the last to slot 0.
      VARIANT& slot = values_[args.size() - 1 - i];
      if (arg.type() == com::VarType::byref_i4) {
        // Appending to a deque leaves existing elements in place, so the pointers kept in the
        // slots and in links_ stay valid; a growing vector would move them.
        cells_.push_back(*arg.as_byref());
        slot.vt = VT_BYREF | VT_I4;
        slot.plVal = &cells_.back();
        links_.emplace_back(arg.as_byref(), &cells_.back());
      } else if (arg.is_empty() && empty == Empty::omitted) {
        slot.vt = VT_ERROR;
        slot.scode = DISP_E_PARAMNOTFOUND;
      } else {
        to_variant(arg, slot, mapping);
      }
    }
  } catch (...) {
    // A constructor that throws never gets its destructor run, so the slots filled so far are
    // cleared here.
    for (auto& value : values_) VariantClear(&value);
    throw;
  }
}

ArgumentBlock::~ArgumentBlock() {
  for (auto& value : values_) {
    // VariantClear leaves by-reference values alone, so the cells stay ours.
    VariantClear(&value);
  }
}

// Until this runs the caller's cells keep their old values, whatever the call stored in the block.
void ArgumentBlock::write_back() const {
  for (const auto& [cell, storage] : links_) *cell = *storage;
}

}  // namespace win32
