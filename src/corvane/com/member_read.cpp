/*
 * Reads a property by name, turning the two HRESULTs for an absent member into an empty Variant
 * and letting other failures through.
 */
#include "corvane/com/member_read.hpp"

#include "platform/com/com_error.hpp"
#include "platform/com/hresult.hpp"

namespace corvane::com {

bool member_absent(const std::exception& error) {
  // An exception of another type carries no HRESULT to compare, so it counts as a real failure.
  const auto* failure = dynamic_cast<const ::com::ComError*>(&error);
  return failure &&
         (failure->hresult() == ::com::DISP_E_MEMBERNOTFOUND_ || failure->hresult() == ::com::DISP_E_UNKNOWNNAME_);
}

::com::Variant read_member(const ::com::Dispatch& object, std::string_view member) {
  if (!object) return ::com::Variant();
  try {
    return object.get(member);
  } catch (const std::exception& error) {
    if (member_absent(error)) return ::com::Variant();
    throw;
  }
}

}  // namespace corvane::com
