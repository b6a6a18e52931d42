#pragma once

// One member read that tells a member the object lacks from a read that
// failed: the first is the record's null, the second an error of the record,
// so that a value lost to a failed call never passes for one KOMPAS lacks.

#include <exception>
#include <string>
#include <string_view>

#include "platform/com/dispatch.hpp"
#include "platform/com/variant.hpp"

namespace corvane::com {

// Whether `error` says the object has no such member (DISP_E_MEMBERNOTFOUND, DISP_E_UNKNOWNNAME).
bool member_absent(const std::exception& error);

// The member's value; nothing (VT_EMPTY) when the object lacks the member or
// is null; any other failure propagates.
::com::Variant read_member(const ::com::Dispatch& object, std::string_view member);

}  // namespace corvane::com
