// The reference replacement plan: each matched pair whose texts differ becomes
// one replacement of its kind, or the probe refuses it.
#include "analysis/text_rules/constants.hpp"
#include "analysis/text_rules/text_rules.hpp"
#include "corvane/errors.hpp"
#include "corvane/quote.hpp"
#include "corvane/text.hpp"
#include "translation/probes/internal.hpp"
#include "translation/probes/reference_pair_probe.hpp"

namespace translation::probes {

namespace {

namespace text = corvane::text;
using corvane::RuntimeError;

// The captured numbers of a locator ending, or nothing when it does not match.
std::optional<QRegularExpressionMatch> match_locator(std::string_view pattern, const std::string& locator) {
  // The locator patterns are anchored at the end only, so whatever precedes "/sheet:" is accepted
  // unchecked.
  auto match = text::unicode_regex(pattern).match(text::to_qstring(locator));
  if (!match.hasMatch()) return std::nullopt;
  return match;
}

// The groups used here capture digits. A number too large for 64 bits gives 0, as Qt's conversion
// does on failure.
std::int64_t number(const QRegularExpressionMatch& match, int group) { return match.captured(group).toLongLong(); }

// Cell 2 is accepted in addition to the shared list of translatable cells.
bool is_translatable_stamp_cell(std::int64_t cell) {
  if (cell == 2) return true;
  for (std::int64_t id : analysis::TRANSLATABLE_DRAWING_STAMP_CELLS)
    if (id == cell) return true;
  return false;
}

// An item whose segments are missing or are not an array counts as having no hypertext.
bool has_hypertext_segment(const Plain& item) {
  const Plain& segments = member(item, "segments");
  if (!segments.is_array()) return false;
  for (const auto& segment : segments)
    if (text_of(member(segment, "type")) == "hypertext") return true;
  return false;
}

// A missing or non-integer type becomes 0, so two segments that both lack one compare as equal.
std::int64_t item_type_of(const Plain& segment) {
  const Plain& value = member(segment, "item_type");
  return value.is_number_integer() ? value.get<std::int64_t>() : 0;
}

// The two references point into the matched pair, so this must not outlive the matches. source and
// target hold the compared texts, which for a drawing text are language texts and not the raw
// "text" fields.
struct PairTexts {
  const Plain& russian;
  const Plain& english;
  std::string locator, source, target;
};

void add_stamp(const PairTexts& pair, ReferenceReplacementPlan& plan) {
  const auto match = match_locator(STAMP_LOCATOR, pair.locator);
  if (!match) throw RuntimeError("Не удалось разобрать адрес ячейки штампа: " + pair.locator);
  const std::int64_t cell = number(*match, 2);
  // One change to a forbidden cell refuses the whole plan; the cell is not skipped. An unchanged
  // forbidden cell never gets here, because equal pairs are dropped earlier.
  if (!is_translatable_stamp_cell(cell))
    throw RuntimeError("Изменена запрещённая для перевода ячейка штампа " + std::to_string(cell) + ".");
  // Locators count sheets from 1 and the replacement from 0: an ending of "/sheet:1/stamp:2"
  // becomes sheetIndex 0 and cellId 2.
  plan.stamp_replacements.push_back(Plain{{"sheetIndex", number(*match, 1) - 1},
                                          {"cellId", cell},
                                          {"expectedText", pair.source},
                                          {"newText", pair.target}});
}

// A hypertext's literal segments may change; its service segments may not.
void add_literal(const PairTexts& pair, const QRegularExpressionMatch& match, ReferenceReplacementPlan& plan) {
  const Plain& russian = member(pair.russian, "segments");
  const Plain& english = member(pair.english, "segments");
  // Segments are compared by index below, so both lists must have the same length.
  if (!russian.is_array() || !english.is_array() || russian.size() != english.size())
    throw RuntimeError("Структура сегментов гипертекста различается: " + pair.locator);
  // Two lists with different scope: this one records each Russian segment, changed or not, while
  // changes holds only the altered ones. For a hypertext "x" followed by a literal "лист" that
  // becomes "sheet", it gets two entries and changes gets one, with segmentIndex 1.
  Plain expected_segments = Plain::array();
  Plain changes = Plain::array();
  for (std::size_t i = 0; i < russian.size(); ++i) {
    const Plain& ru = russian.at(i);
    const Plain& en = english.at(i);
    if (!ru.is_object() || !en.is_object()) throw RuntimeError("Некорректный сегмент гипертекста: " + pair.locator);
    const std::string type = text_of(member(ru, "type"));
    // Type and item type must agree even where the texts are equal, so a segment that turned into
    // another kind is not taken for a translation.
    if (type != text_of(member(en, "type")) || item_type_of(ru) != item_type_of(en))
      throw RuntimeError("Типы сегментов гипертекста различаются: " + pair.locator);
    const std::string before = text_of(member(ru, "text"));
    const std::string after = text_of(member(en, "text"));
    expected_segments.push_back(Plain{{"itemType", item_type_of(ru)}, {"text", before}});
    // Runs after the segment was recorded and before the type checks, so an unchanged hypertext
    // segment passes and is still part of the expected structure.
    if (before == after) continue;
    if (type == "hypertext") throw RuntimeError("Перевод не должен изменять служебный гипертекст: " + pair.locator);
    if (type != "literal") throw RuntimeError("Изменён неподдерживаемый сегмент текста: " + pair.locator);
    changes.push_back(Plain{{"segmentIndex", i}, {"expectedText", before}, {"newText", after}});
  }
  // The pair came here because its language texts differ. If no segment differs, that change has
  // no place to be written, so it is refused and not planned as an empty replacement.
  if (changes.empty()) throw RuntimeError("В гипертексте не найден изменённый literal-сегмент: " + pair.locator);
  // Group 2 is the view and group 3 the object. The sheet number in group 1 is matched but not
  // passed on.
  plan.literal_replacements.push_back(Plain{{"kind", "drawing_text_literal"},
                                            {"viewNumber", number(match, 2)},
                                            {"objectRef", number(match, 3)},
                                            {"expectedSegments", std::move(expected_segments)},
                                            {"literalChanges", std::move(changes)}});
}

void add_drawing_text(const PairTexts& pair, ReferenceReplacementPlan& plan) {
  const auto match = match_locator(DRAWING_TEXT_LOCATOR, pair.locator);
  if (!match) throw RuntimeError("Не удалось разобрать адрес обычного текста: " + pair.locator);
  // A change counts as a translation only from Cyrillic to Latin: "Сталь" to "Steel" passes, "10"
  // to "12" is refused.
  if (!has_cyrillic(pair.source) || !has_latin(pair.target))
    throw RuntimeError("Изменение обычного текста не является переводом: " + pair.locator);
  // Hypertext on one side is enough to take this path; add_literal then refuses the pair if the
  // two structures differ.
  if (has_hypertext_segment(pair.russian) || has_hypertext_segment(pair.english)) {
    add_literal(pair, *match, plan);
    return;
  }
  const std::string hypertext(HYPERTEXT);
  // The raw texts are searched, since source and target are language texts for this kind. A
  // hypertext marker without hypertext segments gives no structure to edit by, so the pair is
  // refused.
  if (text_of(member(pair.russian, "text")).find(hypertext) != std::string::npos ||
      text_of(member(pair.english, "text")).find(hypertext) != std::string::npos)
    throw RuntimeError("Объект содержит гипертекст КОМПАС без безопасной структуры сегментов: " + pair.locator);
  plan.text_replacements.push_back(Plain{{"kind", "drawing_text"},
                                         {"viewNumber", number(*match, 2)},
                                         {"objectRef", number(*match, 3)},
                                         {"expectedText", pair.source},
                                         {"newText", pair.target}});
}

// Only the editable part of a dimension (its TextUnder) may change.
void add_dimension(const PairTexts& pair, ReferenceReplacementPlan& plan) {
  const auto match = match_locator(DIMENSION_LOCATOR, pair.locator);
  if (!match) throw RuntimeError("Не удалось разобрать адрес размерного текста: " + pair.locator);
  const std::string before = text_of(member(pair.russian, "editable_text"));
  const std::string after = text_of(member(pair.english, "editable_text"));
  std::string replaced = pair.source;
  // An empty string would be found at position 0, so an empty editable part is turned into "not
  // found" by hand.
  const auto at = before.empty() ? std::string::npos : replaced.find(before);
  // Swaps the first occurrence of the editable part and demands exactly the target. With source "4
  // отв", part "отв" and new part "holes", the target "4 holes" passes and "5 holes" is refused.
  // The npos test must come first, because replace() throws on that position.
  if (after.empty() || at == std::string::npos || replaced.replace(at, before.size(), after) != pair.target)
    throw RuntimeError("Изменение размера выходит за поле TextUnder: " + pair.locator);
  // Tests the editable parts and not the whole texts, so letters elsewhere in the dimension cannot
  // vouch for the change.
  if (!has_cyrillic(before) || !has_latin(after))
    throw RuntimeError("Изменение размера не подтверждено словесным переводом: " + pair.locator);
  // The pattern allows the field ending but does not capture it, so it is cut out here; 7 is the
  // length of "/field:". Without that ending the field is TextUnder.
  const auto field_at = pair.locator.rfind("/field:");
  const std::string field = field_at == std::string::npos ? "TextUnder" : pair.locator.substr(field_at + 7);
  // The kind is group 3 here, which moves the object to group 4. The texts are the editable parts
  // alone, not the full dimension text.
  plan.text_replacements.push_back(Plain{{"kind", "dimension_text"},
                                         {"viewNumber", number(*match, 2)},
                                         {"objectRef", number(*match, 4)},
                                         {"dimensionKind", text::from_qstring(match->captured(3))},
                                         {"field", field},
                                         {"expectedText", before},
                                         {"newText", after}});
}

void add_table_cell(const PairTexts& pair, ReferenceReplacementPlan& plan) {
  const auto match = match_locator(TABLE_CELL_LOCATOR, pair.locator);
  if (!match) throw RuntimeError("Не удалось разобрать адрес ячейки таблицы: " + pair.locator);
  if (!has_cyrillic(pair.source) || !has_latin(pair.target))
    throw RuntimeError("Изменение таблицы не является переводом: " + pair.locator);
  // An ending of "/view:2/table:31/cell:4" gives viewNumber 2, objectRef 31 and cellId 4.
  plan.text_replacements.push_back(Plain{{"kind", "table_cell"},
                                         {"viewNumber", number(*match, 2)},
                                         {"objectRef", number(*match, 3)},
                                         {"cellId", number(*match, 4)},
                                         {"expectedText", pair.source},
                                         {"newText", pair.target}});
}

}  // namespace

// The texts a pair compares: language texts of free texts, raw texts otherwise.
std::pair<std::string, std::string> compared_texts(const Plain& russian, const Plain& english) {
  // The kind of the first item decides for both. Planning and the final verification share this
  // choice, so changing it shifts both together.
  if (text_of(member(russian, "kind")) == "drawing_text")
    return {analysis::language_text_for_item(russian), analysis::language_text_for_item(english)};
  return {text_of(member(russian, "text")), text_of(member(english, "text"))};
}

ReferenceReplacementPlan build_reference_replacement_plan(const std::vector<corpus::MatchedItem>& matches) {
  ReferenceReplacementPlan plan;
  for (const auto& match : matches) {
    const std::string kind = text_of(member(match.russian, "kind"));
    auto [source, target] = compared_texts(match.russian, match.english);
    // Equal pairs leave before the kind is looked at, so an object of an unsupported kind is no
    // obstacle as long as its text stays the same.
    if (source == target) continue;
    const PairTexts pair{match.russian, match.english, text_of(member(match.russian, "locator")), std::move(source),
                         std::move(target)};
    // Each branch adds one replacement or throws, so one refused pair ends the whole plan. A
    // technical demand carries only its old and new text, without a view or object number.
    if (kind == "stamp" || kind == "stamp_cell")
      add_stamp(pair, plan);
    else if (kind == "drawing_text")
      add_drawing_text(pair, plan);
    else if (kind == "dimension")
      add_dimension(pair, plan);
    else if (kind == "table_cell")
      add_table_cell(pair, plan);
    else if (kind == "technical_demand")
      plan.text_replacements.push_back(
          Plain{{"kind", "technical_demand"}, {"expectedText", pair.source}, {"newText", pair.target}});
    else
      throw RuntimeError("Эталон изменяет неподдерживаемый объект " + corvane::quoted(kind) + ": " + pair.locator);
  }
  // A pair without differences is an error, so a returned plan holds at least one replacement.
  if (plan.replacement_count() == 0) throw RuntimeError("В эталонной паре нет изменений для пробной записи.");
  return plan;
}

}  // namespace translation::probes
