/*
 * Turns the loose answers of KOMPAS and the file system into values the service can compare or
 * test: folded path keys, typed COM handles and plain booleans, with refusals built in one place.
 */
#include "corvane/services/documents/document_support.hpp"

#include "corvane/text.hpp"
#include "platform/com/com_error.hpp"
#include "platform/com/hresult.hpp"
#include "platform/os/path_rules.hpp"

namespace corvane::services::detail {

namespace fs = std::filesystem;

CorvaneError refusal(std::string code, std::string message, std::string operation) {
  ErrorDetails details;
  details.operation = std::move(operation);
  return CorvaneError(std::move(code), std::move(message), false, details);
}

fs::path canonical_path(const fs::path& path) { return os::path_compare_key(os::resolve_path(path)); }

// Both sides are resolved and folded first, so two spellings of one path, such as one with ".." in
// it, compare equal.
bool same_path(const fs::path& left, const fs::path& right) { return canonical_path(left) == canonical_path(right); }

std::string folded_suffix(const fs::path& path) { return text::fold_case(os::path_text(path.extension())); }

std::string path_text(const fs::path& path) { return os::path_text(path); }

::com::Dispatch object_of(const ::com::Variant& value) {
  // A null handle instead of an exception lets callers test the result with a plain if.
  return value.is_dispatch() ? value.as_dispatch() : ::com::Dispatch();
}

::com::Dispatch cast(const ::com::Dispatch& object, std::string_view interface_name) {
  auto typed = object.cached_query(interface_name);
  if (!typed) {
    const std::string name(interface_name);
    throw ::com::ComError(::com::E_NOINTERFACE_, name, "QueryInterface(" + name + ") refused");
  }
  return typed;
}

::com::Variant read_dual(const ::com::Dispatch& object, std::string_view name) {
  return object.is_method(name) ? object.call(name) : object.get(name);
}

bool succeeded(const ::com::Variant& value) {
  // Tested first, so that nothing counts as failure without reaching to_bool.
  if (value.is_nothing()) return false;
  return value.to_bool();
}

}  // namespace corvane::services::detail
