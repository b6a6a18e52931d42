#pragma once

// Ranges of a drawing table's grid (ITable.Range): the range itself
// (ITableRange), the format of its cells (ICellFormat) and its borders
// (ICellBoundaries). Range nodes are made on every read and computed live
// from the table's cells, which own the stored formats and borders.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/kompas_sim/drawing_objects.hpp"
#include "platform/kompas_sim/stored_members.hpp"

namespace kompas_sim {

// The members of one cell border (file key "boundaries"), with their defaults.
const std::vector<StoredMember>& cell_boundary_members();
// Border indices: 0 left, 1 top, 2 right, 3 bottom.
inline constexpr int kCellBorderCount = 4;

// A rectangle of grid positions (0-based, both corners included), widened so
// that it cuts no merged cell.
class TableRangeNode : public Node {
 public:
  TableRangeNode(Instance* instance, std::shared_ptr<DrawingTableNode> table, int top, int left, int bottom, int right);
  // Faults select a range and what it answers by its table.
  std::string selector_name() const override { return table->selector_name(); }

  // The distinct cells the range covers, in id order.
  std::vector<TableCellPtr> cells() const;
  // The distinct cells along one border of the range.
  std::vector<TableCellPtr> edge_cells(int border) const;

  std::shared_ptr<DrawingTableNode> table;
  int top, left, bottom, right;
};
using TableRangePtr = std::shared_ptr<TableRangeNode>;

// ITableRange.CellsFormat: the ICellFormat of the range's cells.
class RangeFormatNode : public Node {
 public:
  RangeFormatNode(Instance* instance, TableRangePtr range);
  std::string selector_name() const override { return range->selector_name(); }
  TableRangePtr range;
};

// ITableRange.CellsBoundaries(i): one border of the range.
class RangeBoundaryNode : public Node {
 public:
  RangeBoundaryNode(Instance* instance, TableRangePtr range, int border);
  std::string selector_name() const override { return range->selector_name(); }
  TableRangePtr range;
  int border;
};

// The value every cell in `cells` has for a stored member (props, or the
// border `border` when it is not negative), or null when they differ.
nlohmann::json common_value(const std::vector<TableCellPtr>& cells, const StoredMember& member, int border = -1);

}  // namespace kompas_sim
