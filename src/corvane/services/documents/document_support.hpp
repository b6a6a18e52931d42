#pragma once

// Small helpers shared by the document service's source files.

#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/errors.hpp"
#include "platform/com/com_error.hpp"
#include "platform/com/dispatch.hpp"
#include "platform/com/variant.hpp"

namespace corvane::services::detail {

// A CorvaneError whose details name `operation`.
CorvaneError refusal(std::string code, std::string message, std::string operation);

// The path resolved (it need not exist) in the form by which the platform
// compares paths (case-folded where the file system folds case).
std::filesystem::path canonical_path(const std::filesystem::path& path);
bool same_path(const std::filesystem::path& left, const std::filesystem::path& right);
// The suffix, case-folded (".spw").
std::string folded_suffix(const std::filesystem::path& path);
std::string path_text(const std::filesystem::path& path);

// The object of a result, or a null handle for anything else.
::com::Dispatch object_of(const ::com::Variant& value);
// The interface cast of an object; ComError E_NOINTERFACE when refused.
::com::Dispatch cast(const ::com::Dispatch& object, std::string_view interface_name);
// A member that KOMPAS presents either as a property or as a method.
::com::Variant read_dual(const ::com::Dispatch& object, std::string_view name);
// Runs `body`; a COM failure that escapes it becomes from_com(operation, ...),
// so that no caller ever gets a bare COM error without a code.
template <class Body>
auto com_failures_mapped(std::string_view operation, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const ::com::ComError& error) {
    throw CorvaneError::from_com(operation, error);
  }
}

// A KOMPAS success flag: false, 0 or nothing count as failure.
bool succeeded(const ::com::Variant& value);

}  // namespace corvane::services::detail
