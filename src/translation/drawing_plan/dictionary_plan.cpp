// The dictionary plan of one drawing's translation items.
#include "translation/drawing_plan/dictionary_plan.hpp"

#include <map>
#include <optional>
#include <set>

#include "analysis/text_rules/constants.hpp"
#include "analysis/text_rules/text_rules.hpp"
#include "corvane/canonical_json.hpp"
#include "corvane/errors.hpp"
#include "corvane/quote.hpp"
#include "translation/drawing_plan/internal.hpp"

namespace translation::drawing_plan {

using corvane::RuntimeError;
using detail::field;
using detail::int_field;
using detail::Pattern;
using detail::text_field;

namespace {

// Turns the text items of one drawing into replacements, expected changes and a list of texts left
// untranslated. Each item passes through plan_item, which skips it, files it as unapplied with a
// reason, or builds a write that record adds to the plan. PlanState gathers the results and the
// keys that detect repeated addresses and number equal changes, so item order decides the
// numbering. A translation that is refused costs one text, while a malformed locator or a repeated
// address throws and ends the whole plan.
struct PlanState {
  Tb2DictionaryPlan plan;
  // Canonical JSON of the addresses recorded so far, kept for the duplicate test alone.
  std::set<std::string> addresses;
  std::vector<Plain> recorded;  // the address of each expected change, in its order
  // The next free number for each identity key built by occurrence_of.
  std::map<std::string, std::int64_t> occurrences;

  // One item may add several entries: a technical demand adds one for each unit without a
  // translation.
  void unapplied(const std::string& locator, const std::string& kind, const std::string& source,
                 std::string_view reason) {
    plan.unapplied.push_back(Plain{{"locator", locator}, {"kind", kind}, {"source", source}, {"reason", reason}});
  }

  // The occurrence counts earlier changes of equal identity; an absent field is a value of its own.
  std::int64_t occurrence_of(const Plain& change) {
    std::string key;
    // The object reference is not part of the identity. Two leader texts in view 1 with the same
    // field and source but references 10 and 11 therefore share a key and get occurrences 0 and 1.
    for (const char* name : {"probe_type", "sheet", "view", "field", "cell_id", "dimension_kind", "source"}) {
      const auto found = change.find(name);
      // JSON escapes control characters, so the raw bytes 1 and 2 cannot come from a value: a
      // missing field differs from an empty string, and neighbouring fields cannot run together.
      key += found == change.end() ? std::string("\x01") : corvane::canonical_json(*found);
      key += '\x02';
    }
    // A new key starts at zero, so the first change gets 0 and the next equal one gets 1.
    return occurrences[key]++;
  }

  // Takes the write apart by moving its members out, so the key is made before the address is
  // moved and the occurrence before the change is. The address list and the expected changes grow
  // together: index i means the same write in both.
  void record(PlannedWrite write, bool stamp) {
    const std::string key = corvane::canonical_json(write.address);
    // Two writes to one address would each expect the original text, and the second would no
    // longer find it, so a repeat stops the plan.
    if (!addresses.insert(key).second)
      throw RuntimeError("План содержит повторный адрес: " + printed_address(write.address));
    recorded.push_back(std::move(write.address));
    write.expected_change["occurrence"] = occurrence_of(write.expected_change);
    (stamp ? plan.replacements.stamp_replacements : plan.replacements.text_replacements)
        .push_back(std::move(write.replacement));
    plan.replacements.expected_changes.push_back(std::move(write.expected_change));
  }
};

// Splits the captured groups of a locator by form: digit groups become numbers in their order, the
// others go to `texts` or are dropped when the caller passes none. Callers index the result by
// position, so changing a pattern's groups shifts what n[0], n[1] and n[2] mean. A locator that
// does not match throws `message` followed by the locator.
std::vector<std::int64_t> locator_numbers(Pattern which, const std::string& locator, const std::string& message,
                                          std::vector<std::string>* texts = nullptr) {
  auto groups = detail::match_groups(detail::pattern(which), locator);
  if (!groups) throw RuntimeError(message + locator);
  std::vector<std::int64_t> numbers;
  for (const auto& group : *groups) {
    // The empty test comes first because all_of is true for an empty range and stoll would throw
    // on an empty string.
    if (!group.empty() && std::all_of(group.begin(), group.end(), [](char c) { return c >= '0' && c <= '9'; }))
      numbers.push_back(std::stoll(group));
    else if (texts)
      texts->push_back(group);
  }
  return numbers;
}

// Counts matches without overlap: "aa" occurs once in "aaa". `part` must not be empty, or the
// search would never advance; dimension_target tests that before calling.
std::size_t count_occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The editable pair is what gets written into the dimension; `target` is the whole text with that
// part exchanged, as the expected change states it.
struct DimensionTarget {
  std::string field;
  std::string editable;
  std::string editable_target;
  std::string target;
};

// Translates the editable part of a dimension and puts it back into the full text. Each throw here
// is caught by plan_item and becomes an unapplied entry.
DimensionTarget dimension_target(const Plain& item, const std::string& text, const detail::PlanDictionary& dictionary) {
  DimensionTarget result;
  result.field = _dimension_field(text_field(item, "locator"));
  result.editable = text_field(item, "editable_text");
  // With two or more matches, the replacement below could not tell which one is the editable
  // field; with none, there would be no position to replace at.
  if (result.editable.empty() || count_occurrences(text, result.editable) != 1)
    throw RuntimeError("Размер не содержит однозначного редактируемого поля TextUnder.");
  result.editable_target = detail::validated_segmented_target(result.editable, dictionary);
  // The numbers found before and after must be equal, so "4 отв." may become "4 holes" but not "5
  // holes".
  if (detail::all_matches(Pattern::Number, result.editable) !=
      detail::all_matches(Pattern::Number, result.editable_target))
    throw RuntimeError("Перевод поля размера изменяет числовые значения.");
  if (detail::all_matches(Pattern::DollarGroup, result.editable) !=
      detail::all_matches(Pattern::DollarGroup, result.editable_target))
    throw RuntimeError("Перевод поля размера изменяет структурные команды.");
  result.target = text;
  // With text "20 4 отв." and editable part "4 отв.", the result is "20 4 holes". The single match
  // proved above guarantees that find returns a valid position.
  result.target.replace(text.find(result.editable), result.editable.size(), result.editable_target);
  return result;
}

struct TechnicalTarget {
  TechnicalDemandTranslation translation;
  Plain line_map = Plain::array();
};

// Translates a technical demand, with its line data when the item has them. Without an array of
// lines the translation gets no metadata and the line map stays empty, which plan_item takes as
// the sign to omit "sourceLines".
TechnicalTarget technical_target(const Plain& item, const std::string& text, const detail::PlanDictionary& dictionary,
                                 const analysis::TechnicalTerms& terms) {
  TechnicalTarget result;
  const Plain& lines = field(item, "technical_demand_lines");
  std::optional<Plain> metadata;
  if (lines.is_array()) {
    metadata = lines;
    result.line_map = _technical_demand_source_line_map(text, lines);
  }
  result.translation = detail::translate_technical_demand(text, dictionary, terms, metadata);
  return result;
}

// The second group is the cell number, compared as text. A locator that does not match gives false
// here and is refused later by plan_write.
bool is_designation_stamp_cell(const std::string& locator) {
  auto groups = detail::match_groups(detail::pattern(Pattern::StampLocator), locator);
  return groups && (*groups)[1] == "2";
}

// The write of one item with its target; RuntimeError (the plan stops) for a malformed locator.
PlannedWrite plan_write(const Plain& item, const std::string& kind, const std::string& locator, const std::string& text,
                        const std::string& target, const DimensionTarget* dimension) {
  // Three forms are tried in order: a plain literal replacement, a command component replacement,
  // and last the exchange of the whole text. The first helper that returns a write wins, so the
  // order matters.
  if (kind == "drawing_text") {
    const auto address = detail::drawing_text_address(item);
    if (!address) throw RuntimeError("Некорректный locator обычного текста: " + locator);
    if (auto write = _plain_literal_replacement(item, text, target)) return std::move(*write);
    if (auto write = _command_component_replacement(item, text, target)) return std::move(*write);
    Plain replacement = detail::drawing_text_keys(*address, "drawing_text");
    replacement["expectedText"] = text;
    replacement["newText"] = target;
    return {detail::drawing_text_address_key("drawing_text", *address), std::move(replacement),
            detail::drawing_text_change(*address, text, target)};
  }
  if (kind == "leader_text") {
    std::vector<std::string> names;
    // n[0] is the view and n[1] the object reference; the field name is the one group that is not
    // a number.
    const auto n = locator_numbers(Pattern::LeaderLocator, locator, "Некорректный locator текста выноски: ", &names);
    const std::string& leader_field = names.at(0);
    Plain change{{"probe_type", "leader_text"}, {"view", n[0]},   {"reference", n[1]},
                 {"field", leader_field},       {"source", text}, {"target", target}};
    // Marks the expected change when a designation has at least one hypertext segment; other
    // leader fields never get the mark.
    if (leader_field == "designation") {
      const Plain& segments = field(item, "segments");
      if (segments.is_array() && std::any_of(segments.begin(), segments.end(), [](const Plain& segment) {
            return text_field(segment, "type") == "hypertext";
          }))
        change["literal_only"] = true;
    }
    return {Plain::array({"leader_text", n[0], n[1], leader_field}),
            Plain{{"kind", "leader_text"},
                  {"viewNumber", n[0]},
                  {"objectRef", n[1]},
                  {"field", leader_field},
                  {"expectedText", text},
                  {"newText", target}},
            std::move(change)};
  }
  if (kind == "dimension") {
    std::vector<std::string> names;
    // Here n[0] is the sheet, n[1] the view and n[2] the object reference, unlike the other kinds,
    // whose locators start with the view or have no view.
    const auto n = locator_numbers(Pattern::DimensionLocator, locator, "Некорректный locator размера: ", &names);
    const std::string& dimension_kind = names.at(0);
    Plain change{{"probe_type", "dimension"}, {"view", n[1]},   {"dimension_kind", dimension_kind},
                 {"reference", n[2]},         {"source", text}, {"target", target}};
    // A locator without a field part leaves both keys out of the change. Since they belong to the
    // occurrence identity, changes with and without them are numbered separately.
    if (locator.find("/field:") != std::string::npos) {
      change["field"] = dimension->field;
      change["sheet"] = n[0];
    }
    // The address always includes the field, so two fields of one dimension are two writes. The
    // replacement holds the editable part while the change holds the whole text. `dimension` is
    // non-null for this kind, because plan_item fills it before calling.
    return {Plain::array({"dimension", n[1], dimension_kind, n[2], dimension->field}),
            Plain{{"kind", "dimension_text"},
                  {"viewNumber", n[1]},
                  {"objectRef", n[2]},
                  {"dimensionKind", dimension_kind},
                  {"field", dimension->field},
                  {"expectedText", dimension->editable},
                  {"newText", dimension->editable_target}},
            std::move(change)};
  }
  if (kind == "table_cell") {
    const auto n = locator_numbers(Pattern::TableCellLocator, locator, "Некорректный locator ячейки таблицы: ");
    // The sheet comes from the item, as the locator has just view, table and cell.
    const auto sheet = _item_sheet_number(item);
    // The replacement counts sheets from zero and the change from one: sheet 2 gives index 1, and
    // sheet 0 is held at index 0. The change carries no table reference, so equal cells of two
    // tables in the same view and sheet differ by their occurrence alone.
    return {Plain::array({"table_cell", n[0], n[1], n[2]}),
            Plain{{"kind", "table_cell"},
                  {"viewNumber", n[0]},
                  {"objectRef", n[1]},
                  {"cellId", n[2]},
                  {"sheetIndex", std::max<std::int64_t>(sheet - 1, 0)},
                  {"expectedText", text},
                  {"newText", target}},
            Plain{{"probe_type", "table_cell"},
                  {"view", n[0]},
                  {"cell_id", n[2]},
                  {"sheet", sheet},
                  {"source", text},
                  {"target", target}}};
  }
  if (kind == "table_title") {
    const auto n = locator_numbers(Pattern::TableTitleLocator, locator, "Некорректный locator заголовка таблицы: ");
    return {
        Plain::array({"table_title", n[0], n[1]}),
        Plain{{"kind", "table_title"},
              {"viewNumber", n[0]},
              {"objectRef", n[1]},
              {"expectedText", text},
              {"newText", target}},
        Plain{
            {"probe_type", "table_title"}, {"view", n[0]}, {"reference", n[1]}, {"source", text}, {"target", target}}};
  }
  // "stamp" and "stamp_cell"
  const auto n = locator_numbers(Pattern::StampLocator, locator, "Некорректный locator штампа: ");
  // Sheet 1 becomes index 0. The replacement has no "kind" because record puts it into the
  // separate list of stamp replacements.
  return {
      Plain::array({"stamp_cell", n[0], n[1]}),
      Plain{{"sheetIndex", n[0] - 1}, {"cellId", n[1]}, {"expectedText", text}, {"newText", target}},
      Plain{{"probe_type", "stamp_cell"}, {"sheet", n[0]}, {"cell_id", n[1]}, {"source", text}, {"target", target}}};
}

// The refusal of a leader field that no writer writes; none for a writable
// field and for a locator of another form, which the write step refuses.
std::optional<std::string> unwritable_leader_field(const std::string& locator) {
  // The narrower pattern of writable fields is tried first; a match of the wider one alone means a
  // well-formed locator whose field cannot be written.
  if (detail::match_groups(detail::pattern(Pattern::LeaderLocator), locator)) return std::nullopt;
  const auto groups = detail::match_groups(detail::pattern(Pattern::LeaderFieldLocator), locator);
  if (!groups) return std::nullopt;
  return "Поле выноски " + corvane::quoted(groups->at(2)) + " не записывается.";
}

bool is_planned_kind(const std::string& kind) {
  // plan_write treats any kind it has no branch for as a stamp, so a kind added to this set needs
  // a branch of its own there or in plan_item.
  static const std::set<std::string> KINDS{"stamp",       "stamp_cell",  "dimension",    "table_cell",
                                           "leader_text", "table_title", "drawing_text", "technical_demand"};
  return KINDS.contains(kind);
}

// The plan's term lists, normalised for its first technical demand and shared by the rest.
class PlanTerms {
 public:
  // Keeps references, not copies: the three lists must outlive this object.
  PlanTerms(const analysis::TermList& abbreviations, const analysis::TermList& acronyms,
            const std::vector<std::string>& rejected)
      : abbreviations_(abbreviations), acronyms_(acronyms), rejected_(rejected) {}
  // The terms are built on the first call, so a drawing without technical demands never pays for
  // them. Later calls return the same object.
  const analysis::TechnicalTerms& prepared() {
    if (!prepared_) prepared_.emplace(abbreviations_, acronyms_, rejected_);
    return *prepared_;
  }

 private:
  const analysis::TermList& abbreviations_;
  const analysis::TermList& acronyms_;
  const std::vector<std::string>& rejected_;
  std::optional<analysis::TechnicalTerms> prepared_;
};

// One item into the plan: a write, an unapplied text, or nothing.
void plan_item(PlanState& state, const Plain& item, const detail::PlanDictionary& dictionary, PlanTerms& terms) {
  const std::string kind = text_field(item, "kind");
  const std::string locator = text_field(item, "locator");
  const std::string text = analysis::language_text_for_item(item);
  const bool linked = field(item, "linked_to_model") == true;
  // These items leave no trace in the plan, not even an unapplied entry: there is nothing to
  // translate, the text rules exclude them, or the dictionary explicitly keeps the text as it is.
  if (!analysis::has_cyrillic_letter(text) || analysis::should_skip_text_item(kind, text, linked, locator) ||
      detail::is_explicit_noop_translation(text, dictionary))
    return;
  // Linked drawing text has this one way to be written; a refusal is final and does not fall
  // through to the general path. Linked items of other kinds continue below.
  if (linked && kind == "drawing_text") {
    std::optional<PlannedWrite> write;
    try {
      write = detail::linked_view_literal_replacement(item, dictionary);
    } catch (const RuntimeError& refusal) {
      state.unapplied(locator, kind, text, refusal.what());
      return;
    }
    // Outside the try on purpose of scope: a repeated address must stop the plan and not end as an
    // unapplied text.
    state.record(std::move(*write), false);
    return;
  }
  if (!is_planned_kind(kind)) return state.unapplied(locator, kind, text, UNSUPPORTED_KIND);
  if (kind == "leader_text")
    if (const auto refusal = unwritable_leader_field(locator)) return state.unapplied(locator, kind, text, *refusal);

  std::string target;
  std::optional<DimensionTarget> dimension;
  std::optional<TechnicalTarget> technical;
  // Covers the translation step alone. Building the write and recording it happen after the catch,
  // so their errors leave this function.
  try {
    if (kind == "dimension") {
      dimension = dimension_target(item, text, dictionary);
      target = dimension->target;
    } else if (kind == "technical_demand") {
      technical = technical_target(item, text, dictionary, terms.prepared());
      target = technical->translation.target;
    } else if ((kind == "stamp" || kind == "stamp_cell") && is_designation_stamp_cell(locator)) {
      target = detail::strict_translation(text, dictionary, true);
    } else {
      target = detail::validated_target(text, dictionary);
    }
  } catch (const RuntimeError& refusal) {
    return state.unapplied(locator, kind, text, refusal.what());
  }
  if (technical) {
    // A partial translation is still written: with three units and one missing, the plan gets one
    // unapplied entry and one replacement holding the other two.
    for (const auto& unit : technical->translation.missing)
      state.unapplied(locator, kind, unit, TECHNICAL_DEMAND_TRANSLATION_MISSING);
    // Tested after the missing units are filed, so a demand with no translated unit is still
    // reported.
    if (target == text) return;
    Plain replacement{{"kind", "technical_demand"},
                      {"expectedText", text},
                      {"newText", target},
                      {"lineMappings", technical->translation.line_mappings}};
    if (!technical->line_map.empty()) replacement["sourceLines"] = technical->line_map;
    // The address is the source text itself, as no locator is used here; two technical demands
    // with identical text would therefore count as a repeated address.
    return state.record({Plain::array({"technical_demand", text}), std::move(replacement),
                         Plain{{"probe_type", "technical_demand"}, {"source", text}, {"target", target}}},
                        false);
  }
  // A translation equal to its source needs no write and is not reported as unapplied either.
  if (target == text) return;
  state.record(plan_write(item, kind, locator, text, target, dimension ? &*dimension : nullptr),
               kind == "stamp" || kind == "stamp_cell");
}

}  // namespace

// Used for the error message; three elements print as "(a, b, c)" and an empty address as "()".
std::string printed_address(const Plain& address) {
  std::string out = "(";
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i > 0) out += ", ";
    out += corvane::quoted(address.at(i));
  }
  return out + ")";
}

// The shared pointer to const lets several plans use one prepared dictionary without copying or
// changing it.
std::shared_ptr<const detail::PlanDictionary> _plan_dictionary(const Dictionary& dictionary) {
  return std::make_shared<const detail::PlanDictionary>(dictionary);
}

std::shared_ptr<const detail::PlanDictionary> _plan_dictionary(const Dictionary& dictionary,
                                                               const PreparedDictionary& prepared) {
  return std::make_shared<const detail::PlanDictionary>(dictionary, prepared);
}

detail::AddressedPlan detail::addressed_dictionary_plan(const Plain& items, const Dictionary& dictionary,
                                                        const analysis::TermList& technical_abbreviations,
                                                        const analysis::TermList& technical_acronyms,
                                                        const std::vector<std::string>& rejected_technical_acronyms,
                                                        bool require_replacements) {
  // The temporary dictionary lives until the call has returned, which is long enough because the
  // plan comes back by value.
  return addressed_dictionary_plan(items, detail::PlanDictionary(dictionary), technical_abbreviations,
                                   technical_acronyms, rejected_technical_acronyms, require_replacements);
}

// The working overload that the others reach. Items that are not an array give an empty plan, and
// array elements that are not objects are passed over.
detail::AddressedPlan detail::addressed_dictionary_plan(const Plain& items, const PlanDictionary& prepared,
                                                        const analysis::TermList& technical_abbreviations,
                                                        const analysis::TermList& technical_acronyms,
                                                        const std::vector<std::string>& rejected_technical_acronyms,
                                                        bool require_replacements) {
  PlanTerms terms(technical_abbreviations, technical_acronyms, rejected_technical_acronyms);
  PlanState state;
  if (items.is_array())
    for (const auto& item : items)
      if (item.is_object()) plan_item(state, item, prepared, terms);
  // Unapplied texts do not count as replacements, so a drawing where every text was refused fails
  // here when replacements are required.
  if (require_replacements && state.plan.replacements.replacement_count() == 0)
    throw RuntimeError(std::string(NO_REPLACEMENTS_MESSAGE));
  return {std::move(state.plan), std::move(state.recorded)};
}

Tb2DictionaryPlan build_tb2_dictionary_plan(const Plain& items, const Dictionary& dictionary,
                                            const analysis::TermList& technical_abbreviations,
                                            const analysis::TermList& technical_acronyms,
                                            const std::vector<std::string>& rejected_technical_acronyms,
                                            bool require_replacements) {
  return build_tb2_dictionary_plan(items, detail::PlanDictionary(dictionary), technical_abbreviations,
                                   technical_acronyms, rejected_technical_acronyms, require_replacements);
}

// Returns the plan without the parallel address list, for callers that need no link from an
// expected change back to its address.
Tb2DictionaryPlan build_tb2_dictionary_plan(const Plain& items, const detail::PlanDictionary& dictionary,
                                            const analysis::TermList& technical_abbreviations,
                                            const analysis::TermList& technical_acronyms,
                                            const std::vector<std::string>& rejected_technical_acronyms,
                                            bool require_replacements) {
  return detail::addressed_dictionary_plan(items, dictionary, technical_abbreviations, technical_acronyms,
                                           rejected_technical_acronyms, require_replacements)
      .plan;
}

}  // namespace translation::drawing_plan
