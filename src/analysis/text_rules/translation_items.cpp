// The translation items of a drawing: explicitly read stamp cells added, technical-requirement lines folded.
#include "analysis/text_rules/translation_items.hpp"

#include <set>
#include <utility>

#include "corvane/errors.hpp"

namespace analysis {

using Json = nlohmann::ordered_json;

namespace {

// An absent key, a float, a numeric string or a map that is not an object all give the fallback,
// so callers need no type checks of their own.
std::int64_t integer_or(const Json& map, const char* key, std::int64_t fallback) {
  auto found = map.find(key);
  return found != map.end() && found->is_number_integer() ? found->get<std::int64_t>() : fallback;
}

std::string string_or_empty(const Json& map, const char* key) {
  auto found = map.find(key);
  return found != map.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Reads the cell number off the end of a locator by walking back over its digits: for
// "doc:A/sheet:1/stamp:12" the scan stops before "12", the rest ends with "/stamp:", and the
// result is 12. Locators of another shape give nullopt.
std::optional<std::int64_t> stamp_cell_of(const std::string& locator) {
  std::size_t digits = locator.size();
  while (digits > 0 && locator[digits - 1] >= '0' && locator[digits - 1] <= '9') --digits;
  // Refuses a locator without trailing digits and one with more than 18; 18 digits fit a 64-bit
  // integer, so std::stoll below cannot overflow.
  if (digits == locator.size() || locator.size() - digits > 18) return std::nullopt;
  if (!std::string_view(locator).substr(0, digits).ends_with("/stamp:")) return std::nullopt;
  return std::stoll(locator.substr(digits));
}

// The map segments of a line, in place: read, then moved into the folded item.
std::vector<Json*> map_segments(Json& line) {
  // The pointers lead into the line's own array and hold only while that array is neither resized
  // nor replaced. Entries that are not objects are left out and so do not reach the folded item.
  std::vector<Json*> out;
  auto segments = line.find("segments");
  if (segments == line.end() || !segments->is_array()) return out;
  out.reserve(segments->size());
  for (auto& segment : *segments)
    if (segment.is_object()) out.push_back(&segment);
  return out;
}

// Must run before the segments are moved away, because it reads their texts and types. Format and
// line break come from the first segment alone, and stay null when it lacks them.
Json line_record(std::size_t index, const Json& line, const std::vector<Json*>& segments) {
  // A shared empty object gives line_format a valid target, so the numbering lookup below needs no
  // null check.
  static const Json no_format = Json::object();
  const Json* line_format = &no_format;
  Json new_line = nullptr;
  if (!segments.empty()) {
    const Json& first = *segments.front();
    if (auto format = first.find("line_format"); format != first.end() && format->is_object()) line_format = &*format;
    if (auto flag = first.find("new_line"); flag != first.end() && flag->is_boolean()) new_line = *flag;
  }
  Json numbering = nullptr;
  if (auto value = line_format->find("numbering"); value != line_format->end() && value->is_number_integer())
    numbering = *value;
  std::string line_text = string_or_empty(line, "text");
  // A line counts as structurally empty only if its own text and its segments' texts are empty and
  // each item_type is missing, null or 0. An empty text with one segment of item_type 3 gives
  // false.
  bool structural_empty = line_text.empty();
  for (const Json* segment : segments) {
    if (!string_or_empty(*segment, "text").empty()) structural_empty = false;
    auto type = segment->find("item_type");
    if (type != segment->end() && !type->is_null() && !(type->is_number() && type->get<double>() == 0))
      structural_empty = false;
  }
  return Json{{"source_line_index", index},
              {"text", std::move(line_text)},
              {"new_line", std::move(new_line)},
              {"numbering", std::move(numbering)},
              {"structural_empty", structural_empty}};
}

// The one technical-requirement item that stands for all its lines, whose
// segments it takes (the lines are the caller's own copies or moved-in items).
Json folded_technical_demand(std::vector<Json>& lines) {
  // Needs at least one line, since the locator prefix and the sheet come from the first.
  // "doc:A/sheet:2/x" gives the prefix "doc:A"; without "/sheet:" the whole locator is kept.
  const std::string first_locator = string_or_empty(lines.front(), "locator");
  const std::string prefix = first_locator.substr(0, first_locator.find("/sheet:"));
  std::int64_t sheet = integer_or(lines.front(), "sheet", 0);
  Json records = Json::array(), segments = Json::array();
  records.get_ref<Json::array_t&>().reserve(lines.size());
  std::string joined;
  bool writable = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line_segments = map_segments(lines[i]);
    // The record is built first, as the move on the next line leaves the segments without their
    // content.
    records.push_back(line_record(i, lines[i], line_segments));
    for (Json* segment : line_segments) segments.push_back(std::move(*segment));
    // Empty lines still add their separator, so the texts "A", "" and "B" become "A\n\nB" and keep
    // their places relative to the records.
    if (i) joined += '\n';
    joined += string_or_empty(lines[i], "text");
    auto flag = lines[i].find("writable");
    // One writable line is enough to make the folded item writable.
    if (flag != lines[i].end() && flag->is_boolean() && flag->get<bool>()) writable = true;
  }
  return Json{{"locator", prefix + "/sheet:1/technical-demand"},
              {"sheet", sheet == 0 ? 1 : sheet},
              {"kind", "technical_demand"},
              {"text", std::move(joined)},
              {"writable", writable},
              {"linked_to_model", false},
              {"technical_demand_lines", std::move(records)},
              {"segments", std::move(segments)}};
}

bool is_demand_line(const Json& item) {
  auto found = item.find("kind");
  return found != item.end() && found->is_string() && found->get_ref<const std::string&>() == "technical_demand_line";
}

}  // namespace

Json merge_explicit_drawing_stamp_cells(Json text_payload, const std::string& document_id, const Json& stamp_payload) {
  if (!text_payload.is_object() || !text_payload.contains("items") || !text_payload.at("items").is_array())
    return text_payload;
  if (!stamp_payload.is_object() || !stamp_payload.contains("sheets") || !stamp_payload.at("sheets").is_array())
    throw corvane::ArgumentError("Чтение дополнительных ячеек штампа CDW вернуло неверный формат.");
  Json& items = text_payload.at("items");
  // Sheet and cell together identify a stamp cell, as the same cell number can occur on several
  // sheets.
  std::set<std::pair<std::int64_t, std::int64_t>> existing;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    if (auto cell = stamp_cell_of(string_or_empty(item, "locator")))
      existing.emplace(integer_or(item, "sheet", 0), *cell);
  }
  for (const auto& sheet : stamp_payload.at("sheets")) {
    if (!sheet.is_object()) continue;
    // sheet_index counts from 0 while items count sheets from 1; a missing index therefore means
    // sheet 1.
    const std::int64_t sheet_number = integer_or(sheet, "sheet_index", 0) + 1;
    auto cells = sheet.find("cells");
    if (cells == sheet.end() || !cells->is_array()) continue;
    for (const auto& cell : *cells) {
      if (!cell.is_object()) continue;
      // A cell without the flag counts as available; a flag that is present must be the boolean
      // true.
      auto available = cell.find("available");
      if (available != cell.end() && !(available->is_boolean() && available->get<bool>())) continue;
      const std::int64_t cell_id = integer_or(cell, "cell_id", 0);
      // A missing id falls back to 0 and is dropped here. The emplace both tests and records the
      // pair, so a cell repeated in the stamp payload is added once.
      if (cell_id <= 0 || !existing.emplace(sheet_number, cell_id).second) continue;
      // The locator has the form stamp_cell_of reads: document "A", sheet_index 0 and cell_id 3
      // give "doc:A/sheet:1/stamp:3".
      items.push_back(Json{{"locator", "doc:" + document_id + "/sheet:" + std::to_string(sheet_number) +
                                           "/stamp:" + std::to_string(cell_id)},
                           {"sheet", sheet_number},
                           {"kind", "stamp_cell"},
                           {"text", string_or_empty(cell, "value")},
                           {"writable", true},
                           {"linked_to_model", false}});
    }
  }
  return text_payload;
}

Json translation_items_for_payload(const Json& items) {
  Json copy = items;  // a value copy is already deep
  // Without std::move the call would choose this same overload again and recurse without end.
  return translation_items_for_payload(std::move(copy));
}

Json translation_items_for_payload(Json&& items) {
  Json out = Json::array();
  std::vector<Json> lines;
  if (!items.is_array()) return out;
  // One place more than the input, for the folded item.
  out.get_ref<Json::array_t&>().reserve(items.size() + 1);
  for (auto& item : items) {
    if (!item.is_object()) continue;
    if (is_demand_line(item)) {
      lines.push_back(std::move(item));
    } else {
      out.push_back(std::move(item));
    }
  }
  // The folded item comes last wherever its lines stood, and the check keeps the fold from reading
  // the front of an empty list.
  if (!lines.empty()) out.push_back(folded_technical_demand(lines));
  return out;
}

}  // namespace analysis
