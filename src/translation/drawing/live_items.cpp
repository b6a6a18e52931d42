// The live items of the open working copy and the mapping of the analysis
// items onto them: the working copy's object references differ from the
// analysed copy's, so items are matched by a key that survives renumbering.
#include <QRegularExpression>
#include <map>

#include "analysis/text_rules/constants.hpp"
#include "analysis/text_rules/text_rules.hpp"
#include "analysis/text_rules/translation_items.hpp"
#include "corvane/errors.hpp"
#include "corvane/json_members.hpp"
#include "corvane/quote.hpp"
#include "corvane/services/text_extraction/text_extraction_locators.hpp"
#include "corvane/text.hpp"
#include "translation/drawing/runner.hpp"
#include "translation/drawing_plan/dictionary_plan.hpp"

namespace translation {
namespace {

namespace dp = drawing_plan;

// Each locator pattern compiled once.
const QRegularExpression& locator_regex(std::string_view pattern) {
  // All five are compiled at the first call, whichever pattern is asked for. A pattern that equals
  // none of the first four gets the dimension expression, so a new locator pattern needs its own
  // static and its own branch.
  static const QRegularExpression stamp = corvane::text::unicode_regex(dp::STAMP_LOCATOR);
  static const QRegularExpression drawing_text = corvane::text::unicode_regex(dp::DRAWING_TEXT_LOCATOR);
  static const QRegularExpression table_cell = corvane::text::unicode_regex(dp::TABLE_CELL_LOCATOR);
  static const QRegularExpression table_title = corvane::text::unicode_regex(dp::TABLE_TITLE_LOCATOR);
  static const QRegularExpression dimension = corvane::text::unicode_regex(dp::DIMENSION_LOCATOR);
  if (pattern == dp::STAMP_LOCATOR) return stamp;
  if (pattern == dp::DRAWING_TEXT_LOCATOR) return drawing_text;
  if (pattern == dp::TABLE_CELL_LOCATOR) return table_cell;
  if (pattern == dp::TABLE_TITLE_LOCATOR) return table_title;
  return dimension;
}

// The groups of the first match of the pattern in the locator; empty when it does not match.
std::vector<std::string> locator_groups(std::string_view pattern, const std::string& locator) {
  const auto match = locator_regex(pattern).match(corvane::text::to_qstring(locator));
  if (!match.hasMatch()) return {};
  std::vector<std::string> groups;
  // Index 0 is the whole match and the captures start at 1. Trailing groups that took no part in
  // the match are missing from the list, while such a group before the last captured one is an
  // empty string.
  for (int i = 0; i <= match.lastCapturedIndex(); ++i) groups.push_back(corvane::text::from_qstring(match.captured(i)));
  return groups;
}

// Throws when the text has no leading digits or the value exceeds 64 bits, so callers pass groups
// that a locator pattern has captured.
std::int64_t number(const std::string& digits) { return std::stoll(digits); }

std::string text_of(const Plain& item, const char* key) {
  if (!item.is_object()) return "";
  const auto it = item.find(key);
  // A value that is not a string reads as "", the same as an absent one; numbers are not
  // converted.
  return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}

// A value as Python reads it in a condition.
bool truthy(const Plain& value) {
  // Zero, null and an empty text, list or map are false. The text "0" is true, because a text is
  // judged by its length.
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return false;
}

Plain field_or(const Plain& item, const char* key, Plain fallback) {
  const auto it = item.find(key);
  // A member that is present but false in this sense gives way to the fallback too, not just an
  // absent one.
  return it != item.end() && truthy(*it) ? *it : fallback;
}

std::int64_t technical_demand_sheet(const Plain& item) {
  const auto it = item.find("sheet");
  // An absent, non-integer or zero sheet reads as 1, so demands with sheet 0 and sheet 1 share one
  // key.
  if (it != item.end() && it->is_number_integer() && it->get<std::int64_t>() != 0) return it->get<std::int64_t>();
  return 1;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_numeric_report_value(std::string_view value) {
  if (value.empty()) return false;
  // "12,5" passes and "M12" does not. The characters are tested one by one, not the form of a
  // number, so "+-" or a lone space passes as well.
  for (char c : value)
    if (!(c >= '0' && c <= '9') && !is_ascii_space(c) && c != '.' && c != ',' && c != '+' && c != '-') return false;
  return true;
}

bool free_of_command_marks(std::string_view text) { return text.find_first_of("@\r\n") == std::string_view::npos; }

// ---- the live read ----------------------------------------------------------

Plain extraction_of(gateway::KompasGateway& gateway, const std::string& document_id, const std::string& label) {
  Plain result = gateway.call("kompas_extract_text_items", Plain{{"document_id", document_id}});
  // Checked before the stamp is read, so an unusable extraction fails without a second call.
  if (!result.is_object() || !result.contains("items") || !result["items"].is_array())
    throw corvane::RuntimeError("КОМПАС не вернул текстовые объекты " + label + ".");
  const Plain stamp =
      gateway.call("inspect_drawing_stamp", Plain{{"documentScope", "owned"}, {"cellIds", Plain::array({2, 3, 5})}});
  Plain merged = analysis::merge_explicit_drawing_stamp_cells(std::move(result), document_id, stamp);
  // The errors are read from the merged value, so whatever the merge leaves in that list stops the
  // run. An absent or empty list, or a value that is no list, is accepted.
  const auto errors = merged.find("errors");
  if (errors != merged.end() && errors->is_array() && !errors->empty())
    throw corvane::RuntimeError("Извлечение " + label +
                                " вернуло ошибки: " + errors->dump(-1, ' ', false, Plain::error_handler_t::replace));
  // Dumping with replacement above keeps invalid UTF-8 in an error from throwing its own exception
  // in place of this message.
  return merged;
}

bool is_whole_dimension(const Plain& item) {
  // Items for a single field of a dimension carry "/field:" in their locator and are left as the
  // extraction returned them.
  return item.is_object() && text_of(item, "kind") == "dimension" &&
         text_of(item, "locator").find("/field:") == std::string::npos;
}

// (view number, dimension kind, reference) as text -> the dimension's text under.
std::map<std::string, std::string> dimension_texts(gateway::KompasGateway& gateway, const std::string& label) {
  const Plain result = gateway.call("inspect_drawing_dimensions", Plain{{"documentScope", "active_readonly"},
                                                                        {"maxObjects", TYPED_SNAPSHOT_MAX_OBJECTS}});
  if (!result.is_object() || !result.contains("dimensions") || !result.at("dimensions").is_array())
    throw corvane::RuntimeError("КОМПАС не вернул поля размеров " + label + ".");
  std::map<std::string, std::string> texts;
  for (const auto& dimension : result.at("dimensions")) {
    if (!dimension.is_object()) continue;
    // The dumped array has to be identical, in order and in number format, to the one
    // _extract_open_document_items builds from a locator; a missing member becomes 0 or "".
    const Plain key = Plain::array({field_or(dimension, "view_number", 0), field_or(dimension, "dimension_kind", ""),
                                    field_or(dimension, "reference", 0)});
    // A dimension without a text under it still gets an entry, with an empty value.
    std::string value;
    const auto text = dimension.find("dimension_text");
    if (text != dimension.end() && text->is_object()) {
      const auto under = text->find("text_under");
      if (under != text->end() && under->is_object()) value = text_of(*under, "value");
    }
    texts[key.dump()] = value;  // a later dimension of the key replaces an earlier one
  }
  return texts;
}

// ---- the mapping --------------------------------------------------------------

bool left_out_by_plan(const Plain& item, const std::string& language_text) {
  // A text without Cyrillic letters is left out at once; the skip rules are asked just for the
  // others.
  if (!analysis::has_cyrillic_letter(language_text)) return true;
  return analysis::should_skip_text_item(text_of(item, "kind"), language_text,
                                         truthy(item.value("linked_to_model", Plain())), text_of(item, "locator"));
}

// The segments that are maps, each of which `_segment_structure` lists.
std::vector<const Plain*> map_segments(const Plain& item) {
  // The pointers lead into the item, so the list must not outlive it. Segments that are not maps
  // are passed over without shifting the rest out of step, since both sides are filtered alike.
  std::vector<const Plain*> segments;
  const auto found = item.is_object() ? item.find("segments") : item.end();
  if (!item.is_object() || found == item.end() || !found->is_array()) return segments;
  for (const auto& segment : *found)
    if (segment.is_object()) segments.push_back(&segment);
  return segments;
}

// A segment's type as `_segment_structure` writes it: a text as it stands, null as "None", anything else dumped.
std::string type_text(const Plain& segment) {
  // Writing the type as text makes the number 1 equal to the text "1", and null equal to the text
  // "None".
  const Plain& type = corvane::member_or_null(segment, "type");
  if (type.is_string()) return type.get<std::string>();
  return type.is_null() ? "None" : type.dump();
}

// The entries of `_segment_structure` of two segments compared member by member, without building them.
bool same_structure_entry(const Plain& left, const Plain& right) {
  // Being a named constant, it lets the conditionals below yield references without copying a
  // value. An item type that is null, empty or 0 compares as 0, as in _segment_structure, and the
  // two have to change together.
  static const Plain zero = 0;
  const Plain& left_item_type = corvane::member_or_null(left, "item_type");
  const Plain& right_item_type = corvane::member_or_null(right, "item_type");
  return type_text(left) == type_text(right) &&
         corvane::member_or_null(left, "text") == corvane::member_or_null(right, "text") &&
         (truthy(left_item_type) ? left_item_type : zero) == (truthy(right_item_type) ? right_item_type : zero) &&
         truthy(corvane::member_or_null(left, "new_line")) == truthy(corvane::member_or_null(right, "new_line"));
}

// `_segment_structure` of both differs while neither is empty.
bool structures_differ(const Plain& item, const Plain& live) {
  const auto analysed = map_segments(item);
  const auto counterpart = map_segments(live);
  // Without segments on one side there is nothing to compare, which does not count as a
  // difference.
  if (analysed.empty() || counterpart.empty()) return false;
  // The comparison below indexes both lists with one counter, so equal sizes have to be
  // established first.
  if (analysed.size() != counterpart.size()) return true;
  for (std::size_t i = 0; i < analysed.size(); ++i)
    if (!same_structure_entry(*analysed[i], *counterpart[i])) return true;
  return false;
}

void check_counterpart(const Plain& item, const Plain& live) {
  const std::string locator = text_of(item, "locator");
  // A matching key covers place and text, not how the text is divided into segments; this check
  // adds that before the live locator is taken over.
  if (structures_differ(item, live))
    throw corvane::RuntimeError(
        "Структура текстовых компонентов временной копии не совпадает с отчётом анализа: " + locator + ".");
  const std::string expected = text_of(item, "editable_text");
  const std::string actual = text_of(live, "editable_text");
  // An empty or absent expected text skips the check, so items analysed without an editable part
  // are not held to the live one.
  if (!expected.empty() && !_dimension_editable_text_matches(expected, actual))
    throw corvane::RuntimeError(
        "Редактируемая часть размера временной копии не совпадает с отчётом анализа: " + locator + "; ожидалось " +
        corvane::quoted(expected) + ", получено " + corvane::quoted(actual) + ".");
}

}  // namespace

namespace {

// The parts of an item's semantic key; `Key` receives them in order.
template <typename Key>
void semantic_key_parts(const Plain& item, const std::string& language_text, Key& key) {
  // Each branch needs both the kind and a locator that fits its pattern. When the locator does not
  // fit, control falls through to the general key at the end, so an unusual locator still gets a
  // key.
  const std::string kind = text_of(item, "kind");
  const std::string locator = text_of(item, "locator");
  if (kind == "stamp" || kind == "stamp_cell") {
    // Both stamp kinds yield the same tag, so an item reported as "stamp" can meet a live
    // "stamp_cell".
    if (auto g = locator_groups(dp::STAMP_LOCATOR, locator); !g.empty())
      return key("stamp_cell", number(g[1]), number(g[2]), language_text);
  }
  if (kind == "drawing_text") {
    // The sheet comes from the item and the locator gives just its first group.
    if (auto g = locator_groups(dp::DRAWING_TEXT_LOCATOR, locator); !g.empty())
      return key("drawing_text", dp::_item_sheet_number(item), number(g[1]), language_text);
  }
  if (kind == "table_cell") {
    // The second group is not used; keys carry just the parts expected to agree between the two
    // copies.
    if (auto g = locator_groups(dp::TABLE_CELL_LOCATOR, locator); !g.empty())
      return key("table_cell", number(g[1]), number(g[3]), language_text);
  }
  if (kind == "table_title") {
    if (auto g = locator_groups(dp::TABLE_TITLE_LOCATOR, locator); !g.empty())
      return key("table_title", number(g[1]), language_text);
  }
  if (kind == "dimension") {
    // The fourth group, the object reference that dimension_texts is keyed by, is left out because
    // it changes with renumbering. The field is included, so a whole dimension and one of its
    // fields can be told apart.
    if (auto g = locator_groups(dp::DIMENSION_LOCATOR, locator); !g.empty())
      return key("dimension", number(g[1]), number(g[2]), g[3], dp::_dimension_field(locator), language_text);
  }
  // No part of the locator enters this key; demands are told apart by sheet and text alone.
  if (kind == "technical_demand") return key("technical_demand", technical_demand_sheet(item), language_text);
  return key(kind, corvane::services::stable_locator_path(locator), language_text);
}

// The key as one text for the matching of the live items: each part tagged
// with its type and texts with their length, so that two texts are equal
// exactly when their keys as lists are. No list is built per item.
struct KeyText {
  // The parts "table_title", 7 and "ab" become "s11:table_titlei7;s2:ab". Without the lengths,
  // "ab" followed by "c" would read the same as "a" followed by "bc".
  std::string text;
  void part(std::string_view value) {
    text += 's';
    text += std::to_string(value.size());
    text += ':';
    text += value;
  }
  // String literals arrive here; without this overload they would convert equally well to a string
  // view and to a string, and the call would be ambiguous.
  void part(const char* value) { part(std::string_view(value)); }
  void part(const std::string& value) { part(std::string_view(value)); }
  void part(std::int64_t value) {
    text += 'i';
    text += std::to_string(value);
    text += ';';
  }
  template <typename... Parts>
  void operator()(const Parts&... parts) {
    (part(parts), ...);
  }
};

// The language text is passed in because the callers work it out anyway, and the mapping needs it
// for its skip rules too.
std::string semantic_key_text(const Plain& item, const std::string& language_text) {
  KeyText key;
  semantic_key_parts(item, language_text, key);
  return std::move(key.text);
}

}  // namespace

Plain _semantic_item_key(const Plain& item) {
  Plain key;
  // Takes its parts from the same template as semantic_key_text, so the list form and the text
  // form describe the same key.
  auto as_list = [&key](const auto&... parts) { key = Plain::array({Plain(parts)...}); };
  semantic_key_parts(item, analysis::language_text_for_item(item), as_list);
  return key;
}

Plain _segment_structure(const Plain& item) {
  Plain structure = Plain::array();
  const auto segments = item.is_object() ? item.find("segments") : item.end();
  if (!item.is_object() || segments == item.end() || !segments->is_array()) return structure;
  for (const auto& segment : *segments) {
    if (!segment.is_object()) continue;
    const Plain type = segment.value("type", Plain());
    // One entry per map segment: its type as text, its text, its item type or 0, and whether it
    // starts a new line. same_structure_entry compares exactly these four.
    structure.push_back(Plain::array({type.is_string() ? type : Plain(type.is_null() ? "None" : type.dump()),
                                      segment.value("text", Plain()), field_or(segment, "item_type", 0),
                                      truthy(segment.value("new_line", Plain()))}));
  }
  return structure;
}

bool _dimension_editable_text_matches(std::string_view report_value, std::string_view live_value) {
  if (report_value == live_value) return true;
  // Beyond plain equality, the marked form is accepted for numeric report values alone; any other
  // text has to be identical.
  if (!is_numeric_report_value(report_value)) return false;
  // For the report value "12,5" and the live value "12@4~,5@1~", the first "@" is at 2, the prefix
  // is "12", the rest is ",5@1~" and the body ",5"; joined they give "12,5", which matches.
  const std::size_t open = live_value.find('@');
  if (open == std::string_view::npos || live_value.substr(open, 3) != "@4~") return false;
  const std::string_view prefix = live_value.substr(0, open);
  const std::string_view rest = live_value.substr(open + 3);
  if (rest.size() < 3 || rest.substr(rest.size() - 3) != "@1~") return false;
  const std::string_view body = rest.substr(0, rest.size() - 3);
  // A further "@" in the body means more commands than this one pair, and a line break means more
  // than one line; both are refused, as is an empty body.
  if (body.empty() || !free_of_command_marks(prefix) || !free_of_command_marks(body)) return false;
  return std::string(prefix) + std::string(body) == report_value;
}

Plain _extract_open_document_items(gateway::KompasGateway& gateway, const std::string& document_id,
                                   const std::string& label) {
  // The extraction is this call's own: its items are handed on, not copied.
  Plain merged = extraction_of(gateway, document_id, label);
  Plain& items = merged.at("items");
  bool needs_dimensions = false;
  // The dimensions are inspected just when at least one whole dimension needs its text, which
  // saves a gateway call for other drawings.
  for (const auto& item : items) needs_dimensions = needs_dimensions || is_whole_dimension(item);
  if (!needs_dimensions) return std::move(items);
  const auto texts = dimension_texts(gateway, label);
  Plain out = Plain::array();
  out.get_ref<Plain::array_t&>().reserve(items.size());
  // Items are moved over one by one in their original order, which the mapping relies on to pair
  // equal keys.
  for (auto& item : items) {
    if (!is_whole_dimension(item)) {
      out.push_back(std::move(item));
      continue;
    }
    Plain copy = std::move(item);
    // A dimension whose locator does not fit the pattern keeps the editable text it came with.
    if (auto g = locator_groups(dp::DIMENSION_LOCATOR, text_of(copy, "locator")); !g.empty()) {
      const auto found = texts.find(Plain::array({number(g[2]), g[3], number(g[4])}).dump());
      // A dimension the inspection did not list gets "", and check_counterpart then rejects it if
      // the analysis expected a text.
      copy["editable_text"] = found != texts.end() ? found->second : "";
    }
    out.push_back(std::move(copy));
  }
  return out;
}

Plain rebase_analysis_items_to_live_copy(const Plain& analysis_items, const Plain& live_items) {
  // The live items of each key in live order, and how many of them are taken.
  std::map<std::string, std::vector<const Plain*>> live_by_key;
  // The pointers lead into live_items, which stays unchanged for the whole mapping.
  for (const auto& live : live_items)
    if (live.is_object()) live_by_key[semantic_key_text(live, analysis::language_text_for_item(live))].push_back(&live);
  std::map<std::string, std::size_t> taken;

  Plain mapped = Plain::array();
  if (analysis_items.is_array()) mapped.get_ref<Plain::array_t&>().reserve(analysis_items.size());
  for (const auto& item : analysis_items) {
    if (!item.is_object()) continue;
    const std::string language_text = analysis::language_text_for_item(item);
    const bool left_out = left_out_by_plan(item, language_text);
    // A left-out dimension is dropped even if it has a counterpart, and it takes no live item.
    if (left_out && text_of(item, "kind") == "dimension") continue;
    const std::string key = semantic_key_text(item, language_text);
    const auto group = live_by_key.find(key);
    // A reference into the map, so the increment below is remembered for the next item of this
    // key. With two live items under one key, the first two analysis items take index 0 and 1, and
    // a third finds none left.
    std::size_t& next = taken[key];
    if (group == live_by_key.end() || next >= group->second.size()) {
      // An item the plan would skip anyway may be missing from the copy; one that is to be
      // translated may not, and stops the run.
      if (left_out) continue;
      throw corvane::RuntimeError(
          "Временная копия не содержит объект из активного отчёта анализа: " + text_of(item, "locator") + ".");
    }
    const Plain& live = *group->second[next++];
    // Runs for left-out items with a counterpart as well, so a differing structure stops the run
    // there too.
    check_counterpart(item, live);
    Plain copy = item;
    // Just the locator comes from the live item; the other members keep what the analysis
    // reported.
    copy["locator"] = text_of(live, "locator");
    mapped.push_back(std::move(copy));
  }
  return mapped;
}

}  // namespace translation
