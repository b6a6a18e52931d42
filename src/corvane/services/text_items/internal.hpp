#pragma once

// Internals of the literal text-item rewrite, shared with its tests.

#include <string>
#include <string_view>
#include <vector>

#include "platform/com/dispatch.hpp"
#include "platform/com/variant.hpp"

namespace corvane::services::text_items::detail {

// A member read that gives nothing on any failure (no unwrapping).
::com::Variant safe(const ::com::Dispatch& object, const std::string& member);
// A COM array as a list: nothing or false empty; an array its non-null
// elements; otherwise the value's own enumeration, or the value alone.
std::vector<::com::Variant> variant_items(const ::com::Variant& value);
// The lines or items of an owner: the `plural` list when it holds Count
// elements (or Count is 0), else the `singular` accessor with base 0, then 1;
// "structured_text_enumeration_failed" when both fail.
std::vector<::com::Dispatch> indexed_items(const ::com::Dispatch& owner, const std::string& plural,
                                           const std::string& singular);
// The lines of a text after CR LF and then lone CR became LF; "" is one empty line.
std::vector<std::string> logical_lines(std::string_view value);
// The text format signature: per line its paragraph members and per item its
// members and ITextFont state, as compact JSON with sorted keys; no texts.
std::string format_signature(const std::vector<::com::Dispatch>& lines);

}  // namespace corvane::services::text_items::detail
