#pragma once

// The item builders of the text extraction: they turn the plain records that
// the inspectors returned into located text items, on the caller's side (no
// COM object is touched). Each appends to one shared build: the items, the
// errors and the names of what could not be covered.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json_members.hpp"
#include "corvane/services/drawing_content/drawing_text_record.hpp"
#include "corvane/services/text_extraction/text_extraction_records.hpp"

namespace corvane::services::extraction {

using Json = nlohmann::ordered_json;
using corvane::find_member;

// The inspector categories, in the order they run.
inline constexpr std::array<std::string_view, 6> INSPECTOR_CATEGORIES{"stamp",   "texts",  "dimensions",
                                                                      "leaders", "tables", "annotations"};

struct ItemBuild {
  std::string document_id;
  bool document_writable = false;
  std::int64_t sheet_count = 1;
  std::vector<TextItem> items;
  std::vector<ExtractionError> errors;
  std::set<std::string> unsupported;

  void add_error(std::string category, std::string code, std::string message, std::string unsupported_name);
};

// The member `key` of a map; null when it is absent or `record` is no map.
const Json& field(const Json& record, std::string_view key);
// A map whose `value`, read as text, is not empty.
bool has_payload_text(const Json& record);
// The record's `value` as text (null as empty).
std::string value_text(const Json& record);
// The KOMPAS Reference as decimal text, or "index:{index}" with a
// "missing_reference" error.
std::string object_reference(ItemBuild& build, const Json& record, std::size_t index, const std::string& category);
// The 1-based sheet, or 0 with a "multi_sheet_view_mapping" error.
std::int64_t object_sheet_number(ItemBuild& build, const Json& record, const std::string& category,
                                 const std::string& reference);
std::vector<TextSegment> text_segments(const Json& record, bool keep_structural_empty_lines = false);
// The same from a record that is the caller's to give up (its members moved out).
std::vector<TextSegment> take_text_segments(Json& record, bool keep_structural_empty_lines = false);
// The same from a text as read, which is the caller's to give up (its members moved out).
std::vector<TextSegment> take_text_segments(drawing::TextRead& text, bool keep_structural_empty_lines = false);
// A text as read, whose `value` is not empty.
bool has_payload_text(const drawing::TextRead& text);
std::vector<TextSegment> literal_segments(const Json& lines, const std::string& text);
std::optional<TextLinkSource> first_link(const std::vector<TextSegment>& segments);
// A general item from a text record; nothing for a null or empty record or an
// empty text (but for kind "technical_demand_line").
void append_payload_text(ItemBuild& build, const std::string& locator, std::int64_t sheet, const std::string& kind,
                         const Json& record, bool document_writable);
// The same from a record that is the caller's to give up: its members are
// moved into the item, not copied.
void append_payload_text(ItemBuild& build, const std::string& locator, std::int64_t sheet, const std::string& kind,
                         Json&& record, bool document_writable);
// The same from a text as read, with no record of it built between.
void append_payload_text(ItemBuild& build, const std::string& locator, std::int64_t sheet, const std::string& kind,
                         drawing::TextRead&& text, bool document_writable);

// The builders, in the order the extraction runs them; a null result is an
// inspector that gave none.
void append_stamp(ItemBuild& build, const Json& result);
void append_free_texts(ItemBuild& build, const Json& result);
// The same, taking each free text's text record apart for its item (moved, not
// copied); the result's other members stay.
void take_free_texts(ItemBuild& build, Json& result);
// The same from a result whose free texts carry no "text": `texts` holds them
// as read, one per listed free text and in its order, each taken for its item.
void take_free_texts(ItemBuild& build, Json& result, std::vector<drawing::TextRead>& texts);
void append_dimensions(ItemBuild& build, const Json& result);
void append_leaders(ItemBuild& build, const Json& result);
void append_tables(ItemBuild& build, const Json& result);
void append_annotations(ItemBuild& build, const Json& result);
// The same, taking each text record apart for its item (moved, not copied);
// what the extraction reads of a result afterwards (truncated, view_errors) stays.
void take_dimensions(ItemBuild& build, Json& result);
void take_leaders(ItemBuild& build, Json& result);
void take_tables(ItemBuild& build, Json& result);
// The same from a result whose tables carry no title and no cell text: `texts`
// holds them as read, one entry per listed table and in its order.
void take_tables(ItemBuild& build, Json& result, std::vector<drawing::TableTextsRead>& texts);
void take_annotations(ItemBuild& build, Json& result);
void append_model_property_link_diagnostics(ItemBuild& build);

}  // namespace corvane::services::extraction
