#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "platform/com/dispatch.hpp"
#include "platform/win32/windows_api.hpp"

// Exposes a com::Dispatch (the simulator's objects, or a test object) as a
// COM automation object on the calling thread's apartment, the way an
// automation server built on DispInvoke answers: dispatch-level failures
// (unknown name, wrong access, argument count, argument type with the
// rejected argument) as Invoke's own HRESULT, every other failure as
// DISP_E_EXCEPTION with the error's code, source and description.
namespace win32_test {

// Interfaces that QueryInterface answers, by IID: the name is passed to the
// wrapped handle's query.
using InterfaceNames = std::map<std::string, IID>;

// A new reference on the automation object of `handle`; one COM object per
// wrapped object (by identity), so COM identity follows the wrapped one.
IDispatch* expose(const com::Dispatch& handle, const InterfaceNames& interfaces);

// How many by-reference out-cells (other than 32-bit integer cells) the
// exposed objects have filled so far in this process.
std::size_t filled_out_cells();

// How many GetIDsOfNames calls the exposed objects have answered so far in this process.
std::size_t name_lookups();

}  // namespace win32_test
