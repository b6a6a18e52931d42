#pragma once

// The nesting depth of JSON text, counted on its bytes before any parse, so
// that hostile input never makes a parser, a copy or a destructor recurse
// deep. The back-end's readers of outside JSON and the simulated KOMPAS's
// document reader keep one bound.

#include <string_view>

namespace os {

// The deepest nesting of arrays and objects that outside JSON may have.
inline constexpr int MAX_JSON_NESTING = 64;

// The deepest nesting of arrays and objects in `text`, brackets inside
// strings (escapes included) not counted. Text that is not JSON gives some
// depth too; the parse refuses it afterwards.
int json_nesting_depth(std::string_view text);

}  // namespace os
