/*
 * Declares the value types that carry extracted drawing text, and the JSON conversions for them.
 * They nest by value: a result owns its items, an item owns its segments, and both items and
 * segments may carry a link source, so copying an outer record copies everything below it.
 * Optional members and JSON members that start as null keep "not known" apart from zero, false or
 * an empty string. Each type names its contract fields beside the members, and the conversion
 * functions at the end are the way in and out of JSON.
 */
#pragma once

// The records of one text extraction: strict contract records that analysis
// and translation read field by field. Every field is written, nulls and empty
// lists included.

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::services {

// The model link of one hypertext item.
struct TextLinkSource {
  static constexpr std::string_view contract_name = "TextLinkSource";
  // The names follow the order in which the members are declared below. The array size is written
  // by hand: one name too many does not compile, while one too few leaves an empty name at the
  // end, so change both together.
  static constexpr std::array<std::string_view, 11> contract_fields{"hypertext_type",
                                                                    "hypertext_type_name",
                                                                    "hypertext_type_candidates",
                                                                    "link_reference",
                                                                    "text_line_index",
                                                                    "property_id",
                                                                    "precision",
                                                                    "brackets",
                                                                    "resolved_kind",
                                                                    "broken_link",
                                                                    "link"};

  std::optional<std::int64_t> hypertext_type;
  std::optional<std::string> hypertext_type_name;
  // Not optional, unlike its neighbours: having no candidates is an empty list, not null.
  std::vector<std::string> hypertext_type_candidates;
  std::optional<std::int64_t> link_reference;
  std::optional<std::int64_t> text_line_index;
  std::optional<double> property_id;
  std::optional<std::int64_t> precision;
  std::optional<bool> brackets;
  std::optional<std::string> resolved_kind;
  std::optional<bool> broken_link;
  nlohmann::ordered_json link = nullptr;  // {reference, type} or null

  // From a hypertext link record of a drawing text item (its other keys ignored).
  static TextLinkSource from_hypertext(const nlohmann::ordered_json& record);
};

// One piece of an item's text: a literal run or a hypertext.
struct TextSegment {
  static constexpr std::string_view contract_name = "TextSegment";
  // Twenty names for the twenty members below; a new member needs its name here and a larger size.
  static constexpr std::array<std::string_view, 20> contract_fields{"type",
                                                                    "text",
                                                                    "line_index",
                                                                    "item_index",
                                                                    "item_type",
                                                                    "item_type_name",
                                                                    "item_category",
                                                                    "number",
                                                                    "new_line",
                                                                    "size_factor",
                                                                    "symbol_font_name",
                                                                    "font_name",
                                                                    "height",
                                                                    "narrowing",
                                                                    "color",
                                                                    "bit_vector",
                                                                    "compatibility_status",
                                                                    "line_format",
                                                                    "hypertext",
                                                                    "link_source"};

  // The segment builders choose this by whether the item's hypertext is null, so a link that
  // carries an error still makes a "hypertext" segment.
  std::string type;  // "literal" or "hypertext"
  std::string text;
  // Zero-based position of the line in its text. Empty when the segment stands for a whole text or
  // for a cell line.
  std::optional<std::int64_t> line_index;
  // Empty when the segment was made from a line without items, or from a whole text.
  std::optional<std::int64_t> item_index;
  std::optional<std::int64_t> item_type;
  std::optional<std::string> item_type_name;
  std::optional<std::string> item_category;
  std::optional<std::int64_t> number;
  std::optional<bool> new_line;
  std::optional<std::int64_t> size_factor;
  std::optional<std::string> symbol_font_name;
  std::optional<std::string> font_name;
  std::optional<double> height;
  std::optional<double> narrowing;
  std::optional<std::int64_t> color;
  std::optional<std::int64_t> bit_vector;
  nlohmann::ordered_json compatibility_status = nullptr;
  // Belongs to the line, so segments of the same line each hold an equal map.
  nlohmann::ordered_json line_format = nullptr;
  // The link map as it was read, kept even when it holds an error, because the later link
  // diagnostics read it from here.
  nlohmann::ordered_json hypertext = nullptr;
  // Filled only when hypertext is a map whose "error" is null or absent; test this, not the type,
  // to know whether a link was read.
  std::optional<TextLinkSource> link_source;

  // The fields item_type to bit_vector from a drawing text item record (its
  // other keys not read), refused as from_json refuses them.
  void read_item_fields(const nlohmann::ordered_json& item);
  // A map field (`key` one of compatibility_status, line_format, hypertext):
  // `value` when it is a map or null, refused as from_json refuses it otherwise.
  static nlohmann::ordered_json checked_map(const char* key, nlohmann::ordered_json value);
};

// One translatable text of a drawing.
struct TextItem {
  static constexpr std::string_view contract_name = "TextItem";
  static constexpr std::array<std::string_view, 9> contract_fields{
      "locator", "sheet", "kind", "text", "writable", "linked_to_model", "editable_text", "link_source", "segments"};

  std::string locator;
  // Counted from 1. The value 0 also marks an object whose sheet could not be determined.
  std::int64_t sheet = 0;
  std::string kind;
  std::string text;
  // True only when the document is writable, the text is editable and nothing in it is linked to
  // the model.
  bool writable = false;
  bool linked_to_model = false;
  std::optional<std::string> editable_text;
  // A copy of the first link found in the segments; further links are found only in the segments
  // themselves.
  std::optional<TextLinkSource> link_source;
  std::vector<TextSegment> segments;
};

// One problem met during an extraction.
struct ExtractionError {
  static constexpr std::string_view contract_name = "ExtractionError";
  static constexpr std::array<std::string_view, 3> contract_fields{"category", "code", "message"};

  std::string category;
  std::string code;
  std::string message;
};

// The three optional flags can be null as well as true or false, so an unknown state is not
// reported as "unchanged"; mutation_performed has no unknown state.
struct ReadOnlyVerification {
  static constexpr std::string_view contract_name = "ReadOnlyVerification";
  static constexpr std::array<std::string_view, 4> contract_fields{"changed_before", "changed_after",
                                                                   "changed_flag_unchanged", "mutation_performed"};

  std::optional<bool> changed_before;
  std::optional<bool> changed_after;
  std::optional<bool> changed_flag_unchanged;
  bool mutation_performed = false;
};

struct TextExtractionResult {
  static constexpr std::string_view contract_name = "TextExtractionResult";
  static constexpr std::array<std::string_view, 12> contract_fields{
      "document_id", "document_name",         "document_path",     "document_type",          "items",
      "item_count",  "category_counts",       "coverage_complete", "unsupported_categories", "truncated",
      "errors",      "read_only_verification"};

  std::string document_id;
  std::string document_name;
  std::string document_path;
  std::string document_type;
  std::vector<TextItem> items;
  // A stored number, not computed from items. Nothing in this type keeps it or category_counts in
  // step with the list, so code that adds or removes items has to update them too.
  std::int64_t item_count = 0;
  std::map<std::string, std::int64_t> category_counts;  // ascending by kind
  bool coverage_complete = false;
  std::vector<std::string> unsupported_categories;
  bool truncated = false;
  std::vector<ExtractionError> errors;
  ReadOnlyVerification read_only_verification;
};

// The JSON library finds these functions by argument-dependent lookup, so they have to stay in the
// namespace of the records.
void to_json(nlohmann::ordered_json& json, const TextLinkSource& record);
void from_json(const nlohmann::ordered_json& json, TextLinkSource& record);
void to_json(nlohmann::ordered_json& json, const TextSegment& record);
// Chosen for a segment that is about to expire, which lets its strings and maps be moved instead
// of copied. A record the caller keeps goes to the const overload.
void to_json(nlohmann::ordered_json& json, TextSegment&& record);
void from_json(const nlohmann::ordered_json& json, TextSegment& record);
void to_json(nlohmann::ordered_json& json, const TextItem& record);
void to_json(nlohmann::ordered_json& json, TextItem&& record);
void from_json(const nlohmann::ordered_json& json, TextItem& record);
void to_json(nlohmann::ordered_json& json, const ExtractionError& record);
void from_json(const nlohmann::ordered_json& json, ExtractionError& record);
void to_json(nlohmann::ordered_json& json, const ReadOnlyVerification& record);
void from_json(const nlohmann::ordered_json& json, ReadOnlyVerification& record);
void to_json(nlohmann::ordered_json& json, const TextExtractionResult& record);
void to_json(nlohmann::ordered_json& json, TextExtractionResult&& record);
void from_json(const nlohmann::ordered_json& json, TextExtractionResult& record);

}  // namespace corvane::services
