#pragma once

// Keeps the paragraph and font layout of a KOMPAS text when the whole text is
// rewritten: capture per line, derive for a new text, write and prove.

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/dispatch.hpp"

namespace corvane::services::specification_text {

using Json = nlohmann::ordered_json;
using Sequence = std::function<std::vector<::com::Dispatch>(const ::com::Variant&)>;

inline constexpr std::array<std::string_view, 5> LINE_PROPERTIES{"Align", "Step", "LeftEdge", "RightEdge",
                                                                 "IndentedLine"};
inline constexpr std::array<std::string_view, 8> FONT_PROPERTIES{"FontName", "Height", "WidthFactor", "Color",
                                                                 "Bold",     "Italic", "Underline",   "TextLineStep"};

// One entry per line: the line properties and `font` (of its first non-blank
// item, null without one). ArgumentError for a line whose non-blank items differ in font.
Json line_layout(const ::com::Dispatch& text, const Sequence& sequence);
// The layout of a new text: entry i copies source entry min(i, last).
Json translated_layout(const Json& layout, const std::string& value);
// Writes the text and its style (masked with 32767) and, with a layout,
// restores and proves it.
void write_text(const ::com::Dispatch& text, const std::string& value, std::int64_t style, const Json& layout,
                const Sequence& sequence);

}  // namespace corvane::services::specification_text
