#pragma once

// Private helpers of the drawing content service's guarded text writes.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvane/services/drawing_content/drawing_content_values.hpp"
#include "corvane/services/drawing_content/drawing_text_record.hpp"
#include "platform/com/dispatch.hpp"
#include "platform/com/variant.hpp"

namespace corvane::services::drawing {

// A success flag that counts as failed only on an explicit false.
inline bool explicit_false(const ::com::Variant& value) {
  auto plain = variant_value(value);
  return plain.type() == ::com::VarType::boolean && !plain.as_bool();
}

// Parts joined by "; ", as the rollback messages list them.
std::string joined_failures(const std::vector<std::string>& parts);

// Whether the drawing text record of `text` (read with `owner_view`) reports hypertext.
bool contains_hypertext(const TextRecordReader& reader, const ::com::Dispatch& text, const ::com::Dispatch& owner_view);

// The whole-text form that the technical requirements are compared in after
// KOMPAS re-flowed them: line endings unified, white space runs as one blank.
std::string technical_demand_readback_key(const std::string& text);

}  // namespace corvane::services::drawing
