#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::text {

// The one home of Unicode-sensitive text steps on UTF-8 strings; never use
// byte-wise std::string operations for these.

// Full Unicode case folding (ICU), so that "ДА" and "да" compare equal.
std::string fold_case(std::string_view text);
// Leading and trailing white space (Unicode) removed.
std::string trim(std::string_view text);
// Number of code points.
std::size_t code_points(std::string_view text);
// The first `count` code points.
std::string take_code_points(std::string_view text, std::size_t count);
// Every run of Unicode white space (line breaks, tabs, non-breaking and
// other spaces) as one blank, leading and trailing white space dropped.
std::string collapse_white_space(std::string_view text);
// Whether the bytes are valid UTF-8.
bool is_utf8(std::string_view text);

}  // namespace corvane::text
