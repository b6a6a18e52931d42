#pragma once

// The common opening of the document service's own source files: the names
// they use unqualified and the service's logger. Only those files include it.

#include <filesystem>
#include <string_view>

#include "corvane/services/documents/document_support.hpp"
#include "platform/com/dispatch.hpp"
#include "platform/com/variant.hpp"

namespace corvane::services {

namespace fs = std::filesystem;
using ::com::Dispatch;
using ::com::Variant;
using detail::canonical_path;
using detail::folded_suffix;
using detail::object_of;
using detail::path_text;
using detail::refusal;
using detail::succeeded;

namespace detail {
inline constexpr std::string_view kLogger = "corvane.services.documents";
}  // namespace detail
using detail::kLogger;

}  // namespace corvane::services
