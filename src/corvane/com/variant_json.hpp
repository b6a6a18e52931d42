#pragma once

// The plain JSON of a scalar COM value, which every reader of KOMPAS values
// renders alike; arrays, objects and by-reference cells each reader renders
// its own way.

#include <nlohmann/json.hpp>
#include <optional>

#include "platform/com/variant.hpp"

namespace corvane::com {

// Empty and null as null, a flag, a 32- or 64-bit integer, a real, a text;
// nothing for any other value.
template <typename JsonValue = nlohmann::ordered_json>
std::optional<JsonValue> scalar_json(const ::com::Variant& value) {
  switch (value.type()) {
    case ::com::VarType::empty:
    case ::com::VarType::null: return JsonValue(nullptr);
    case ::com::VarType::boolean: return JsonValue(value.as_bool());
    case ::com::VarType::i4: return JsonValue(value.as_i4());
    case ::com::VarType::i8: return JsonValue(value.as_i8());
    case ::com::VarType::r8: return JsonValue(value.as_r8());
    case ::com::VarType::bstr: return JsonValue(value.as_string());
    default: return std::nullopt;
  }
}

}  // namespace corvane::com
