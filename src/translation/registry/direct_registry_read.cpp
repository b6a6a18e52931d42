// The direct COM registry read of one closed drawing (see the header).
#include "translation/registry/direct_registry_read.hpp"

#include <map>
#include <optional>
#include <set>

#include "corvane/errors.hpp"
#include "corvane/scope_exit.hpp"
#include "corvane/services/drawing_content/drawing_content_values.hpp"
#include "corvane/swallow.hpp"
#include "gateway/direct_writer/display_cache.hpp"
#include "gateway/direct_writer/internal.hpp"
#include "gateway/linked_captions/table_identity.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/registry/internal.hpp"
#include "translation/registry/registry_scan.hpp"

namespace translation::registry {

namespace {

using ::com::Dispatch;
using ::com::Variant;
using corvane::object_with_room;
using corvane::RuntimeError;
using corvane::services::drawing::put;
namespace dc = gateway::display_cache;

constexpr std::string_view kLogger = "translation.direct_registry_read";
constexpr const char* OPEN_REFUSED = "Исследуемый CDW уже открыт в КОМПАС.";

// Narrows to the 32-bit integer that the calls below are given. References, ids and indices are
// held here as 64-bit integers, so a value passed through must fit 32 bits.
Variant i4(std::int64_t value) { return Variant::i4(static_cast<std::int32_t>(value)); }

Plain plain(const Variant& value) { return corvane::services::drawing::plain_value(value); }
// A COM value that holds nothing becomes an empty string here, but null in the two numeric
// conversions below. A payload can thus tell a missing number from 0, while a missing text and an
// empty one look alike.
std::string text_value(const Variant& value) { return value.is_nothing() ? std::string() : value.to_string(); }
Plain int_value(const Variant& value) { return value.is_nothing() ? Plain(nullptr) : Plain(value.to_i8()); }
Plain float_value(const Variant& value) { return value.is_nothing() ? Plain(nullptr) : Plain(value.to_r8()); }

// Takes the place of a value that could not be read: an object with the single member "error".
// Code that reads the value later has to check its type first, as `read_text_styles` does with
// `is_number_integer`.
Plain error_map(const std::exception_ptr& error) { return Plain{{"error", failure_text(error)}}; }

// A cell of a table as its snapshot read it, found again by its id.
struct ReadCell {
  // Kept so that `amend_table_cell` can still ask the live cell for its Reference when the grid
  // position had none.
  Dispatch cell;
  bool nested = false;                    // its snapshot payload is that of the nested text
  // Empty when the position's "cell_reference" is null, which is what `int_value` gives for a
  // Reference that holds nothing.
  std::optional<std::int64_t> reference;  // as its grid position read it
};

// A drawing table of a view, with the address of its snapshot and what the
// snapshot read of it: the document does not change while it is read.
struct ViewTable {
  // Two interfaces of one drawing object: `owner` gives the Reference and the placement (X, Y,
  // Angle), `table` gives the cells and the ranges.
  Dispatch owner, table;
  // The key of the table's snapshot in the map that `read_tables` returns, such as
  // "view:2/table:1520" for view 2 and Reference 1520. `amend_table_cell` finds the cell payloads
  // again through it.
  std::string address;
  std::int64_t reference = 0;  // the owner's Reference
  gateway::table_identity::TableGeometry geometry;
  // By cell id, filled by `read_cells`. A merged cell has one entry however many grid positions it
  // covers.
  std::map<std::int64_t, ReadCell> cells;
};

// A free text of a view with its raw text (none when `Str` cannot be read).
struct ViewText {
  Dispatch text;
  std::optional<std::string> value;
};

// The state that the steps of one inspection share. `read_tables` fills `tables`, which
// `amend_table_cell` then searches; `texts` fills on demand through `view_texts`. The handles
// belong to the opened document, so a Reader is of use only while that document stays open.
struct Reader {
  Dispatch api5, doc2d, document;
  std::vector<std::pair<std::int64_t, Dispatch>> views;
  std::map<std::int64_t, std::vector<ViewTable>> tables;  // by view number
  std::map<std::int64_t, std::vector<ViewText>> texts;    // by view number, read once per view

  // Reads the texts of a view at the first request and hands out the kept list afterwards. A view
  // without texts keeps an empty list and is not read again. The returned reference stays valid
  // when other views are added, because a std::map does not move its elements.
  const std::vector<ViewText>& view_texts(std::int64_t number, const Dispatch& view) {
    auto [it, inserted] = texts.try_emplace(number);
    if (inserted)
      for (const auto& text : dc::view_drawing_texts(view)) {
        ViewText entry{text, std::nullopt};
        try {
          entry.value = text_value(dc::_cast(text, "IText").get("Str"));
        } catch (const std::exception&) {
          entry.value.reset();  // an unreadable text is passed over, not matched
        }
        it->second.push_back(std::move(entry));
      }
    return it->second;
  }
};

// How many cells the grid positions name: a merged cell stands at several.
std::size_t distinct_cell_count(const Plain& positions) {
  // For a 2 by 2 grid whose top row is merged, the four positions name three ids, so the result is
  // 3.
  std::set<std::int64_t> ids;
  for (const auto& position : positions) ids.insert(position.at("cell_id").get<std::int64_t>());
  return ids.size();
}

// The cells in grid order, by the ids the grid positions already read. Room for every cell first: a map that
// grows copies the payloads it holds.
Plain read_cells(ViewTable& entry, const Plain& positions) {
  Plain cells = object_with_room(distinct_cell_count(positions));
  for (const auto& position : positions) {
    const std::int64_t id = position.at("cell_id").get<std::int64_t>();
    if (entry.cells.count(id)) continue;  // a merged cell stands once, at its first position
    auto cell = dc::_cast(dc::object_of(entry.table.call("Cell", {i4(position.at("row").get<std::int64_t>()),
                                                                  i4(position.at("column").get<std::int64_t>())})),
                          "ITableCell");
    auto text = dc::_cast(dc::object_of(cell.get("Text")), "IText");
    // Stays empty when the text does not have exactly one line, because `_nested_table_text`
    // returns before it reads a type. `_api7_text_payload` then reads the type of each line
    // itself.
    std::optional<Variant> line_type;  // the outer text's one line, read once for both
    auto nested = _nested_table_text(text, &line_type);
    // `line_type` belongs to the outer text, so it is passed on only when the outer text is the
    // one being recorded. Given with the nested text, it would be written down as the type of the
    // nested text's first line.
    cells[std::to_string(id)] = nested ? _api7_text_payload(nested) : _api7_text_payload(text, line_type);
    const Plain& reference = position.at("cell_reference");
    entry.cells.emplace(
        id, ReadCell{cell, static_cast<bool>(nested),
                     reference.is_number_integer() ? std::optional(reference.get<std::int64_t>()) : std::nullopt});
  }
  return cells;
}

// Besides building the identity record, this fills the placement half of `entry.geometry`;
// `read_tables` has set the rows and columns just before. `amend_table_cell` compares the whole
// geometry, so both halves must be in place before the entry is used for matching.
Plain table_identity(std::int64_t view, ViewTable& entry) {
  auto& g = entry.geometry;
  g.x = entry.owner.get("X").to_r8();
  g.y = entry.owner.get("Y").to_r8();
  g.angle = entry.owner.get("Angle").to_r8();
  return Plain{{"view", view}, {"position", {{"x", g.x}, {"y", g.y}, {"angle", g.angle}}}};
}

// Step 8: the snapshot of every table of every indexed view. They are put into the map once all are read, so
// that the map has room for them: a map that grows copies the snapshots it holds.
Plain read_tables(Reader& reader) {
  std::vector<std::pair<std::string, Plain>> read;
  for (const auto& [number, view] : reader.views) {
    auto container = dc::_cast(view, "ISymbols2DContainer");
    for (const auto& value : dc::_collection_items(dc::object_of(container.get("DrawingTables")), "DrawingTable")) {
      auto object = dc::object_of(value);
      ViewTable entry{dc::_cast(object, "IDrawingTable"), dc::_cast(object, "ITable"), "", 0, {}, {}};
      entry.reference = entry.owner.get("Reference").to_i8();
      entry.address = "view:" + std::to_string(number) + "/table:" + std::to_string(entry.reference);
      Plain snapshot = _table_structure(entry.table);
      entry.geometry.rows = snapshot["rows"].get<std::int64_t>();
      entry.geometry.columns = snapshot["columns"].get<std::int64_t>();
      snapshot["identity"] = table_identity(number, entry);
      snapshot["cells"] = read_cells(entry, snapshot["positions"]);
      // The entry is moved into the reader only after this, since its address is still needed here
      // and `read_cells` had to fill its cells first.
      read.emplace_back(entry.address, std::move(snapshot));
      reader.tables[number].push_back(std::move(entry));
    }
  }
  Plain snapshots = object_with_room(read.size());
  // A later snapshot of one address takes the earlier one's place.
  for (auto& [address, snapshot] : read) slot(snapshots, address) = std::move(snapshot);
  return snapshots;
}

void amend_free_text(Reader& reader, std::int64_t view_number, const Dispatch& view, Plain& row) {
  const std::string raw_text = text_of(slot(row, "kompas_raw_text"));
  // The text is looked up by its exact raw string within the view, not by the scanned reference,
  // and exactly one match is accepted. Two texts reading "A" in one view give the error
  // "drawing_text_matches=2", and a text that is not found gives 0; the row is otherwise left as
  // it was.
  std::vector<Dispatch> matches;
  for (const auto& entry : reader.view_texts(view_number, view))
    if (entry.value && *entry.value == raw_text) matches.push_back(entry.text);
  if (matches.size() != 1) {
    slot(row, "direct_com") = Plain{{"error", "drawing_text_matches=" + std::to_string(matches.size())}};
    return;
  }
  // The reference from the scan and the one from this opening are both recorded with their
  // difference: 1200 scanned and 1207 reopened give a delta of 7. The API5 read below must use the
  // reopened one, as it asks the document opened now.
  const std::int64_t scanned = int_or(slot(row, "reference"));
  const std::int64_t reopened = dc::_cast(matches.front(), "IDrawingText").get("Reference").to_i8();
  Plain amendment = object_with_room(5);
  put(amendment, "scan_reference", scanned);
  put(amendment, "reopened_reference", reopened);
  put(amendment, "reference_delta", reopened - scanned);
  put(amendment, "match_method", "view_and_exact_raw_text");
  put(amendment, "api5_text", _api5_text_signature(reader.doc2d, reader.api5, reopened));
  slot(row, "direct_com") = std::move(amendment);
}

// The row takes the nested text over: it is read no more.
void adopt_nested_text(Plain& row, Plain&& nested) {
  // Copied out first because `nested` is moved into the row at the end. The formatting is likewise
  // derived from it before the move.
  const std::string value = text_of(nested.at("value"));
  slot(row, "text") = value;
  slot(row, "kompas_raw_text") = value;
  // The segments of the outer text no longer describe the row, so they are replaced by one literal
  // segment that spans the whole nested value and has no link source.
  slot(row, "segments") =
      Plain::array({Plain{{"type", "literal"}, {"text", value}, {"item_type", 0}, {"link_source", nullptr}}});
  slot(row, "formatting") = _text_formatting(nested);
  if (slot(row, "kompas_raw").is_object() && slot(row, "kompas_raw")["cell"].is_object())
    slot(row, "kompas_raw")["cell"]["nested_text"] = std::move(nested);
}

// Finds the row's table by comparing the geometry that the scan left under "kompas_raw" with the
// tables read in this view. Exactly one must match: a row without that geometry reports
// "table_matches=0", and two tables that both fit report 2. Only then is the cell taken by its id.
void amend_table_cell(const Reader& reader, std::int64_t view, const Plain& snapshots, Plain& row) {
  const Plain& expected = member(member(row, "kompas_raw"), "table");
  std::vector<const ViewTable*> matches;
  if (auto it = reader.tables.find(view); it != reader.tables.end() && expected.is_object())
    for (const auto& entry : it->second)
      if (gateway::table_identity::table_geometry_matches(entry.geometry, expected)) matches.push_back(&entry);
  if (matches.size() != 1) {
    slot(row, "direct_com") = Plain{{"error", "table_matches=" + std::to_string(matches.size())}};
    return;
  }
  const ViewTable& table = *matches.front();
  const std::int64_t cell_id = int_or(slot(row, "cell_id"));
  const Plain& cells = member(member(snapshots, table.address.c_str()), "cells");
  const std::string cell_key = std::to_string(cell_id);
  Plain nested = nullptr;
  std::int64_t cell_reference = 0;
  if (auto read = table.cells.find(cell_id); read != table.cells.end()) {
    // The snapshot read this cell's text a moment ago: its payload is the nested one when it had one.
    cell_reference = read->second.reference ? *read->second.reference : read->second.cell.get("Reference").to_i8();
    if (read->second.nested) nested = member(cells, cell_key.c_str());
  } else {
    // The id was not among the grid positions, so the cell is asked of the table directly and its
    // nested text, if there is one, is read now.
    auto cell = dc::_cast(dc::object_of(table.table.call("CellById", {i4(cell_id)})), "ITableCell");
    cell_reference = cell.get("Reference").to_i8();
    auto text = dc::_cast(dc::object_of(cell.get("Text")), "IText");
    if (auto nested_text = _nested_table_text(text)) nested = _api7_text_payload(nested_text);
  }
  // The row's "reference" is compared with that of the table, not of the cell. The cell's own
  // reference goes separately into "cell_reference" and is the one used for the API5 text.
  const std::int64_t scanned = int_or(slot(row, "reference"));
  const std::int64_t reopened = table.reference;
  Plain amendment = object_with_room(8);
  put(amendment, "scan_table_reference", scanned);
  put(amendment, "reopened_table_reference", reopened);
  put(amendment, "reference_delta", reopened - scanned);
  put(amendment, "match_method", "view_table_shape_and_cell_id");
  put(amendment, "cell_reference", cell_reference);
  put(amendment, "api5_text", _api5_text_signature(reader.doc2d, reader.api5, cell_reference));
  put(amendment, "nested_text", nested);
  put(amendment, "effective_text", member(cells, cell_key.c_str()));
  // Must follow the `put` of "nested_text" above: adopting moves the payload into the row, and the
  // amendment would otherwise record an emptied value.
  if (nested.is_object()) adopt_nested_text(row, std::move(nested));
  slot(row, "direct_com") = std::move(amendment);
}

// The stamp write proves text only, so the stamp's own IText is read as well.
void amend_stamp_cell(const std::vector<Dispatch>& stamps, Plain& row) {
  // Sheets count from 1 and the list from 0, so sheet 1 uses `stamps[0]`. With two stamps, sheet 0
  // or sheet 3 gets a null "stamp_text" instead of an access outside the list.
  const std::int64_t sheet = int_or(slot(row, "sheet"));
  if (sheet < 1 || static_cast<std::size_t>(sheet) > stamps.size()) {
    slot(row, "direct_com") = Plain{{"stamp_text", nullptr}};
    return;
  }
  auto text = dc::object_of(stamps[sheet - 1].call("Text", {i4(int_or(slot(row, "cell_id")))}));
  slot(row, "direct_com") = Plain{{"stamp_text", text ? _api7_text_payload(dc::_cast(text, "IText")) : Plain(nullptr)}};
}

// Adds one entry for each layout sheet in collection order, because `amend_stamp_cell` uses the
// sheet number as a position in this list. Leaving a sheet out would shift the stamps of those
// after it.
std::vector<Dispatch> sheet_stamps(const Dispatch& document) {
  std::vector<Dispatch> stamps;
  auto sheets = dc::object_of(dc::_cast(document, "IKompasDocument").get("LayoutSheets"));
  for (const auto& sheet : dc::_collection_items(sheets, "Item"))
    stamps.push_back(dc::object_of(dc::object_of(sheet).get("Stamp")));
  return stamps;
}

// Step 9 and the stamp rows.
void amend_rows(Reader& reader, const Plain& snapshots, Plain& registry) {
  // Filled at the first stamp row and shared by the later ones, so a registry without stamp rows
  // does not touch the layout sheets.
  std::optional<std::vector<Dispatch>> stamps;
  for (auto& row : registry) {
    const std::string kind = text_of(slot(row, "kind"));
    // A stamp row whose cell id is not a number does not enter this branch; it falls through to
    // the view check below like other rows.
    if ((kind == "stamp" || kind == "stamp_cell") && slot(row, "cell_id").is_number()) {
      if (!stamps) stamps = sheet_stamps(reader.document);
      amend_stamp_cell(*stamps, row);
      continue;
    }
    // Without a view or with a zero reference there is nothing to look up in the document, so the
    // row passes through without a "direct_com" member. A row of another kind whose view is found
    // is left alone as well.
    if (slot(row, "view").is_null() || int_or(slot(row, "reference")) == 0) continue;
    const std::int64_t view_number = int_or(slot(row, "view"));
    auto view = dc::view_numbered(reader.views, view_number);
    if (!view) {
      slot(row, "direct_com") = Plain{{"error", "view_not_found"}};
    } else if (kind == "drawing_text") {
      amend_free_text(reader, view_number, *view, row);
    } else if (kind == "table_cell") {
      amend_table_cell(reader, view_number, snapshots, row);
    }
  }
}

// Step 10.
Plain read_text_styles(const Reader& reader, const Plain& registry, const Plain& snapshots) {
  // Collects the style numbers from the rows and from the table cells, so a style used by many
  // texts is read once, in ascending order. It has to run after `amend_rows`, because a nested
  // text that was adopted replaces the formatting of its row.
  std::set<std::int64_t> styles;
  for (const auto& row : registry)
    for (const auto& entry : required(row, "formatting"))
      if (entry.is_object() && member(entry, "line_style").is_number_integer())
        styles.insert(entry.at("line_style").get<std::int64_t>());
  for (const auto& [address, snapshot] : snapshots.items())
    for (const auto& position : snapshot.at("positions")) {
      // A TextStyle that could not be read is an error object here, not an integer, and adds no
      // style.
      const Plain& style = member(member(position, "format"), "TextStyle");
      if (style.is_number_integer()) styles.insert(style.get<std::int64_t>());
    }
  Plain out = Plain::object();
  for (std::int64_t style : styles)
    out[std::to_string(style)] = _api5_text_style_signature(reader.doc2d, reader.api5, style);
  return out;
}

// Whether `opened` is one of the listed documents.
bool was_open(const std::vector<Dispatch>& before, const Dispatch& opened) {
  // One COM object may be reached through different interface pointers, so the documents are
  // compared by identity rather than by handle.
  for (const auto& document : before)
    if (document && document.identity() == opened.identity()) return true;
  return false;
}

// Opens the drawing, reads its tables, amends `registry` in place and collects the styles.
// `opened` is the caller's variable, so if a later step throws, the caller's cleanup still has the
// document to close.
Plain inspect(const Dispatch& api5, const Dispatch& application, const std::filesystem::path& path, Plain& registry,
              Dispatch& opened) {
  dc::_open_closed_file(application, path, true,
                        {OPEN_REFUSED, "КОМПАС не открыл CDW для прямой read-only диагностики."}, opened);
  const Dispatch document = opened;
  // The API5 document is obtained below as "ActiveDocument2D", so the opened drawing has to be the
  // active one first. Otherwise references from this drawing would be looked up in another
  // document.
  application.put("ActiveDocument", Variant(document));

  Reader reader;
  reader.api5 = api5;
  reader.document = document;
  reader.views = dc::views_last_wins(document);
  reader.doc2d = dc::object_of(dc::read_dual(api5, "ActiveDocument2D"));
  if (!reader.doc2d) throw RuntimeError("API5 не вернул активный 2D-документ.");

  // Room for the three members first: a map that grows copies the tables it holds.
  Plain inspection = object_with_room(3);
  put(inspection, "available", true);
  put(inspection, "tables", read_tables(reader));
  // Refers to the member put last, so it has to be taken before "text_styles" is added. The room
  // reserved above keeps it valid while that member is put.
  const Plain& tables = inspection.back();
  amend_rows(reader, tables, registry);
  put(inspection, "text_styles", read_text_styles(reader, registry, tables));
  return inspection;
}

}  // namespace

// A failed read becomes an error object in place of the value, so one unreadable property does not
// end the reading of the whole table.
Plain _safe_property(const Dispatch& object, const std::string& name) {
  try {
    return plain(object.get(name));
  } catch (const std::exception&) {
    return error_map(std::current_exception());
  }
}

namespace {

// A range of the table, or the failure that stopped it.
corvane::ValueOrError<Dispatch> table_range(const Dispatch& table, std::int64_t r1, std::int64_t c1, std::int64_t r2,
                                            std::int64_t c2) {
  return corvane::value_or_error([&] { return dc::object_of(table.call("Range", {i4(r1), i4(c1), i4(r2), i4(c2)})); });
}

// A format member of a range; the range or its format may be what cannot be read.
Plain range_format_member(const corvane::ValueOrError<Dispatch>& format, const char* name) {
  return format.ok() ? _safe_property(*format.value, name) : error_map(format.error);
}

// A failure to get the range is handed on as the failure of its format. `range_format_member` then
// writes the same error under each format name, and the record keeps its full set of members.
corvane::ValueOrError<Dispatch> range_format(const corvane::ValueOrError<Dispatch>& range) {
  if (!range.ok()) return {std::nullopt, range.error};
  return corvane::value_or_error([&] { return dc::object_of(range.value->get("CellsFormat")); });
}

// Gives four records, indices 0 to 3, whatever fails. A range that could not be read is rethrown
// inside the loop, so each side carries that error; a failure at a single side marks only that
// side.
Plain position_boundaries(const corvane::ValueOrError<Dispatch>& range) {
  Plain boundaries = Plain::array();
  for (std::int64_t i = 0; i < 4; ++i) {
    try {
      if (!range.ok()) std::rethrow_exception(range.error);
      auto border = dc::object_of(range.value->call("CellsBoundaries", {i4(i)}));
      boundaries.push_back(Plain{
          {"index", i}, {"visible", border.get("LineVisible").to_bool()}, {"style", border.get("LineStyle").to_i8()}});
    } catch (const std::exception&) {
      boundaries.push_back(Plain{{"index", i}, {"error", failure_text(std::current_exception())}});
    }
  }
  return boundaries;
}

// The cell and its id are needed to identify the position, so a failure to read them is thrown on.
// Failures in the range, its format or its boundaries are recorded in the result instead.
Plain grid_position(const Dispatch& table, std::int64_t r, std::int64_t c) {
  auto cell = dc::_cast(dc::object_of(table.call("Cell", {i4(r), i4(c)})), "ITableCell");
  Plain position = Plain::object();
  position["row"] = r;
  position["column"] = c;
  position["cell_id"] = cell.get("CellID").to_i8();
  position["cell_reference"] = int_value(cell.get("Reference"));
  const auto range = table_range(table, r, c, r, c);
  const auto format = range_format(range);
  Plain format_record = Plain::object();
  for (const char* name : {"TextStyle", "ReadOnly", "OneLine", "LeftEdge", "RightEdge", "SpaceBefore", "SpaceAfter",
                           "Width", "Height", "HFormat", "VFormat"})
    format_record[name] = range_format_member(format, name);
  position["format"] = std::move(format_record);
  position["boundaries"] = position_boundaries(range);
  return position;
}

}  // namespace

// Rows and columns count from 0. Heights come from a range over a whole row and widths from one
// over a whole column: in a table of 2 rows and 3 columns, row 1 is the range (1, 0, 1, 2) and
// column 2 is (0, 2, 1, 2). The positions follow row by row, six in all.
Plain _table_structure(const Dispatch& table) {
  const std::int64_t rows = table.get("RowsCount").to_i8();
  const std::int64_t columns = table.get("ColumnsCount").to_i8();
  Plain out = object_with_room(7);  // the snapshot adds "identity" and "cells" beside the positions
  put(out, "rows", rows);
  put(out, "columns", columns);
  Plain heights = Plain::array(), widths = Plain::array(), positions = Plain::array();
  for (std::int64_t r = 0; r < rows; ++r)
    heights.push_back(range_format_member(range_format(table_range(table, r, 0, r, columns - 1)), "Height"));
  for (std::int64_t c = 0; c < columns; ++c)
    widths.push_back(range_format_member(range_format(table_range(table, 0, c, rows - 1, c)), "Width"));
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < columns; ++c) positions.push_back(grid_position(table, r, c));
  put(out, "row_heights", std::move(heights));
  put(out, "column_widths", std::move(widths));
  put(out, "positions", std::move(positions));
  return out;
}

// Returns the text held inside the only line of `text`, or an empty Dispatch. The text must have
// exactly one line, that line must be of type 2 and carry data, and the data must itself have at
// least one line.
Dispatch _nested_table_text(const Dispatch& text, std::optional<Variant>* first_line_type) {
  auto lines = dc::_collection_items(text, "TextLine");
  if (lines.size() != 1) return {};
  auto line = dc::_cast(dc::object_of(lines.front()), "ITextLine");
  const Variant type = line.get("TextLineType");
  // Handed out before the type is tested, so the caller gets it even when there is no nested text
  // and need not read it again.
  if (first_line_type) *first_line_type = type;
  if (type.to_i8() != 2) return {};
  auto data = dc::object_of(line.get("TextLineData"));
  if (!data) return {};
  auto nested = dc::_cast(data, "IText");
  return dc::_collection_items(nested, "TextLine").empty() ? Dispatch() : nested;
}

// Records the text with its lines, items and fonts. `first_line_type`, when given, must have been
// read from the first line of this same `text`; it saves one COM call and is written down
// unchecked.
Plain _api7_text_payload(const Dispatch& text, const std::optional<Variant>& first_line_type) {
  const std::string value = text_value(text.get("Str"));
  Plain lines = Plain::array();
  // Belongs to the whole text: a single item of a type other than 0, in whichever line, sets it
  // for good.
  bool hypertext = false;
  std::int64_t line_index = 0;
  for (const auto& [line, items] : dc::_text_line_items(text)) {
    Plain item_records = Plain::array();
    item_records.get_ref<Plain::array_t&>().reserve(items.size());
    std::int64_t item_index = 0;
    for (const auto& item : items) {
      const std::int64_t type = item.get("ItemType").to_i8();
      hypertext = hypertext || type != 0;
      auto font = dc::_cast(item, "ITextFont");
      Plain font_record = object_with_room(8);
      for (const char* name :
           {"Bold", "Color", "FontName", "Height", "Italic", "TextLineStep", "Underline", "WidthFactor"})
        put(font_record, name, plain(font.get(name)));
      // Members in the order the calls read them: each is put as it is read.
      Plain record = object_with_room(8);
      put(record, "item_index", item_index++);
      put(record, "value", text_value(item.get("Str")));
      put(record, "item_type", type);
      put(record, "number", int_value(item.get("Number")));
      put(record, "new_line", item.get("NewLine").to_bool());
      put(record, "size_factor", float_value(item.get("SizeFactor")));
      put(record, "symbol_font_name", text_value(item.get("SymbolFontName")));
      put(record, "font", std::move(font_record));
      item_records.push_back(std::move(record));
    }
    const bool known_type = line_index == 0 && first_line_type;
    Plain record = object_with_room(8);
    put(record, "line_index", line_index++);
    put(record, "value", text_value(line.get("Str")));
    put(record, "style", int_value(line.get("Style")));
    put(record, "numbering", int_value(line.get("Numbering")));
    put(record, "align", int_value(line.get("Align")));
    put(record, "level", int_value(line.get("Level")));
    put(record, "text_line_type", int_value(known_type ? *first_line_type : line.get("TextLineType")));
    put(record, "items", std::move(item_records));
    lines.push_back(std::move(record));
  }
  Plain out = object_with_room(10);
  put(out, "available", true);
  put(out, "value", value);
  put(out, "plain_value", value);
  put(out, "contains_hypertext", hypertext);
  put(out, "text_kind", "nested_text_line_data");
  put(out, "editable", true);
  put(out, "style", int_value(text.get("Style")));
  put(out, "line_count", int_value(text.get("Count")));
  put(out, "error", nullptr);
  put(out, "lines", std::move(lines));
  return out;
}

// The record starts as unavailable and turns available only after all lines have been walked. If
// the parameters cannot be read, the caller gets the reference, `available` false and an error
// text, not an exception.
Plain _api5_text_signature(const Dispatch& doc2d, const Dispatch& api5, std::int64_t reference) {
  Plain out = Plain{{"reference", reference}, {"available", false}};
  auto params = dc::object_of(api5.call("GetParamStruct", {i4(28)}));
  params.call("Init");
  if (!dc::api5_ok(doc2d.call("ksGetObjParam", {i4(reference), Variant(params), i4(-1)}))) {
    out["error"] = "ksGetObjParam(textParam) returned false";
    return out;
  }
  Plain lines = Plain::array();
  auto line_array = dc::object_of(params.call("GetTextLineArr"));
  // No line array counts as zero lines: the signature is then still available, with an empty list.
  const std::int64_t line_count = line_array ? line_array.call("ksGetArrayCount").to_i8() : 0;
  for (std::int64_t i = 0; i < line_count; ++i) {
    auto line = dc::object_of(api5.call("GetParamStruct", {i4(29)}));
    line.call("Init");
    if (!dc::api5_ok(line_array.call("ksGetArrayItem", {i4(i), Variant(line)}))) continue;
    Plain items = Plain::array();
    auto item_array = dc::object_of(line.call("GetTextItemArr"));
    const std::int64_t item_count = item_array ? item_array.call("ksGetArrayCount").to_i8() : 0;
    for (std::int64_t j = 0; j < item_count; ++j) {
      auto item = dc::object_of(api5.call("GetParamStruct", {i4(31)}));
      item.call("Init");
      if (!dc::api5_ok(item_array.call("ksGetArrayItem", {i4(j), Variant(item)}))) continue;
      auto font = dc::object_of(item.call("GetItemFont"));
      Plain record = object_with_room(9);
      put(record, "item_index", j);
      put(record, "value", text_value(item.get("s")));
      put(record, "type", int_value(item.get("type")));
      put(record, "number", int_value(item.get("iSNumb")));
      put(record, "font_name", text_value(font.get("fontName")));
      put(record, "height", float_value(font.get("height")));
      put(record, "narrowing", float_value(font.get("ksu")));
      put(record, "color", int_value(font.get("color")));
      put(record, "bit_vector", int_value(font.get("bitVector")));
      items.push_back(std::move(record));
    }
    Plain record = object_with_room(3);
    put(record, "line_index", i);
    put(record, "style", int_value(line.get("style")));
    put(record, "items", std::move(items));
    lines.push_back(std::move(record));
  }
  out["available"] = true;
  out["alignment"] = dc::text_align(doc2d, reference);
  out["lines"] = std::move(lines);
  return out;
}

// A result above 0 counts as success. Otherwise the record ends after the style id, `available`
// and the result, so the names and measures below exist only for an available style.
Plain _api5_text_style_signature(const Dispatch& doc2d, const Dispatch& api5, std::int64_t style_id) {
  auto params = dc::object_of(api5.call("GetParamStruct", {i4(74)}));
  params.call("Init");
  const std::int64_t result = doc2d.call("ksGetStyleParam", {i4(3), i4(style_id), Variant(params)}).to_i8();
  Plain out = Plain{{"style_id", style_id}, {"available", result > 0}, {"result", result}};
  if (result <= 0) return out;
  out["name"] = text_value(params.get("name"));
  out["font_name"] = text_value(params.get("fontName"));
  // Each entry holds the key in the record, the name of the API5 member and whether it is read as
  // a real number. So "ksu" is stored as the real "narrowing", while "color" is stored as an
  // integer.
  for (const auto& [key, member_name, real] :
       std::vector<std::tuple<const char*, const char*, bool>>{{"height", "height", true},
                                                               {"narrowing", "ksu", true},
                                                               {"step", "step", true},
                                                               {"color", "color", false},
                                                               {"align", "align", false},
                                                               {"bold", "bold", false},
                                                               {"italic", "italic", false},
                                                               {"underline", "underline", false},
                                                               {"position_coefficient", "posKS", true},
                                                               {"paragraph_step_before", "stepParPre", true},
                                                               {"paragraph_step_after", "stepParPst", true},
                                                               {"left_edge", "leftEdge", true},
                                                               {"right_edge", "rightEdge", true}}) {
    auto value = params.get(member_name);
    out[key] = real ? float_value(value) : int_value(value);
  }
  return out;
}

Plain _direct_com_details(const std::filesystem::path& path, Plain& registry, ::com::ComRuntime& runtime) {
  ::com::ApartmentScope apartment(runtime);
  auto attached = dc::_attach_or_start(runtime, "Не удалось подключиться к КОМПАС.");
  // Declared before the guard that uses them, so they outlive it. They are also released before
  // the apartment, which was entered first and is therefore left last.
  Dispatch application, previous, opened;
  // Set only after the active document has been read, so the guard does not try to restore one
  // when the attachment failed earlier. If no document was active, `previous` is empty and nothing
  // is put back.
  bool have_previous = false;
  // Step 12: whatever happens, KOMPAS is left as it was found.
  corvane::ScopeExit restore([&] {
    // A close that did not take is tried once more: the read must not leave
    // its document open in the user's KOMPAS.
    if (opened)
      corvane::best_effort(kLogger, "Закрытие CDW", "чтение уже завершено", [&] {
        try {
          opened.call("Close", {i4(dc::KD_DO_NOT_SAVE_CHANGES)});
        } catch (const std::exception&) {
          // proved below by the document list
        }
        // The list of open documents decides, not the outcome of the first call: a Close that
        // threw may have worked, and one that returned may have left the document open.
        if (was_open(dc::_open_documents(dc::object_of(application.get("Documents"))), opened))
          opened.call("Close", {i4(dc::KD_DO_NOT_SAVE_CHANGES)});
      });
    if (have_previous && previous)
      corvane::best_effort(kLogger, "Возврат активного документа", "чтение уже завершено",
                           [&] { application.put("ActiveDocument", Variant(previous)); });
    // Comes last because the steps above still make calls through `application`.
    dc::_quit_started(attached, application);
  });
  runtime.load_type_library(dc::API5_GUID, 1, 0);
  runtime.load_type_library(dc::API7_GUID, 1, 0);
  auto api5 = dc::_cast(attached.object, "KompasObject");
  application = dc::_application7(api5);
  // Has to be read before `inspect`, which makes the opened drawing the active document.
  previous = dc::object_of(application.get("ActiveDocument"));
  have_previous = true;
  // The result is complete before the guard closes the drawing and holds plain values only, so it
  // stays usable afterwards. An exception from here also passes through the guard on its way to
  // the caller.
  return inspect(api5, application, path, registry, opened);
}

}  // namespace translation::registry
