#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/com/com_error.hpp"
#include "platform/com/dispatch.hpp"
#include "platform/win32/com_ptr.hpp"
#include "platform/win32/variant_conversion.hpp"
#include "platform/win32/windows_api.hpp"

namespace win32 {

// An out-parameter that a member's type information declares: its position
// among the arguments and the VARIANT kind of its by-reference cell.
struct OutParameter {
  UINT position = 0;
  VARTYPE type = VT_VARIANT;
};

// What the bridge knows of an object's type information, shared by every
// handle whose object answers the same ITypeInfo.
struct TypeFacts;
// A kind of object without type information (see WinDispatch).
struct ObjectKind;

// Names to DISPIDs, found by a view of the name: a lookup copies no name.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};
using NameIds = std::unordered_map<std::string, DISPID, NameHash, std::equal_to<>>;

// A late-bound handle over IDispatch.
//
// get is DISPATCH_PROPERTYGET; call is DISPATCH_METHOD|DISPATCH_PROPERTYGET,
// so a parameterised property is called like a method; put is
// DISPATCH_PROPERTYPUT. Names are resolved with GetIDsOfNames once per
// interface for the whole run, and the type information's facts (name,
// methods, out-parameters) once per ITypeInfo, so a new handle costs one
// GetTypeInfo and no name lookup: every call is a round trip to KOMPAS.
// Without type information, names are resolved once per kind of object:
// the objects that one member of one kind answers are one kind (the roots of
// one ProgID, the casts to one interface likewise), and a DISPID found by one
// of them is used by the others. Should that object not know the DISPID
// (DISP_E_MEMBERNOTFOUND or DISP_E_UNKNOWNNAME), its own lookup decides, so
// an object of another kind among them answers as it would alone; names not
// found, and is_method, stay per handle.
// "_NewEnum" answers the elements of the enumerator it returns as an array.
// A method whose type information declares pure out-parameters gets
// by-reference cells of the declared kinds in those positions (out-slots the
// caller passed are replaced) and answers the tuple [result, out-values...],
// the shape the simulator gives. Without type information the members whose
// out-values the program decodes take their out-parameters from a table of
// KOMPAS's declarations instead.
// is_method reads the member's description in the object's type
// information; without type information it is true exactly when
// GetIDsOfNames finds the name, so a plain property then counts as callable.
class WinDispatch : public com::DispatchImpl {
 public:
  // `kind` is the kind of object without type information; a new one when null.
  explicit WinDispatch(ComPtr<IDispatch> dispatch, std::shared_ptr<ObjectKind> kind = {});

  com::Variant get(std::string_view name) override;
  void put(std::string_view name, const com::Variant& value) override;
  com::Variant call(std::string_view name, const com::Args& args) override;
  com::Dispatch query(std::string_view interface_name) override;
  bool is_method(std::string_view name) override;
  // The object's IUnknown: the same for every interface of one COM object.
  const void* identity() const override { return identity_.get(); }

  IDispatch* pointer() const { return dispatch_.get(); }

 private:
  // A DISPID, and whether this object's own lookup gave it (rather than its kind's).
  struct Lookup {
    DISPID id;
    bool own;
  };
  TypeFacts& facts();
  std::optional<DISPID> ask_dispid(std::string_view name);
  std::optional<Lookup> own_dispid(std::string_view name);
  std::optional<Lookup> find_dispid(std::string_view name);
  com::ComError unknown_member(std::string_view name);
  com::Variant invoke(std::string_view name, WORD flags, const com::Args& args);
  com::Variant invoke_id(DISPID id, std::string_view name, WORD flags, const com::Args& args);
  com::Variant invoke_with_out_parameters(DISPID id, std::string_view name, const std::vector<OutParameter>& outs,
                                          const com::Args& args, const DispatchMapping& mapping);
  com::Variant enumerate(const VARIANT& enumerator, const DispatchMapping& mapping);
  DispatchMapping answers_of(std::string_view member);
  std::string source();

  ComPtr<IDispatch> dispatch_;
  ComPtr<IUnknown> identity_;
  std::shared_ptr<ObjectKind> kind_;
  std::mutex mutex_;
  std::shared_ptr<TypeFacts> facts_;
  // Without type information: this object's own lookups, names not found included.
  NameIds own_ids_;
};

// A handle on an IDispatch pointer (a reference of its own); null for null.
com::Dispatch wrap_dispatch(IDispatch* dispatch);
// The same for the root object of a server: roots of one `origin` (a
// ProgID) are one kind of object.
com::Dispatch wrap_dispatch(IDispatch* dispatch, const std::string& origin);
// The IDispatch behind a Windows handle, or null for a null or foreign handle.
IDispatch* dispatch_pointer(const com::Dispatch& handle);

// The ComError of a failed Invoke: the exception information for
// DISP_E_EXCEPTION, the rejected argument for DISP_E_TYPEMISMATCH and
// DISP_E_PARAMNOTFOUND (0-based from the first argument).
com::ComError invoke_error(HRESULT result, EXCEPINFO& info, UINT arg_error, UINT arg_count, const std::string& source,
                           std::string_view member);

}  // namespace win32
