// The nested-table plan, the plan merge, the two safety filters and table addressing.
#include "translation/drawing_plan/plan_filters.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "analysis/text_rules/constants.hpp"
#include "analysis/text_rules/text_rules.hpp"
#include "corvane/canonical_json.hpp"
#include "corvane/errors.hpp"
#include "corvane/quote.hpp"
#include "corvane/text.hpp"
#include "gateway/direct_writer/line_projection.hpp"
#include "translation/drawing_plan/internal.hpp"

namespace translation::drawing_plan {

using corvane::RuntimeError;
using detail::field;
using detail::int_field;
using detail::Pattern;
using detail::text_field;

namespace {

// Compiled on the first call and kept for the life of the program, so testing many cells costs one
// compilation.
const QRegularExpression& designation_regex() {
  static const QRegularExpression regex = corvane::text::unicode_regex(TB2_DESIGNATION);
  return regex;
}

// The caller passes the kind instead of having it read from the row: a nested cell's row says
// table_cell but is reported as table_cell_nested, and the merge picks out the nested refusals by
// that kind.
Plain unapplied_text(const Plain& row, std::string_view kind, const std::string& source, std::string_view reason) {
  return Plain{{"locator", text_field(row, "locator")}, {"kind", kind}, {"source", source}, {"reason", reason}};
}

// Counts LF characters, so the number of lines is one more: "a\nb" has one break and two lines,
// and an empty text has no break but one line.
std::size_t line_breaks(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Copies of the plan's lists without the entries `drop` names.
Plain without(const Plain& list, const std::function<bool(const Plain&)>& drop) {
  // The result is an array whatever comes in: a null list has nothing to iterate and gives an
  // empty array.
  Plain out = Plain::array();
  for (const auto& entry : list)
    if (!drop(entry)) out.push_back(entry);
  return out;
}

// `list` without the entries `drop` names, in place: a plan's entries are
// filtered several times per drawing, and the kept ones are not copied.
void drop_from(Plain& list, const std::function<bool(const Plain&)>& drop) {
  // get_ref below throws on a value that is not an array, so such a value is first replaced by an
  // array of its kept entries.
  if (!list.is_array()) {
    list = without(list, drop);
    return;
  }
  std::erase_if(list.get_ref<Plain::array_t&>(), drop);
}

// A key over plain values, compared by canonical text.
std::string key_of(const Plain& parts) { return corvane::canonical_json(parts); }

}  // namespace

// The temporary prepared dictionary lives until the inner call returns, and the plan holds its own
// strings. Preparation is repeated on each call, so a caller with many drawings should prepare
// once and use the other overload.
Tb2DictionaryPlan build_tb2_nested_dictionary_plan(const Plain& rows, const Dictionary& dictionary) {
  return build_tb2_nested_dictionary_plan(rows, detail::PlanDictionary(dictionary));
}

// Turns a table cell that carries nested text into a write paired with an expected change, or into
// an unapplied entry with a reason. Rows of another kind, without nested text, without Cyrillic or
// matching the designation pattern are passed over and leave no entry.
Tb2DictionaryPlan build_tb2_nested_dictionary_plan(const Plain& rows, const detail::PlanDictionary& prepared) {
  Tb2DictionaryPlan plan;
  if (!rows.is_array()) return plan;
  for (const auto& row : rows) {
    if (!row.is_object() || text_field(row, "kind") != "table_cell") continue;
    const Plain& nested = field(field(row, "direct_com"), "nested_text");
    if (!nested.is_object()) continue;
    // The raw text becomes expectedText, and _address_table_replacements later looks for a
    // registry row whose kompas_raw_text equals it, so another form of the text here would break
    // that lookup.
    const std::string source = text_field(row, "kompas_raw_text");
    if (!analysis::has_cyrillic_letter(source) ||
        designation_regex().match(corvane::text::to_qstring(source)).hasMatch())
      continue;
    std::string target;
    try {
      // A refusal arrives as a RuntimeError whose message becomes the reason, so one
      // untranslatable cell does not stop the remaining rows.
      target = detail::validated_target(source, prepared);
    } catch (const RuntimeError& refusal) {
      plan.unapplied.push_back(unapplied_text(row, "table_cell_nested", source, refusal.what()));
      continue;
    }
    // The nested text's own line count must agree with the source: "A\nB" needs line_count 2. An
    // absent count reads as 0 and is refused, since a source has at least one line.
    if (int_field(nested, "line_count") != static_cast<std::int64_t>(line_breaks(source) + 1)) {
      plan.unapplied.push_back(unapplied_text(row, "table_cell_nested", source, NESTED_TEXT_LINE_COUNT_MISMATCH));
      continue;
    }
    const auto view = int_field(row, "view");
    const auto cell = int_field(row, "cell_id");
    const auto sheet = int_field(row, "sheet", 1);
    // The write counts sheets from zero while the row counts from one: sheet 3 becomes index 2,
    // and the clamp keeps sheet 0 at index 0 instead of -1.
    plan.replacements.text_replacements.push_back(Plain{{"kind", "table_cell_nested"},
                                                        {"viewNumber", view},
                                                        {"cellId", cell},
                                                        {"sheetIndex", std::max<std::int64_t>(sheet - 1, 0)},
                                                        {"expectedText", source},
                                                        {"newText", target}});
    // The probe type is table_cell, without the nested suffix, and the sheet stays one-based. Code
    // that removes a nested write has to find its expected change under this type.
    plan.replacements.expected_changes.push_back(Plain{{"probe_type", "table_cell"},
                                                       {"view", view},
                                                       {"cell_id", cell},
                                                       {"sheet", sheet},
                                                       {"source", source},
                                                       {"target", target}});
  }
  return plan;
}

namespace {

// (sheet, view, cell, text) of an unapplied table-cell text, when its locator fits.
std::optional<std::string> unapplied_cell_key(const Plain& row) {
  // The pattern captures view, table and cell; the table number is left out because the writes do
  // not carry it. A locator ending in /sheet:2/view:1/table:3/cell:7 gives the key [2, 1, 7,
  // source]. A sheet number of 0 means none was found and counts as sheet 1.
  auto groups = detail::match_groups(detail::pattern(Pattern::TableCellLocator), text_field(row, "locator"));
  if (!groups) return std::nullopt;
  auto sheet = _item_sheet_number(row);
  if (sheet == 0) sheet = 1;
  return key_of(Plain::array({sheet, std::stoll((*groups)[0]), std::stoll((*groups)[2]), field(row, "source")}));
}

// Adds one to the index so that the key equals the one built from an unapplied row: index 1 and
// sheet 2 name the same sheet.
std::string replacement_cell_key(const Plain& replacement) {
  return key_of(Plain::array({int_field(replacement, "sheetIndex") + 1, field(replacement, "viewNumber"),
                              field(replacement, "cellId"), field(replacement, "expectedText")}));
}

}  // namespace

// The nested plan decides for the cells it covers, including those it refused. A refused cell also
// loses its ordinary write, so it ends up as unapplied and is not written by the other route.
Tb2DictionaryPlan _merge_dictionary_plans(Tb2DictionaryPlan primary, const Tb2DictionaryPlan& nested) {
  std::set<std::string> cells;
  for (const auto& replacement : nested.replacements.text_replacements) cells.insert(replacement_cell_key(replacement));
  for (const auto& row : nested.unapplied)
    if (text_field(row, "kind") == "table_cell_nested")
      if (auto key = unapplied_cell_key(row)) cells.insert(*key);

  // The primary plan's own writes of a cell that the nested plan covers give way to the nested ones.
  auto& replacements = primary.replacements;
  drop_from(replacements.text_replacements, [&](const Plain& r) {
    return text_field(r, "kind") == "table_cell" && cells.contains(replacement_cell_key(r));
  });
  // An expected change already holds a one-based sheet, so nothing is added here, unlike in the
  // key of a replacement.
  drop_from(replacements.expected_changes, [&](const Plain& c) {
    return text_field(c, "probe_type") == "table_cell" &&
           cells.contains(key_of(
               Plain::array({int_field(c, "sheet", 1), field(c, "view"), field(c, "cell_id"), field(c, "source")})));
  });
  // A row whose locator does not fit has no key and stays in the plan.
  drop_from(primary.unapplied, [&](const Plain& row) {
    if (text_field(row, "kind") != "table_cell") return false;
    const auto key = unapplied_cell_key(row);
    return key && cells.contains(*key);
  });
  for (const auto& r : nested.replacements.text_replacements) replacements.text_replacements.push_back(r);
  // Nested expected changes share the probe type table_cell with the primary ones, so they may be
  // appended only after the removal above, which would otherwise delete them as well.
  for (const auto& c : nested.replacements.expected_changes) replacements.expected_changes.push_back(c);
  for (const auto& row : nested.unapplied) primary.unapplied.push_back(row);
  return primary;
}

namespace {

// Three pairs of set and clear bits, for italic, bold and underline. They are masked out of a
// segment's format because their effect is stored there as resolved flags.
constexpr std::int64_t STYLE_TOGGLE_BITS = 64 | 128 | 256 | 512 | 1024 | 2048;
constexpr std::int64_t NEW_LINE_BIT = 4096;

// The italic, bold and underline state that KOMPAS carries from segment to
// segment: its toggle bits are set only where the style changes.
struct CarriedStyle {
  bool italic = false, bold = false, underline = false;
  // Bits without a toggle leave the state as it was: segments with 64, 0 and 128 give italic on,
  // on and off.
  void apply(std::int64_t bits) {
    // The setting bit goes first: a segment with both ends with the style cleared.
    if (bits & 64) italic = true;
    if (bits & 128) italic = false;
    if (bits & 256) bold = true;
    if (bits & 512) bold = false;
    if (bits & 1024) underline = true;
    if (bits & 2048) underline = false;
  }
};

struct TextFormats {
  std::vector<Plain> formats;  // one per segment with text; the last entry holds the other bits
  bool complex = false;        // some line holds more than one such segment
};

// Resolves a row's segments into comparable formats. The style starts cleared for each row and
// runs on across its lines. A row without a segment list gives no formats and is not complex.
TextFormats text_formats(const Plain& row) {
  TextFormats out;
  std::map<std::int64_t, int> per_line;
  CarriedStyle style;
  const Plain& segments = field(row, "segments");
  if (!segments.is_array()) return out;
  for (const auto& segment : segments) {
    const std::int64_t bits = int_field(segment, "bit_vector");
    // Must come before the empty-text test: an empty segment with bit 64 still makes the following
    // text italic.
    style.apply(bits);
    if (text_field(segment, "text").empty()) continue;  // an empty segment only moves the style
    if (++per_line[int_field(segment, "line_index")] > 1) out.complex = true;
    Plain format = Plain::array({field(field(segment, "line_format"), "style")});
    for (const char* key : {"item_type", "number", "font_name", "height", "narrowing", "color"})
      format.push_back(field(segment, key));
    // The resolved flags are compared, not the raw toggles: a segment with 64 followed by one with
    // 0 are both italic and must come out equal.
    format.push_back(style.italic);
    format.push_back(style.bold);
    format.push_back(style.underline);
    // This has to stay the last entry, because all_equal clears the new-line bit through back().
    // For example, 4160 (4096 + 64) leaves 4096 here.
    format.push_back(bits & ~STYLE_TOGGLE_BITS);
    out.formats.push_back(std::move(format));
  }
  return out;
}

// Compares with the first format; an empty list counts as equal and front() is then not reached.
// With ignore_new_line, formats that differ only in bit 4096 are equal. The lambda takes its
// argument by value, so the stored formats are not changed.
bool all_equal(const std::vector<Plain>& formats, bool ignore_new_line) {
  auto normal = [ignore_new_line](Plain format) {
    if (ignore_new_line) format.back() = format.back().get<std::int64_t>() & ~NEW_LINE_BIT;
    return format;
  };
  return std::all_of(formats.begin(), formats.end(),
                     [&](const Plain& format) { return normal(format) == normal(formats.front()); });
}

}  // namespace

// Withdraws whole-text writes of drawing texts whose segments differ in format, and reports them
// as unapplied. Literal writes are left alone.
Tb2DictionaryPlan _filter_mixed_format_drawing_texts(Tb2DictionaryPlan plan, const Plain& rows) {
  std::set<std::string> literal_writes;
  for (const auto& r : plan.replacements.text_replacements)
    if (text_field(r, "kind") == "drawing_text_literal")
      literal_writes.insert(
          key_of(Plain::array({field(r, "sheetIndex"), field(r, "viewNumber"), field(r, "objectRef")})));
  std::map<std::string, Plain> unsafe;  // (sheet index, view, text) -> unapplied text
  std::vector<std::string> unsafe_order;
  for (const auto& row : detail::list(rows)) {
    if (!row.is_object() || text_field(row, "kind") != "drawing_text") continue;
    const auto sheet_index = std::max<std::int64_t>(_item_sheet_number(row) - 1, 0);
    auto groups = detail::match_groups(detail::pattern(Pattern::DrawingTextLocator), text_field(row, "locator"));
    // The locator's numbers take precedence over the row's fields; without a fitting locator the
    // reference is 0.
    const std::int64_t view = groups ? std::stoll((*groups)[0]) : int_field(row, "view");
    const std::int64_t reference = groups ? std::stoll((*groups)[1]) : 0;
    const std::string text = analysis::language_text_for_item(row);
    // An object that already has a literal write is not judged by its formatting.
    if (literal_writes.contains(key_of(Plain::array({sheet_index, view, reference})))) continue;
    const auto formats = text_formats(row);
    const auto& writes = plan.replacements.text_replacements;
    const auto write = std::find_if(writes.begin(), writes.end(), [&](const Plain& r) {
      return text_field(r, "kind") == "drawing_text" && int_field(r, "sheetIndex") == sheet_index &&
             int_field(r, "viewNumber") == view && int_field(r, "objectRef") == reference &&
             text_field(r, "expectedText") == text;
    });
    if (write == writes.end()) continue;
    // When the target has a different number of lines, one segment per line is enough and the
    // new-line bit may differ. "A\nB" with bits 0 and 4096 may thus become "A B". With an equal
    // number of breaks, the test below needs full equality.
    const bool line_rebuild = line_breaks(text_field(*write, "newText")) != line_breaks(text) && !formats.complex &&
                              !formats.formats.empty() && all_equal(formats.formats, true);
    if (line_rebuild || (!formats.complex && all_equal(formats.formats, false))) continue;
    // The key has no object reference, so one mixed text withdraws the drawing_text writes of the
    // same text in the same view and sheet, together with their expected changes.
    const std::string key = key_of(Plain::array({sheet_index, view, text}));
    // The map sorts by key text, so this list keeps the order in which the rows were met, without
    // duplicates.
    if (!unsafe.contains(key)) unsafe_order.push_back(key);
    unsafe[key] = unapplied_text(row, "drawing_text", text, MIXED_TEXT_FORMATTING);  // a later row replaces it
  }
  if (unsafe.empty()) return plan;
  drop_from(plan.replacements.text_replacements, [&](const Plain& r) {
    return text_field(r, "kind") == "drawing_text" &&
           unsafe.contains(
               key_of(Plain::array({field(r, "sheetIndex"), field(r, "viewNumber"), field(r, "expectedText")})));
  });
  // Expected changes count sheets from one, so the number is reduced to match the zero-based key:
  // sheet 2 becomes 1.
  drop_from(plan.replacements.expected_changes, [&](const Plain& c) {
    return text_field(c, "probe_type") == "drawing_text" &&
           unsafe.contains(key_of(Plain::array(
               {std::max<std::int64_t>(int_field(c, "sheet") - 1, 0), field(c, "view"), field(c, "source")})));
  });
  for (const auto& key : unsafe_order) plan.unapplied.push_back(unsafe[key]);
  return plan;
}

namespace {

// Whether a component-wise write can put the target over the cell's items, line by line.
bool cell_write_fits(const Plain& segments, const std::string& source, const std::string& target) {
  // A trial run of the projection: its result is discarded, and only whether it throws matters.
  // Lines are paired by position, so differing line counts are refused before any line is tried.
  const auto source_lines = detail::split_at_lf(source);
  const auto target_lines = detail::split_at_lf(target);
  if (source_lines.size() != target_lines.size()) return false;
  for (std::size_t l = 0; l < source_lines.size(); ++l) {
    std::vector<gateway::display_cache::ItemValue> items;
    for (const auto& segment : segments)
      if (int_field(segment, "line_index") == static_cast<std::int64_t>(l))
        items.push_back({static_cast<std::int32_t>(int_field(segment, "item_type")),
                         static_cast<std::int32_t>(int_field(segment, "number")), text_field(segment, "text")});
    try {
      gateway::display_cache::_line_literal_target(source_lines[l], target_lines[l], items);
    } catch (const RuntimeError&) {
      return false;  // the line cannot be spread over its items
    }
  }
  return true;
}

}  // namespace

// Withdraws table-cell writes whose target cannot be spread over the cell's items. Having commands
// or several texts on a line only leads to the trial; a cell that passes it keeps its write.
Tb2DictionaryPlan _filter_command_table_cells(Tb2DictionaryPlan plan, const Plain& rows) {
  std::map<std::string, std::string> planned;
  // emplace keeps the first target when two writes share view, cell and text. The sheet is not
  // part of this key, and the same key is used for the removals below.
  for (const auto& r : plan.replacements.text_replacements)
    if (text_field(r, "kind") == "table_cell")
      planned.emplace(key_of(Plain::array({field(r, "viewNumber"), field(r, "cellId"), field(r, "expectedText")})),
                      text_field(r, "newText"));
  std::map<std::string, Plain> unsafe;
  std::vector<std::string> unsafe_order;
  for (const auto& row : detail::list(rows)) {
    if (!row.is_object() || text_field(row, "kind") != "table_cell") continue;
    const Plain& segments = detail::list(field(row, "segments"));
    bool commands = false;
    bool complex = false;
    std::map<std::int64_t, int> per_line;
    for (const auto& segment : segments) {
      if (int_field(segment, "item_type") != 0) commands = true;
      // The count rises only for segments with text, since the empty test short-circuits the
      // increment.
      if (!text_field(segment, "text").empty() && ++per_line[int_field(segment, "line_index")] > 1) complex = true;
    }
    if (!commands && !complex) continue;
    auto groups = detail::match_groups(detail::pattern(Pattern::TableCellLocator), text_field(row, "locator"));
    const std::int64_t view = groups ? std::stoll((*groups)[0]) : int_field(row, "view");
    const std::int64_t cell = groups ? std::stoll((*groups)[2]) : int_field(row, "cell_id");
    const std::string text = analysis::language_text_for_item(row);
    const std::string key = key_of(Plain::array({view, cell, text}));
    const auto target = planned.find(key);
    if (target == planned.end() || cell_write_fits(segments, text, target->second)) continue;
    if (!unsafe.contains(key)) unsafe_order.push_back(key);
    // A cell that has both commands and several texts on a line is reported with the command
    // reason.
    unsafe[key] = unapplied_text(row, "table_cell", text, commands ? COMMAND_TABLE_CELL : COMPLEX_TABLE_CELL);
  }
  if (unsafe.empty()) return plan;
  // Nested writes are removed under the same key as well, since their expected change has the same
  // probe type and goes with it.
  drop_from(plan.replacements.text_replacements, [&](const Plain& r) {
    const auto kind = text_field(r, "kind");
    return (kind == "table_cell" || kind == "table_cell_nested") &&
           unsafe.contains(
               key_of(Plain::array({field(r, "viewNumber"), field(r, "cellId"), field(r, "expectedText")})));
  });
  drop_from(plan.replacements.expected_changes, [&](const Plain& c) {
    return text_field(c, "probe_type") == "table_cell" &&
           unsafe.contains(key_of(Plain::array({field(c, "view"), field(c, "cell_id"), field(c, "source")})));
  });
  for (const auto& key : unsafe_order) plan.unapplied.push_back(unsafe[key]);
  return plan;
}

// Returns copies of the replacements with the geometry of their table added. One replacement
// without a unique registry row makes the whole call throw, so no partly addressed list comes
// back.
Plain _address_table_replacements(const Plain& replacements, const Plain& registry_rows) {
  Plain out = Plain::array();
  for (const auto& replacement : replacements) {
    std::vector<const Plain*> found;
    // The pointers collected here stay valid because detail::list returns a reference into the
    // registry rows, not a copy.
    for (const auto& row : detail::list(registry_rows)) {
      if (text_field(row, "kind") != "table_cell") continue;
      if (field(row, "view") == field(replacement, "viewNumber") &&
          int_field(row, "sheet", 1) == int_field(replacement, "sheetIndex") + 1 &&
          int_field(row, "cell_id") == int_field(replacement, "cellId") &&
          field(row, "kompas_raw_text") == field(replacement, "expectedText"))
        found.push_back(&row);
    }
    // No match leaves the table unknown and two matches leave it ambiguous, so both are refused,
    // with the count in the message.
    if (found.size() != 1)
      throw RuntimeError("Не подтверждён адрес таблицы: " + corvane::quoted(replacement) +
                         "; совпадений: " + std::to_string(found.size()) + ".");
    // Missing levels read as null, so the geometry then holds null values instead of causing an
    // error here.
    const Plain& table = field(field(*found.front(), "kompas_raw"), "table");
    Plain addressed = replacement;
    addressed["tableGeometry"] = Plain{
        {"rows", field(table, "rows")}, {"columns", field(table, "columns")}, {"position", field(table, "position")}};
    out.push_back(std::move(addressed));
  }
  return out;
}

}  // namespace translation::drawing_plan
