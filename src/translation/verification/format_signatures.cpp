// Format signatures, visible runs and the three line-change tests.
#include "translation/verification/format_signatures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/services/drawing_content/drawing_content_values.hpp"

namespace translation::verification {

namespace {

// The value, reference and count keys that value-free forms leave out.
bool is_value_key(std::string_view key) {
  switch (key.size()) {
    case 5: return key == "value";
    case 9: return key == "reference";
    case 10: return key == "item_count";
    case 11: return key == "plain_value";
    case 14: return key == "cell_reference" || key == "scan_reference";
    case 15: return key == "reference_delta";
    case 17: return key == "source_char_count";
    case 18: return key == "reopened_reference";
    case 19: return key == "returned_char_count" || key == "returned_item_count";
    case 20: return key == "scan_table_reference";
    case 24: return key == "reopened_table_reference";
    default: return false;
  }
}

const Plain& null_value() {
  static const Plain null = nullptr;
  return null;
}

const Plain& at(const Plain& map, const char* key) {
  if (!map.is_object()) return null_value();
  auto it = map.find(key);
  return it == map.end() ? null_value() : *it;
}

Plain without(Plain map, std::initializer_list<const char*> keys) {
  if (map.is_object())
    for (const char* key : keys) map.erase(key);
  return map;
}

std::int64_t int_or_zero(const Plain& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  return 0;
}

constexpr std::int64_t STYLE_BITS = 64 | 128 | 256 | 512 | 1024 | 2048 | 4096;

// The italic, bold and underline state that a text's bit vectors carry from item to item.
struct StyleState {
  bool italic = false, bold = false, underline = false;
  void apply(std::int64_t bits) {
    // The setting bit goes first: an item with both ends with the style cleared.
    if (bits & 64) italic = true;
    if (bits & 128) italic = false;
    if (bits & 256) bold = true;
    if (bits & 512) bold = false;
    if (bits & 1024) underline = true;
    if (bits & 2048) underline = false;
  }
  void put(Plain& run, std::int64_t bits) const {
    run["italic"] = italic;
    run["bold"] = bold;
    run["underline"] = underline;
    run["other_bit_vector"] = bits & ~STYLE_BITS;
  }
};

std::string text_of(const Plain& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// The value-free copy of a map without the `skip` keys as well: built from the
// members kept, so that nothing left out is copied.
Plain stripped_except(const Plain& map, std::initializer_list<std::string_view> skip) {
  Plain out = corvane::object_with_room(map.size());
  for (auto it = map.begin(); it != map.end(); ++it) {
    const std::string& key = it.key();
    if (is_value_key(key) || std::find(skip.begin(), skip.end(), key) != skip.end()) continue;
    corvane::services::drawing::put(out, key, _without_values(it.value()));
  }
  return out;
}

// The value-free copy of a text shaped {lines: [{items: [...]}, ...]} whose
// items arrays `runs` turns into the runs of that line (value-free already).
template <class Runs>
Plain with_line_runs(const Plain& text, Runs&& runs) {
  Plain out = corvane::object_with_room(text.size());
  for (auto it = text.begin(); it != text.end(); ++it) {
    const std::string& key = it.key();
    if (is_value_key(key)) continue;
    if (key != "lines") {
      corvane::services::drawing::put(out, key, _without_values(it.value()));
      continue;
    }
    Plain lines = Plain::array();
    lines.get_ref<Plain::array_t&>().reserve(it.value().size());
    for (const auto& line : it.value()) {
      if (!line.is_object() || !at(line, "items").is_array()) {
        lines.push_back(_without_values(line));
        continue;
      }
      Plain line_out = corvane::object_with_room(line.size());
      for (auto member = line.begin(); member != line.end(); ++member) {
        if (is_value_key(member.key())) continue;
        corvane::services::drawing::put(
            line_out, member.key(), member.key() == "items" ? runs(member.value()) : _without_values(member.value()));
      }
      lines.push_back(std::move(line_out));
    }
    corvane::services::drawing::put(out, key, std::move(lines));
  }
  return out;
}

// The visible runs of items that carry `bit_vector`, the style state carried
// on from the items before; `skip` names the keys a run leaves out.
Plain visible_item_runs(const std::vector<const Plain*>& items, StyleState& state,
                        std::initializer_list<std::string_view> skip) {
  Plain runs = Plain::array();
  for (const Plain* each : items) {
    const Plain& item = *each;
    const std::int64_t bits = int_or_zero(at(item, "bit_vector"));
    state.apply(bits);
    if (text_of(at(item, "value")).empty()) continue;  // an empty item only moves the state
    Plain run = stripped_except(item, skip);
    state.put(run, bits);
    if (!runs.empty() && runs.back() == run) continue;
    runs.push_back(std::move(run));
  }
  return runs;
}

// The visible runs of a text shaped {lines: [{items: [...]}, ...]}.
Plain visible_runs(const Plain& text) {
  if (!text.is_object()) return text;
  if (!at(text, "lines").is_array()) return _without_values(text);
  StyleState state;
  std::vector<const Plain*> items;
  return with_line_runs(text, [&](const Plain& line_items) {
    items.clear();
    for (const auto& item : line_items) items.push_back(&item);
    return visible_item_runs(items, state, {"value", "bit_vector", "item_index"});
  });
}

// The visible runs of a row's formatting entries, read as a text of lines:
// consecutive entries of one line index make one line.
Plain entries_visible_runs(const Plain& entries) {
  Plain lines = Plain::array();
  if (entries.is_array()) {
    StyleState state;
    const Plain* line_index = nullptr;  // of the line being gathered
    std::vector<const Plain*> items;    // the line's entries, read in place
    auto close_line = [&] {
      if (!line_index) return;
      lines.back()["items"] =
          visible_item_runs(items, state, {"line_index", "line_style", "value", "bit_vector", "item_index"});
      items.clear();
    };
    for (const auto& entry : entries) {
      if (!entry.is_object() || !entry.contains("item_index")) continue;
      const Plain& index = at(entry, "line_index");
      if (!line_index || *line_index != index) {
        close_line();
        line_index = &index;
        Plain line = corvane::object_with_room(3);
        corvane::services::drawing::put(line, "line_index", _without_values(index));
        corvane::services::drawing::put(line, "style", _without_values(at(entry, "line_style")));
        corvane::services::drawing::put(line, "items", Plain::array());
        lines.push_back(std::move(line));
      }
      items.push_back(&entry);
    }
    close_line();
  }
  Plain out = corvane::object_with_room(1);
  corvane::services::drawing::put(out, "lines", std::move(lines));
  return out;
}

Plain position_triple(const Plain& position) {
  Plain out = Plain::array();
  for (const char* key : {"x", "y", "angle"}) {
    const Plain& value = at(position, key);
    out.push_back(value.is_number() ? Plain(_round_float(value.get<double>())) : Plain(nullptr));
  }
  return out;
}

// The item formats of an API5 text signature: every item with a value, its
// line's style and the style state carried to it.
Plain item_formats(const Plain& signature) {
  Plain formats = Plain::array();
  StyleState state;
  for (const auto& line : at(signature, "lines")) {
    for (const auto& item : at(line, "items")) {
      const std::int64_t bits = int_or_zero(at(item, "bit_vector"));
      state.apply(bits);
      if (text_of(at(item, "value")).empty()) continue;
      Plain format = Plain::object();
      format["line_style"] = at(line, "style");
      for (const char* key : {"type", "number", "font_name", "height", "narrowing", "color"})
        format[key] = at(item, key);
      state.put(format, bits);
      formats.push_back(_without_values(format));
    }
  }
  return formats;
}

}  // namespace

double _round_float(double value) {
  if (!std::isfinite(value)) return value;
  // A multiple of 2^-8 (every whole number among them) has at most eight decimals, which print and read back
  // exactly: the common heights, widths and positions need no text round trip.
  const double scaled = value * 256.0;
  if (std::trunc(scaled) == scaled) return value == 0.0 ? 0.0 : value;  // -0.0 reads as 0.0
  // printf rounds the exact binary value (ties to even); reading the digits back gives the nearest double.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.8f", value);
  const double rounded = std::strtod(buffer, nullptr);
  return rounded == 0.0 ? 0.0 : rounded;  // -0.0 reads as 0.0
}

Plain _without_values(const Plain& value) {
  if (value.is_object()) {
    Plain out = corvane::object_with_room(value.size());
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!is_value_key(it.key())) corvane::services::drawing::put(out, it.key(), _without_values(it.value()));
    return out;
  }
  if (value.is_array()) {
    Plain out = Plain::array();
    out.get_ref<Plain::array_t&>().reserve(value.size());
    for (const auto& element : value) out.push_back(_without_values(element));
    return out;
  }
  if (value.is_number_float()) return _round_float(value.get<double>());
  return value;
}

Plain _without_values_except(const Plain& value, std::initializer_list<std::string_view> skip) {
  return value.is_object() ? stripped_except(value, skip) : _without_values(value);
}

bool _equal_without_values(const Plain& a, const Plain& b) {
  if (a.is_object() || b.is_object()) {
    if (!a.is_object() || !b.is_object()) return false;
    auto ia = a.begin(), ib = b.begin();
    for (;;) {
      while (ia != a.end() && is_value_key(ia.key())) ++ia;
      while (ib != b.end() && is_value_key(ib.key())) ++ib;
      if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
      if (ia.key() != ib.key() || !_equal_without_values(ia.value(), ib.value())) return false;
      ++ia;
      ++ib;
    }
  }
  if (a.is_array() || b.is_array()) {
    if (!a.is_array() || !b.is_array() || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!_equal_without_values(a[i], b[i])) return false;
    return true;
  }
  if (!a.is_number_float() && !b.is_number_float()) return a == b;
  // Scalars: a float compares as it is rounded.
  const Plain rounded_a = a.is_number_float() ? Plain(_round_float(a.get<double>())) : Plain();
  const Plain rounded_b = b.is_number_float() ? Plain(_round_float(b.get<double>())) : Plain();
  return (a.is_number_float() ? rounded_a : a) == (b.is_number_float() ? rounded_b : b);
}

Plain _table_text_signature(const Plain& text, bool preserve_ranges) {
  if (!text.is_object() || !at(text, "lines").is_array()) return _without_values(text);
  // A run keeps its value-free form, to compare with the run before it, and its text.
  struct Run {
    Plain stripped;
    std::string value;
  };
  std::vector<Run> runs;
  return with_line_runs(text, [&](const Plain& items) {
    runs.clear();
    bool previous_plain = false;
    for (const auto& item : items) {
      if (!item.is_object()) continue;
      const Plain& type = at(item, "item_type");
      const bool plain = type.is_null() || (type.is_number() && type.get<double>() == 0);
      const Plain& value = at(item, "value");
      if (plain && text_of(value).empty()) continue;
      Plain stripped =
          plain ? stripped_except(item, {"item_index", "new_line"}) : stripped_except(item, {"item_index"});
      if (plain && previous_plain && stripped == runs.back().stripped) {
        runs.back().value += text_of(value);
        continue;
      }
      runs.push_back(Run{std::move(stripped), text_of(value)});
      previous_plain = plain;
    }
    Plain out = Plain::array();
    out.get_ref<Plain::array_t&>().reserve(runs.size());
    for (auto& run : runs) {
      if (preserve_ranges) run.stripped["visible_text"] = std::move(run.value);
      out.push_back(std::move(run.stripped));
    }
    return out;
  });
}

bool has_api5_text(const Plain& item) {
  const Plain& signature = at(at(item, "direct_com"), "api5_text");
  return signature.is_object() && at(signature, "available") == true;
}

Plain _format_signature(const Plain& item, bool use_api5) {
  const std::string kind = text_of(at(item, "kind"));
  const Plain& raw = at(item, "kompas_raw");
  if (kind == "drawing_text") {
    Plain object = corvane::object_with_room(9);
    for (const char* key : {"drawing_object_type", "layer_number", "valid", "height", "allocation", "horizontal_format",
                            "vertical_format", "mirror_symmetry", "is_text_mark"})
      corvane::services::drawing::put(object, key, _without_values(at(raw, key)));
    Plain signature = corvane::object_with_room(2);
    corvane::services::drawing::put(signature, "object", std::move(object));
    corvane::services::drawing::put(signature, "text",
                                    use_api5 && has_api5_text(item)
                                        ? visible_runs(at(at(item, "direct_com"), "api5_text"))
                                        : entries_visible_runs(at(item, "formatting")));
    return signature;
  }
  if (kind == "table_cell") {
    static const Plain no_text = Plain::object();
    const Plain& cell = at(raw, "cell");
    const Plain& nested = at(cell, "nested_text");
    const Plain& own = at(cell, "text");
    // Chosen where they stand: a conditional of a value and a temporary would copy the text.
    const Plain* source = nested.is_object() ? &nested : own.is_object() ? &own : &no_text;
    const Plain& effective = at(at(item, "direct_com"), "effective_text");
    return Plain{{"row", at(cell, "row")},
                 {"column", at(cell, "column")},
                 {"text", _table_text_signature(*source)},
                 {"effective_text", effective.is_object() ? _table_text_signature(effective) : Plain(nullptr)}};
  }
  if (kind == "stamp" || kind == "stamp_cell") {
    Plain signature = raw.is_object() ? _without_values(raw) : Plain::object();
    // The stamp write proves text only: the cell's own IText shows lost fonts.
    const Plain& stamp_text = at(at(item, "direct_com"), "stamp_text");
    signature["stamp_text"] = stamp_text.is_object() ? _table_text_signature(stamp_text) : Plain(nullptr);
    return signature;
  }
  const Plain& formatting = at(item, "formatting");
  return formatting.is_null() ? Plain::array() : _without_values(formatting);
}

bool _drawing_line_change_format_compatible(const Plain& before, const Plain& after) {
  const Plain& raw_before = at(before, "kompas_raw");
  const Plain& raw_after = at(after, "kompas_raw");
  for (const char* key : {"drawing_object_type", "layer_number", "valid", "allocation", "horizontal_format",
                          "vertical_format", "mirror_symmetry", "is_text_mark"})
    if (!_equal_without_values(at(raw_before, key), at(raw_after, key))) return false;
  if (position_triple(at(raw_before, "position")) != position_triple(at(raw_after, "position"))) return false;
  if (!has_api5_text(before) || !has_api5_text(after)) return false;
  const Plain& signature_before = before.at("direct_com").at("api5_text");
  const Plain& signature_after = after.at("direct_com").at("api5_text");
  if (at(signature_before, "alignment") != at(signature_after, "alignment")) return false;
  const Plain formats_before = item_formats(signature_before);
  const Plain formats_after = item_formats(signature_after);
  if (formats_before.empty() || formats_after.empty()) return false;
  for (const auto& format : formats_after)
    if (format != formats_before.front()) return false;
  return true;
}

bool _stamp_line_change_format_compatible(const Plain& before, const Plain& after) {
  const Plain sig_before = _format_signature(before);
  const Plain sig_after = _format_signature(after);
  if (!at(sig_before, "lines").is_array() || !at(sig_after, "lines").is_array()) return false;
  if (without(sig_before, {"lines", "stamp_text"}) != without(sig_after, {"lines", "stamp_text"})) return false;
  if (sig_before.at("lines").empty() || sig_after.at("lines").empty()) return false;
  const Plain first = without(sig_before.at("lines").front(), {"index"});
  if (first.empty()) return false;
  for (const Plain* lines : {&sig_before.at("lines"), &sig_after.at("lines")})
    for (const auto& line : *lines)
      if (without(line, {"index"}) != first) return false;
  // Both texts of the cell itself must keep one uniform line format as well.
  return _uniform_table_text_format(at(sig_before, "stamp_text"), at(sig_after, "stamp_text"));
}

bool _table_line_change_format_compatible(const Plain& before, const Plain& after) {
  const Plain sig_before = _format_signature(before);
  const Plain sig_after = _format_signature(after);
  if (at(sig_before, "row") != at(sig_after, "row") || at(sig_before, "column") != at(sig_after, "column"))
    return false;
  if (!at(sig_before, "effective_text").is_null() || !at(sig_after, "effective_text").is_null())
    if (!_uniform_table_text_format(at(sig_before, "effective_text"), at(sig_after, "effective_text"))) return false;
  return _uniform_table_text_format(at(sig_before, "text"), at(sig_after, "text"));
}

bool _uniform_table_text_format(const Plain& before_text, const Plain& after_text) {
  if (!before_text.is_object() || !after_text.is_object()) return false;
  const auto frame = [](const Plain& text) {
    return without(text, {"lines", "line_count", "source_line_count", "returned_line_count"});
  };
  if (frame(before_text) != frame(after_text)) return false;
  const Plain& lines_before = at(before_text, "lines");
  const Plain& lines_after = at(after_text, "lines");
  if (!lines_before.is_array() || !lines_after.is_array() || lines_before.empty() || lines_after.empty()) return false;
  const Plain* expected = nullptr;
  for (const auto& line : lines_before)
    if (at(line, "items").is_array() && !line.at("items").empty()) {
      expected = &line;
      break;
    }
  if (!expected) return false;
  const Plain format = without(*expected, {"index", "line_index"});
  for (const Plain* lines : {&lines_before, &lines_after})
    for (const auto& line : *lines) {
      const Plain shape = without(line, {"index", "line_index"});
      const bool has_items = at(line, "items").is_array() && !line.at("items").empty();
      if (has_items ? shape != format : without(shape, {"items"}) != without(format, {"items"})) return false;
    }
  return true;
}

}  // namespace translation::verification
