// The dictionary rules: the dictionary key, templates, the translation of one text, output paths.
#pragma once

#include <string>
#include <string_view>

namespace translation {

// The dictionary key of a text: line endings unified to LF, case folded, "ё"
// read as "е", outer white space removed, every line trimmed with its runs of
// white space collapsed to one blank; line breaks, empty lines and
// punctuation stay.
std::string normalized_phrase(std::string_view text);

}  // namespace translation
