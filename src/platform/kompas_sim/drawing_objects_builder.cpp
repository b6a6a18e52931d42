// DrawingObjectsBuilder: views with free texts and tables, designations, the
// technical requirements and the unspecified roughness in file form.
#include "platform/kompas_sim/drawing_objects_builder.hpp"

#include <cctype>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/table_ranges.hpp"
#include "platform/os/path_rules.hpp"

namespace kompas_sim {

namespace {

using Json = nlohmann::json;

// Every refusal goes through here, so callers have a single exception type to catch, and its text
// starts with the builder's name.
[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument("DrawingObjectsBuilder: " + why); }

// Passes on members supplied by a caller after checking their names. Names beginning with a
// capital and "gabarit" are accepted: {"X": 10} passes, {"id": 3} is refused. The lower-case keys
// the builder writes itself, such as "id", "text" or "rows", therefore can't be set from outside.
// Callers run it before take_id(), so a refusal uses up no id.
Json stored_members(const Json& members) {
  if (!members.is_object()) refuse("members must be an object");
  for (auto it = members.begin(); it != members.end(); ++it) {
    bool stored = !it.key().empty() && std::isupper(static_cast<unsigned char>(it.key()[0]));
    if (!(stored || it.key() == "gabarit")) refuse("'" + it.key() + "' is not a stored member");
    if (it.key() == "gabarit" && (!it.value().is_array() || it.value().size() != 4))
      refuse("a gabarit is four numbers");
  }
  return members;
}

// Sets `members`, checked against a list of stored members, in `target`;
// a member at its default is left out.
void merge_members(Json& target, const Json& members, const std::vector<StoredMember>& allowed,
                   const std::string& what) {
  if (!members.is_object()) refuse("members must be an object");
  for (auto it = members.begin(); it != members.end(); ++it) {
    // Unlike stored_members(), this looks each name up in the list for its kind, so a misspelt
    // member is refused too.
    const auto* member = find_member(allowed, it.key());
    if (!member) refuse("'" + it.key() + "' is no member of " + what);
    Json value;
    try {
      value = checked_scalar(it.value(), member->kind, what + "." + it.key());
    } catch (const FormatError& error) {
      // Turned into the builder's own exception, so a value of the wrong kind is reported like any
      // other refusal.
      refuse(error.what());
    }
    if (value == member->default_value) {
      // Erasing, rather than just skipping, lets a later call put a member back to its default
      // after an earlier call had changed it.
      target.erase(it.key());
    } else {
      target[it.key()] = value;
    }
  }
}

}  // namespace

// Accepts both kinds; members that need a full drawing check for it later through
// require_drawing(). When the content has no "views" key, one view with only an id is added, so
// that the initial view index 0 has something to point at.
DrawingObjectsBuilder::DrawingObjectsBuilder(Json drawing) : drawing_(std::move(drawing)) {
  std::string kind = drawing_.is_object() ? drawing_.value("kind", "") : "";
  if (kind != "drawing" && kind != "fragment") refuse("a drawing or fragment in file form is expected");
  auto& content = drawing_["content"];
  if (!content.contains("views")) content["views"] = Json::array({Json{{"id", take_id()}}});
}

// Hands out the stored counter and advances it: with "next_id" at 7 it returns 7 and leaves 8, and
// a missing counter starts at 1. It also sets what id() returns, so id() must be read before the
// next object is added.
std::int64_t DrawingObjectsBuilder::take_id() {
  std::int64_t id = drawing_.value("next_id", std::int64_t{1});
  drawing_["next_id"] = id + 1;
  last_id_ = id;
  return id;
}

// The view is kept as an index and looked up on each use, because adding a view to the array can
// move its elements and leave a stored reference dangling.
Json& DrawingObjectsBuilder::current_view() { return drawing_["content"]["views"][view_index_]; }

// The current table is the last one in the current view, so title() and cell() have to follow
// their table() before another table or view is started.
Json& DrawingObjectsBuilder::current_table() {
  auto& view = current_view();
  if (!view.contains("tables") || view["tables"].empty()) refuse("no table was added to the view");
  return view["tables"].back();
}

DrawingObjectsBuilder& DrawingObjectsBuilder::view(int number, const Json& members) {
  auto& views = drawing_["content"]["views"];
  for (std::size_t i = 0; i < views.size(); ++i) {
    // A view stored without "Number" counts as 0, so view(0) selects the one added by the
    // constructor. For a view that already exists, `members` is neither checked nor applied.
    if (views[i].value("Number", 0) == number) {
      view_index_ = i;
      return *this;
    }
  }
  Json view = stored_members(members);
  if (view.contains("gabarit")) refuse("a view has no gabarit");
  view["Number"] = number;
  view["id"] = take_id();
  views.push_back(view);
  view_index_ = views.size() - 1;
  return *this;
}

// The "drawing_texts" array comes into being with the first text, and a text without content is
// stored with no "text" key. Call id() right after this to get the value that designation()
// expects as its caption.
DrawingObjectsBuilder& DrawingObjectsBuilder::text(const TextBuilder& text, const Json& members) {
  Json object = stored_members(members);
  object["id"] = take_id();
  Json value = text.to_json(1);
  if (!value.empty()) object["text"] = value;
  current_view()["drawing_texts"].push_back(object);
  return *this;
}

DrawingObjectsBuilder& DrawingObjectsBuilder::table(int rows, int columns, const Json& members) {
  if (rows < 0 || columns < 0) refuse("a table has no negative grid");
  Json object = stored_members(members);
  object["id"] = take_id();
  // A zero count is left out, and cell() reads a missing count back as 0, so a table with no rows
  // or no columns accepts no cells.
  if (rows) object["rows"] = rows;
  if (columns) object["columns"] = columns;
  current_view()["tables"].push_back(object);
  return *this;
}

DrawingObjectsBuilder& DrawingObjectsBuilder::title(const TextBuilder& text) {
  Json value = text.to_json(1);
  if (!value.empty()) current_table()["title"] = value;
  return *this;
}

DrawingObjectsBuilder& DrawingObjectsBuilder::cell(int row, int column, const TextBuilder& text, int rows,
                                                   int columns) {
  auto& table = current_table();
  int grid_rows = table.value("rows", 0), grid_columns = table.value("columns", 0);
  // The whole span has to fit, not just its first position: in a table of 3 rows, row 2 with rows
  // = 2 gives 4 > 3 and is refused.
  if (row < 0 || column < 0 || rows < 1 || columns < 1 || row + rows > grid_rows || column + columns > grid_columns)
    refuse("a cell outside the table");
  // Walked in place: a copy of the cells per added cell makes a large table quadratic.
  if (auto cells = table.find("cells"); cells != table.end()) {
    for (const auto& c : *cells) {
      int r = c.value("row", 0), k = c.value("column", 0), rs = c.value("rows", 1), ks = c.value("columns", 1);
      // Two spans overlap when each starts before the other ends, in rows and in columns alike.
      // With a stored cell at row 0 covering 2 rows of a column, a new one at row 1 of that column
      // collides (1 < 2), while one at row 2 does not (2 < 2 is false).
      if (row < r + rs && r < row + rows && column < k + ks && k < column + columns) refuse("cells overlap");
    }
  }
  Json c = Json::object();
  // Zero positions and spans of 1 are omitted; the overlap check above reads them back with the
  // same defaults, so the two must stay in step.
  if (row) c["row"] = row;
  if (column) c["column"] = column;
  if (rows != 1) c["rows"] = rows;
  if (columns != 1) c["columns"] = columns;
  Json value = text.to_json(1);
  if (!value.empty()) c["text"] = value;
  table["cells"].push_back(c);
  return *this;
}

// Relies on cell() appending: the last element is the cell added most recently, wherever it lies
// in the grid.
Json& DrawingObjectsBuilder::last_cell() {
  auto& table = current_table();
  if (!table.contains("cells") || table["cells"].empty()) refuse("no cell was added to the table");
  return table["cells"].back();
}

DrawingObjectsBuilder& DrawingObjectsBuilder::cell_format(const Json& members) {
  auto& cell = last_cell();
  // The merge works on a copy that is stored only once it has succeeded, so a refused member
  // leaves the cell as it was. Repeated calls add to the format already there.
  Json format = cell.value("format", Json::object());
  merge_members(format, members, cell_format_members(), "a cell format");
  if (format.empty()) {
    cell.erase("format");
  } else {
    cell["format"] = format;
  }
  return *this;
}

DrawingObjectsBuilder& DrawingObjectsBuilder::cell_boundary(int border, const Json& members) {
  if (border < 0 || border >= kCellBorderCount) refuse("no such cell border");
  auto& cell = last_cell();
  auto key = std::to_string(border);
  Json boundaries = cell.value("boundaries", Json::object());
  // Borders are keyed by their index as text, such as "2", and each keeps its own members, so
  // changing one border leaves the others alone.
  Json value = boundaries.value(key, Json::object());
  merge_members(value, members, cell_boundary_members(), "a cell border");
  // Empties are removed from the inside out: first a border with no members left, then the whole
  // "boundaries" object once no border remains.
  if (value.empty()) {
    boundaries.erase(key);
  } else {
    boundaries[key] = value;
  }
  if (boundaries.empty()) {
    cell.erase("boundaries");
  } else {
    cell["boundaries"] = boundaries;
  }
  return *this;
}

// The caption must already have been added with text() to this same view, since it is searched for
// by id here. A second call replaces the designation, and no id is taken for it.
DrawingObjectsBuilder& DrawingObjectsBuilder::designation(std::int64_t caption, const Json& members) {
  auto& view = current_view();
  bool found = false;
  if (auto texts = view.find("drawing_texts"); texts != view.end())
    for (const auto& t : *texts) found = found || t.value("id", 0) == caption;
  if (!found) refuse("the caption is not a free text of the view");
  Json d = stored_members(members);
  d["caption"] = caption;
  view["designation"] = d;
  return *this;
}

DrawingObjectsBuilder& DrawingObjectsBuilder::link_values(const Json& values) {
  if (!values.is_object()) refuse("link values must be an object of kind and text");
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (!it->is_string()) refuse("a link value must be a text");
  }
  // Replaces the view's whole set of values; earlier ones are not merged in.
  current_view()["link_values"] = values;
  return *this;
}

DrawingObjectsBuilder& DrawingObjectsBuilder::document_link_value(int kind, double property_id,
                                                                  const std::string& value) {
  // Entries are appended to the document's content, not to the current view, and a repeated kind
  // and property id is kept as a second entry.
  drawing_["content"]["document_link_values"].push_back(
      Json{{"HypertextType", kind}, {"PropertyId", property_id}, {"value", value}});
  return *this;
}

// Has no views yet: the constructor adds the first one, which takes id 1 and moves "next_id" to 2.
Json DrawingObjectsBuilder::fragment() {
  return Json{{"format", "verlinde-kompas-sim"},
              {"version", 1},
              {"kind", "fragment"},
              {"next_id", 1},
              {"content", Json::object()}};
}

void DrawingObjectsBuilder::require_drawing() const {
  if (drawing_.value("kind", "") != "drawing")
    refuse("a fragment has no layout sheets, technical requirements or roughness");
}

// There is one such object per drawing, so a further call replaces it, under a new id.
DrawingObjectsBuilder& DrawingObjectsBuilder::technical_demand(const TextBuilder& text, const Json& members) {
  require_drawing();
  Json demand = stored_members(members);
  demand["id"] = take_id();
  Json value = text.to_json(1);
  if (!value.empty()) demand["text"] = value;
  drawing_["content"]["technical_demand"] = demand;
  return *this;
}

DrawingObjectsBuilder& DrawingObjectsBuilder::spec_rough(const Json& members) {
  require_drawing();
  drawing_["content"]["spec_rough"] = stored_members(members);
  return *this;
}

DrawingObjectsBuilder& DrawingObjectsBuilder::work_area(int sheet, double left, double top, double right,
                                                        double bottom) {
  require_drawing();
  auto& sheets = drawing_["content"]["sheets"];
  // Sheets count from 1 while the array counts from 0. Testing for less than 1 first keeps the
  // cast below from turning a negative number into a huge index.
  if (sheet < 1 || static_cast<std::size_t>(sheet) > sheets.size()) refuse("no sheet " + std::to_string(sheet));
  sheets[static_cast<std::size_t>(sheet - 1)]["work_area"] = std::vector<double>{left, top, right, bottom};
  return *this;
}

std::string DrawingObjectsBuilder::to_file_text() const { return canonical_text(drawing_); }

void DrawingObjectsBuilder::save(const std::filesystem::path& path) const {
  // Binary mode keeps line ends exactly as to_file_text() produced them, on Windows as well.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << to_file_text();
  // Closed before the test, because buffered output may fail only when it is flushed; testing
  // earlier would miss that.
  file.close();
  if (!file) throw std::runtime_error("DrawingObjectsBuilder: cannot write " + os::path_text(path));
}

}  // namespace kompas_sim
