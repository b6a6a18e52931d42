/*
 * Turns lists of text items into plain values that can be compared or printed, without touching
 * any drawing. One group reduces items to a signature or a command string, another folds
 * formatting into runs and compares those, and the repr functions print both for error messages.
 * Nothing is kept between calls; the one running state is the set of italic, bold and underline
 * flags inside a single pass of effective_runs.
 */
#include "gateway/direct_writer/literal_forms.hpp"

#include <sstream>
#include <tuple>

#include "corvane/quote.hpp"

namespace gateway::display_cache {

namespace {

bool is_anchor(const ItemTriple& item) { return item.type == 0 && item.number == 0 && item.text.empty(); }

// Seventeen digits keep two different doubles apart in a message. A whole number gets ".0", so 5
// prints as "5.0", while "1e+20", "inf" and "nan" stay as they are.
std::string real_repr(double value) {
  std::ostringstream out;
  out.precision(17);
  out << value;
  std::string text = out.str();
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// One effective run: the formatting with the flags carried so far.
struct Run {
  std::int64_t line_style, type, number;
  std::string font_name;
  double height, ksu;
  std::int64_t color;
  bool italic, bold, underline;
  std::int64_t bits;
  friend bool operator==(const Run&, const Run&) = default;
};

std::vector<std::vector<Run>> effective_runs(const FormattedLines& lines) {
  bool italic = false, bold = false, underline = false;
  std::vector<std::vector<Run>> out;
  for (const auto& line : lines) {
    std::vector<Run> runs;
    for (const auto& [text, f] : line) {
      // Toggles are read before the empty-text check, so an empty item still switches the style of
      // what follows. The flags also outlive the line, and off wins when both bits of a pair are
      // set.
      const auto bits = f.bit_vector;
      if (bits & 64) italic = true;
      if (bits & 128) italic = false;
      if (bits & 256) bold = true;
      if (bits & 512) bold = false;
      if (bits & 1024) underline = true;
      if (bits & 2048) underline = false;
      if (text.empty()) continue;
      Run run{f.line_style,
              f.type,
              f.number,
              f.font_name,
              f.height,
              f.ksu,
              f.color,
              italic,
              bold,
              underline,
              bits & ~static_cast<std::int64_t>(0x1FC0)};
      if (runs.empty() || !(runs.back() == run)) runs.push_back(run);
    }
    out.push_back(std::move(runs));
  }
  return out;
}

}  // namespace

std::optional<std::string> _command_text_from_values(const std::vector<ItemTriple>& items) {
  std::size_t first = 0;
  std::size_t last = items.size();
  while (first < last && is_anchor(items[first])) ++first;
  while (last > first && is_anchor(items[last - 1])) --last;
  // An empty list, or one of anchors alone, passes and yields "" rather than nullopt. An anchor
  // between two pairs is not trimmed and makes the shape fail.
  if ((last - first) % 2 != 0) return std::nullopt;
  std::string form;
  for (std::size_t i = first; i < last; i += 2) {
    if (items[i].type != 17 || !items[i].text.empty() || items[i + 1].type != 18) return std::nullopt;
    form += "@" + std::to_string(items[i].number) + "~" + items[i + 1].text;
  }
  return form;
}

// For example, type 0 with bits 82 gives 82 & 63 = 18 and so counts as 18.
std::int64_t _api5_effective_item_type(std::int64_t type, std::int64_t bit_vector) {
  return type == 0 && (bit_vector & 63) == 18 ? 18 : type;
}

Segments _segment_signature(const std::vector<ItemTriple>& items) {
  Segments out;
  for (const auto& item : items) {
    if (!item.text.empty()) out.emplace_back(item.type, item.text);
  }
  return out;
}

bool _equivalent_text_formatting(const FormattedLines& before, const FormattedLines& after) {
  return effective_runs(before) == effective_runs(after);
}

std::string segments_repr(const Segments& segments) {
  std::string out = "[";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    out += (i ? ", (" : "(") + std::to_string(segments[i].first) + ", " + corvane::quoted(segments[i].second) + ")";
  }
  return out + "]";
}

std::string formatting_repr(const FormattedLines& lines) {
  std::string out = "[";
  for (std::size_t l = 0; l < lines.size(); ++l) {
    out += l ? ", [" : "[";
    for (std::size_t i = 0; i < lines[l].size(); ++i) {
      const auto& [text, f] = lines[l][i];
      out += (i ? ", (" : "(") + corvane::quoted(text) + ", (" + std::to_string(f.line_style) + ", " +
             std::to_string(f.type) + ", " + std::to_string(f.number) + ", " + corvane::quoted(f.font_name) + ", " +
             real_repr(f.height) + ", " + real_repr(f.ksu) + ", " + std::to_string(f.color) + ", " +
             std::to_string(f.bit_vector) + "))";
    }
    out += "]";
  }
  return out + "]";
}

}  // namespace gateway::display_cache
