#pragma once

// The nesting bound of JSON text that comes from outside the process (report
// files, stored settings and style tables, stored session rows): checked on
// the bytes before any parse, so that hostile input never makes a parser, a
// copy or a destructor recurse deep.

#include <string>
#include <string_view>

namespace corvane {

// The deepest nesting of arrays and objects that outside JSON may have (the
// simulated KOMPAS's document reader keeps the same bound).
inline constexpr int MAX_JSON_NESTING = 64;

// The deepest nesting of arrays and objects in `text`, brackets inside
// strings (escapes included) not counted. Text that is not JSON gives some
// depth too; the parse refuses it afterwards.
int json_nesting_depth(std::string_view text);

// True when `text` nests no deeper than MAX_JSON_NESTING.
bool json_nesting_within_bound(std::string_view text);

// The Russian reason for text refused by the bound, for the reader's own message.
std::string json_nesting_reason();

}  // namespace corvane
