// Ranges of drawing tables: widening over merged cells, the cells along a
// border, and the values a range shows for its cells.
#include "platform/kompas_sim/table_ranges.hpp"

#include <algorithm>

namespace kompas_sim {

const std::vector<StoredMember>& cell_boundary_members() {
  static const std::vector<StoredMember> members = {
      {"LineVisible", ValueKind::boolean, true},
      {"LineStyle", ValueKind::i4, 1},
  };
  return members;
}

TableRangeNode::TableRangeNode(Instance* instance, std::shared_ptr<DrawingTableNode> table_, int top_, int left_,
                               int bottom_, int right_)
    : Node(instance, {"ITableRange"}),
      table(std::move(table_)),
      top(top_),
      left(left_),
      bottom(bottom_),
      right(right_) {
  set_owner(table->owner_document());
  // A merged cell is taken whole, as KOMPAS selects it: widen until no cell
  // of the range reaches beyond it.
  for (bool widened = true; widened;) {
    // cells() is read once per pass, so cells brought in by wider bounds are examined in the next
    // one. For row 0, columns 0 to 1, a cell at column 1 spanning two columns moves right to 2,
    // and the next pass checks column 2 as well. The bounds only grow, and the loop ends after a
    // pass that changes nothing.
    widened = false;
    for (const auto& cell : cells()) {
      const int cell_bottom = cell->row + cell->rows - 1, cell_right = cell->column + cell->columns - 1;
      if (cell->row < top || cell->column < left || cell_bottom > bottom || cell_right > right) {
        top = std::min(top, cell->row);
        left = std::min(left, cell->column);
        bottom = std::max(bottom, cell_bottom);
        right = std::max(right, cell_right);
        widened = true;
      }
    }
  }
}

namespace {

// A merged cell is met at several grid positions and a position may have no cell, so repeats and
// nulls are dropped here.
void add_distinct(std::vector<TableCellPtr>& cells, const TableCellPtr& cell) {
  if (cell && std::find(cells.begin(), cells.end(), cell) == cells.end()) cells.push_back(cell);
}

}  // namespace

std::vector<TableCellPtr> TableRangeNode::cells() const {
  std::vector<TableCellPtr> out;
  for (int r = top; r <= bottom; ++r) {
    for (int c = left; c <= right; ++c) add_distinct(out, table->cell_at(r, c));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
  return out;
}

// Walks rows downwards for a left or right border and columns rightwards for a top or bottom one.
// The cells stay in that order, unlike those of cells(), which are sorted by id.
std::vector<TableCellPtr> TableRangeNode::edge_cells(int border) const {
  std::vector<TableCellPtr> out;
  const bool vertical = border == 0 || border == 2;
  const int fixed = border == 0 ? left : border == 1 ? top : border == 2 ? right : bottom;
  const int from = vertical ? top : left, to = vertical ? bottom : right;
  for (int i = from; i <= to; ++i) add_distinct(out, vertical ? table->cell_at(i, fixed) : table->cell_at(fixed, i));
  return out;
}

RangeFormatNode::RangeFormatNode(Instance* instance, TableRangePtr range_)
    : Node(instance, {"ICellFormat"}), range(std::move(range_)) {
  set_owner(range->owner_document());
}

RangeBoundaryNode::RangeBoundaryNode(Instance* instance, TableRangePtr range_, int border_)
    : Node(instance, {"ICellBoundaries"}), range(std::move(range_)), border(border_) {
  set_owner(range->owner_document());
}

// An empty list also gives null. A member that a cell does not store counts as its default, so a
// cell without LineStyle agrees with one that stores 1.
nlohmann::json common_value(const std::vector<TableCellPtr>& cells, const StoredMember& member, int border) {
  nlohmann::json common;
  bool first = true;
  for (const auto& cell : cells) {
    const nlohmann::json* stored = &cell->props;
    if (border >= 0) {
      // Borders are keyed by their index as text, such as "2" for the right one. A border without
      // an entry takes the member's default.
      auto it = cell->boundaries.find(std::to_string(border));
      stored = it == cell->boundaries.end() ? nullptr : &*it;
    }
    nlohmann::json value = member.default_value;
    if (stored && stored->contains(member.name)) value = stored->at(member.name);
    if (first) {
      common = value;
      first = false;
    } else if (value != common) {
      return nullptr;
    }
  }
  return common;
}

}  // namespace kompas_sim
