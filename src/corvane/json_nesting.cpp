// The nesting bound of outside JSON text, counted on its bytes.
#include "corvane/json_nesting.hpp"

#include <algorithm>

namespace corvane {

int json_nesting_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '{' || c == '[')
      deepest = std::max(deepest, ++depth);
    else if (c == '}' || c == ']')
      --depth;
  }
  return deepest;
}

bool json_nesting_within_bound(std::string_view text) { return json_nesting_depth(text) <= MAX_JSON_NESTING; }

std::string json_nesting_reason() { return "вложенность JSON глубже " + std::to_string(MAX_JSON_NESTING) + " уровней"; }

}  // namespace corvane
