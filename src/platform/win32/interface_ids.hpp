#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/win32/windows_api.hpp"

namespace win32 {

struct InterfaceId {
  IID iid;
  // True when the interface's own pointer is an IDispatch (a dispinterface
  // or a dual interface); otherwise the object's IDispatch is used.
  bool dispatchable;
};

// Interface names known to this process: IUnknown and IDispatch, and every
// interface of the type libraries loaded through the runtime or met as the
// type information of an object.
void register_type_library(ITypeLib* library);
std::optional<InterfaceId> find_interface(std::string_view name);

// The name of a type (its documentation name), or "".
std::string type_name(ITypeInfo* info);

}  // namespace win32
