#pragma once

// Projection of a translated table-cell line onto the cell line's existing
// items, so that only literal text changes and every command item keeps its
// place. Pure: reads no KOMPAS object. Translation calls it while it plans.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gateway::display_cache {

// One item of a line as (item type, Number, text); translation may pass
// (type, text) pairs, which count as number 0.
struct ItemValue {
  std::int32_t item_type = 0;
  std::int32_t number = 0;
  std::string text;
};

// The text every item must get so that the line reads `target_line`, in the
// order of `item_values`; RuntimeError when that cannot be done unambiguously.
std::vector<std::string> _line_literal_target(std::string_view source_line, std::string_view target_line,
                                              const std::vector<ItemValue>& item_values);

// The len(atoms) + 1 pieces of `text` around the atoms, placed in order without
// overlap; RuntimeError unless exactly one placement exists.
std::vector<std::string> _unique_command_partition(std::string_view text, const std::vector<std::string>& atoms);

// `target` cut into one piece per source value at the boundaries that the
// longest matching blocks carry over; RuntimeError when a boundary maps to
// none or several positions.
std::vector<std::string> _unique_literal_partition(const std::vector<std::string>& source_values,
                                                   std::string_view target);

// A matching block of two code-point sequences: a[a_start, a_start + size) == b[b_start, b_start + size).
struct MatchingBlock {
  std::size_t a_start = 0;
  std::size_t b_start = 0;
  std::size_t size = 0;
  friend bool operator==(const MatchingBlock&, const MatchingBlock&) = default;
};

// The longest-matching-block comparison (Ratcliff-Obershelp without junk
// heuristics): blocks sorted, adjoining ones merged, no empty blocks.
std::vector<MatchingBlock> matching_blocks(const std::u32string& a, const std::u32string& b);

}  // namespace gateway::display_cache
