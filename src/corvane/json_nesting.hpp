#pragma once

// The nesting bound of JSON text that comes from outside the process (report
// files, stored settings and style tables, stored session rows): checked on
// the bytes before any parse, so that hostile input never makes a parser, a
// copy or a destructor recurse deep.

#include <string>
#include <string_view>

#include "platform/os/json_nesting.hpp"

namespace corvane {

// The deepest nesting of arrays and objects that outside JSON may have (the
// simulated KOMPAS's document reader keeps the same bound), and the depth of
// a text counted on its bytes: src/platform/os/json_nesting.hpp.
using os::json_nesting_depth;
using os::MAX_JSON_NESTING;

// True when `text` nests no deeper than MAX_JSON_NESTING.
bool json_nesting_within_bound(std::string_view text);

// The Russian reason for text refused by the bound, for the reader's own message.
std::string json_nesting_reason();

}  // namespace corvane
