/*
 * Captures the paragraph and font settings of a text line by line, fits them to a new text and
 * puts them back after the whole string is overwritten. A caller takes line_layout() of the old
 * text, passes it through translated_layout() for the new one and hands the result to
 * write_text(), which reads the lines again with line_layout() to prove the outcome. The layout
 * travels as JSON, and the `Sequence` callback turns a COM collection into objects, so nothing is
 * kept between calls.
 */
#include "corvane/services/specifications/text_layout.hpp"

#include "corvane/errors.hpp"
#include "corvane/json_room.hpp"
#include "corvane/quote.hpp"
#include "corvane/request.hpp"
#include "corvane/services/specifications/specifications.hpp"
#include "corvane/text.hpp"

namespace corvane::services::specification_text {

using ::com::Dispatch;
using ::com::Variant;
using specification_model::json_safe;

namespace {

// Keeps the low 15 bits: 32773 (32768 + 5) becomes 5.
constexpr std::int64_t STYLE_MASK = 32767;

// A layout value as a member value: an integer beyond the 32 bits the members
// take is refused, never cut.
Variant variant_of(const Json& value, const std::string& key) {
  return request_variant("specification_text_layout", "line_layout." + key, value);
}

// Whitespace alone counts as blank. Capture and restore both skip such items, so a blank item in
// another font neither makes a line mixed nor gets rewritten.
bool blank(const Dispatch& item) {
  auto value = item.get("Str");
  return value.is_nothing() || text::trim(value.to_string()).empty();
}

// Members follow the order of FONT_PROPERTIES. ordered_json compares objects in member order, so
// two equal fonts compare equal only because both are built this way.
Json font_of(const Dispatch& item) {
  auto font = item.query("ITextFont");
  if (!font) throw RuntimeError("Элемент текста не даёт ITextFont.");
  Json out = object_with_room(FONT_PROPERTIES.size());
  for (auto name : FONT_PROPERTIES) out[std::string(name)] = json_safe(font.get(std::string(name)));
  return out;
}

// An empty string has no lines, while a trailing break opens an empty one: "a\n" gives "a" and "".
std::vector<std::string> split_lines(const std::string& value) {
  std::vector<std::string> lines;
  if (value.empty()) return lines;
  std::size_t start = 0;
  for (std::size_t at; (at = value.find('\n', start)) != std::string::npos; start = at + 1)
    lines.push_back(value.substr(start, at - start));
  lines.push_back(value.substr(start));
  return lines;
}

}  // namespace

Json line_layout(const Dispatch& text, const Sequence& sequence) {
  Json layout = Json::array();
  for (const auto& line : sequence(text.get("TextLines"))) {
    Json entry = object_with_room(LINE_PROPERTIES.size() + 1);
    for (auto name : LINE_PROPERTIES) entry[std::string(name)] = json_safe(line.get(std::string(name)));
    Json font = nullptr;
    for (const auto& item : sequence(line.get("TextItems"))) {
      if (blank(item)) continue;
      auto own = font_of(item);
      if (font.is_null()) {
        font = std::move(own);
      } else if (own != font) {
        throw ArgumentError("В строке штампа неоднородное оформление; цельная перезапись запрещена.");
      }
    }
    entry["font"] = std::move(font);
    layout.push_back(std::move(entry));
  }
  return layout;
}

Json translated_layout(const Json& layout, const std::string& value) {
  auto lines = split_lines(value);
  Json out = Json::array();
  // An empty text needs no source layout, so this return comes before the check that refuses a
  // missing one. For the rest, two source entries and three new lines give entries 0, 1, 1.
  if (lines.empty()) return out;
  if (!layout.is_array() || layout.empty()) throw ArgumentError("Не задано оформление исходной графы штампа.");
  for (std::size_t i = 0; i < lines.size(); ++i) out.push_back(layout.at(std::min(i, layout.size() - 1)));
  return out;
}

void write_text(const Dispatch& text, const std::string& value, std::int64_t style, const Json& layout,
                const Sequence& sequence) {
  // The layout is checked whole before the text is touched.
  if (!layout.is_null() && !layout.is_array())
    throw ArgumentError("Оформление строк штампа должно быть списком: " + corvane::quoted(layout) + ".");
  const Json entries = layout.is_array() ? layout : Json::array();
  for (const auto& entry : entries) {
    if (!entry.is_object())
      throw ArgumentError("Оформление строки штампа должно быть словарём: " + corvane::quoted(entry) + ".");
    for (auto name : LINE_PROPERTIES) {
      std::string key(name);
      auto wanted = entry.find(key);
      if (wanted == entry.end())
        throw ArgumentError("В оформлении строки штампа нет свойства " + corvane::quoted(key) + ".");
      // Converted only for its refusal; the value itself is converted again when it is put.
      variant_of(*wanted, key);
    }
    const auto font = entry.value("font", Json());
    if (!font.is_null() && !font.is_object())
      throw ArgumentError("Шрифт строки штампа должен быть словарём: " + corvane::quoted(font) + ".");
    if (font.is_object()) {
      for (const auto& [key, wanted] : font.items()) variant_of(wanted, key);
    }
  }
  text.put("Str", Variant(value));
  text.put("Style", Variant::i4(static_cast<std::int32_t>(style & STYLE_MASK)));
  // Without a layout the text and style are written and nothing is read back.
  if (layout.is_null()) return;
  // The lines are fetched after the put, because the new string decides how many there are. They
  // are matched to entries by position, so the counts must agree.
  auto lines = sequence(text.get("TextLines"));
  if (lines.size() != layout.size())
    throw ArgumentError("Число строк штампа изменилось: " + std::to_string(layout.size()) + " → " +
                        std::to_string(lines.size()) + ".");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& entry = layout.at(i);
    for (auto name : LINE_PROPERTIES) {
      std::string key(name);
      auto wanted = entry.find(key);
      if (json_safe(lines[i].get(key)) != *wanted) lines[i].put(key, variant_of(*wanted, key));
    }
    const auto font = entry.value("font", Json());
    // A line with only blank items was captured with a null font and has nothing to restore.
    if (!font.is_object() || font.empty()) continue;
    for (const auto& item : sequence(lines[i].get("TextItems"))) {
      if (blank(item)) continue;
      auto typed = item.query("ITextFont");
      if (!typed) throw RuntimeError("Элемент текста не даёт ITextFont.");
      bool set = false;
      for (const auto& [key, wanted] : font.items()) {
        if (json_safe(typed.get(key)) == wanted) continue;
        typed.put(key, variant_of(wanted, key));
        set = true;
      }
      // Update is called only for an item that had a member put; one that already matches is left
      // alone.
      if (set) item.call("Update");
    }
  }
  // The comparison is exact, member order included, so a layout needs the shape that line_layout()
  // gives.
  auto read = line_layout(text, sequence);
  if (read != layout)
    throw ArgumentError("КОМПАС изменил оформление строк штампа: " + corvane::quoted(layout) + " → " +
                        corvane::quoted(read) + ".");
}

}  // namespace corvane::services::specification_text
