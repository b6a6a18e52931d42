// Drawing-text literals of the direct COM writer: a text is found again by
// view, sheet, reference and the exact sequence of its non-empty items, its
// literal items are written in one of three modes, and the whole text is read
// back through API5, formatting and alignment included.
#include <map>

#include "corvane/errors.hpp"
#include "corvane/quote.hpp"
#include "gateway/direct_writer/display_cache.hpp"
#include "gateway/direct_writer/internal.hpp"
#include "gateway/direct_writer/literal_forms.hpp"

namespace gateway::display_cache {

namespace {

using ::com::Dispatch;
using ::com::Variant;
using corvane::RuntimeError;

Variant i4(std::int64_t value) { return Variant::i4(static_cast<std::int32_t>(value)); }

// A missing value reads as empty text, so such an item is left out of signatures like any other
// empty one.
std::string text_of(const Variant& value) { return value.is_nothing() ? std::string() : value.to_string(); }

// segment_index is zero-based and counts the non-empty items of the whole text across its lines,
// so it indexes expectedSegments and Api5Text::non_empty() alike.
struct LiteralChange {
  std::int64_t segment_index = 0;
  std::int64_t expected_type = 0;
  std::string expected_text;
  std::string new_text;
};

// The element's changes in order, a later change of one segment replacing an earlier one.
std::vector<LiteralChange> literal_changes(const Plain& element) {
  std::vector<LiteralChange> changes;
  const auto list = element.value("literalChanges", Plain::array());
  for (const auto& change : list) {
    LiteralChange c{element_int(change, "segmentIndex"), element_int(change, "expectedItemType", 0),
                    element_text(change, "expectedText"), element_text(change, "newText")};
    bool replaced = false;
    for (auto& kept : changes) {
      if (kept.segment_index == c.segment_index) {
        // The replacement keeps the earlier change's place in the order: segments 2, 0, 2 give the
        // last change of 2 first, then 0. Each segment thus occurs at most once, which the running
        // signature in item-update mode relies on.
        kept = c;
        replaced = true;
      }
    }
    if (!replaced) changes.push_back(c);
  }
  return changes;
}

// Signatures hold non-empty items only, so an expected segment with empty text can never match a
// drawing text.
Segments expected_segments(const Plain& element) {
  Segments out;
  for (const auto& segment : element.at("expectedSegments"))
    out.emplace_back(element_int(segment, "itemType"), element_text(segment, "text"));
  return out;
}

// A missing key and an explicit null both mean "no condition". An empty string is still a value
// and gets compared as one.
std::optional<std::string> optional_text(const Plain& element, const char* key) {
  auto it = element.find(key);
  if (it == element.end() || it->is_null()) return std::nullopt;
  return element_text(element, key);
}

// Only a JSON true switches the flag on; a missing key, a number or a string counts as false.
bool element_flag(const Plain& element, const char* key) {
  auto it = element.find(key);
  return it != element.end() && it->is_boolean() && it->get<bool>();
}

std::vector<ItemTriple> api7_triples(const Dispatch& text) {
  std::vector<ItemTriple> out;
  for (const auto& item : _text_items(_cast(text, "IText"))) {
    // An item without a Number counts as number 0, which lets an empty type-0 item be trimmed as
    // an anchor when the command form is built.
    auto number = item.get("Number");
    out.push_back({item.get("ItemType").to_i8(), number.is_nothing() ? 0 : number.to_i8(), text_of(item.get("Str"))});
  }
  return out;
}

// ---- finding the text --------------------------------------------------------------------

struct Candidate {
  Dispatch text;
  Dispatch container;
  std::int64_t reference = 0;
  // Empty when the sheet of the text could not be determined.
  std::optional<std::int64_t> sheet;
};

// The filter applies as soon as one candidate has a known sheet, and then the unresolved ones drop
// out too. For sheet 2, candidates with sheets {none, none} both stay, {2, none} leaves the first,
// and {1, none} leaves nothing.
std::vector<Candidate> _drawing_text_matches_for_sheet(std::vector<Candidate> matches, std::int64_t sheet_index) {
  bool any_resolved = false;
  for (const auto& m : matches) any_resolved = any_resolved || m.sheet.has_value();
  if (!any_resolved) return matches;
  std::vector<Candidate> kept;
  for (auto& m : matches) {
    if (m.sheet && *m.sheet == sheet_index) kept.push_back(std::move(m));
  }
  return kept;
}

// Handles and lookups gathered once per batch and passed by const reference to every step, so the
// views and sheet areas are not collected again for each element.
struct Context {
  Dispatch document;
  Dispatch doc2d;
  Dispatch api5;
  std::vector<std::pair<std::int64_t, Dispatch>> views;
  std::vector<SheetArea> areas;
};

// Narrows the texts of the requested view step by step: exact signature, then command form if
// given, then sheet, and last the object reference. Anything but one survivor is an error, since
// writing to a guessed text would change the wrong object.
Candidate find_text(const Context& context, const Plain& element, const Segments& expected) {
  const auto view_number = element_int(element, "viewNumber");
  const auto raw = optional_text(element, "expectedRawText");
  std::vector<Dispatch> views;
  for (const auto& [number, view] : context.views) {
    if (number == view_number) views.push_back(view);
  }
  if (views.empty()) throw RuntimeError("В CDW не найден вид № " + std::to_string(view_number) + ".");
  std::vector<Candidate> candidates;
  std::vector<std::string> available;
  for (const auto& view : views) {
    for (const auto& text : view_drawing_texts(view)) {
      const auto triples = api7_triples(text);
      const auto signature = _segment_signature(triples);
      // Recorded before any filtering, so the error message lists every text of the view and not
      // just the near matches.
      available.push_back(segments_repr(signature));
      if (signature != expected) continue;
      if (raw && _command_text_from_values(triples) != *raw) continue;
      const auto reference = _cast(text, "IDrawingText").get("Reference").to_i8();
      candidates.push_back({text, _cast(view, "IDrawingContainer"), reference,
                            _drawing_object_sheet_index(context.doc2d, reference, context.api5, context.areas)});
    }
  }
  if (!element.value("sheetIndex", Plain()).is_null())
    candidates = _drawing_text_matches_for_sheet(std::move(candidates), element_int(element, "sheetIndex"));
  const auto object_ref = element_int(element, "objectRef", 0);
  // The reference is a tie-breaker and not a condition: a single structural match is accepted even
  // if its reference differs from objectRef. With several matches, an objectRef that fits none of
  // them leaves the list as it was, and the error below follows.
  if (candidates.size() != 1 && object_ref > 0) {
    std::vector<Candidate> named;
    for (const auto& c : candidates) {
      if (c.reference == object_ref) named.push_back(c);
    }
    if (!named.empty()) candidates = named;
  }
  if (candidates.size() != 1) {
    std::string list = "[";
    for (std::size_t i = 0; i < available.size(); ++i) list += (i ? ", " : "") + available[i];
    throw RuntimeError("Не удалось однозначно найти текст по листу, виду и неизменённой структуре сегментов в виде № " +
                       std::to_string(view_number) + ": найдено " + std::to_string(candidates.size()) + "; ожидалось " +
                       segments_repr(expected) + "; доступно " + list + "].");
  }
  return candidates[0];
}

// ---- the API5 view of a text ----------------------------------------------------------------

struct Api5Item {
  std::string text;
  Api5Formatting formatting;
  std::int64_t effective_type = 0;
};
// A snapshot of one text as API5 reports it. Empty lines and empty items are kept, so the line and
// item indexes are also the positions used with ksGetArrayItem and ksSetArrayItem.
struct Api5Text {
  std::vector<std::vector<Api5Item>> lines;
  FormattedLines formatting() const {
    FormattedLines out;
    for (const auto& line : lines) {
      out.emplace_back();
      for (const auto& item : line) out.back().emplace_back(item.text, item.formatting);
    }
    return out;
  }
  // (effective type, text, line, item) of the non-empty items.
  struct Entry {
    std::int64_t type;
    std::string text;
    std::size_t line, item;
  };
  // The position in this list is the segment index. Once check_before_writing has found pairs()
  // equal to the expected segments, a change's segment_index leads through an entry to its line
  // and item.
  std::vector<Entry> non_empty() const {
    std::vector<Entry> out;
    for (std::size_t l = 0; l < lines.size(); ++l) {
      for (std::size_t i = 0; i < lines[l].size(); ++i) {
        if (!lines[l][i].text.empty()) out.push_back({lines[l][i].effective_type, lines[l][i].text, l, i});
      }
    }
    return out;
  }
  // Uses the effective type, not the raw API5 one, because the result is compared with signatures
  // taken from API7.
  Segments pairs() const {
    Segments out;
    for (const auto& e : non_empty()) out.emplace_back(e.type, e.text);
    return out;
  }
  std::optional<std::string> command_form(std::size_t line) const {
    std::vector<ItemTriple> triples;
    for (const auto& item : lines[line]) triples.push_back({item.effective_type, item.formatting.number, item.text});
    return _command_text_from_values(triples);
  }
  // Ignores how a line is split into items, so two texts with the same reading but different item
  // borders give equal results.
  std::vector<std::string> line_texts() const {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      std::string joined;
      for (const auto& item : line) joined += item.text;
      out.push_back(joined);
    }
    return out;
  }
};

// Error texts for a failed read of the whole text, of a line and of an item, so the same reader
// can report differently before and after writing.
struct Api5Messages {
  const char* whole;
  const char* line;
  const char* item;
};

Dispatch read_whole_text(const Context& context, std::int64_t reference, const char* failure) {
  auto parameters = object_of(context.api5.call("GetParamStruct", {i4(28)}));
  if (!parameters) throw RuntimeError(failure);
  parameters.call("Init");
  if (!api5_ok(context.doc2d.call("ksGetObjParam", {i4(reference), Variant(parameters), i4(-1)})))
    throw RuntimeError(failure);
  return parameters;
}

// The style belongs to the line and not to the item, so the caller supplies it.
Api5Item api5_item(const Dispatch& item, std::int64_t line_style) {
  auto font = object_of(item.call("GetItemFont"));
  Api5Formatting f;
  f.line_style = line_style;
  f.type = item.get("type").to_i8();
  f.number = item.get("iSNumb").to_i8();
  f.font_name = text_of(font.get("fontName"));
  f.height = font.get("height").to_r8();
  f.ksu = font.get("ksu").to_r8();
  f.color = font.get("color").to_i8();
  f.bit_vector = font.get("bitVector").to_i8();
  return {text_of(item.get("s")), f, _api5_effective_item_type(f.type, f.bit_vector)};
}

Api5Text read_api5_text(const Context& context, std::int64_t reference, const Api5Messages& messages) {
  auto parameters = read_whole_text(context, reference, messages.whole);
  auto lines = object_of(parameters.call("GetTextLineArr"));
  Api5Text out;
  // A missing line array counts as no lines, and further down a missing item array as a line
  // without items; neither is an error here.
  const auto line_count = lines ? lines.call("ksGetArrayCount").to_i8() : 0;
  for (std::int64_t l = 0; l < line_count; ++l) {
    auto line = object_of(context.api5.call("GetParamStruct", {i4(29)}));
    if (!line || !api5_ok(lines.call("ksGetArrayItem", {i4(l), Variant(line)}))) throw RuntimeError(messages.line);
    const auto style = line.get("style").to_i8();
    // The line is added before its items are read, so an empty line still takes up its index.
    out.lines.emplace_back();
    auto items = object_of(line.call("GetTextItemArr"));
    const auto item_count = items ? items.call("ksGetArrayCount").to_i8() : 0;
    for (std::int64_t i = 0; i < item_count; ++i) {
      auto item = object_of(context.api5.call("GetParamStruct", {i4(31)}));
      if (!item || !api5_ok(items.call("ksGetArrayItem", {i4(i), Variant(item)}))) throw RuntimeError(messages.item);
      out.lines.back().push_back(api5_item(item, style));
    }
  }
  return out;
}

// ---- writing ------------------------------------------------------------------------------

// Item-update mode: one change through API7, checked against the running signature.
void write_by_item_update(const Dispatch& text, const LiteralChange& change, Segments& running) {
  // Items of other types are refused before anything is read or written.
  if (change.expected_type != 0) throw RuntimeError("Служебный компонент нельзя записывать через ITextItem.Update().");
  std::vector<Dispatch> items;
  Segments found;
  for (const auto& item : _text_items(_cast(text, "IText"))) {
    auto str = text_of(item.get("Str"));
    if (str.empty()) continue;
    items.push_back(item);
    found.emplace_back(item.get("ItemType").to_i8(), str);
  }
  Segments wanted;
  std::size_t position = 0;
  for (std::size_t i = 0; i < running.size(); ++i) {
    // Segments emptied by an earlier change no longer appear among the non-empty items, so they
    // are skipped here as well, and position counts just the remaining ones. With running texts
    // "A", "", "B" and segment_index 2, position becomes 1, which is where "B" stands in items.
    if (running[i].second.empty()) continue;
    if (static_cast<std::int64_t>(i) < change.segment_index) ++position;
    wanted.push_back(running[i]);
  }
  if (found != wanted)
    throw RuntimeError("Структура ITextItem изменилась между literal-заменами: " + segments_repr(found) +
                       " != " + segments_repr(wanted) + ".");
  // The bounds test must come first, as found and items have the same length and position indexes
  // both. The second test makes sure that the item still holds the literal this change was planned
  // for.
  if (position >= items.size() || found[position] != Segment{0, change.expected_text})
    throw RuntimeError("Структура ITextItem изменилась перед literal-заменой.");
  items[position].put("Str", Variant(change.new_text));
  if (!api7_ok(items[position].call("Update"))) throw RuntimeError("ITextItem.Update() вернул FALSE.");
  // Keeps the running signature in step with the drawing; without this the next change would find
  // a structure it does not expect and throw.
  running[static_cast<std::size_t>(change.segment_index)].second = change.new_text;
}

// API5 line mode: each changed line rewritten item by item, every item stored back.
void write_api5_lines(const Context& context, std::int64_t reference,
                      const std::map<std::size_t, std::map<std::size_t, LiteralChange>>& by_line) {
  for (const auto& [line_index, changes] : by_line) {
    // The text is read afresh for each line, so the structures filled here already reflect the
    // lines written before.
    auto parameters = read_whole_text(context, reference, "API5 не перечитал текст перед записью строки.");
    auto lines = object_of(parameters.call("GetTextLineArr"));
    auto line = object_of(context.api5.call("GetParamStruct", {i4(29)}));
    if (!lines || !line ||
        !api5_ok(lines.call("ksGetArrayItem", {i4(static_cast<std::int64_t>(line_index)), Variant(line)})))
      throw RuntimeError("API5 не перечитал изменяемую строку текста.");
    auto items = object_of(line.call("GetTextItemArr"));
    const auto count = items ? items.call("ksGetArrayCount").to_i8() : 0;
    for (std::int64_t i = 0; i < count; ++i) {
      auto item = object_of(context.api5.call("GetParamStruct", {i4(31)}));
      if (!item || !api5_ok(items.call("ksGetArrayItem", {i4(i), Variant(item)})))
        throw RuntimeError("API5 не перечитал компонент строки.");
      auto change = changes.find(static_cast<std::size_t>(i));
      if (change != changes.end()) {
        // The line style is passed as 0 because only the effective type and the text are compared
        // here.
        const auto current = api5_item(item, 0);
        if (current.effective_type != change->second.expected_type || current.text != change->second.expected_text)
          throw RuntimeError("Компонент строки изменился перед точечной записью.");
        item.put("s", Variant(change->second.new_text));
      }
      // Unchanged items are stored back too, then the whole array is put into the line and the
      // line into the object. The item struct is filled by ksGetArrayItem, so a new text has to go
      // back through the array to take effect.
      if (!api5_ok(items.call("ksSetArrayItem", {i4(i), Variant(item)})))
        throw RuntimeError("API5 не сохранил компонент строки в массиве.");
    }
    if (!api7_ok(line.call("SetTextItemArr", {Variant(items)})))
      throw RuntimeError("API5 не сохранил массив компонентов строки.");
    // The last argument addresses the single line being written, unlike read_whole_text, which
    // passes -1 there.
    if (!api5_ok(context.doc2d.call("ksSetObjParam",
                                    {i4(reference), Variant(line), i4(static_cast<std::int64_t>(line_index))})))
      throw RuntimeError("API5 не записал строку " + std::to_string(line_index) + " связанного текста.");
  }
}

void set_alignment(const Dispatch& doc2d, std::int64_t reference, std::int64_t alignment, const char* failure) {
  if (!api5_ok(doc2d.call("ksSetTextAlign", {i4(reference), i4(alignment)}))) throw RuntimeError(failure);
}

// ---- the element --------------------------------------------------------------------------

void check_before_writing(const Api5Text& before, const Segments& expected, const std::optional<std::string>& raw) {
  // The text was found through API7 but segments are addressed through API5, so both must show the
  // same sequence. Otherwise a segment index could point at another item.
  if (before.pairs() != expected)
    throw RuntimeError("Структура текста API5 не совпала с проверенной структурой API7: " +
                       segments_repr(before.pairs()) + " != " + segments_repr(expected) + ".");
  if (raw) {
    // Has to precede command_form(0), which indexes the lines without a check. A line that has no
    // command form yields nullopt and fails the comparison below as well.
    if (before.lines.size() != 1) throw RuntimeError("Служебная надпись должна содержать ровно одну строку IText.");
    if (before.command_form(0) != *raw)
      throw RuntimeError("Raw-строка служебной надписи API5 не совпала с активным отчётом.");
  }
}

void verify_after_writing(const Context& context, std::int64_t reference, std::int64_t alignment,
                          const Api5Text& before, const Segments& expected, const std::vector<LiteralChange>& changes,
                          const std::optional<std::string>& new_raw) {
  // Alignment is compared with the value read before writing and put back if it differs. The
  // second read confirms the result instead of relying on the return value of the setter.
  if (text_align(context.doc2d, reference) != alignment) {
    set_alignment(context.doc2d, reference, alignment, "API5 не восстановил тип привязки связанного текста.");
    if (text_align(context.doc2d, reference) != alignment)
      throw RuntimeError("Проверка типа привязки связанного текста не прошла.");
  }
  const char* reread = "API5 не перечитал связанный текст после записи.";
  const auto after = read_api5_text(context, reference, {reread, reread, reread});

  // Two expectations are built from the state before writing: the segment list with the new texts
  // put in, and the full text of each line with the same replacements.
  Segments wanted_pairs = expected;
  auto entries = before.non_empty();
  std::map<std::pair<std::size_t, std::size_t>, std::string> replaced;
  for (const auto& change : changes) {
    wanted_pairs[static_cast<std::size_t>(change.segment_index)].second = change.new_text;
    const auto& entry = entries[static_cast<std::size_t>(change.segment_index)];
    // Keyed by line and item, because the loop below walks all items, empty ones included, while
    // segment indexes skip those.
    replaced[{entry.line, entry.item}] = change.new_text;
  }
  std::vector<std::string> wanted_lines;
  for (std::size_t l = 0; l < before.lines.size(); ++l) {
    std::string joined;
    for (std::size_t i = 0; i < before.lines[l].size(); ++i) {
      auto it = replaced.find({l, i});
      joined += it != replaced.end() ? it->second : before.lines[l][i].text;
    }
    wanted_lines.push_back(joined);
  }
  // Runs are compared without their text, so a new literal of another length passes, while a
  // changed font, height, color or style toggle does not.
  if (!_equivalent_text_formatting(before.formatting(), after.formatting()))
    throw RuntimeError("Оформление связанного текста изменилось при записи: до " +
                       formatting_repr(before.formatting()) + "; после " + formatting_repr(after.formatting()) + ".");
  // The line count is tested first, so command_form(0) is not evaluated on a text without lines.
  if (new_raw && (after.lines.size() != 1 || after.command_form(0) != *new_raw))
    throw RuntimeError("Повторное чтение не подтвердило raw-строку служебной надписи.");
  // Either view is enough. If "b" in "a", "b" is replaced by an empty text, the reread pairs hold
  // just "a" and differ from the wanted list, which still has an empty second segment, but the
  // line reads "a" in both and the check passes.
  if (after.pairs() != wanted_pairs && after.line_texts() != wanted_lines)
    throw RuntimeError("Повторное чтение не подтвердило literal-замену: ожидалось " + segments_repr(wanted_pairs) +
                       " / " + corvane::quoted(wanted_lines) + "; получено " + segments_repr(after.pairs()) + " / " +
                       corvane::quoted(after.line_texts()) + ".");
}

// Carries one element from search to confirmation: find the text, take a snapshot, compare it with
// the request, write in the chosen mode, then read back. The snapshot must be taken before the
// first write, since verification derives both the expected text and the expected formatting from
// it.
void write_literal(const Context& context, const Plain& element) {
  const auto expected = expected_segments(element);
  const auto raw = optional_text(element, "expectedRawText");
  const auto new_raw = optional_text(element, "newRawText");
  const bool item_updates = element_flag(element, "useItemUpdates");
  const bool recreate = element_flag(element, "recreateStructuredText");
  const auto changes = literal_changes(element);
  auto found = find_text(context, element, expected);

  const auto before =
      read_api5_text(context, found.reference,
                     {"API5 не прочитал полные параметры связанного текста.",
                      "API5 не прочитал строку связанного текста.", "API5 не прочитал компонент связанного текста."});
  check_before_writing(before, expected, raw);
  if (item_updates && recreate) throw RuntimeError("Для literal-замены выбраны несовместимые режимы записи.");
  // Read before any write, because this value is what the written or recreated text must show
  // afterwards. Values outside 0 to 3 stop the element while the drawing is still unchanged.
  const auto alignment = text_align(context.doc2d, found.reference);
  if (alignment < 0 || alignment > 3)
    throw RuntimeError("API5 вернул неизвестный тип привязки связанного текста: " + std::to_string(alignment) + ".");

  const auto entries = before.non_empty();
  // Used by item-update mode alone: it starts as the verified structure and takes over each new
  // text as it is written.
  Segments running = expected;
  std::map<std::size_t, std::map<std::size_t, LiteralChange>> by_line;
  for (const auto& change : changes) {
    if (change.segment_index < 0 || change.segment_index >= static_cast<std::int64_t>(entries.size()))
      throw RuntimeError("Индекс literal-сегмента вышел за границы текста.");
    const auto& entry = entries[static_cast<std::size_t>(change.segment_index)];
    // Checks the type and text stated in the change itself against the snapshot, so a wrong
    // segment_index is caught even when the overall structure matches.
    if (entry.type != change.expected_type || entry.text != change.expected_text)
      throw RuntimeError("Адресуемый компонент изменился перед записью: ожидался тип " +
                         std::to_string(change.expected_type) + " и " + corvane::quoted(change.expected_text) +
                         ", получены тип " + std::to_string(entry.type) + " и " + corvane::quoted(entry.text) + ".");
    if (item_updates) {
      // This mode writes at once, between the checks of two changes. The line mode only collects
      // here, so its first write comes after the last check.
      write_by_item_update(found.text, change, running);
    } else {
      by_line[entry.line][entry.item] = change;
    }
  }

  // The reference that verification reads: the found text itself, or its copy when the text is
  // recreated.
  std::int64_t written = found.reference;
  if (recreate) {
    std::vector<std::pair<std::size_t, std::pair<std::string, std::string>>> copy_changes;
    for (const auto& change : changes) {
      if (change.expected_type != 0) throw RuntimeError("Пересоздание служебных компонентов текста запрещено.");
      copy_changes.push_back({static_cast<std::size_t>(change.segment_index), {change.expected_text, change.new_text}});
    }
    // The copy goes into the container of the view where the text was found, and the original
    // stays in place for now.
    auto copy = _copy_structured_text_in_view(found.container, found.text, copy_changes);
    written = _cast(copy, "IDrawingText").get("Reference").to_i8();
    if (written <= 0) throw RuntimeError("API7 не вернул ссылку созданного текста.");
    if (text_align(context.doc2d, written) != alignment)
      set_alignment(context.doc2d, written, alignment, "API5 не перенёс привязку созданного текста.");
  } else if (!item_updates) {
    write_api5_lines(context, found.reference, by_line);
  }
  verify_after_writing(context, written, alignment, before, expected, changes, new_raw);
  // The original is deleted last, after the copy has been verified. If verification throws, the
  // original text is still in the drawing.
  if (recreate && !api5_ok(context.doc2d.call("ksDeleteObj", {i4(found.reference)})))
    throw RuntimeError("API5 не удалил заменённый текстовый объект.");
}

}  // namespace

// Works through the elements in order and returns the number of elements, not of single changes.
// Anything but a non-empty array returns 0 before the document is accessed. An exception from one
// element ends the batch, and elements already written stay written.
std::size_t _apply_drawing_text_literal_replacements(const Dispatch& document, const Plain& replacements,
                                                     const Dispatch& api5) {
  if (!replacements.is_array() || replacements.empty()) return 0;
  Context context{document, active_document_2d(api5), api5, drawing_views(document), {}};
  try {
    context.areas = _layout_sheet_areas(document);
  } catch (const std::exception&) {
    context.areas.clear();  // without areas every sheet stays unresolved
  }
  // Each element searches the drawing again, so its expected segments must describe the text as
  // earlier elements have left it.
  for (const auto& element : replacements) write_literal(context, element);
  return replacements.size();
}

}  // namespace gateway::display_cache
