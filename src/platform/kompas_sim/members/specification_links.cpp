// The members that make specification rows independent of the model: the
// record columns of new base rows, deleting attachments, the usage flags
// (SpcUsed, SetSpcUsed) and ClearGeometry.
#include <algorithm>

#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/members.hpp"
#include "platform/kompas_sim/members/registry.hpp"
#include "platform/kompas_sim/members/specification_lists.hpp"
#include "platform/kompas_sim/model.hpp"
#include "platform/kompas_sim/specification_rows.hpp"

namespace kompas_sim {

namespace {

using json = nlohmann::json;

SpecRowPtr live_row(Ctx& ctx) {
  auto content = static_cast<RowFaceNode&>(ctx.self).content();
  if (!content || !ctx.self.alive()) ctx.fail(com::E_FAIL_, "the row was deleted");
  return content;
}

bool same_address(const SpecColumnNode& a, const SpecColumnNode& b) {
  return a.type() == b.type() && a.type_number() == b.type_number() && a.block() == b.block();
}

}  // namespace

// Where every other base row of the description has a record column
// (ValueType 4) at an address, the style builds that column from a table
// attribute for every row: the new row's column is one too, its attribute on
// and its record text empty.
void give_record_columns(DescriptionNode& description, SpecRow& row) {
  for (auto& column : row.columns) {
    bool every = false;
    for (const auto& other : rows_of(description).rows) {
      if (other.get() == &row || other->object_type() != 1) continue;
      auto same = std::find_if(other->columns.begin(), other->columns.end(), [&](const SpecColumnPtr& c) {
        return same_address(*c, *column) && c->props.value("ValueType", 3) == 4;
      });
      every = same != other->columns.end();
      if (!every) break;
    }
    if (!every) continue;
    column->props["ValueType"] = 4;
    column->props["AttributeNumber"] = 1.0;
  }
}

namespace {

// Removes an attachment from whichever list holds it; false when none does.
bool delete_attachment(DocumentModel& d, const Node& attachment) {
  auto drop = [&](std::vector<AttachmentPtr>& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const AttachmentPtr& a) { return a.get() == &attachment; });
    if (it == list.end()) return false;
    (*it)->kill();
    list.erase(it);
    return true;
  };
  if (d.kind() != DocKind::specification) return false;
  if (drop(document_attachments(d))) return true;
  auto descriptions = descriptions_of(d);
  if (!descriptions) return false;
  for (const auto& description : descriptions->items) {
    for (auto& row : rows_of(*description).rows) {
      if (drop(row->attachments)) return true;
    }
  }
  return false;
}

int usage_kind(Ctx& ctx, const com::Args& args) {
  int kind = ctx.int_arg(args, 0);
  if (kind != 0 && kind != 1) ctx.fail(com::E_INVALIDARG_, "SpcUsed kind must be 0 or 1", 0);
  return kind;
}

}  // namespace

void register_specification_link_members() {
  // Both usage kinds are true until set; the flags are stored with the row.
  auto& b = member_table("ISpecificationBaseObject");
  b.method("SpcUsed", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    int kind = usage_kind(ctx, args);
    auto row = live_row(ctx);
    const auto& used = row->props.value("SpcUsed", json::array({true, true}));
    return com::Variant(used.at(static_cast<std::size_t>(kind)).get<bool>());
  });
  b.method("SetSpcUsed", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 2, 2);
    int kind = usage_kind(ctx, args);
    bool flag = ctx.bool_arg(args, 1);
    auto row = live_row(ctx);
    auto used = row->props.value("SpcUsed", json::array({true, true}));
    used[static_cast<std::size_t>(kind)] = flag;
    row->props["SpcUsed"] = used;
    ctx.changed();
    return com::Variant(true);
  });
  b.method("ClearGeometry", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 2, 2);
    ctx.bool_arg(args, 0);
    ctx.bool_arg(args, 1);
    auto row = live_row(ctx);
    row->props.erase("Geometry");
    row->props.erase("Documents");
    ctx.changed();
    return com::Variant(true);
  });

  member_table("IAttachedDocument").method("Delete", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto* d = ctx.self.owner_document();
    if (!d || !delete_attachment(*d, ctx.self)) return com::Variant(false);
    d->mark_changed();
    return com::Variant(true);
  });
}

}  // namespace kompas_sim
