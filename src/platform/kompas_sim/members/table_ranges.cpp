// Table ranges: ITable.Range, ITableRange, ICellBoundaries, and the
// ICellFormat members that both a cell and a range's cells answer.
#include "platform/kompas_sim/table_ranges.hpp"

#include <array>

#include "platform/kompas_sim/members.hpp"
#include "platform/kompas_sim/members/registry.hpp"

namespace kompas_sim {

namespace {

using json = nlohmann::json;

template <class T>
T& self_as(Ctx& ctx) {
  auto* node = dynamic_cast<T*>(&ctx.self);
  if (!node) ctx.fail(com::DISP_E_UNKNOWNNAME_, "unknown name '" + ctx.member + "'");
  return *node;
}

// A value the cells of a range share, VT_EMPTY when they differ (KOMPAS
// shows no single value for a mixed selection).
com::Variant shown(const json& value, ValueKind kind) {
  return value.is_null() ? com::Variant() : variant_of(value, kind);
}

void register_range() {
  member_table("ITable").method("Range", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 4, 4);
    auto table = std::static_pointer_cast<DrawingTableNode>(self_as<DrawingTableNode>(ctx).shared_from_this());
    std::array<int, 4> corner{};
    for (std::size_t i = 0; i < 4; ++i) {
      corner[i] = ctx.int_arg(args, i);
      const int limit = i % 2 == 0 ? table->rows : table->columns;
      if (corner[i] < 0 || corner[i] >= limit) ctx.fail(com::DISP_E_BADINDEX_, "a corner outside the grid");
    }
    if (corner[0] > corner[2] || corner[1] > corner[3])
      ctx.fail(com::E_INVALIDARG_, "the first corner lies below or right of the second");
    return ctx.obj(std::make_shared<TableRangeNode>(&ctx.instance, table, corner[0], corner[1], corner[2], corner[3]));
  });

  auto& range = member_table("ITableRange");
  range.prop("CellsFormat", [](Ctx& ctx) {
    auto self = std::static_pointer_cast<TableRangeNode>(self_as<TableRangeNode>(ctx).shared_from_this());
    return ctx.obj(std::make_shared<RangeFormatNode>(&ctx.instance, self));
  });
  range.method("CellsBoundaries", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    auto self = std::static_pointer_cast<TableRangeNode>(self_as<TableRangeNode>(ctx).shared_from_this());
    const int border = ctx.int_arg(args, 0);
    if (border < 0 || border >= kCellBorderCount) ctx.fail(com::DISP_E_BADINDEX_, "no such border");
    return ctx.obj(std::make_shared<RangeBoundaryNode>(&ctx.instance, self, border));
  });

  // Read-only, like the cell format: the program only reads a table's grid.
  auto& boundaries = member_table("ICellBoundaries");
  for (const auto& member : cell_boundary_members()) {
    boundaries.prop(member.name, [member](Ctx& ctx) {
      const auto& self = self_as<RangeBoundaryNode>(ctx);
      return shown(common_value(self.range->edge_cells(self.border), member, self.border), member.kind);
    });
  }
}

// Read-only: the program only reads a cell's format. A cell answers its own
// stored format; a range's CellsFormat the format its cells share.
void register_cell_format() {
  auto& format = member_table("ICellFormat");
  for (const auto& member : cell_format_members()) {
    format.prop(member.name, [member](Ctx& ctx) {
      if (auto* range_format = dynamic_cast<RangeFormatNode*>(&ctx.self))
        return shown(common_value(range_format->range->cells(), member), member.kind);
      return variant_of(stored_value(ctx.self, member.name, member.default_value), member.kind);
    });
  }
}

}  // namespace

void register_table_range_members() {
  register_range();
  register_cell_format();
}

}  // namespace kompas_sim
