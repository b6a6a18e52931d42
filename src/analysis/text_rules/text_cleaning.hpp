// White-space normalisation, invisible layout commands and sentence parts of KOMPAS texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace analysis {

// The KOMPAS layout command that is not drawn.
inline constexpr std::string_view KOMPAS_INVISIBLE_LAYOUT_COMMAND = "$|";

// Without `preserve_lines`: the text's white-space runs collapsed to one blank,
// no outer white space. With it: outer white space removed, every line (at
// every line boundary) trimmed, lines joined by LF; runs inside a line and
// empty lines stay. KOMPAS commands are left as they are.
std::string clean_kompas_text(std::string_view text, bool preserve_lines = false);

// The text with every "$|" removed: the visible part that classifies a text.
std::string without_invisible_layout_commands(std::string_view text);

// The text cut after every ".", "!" or "?" (a "." between two digits does not
// cut); a remainder is a part only when it is not blank. Parts keep their white space.
std::vector<std::string> split_sentence_parts(std::string_view text);

}  // namespace analysis
