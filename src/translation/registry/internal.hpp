#pragma once

// Internals shared by the registry scan and the direct registry read.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace translation::registry {

using Plain = nlohmann::ordered_json;

// A member of a map, or null when the value is no map or lacks it.
const Plain& member(const Plain& map, const char* key);
// `map[key]` (a missing member is added as null), found by comparing the members as views.
Plain& slot(Plain& map, std::string_view key);
// `map.at(key)` (a missing member raises as there), found by comparing the members as views.
const Plain& required(const Plain& map, std::string_view key);
// An integer value (null, absent, or not a number read as `fallback`).
std::int64_t int_or(const Plain& value, std::int64_t fallback = 0);
// A value as text: a string itself, null "", anything else its JSON text.
std::string text_of(const Plain& value);
// The "error" text of a failure: its type name, ": " and its message.
std::string failure_text(const std::exception_ptr& error);

}  // namespace translation::registry
