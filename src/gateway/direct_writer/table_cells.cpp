// Table cells of the direct COM writer: each translated line is projected onto
// the cell's items, changed lines are rebuilt with explicit fonts, everything
// is read back, and the cell is restored when anything differs.
#include "corvane/errors.hpp"
#include "gateway/direct_writer/display_cache.hpp"
#include "gateway/direct_writer/internal.hpp"
#include "gateway/direct_writer/line_projection.hpp"
#include "gateway/linked_captions/table_identity.hpp"

namespace gateway::display_cache {

namespace {

using ::com::Dispatch;
using ::com::Variant;
using corvane::RuntimeError;

// Puts new text into table cells located by view, cell id and current text. write_cell chooses the
// path: with an unchanged line count the changed lines are rebuilt item by item, otherwise the
// whole Str is assigned, which is allowed only for plain lines of one common format. Both paths
// record the old content first, update the table, compare what is read back, and run under
// write_or_restore. For a nested cell the marker of the outer text is taken before the write and
// must be the same afterwards. The names listed here are the line properties carried across a
// Clear.
const std::vector<std::string>& table_line_properties() {
  static const std::vector<std::string> names{"Style",     "Align",   "IndentedLine",       "LeftEdge",
                                              "Level",     "NewPage", "NewSection",         "Numbering",
                                              "RightEdge", "Step",    "StepAfterParagraph", "StepBeforeParagraph"};
  return names;
}

std::string str_of(const Dispatch& object) {
  auto value = object.get("Str");
  return value.is_nothing() ? std::string() : value.to_string();
}

// Handles kept from the search so that the write works on the very objects that matched. For a
// cell that is not nested, outer and text are the same text and outer_lines stays empty.
struct CellTarget {
  Dispatch owner;                         // IDrawingTable
  Dispatch cell;                          // ITableCell
  Dispatch outer;                         // the cell's own IText
  Dispatch text;                          // the text written: the outer one, or the nested one
  std::vector<Variant> outer_lines = {};  // a nested cell's outer lines as its match enumerated them
};

// The nested IText of a cell text: exactly one line of type 2 with its data.
// `lines`, when given, gains the outer text's lines as they were enumerated.
std::optional<Dispatch> nested_text(const Dispatch& outer, std::vector<Variant>* enumerated = nullptr) {
  auto lines = _collection_items(outer, "TextLine");
  // Filled before the tests below, so the caller gets the lines even when there is no nested text.
  if (enumerated) *enumerated = lines;
  if (lines.size() != 1) return std::nullopt;
  auto line = _cast(object_of(lines[0]), "ITextLine");
  if (line.get("TextLineType").to_i8() != 2) return std::nullopt;
  auto data = object_of(line.get("TextLineData"));
  if (!data) return std::nullopt;
  return _cast(data, "IText");
}

Dispatch outer_text(const Dispatch& cell) { return _cast(object_of(_cast(cell, "ITableCell").get("Text")), "IText"); }

// Without nesting the outer text itself is the answer, so nullopt can come only from the nested
// case.
std::optional<Dispatch> text_within(const Dispatch& outer, bool nested, std::vector<Variant>* lines = nullptr) {
  return nested ? nested_text(outer, lines) : std::optional<Dispatch>(outer);
}

// Reads the cell's text from the cell again, for checks after a write that should not lean on the
// handle found earlier.
std::optional<Dispatch> cell_text(const Dispatch& cell, bool nested) { return text_within(outer_text(cell), nested); }

// The outer text of a nested cell as the write must leave it: its text, and each line's type, style and numbering.
Plain marker_of(const Dispatch& outer, const std::vector<Variant>& line_values) {
  Plain lines = Plain::array();
  for (const auto& value : line_values) {
    auto line = _cast(object_of(value), "ITextLine");
    lines.push_back({line.get("TextLineType").to_i8(), line.get("Style").to_i8(), line.get("Numbering").to_i8()});
  }
  return Plain{str_of(outer), lines.size(), lines};
}

// Enumerates the outer lines anew, which the check after a write needs; the marker from before the
// write uses the lines already enumerated by the search.
Plain outer_marker(const Dispatch& outer) { return marker_of(outer, _collection_items(outer, "TextLine")); }

// A cell id can occur in several tables of the view, so the expected text and, when given, the
// table geometry must narrow the matches to one. If two tables hold cell 5 with the same text and
// no geometry is given, the count is 2 and the write is refused.
CellTarget find_cell(const Dispatch& view, const Plain& element, std::int64_t cell_id, bool nested) {
  const auto expected = element_text(element, "expectedText");
  const auto geometry = element.value("tableGeometry", Plain());
  auto tables = object_of(_cast(view, "ISymbols2DContainer").get("DrawingTables"));
  std::vector<CellTarget> candidates;
  for (const auto& value : _collection_items(tables, "DrawingTable")) {
    auto owner = _cast(object_of(value), "IDrawingTable");
    auto table = _cast(owner, "ITable");
    // A missing or null geometry filters nothing out.
    if (!geometry.is_null() && !table_identity::table_geometry_matches(owner, table, geometry)) continue;
    auto cell = object_of(table.call("CellById", {Variant::i4(static_cast<std::int32_t>(cell_id))}));
    if (!cell) continue;
    auto outer = outer_text(cell);  // read once: the candidate keeps the handle it was matched by
    std::vector<Variant> outer_lines;
    auto text = text_within(outer, nested, &outer_lines);
    // Compared exactly as read, without normalizing breaks.
    if (!text || str_of(*text) != expected) continue;
    candidates.push_back({owner, cell, outer, *text, std::move(outer_lines)});
  }
  if (candidates.size() != 1)
    throw RuntimeError("Ячейка CellID=" + std::to_string(cell_id) +
                       " с expectedText найдена неоднозначно: " + std::to_string(candidates.size()) + ".");
  return candidates[0];
}

void update_table(const Dispatch& owner, const std::string& prefix) {
  if (!api7_ok(owner.call("Update"))) throw RuntimeError(prefix + "IDrawingTable.Update() вернул FALSE.");
}

// A failed write is undone before its failure is raised; a failing undo
// reports both failures, so that the cause is never lost.
template <class Write, class Restore>
void write_or_restore(Write write, Restore restore) {
  try {
    write();
  } catch (const std::exception& first) {
    try {
      restore();
    } catch (const std::exception& undo) {
      throw RuntimeError(std::string(undo.what()) + " Исходная ошибка: " + first.what());
    }
    // Reached when the undo succeeded; rethrows the first exception with its own type.
    throw;
  }
}

// ---- whole-text write of a cell whose line count changes ---------------------------------

// (Style, Numbering, Align, Level, item type, item Number, item NewLine) of a
// plain line that shows `expected`; nullopt for an empty line that may be
// ignored; RuntimeError(`refusal`) for any other line.
std::optional<Plain> plain_line_format(const Dispatch& line, const std::vector<Dispatch>& items,
                                       const std::string& expected, const std::string& refusal) {
  std::vector<Dispatch> non_empty;
  bool all_plain = true;
  for (const auto& item : items) {
    if (item.get("ItemType").to_i8() != 0) all_plain = false;
    // Empty items do not count as content but must still be of type 0. The items "" and "Abc" pass
    // for "Abc", while "Ab" and "c" are refused although they show the same text.
    if (!str_of(item).empty()) non_empty.push_back(item);
  }
  // An empty line has no item whose format could be compared, so the callers leave it out of the
  // format check.
  if (expected.empty() && non_empty.empty() && all_plain) return std::nullopt;
  if (!all_plain || non_empty.size() != 1 || str_of(non_empty[0]) != expected) throw RuntimeError(refusal);
  const auto& item = non_empty[0];
  return Plain{line.get("Style").to_i8(),    line.get("Numbering").to_i8(), line.get("Align").to_i8(),
               line.get("Level").to_i8(),    item.get("ItemType").to_i8(),  item.get("Number").to_i8(),
               item.get("NewLine").to_bool()};
}

using TextLines = std::vector<std::pair<Dispatch, std::vector<Dispatch>>>;

// `lines` are the target text's lines and items as the cell's check read them, with no write since.
void write_whole_text(const CellTarget& target, const TextLines& lines, const Plain& marker, bool nested,
                      const std::vector<std::string>& expected_lines, const std::string& new_text,
                      const std::string& prefix) {
  const std::string refusal =
      prefix + "менять число строк можно только у ячейки с одним literal-компонентом в каждой строке.";
  // The format shared by the non-empty lines. Assigning Str replaces the text as a whole, with no
  // format given per line, so lines of differing format are refused before the write.
  std::optional<Plain> format;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Indexing expected_lines by i relies on write_cell having checked that both counts are equal.
    auto found = plain_line_format(lines[i].first, lines[i].second, expected_lines[i], refusal);
    if (!found) continue;
    if (format && *format != *found) throw RuntimeError(prefix + "исходные строки имеют разное оформление.");
    format = found;
  }
  // Also reached when every line is empty: there is then no format to hold the result against.
  if (!format) throw RuntimeError(prefix + "исходные строки имеют разное оформление.");

  // Taken before the write, as the undo puts exactly this text back.
  const std::string remembered = str_of(target.text);
  const auto new_lines = split_lines(new_text);
  write_or_restore(
      [&] {
        target.text.put("Str", Variant(new_text));
        update_table(target.owner, prefix);
        if (str_of(target.text) != new_text) throw RuntimeError(prefix + "readback не подтвердил новое число строк.");
        auto written = _text_line_items(target.text);
        // The count is checked before the loop because new_lines is indexed by the written lines.
        if (written.size() != new_lines.size()) throw RuntimeError(prefix + "КОМПАС создал неожиданное число строк.");
        for (std::size_t i = 0; i < written.size(); ++i) {
          auto found = plain_line_format(written[i].first, written[i].second, new_lines[i],
                                         prefix + "перестроенная строка не является literal.");
          // Each non-empty line must have the format of the source, added lines included; empty
          // ones are passed over.
          if (found && *found != *format) throw RuntimeError(prefix + "оформление строк изменилось при перестройке.");
        }
        if (nested && outer_marker(target.outer) != marker)
          throw RuntimeError(prefix + "внешний TextLineData-маркер изменился.");
      },
      [&] {
        target.text.put("Str", Variant(remembered));
        update_table(target.owner, prefix);
      });
}

// ---- per-line write ---------------------------------------------------------------------------

Plain line_signature(const Dispatch& line, const std::vector<Plain>& states) {
  return Plain{line.get("Style").to_i8(), line.get("Numbering").to_i8(), line.get("Align").to_i8(),
               line.get("Level").to_i8(), _table_component_signature(states)};
}

// states and new_states have the same length and order and differ only in Str. The first serves
// the undo, the second the write.
struct RecordedLine {
  Dispatch line;
  std::vector<Plain> states;      // as read
  std::vector<Plain> new_states;  // with the projected texts
  bool changed = false;
};

// Reads and computes without writing. expected_signatures gains one entry per line, unchanged
// lines included, so the later comparison covers the whole text.
std::vector<RecordedLine> project_lines(const TextLines& lines, const std::vector<std::string>& expected_lines,
                                        const std::vector<std::string>& new_lines, Plain& expected_signatures) {
  std::vector<RecordedLine> recorded;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& [line, items] = lines[i];
    RecordedLine entry{line, {}, {}, false};
    std::vector<ItemValue> values;
    for (const auto& item : items) {
      entry.states.push_back(_api7_text_item_state(item));
      const auto& state = entry.states.back();
      values.push_back({static_cast<std::int32_t>(state.at("ItemType").get<std::int64_t>()),
                        static_cast<std::int32_t>(state.at("Number").get<std::int64_t>()),
                        state.at("Str").get<std::string>()});
    }
    auto targets = _line_literal_target(expected_lines[i], new_lines[i], values);
    entry.new_states = entry.states;
    // The targets match the items by position, so there must not be more of them than items.
    for (std::size_t k = 0; k < targets.size(); ++k) {
      // A line counts as changed only if some item's text differs; items keep their type and
      // format either way.
      if (targets[k] != values[k].text) entry.changed = true;
      entry.new_states[k]["Str"] = targets[k];
    }
    // Combines the properties as they stand before the write with the projected texts, which is
    // what the read after the write has to show.
    expected_signatures.push_back(line_signature(line, entry.new_states));
    recorded.push_back(std::move(entry));
  }
  return recorded;
}

void write_lines(const CellTarget& target, const TextLines& lines, const Plain& marker, bool nested,
                 const std::vector<std::string>& expected_lines, const std::string& new_text,
                 const std::string& prefix) {
  Plain expected_signatures = Plain::array();
  auto recorded = project_lines(lines, expected_lines, split_lines(new_text), expected_signatures);
  write_or_restore(
      [&] {
        for (const auto& line : recorded) {
          // Lines without a changed item are not cleared or rebuilt, so their items stay as they
          // are.
          if (line.changed) _write_table_line_components(line.line, line.new_states);
        }
        update_table(target.owner, prefix);
        if (str_of(target.text) != new_text) throw RuntimeError(prefix + "readback не подтвердил newText.");
        if (nested && outer_marker(target.outer) != marker)
          throw RuntimeError(prefix + "внешний TextLineData-маркер изменился.");
        auto fresh = cell_text(target.cell, nested);
        Plain signatures = Plain::array();
        // If the nested text can no longer be found, signatures stays empty and the comparison
        // below fails for any text that had lines.
        if (fresh) {
          for (auto& [line, items] : _text_line_items(*fresh)) {
            std::vector<Plain> states;
            for (const auto& item : items) states.push_back(_api7_text_item_state(item));
            signatures.push_back(line_signature(line, states));
          }
        }
        // Equal text is not enough: this catches a lost style, font or item kind that the Str
        // comparison above cannot see.
        if (signatures != expected_signatures) throw RuntimeError(prefix + "свойства строк или ITextItem изменились.");
      },
      [&] {
        // Rewrites every recorded line, unchanged ones included, because the failure may have come
        // at any point of the write or of its checks.
        for (const auto& line : recorded) _write_table_line_components(line.line, line.states);
        update_table(target.owner, prefix);
      });
}

// Reads the cell, its marker and its lines before choosing a path, so a wrong view, cell or line
// count is refused with nothing written.
void write_cell(const Plain& element, const std::vector<std::pair<std::int64_t, Dispatch>>& views) {
  const auto view_number = element_int(element, "viewNumber");
  const auto cell_id = element_int(element, "cellId");
  // Any other kind, or none, is handled as an ordinary cell.
  const bool nested = element.value("kind", Plain()) == Plain("table_cell_nested");
  const auto expected = element_text(element, "expectedText");
  const auto new_text = element_text(element, "newText");
  auto view = view_numbered(views, view_number);
  if (!view) throw RuntimeError("В CDW не найден вид № " + std::to_string(view_number) + ".");
  auto target = find_cell(*view, element, cell_id, nested);
  // Only a nested cell checks its outer marker after the write.
  const Plain marker = nested ? marker_of(target.outer, target.outer_lines) : Plain();
  const std::string prefix = "CellID=" + std::to_string(cell_id) + ": ";
  const auto expected_lines = split_lines(expected);
  const auto lines = _text_line_items(target.text);  // the one read of the lines before the writes
  // Both paths index the expected lines by the lines read, so equal counts are a precondition for
  // them.
  if (lines.size() != expected_lines.size())
    throw RuntimeError(prefix + "число прочитанных строк не совпало с expectedText.");
  // Two lines becoming three go through the whole-text write; two lines staying two go through the
  // per-line write, which also accepts lines of several items.
  if (split_lines(new_text).size() != expected_lines.size()) {
    write_whole_text(target, lines, marker, nested, expected_lines, new_text, prefix);
  } else {
    write_lines(target, lines, marker, nested, expected_lines, new_text, prefix);
  }
}

}  // namespace

// Reduces item states to runs that compare equal however plain text is divided. Plain items "Ab"
// and "c" that agree in everything but Str and NewLine give one run "Abc", the same as a single
// item "Abc".
Plain _table_component_signature(const std::vector<Plain>& states) {
  Plain runs = Plain::array();
  for (const auto& state : states) {
    const bool plain = state.at("ItemType") == 0;
    // Empty plain items add no visible text and are dropped; empty items of other types are kept.
    if (plain && state.at("Str").get<std::string>().empty()) continue;
    Plain run = state;
    // Removed before the comparison with the previous run, so that a difference in NewLine alone
    // does not keep plain items apart.
    if (plain) run.erase("NewLine");
    // Only neighbours are merged: a component of another type between two plain items keeps them
    // as separate runs.
    if (plain && !runs.empty() && runs.back()["ItemType"] == 0) {
      Plain last = runs.back();
      Plain candidate = run;
      last.erase("Str");
      candidate.erase("Str");
      if (last == candidate) {
        runs.back()["Str"] = runs.back()["Str"].get<std::string>() + run["Str"].get<std::string>();
        continue;
      }
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

// Replaces the content of a line by the given items in order. It serves both the write and the
// undo, and an empty list leaves the line cleared.
void _write_table_line_components(const Dispatch& line, const std::vector<Plain>& states) {
  // Read before Clear and written back after it, so the line's properties do not depend on what
  // Clear does to them.
  const auto properties = read_members(line, table_line_properties());
  for (const auto& state : states) {
    const auto type = state.at("ItemType").get<std::int64_t>();
    // The whole list is checked before Clear, so one unsupported component leaves the line as it
    // was.
    if (type != 0 && type != 4 && type != 5 && type != 6 && type != 17 && type != 18)
      throw RuntimeError("Неподдерживаемый компонент строки таблицы.");
  }
  if (!api7_ok(line.call("Clear"))) throw RuntimeError("Не удалось подготовить строку таблицы.");
  write_members(line, properties);
  for (const auto& state : states) {
    auto item = _cast(object_of(line.call("Add")), "ITextItem");
    write_item_state(item, state);
    if (!api7_ok(item.call("Update"))) throw RuntimeError("Не удалось сохранить компонент строки таблицы.");
  }
}

// The views are resolved once for the whole list. A failure ends the run: the cell concerned has
// gone through its own undo if writing had begun, while cells finished earlier keep their new
// text.
std::size_t _apply_table_cell_literal_replacements(const Dispatch& document, const Plain& replacements) {
  if (!replacements.is_array() || replacements.empty()) return 0;
  const auto views = views_last_wins(document);
  for (const auto& element : replacements) write_cell(element, views);
  return replacements.size();
}

}  // namespace gateway::display_cache
