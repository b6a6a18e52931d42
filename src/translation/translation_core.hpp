// The dictionary rules: the dictionary key, templates, the translation of one text, output paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace translation {

// The dictionary key of a text: line endings unified to LF, case folded, "ё"
// read as "е", outer white space removed, every line trimmed with its runs of
// white space collapsed to one blank; line breaks, empty lines and
// punctuation stay.
std::string normalized_phrase(std::string_view text);

// Raises ArgumentError with a Russian message when source and target are not
// a valid template pair; missing target fields pass with the flag.
void validate_template_pair(std::string_view source, std::string_view target,
                            bool allow_missing_target_fields = false);

// True when the text equals a source by key or matches a source template.
bool matches_dictionary_source(std::string_view text, const std::vector<std::string>& sources);

}  // namespace translation
