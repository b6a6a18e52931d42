#pragma once

// Internals shared by the corpus pairing's sources.

#include <QRegularExpression>
#include <cstdint>
#include <string>
#include <string_view>

#include "translation/corpus/corpus_pairing.hpp"

namespace translation::corpus {

// A pattern of this module, compiled once per pattern text.
const QRegularExpression& pattern(std::string_view text, bool ignore_case = false);
bool contains(std::string_view pattern_text, std::string_view text);

// An item's field as text: a string itself, absent or null "", anything else its JSON text.
std::string field_text(const Plain& item, const char* key);
// An item's sheet: an integer, 0 when absent or not an integer.
std::int64_t item_sheet(const Plain& item);

}  // namespace translation::corpus
