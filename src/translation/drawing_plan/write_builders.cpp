// The three builders of one drawing-text write: view caption, literal components, special-symbol tails.
#include <algorithm>

#include "analysis/text_rules/constants.hpp"
#include "analysis/text_rules/text_rules.hpp"
#include "corvane/errors.hpp"
#include "corvane/text.hpp"
#include "gateway/linked_captions/linked_text.hpp"
#include "translation/drawing_plan/dictionary_plan.hpp"
#include "translation/drawing_plan/internal.hpp"

namespace translation::drawing_plan {

using corvane::RuntimeError;
using detail::field;
using detail::int_field;
using detail::split_at_lf;
using detail::text_field;

namespace detail {

// The locator pattern yields two numbers, the view and the object reference; the sheet comes from
// the item itself, not from the locator. A locator that does not match gives no address, so each
// builder below tests the result before it dereferences it.
std::optional<DrawingTextAddress> drawing_text_address(const Plain& item) {
  auto groups = match_groups(pattern(Pattern::DrawingTextLocator), text_field(item, "locator"));
  if (!groups) return std::nullopt;
  DrawingTextAddress address;
  address.sheet = _item_sheet_number(item);
  address.view = std::stoll((*groups)[0]);
  address.reference = std::stoll((*groups)[1]);
  return address;
}

// Sheets are counted from 1 but the write wants an index from 0: sheet 3 gives sheetIndex 2. The
// clamp keeps a sheet of 0 from turning into index -1.
Plain drawing_text_keys(const DrawingTextAddress& address, std::string_view kind) {
  return Plain{{"kind", kind},
               {"sheetIndex", std::max<std::int64_t>(address.sheet - 1, 0)},
               {"viewNumber", address.view},
               {"objectRef", address.reference}};
}

// The record keeps the sheet number as it is, counted from 1, whereas the replacement built for
// the same address holds the index one lower.
Plain drawing_text_change(const DrawingTextAddress& address, const std::string& source, const std::string& target) {
  return Plain{{"probe_type", "drawing_text"},   {"sheet", address.sheet}, {"view", address.view},
               {"reference", address.reference}, {"source", source},       {"target", target}};
}

// The kind leads the key, so one drawing text addressed under two kinds gives two different keys.
Plain drawing_text_address_key(std::string_view kind, const DrawingTextAddress& address) {
  return Plain::array({kind, address.sheet, address.view, address.reference});
}

// The segments with non-empty text, in order.
std::vector<const Plain*> non_empty_segments(const Plain& item) {
  // The result points into the item's own segments, so the item must outlive it. The caption
  // builder also relies on these addresses to find a segment again.
  std::vector<const Plain*> out;
  const Plain& segments = field(item, "segments");
  // An item without a segment array gives an empty list rather than an error.
  if (!segments.is_array()) return out;
  for (const auto& segment : segments)
    if (!text_field(segment, "text").empty()) out.push_back(&segment);
  return out;
}

// Positions in this array are what segmentIndex refers to, so a builder must number its changes by
// the same list of non-empty segments that it passes here.
Plain expected_segments(const std::vector<const Plain*>& segments) {
  Plain out = Plain::array();
  for (const Plain* segment : segments)
    out.push_back(Plain{{"itemType", int_field(*segment, "item_type")}, {"text", text_field(*segment, "text")}});
  return out;
}

namespace {

// A caption's literal is translated as a whole text, which drops the blanks
// around it; the blank that parts "Схема строповки " from its linked scale
// must stay, or the caption reads "Slinging diagram1:2".
std::string with_blanks_of(std::string_view literal, std::string target) {
  // For the literal "Схема " and the target "Diagram" the lead is empty and the trail is one
  // blank, so the result is "Diagram ". Both are views into the literal, so changing the target
  // does not disturb them.
  const auto first = literal.find_first_not_of(" \t");
  // A literal of blanks alone has no text that could separate a lead from a trail; the target is
  // returned as it came.
  if (first == std::string_view::npos) return target;
  const auto lead = literal.substr(0, first);
  const auto trail = literal.substr(literal.find_last_not_of(" \t") + 1);
  // Blanks are added only when the target does not already begin with them, so a translation that
  // kept them is not padded twice.
  if (target.compare(0, lead.size(), lead) != 0) target.insert(0, lead);
  // The length is tested first because the unsigned subtraction would wrap around for a target
  // shorter than the trail.
  if (target.size() < trail.size() || target.compare(target.size() - trail.size(), trail.size(), trail) != 0)
    target += trail;
  return target;
}

}  // namespace

// Each literal is translated on its own, and the linked segments are never changed: they appear
// only among the expected segments. Unlike the two builders below, which return nothing for a text
// they cannot handle, this one throws.
PlannedWrite linked_view_literal_replacement(const Plain& item, const PlanDictionary& dictionary) {
  const auto address = drawing_text_address(item);
  const auto literals = gateway::linked_text::linked_literal_segments(item);
  if (!address || literals.empty())
    throw RuntimeError("Подпись не содержит поддержанных обычных компонентов и связи с видом.");
  // The numbering covers all segments with text, linked ones included, and not just the literals.
  // A literal that follows a linked scale at position 0 therefore has index 1.
  const auto numbered = non_empty_segments(item);
  Plain changes = Plain::array();
  std::string joined_targets;
  for (const Plain* literal : literals) {
    const std::string text = text_field(*literal, "text");
    std::string target = text;
    // A literal without Cyrillic, or one whose entry in the dictionary explicitly leaves it
    // unchanged, keeps its text and needs no validated target.
    if (analysis::has_cyrillic_letter(text) && !is_explicit_noop_translation(text, dictionary))
      target = with_blanks_of(text, validated_linked_literal_target(text, dictionary));
    // The check also covers literals that kept their text, so a literal that already holds a line
    // break refuses the whole caption.
    if (target.find_first_of("\r\n") != std::string::npos)
      throw RuntimeError("Перевод компонента подписи меняет число строк.");
    joined_targets += target;
    if (target == text) continue;
    // The search compares addresses, not texts, so two literals with the same words each get their
    // own index. This needs the literals to be taken from the same item as the numbered list.
    const auto index = std::find(numbered.begin(), numbered.end(), literal) - numbered.begin();
    changes.push_back(Plain{{"segmentIndex", index}, {"expectedText", text}, {"newText", target}});
  }
  if (changes.empty()) throw RuntimeError("Словарь не содержит изменяющего перевода подписи.");
  Plain replacement = drawing_text_keys(*address, "drawing_text_literal");
  replacement["preserveHyperlinks"] = true;
  replacement["expectedSegments"] = expected_segments(numbered);
  replacement["literalChanges"] = std::move(changes);
  // The recorded target joins the literals only, kept ones included; the text of the linked
  // segments is not part of it.
  Plain change = drawing_text_change(*address, analysis::language_text_for_item(item), joined_targets);
  change["literal_only"] = true;
  change["linked_literals"] = true;
  return {drawing_text_address_key("drawing_text_literal", *address), std::move(replacement), std::move(change)};
}

}  // namespace detail

namespace {

// The size test comes first, since the subtraction would wrap around for a suffix longer than the
// text. An empty suffix fits every text.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The change of one line of a literal-component write: only its first segment
// may change; absent when the line needs more.
std::optional<std::optional<Plain>> line_literal_change(const std::vector<std::pair<std::size_t, const Plain*>>& line,
                                                        const std::string& source_line,
                                                        const std::string& target_line) {
  // The result has two levels: an absent outer value means that the line cannot be written this
  // way and the caller gives up, while a present outer value with nothing inside means that the
  // line needs no change.
  std::string joined;
  for (const auto& entry : line) joined += text_field(*entry.second, "text");
  // The segments must join to exactly the source line; otherwise a suffix measured on them would
  // cut the target in the wrong place.
  if (joined != source_line) return std::nullopt;
  if (source_line == target_line) return std::optional<Plain>();
  std::string suffix;
  std::size_t consumed = 0;
  // Walks from the last segment back to the second, growing the ending that both lines share. For
  // segments "Сталь", " " and "20" with the target "Steel 20" the suffix becomes "20", then " 20".
  // The line must not be empty, or size() - 1 would wrap around; the caller rejects empty lines
  // before the call.
  for (std::size_t i = line.size() - 1; i >= 1; --i) {
    const std::string candidate = text_field(*line[i].second, "text") + suffix;
    if (!ends_with(source_line, candidate) || !ends_with(target_line, candidate)) break;
    suffix = candidate;
    ++consumed;
  }
  // If any segment after the first was not matched, the translation touches more than the first
  // segment, and the line is refused.
  if (consumed != line.size() - 1) return std::nullopt;
  const std::string first_text = text_field(*line.front().second, "text");
  // What precedes the shared ending belongs to the first segment: "Steel 20" without " 20" leaves
  // "Steel". With a single segment the suffix is empty and the whole target line is taken.
  const std::string new_text = target_line.substr(0, target_line.size() - suffix.size());
  if (new_text.empty() || new_text == first_text) return std::optional<Plain>();
  return std::optional<Plain>(
      Plain{{"segmentIndex", line.front().first}, {"expectedText", first_text}, {"newText", new_text}});
}

}  // namespace

PlannedWrite _linked_view_literal_replacement(const Plain& item, const Dictionary& dictionary) {
  return detail::linked_view_literal_replacement(item, detail::PlanDictionary(dictionary));
}

// Handles a text made of ordinary literals only. Source and target are paired line by line, and in
// each line the difference must lie in the first segment. One line that does not fit refuses the
// whole text, so a partial translation is never planned.
std::optional<PlannedWrite> _plain_literal_replacement(const Plain& item, const std::string& source,
                                                       const std::string& target) {
  const auto address = detail::drawing_text_address(item);
  const Plain& segments = field(item, "segments");
  if (!address || !segments.is_array() || segments.empty()) return std::nullopt;
  // Segments with empty text are checked here as well, although the numbering below leaves them
  // out: a single one of another type is enough to refuse.
  for (const auto& segment : segments)
    if (!segment.is_object() || text_field(segment, "type") != "literal" || int_field(segment, "item_type") != 0)
      return std::nullopt;
  const auto source_lines = split_at_lf(source);
  const auto target_lines = split_at_lf(target);
  // Lines are matched by position, so a translation with more or fewer lines has no counterpart
  // for some of them.
  if (source_lines.size() != target_lines.size()) return std::nullopt;
  const auto numbered = detail::non_empty_segments(item);
  std::vector<std::vector<std::pair<std::size_t, const Plain*>>> lines(source_lines.size());
  for (std::size_t i = 0; i < numbered.size(); ++i) {
    const auto line_index = int_field(*numbered[i], "line_index");
    // The line number comes from the item's data and is used as a subscript next, so both ends of
    // the range are checked; a negative value is caught before the cast would make it huge.
    if (line_index < 0 || static_cast<std::size_t>(line_index) >= lines.size()) return std::nullopt;
    lines[static_cast<std::size_t>(line_index)].emplace_back(i, numbered[i]);
  }
  Plain changes = Plain::array();
  for (std::size_t l = 0; l < lines.size(); ++l) {
    // A line without any text segment, such as a blank one, has no first segment to rewrite, and
    // the helper called next requires at least one.
    if (lines[l].empty()) return std::nullopt;
    const auto change = line_literal_change(lines[l], source_lines[l], target_lines[l]);
    if (!change) return std::nullopt;
    if (*change) changes.push_back(**change);
  }
  // When all lines already equal their targets there is nothing to write.
  if (changes.empty()) return std::nullopt;
  Plain replacement = detail::drawing_text_keys(*address, "drawing_text_literal");
  replacement["recreateStructuredText"] = true;
  replacement["expectedSegments"] = detail::expected_segments(numbered);
  replacement["literalChanges"] = std::move(changes);
  return PlannedWrite{detail::drawing_text_address_key("drawing_text_literal", *address), std::move(replacement),
                      detail::drawing_text_change(*address, source, target)};
}

namespace {

// The text cut at its special symbols: the symbols and the parts around them.
std::pair<std::vector<std::string>, std::vector<std::string>> cut_at_symbols(const std::string& text) {
  std::vector<std::string> symbols;
  std::vector<std::string> parts;
  // The match offsets count UTF-16 units, so the cutting is done on the QString and each piece is
  // converted back; the same offsets would be wrong in the UTF-8 source.
  const QString value = corvane::text::to_qstring(text);
  auto it = detail::pattern(detail::Pattern::AtCommand).globalMatch(value);
  qsizetype last = 0;
  while (it.hasNext()) {
    const auto match = it.next();
    parts.push_back(corvane::text::from_qstring(value.mid(last, match.capturedStart() - last)));
    symbols.push_back(corvane::text::from_qstring(match.captured(0)));
    last = match.capturedEnd();
  }
  // The rest after the last symbol, possibly empty; for a text without symbols it is the whole
  // text.
  parts.push_back(corvane::text::from_qstring(value.mid(last)));
  return {symbols, parts};
}

bool is_symbol_segment(const Plain& segment, int item_type) {
  return segment.is_object() && text_field(segment, "type") == "literal" &&
         int_field(segment, "item_type") == item_type && int_field(segment, "line_index") == 0;
}

}  // namespace

// Handles a single line built of pairs, a symbol followed by its tail, where only tails may
// change. The item's segments and the symbols cut from the source text are checked against each
// other pair by pair, and any mismatch gives up without a write.
std::optional<PlannedWrite> _command_component_replacement(const Plain& item, const std::string& source,
                                                           const std::string& target) {
  const auto address = detail::drawing_text_address(item);
  const Plain& segments = field(item, "segments");
  // Segments are read in pairs at 2k and 2k + 1, so their number must be even and at least two.
  if (!address || !segments.is_array() || segments.size() < 2 || segments.size() % 2 != 0) return std::nullopt;
  if (source.find('\n') != std::string::npos || target.find('\n') != std::string::npos) return std::nullopt;
  const auto [source_symbols, source_parts] = cut_at_symbols(source);
  const auto [target_symbols, target_parts] = cut_at_symbols(target);
  // The translation must repeat the same symbols in the same order, so that each new tail can be
  // assigned to its old one by position.
  if (source_symbols.empty() || source_symbols != target_symbols) return std::nullopt;
  // Both texts begin with a symbol: nothing stands before the first one.
  if (!source_parts.front().empty() || !target_parts.front().empty()) return std::nullopt;
  // One pair per symbol. As there is one more part than symbols, this also keeps index k + 1
  // within both lists of parts below.
  if (segments.size() / 2 != source_symbols.size()) return std::nullopt;
  Plain changes = Plain::array();
  std::string rebuilt;
  std::size_t tail_number = 0;
  for (std::size_t k = 0; k < source_symbols.size(); ++k) {
    const Plain& symbol = segments.at(2 * k);
    const Plain& tail = segments.at(2 * k + 1);
    if (!is_symbol_segment(symbol, 17) || !text_field(symbol, "text").empty() || !is_symbol_segment(tail, 18))
      return std::nullopt;
    // A symbol segment has no text of its own, only a number: 12 is spelled "@12~" and must equal
    // the symbol found in the source.
    const std::string symbol_text = "@" + std::to_string(int_field(symbol, "number")) + "~";
    const std::string tail_text = text_field(tail, "text");
    if (symbol_text != source_symbols[k] || tail_text != source_parts[k + 1]) return std::nullopt;
    rebuilt += symbol_text + tail_text;
    const std::string& new_tail = target_parts[k + 1];
    // A tail may neither appear nor vanish, because that would change which segments have text and
    // so shift the numbering.
    if (tail_text.empty() != new_tail.empty()) return std::nullopt;
    if (tail_text.empty()) continue;
    if (new_tail != tail_text)
      changes.push_back(Plain{
          {"segmentIndex", tail_number}, {"expectedItemType", 18}, {"expectedText", tail_text}, {"newText", new_tail}});
    // Only tails with text are counted, which agrees with the expected segments below, since
    // symbols have empty text and drop out there. Tails "A", "" and "B" give indices 0 and 1, with
    // none for the empty one.
    ++tail_number;
  }
  // The pairs put together must give the whole source again, so no character of it was left out of
  // the comparison.
  if (rebuilt != source || changes.empty()) return std::nullopt;
  Plain replacement = detail::drawing_text_keys(*address, "drawing_text_literal");
  replacement["expectedRawText"] = source;
  replacement["newRawText"] = target;
  replacement["expectedSegments"] = detail::expected_segments(detail::non_empty_segments(item));
  replacement["literalChanges"] = std::move(changes);
  Plain change = detail::drawing_text_change(*address, source, target);
  change["literal_only"] = true;
  // The key has a kind of its own, although the replacement is sent as "drawing_text_literal".
  return PlannedWrite{detail::drawing_text_address_key("drawing_text_command_component", *address),
                      std::move(replacement), std::move(change)};
}

}  // namespace translation::drawing_plan
