// Free texts, tables and cells of views, view designations and the
// unspecified roughness: node kinds, file form and reference walk.
#include "platform/kompas_sim/drawing_objects.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/kompas_sim/annotation_objects.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/stored_members.hpp"
#include "platform/kompas_sim/table_ranges.hpp"
#include "platform/kompas_sim/text_render.hpp"

namespace kompas_sim {

namespace {

using json = nlohmann::json;

// Walk orders inside a view: free texts, then tables, then the annotation kinds (from 100).
constexpr int kTextsWalkOrder = 10;
constexpr int kTablesWalkOrder = 20;

// One row per scalar key of a free text: its name, kind and default. The list drives both
// directions: load_members refuses a key found neither here nor in the caller's structural list,
// and save_members leaves out a value equal to its default. Changing a default therefore changes
// what existing files mean, since an omitted key stands for it.
const std::vector<StoredMember>& text_members() {
  static const std::vector<StoredMember> members = {
      {"X", ValueKind::r8, 0.0},
      {"Y", ValueKind::r8, 0.0},
      {"Angle", ValueKind::r8, 0.0},
      {"Allocation", ValueKind::i4, 0},
      {"HFormat", ValueKind::i4, 0},
      {"VFormat", ValueKind::i4, 0},
      {"MirrorSymmetry", ValueKind::boolean, false},
      {"IsTextMark", ValueKind::boolean, false},
      {"LayerNumber", ValueKind::i4, 0},
      {"Valid", ValueKind::boolean, true},
      {"Width", ValueKind::r8, 0.0},
  };
  return members;
}

// The row and column counts are not listed here because they live in fields of the table node, not
// in props; load_table and save_table handle them by hand.
const std::vector<StoredMember>& table_members() {
  static const std::vector<StoredMember> members = {
      {"X", ValueKind::r8, 0.0},         {"Y", ValueKind::r8, 0.0},           {"Angle", ValueKind::r8, 0.0},
      {"LayerNumber", ValueKind::i4, 0}, {"Valid", ValueKind::boolean, true},
  };
  return members;
}

}  // namespace

// Members of a cell's "format" object, declared outside the unnamed namespace so that other
// sources can use the list. VFormat is a boolean here, while the free text member of the same name
// is an integer, so the two lists cannot be merged.
const std::vector<StoredMember>& cell_format_members() {
  static const std::vector<StoredMember> members = {
      {"TextStyle", ValueKind::i4, 0},        {"ReadOnly", ValueKind::boolean, false},
      {"OneLine", ValueKind::boolean, false}, {"LeftEdge", ValueKind::r8, 0.0},
      {"RightEdge", ValueKind::r8, 0.0},      {"SpaceBefore", ValueKind::r8, 0.0},
      {"SpaceAfter", ValueKind::r8, 0.0},     {"Width", ValueKind::r8, 0.0},
      {"Height", ValueKind::r8, 0.0},         {"HFormat", ValueKind::i4, 0},
      {"VFormat", ValueKind::boolean, false},
  };
  return members;
}

namespace {

const std::vector<StoredMember>& spec_rough_members() {
  static const std::vector<StoredMember> members = {
      {"IsCreated", ValueKind::boolean, false},
      {"Text", ValueKind::string, ""},
      {"SignType", ValueKind::i4, 0},
      {"AddSign", ValueKind::boolean, false},
      {"Crossed", ValueKind::boolean, false},
      {"AutoPlacement", ValueKind::boolean, false},
      {"X", ValueKind::r8, 0.0},
      {"Y", ValueKind::r8, 0.0},
      {"Distance", ValueKind::r8, 0.0},
  };
  return members;
}

// Boolean keys accepted in a view's designation. A flag that is false is dropped on saving, so an
// absent flag and a false one are the same in a file.
const std::vector<const char*>& designation_flags() {
  static const std::vector<const char*> flags = {"ShowName",   "ShowPage", "ShowScale", "ShowTurn",
                                                 "ShowUnfold", "ShowZone", "ShowAngle"};
  return flags;
}

// Stored members of `value` into props; keys in `structure` are left to the caller.
void load_members(Node& node, const json& value, const std::vector<StoredMember>& members,
                  std::initializer_list<const char*> structure, const std::string& where) {
  // Checked before the loop because it.key() on an iterator of a non-object makes the JSON library
  // throw its own exception instead of a FormatError.
  if (!value.is_object()) throw FormatError(where + ": an object is expected");
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Structural keys have to be passed over before the member lookup, or they would be refused as
    // unknown. Checking their values is left to the caller.
    if (std::find_if(structure.begin(), structure.end(), [&](const char* k) { return it.key() == k; }) !=
        structure.end())
      continue;
    const auto* m = find_member(members, it.key());
    if (!m) throw FormatError(where + ": unknown key '" + it.key() + "'");
    // A value equal to the default is stored too; save_members filters it out later. A failure
    // part way leaves the earlier keys in props, so callers load into a node that nothing else
    // holds yet.
    node.props[it.key()] = checked_scalar(it.value(), m->kind, where + "." + it.key());
  }
}

// Writes just the differences from the defaults: for a free text, X = 0.0 or a missing X adds
// nothing, while Valid = false is written because its default is true.
void save_members(const Node& node, json& out, const std::vector<StoredMember>& members) {
  for (const auto& m : members) {
    auto it = node.props.find(m.name);
    if (it != node.props.end() && *it != m.default_value) out[m.name] = *it;
  }
}

// Zero is refused because a persistent_id of 0 stands for "no id" when saving. A number written as
// 2.0 is refused as well, since it is not an integer in JSON terms.
std::int64_t id_of(const json& value, const std::string& where) {
  if (!value.is_number_integer() || value.get<std::int64_t>() <= 0)
    throw FormatError(where + ": a positive integer is expected");
  return value.get<std::int64_t>();
}

// Integers are accepted and widened to double. The array must hold exactly four values, so an
// empty Gabarit can stand for "none stored" in a node.
Gabarit gabarit_of(const json& value, const std::string& where) {
  if (!value.is_array() || value.size() != 4) throw FormatError(where + ": four numbers are expected");
  Gabarit out;
  for (const auto& v : value) {
    if (!v.is_number()) throw FormatError(where + ": numbers are expected");
    out.push_back(v.get<double>());
  }
  return out;
}

// The type code stored under "Type", if any, for objects that links reach.
void load_type(Node& node, const json& value, const std::string& where) {
  // Without the key, props has no "Type" at all, and the link target finder at the end of the file
  // then falls back on default_type.
  if (value.contains("Type")) node.props["Type"] = checked_scalar(value.at("Type"), ValueKind::i4, where + ".Type");
}

TextPtr load_text(DocumentModel& d, const json& value, int default_style) {
  auto text = text_from_json(d.instance(), value, default_style);
  adopt_text(text, &d);
  return text;
}

// ---- free texts -----------------------------------------------------------

NodePtr load_drawing_text(DocumentModel& d, ViewNode&, const json& value) {
  auto node = std::make_shared<DrawingTextNode>(d.instance());
  node->set_owner(&d);
  load_members(*node, value, text_members(), {"gabarit", "id", "text", "Type"}, "drawing_text");
  load_type(*node, value, "drawing_text");
  if (value.contains("id")) node->persistent_id = id_of(value.at("id"), "drawing_text.id");
  if (value.contains("gabarit")) node->gabarit = gabarit_of(value.at("gabarit"), "drawing_text.gabarit");
  if (value.contains("text")) {
    // A drawing text is itself a TextNode, so the text is first read into a temporary one and its
    // style, alignment and lines are then handed over. The temporary is not adopted; the
    // adopt_text call below works on the real node once its lines are in place.
    auto loaded = text_from_json(d.instance(), value.at("text"), 1);
    if (loaded->props.contains("Style")) node->props["Style"] = loaded->props["Style"];
    node->align = loaded->align;
    node->lines = loaded->lines;
  }
  adopt_text(node, &d);
  // Taken last, because the state is built from the lines and from X and Y, all of which must
  // already be loaded.
  node->loaded_state = drawing_text_state(*node);
  return node;
}

// The cast is unchecked: it relies on this saver being registered for the "drawing_texts"
// collection alone. Keys are written only when they carry something, matching what
// load_drawing_text assumes for a missing key.
json save_drawing_text(const DocumentModel&, const ViewNode&, const Node& object) {
  const auto& node = static_cast<const DrawingTextNode&>(object);
  json out = json::object();
  save_members(node, out, text_members());
  if (node.props.contains("Type")) out["Type"] = node.props.at("Type");
  if (!node.gabarit.empty()) out["gabarit"] = node.gabarit;
  if (node.persistent_id) out["id"] = node.persistent_id;
  json text = text_to_json(node);
  if (!text.empty()) out["text"] = text;
  return out;
}

// ---- tables ---------------------------------------------------------------

int grid_int(const json& value, const char* key, int fallback, const std::string& where) {
  if (!value.contains(key)) return fallback;
  return checked_scalar(value.at(key), ValueKind::i4, where + "." + key).get<int>();
}

// A cell's "boundaries": border index ("0".."3") to members of a border.
json load_boundaries(const json& value) {
  // Builds a reduced copy rather than keeping the input: members at their default and borders left
  // with no members are dropped. A cell whose borders are all default thus ends with empty
  // boundaries, and save_table can skip it.
  require_kind(value, json::value_t::object, "table cell.boundaries");
  json out = json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto& key = it.key();
    // The key must be a single digit below the border count, so "2" passes while "02" and an empty
    // key are refused.
    if (key.size() != 1 || key[0] < '0' || key[0] >= '0' + kCellBorderCount)
      throw FormatError("table cell.boundaries: unknown border '" + key + "'");
    if (!it.value().is_object()) throw FormatError("table cell.boundaries." + key + ": an object is expected");
    json border = json::object();
    for (auto m = it.value().begin(); m != it.value().end(); ++m) {
      const auto* member = find_member(cell_boundary_members(), m.key());
      if (!member) throw FormatError("table cell.boundaries." + key + ": unknown key '" + m.key() + "'");
      auto checked = checked_scalar(m.value(), member->kind, "table cell.boundaries." + key + "." + m.key());
      if (checked != member->default_value) border[m.key()] = checked;
    }
    if (!border.empty()) out[key] = border;
  }
  return out;
}

// Cells listed in the file are placed first, then each grid square still uncovered gets an empty
// cell, and finally the cells are sorted by id. After loading, every square belongs to exactly one
// cell, whether the file listed it or not.
NodePtr load_table(DocumentModel& d, ViewNode&, const json& value) {
  auto node = std::make_shared<DrawingTableNode>(d.instance());
  node->set_owner(&d);
  load_members(*node, value, table_members(), {"gabarit", "id", "rows", "columns", "title", "cells", "Type"}, "table");
  load_type(*node, value, "table");
  if (value.contains("id")) node->persistent_id = id_of(value.at("id"), "table.id");
  if (value.contains("gabarit")) node->gabarit = gabarit_of(value.at("gabarit"), "table.gabarit");
  node->rows = grid_int(value, "rows", 0, "table");
  node->columns = grid_int(value, "columns", 0, "table");
  // Runs before `covered` is sized from the two counts, as a negative count converted to size_t
  // would become a huge number.
  require_grid(node->rows, node->columns, "table");
  node->title =
      value.contains("title") ? load_text(d, value.at("title"), 1) : std::make_shared<TextNode>(d.instance(), 1);
  // A title made empty on the spot has not been through load_text, so this call is what adopts it.
  adopt_text(node->title, &d);
  // One slot per grid square in row-major order, holding the cell that covers it. It serves to
  // detect overlaps and, afterwards, to find the squares without a cell.
  std::vector<TableCellPtr> covered(static_cast<std::size_t>(node->rows) * static_cast<std::size_t>(node->columns));
  // Checks a cell against the grid, claims its squares, and gives it its id; its row, column and
  // spans must be set beforehand. In a grid of 2 rows and 3 columns, a cell at row 1, column 1
  // spanning 2 columns claims slots 4 and 5.
  auto place = [&](const TableCellPtr& cell) {
    if (cell->row < 0 || cell->column < 0 || cell->rows < 1 || cell->columns < 1 ||
        cell->row + cell->rows > node->rows || cell->column + cell->columns > node->columns)
      throw FormatError("table.cells: a cell outside the grid");
    for (int r = cell->row; r < cell->row + cell->rows; ++r) {
      for (int c = cell->column; c < cell->column + cell->columns; ++c) {
        auto& slot = covered[static_cast<std::size_t>(r * node->columns + c)];
        // A filled slot means an earlier cell already covers this square, which also catches the
        // same cell listed twice.
        if (slot) throw FormatError("table.cells: cells overlap");
        slot = cell;
      }
    }
    // Ids count grid squares from 1, row by row, and a cell takes the id of its top left square:
    // row 1, column 1 of a 3-column grid gives 1 * 3 + 1 + 1 = 5. A merged cell leaves gaps in the
    // sequence, so an id is not a position in `cells`.
    cell->id = cell->row * node->columns + cell->column + 1;
    node->cells.push_back(cell);
  };
  if (value.contains("cells")) {
    require_kind(value.at("cells"), json::value_t::array, "table.cells");
    for (const auto& c : value.at("cells")) {
      require_keys(c, {"row", "column", "rows", "columns", "text", "format", "boundaries"}, "table cell");
      auto cell = std::make_shared<TableCellNode>(d.instance());
      cell->set_owner(&d);
      cell->row = grid_int(c, "row", 0, "table cell");
      cell->column = grid_int(c, "column", 0, "table cell");
      cell->rows = grid_int(c, "rows", 1, "table cell");
      cell->columns = grid_int(c, "columns", 1, "table cell");
      // A cell without text still gets an empty TextNode, because save_table dereferences
      // cell->text without a check.
      cell->text = c.contains("text") ? load_text(d, c.at("text"), 1) : std::make_shared<TextNode>(d.instance(), 1);
      if (c.contains("format")) load_members(*cell, c.at("format"), cell_format_members(), {}, "table cell.format");
      if (c.contains("boundaries")) cell->boundaries = load_boundaries(c.at("boundaries"));
      adopt_text(cell->text, &d);
      place(cell);
    }
  }
  for (int r = 0; r < node->rows; ++r) {
    for (int c = 0; c < node->columns; ++c) {
      // Squares inside a merged cell are already claimed and must not get a cell of their own.
      if (covered[static_cast<std::size_t>(r * node->columns + c)]) continue;
      auto cell = std::make_shared<TableCellNode>(d.instance());
      cell->set_owner(&d);
      cell->row = r;
      cell->column = c;
      cell->text = std::make_shared<TextNode>(d.instance(), 1);
      adopt_text(cell->text, &d);
      place(cell);
    }
  }
  // Listed cells were appended in file order and the fillers after them. Sorting makes the order
  // depend on position alone, so walk_table draws the same references however the file orders its
  // cells.
  std::sort(node->cells.begin(), node->cells.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
  return node;
}

json save_table(const DocumentModel&, const ViewNode&, const Node& object) {
  const auto& node = static_cast<const DrawingTableNode&>(object);
  json out = json::object();
  save_members(node, out, table_members());
  if (node.props.contains("Type")) out["Type"] = node.props.at("Type");
  if (!node.gabarit.empty()) out["gabarit"] = node.gabarit;
  if (node.persistent_id) out["id"] = node.persistent_id;
  if (node.rows) out["rows"] = node.rows;
  if (node.columns) out["columns"] = node.columns;
  json title = text_to_json(*node.title);
  if (!title.empty()) out["title"] = title;
  json cells = json::array();
  for (const auto& cell : node.cells) {
    json text = text_to_json(*cell->text);
    json format = json::object();
    save_members(*cell, format, cell_format_members());
    // A cell may be skipped only when everything about it is default, span included: a merged cell
    // without text must be written or it would come back as separate cells. A 2 by 3 table with
    // text in one square saves one entry, not six.
    if (text.empty() && format.empty() && cell->boundaries.empty() && cell->rows == 1 && cell->columns == 1)
      continue;  // loading gives it back
    json c = json::object();
    // The omitted values mirror the fallbacks of grid_int in load_table: 0 for row and column, 1
    // for the spans. Changing one side without the other would move or resize cells on the next
    // load.
    if (cell->row) c["row"] = cell->row;
    if (cell->column) c["column"] = cell->column;
    if (cell->rows != 1) c["rows"] = cell->rows;
    if (cell->columns != 1) c["columns"] = cell->columns;
    if (!text.empty()) c["text"] = text;
    if (!format.empty()) c["format"] = format;
    if (!cell->boundaries.empty()) c["boundaries"] = cell->boundaries;
    cells.push_back(c);
  }
  if (!cells.empty()) out["cells"] = cells;
  return out;
}

// The table draws before its cells, and the cells follow in id order. A 2 by 3 table without
// merged cells uses 7 references, so changing this order or the number of cells shifts the numbers
// of everything walked later.
void walk_table(DocumentModel& d, Node& object) {
  auto& node = static_cast<DrawingTableNode&>(object);
  node.reference = d.instance()->next_reference();
  for (auto& cell : node.cells) cell->reference = d.instance()->next_reference();
}

// ---- designation ------------------------------------------------------------

void load_designation(DocumentModel&, ViewNode& view, const json& value) {
  if (!value.is_object()) throw FormatError("designation: an object is expected");
  json out = json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (key == "caption" || key == "ref_object") {
      // Both keys hold ids of other objects. Only the caption is looked up below; ref_object is
      // accepted here without checking that its target exists.
      out[key] = id_of(it.value(), "designation." + key);
    } else if (key == "RefObject") {
      out[key] = checked_scalar(it.value(), ValueKind::i4, "designation.RefObject");
    } else if (key == "Designation") {
      out[key] = checked_scalar(it.value(), ValueKind::string, "designation.Designation");
    } else if (std::find_if(designation_flags().begin(), designation_flags().end(),
                            [&](const char* f) { return key == f; }) != designation_flags().end()) {
      out[key] = checked_scalar(it.value(), ValueKind::boolean, "designation." + key);
    } else {
      throw FormatError("designation: unknown key '" + key + "'");
    }
  }
  // The view's drawing texts must be loaded before its designation, since the caption is looked up
  // among them; in the other order a valid file would be refused.
  if (out.contains("caption")) {
    bool found = false;
    for (const auto& text : drawing_texts_of(view)) found = found || text->persistent_id == out["caption"];
    if (!found) throw FormatError("designation.caption: no drawing text of the view has that id");
  }
  // Reached only after all checks, so a refused designation leaves the view's details untouched.
  // Even an empty object counts: its presence is what gives the view the IViewDesignation
  // interface.
  view.details["designation"] = out;
}

void save_designation(const DocumentModel&, const ViewNode& view, json& out) {
  auto it = view.details.find("designation");
  if (it == view.details.end()) return;
  json d = json::object();
  for (auto m = it->begin(); m != it->end(); ++m) {
    // Only false and the empty string are dropped. JSON compares a number and a boolean as
    // unequal, so RefObject = 0 is kept.
    if (m.value() != json(false) && m.value() != json("")) d[m.key()] = m.value();
  }
  // Written even when `d` is empty, because a missing key would take the designation, and its
  // interface, away from the view on the next load.
  out["designation"] = d;
}

// ---- link values ------------------------------------------------------------

// What a view's hyperlinks of kinds other than name and scale show (fixture
// data): {"<kind>": value}. Stored under the view as "link_values".
void load_link_values(DocumentModel&, ViewNode& view, const json& value) {
  if (!value.is_object()) throw FormatError("link_values: an object is expected");
  for (auto it = value.begin(); it != value.end(); ++it) {
    // std::stoi throws for a key that does not start with a number or is out of range; both cases
    // are turned into a FormatError.
    try {
      (void)std::stoi(it.key());
    } catch (const std::exception&) {
      throw FormatError("link_values: a hypertext kind is expected as key");
    }
    // Called for its check alone and the result is dropped; the object is stored whole below.
    // view_link_value later reads these values as strings.
    checked_scalar(it.value(), ValueKind::string, "link_values." + it.key());
  }
  view.details["link_values"] = value;
}

void save_link_values(const DocumentModel&, const ViewNode& view, json& out) {
  auto it = view.details.find("link_values");
  // An empty object is left out, since view_link_value answers nullopt for it just as for a
  // missing one.
  if (it != view.details.end() && !it->empty()) out["link_values"] = *it;
}

// The values the document stores for its live document links:
// [{"HypertextType": k, "PropertyId": p, "value": v}], content key "document_link_values".
void register_document_link_values() {
  ContentPart part;
  part.key = "document_link_values";
  // The order has no effect on references here, as no walk is set: the values are plain data
  // without nodes.
  part.walk_order = 26;
  part.kinds = {DocKind::drawing, DocKind::fragment};
  part.load = [](DocumentModel& d, const json& value) {
    if (value.is_null()) return;
    require_kind(value, json::value_t::array, "document_link_values");
    for (const auto& entry : value) {
      require_keys(entry, {"HypertextType", "PropertyId", "value"}, "document link value");
      // A missing key is replaced by its default before the check, so each of the three keys may
      // be omitted. document_link_value reads with the same defaults.
      checked_scalar(entry.value("HypertextType", json(0)), ValueKind::i4, "document_link_values.HypertextType");
      checked_scalar(entry.value("PropertyId", json(0.0)), ValueKind::r8, "document_link_values.PropertyId");
      checked_scalar(entry.value("value", json("")), ValueKind::string, "document_link_values.value");
    }
    // Parts are held as shared_ptr<void> and cast back without a check, so this key must be read
    // as part<json> and nothing else.
    d.parts["document_link_values"] = std::make_shared<json>(value);
  };
  part.save = [](const DocumentModel& d, json& content) {
    auto values = d.part<json>("document_link_values");
    if (values && !values->empty()) content["document_link_values"] = *values;
  };
  part.create = [](DocumentModel&) {};
  register_content_part(std::move(part));
}

// ---- unspecified roughness ------------------------------------------------

void register_spec_rough_part() {
  ContentPart part;
  part.key = "spec_rough";
  part.walk_order = 25;
  part.kinds = {DocKind::drawing};
  part.load = [](DocumentModel& d, const json& value) {
    // Null counts as absent, whereas an empty object creates a node with all members at their
    // defaults.
    if (value.is_null()) return;
    auto node = std::make_shared<SpecRoughNode>(d.instance());
    node->set_owner(&d);
    load_members(*node, value, spec_rough_members(), {}, "spec_rough");
    d.parts["spec_rough"] = node;
  };
  part.save = [](const DocumentModel& d, json& content) {
    auto node = spec_rough_of(d);
    if (!node) return;
    json out = json::object();
    save_members(*node, out, spec_rough_members());
    // Written even when `out` is empty: the key itself records that the drawing has the node, and
    // {} loads back as one.
    content["spec_rough"] = out;
  };
  part.walk = [](DocumentModel& d) {
    // A drawing without the node draws nothing, so its presence shifts by one the references of
    // parts walked later.
    if (auto node = spec_rough_of(d)) node->reference = d.instance()->next_reference();
  };
  part.create = [](DocumentModel&) {};  // a new drawing has none
  register_content_part(std::move(part));
}

// Whatever is not a drawing text is taken for a table, so it may be called only with nodes from
// those two collections.
int default_type(const Node& node) {
  if (dynamic_cast<const DrawingTextNode*>(&node)) return 10000 + kDrawingTextObjectType;
  return 10000 + kDrawingTableObjectType;
}

}  // namespace

DrawingTextNode::DrawingTextNode(Instance* instance) : TextNode(instance, 1) {
  set_interfaces({"IDrawingText", "IText", "IDrawingObject", "IDrawingObject1"});
}

// Reverses the numbering done in load_table: with 3 columns, id 5 gives row 4 / 3 = 1 and column 4
// % 3 = 1. If that cell spans 2 columns, id 6 finds it too, although its own id is 5. The test for
// zero columns also guards the division.
TableCellPtr DrawingTableNode::cell_by_id(int id) const {
  if (id < 1 || columns == 0 || id > rows * columns) return nullptr;
  return cell_at((id - 1) / columns, (id - 1) % columns);
}

// Any square of a merged cell answers that cell, not just its top left one. The scan is linear and
// takes the first match, which is the only one as long as cells do not overlap, as load_table
// ensures.
TableCellPtr DrawingTableNode::cell_at(int row, int column) const {
  if (row < 0 || column < 0 || row >= rows || column >= columns) return nullptr;
  for (const auto& cell : cells) {
    if (row >= cell->row && row < cell->row + cell->rows && column >= cell->column &&
        column < cell->column + cell->columns)
      return cell;
  }
  return nullptr;
}

// Null when the drawing has no such node; the save and walk functions above depend on that.
std::shared_ptr<SpecRoughNode> spec_rough_of(const DocumentModel& d) { return d.part<SpecRoughNode>("spec_rough"); }

// Returns a copy of the list, so changing it does not change the view. Dead nodes are not filtered
// out; callers that need live ones test alive() themselves.
std::vector<NodePtr> drawing_texts_of(const ViewNode& view) {
  auto it = view.objects.find("drawing_texts");
  return it == view.objects.end() ? std::vector<NodePtr>{} : it->second;
}

std::vector<NodePtr> drawing_tables_of(const ViewNode& view) {
  auto it = view.objects.find("tables");
  return it == view.objects.end() ? std::vector<NodePtr>{} : it->second;
}

// Sums the lines, each as tall as its tallest item, with no spacing added. A line with items of
// heights 5 and 7 followed by an empty line in a style of height 5 gives 7 + 5 = 12.
double drawing_text_height(const DrawingTextNode& text) {
  double total = 0.0;
  for (const auto& line : text.lines) {
    double largest = 0.0;
    if (line->items.empty()) {
      // An empty line has no item to take a font from but still takes up room, so the height of
      // the text's style is used.
      largest = text_style(text.owner_document(), text.style()).height;
    } else {
      for (const auto& item : line->items) largest = std::max(largest, effective_font(*item).value("Height", 0.0));
    }
    total += largest;
  }
  return total;
}

// With a non-zero HFormat the stored Width is the answer. Otherwise the width of the longest line
// is estimated, not measured: each character counts as half its height times the width factor, so
// 10 characters of height 5 and factor 1 give 25.
double drawing_text_width(const DrawingTextNode& text) {
  if (text.props.value("HFormat", 0) != 0) return text.props.value("Width", 0.0);
  double widest = 0.0;
  for (const auto& line : text.lines) {
    double width = 0.0;
    for (const auto& item : line->items) {
      auto font = effective_font(*item);
      // Characters are counted as code points rather than bytes, since a Cyrillic letter takes two
      // bytes in UTF-8 and would count double.
      width += static_cast<double>(code_points(item->str())) * font.value("Height", 0.0) *
               font.value("WidthFactor", 1.0) * 0.5;
    }
    widest = std::max(widest, width);
  }
  return widest;
}

std::optional<std::string> view_link_value(const ViewNode& view, int kind) {
  auto it = view.details.find("link_values");
  // Keys are compared as text, so kind 7 is looked up as "7". No entry gives nullopt, which
  // differs from an entry holding an empty string.
  if (it == view.details.end() || !it->contains(std::to_string(kind))) return std::nullopt;
  return it->at(std::to_string(kind)).get<std::string>();
}

std::optional<std::string> document_link_value(const DocumentModel& document, int kind, double property_id) {
  auto values = document.part<json>("document_link_values");
  if (!values) return std::nullopt;
  for (const auto& entry : *values) {
    // The first matching entry wins and later duplicates are ignored. The property id is compared
    // exactly, without a tolerance; a missing key matches 0.
    if (entry.value("HypertextType", 0) == kind && entry.value("PropertyId", 0.0) == property_id)
      return entry.value("value", std::string());
  }
  return std::nullopt;
}

// Gives a string to compare with loaded_state. std::to_string writes six decimals, so X = 1.5 and
// Y = 0 end it with "|1.500000|0.000000", and a smaller move than that shows no difference. Any
// change to this format must apply to both sides of the comparison.
std::string drawing_text_state(const DrawingTextNode& text) {
  return render_text(text) + "|" + std::to_string(text.props.value("X", 0.0)) + "|" +
         std::to_string(text.props.value("Y", 0.0));
}

// Separates two kinds of "nothing": nullopt for a node of a kind not handled here, and an empty
// Gabarit for a text, table or annotation that has none stored.
std::optional<Gabarit> stored_gabarit(const Node& node) {
  if (auto* text = dynamic_cast<const DrawingTextNode*>(&node)) return text->gabarit;
  if (auto* table = dynamic_cast<const DrawingTableNode*>(&node)) return table->gabarit;
  if (auto* annotation = dynamic_cast<const AnnotationNode*>(&node)) {
    auto it = annotation->geometry.find("gabarit");
    if (it == annotation->geometry.end()) return Gabarit{};
    return it->get<Gabarit>();
  }
  return std::nullopt;
}

void register_drawing_object_kinds() {
  static std::once_flag once;
  // Later calls do nothing, so it may be called repeatedly, also from several threads, without
  // registering the same kinds twice.
  std::call_once(once, [] {
    ViewCollection texts;
    texts.key = "drawing_texts";
    texts.walk_order = kTextsWalkOrder;
    texts.load = load_drawing_text;
    texts.save = save_drawing_text;
    register_view_collection(std::move(texts));

    ViewCollection tables;
    tables.key = "tables";
    tables.walk_order = kTablesWalkOrder;
    tables.load = load_table;
    tables.save = save_table;
    // Tables bring their own walk because their cells need references too; texts set none.
    tables.walk = walk_table;
    register_view_collection(std::move(tables));

    register_view_detail({"designation", load_designation, save_designation});
    register_view_detail({"link_values", load_link_values, save_link_values});
    register_document_link_values();
    // Answered for each view from its details, so the interface comes and goes with the stored
    // designation.
    register_view_interface("IViewDesignation",
                            [](const ViewNode& view) { return view.details.contains("designation"); });
    register_spec_rough_part();

    register_reference_lister([](DocumentModel& d, const ReferenceVisit& visit) {
      auto views = views_of(d);
      if (!views) return;
      for (const auto& view : views->items) {
        // A null life keeps the view findable whether dead or alive, unlike the texts and tables
        // below it.
        visit(view, nullptr);
        for (const auto& node : drawing_texts_of(*view)) {
          if (node->alive()) visit(node, node);
        }
        for (const auto& node : drawing_tables_of(*view)) {
          if (!node->alive()) continue;
          visit(node, node);
          // Cells are tied to the life of their table, not to their own: once the table is dead,
          // neither it nor its cells are found.
          for (const auto& cell : static_cast<const DrawingTableNode&>(*node).cells) visit(cell, node);
        }
      }
    });
    add_link_target_finder([](DocumentModel& d, std::int64_t id) -> std::optional<LinkTarget> {
      auto views = views_of(d);
      if (!views) return std::nullopt;
      for (const auto& view : views->items) {
        for (const auto& list : {drawing_texts_of(*view), drawing_tables_of(*view)}) {
          for (const auto& node : list) {
            // A dead node is passed over and the search goes on, so a live object with the same id
            // further on can still be found. Within a view, texts are tried before tables.
            if (node->persistent_id != id || !node->alive()) continue;
            return LinkTarget{node, node->props.value("Type", default_type(*node)), true, id, false};
          }
        }
      }
      return std::nullopt;
    });
  });
}

}  // namespace kompas_sim
