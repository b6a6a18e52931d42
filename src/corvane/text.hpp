#pragma once

#include <QRegularExpression>
#include <QString>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::text {

// The one home of Unicode-sensitive text steps on UTF-8 strings; never use
// byte-wise std::string operations for these. Text that is not valid UTF-8 is
// read with U+FFFD in place of each bad sequence, never refused.

// Full Unicode case folding (ICU), so that "ДА" and "да" compare equal.
std::string fold_case(std::string_view text);
// Leading and trailing white space (is_white_space) removed.
std::string trim(std::string_view text);
// As trim, the part of `text` that stands without its white space (no copy).
std::string_view trim_view(std::string_view text);
// Number of code points.
std::size_t code_points(std::string_view text);
// The first `count` code points.
std::string take_code_points(std::string_view text, std::size_t count);
// Whether the bytes are valid UTF-8.
bool is_utf8(std::string_view text);

// The one white-space predicate of every text rule: blanks, tabs, line
// breaks, the no-break space, the other Unicode spaces and the separators
// U+001C to U+001F (as the text rules' line boundaries count them).
bool is_white_space(char32_t c);
// The line boundaries of every text rule: LF, CR, VT, FF, U+001C, U+001D,
// U+001E, U+0085, U+2028, U+2029 (CR LF counts as one boundary).
bool is_line_boundary(char32_t c);
// The white space of is_white_space as the body of a regular-expression class.
extern const char* const WHITE_SPACE_CLASS_BODY;

// CR LF, then every remaining CR, replaced by LF.
std::string unify_line_endings(std::string_view text);
// Folded case with every "ё" read as "е": the phrase key of a text.
std::string phrase_key(std::string_view text);
// The text split at every run of white space, empty pieces dropped, joined by one blank.
std::string collapse_white_space(std::string_view text);
// collapse_white_space(text) appended to `out`.
void append_collapsed_white_space(std::string& out, std::string_view text);
// The text cut at every line boundary (CR LF as one); no boundary gives one line.
std::vector<std::string> split_lines(std::string_view text);
// Whether any code point is white space.
bool has_white_space(std::string_view text);
// The code points of a text (bad sequences as U+FFFD).
std::u32string to_u32(std::string_view text);
std::string from_u32(std::u32string_view text);

QString to_qstring(std::string_view text);
std::string from_qstring(const QString& text);

// A pattern compiled with Unicode properties, so that \d is any decimal digit
// and ranges are code points; every \s of the pattern, inside a class or not,
// is replaced by the white space of is_white_space, so that patterns and
// predicate agree.
QRegularExpression unicode_regex(std::string_view pattern, bool ignore_case = false);

}  // namespace corvane::text
