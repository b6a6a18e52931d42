#pragma once

// Pure forms of the drawing-text literal family: item signatures, command
// forms, the effective API5 item type and formatting equivalence.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gateway::display_cache {

// (item type, text) of a non-empty item.
using Segment = std::pair<std::int64_t, std::string>;
using Segments = std::vector<Segment>;

// An item as (type, Number, text).
struct ItemTriple {
  std::int64_t type = 0;
  std::int64_t number = 0;
  std::string text;
};

// The command form of a list of items ("@12~tail..."), or nullopt when its
// shape has none: after dropping leading and trailing empty literal anchors,
// pairs of a type-17 item with empty text and a type-18 item.
std::optional<std::string> _command_text_from_values(const std::vector<ItemTriple>& items);
// The API7 type that an API5 item stands for: 18 for a type-0 item whose
// bitVector has low bits 18, else its type.
std::int64_t _api5_effective_item_type(std::int64_t type, std::int64_t bit_vector);
// The non-empty items as (type, text), in order.
Segments _segment_signature(const std::vector<ItemTriple>& items);

// The API5 formatting tuple of an item: line style, type, iSNumb, fontName,
// height, ksu, color, bitVector.
struct Api5Formatting {
  std::int64_t line_style = 0;
  std::int64_t type = 0;
  std::int64_t number = 0;
  std::string font_name;
  double height = 0.0;
  double ksu = 0.0;
  std::int64_t color = 0;
  std::int64_t bit_vector = 0;
  friend bool operator==(const Api5Formatting&, const Api5Formatting&) = default;
};
// Lines of (item text, formatting).
using FormattedLines = std::vector<std::vector<std::pair<std::string, Api5Formatting>>>;

// Whether two texts show the same effective runs: the italic, bold and
// underline toggles of bitVector applied across items and lines, empty items
// left out, equal neighbours merged.
bool _equivalent_text_formatting(const FormattedLines& before, const FormattedLines& after);

// Message forms: "[(0, 'a'), (18, 'b')]" and the formatting lines.
std::string segments_repr(const Segments& segments);
std::string formatting_repr(const FormattedLines& lines);

}  // namespace gateway::display_cache
