// The shared steps of the item builders: text tests, references, sheets,
// segments and the general item of a text record.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <type_traits>

#include "corvane/errors.hpp"
#include "corvane/json_members.hpp"
#include "corvane/json_room.hpp"
#include "corvane/services/text_extraction/text_extraction_items.hpp"
#include "corvane/services/text_extraction/text_extraction_locators.hpp"

namespace corvane::services::extraction {

namespace {

// The order here is the order of keys in each line_format map. The overload for
// drawing::TextLineRead writes the same 21 keys by hand, so a change here has to be repeated
// there.
constexpr std::array<const char*, 21> LINE_FORMAT_KEYS{"style",
                                                       "align",
                                                       "align_name",
                                                       "align_names",
                                                       "numbering",
                                                       "numbering_name",
                                                       "level",
                                                       "text_line_type",
                                                       "text_line_type_name",
                                                       "step",
                                                       "step_before_paragraph",
                                                       "step_after_paragraph",
                                                       "left_edge",
                                                       "right_edge",
                                                       "indentation",
                                                       "tabulators",
                                                       "block_index",
                                                       "section_block_index",
                                                       "new_section",
                                                       "new_page",
                                                       "compatibility_status"};

// A string comes back without quotes and other kinds as compact JSON: 12 gives "12", true gives
// "true", and an empty map gives "{}", which counts as text. Invalid UTF-8 inside a dumped value
// is replaced instead of throwing.
std::string as_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Whether as_text gives "" for the value, without building its text.
bool empty_text(const Json& value) {
  // Must agree with as_text: only null and the empty string give "", since every other kind dumps
  // to at least one character.
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// A missing type and 0 both count as no type. Numbers compare by value, so 0.0 is also zero, while
// a value that is not a number, such as "0", counts as a type.
bool nonzero_type(const Json& item_type) { return !item_type.is_null() && item_type != Json(0); }

// A member of a record: copied from a record its caller keeps, moved out of
// one that is the extraction's own to take apart (a moved member is null).
Json take(const Json& record, std::string_view key) { return field(record, key); }
// The key stays in the record with a null value, so whatever still needs the member has to read it
// before this call.
Json take(Json& record, std::string_view key) {
  Json* value = find_member(record, key);
  return value ? std::move(*value) : Json();
}

// The line's format members, copied from a line its caller keeps, moved out of
// one that is the extraction's own. A line lists most of them in a run, so each
// search starts where the previous one found its member and wraps around.
template <class Record>
Json line_format(Record& line) {
  // Each key of the list is written, with null for one the line lacks, so the map has the same
  // shape for every line.
  Json out = object_with_room(LINE_FORMAT_KEYS.size());
  if (!line.is_object()) {
    for (const char* key : LINE_FORMAT_KEYS) append_member(out, key, Json());
    return out;
  }
  using Members = std::conditional_t<std::is_const_v<Record>, const Json::object_t, Json::object_t>;
  // The ordered object is stored as a vector of pairs, which makes it possible to start a search
  // at an index. The const or mutable reference follows the constness of the line.
  auto& members = line.template get_ref<Members&>();
  const std::size_t count = members.size();
  std::size_t cursor = 0;
  for (const char* key : LINE_FORMAT_KEYS) {
    const std::string_view name(key);
    Json value;
    // Example: for the members value, items, style, align the search for "style" starts at 0,
    // finds index 2 and sets the cursor to 3, so "align" is found at the first step and the cursor
    // wraps to 0. "align_name" then passes all four, finds nothing and leaves the cursor at 0. An
    // empty line skips the loop, so there is no division by zero.
    for (std::size_t step = 0; step < count; ++step) {
      auto& member = *(members.begin() + static_cast<std::ptrdiff_t>((cursor + step) % count));
      if (member.first != name) continue;
      cursor = (cursor + step + 1) % count;
      if constexpr (std::is_const_v<Record>)
        value = member.second;
      else
        value = std::move(member.second);
      break;
    }
    append_member(out, key, std::move(value));
  }
  return out;
}

// Nothing here catches the exception: one malformed line or item ends the work on the whole text,
// and segments already built for it are dropped.
const Json& require_map(const Json& value, const char* what) {
  if (!value.is_object()) throw RuntimeError(std::string("Запись ") + what + " не является словарём.");
  return value;
}

// The item's link and the line's format into its segment. The line's format
// (always a map) and a map or null link are what the record's check lets
// through; any other link is refused by that check.
void set_link_and_format(TextSegment& segment, Json hypertext, Json format) {
  const bool hypertext_fits = hypertext.is_null() || hypertext.is_object();
  if (!hypertext_fits) TextSegment::checked_map("hypertext", std::move(hypertext));
  segment.line_format = std::move(format);
  // The link source has to be read before the map is moved into the segment below. With an error
  // in the map the source stays empty, but the map is still kept for the diagnostics.
  if (hypertext.is_object() && field(hypertext, "error").is_null())
    segment.link_source = TextLinkSource::from_hypertext(hypertext);
  if (hypertext_fits) segment.hypertext = std::move(hypertext);
}

// A line without items is one literal segment of its whole value.
TextSegment line_literal(const std::string& value, std::int64_t line_index, Json format) {
  TextSegment segment;
  segment.type = "literal";
  segment.text = value;
  segment.line_index = line_index;
  segment.line_format = std::move(format);
  return segment;
}

// The segment is filled from the item in place, with the checks of the
// segment's own record (no record of it is built to be read back).
template <class Item>
TextSegment item_segment(Item& item, std::int64_t line_index, std::int64_t item_index, Json format) {
  TextSegment segment;
  // Read before the hypertext is taken out further down; on a mutable item the member would be
  // null afterwards and the segment would come out as "literal".
  segment.type = field(item, "hypertext").is_null() ? "literal" : "hypertext";
  segment.text = as_text(field(item, "value"));
  segment.line_index = line_index;
  segment.item_index = item_index;
  // Reads the item without taking anything from it, so it works the same for const and mutable
  // items.
  segment.read_item_fields(item);
  segment.compatibility_status = TextSegment::checked_map("compatibility_status", take(item, "compatibility_status"));
  set_link_and_format(segment, take(item, "hypertext"), std::move(format));
  return segment;
}

// Works for a const record, whose members are copied, and for a mutable one, whose line formats,
// hypertexts and compatibility statuses are moved out. Lines give segments in order; only when
// none of them gives one does the record's own value become a single literal segment. A record
// that is no map, or is empty, gives an empty list.
template <class Record>
std::vector<TextSegment> segments_of(Record& record, bool keep_structural_empty_lines) {
  std::vector<TextSegment> out;
  if (!record.is_object() || record.empty()) return out;
  Record* lines = find_member(record, "lines");
  if (lines && lines->is_array()) {
    // At most one segment per item, or one for a line without items: a segment
    // is large, so the list takes its room once instead of growing.
    std::size_t most = 0;
    // An upper bound, since empty items are dropped later: lines with 2, 0 and 4 items reserve 2 +
    // 1 + 4 = 7.
    for (const auto& line : *lines) {
      const Json* items = find_member(line, "items");
      most += items && items->is_array() && !items->empty() ? items->size() : 1;
    }
    out.reserve(most);
    for (std::size_t li = 0; li < lines->size(); ++li) {
      Record& line = lines->at(li);
      require_map(line, "строки текста");
      Record* raw_items = find_member(line, "items");
      // An "items" member that is not a list is treated as absent, so the line falls back to its
      // own value.
      Record* items = raw_items && raw_items->is_array() ? raw_items : nullptr;
      const std::size_t item_count = items ? items->size() : 0;
      std::string value = as_text(field(line, "value"));
      // On a mutable record this empties the format members of the line. "value" and "items" are
      // not among those keys, so the items can still be read below.
      Json format = line_format(line);
      // Marks an empty line that should still leave a trace in the segments. The loop below clears
      // the mark once an item would be kept for its own sake, so no extra empty segment appears
      // beside it.
      bool structural = keep_structural_empty_lines && value.empty();
      for (std::size_t ii = 0; ii < item_count; ++ii) {
        const Json& item = items->at(ii);
        // Items that are no maps are only skipped here; the building loop below is where they are
        // refused.
        if (!item.is_object()) continue;
        if (!as_text(field(item, "value")).empty() || nonzero_type(field(item, "item_type"))) structural = false;
      }
      auto index = static_cast<std::int64_t>(li);
      // Only a line without items uses its own value; otherwise the text comes from the items
      // alone.
      if (item_count == 0) {
        if (!value.empty() || structural) out.push_back(line_literal(value, index, std::move(format)));
        continue;
      }
      // An item without text is kept if it has a nonzero type. Example: in an empty line with two
      // empty items of type 0 and the flag set, item 0 is kept as the placeholder and item 1 is
      // dropped; without the flag both are dropped.
      auto keep = [&](const Json& item, std::size_t ii) {
        return !as_text(field(item, "value")).empty() || nonzero_type(field(item, "item_type")) ||
               (ii == 0 && structural);
      };
      // Each segment holds the line's format: the last one kept takes it
      // (up to an item that is no map, where the loop below stops anyway).
      std::optional<std::size_t> last;
      for (std::size_t ii = 0; ii < item_count && items->at(ii).is_object(); ++ii)
        if (keep(items->at(ii), ii)) last = ii;
      // Example: if items 0 and 2 of three are kept, last is 2, so item 0 gets a copy of the
      // format and item 2 the original. Moving it any earlier would leave null for the segments
      // that follow.
      for (std::size_t ii = 0; ii < item_count; ++ii) {
        Record& item = items->at(ii);
        require_map(item, "элемента строки");
        if (keep(item, ii))
          out.push_back(
              item_segment(item, index, static_cast<std::int64_t>(ii), ii == last ? std::move(format) : format));
      }
    }
  }
  // The record's value is not among the members moved out above, so it can still be read here. The
  // fallback segment has no line or item index and no line format.
  std::string whole = value_text(record);
  if (out.empty() && !whole.empty()) {
    TextSegment segment;
    segment.type = "literal";
    segment.text = whole;
    out.push_back(std::move(segment));
  }
  return out;
}

// ---- the same from a text as read ------------------------------------------------------

// The line's format members, moved out of the line as read; a line that gave
// nothing has none of them.
Json line_format(drawing::TextLineRead& line) {
  Json out = object_with_room(LINE_FORMAT_KEYS.size());
  // The keys are written even here, with nulls, so that readers find the same map shape as for a
  // line that was read.
  if (!line.available) {
    for (const char* key : LINE_FORMAT_KEYS) append_member(out, key, Json());
    return out;
  }
  append_member(out, "style", std::move(line.style));
  append_member(out, "align", std::move(line.align));
  append_member(out, "align_name", std::move(line.align_name));
  append_member(out, "align_names", std::move(line.align_names));
  append_member(out, "numbering", std::move(line.numbering));
  append_member(out, "numbering_name", std::move(line.numbering_name));
  append_member(out, "level", std::move(line.level));
  append_member(out, "text_line_type", std::move(line.text_line_type));
  append_member(out, "text_line_type_name", std::move(line.text_line_type_name));
  append_member(out, "step", std::move(line.step));
  append_member(out, "step_before_paragraph", std::move(line.step_before_paragraph));
  append_member(out, "step_after_paragraph", std::move(line.step_after_paragraph));
  append_member(out, "left_edge", std::move(line.left_edge));
  append_member(out, "right_edge", std::move(line.right_edge));
  append_member(out, "indentation", std::move(line.indentation));
  append_member(out, "tabulators", std::move(line.tabulators));
  append_member(out, "block_index", std::move(line.block_index));
  append_member(out, "section_block_index", std::move(line.section_block_index));
  append_member(out, "new_section", std::move(line.new_section));
  append_member(out, "new_page", std::move(line.new_page));
  // Comes from a function of the type and not from the line, so there is nothing to move.
  append_member(out, "compatibility_status", drawing::TextLineRead::compatibility_status());
  return out;
}

// A number with a fraction part in its type, such as 1.0, does not pass, even though its value is
// whole.
bool whole_or_null(const Json& value) { return value.is_null() || value.is_number_integer(); }

// Whether every field a segment takes from the item has the kind the segment
// holds, as the reader gives them; anything else goes through the record's check.
bool item_fields_fit(const drawing::TextItemRead& item) {
  // The category and the font names are not tested, because the segment takes them without a
  // conversion from JSON. One field that does not fit sends the whole item through the slower
  // check, not just that field.
  return whole_or_null(item.item_type) && (item.item_type_name.is_null() || item.item_type_name.is_string()) &&
         whole_or_null(item.number) && (item.new_line.is_null() || item.new_line.is_boolean()) &&
         whole_or_null(item.size_factor) && (item.height.is_null() || item.height.is_number()) &&
         (item.narrowing.is_null() || item.narrowing.is_number()) && whole_or_null(item.color) &&
         whole_or_null(item.bit_vector);
}

// Only null is handled here; get throws on a kind it cannot convert, so the caller tests the
// fields with item_fields_fit first.
template <class T>
std::optional<T> optional_of(const Json& value) {
  return value.is_null() ? std::nullopt : std::optional<T>(value.get<T>());
}

// Gives the same kind of segment as the JSON version, but takes the item's text, hypertext and the
// line's format by moving. The item index is the one stored in the item, not its position in the
// list.
TextSegment item_segment(drawing::TextItemRead& item, std::int64_t line_index, Json format) {
  TextSegment segment;
  segment.type = item.hypertext.is_null() ? "literal" : "hypertext";
  segment.line_index = line_index;
  segment.item_index = item.item_index;
  if (item_fields_fit(item)) {
    segment.item_type = optional_of<std::int64_t>(item.item_type);
    segment.item_type_name = optional_of<std::string>(item.item_type_name);
    segment.item_category = item.item_category;
    segment.number = optional_of<std::int64_t>(item.number);
    segment.new_line = optional_of<bool>(item.new_line);
    segment.size_factor = optional_of<std::int64_t>(item.size_factor);
    segment.symbol_font_name = item.symbol_font_name;
    // Without font data the five fields stay empty, which reads as "not known" rather than as zero
    // height or color 0.
    if (item.has_fonts) {
      segment.font_name = item.font_name;
      segment.height = optional_of<double>(item.height);
      segment.narrowing = optional_of<double>(item.narrowing);
      segment.color = optional_of<std::int64_t>(item.color);
      segment.bit_vector = optional_of<std::int64_t>(item.bit_vector);
    }
  } else {
    // Works on a copy because the item's text and hypertext are still needed by the moves below.
    segment.read_item_fields(drawing::TextItemRead(item).to_json());
  }
  segment.text = std::move(item.value);  // nothing reads the item's text after its segment
  segment.compatibility_status = item.compatibility_status();
  set_link_and_format(segment, std::move(item.hypertext), std::move(format));
  return segment;
}

// The same rule as in the JSON version: text or a nonzero type keeps an item. It has to be asked
// before the item's text is moved into a segment.
bool kept_item(const drawing::TextItemRead& item) { return !item.value.empty() || nonzero_type(item.item_type); }

std::vector<TextSegment> segments_of(drawing::TextRead& text, bool keep_structural_empty_lines) {
  // A text that was not read as typed lines is carried as JSON in shape, and the JSON version
  // handles it, moving members out of it.
  if (!text.read) return segments_of(text.shape, keep_structural_empty_lines);
  std::vector<TextSegment> out;
  // At most one segment per item, or one for a line without items.
  std::size_t most = 0;
  for (const auto& line : text.lines) most += line.items.empty() ? 1 : line.items.size();
  out.reserve(most);
  for (std::size_t li = 0; li < text.lines.size(); ++li) {
    auto& line = text.lines[li];
    auto& items = line.items;
    const std::string& value = line.value;
    // Moves only the format members; the line's value and items, referred to above, stay usable.
    Json format = line_format(line);
    bool structural = keep_structural_empty_lines && value.empty();
    for (const auto& item : items)
      if (kept_item(item)) structural = false;
    auto index = static_cast<std::int64_t>(li);
    if (items.empty()) {
      if (!value.empty() || structural) out.push_back(line_literal(value, index, std::move(format)));
      continue;
    }
    // The building loop moves the text out of each item it keeps, so an item is tested just before
    // it is taken and last is worked out before any move. Asking again about an item already taken
    // could give a different answer.
    auto keep = [&](std::size_t ii) { return kept_item(items[ii]) || (ii == 0 && structural); };
    // Each segment holds the line's format: the last one kept takes it.
    std::optional<std::size_t> last;
    for (std::size_t ii = 0; ii < items.size(); ++ii)
      if (keep(ii)) last = ii;
    for (std::size_t ii = 0; ii < items.size(); ++ii)
      if (keep(ii)) out.push_back(item_segment(items[ii], index, ii == last ? std::move(format) : format));
  }
  // Reached with an empty list when the lines held nothing worth keeping; the text's own value
  // then still gives one segment.
  if (out.empty() && !text.value.empty()) {
    TextSegment segment;
    segment.type = "literal";
    segment.text = text.value;
    out.push_back(std::move(segment));
  }
  return out;
}

// Adds at most one item to the build. An empty text adds nothing, except for
// "technical_demand_line", whose empty lines are kept as items and whose empty text lines get
// placeholder segments.
template <class Record>
void append_text_item(ItemBuild& build, const std::string& locator, std::int64_t sheet, const std::string& kind,
                      Record& record, bool document_writable) {
  if (!record.is_object() || record.empty()) return;
  std::string text = value_text(record);
  if (text.empty() && kind != "technical_demand_line") return;
  TextItem item;
  item.locator = locator;
  item.sheet = sheet;
  item.kind = kind;
  item.text = text;
  item.segments = segments_of(record, kind == "technical_demand_line");
  // segments_of moves members only out of lines and their items, so this flag and "editable" are
  // still intact afterwards. A link without a source does not count as linked by itself; the flag
  // has to say so.
  bool linked = field(record, "contains_hypertext") == Json(true);
  for (const auto& segment : item.segments) linked = linked || segment.link_source.has_value();
  const Json* editable = find_member(record, "editable");
  // An absent "editable" means editable, but when the key is present only true will do: false and
  // null both block writing.
  bool editable_record = !editable || *editable == Json(true);
  // Example: a writable document with an editable record and one resolved link gives writable =
  // false and linked_to_model = true.
  item.writable = document_writable && editable_record && !linked;
  item.linked_to_model = linked;
  item.link_source = first_link(item.segments);
  build.items.push_back(std::move(item));
}

void append_text_item(ItemBuild& build, const std::string& locator, std::int64_t sheet, const std::string& kind,
                      drawing::TextRead& text, bool document_writable) {
  // Hands over to the JSON version, which makes its own tests for emptiness, links and editing, so
  // the two have to keep the same rules.
  if (!text.read) return append_text_item(build, locator, sheet, kind, text.shape, document_writable);
  if (text.value.empty() && kind != "technical_demand_line") return;
  TextItem item;
  item.locator = locator;
  item.sheet = sheet;
  item.kind = kind;
  item.text = text.value;
  item.segments = segments_of(text, kind == "technical_demand_line");
  bool linked = text.contains_hypertext;
  for (const auto& segment : item.segments) linked = linked || segment.link_source.has_value();
  item.writable = document_writable && text.editable && !linked;
  item.linked_to_model = linked;
  item.link_source = first_link(item.segments);
  build.items.push_back(std::move(item));
}

}  // namespace

// Gives a reference to a null value when the member is missing, so lookups can be chained, as
// object_sheet_number does with "sheet_resolution" and "error", without a test at each step.
const Json& field(const Json& record, std::string_view key) { return corvane::member_or_null(record, key); }

void ItemBuild::add_error(std::string category, std::string code, std::string message, std::string unsupported_name) {
  errors.push_back(ExtractionError{std::move(category), std::move(code), std::move(message)});
  // Without a name only the error is recorded, and the list of unsupported categories stays as it
  // was.
  if (!unsupported_name.empty()) unsupported.insert(std::move(unsupported_name));
}

std::string value_text(const Json& record) { return as_text(field(record, "value")); }

bool has_payload_text(const Json& record) { return record.is_object() && !value_text(record).empty(); }

// The test has to follow the same split as the builders: the typed value when the text was read,
// the JSON shape otherwise.
bool has_payload_text(const drawing::TextRead& text) {
  return text.read ? !text.value.empty() : has_payload_text(text.shape);
}

// A reference of 7 gives "7". A missing, non-integer, zero or negative one at index 3 records an
// error and gives "index:3"; the prefix keeps such a name from being equal to a real reference.
std::string object_reference(ItemBuild& build, const Json& record, std::size_t index, const std::string& category) {
  const Json& reference = field(record, "reference");
  if (reference.is_number_integer() && reference.get<std::int64_t>() > 0)
    return std::to_string(reference.get<std::int64_t>());
  build.add_error(category, "missing_reference",
                  "Объект " + category + "[" + std::to_string(index) + "] не вернул положительный Reference.",
                  "missing_object_references");
  return "index:" + std::to_string(index);
}

std::int64_t object_sheet_number(ItemBuild& build, const Json& record, const std::string& category,
                                 const std::string& reference) {
  // With one sheet or none there is no choice to make, so the record's sheet number is not looked
  // at and no error can arise.
  if (build.sheet_count <= 1) return 1;
  const Json& sheet = field(record, "sheet_number");
  if (sheet.is_number_integer()) {
    auto n = sheet.get<std::int64_t>();
    // With three sheets, 2 is returned as it is, while 0 or 4 falls through to the error below
    // like a missing number.
    if (n >= 1 && n <= build.sheet_count) return n;
  }
  const Json& error = field(field(record, "sheet_resolution"), "error");
  std::string code = as_text(field(error, "type"));
  std::string detail = as_text(field(error, "message"));
  // The record's own error type and message are preferred; these defaults fill in only the part
  // that is empty, each on its own.
  if (code.empty()) code = "object_sheet_unresolved";
  if (detail.empty()) detail = "KOMPAS did not resolve the sheet.";
  build.add_error("multi_sheet_view_mapping", code,
                  category + " Reference=" + reference + ": не удалось однозначно определить лист. " + detail,
                  "multi_sheet_view_mapping");
  // Zero lies outside the valid range, so it cannot be mistaken for a sheet. The caller still gets
  // a value and can go on with the object.
  return 0;
}

// Copies what it needs and leaves the record whole; the take_ versions below are for records that
// are not needed afterwards.
std::vector<TextSegment> text_segments(const Json& record, bool keep_structural_empty_lines) {
  return segments_of(record, keep_structural_empty_lines);
}

// Leaves nulls in the record where line formats, hypertexts and compatibility statuses were, so
// the record should not be read for those again.
std::vector<TextSegment> take_text_segments(Json& record, bool keep_structural_empty_lines) {
  return segments_of(record, keep_structural_empty_lines);
}

// Also moves the texts of the kept items, which the JSON versions leave in place.
std::vector<TextSegment> take_text_segments(drawing::TextRead& text, bool keep_structural_empty_lines) {
  return segments_of(text, keep_structural_empty_lines);
}

// Turns the lines of a cell into plain literal segments without indices or formats. The result has
// at least one segment: if no line has text, the given text is used, even when it is empty.
std::vector<TextSegment> literal_segments(const Json& lines, const std::string& text) {
  std::vector<TextSegment> out;
  // A segment is large: the list takes its room once, never growing by copies of it, and
  // only for the lines that give one (a cell's lines are mostly empty).
  std::size_t kept = 0;
  // Counts with the same test for empty text as the loop below. For lines "A", "" and "B" it gives
  // 2, and the loop makes two segments.
  if (lines.is_array())
    for (const auto& line : lines) kept += line.is_object() && !empty_text(field(line, "value")) ? 1 : 0;
  // At least one place, for the fallback segment when no line is kept.
  out.reserve(std::max<std::size_t>(kept, 1));
  if (lines.is_array()) {
    for (const auto& line : lines) {
      // The counting above passes over a line that is no map; here it is refused with an
      // exception.
      std::string value = as_text(field(require_map(line, "строки ячейки"), "value"));
      if (value.empty()) continue;
      TextSegment segment;
      segment.type = "literal";
      segment.text = value;
      out.push_back(std::move(segment));
    }
  }
  if (out.empty()) {
    TextSegment segment;
    segment.type = "literal";
    segment.text = text;
    out.push_back(std::move(segment));
  }
  return out;
}

// Goes by segment order, so an earlier hypertext without a source is passed over in favour of a
// later one that has it.
std::optional<TextLinkSource> first_link(const std::vector<TextSegment>& segments) {
  for (const auto& segment : segments)
    if (segment.link_source) return segment.link_source;
  return std::nullopt;
}

void append_payload_text(ItemBuild& build, const std::string& locator, std::int64_t sheet, const std::string& kind,
                         const Json& record, bool document_writable) {
  append_text_item(build, locator, sheet, kind, record, document_writable);
}

void append_payload_text(ItemBuild& build, const std::string& locator, std::int64_t sheet, const std::string& kind,
                         Json&& record, bool document_writable) {
  // A named rvalue reference is an ordinary mutable value here, so the template is built for a
  // non-const record and moves its members out. The const overload above copies them instead.
  append_text_item(build, locator, sheet, kind, record, document_writable);
}

void append_payload_text(ItemBuild& build, const std::string& locator, std::int64_t sheet, const std::string& kind,
                         drawing::TextRead&& text, bool document_writable) {
  append_text_item(build, locator, sheet, kind, text, document_writable);
}

// Runs over the items already in the build, so it has to come after they are appended. It reads
// the maps kept in the segments and adds to the errors only, leaving the items unchanged.
void append_model_property_link_diagnostics(ItemBuild& build) {
  for (const auto& item : build.items) {
    for (const auto& segment : item.segments) {
      const Json& hypertext = segment.hypertext;
      if (!hypertext.is_object() || field(hypertext, "hypertext_type") != Json(128)) continue;
      const Json& error = field(hypertext, "error");
      // All three conditions are needed: no error, the kind "property", and a link not marked as
      // broken. An absent "broken_link" does not count against the link, but an absent kind does.
      bool confirmed = error.is_null() && field(hypertext, "resolved_kind") == Json("property") &&
                       field(hypertext, "broken_link") != Json(true);
      if (confirmed) continue;
      std::string code = "model_property_link_unresolved";
      // The error's own type replaces the default code only when it has text. A link that carries
      // no error but failed the other conditions keeps the default.
      if (error.is_object()) {
        std::string type = as_text(field(error, "type"));
        if (!type.empty()) code = type;
      }
      build.add_error("model_property_link_source_resolution", code,
                      item.locator + ": не удалось подтвердить источник модельно-связанного свойства.",
                      "model_property_link_source_resolution");
      // One error per item is enough: an item with three unconfirmed links reports once. Confirmed
      // links before it do not stop the search.
      break;
    }
  }
}

}  // namespace corvane::services::extraction
