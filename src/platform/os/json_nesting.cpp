// The nesting depth of JSON text, counted on its bytes.
#include "platform/os/json_nesting.hpp"

#include <algorithm>

namespace os {

// Reads the bytes once, without recursion. For {"a":[1,"]"]} the depth runs 1, 2, 1, 0 and the
// result is 2.
int json_nesting_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      // An escape covers one byte, so \" keeps the string open while \\" closes it.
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

}  // namespace os
