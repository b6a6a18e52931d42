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
#include "translation/verification/internal.hpp"

namespace translation::verification {

namespace {

using detail::is_value_key;
using detail::StyleState;

using detail::at;

// The map arrives by value, so the erasing touches a copy and the caller's signature stays whole.
// Anything that is not an object comes back as it was, which lets callers compare two results
// without checking their type first.
Plain without(Plain map, std::initializer_list<const char*> keys) {
  if (map.is_object())
    for (const char* key : keys) map.erase(key);
  return map;
}

// A float is cut toward zero, so 12.9 gives 12 and -12.9 gives -12; null, text and every other
// kind count as 0, which for a bit vector means no bits set.
std::int64_t int_or_zero(const Plain& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  return 0;
}

std::string text_of(const Plain& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// The value-free copy of a map without the `skip` keys as well: built from the
// members kept, so that nothing left out is copied.
Plain stripped_except(const Plain& map, std::initializer_list<std::string_view> skip) {
  Plain out = corvane::object_with_room(map.size());
  for (auto it = map.begin(); it != map.end(); ++it) {
    const std::string& key = it.key();
    // The skip list holds for this level only: nested maps go through _without_values, where a
    // member of the same name is kept.
    if (is_value_key(key) || std::find(skip.begin(), skip.end(), key) != skip.end()) continue;
    corvane::services::drawing::put(out, key, _without_values(it.value()));
  }
  return out;
}

// Each coordinate is rounded as a double, so 5 and 5.0 give the same entry. A coordinate that is
// not a number becomes null but keeps its place, so the triple has three entries in any case.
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
  // One state runs through all lines of the signature and is not reset at a line start, so an
  // item's format can depend on items in earlier lines.
  StyleState state;
  for (const auto& line : at(signature, "lines")) {
    for (const auto& item : at(line, "items")) {
      const std::int64_t bits = int_or_zero(at(item, "bit_vector"));
      // The bits are applied before the test for an empty value: an item without text adds no
      // format, yet it can still change the style of the items after it.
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
  // NaN and infinity have no decimals to round and pass through unchanged.
  if (!std::isfinite(value)) return value;
  // A multiple of 2^-8 (every whole number among them) has at most eight decimals, which print and read back
  // exactly: the common heights, widths and positions need no text round trip.
  const double scaled = value * 256.0;
  // For example, 2.5 * 256 = 640 is whole and returns at once, while 0.1 * 256 = 25.6 goes on to
  // the text round trip.
  if (std::trunc(scaled) == scaled) return value == 0.0 ? 0.0 : value;  // -0.0 reads as 0.0
  // printf rounds the exact binary value (ties to even); reading the digits back gives the nearest double.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.8f", value);
  const double rounded = std::strtod(buffer, nullptr);
  // A tiny negative such as -1e-9 prints as "-0.00000000" and reads back as -0.0, hence the second
  // test for zero.
  return rounded == 0.0 ? 0.0 : rounded;  // -0.0 reads as 0.0
}

// Works recursively, so value keys vanish at every depth and floats are rounded wherever they
// stand. Arrays keep their length and order; integers, strings, booleans and null are copied as
// they are.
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

// Compares in place, without building the two stripped copies. Objects are walked in step, so both
// must yield their kept keys in the same order; a value key on one side alone makes no difference.
bool _equal_without_values(const Plain& a, const Plain& b) {
  if (a.is_object() || b.is_object()) {
    if (!a.is_object() || !b.is_object()) return false;
    auto ia = a.begin(), ib = b.begin();
    for (;;) {
      while (ia != a.end() && is_value_key(ia.key())) ++ia;
      while (ib != b.end() && is_value_key(ib.key())) ++ib;
      // Value keys have been passed over by now, so the objects are equal only when both ran out
      // together; a kept member left on either side is a difference.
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
  detail::Tokens form;
  detail::table_text_signature(text, preserve_ranges, form);
  return form.build();
}

// Compares the token forms directly and builds no Plain. The buffers are kept per thread for reuse
// between calls, so they need no lock but must be cleared before each fill.
bool _table_text_signatures_equal(const Plain& a, const Plain& b, bool preserve_ranges) {
  static thread_local detail::Tokens form_a, form_b;
  form_a.clear();
  form_b.clear();
  detail::table_text_signature(a, preserve_ranges, form_a);
  detail::table_text_signature(b, preserve_ranges, form_b);
  return form_a == form_b;
}

// Only a JSON boolean true counts as available; a number 1 or a text does not.
bool has_api5_text(const Plain& item) {
  const Plain& signature = at(at(item, "direct_com"), "api5_text");
  return signature.is_object() && at(signature, "available") == true;
}

Plain _format_signature(const Plain& item, bool use_api5) {
  detail::Tokens form;
  detail::format_signature(item, use_api5, form);
  return form.build();
}

bool _format_signatures_equal(const Plain& before, const Plain& after, bool use_api5) {
  static thread_local detail::Tokens form_before, form_after;
  form_before.clear();
  form_after.clear();
  detail::format_signature(before, use_api5, form_before);
  detail::format_signature(after, use_api5, form_after);
  return form_before == form_after;
}

bool _drawing_line_change_format_compatible(const Plain& before, const Plain& after) {
  const Plain& raw_before = at(before, "kompas_raw");
  const Plain& raw_after = at(after, "kompas_raw");
  for (const char* key : {"drawing_object_type", "layer_number", "valid", "allocation", "horizontal_format",
                          "vertical_format", "mirror_symmetry", "is_text_mark"})
    if (!_equal_without_values(at(raw_before, key), at(raw_after, key))) return false;
  if (position_triple(at(raw_before, "position")) != position_triple(at(raw_after, "position"))) return false;
  // This test must come before the two lookups below, since the member at() throws when a key is
  // absent.
  if (!has_api5_text(before) || !has_api5_text(after)) return false;
  const Plain& signature_before = before.at("direct_com").at("api5_text");
  const Plain& signature_after = after.at("direct_com").at("api5_text");
  if (at(signature_before, "alignment") != at(signature_after, "alignment")) return false;
  const Plain formats_before = item_formats(signature_before);
  const Plain formats_after = item_formats(signature_after);
  if (formats_before.empty() || formats_after.empty()) return false;
  // The first format before the change is the measure for all formats after it. With formats A, B
  // before, a result of A, A passes and A, B fails, even though nothing changed.
  for (const auto& format : formats_after)
    if (format != formats_before.front()) return false;
  return true;
}

bool _stamp_line_change_format_compatible(const Plain& before, const Plain& after) {
  const Plain sig_before = _format_signature(before);
  const Plain sig_after = _format_signature(after);
  if (!at(sig_before, "lines").is_array() || !at(sig_after, "lines").is_array()) return false;
  // Apart from the lines and the cell text, which are judged separately below, the signatures must
  // agree exactly.
  if (without(sig_before, {"lines", "stamp_text"}) != without(sig_after, {"lines", "stamp_text"})) return false;
  if (sig_before.at("lines").empty() || sig_after.at("lines").empty()) return false;
  // The index is dropped because it numbers the line and says nothing of its format; with it, a
  // second line could never equal the first.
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
  // When neither side has an effective text there is nothing to compare. When only one has it, the
  // call below refuses the pair, because it demands two objects.
  if (!at(sig_before, "effective_text").is_null() || !at(sig_after, "effective_text").is_null())
    if (!_uniform_table_text_format(at(sig_before, "effective_text"), at(sig_after, "effective_text"))) return false;
  return _uniform_table_text_format(at(sig_before, "text"), at(sig_after, "text"));
}

bool _uniform_table_text_format(const Plain& before_text, const Plain& after_text) {
  if (!before_text.is_object() || !after_text.is_object()) return false;
  // The counts go together with the lines, since a changed number of lines alters them without
  // altering the format.
  const auto frame = [](const Plain& text) {
    return without(text, {"lines", "line_count", "source_line_count", "returned_line_count"});
  };
  if (frame(before_text) != frame(after_text)) return false;
  const Plain& lines_before = at(before_text, "lines");
  const Plain& lines_after = at(after_text, "lines");
  if (!lines_before.is_array() || !lines_after.is_array() || lines_before.empty() || lines_after.empty()) return false;
  // The model is the first earlier line that has items, because an empty line shows no item
  // format. If every earlier line is empty, the pair is refused.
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
      // A line with items must equal the model in full, including the number of its items; an
      // empty line is compared on its remaining members only. So a text of one line may become two
      // like lines with an empty one between them.
      if (has_items ? shape != format : without(shape, {"items"}) != without(format, {"items"})) return false;
    }
  return true;
}

}  // namespace translation::verification
