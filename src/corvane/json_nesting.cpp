// The nesting bound of outside JSON text, counted on its bytes.
#include "corvane/json_nesting.hpp"

#include <string>

namespace corvane {

bool json_nesting_within_bound(std::string_view text) { return json_nesting_depth(text) <= MAX_JSON_NESTING; }

std::string json_nesting_reason() { return "вложенность JSON глубже " + std::to_string(MAX_JSON_NESTING) + " уровней"; }

}  // namespace corvane
