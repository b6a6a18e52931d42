// The analysis batch's readers: gateway payloads into occurrences.
#include <iterator>
#include <optional>

#include "analysis/analysis_service/analysis_service.hpp"
#include "analysis/formatting/formatting.hpp"
#include "analysis/specification_fragment/specification_fragment.hpp"
#include "analysis/text_rules/constants.hpp"
#include "analysis/text_rules/text_rules.hpp"
#include "analysis/text_rules/translation_items.hpp"
#include "corvane/errors.hpp"
#include "gateway/linked_captions/linked_text.hpp"

namespace analysis {

using Json = nlohmann::ordered_json;

namespace {

// The fallback covers a missing member and one that is not text; an empty string that is present
// is returned as it is.
std::string text_or(const Json& map, const char* key, const std::string& fallback) {
  const auto found = map.find(key);
  return found != map.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// A fraction is cut towards zero, so 2.9 gives 2. Text is not parsed: "3" gives 0, just like a
// missing member.
std::int64_t integer_or_zero(const Json& map, const char* key) {
  const auto found = map.find(key);
  if (found == map.end() || !found->is_number()) return 0;
  return found->is_number_integer() ? found->get<std::int64_t>() : static_cast<std::int64_t>(found->get<double>());
}

// Reads any JSON value as yes or no: null, 0, "" and empty lists or objects are false, everything
// else is true. The text "false" is therefore true, as it is not empty.
bool flag(const Json& map, const char* key) {
  const auto found = map.find(key);
  if (found == map.end() || found->is_null()) return false;
  if (found->is_boolean()) return found->get<bool>();
  if (found->is_number()) return found->get<double>() != 0;
  if (found->is_string()) return !found->get<std::string>().empty();
  return !found->empty();
}

// A text member read in place, else `fallback`: no string is made to look at it.
std::string_view view_or(const Json& map, const char* key, std::string_view fallback) {
  // The view points into the JSON string itself and lasts only as long as that value is neither
  // changed nor moved. The fallback must live as long too; the callers pass literals.
  const auto found = map.find(key);
  return found != map.end() && found->is_string() ? std::string_view(found->get_ref<const std::string&>()) : fallback;
}

// Takes the place and the flags from `item`, with 0 or false for what is missing, but kind, text
// and phrases from the caller, who may have defaulted or narrowed them. Formatting is left empty
// for the routes that add it.
TextOccurrence occurrence_of(const FileAnalysis& result, const Json& item, std::string_view kind, std::string text,
                             std::vector<std::string> phrases) {
  TextOccurrence occurrence;
  occurrence.file_path = result.file_path;
  occurrence.document_type = result.document_type;
  occurrence.locator = view_or(item, "locator", "");
  occurrence.sheet = integer_or_zero(item, "sheet");
  occurrence.kind = kind;
  occurrence.text = std::move(text);
  occurrence.writable = flag(item, "writable");
  occurrence.linked_to_model = flag(item, "linked_to_model");
  occurrence.phrases = std::move(phrases);
  return occurrence;
}

// The components are hashed as the list they are built in, then moved into the occurrence.
void attach_formatting(TextOccurrence& occurrence, const Json& formatting_source) {
  Json components = formatting_components(formatting_source);
  occurrence.format_fingerprint = formatting_list_fingerprint(components);
  // get_ref throws unless the components are a JSON array.
  auto& list = components.get_ref<Json::array_t&>();
  occurrence.formatting.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  // Works on the occurrence's own list, since the elements of `components` are null once moved
  // from.
  occurrence.formatting_warnings = mixed_formatting_warnings(occurrence.formatting);
}

// One dictionary candidate of a drawing item: the item itself or one literal segment of a linked caption.
struct Candidate {
  // Neither pointer owns anything: both hold only while the list of items they were taken from
  // stays unchanged.
  const Json* item;
  const Json* segment;  // null: the whole item
};

// `items`: a JSON array or a vector of JSON values.
template <class Items>
std::vector<Candidate> candidates_of(const Items& items) {
  // A caption with two literal segments gives two candidates and none for the caption as a whole;
  // an item without such segments gives one. Entries that are not objects are passed over.
  std::vector<Candidate> candidates;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const auto segments = gateway::linked_text::linked_literal_segments(item);
    if (segments.empty()) {
      candidates.push_back({&item, nullptr});
      continue;
    }
    for (const Json* segment : segments) candidates.push_back({&item, segment});
  }
  return candidates;
}

void read_extraction_coverage(FileAnalysis& result, const Json& payload) {
  // A payload that says nothing about coverage counts as incomplete.
  result.coverage_complete = flag(payload, "coverage_complete");
  // The categories are replaced by each reading, while the errors further down are added to those
  // the result already has.
  result.unsupported_categories.clear();
  const auto categories = payload.find("unsupported_categories");
  if (categories != payload.end() && categories->is_array())
    for (const auto& category : *categories)
      result.unsupported_categories.push_back(category.is_string() ? category.get<std::string>() : category.dump());
  const auto errors = payload.find("errors");
  if (errors == payload.end() || !errors->is_array()) return;
  for (const auto& error : *errors) {
    if (!error.is_object()) continue;
    // The message is preferred, then the code, then a general text, so that every error object
    // leaves an entry even if it is empty.
    std::string message = text_or(error, "message", "");
    if (message.empty()) message = text_or(error, "code", "");
    result.errors.push_back(message.empty() ? "Ошибка извлечения" : message);
  }
}

}  // namespace

namespace {

// The payload's items list (const or not, as the payload is).
template <class Payload>
auto& drawing_items_of(Payload& payload) {
  // Both refusals come while the arguments of read_drawing_occurrences are still being prepared,
  // so a malformed payload leaves the result untouched.
  if (!payload.is_object()) throw corvane::RuntimeError("Извлечение CDW вернуло неподдерживаемый формат.");
  const auto items = payload.find("items");
  if (items == payload.end() || !items->is_array())
    throw corvane::RuntimeError("В результате извлечения CDW отсутствует список items.");
  return *items;
}

// The occurrences of the drawing's translation items, already in `result`.
void read_drawing_occurrences(FileAnalysis& result, Json translation_items, const Json& payload,
                              const AnalysisTerms& terms) {
  // The items are moved, not copied, and replace any earlier ones. This needs an array, as get_ref
  // throws for another type.
  auto& list = translation_items.get_ref<Json::array_t&>();
  result.translation_items.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));

  // The candidates point into the result's items, which the loop leaves as they are.
  const std::vector<Candidate> candidates = candidates_of(result.translation_items);
  // Occurrences are appended and not cleared, so the room is counted on top of those already
  // there. It is an upper bound, because candidates can still be dropped.
  result.occurrences.reserve(result.occurrences.size() + candidates.size());
  for (const Candidate& candidate : candidates) {
    const Json& item = *candidate.item;
    const std::string_view kind = view_or(item, "kind", "unknown");
    const std::string_view locator = view_or(item, "locator", "");
    // A segment brings its own text, while a whole item has its text worked out by
    // language_text_for_item.
    std::string text = candidate.segment ? text_or(*candidate.segment, "text", "") : language_text_for_item(item);
    if (should_skip_text_item(kind, text, flag(item, "linked_to_model"), locator)) continue;
    std::vector<std::string> phrases;
    if (candidate.segment) {
      // A literal segment is kept whole: "Вид A" becomes one phrase, "A-A" has no Cyrillic letter
      // and gives none. The phrase is a copy, because the text itself is moved into the occurrence
      // later.
      if (has_cyrillic_letter(text)) phrases.push_back(text);
    } else {
      // Stays without a value unless the item has a list of technical demand lines, so the
      // extraction can tell an absent list from an empty one.
      std::optional<Json> lines;
      const auto demand_lines = item.find("technical_demand_lines");
      if (demand_lines != item.end() && demand_lines->is_array()) lines = *demand_lines;
      phrases = extract_russian_phrases(text, kind, terms.technical_abbreviations, terms.technical_acronyms,
                                        terms.rejected_technical_acronyms, lines);
    }
    // Without phrases there is no occurrence, yet the item remains in translation_items.
    if (phrases.empty()) continue;
    // Moving the text does not harm `kind`, which points into the item and not into the text.
    TextOccurrence occurrence = occurrence_of(result, item, kind, std::move(text), std::move(phrases));
    if (candidate.segment) {
      // Only the item's segments are read for its formatting: the one segment stands for them.
      Json single = Json::object();
      single["segments"] = Json::array({*candidate.segment});
      attach_formatting(occurrence, single);
    } else {
      attach_formatting(occurrence, item);
    }
    result.occurrences.push_back(std::move(occurrence));
  }
  // Reads only the coverage members and the errors of the payload, never its items, which one of
  // the callers has already moved out.
  read_extraction_coverage(result, payload);
}

}  // namespace

void KompasAnalysisService::_read_drawing_payload(FileAnalysis& result, const Json& payload,
                                                  const AnalysisTerms& terms) {
  // The payload is constant here, so its items are handed on unchanged and the caller can go on
  // using it.
  read_drawing_occurrences(result, translation_items_for_payload(drawing_items_of(payload)), payload, terms);
}

void KompasAnalysisService::_read_drawing_payload(FileAnalysis& result, Json&& payload, const AnalysisTerms& terms) {
  // A named rvalue reference is an lvalue, so the items need their own std::move. Only that member
  // is given away; the rest of the payload is still whole when the coverage is read.
  read_drawing_occurrences(result, translation_items_for_payload(std::move(drawing_items_of(payload))), payload, terms);
}

void KompasAnalysisService::_read_specification_semantic_items(FileAnalysis& result, const Json& items) {
  // One copy at the start lets both overloads share the moving code and leaves the caller's items
  // intact.
  Json copy = items;
  _read_specification_semantic_items(result, std::move(copy));
}

void KompasAnalysisService::_read_specification_semantic_items(FileAnalysis& result, Json&& items) {
  // Cleared first, so that items which are not an array leave an empty list and not that of an
  // earlier reading.
  result.translation_items.clear();
  if (items.is_array()) {
    auto& list = items.get_ref<Json::array_t&>();
    result.translation_items.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  for (const auto& item : result.translation_items) {
    if (!item.is_object()) continue;
    std::string text = text_or(item, "text", "");
    const std::string_view kind = view_or(item, "kind", "specification_row");
    const std::string_view locator = view_or(item, "locator", "");
    if (should_skip_text_item(kind, text, flag(item, "linked_to_model"), locator)) continue;
    // Called without term lists, unlike the drawing route: the abbreviations and acronyms of the
    // batch play no part for specification rows.
    auto phrases = extract_russian_phrases(text, kind);
    if (phrases.empty()) continue;
    TextOccurrence occurrence = occurrence_of(result, item, kind, std::move(text), std::move(phrases));
    // Overrides the flag taken from the item: a row counts as writable even if its own "writable"
    // is false or missing.
    occurrence.writable = true;
    result.occurrences.push_back(std::move(occurrence));
  }
  // Set whatever was found, so a specification with no Russian text, and hence no occurrences,
  // also counts as fully covered.
  result.coverage_complete = true;
  result.unsupported_categories.clear();
}

void KompasAnalysisService::_read_specification_stamp(FileAnalysis& result, const std::string& document_id,
                                                      const Json& stamp_payload) {
  const auto sheets = stamp_payload.is_object() ? stamp_payload.find("sheets") : stamp_payload.end();
  if (!stamp_payload.is_object() || sheets == stamp_payload.end() || !sheets->is_array())
    throw corvane::RuntimeError("Чтение штампа SPW вернуло неподдерживаемый формат.");
  for (const auto& sheet : *sheets) {
    if (!sheet.is_object()) continue;
    // A sheet without a number is read as sheet 0, and that 0 goes into the locators of its cells.
    const std::int64_t number = integer_or_zero(sheet, "sheet_number");
    const auto cells = sheet.find("cells");
    if (cells == sheet.end() || !cells->is_array()) continue;
    for (const auto& cell : *cells) {
      if (!cell.is_object()) continue;
      const std::int64_t cell_id = integer_or_zero(cell, "cell_id");
      // A cell without a numeric id arrives here as 0 and is put to the same test as the others.
      if (!is_translatable_drawing_stamp_cell(cell_id)) continue;
      const std::string value = text_or(cell, "value", "");
      auto phrases = extract_russian_phrases(value, "specification_stamp");
      if (phrases.empty()) continue;
      // Builds a small item so that occurrence_of can be used as for the other payloads. Document
      // abc, sheet 1 and cell 2 give the locator doc:abc/sheet:1/specification_stamp:2.
      const Json item = {{"locator", "doc:" + document_id + "/sheet:" + std::to_string(number) +
                                         "/specification_stamp:" + std::to_string(cell_id)},
                         {"sheet", number},
                         {"writable", true},
                         {"linked_to_model", false}};
      result.occurrences.push_back(occurrence_of(result, item, "specification_stamp", value, std::move(phrases)));
    }
  }
  // The stamp is only part of a specification, so this reading never counts as complete and names
  // the structure it leaves out. It adds occurrences but does not touch translation_items.
  result.coverage_complete = false;
  result.unsupported_categories = {"specification_semantic_structure"};
}

void KompasAnalysisService::_read_fragment_payload(FileAnalysis& result, const std::string& document_id,
                                                   const Json& payload) {
  const Json items = fragment_analysis_items(payload, document_id);
  // The result gets copies, and the loop goes on reading the local list.
  result.translation_items.assign(items.begin(), items.end());
  for (const auto& item : items) {
    const std::string text = text_or(item, "text", "");
    auto phrases = extract_russian_phrases(text, "fragment_text");
    if (phrases.empty()) continue;
    // The sheet is set on a copy, so the stored translation item keeps whatever sheet it came
    // with.
    Json located = item;
    located["sheet"] = 0;
    TextOccurrence occurrence = occurrence_of(result, located, "fragment_text", text, std::move(phrases));
    // The item's own signature is used as it stands; no components are gathered, so the formatting
    // list and its warnings stay empty.
    occurrence.format_fingerprint = text_or(item, "format_signature", "");
    result.occurrences.push_back(std::move(occurrence));
  }
  result.coverage_complete = true;
  result.unsupported_categories.clear();
}

}  // namespace analysis
