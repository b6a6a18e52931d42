// What is translatable in a KOMPAS text item, its dictionary text and its phrases.
#include "analysis/text_rules/text_rules.hpp"

#include <set>

#include "analysis/text_rules/constants.hpp"
#include "analysis/text_rules/text_cleaning.hpp"
#include "corvane/text.hpp"

namespace analysis {

namespace text = corvane::text;
using Json = nlohmann::ordered_json;

namespace {

// Line endings are unified first, so one search for LF is enough.
bool has_line_break(const std::string& value) {
  return text::unify_line_endings(value).find('\n') != std::string::npos;
}

bool matches(const QRegularExpression& regex, const std::string& value) {
  return regex.match(text::to_qstring(value)).hasMatch();
}

// The phrases of sentence parts: each one-line cleaned part with a Cyrillic
// letter, once per phrase key.
std::vector<std::string> sentence_phrases(const std::string& value) {
  std::vector<std::string> phrases;
  std::set<std::string> seen;
  for (const auto& part : split_sentence_parts(value)) {
    std::string phrase = clean_kompas_text(part);
    // Parts without Cyrillic letters go here: "1. Вал" is cut into "1." and " Вал", and only "Вал"
    // is kept.
    if (phrase.empty() || !has_cyrillic_letter(phrase)) continue;
    // Phrases with equal keys count as one; the spelling met first is returned, in text order.
    if (!seen.insert(text::phrase_key(phrase)).second) continue;
    phrases.push_back(std::move(phrase));
  }
  return phrases;
}

// Collects each run of words of two or more Cyrillic letters, leaving numbers and signs between
// them out: "4 отв. М6" gives "отв.". Unlike sentence_phrases, repeated phrases are kept.
std::vector<std::string> dimension_phrases(const std::string& value) {
  std::vector<std::string> phrases;
  const QString clean = text::to_qstring(clean_kompas_text(value));
  for (auto it = dimension_words_regex().globalMatch(clean); it.hasNext();) {
    std::string phrase = text::trim(text::from_qstring(it.next().captured(0)));
    if (!phrase.empty()) phrases.push_back(std::move(phrase));
  }
  return phrases;
}

// The cell id of a locator that ends with the marker and digits.
std::optional<std::int64_t> trailing_cell_id(std::string_view locator, std::string_view marker) {
  std::size_t digits = locator.size();
  while (digits > 0 && locator[digits - 1] >= '0' && locator[digits - 1] <= '9') --digits;
  // No trailing digits means no id. At most 18 digits are accepted because std::stoll throws
  // beyond the 64-bit range, whose largest value has 19 digits.
  if (digits == locator.size() || locator.size() - digits > 18) return std::nullopt;
  // The marker must stand directly before the digits: "a/stamp:40" with "/stamp:" gives 40, while
  // "a/stamp:x40" gives nothing.
  if (locator.substr(0, digits).ends_with(marker)) return std::stoll(std::string(locator.substr(digits)));
  return std::nullopt;
}

// The document designation match of a visible, stripped text: absent, bare or with a suffix.
enum class Designation { none, bare, with_suffix };

// The pattern is anchored at both ends, so a designation inside a longer sentence counts as none.
// "АБ-12.34" is bare and "АБ-12.34 СБ" has a suffix.
Designation designation_of(std::string_view visible) {
  auto match = document_designation_regex().match(text::to_qstring(text::trim(visible)));
  if (!match.hasMatch()) return Designation::none;
  return match.captured("suffix").isEmpty() ? Designation::bare : Designation::with_suffix;
}

// A missing key and a value that is not a string both give an empty text, so callers need no type
// checks of their own.
std::string text_of(const Json& map, const char* key) {
  auto found = map.find(key);
  return found != map.end() && found->is_string() ? found->get<std::string>() : std::string();
}

struct Segments {
  std::string literal_text;
  bool any_literal = false;
  bool any_hypertext = false;
  bool any_special_symbol = false;
};

// Gathers in one pass what language_text_for_item decides on. Literal texts are joined in segment
// order with nothing between them; entries that are not objects are passed over.
Segments read_segments(const Json& segments) {
  Segments out;
  for (const auto& segment : segments) {
    if (!segment.is_object()) continue;
    const std::string type = text_of(segment, "type");
    if (type == "hypertext") out.any_hypertext = true;
    if (type == "literal") {
      out.any_literal = true;
      out.literal_text += text_of(segment, "text");
    }
    // The item type is read on segments of every type, not just literal ones; 17 or 18 on a single
    // segment marks the whole item.
    auto item_type = segment.find("item_type");
    if (item_type != segment.end() && item_type->is_number_integer()) {
      auto value = item_type->get<std::int64_t>();
      if (value == 17 || value == 18) out.any_special_symbol = true;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> extract_russian_phrases(const std::string& value, std::string_view kind,
                                                 const TermList& technical_abbreviations,
                                                 const TermList& technical_acronyms,
                                                 const std::vector<std::string>& rejected_technical_acronyms,
                                                 const std::optional<Json>& technical_demand_lines) {
  // This test comes first, so multi-line drawing text is kept as one phrase with its line breaks;
  // one-line drawing text falls through to the sentence split at the end.
  if (is_atomic_text_kind(kind) || (kind == "drawing_text" && has_line_break(value))) {
    std::string phrase = clean_kompas_text(value, true);
    if (!has_cyrillic_letter(phrase)) return {};
    return {std::move(phrase)};
  }
  if (kind == "technical_demand")
    return split_technical_demand_points(value, technical_abbreviations, technical_acronyms,
                                         rejected_technical_acronyms, technical_demand_lines);
  if (kind == "dimension" || kind == "annotation_text") return dimension_phrases(value);
  return sentence_phrases(value);
}

bool should_skip_text_item(std::string_view kind, const std::string& value, bool linked_to_model,
                           std::string_view locator) {
  // The visible text: the value itself unless it holds an invisible layout command.
  std::string stripped;
  std::string_view visible = value;
  if (value.find(KOMPAS_INVISIBLE_LAYOUT_COMMAND) != std::string::npos) {
    stripped = without_invisible_layout_commands(value);
    visible = stripped;
  }
  // Matched against the full value, not the visible text, and only for items linked to the model.
  if (linked_to_model && (kind == "drawing_text" || kind == "annotation_text") &&
      matches(service_hypertext_regex(), value))
    return true;
  if (is_stamp_kind(kind)) {
    // The second marker needs its own try: in "/specification_stamp:" an underscore, not a slash,
    // precedes "stamp:", so the first marker does not match it.
    auto cell = trailing_cell_id(locator, "/stamp:");
    if (!cell) cell = trailing_cell_id(locator, "/specification_stamp:");
    if (cell) {
      // Cell 2 is settled here, before the list test: it is not in the list and would otherwise
      // always be skipped. Only a designation with a suffix is kept.
      if (*cell == 2) return designation_of(visible) != Designation::with_suffix;
      // A listed cell is not accepted yet; it goes on to the checks below, where a "stamp_cell"
      // holding a bare designation is still skipped. A stamp without a readable cell id does the
      // same.
      if (!is_translatable_drawing_stamp_cell(*cell)) return true;
    }
  }
  if ((kind == "stamp_cell" || kind == "table_cell" || kind == "drawing_text" || kind == "specification_row" ||
       kind == "specification_structural") &&
      designation_of(visible) == Designation::bare)
    return true;
  // Needs three Cyrillic letters in a row: "2 отв." is kept, "по 5" is skipped.
  if ((kind == "dimension" || kind == "annotation_text") && !matches(word_to_translate_regex(), value)) return true;
  return false;
}

// Chooses between the item's own text and its joined literal segments; wherever the segments give
// no clear gain, the own text is returned.
std::string language_text_for_item(const Json& item) {
  if (!item.is_object()) return {};
  const std::string raw = text_of(item, "text");
  auto segments_entry = item.find("segments");
  if (segments_entry == item.end() || !segments_entry->is_array()) return raw;
  const Segments segments = read_segments(*segments_entry);
  // Checked before the kind, so it holds for items of every kind. The literals win only if they
  // differ from the own text by nothing but the commands: "Вал$| 5" is returned for "Вал 5".
  if (!segments.any_hypertext && segments.literal_text.find(KOMPAS_INVISIBLE_LAYOUT_COMMAND) != std::string::npos &&
      without_invisible_layout_commands(segments.literal_text) == raw)
    return segments.literal_text;  // the text with its invisible layout commands
  const std::string kind = text_of(item, "kind");
  if (kind != "leader_text" && kind != "drawing_text" && kind != "annotation_text") return raw;
  if (segments.any_special_symbol) return raw;
  if (!segments.any_hypertext) {
    // Joining the literals adds no line breaks, so without hypertext a text of several lines is
    // returned as it is.
    const std::string unified = text::unify_line_endings(raw);
    if (unified.find('\n') != std::string::npos) return raw;
    if (unified == segments.literal_text) return raw;
  }
  // With hypertext present, this leaves only the literal parts. The flag, not an empty string,
  // decides the fallback: an item with no literal segment keeps its own text.
  return segments.any_literal ? segments.literal_text : raw;
}

}  // namespace analysis
