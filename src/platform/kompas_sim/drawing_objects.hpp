#pragma once

// The drawing objects of views that hold texts directly: free texts (a node
// that is both IDrawingText and IText), tables with their cells, the view
// designation that names a caption, and the drawing's unspecified roughness.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "platform/kompas_sim/model.hpp"
#include "platform/kompas_sim/stored_members.hpp"
#include "platform/kompas_sim/text.hpp"

namespace kompas_sim {

// Drawing-object type codes of these kinds (the simulator's own codes).
inline constexpr int kDrawingTextObjectType = 4;
inline constexpr int kDrawingTableObjectType = 63;

// A stored gabarit: x1, y1, x2, y2 in sheet coordinates (empty: none stored).
using Gabarit = std::vector<double>;

// A free text of a view: the node is the text itself. IDrawingText members
// live in props beside the text's "Style".
class DrawingTextNode : public TextNode {
 public:
  explicit DrawingTextNode(Instance* instance);
  std::shared_ptr<Node> api5_text() const override { return std::const_pointer_cast<Node>(shared_from_this()); }
  Gabarit gabarit;
  // Session state: true for a text the program created; else the rendering and
  // position it had when loaded, so that Update() sees whether the program changed it.
  bool created = false;
  std::string loaded_state;
};
using DrawingTextPtr = std::shared_ptr<DrawingTextNode>;

// A table cell: the master of the grid positions it covers. Its id is that of
// its first position, row * columns + column + 1.
class TableCellNode : public Node {
 public:
  explicit TableCellNode(Instance* instance) : Node(instance, {"ITableCell", "ICellFormat"}) {}
  std::shared_ptr<Node> api5_text() const override { return text; }
  int id = 1;
  int row = 0, column = 0;
  int rows = 1, columns = 1;
  TextPtr text;
  // The cell's own borders (file key "boundaries"): border index ("0".."3")
  // to the members that differ from their defaults.
  nlohmann::json boundaries = nlohmann::json::object();
};
using TableCellPtr = std::shared_ptr<TableCellNode>;

// The ICellFormat members a cell stores (file key "format"), with their defaults.
const std::vector<StoredMember>& cell_format_members();

class DrawingTableNode : public Node {
 public:
  explicit DrawingTableNode(Instance* instance)
      : Node(instance, {"IDrawingTable", "ITable", "IDrawingObject", "IDrawingObject1"}) {}
  int rows = 0, columns = 0;
  TextPtr title;
  std::vector<TableCellPtr> cells;  // masters in id order; every grid position is covered
  Gabarit gabarit;
  // The cell covering a 1-based id, or null outside the grid.
  TableCellPtr cell_by_id(int id) const;
  // The cell covering a grid position (0-based), or null outside the grid.
  TableCellPtr cell_at(int row, int column) const;
};
using DrawingTablePtr = std::shared_ptr<DrawingTableNode>;

// The unspecified roughness of a drawing (IDrawingDocument.SpecRough): stored
// members in props. Content key "spec_rough"; absent, SpecRough is null.
class SpecRoughNode : public Node {
 public:
  explicit SpecRoughNode(Instance* instance) : Node(instance, {"ISpecRough"}) {}
};

std::shared_ptr<SpecRoughNode> spec_rough_of(const DocumentModel& document);

// The objects of a view's collection of free texts and of tables.
std::vector<NodePtr> drawing_texts_of(const ViewNode& view);
std::vector<NodePtr> drawing_tables_of(const ViewNode& view);

// Computed geometry of a free text (contract 4.6).
double drawing_text_height(const DrawingTextNode& text);
double drawing_text_width(const DrawingTextNode& text);

// The value a view stores for a hyperlink kind, and the value a document
// stores for a live document link (fixture data); nullopt when none.
std::optional<std::string> view_link_value(const ViewNode& view, int kind);
std::optional<std::string> document_link_value(const DocumentModel& document, int kind, double property_id);

// The rendering and position of a free text, as Update() compares them.
std::string drawing_text_state(const DrawingTextNode& text);

// The stored gabarit of any drawing object (free text, table, dimension,
// leader, annotation); nullopt when the node has none to give.
std::optional<Gabarit> stored_gabarit(const Node& node);

// Registers the view collections "drawing_texts" and "tables", the view
// detail "designation", the view interface IViewDesignation, the content
// part "spec_rough", and the reference and link-target finders of these kinds.
void register_drawing_object_kinds();

}  // namespace kompas_sim
