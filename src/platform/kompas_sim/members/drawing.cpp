// Drawings: the views collection (IKompasDocument2D.ViewsAndLayersManager),
// views (IView, IView1, IDrawingContainer, ISymbols2DContainer.DrawingTables,
// IViewDesignation), the base members of drawing objects, free texts, tables
// and cells, the technical requirements, the unspecified roughness, and
// ksDocument2D.ksGetObjGabaritRect.
#include <numbers>
#include <cmath>

#include "platform/kompas_sim/api5_text.hpp"
#include "platform/kompas_sim/drawing_objects.hpp"
#include "platform/kompas_sim/handle.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/members.hpp"
#include "platform/kompas_sim/members/collection.hpp"
#include "platform/kompas_sim/members/registry.hpp"
#include "platform/kompas_sim/model.hpp"
#include "platform/kompas_sim/roots.hpp"
#include "platform/kompas_sim/text_render.hpp"

namespace kompas_sim {

namespace {

using json = nlohmann::json;
using VK = ValueKind;

DocumentModel& document(Ctx& ctx) {
  auto* d = ctx.self.owner_document();
  if (!d) ctx.fail(com::E_FAIL_, "the object belongs to no document");
  return *d;
}

ViewNode& view_self(Ctx& ctx) {
  auto* view = dynamic_cast<ViewNode*>(&ctx.self);
  if (!view) ctx.fail(com::DISP_E_UNKNOWNNAME_, "unknown name '" + ctx.member + "'");
  return *view;
}

template <class T>
T& self_as(Ctx& ctx) {
  auto* node = dynamic_cast<T*>(&ctx.self);
  if (!node) ctx.fail(com::DISP_E_UNKNOWNNAME_, "unknown name '" + ctx.member + "'");
  return *node;
}

bool is_system_view(const ViewNode& view) {
  auto* d = view.owner_document();
  auto views = d ? views_of(*d) : nullptr;
  return views && !views->items.empty() && views->items.front().get() == &view;
}

Setter store(const std::string& name) {
  return [name](Ctx& ctx, const com::Variant& value) {
    ctx.self.props[name] = json_of(value);
    ctx.changed();
  };
}

Getter stored_or(const std::string& name, VK kind, json fallback) {
  return [name, kind, fallback](Ctx& ctx) { return variant_of(stored_value(ctx.self, name, fallback), kind); };
}

// ---- the views collection ---------------------------------------------------

template <class F>
com::Variant with_views(Ctx& ctx, F f) {
  auto& d = document(ctx);
  auto views = views_of(d);
  auto items = views ? as_nodes(views->items) : std::vector<NodePtr>{};
  CollectionView v(ctx, items, "Views");
  v.fault = ctx.instance.faults().collection_fault(d, "Views");
  return f(v);
}

void register_views_collection() {
  member_table("IKompasDocument2D").prop("ViewsAndLayersManager", [](Ctx& ctx) {
    return ctx.obj(document(ctx).helper("ViewsAndLayersManager", {"IViewsAndLayersManager"}));
  });
  member_table("IViewsAndLayersManager").prop("Views", [](Ctx& ctx) {
    return ctx.obj(document(ctx).helper("Views", {"IViews"}));
  });
  auto& t = member_table("IViews");
  t.prop("Count", [](Ctx& ctx) { return with_views(ctx, [](CollectionView& v) { return v.count(); }); });
  t.method("View", [](Ctx& ctx, const com::Args& args) {
    return with_views(ctx, [&](CollectionView& v) { return v.item(args); });
  });
  t.method("_NewEnum", [](Ctx& ctx, const com::Args& args) {
    return with_views(ctx, [&](CollectionView& v) { return v.enumerate(args); });
  });
}

// ---- base members -----------------------------------------------------------

int drawing_object_type(const Node& node) {
  if (dynamic_cast<const DrawingTextNode*>(&node)) return kDrawingTextObjectType;
  if (dynamic_cast<const DrawingTableNode*>(&node)) return kDrawingTableObjectType;
  return node.props.value("DrawingObjectType", 0);
}

void register_base_members() {
  auto& t = member_table("IDrawingObject");
  t.prop("Reference", [](Ctx& ctx) { return com::Variant::i4(ctx.self.reference); });
  t.prop("DrawingObjectType", [](Ctx& ctx) { return com::Variant::i4(drawing_object_type(ctx.self)); });
  t.prop_rw(
      "Type", VK::i4,
      [](Ctx& ctx) {
        if (dynamic_cast<ViewNode*>(&ctx.self)) return com::Variant::i4(ctx.self.props.value("ViewType", 0));
        int type = drawing_object_type(ctx.self);
        return com::Variant::i4(ctx.self.props.value("Type", type ? 10000 + type : 0));
      },
      store("Type"));
  t.prop("DrawingObjectParamType", [](Ctx&) { return com::Variant::i4(0); });
  t.prop_rw("LayerNumber", VK::i4, stored_or("LayerNumber", VK::i4, 0), store("LayerNumber"));
  t.prop("Temp", [](Ctx&) { return com::Variant(false); });
  t.prop("Valid", stored_or("Valid", VK::boolean, true));
  t.method("Update", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    return com::Variant(true);
  });
}

// ---- views ------------------------------------------------------------------

void stored_rw(MemberTable& t, const std::string& name, VK kind, json fallback) {
  t.prop_rw(name, kind, stored_or(name, kind, std::move(fallback)), store(name));
}

std::size_t object_count(const ViewNode& view) {
  std::size_t n = 0;
  for (const auto& [key, list] : view.objects) {
    if (key != "variables") n += list.size();
  }
  return n;
}

// [true, x', y'] of the view's transform (to the sheet, or back).
com::Variant transform(Ctx& ctx, const com::Args& args, bool to_sheet) {
  if (args.size() != 2 && args.size() != 4)
    ctx.fail(com::DISP_E_BADPARAMCOUNT_, "wrong number of arguments (" + std::to_string(args.size()) + ")");
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (!args[i].is_empty() && args[i].type() != com::VarType::r8)
      ctx.fail(com::DISP_E_TYPEMISMATCH_, "an out-argument of another kind", static_cast<int>(i));
  }
  double x = ctx.real_arg(args, 0), y = ctx.real_arg(args, 1);
  auto& view = view_self(ctx);
  double vx = view.props.value("X", 0.0), vy = view.props.value("Y", 0.0);
  double s = view.props.value("Scale", 1.0);
  double a = view.props.value("Angle", 0.0) * std::numbers::pi / 180.0;
  double ox = 0.0, oy = 0.0;
  if (to_sheet) {
    ox = vx + s * (x * std::cos(a) - y * std::sin(a));
    oy = vy + s * (x * std::sin(a) + y * std::cos(a));
  } else {
    double dx = (x - vx) / s, dy = (y - vy) / s;
    ox = dx * std::cos(a) + dy * std::sin(a);
    oy = -dx * std::sin(a) + dy * std::cos(a);
  }
  return ctx.instance.faults().shaped_reply(ctx.self, ctx.interface_name + "." + ctx.member,
                                            {com::Variant(true), com::Variant::r8(ox), com::Variant::r8(oy)});
}

// A collection of one view's objects under a file key.
class ViewObjectsNode : public CollectionNode {
 public:
  ViewObjectsNode(Instance* instance, const std::string& interface_name, const std::shared_ptr<ViewNode>& view,
                  std::string key, std::string collection)
      : CollectionNode(instance, {interface_name}), view(view), key(std::move(key)), collection(std::move(collection)) {}
  std::weak_ptr<ViewNode> view;
  std::string key;
  std::string collection;
};

template <class F>
com::Variant with_objects(Ctx& ctx, F f) {
  auto& c = static_cast<ViewObjectsNode&>(ctx.self);
  auto view = c.view.lock();
  if (!view) ctx.fail(com::RPC_E_DISCONNECTED_, "the view is gone");
  auto it = view->objects.find(c.key);
  auto items = it == view->objects.end() ? std::vector<NodePtr>{} : it->second;
  CollectionView v(ctx, items, c.collection);
  // A collection's faults are named by its view.
  v.fault = ctx.instance.faults().collection_fault(*view, c.collection);
  return f(v);
}

void register_view_collection_members(MemberTable& container, const std::string& collection,
                                      const std::string& accessor, const std::string& key) {
  const std::string iface = "I" + collection;
  container.prop(collection, [iface, key, collection](Ctx& ctx) {
    auto view = std::static_pointer_cast<ViewNode>(view_self(ctx).shared_from_this());
    auto node = std::make_shared<ViewObjectsNode>(&ctx.instance, iface, view, key, collection);
    node->set_owner(view->owner_document());
    return ctx.obj(node);
  });
  auto& t = member_table(iface);
  t.prop("Count", [](Ctx& ctx) { return with_objects(ctx, [](CollectionView& v) { return v.count(); }); });
  t.method(accessor, [](Ctx& ctx, const com::Args& args) {
    return with_objects(ctx, [&](CollectionView& v) { return v.item(args); });
  });
  t.method("_NewEnum", [](Ctx& ctx, const com::Args& args) {
    return with_objects(ctx, [&](CollectionView& v) { return v.enumerate(args); });
  });
}

void register_view_members() {
  auto& t = member_table("IView");
  stored_rw(t, "Number", VK::i4, 0);
  t.prop_rw(
      "Name", VK::string,
      [](Ctx& ctx) {
        auto& view = view_self(ctx);
        return com::Variant(view.props.value("Name", is_system_view(view) ? "Системный вид" : ""));
      },
      store("Name"));
  stored_rw(t, "Visible", VK::boolean, true);
  for (const char* name : {"X", "Y", "Angle"}) stored_rw(t, name, VK::r8, 0.0);
  stored_rw(t, "Scale", VK::r8, 1.0);
  stored_rw(t, "Comment", VK::string, "");
  stored_rw(t, "Color", VK::i4, 0);
  for (const char* name : {"Current", "Background"}) stored_rw(t, name, VK::boolean, false);
  stored_rw(t, "ViewType", VK::i4, 0);
  // Recomputes the hyperlinks of the drawing's free texts whose target is this view.
  t.method("Update", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto& view = view_self(ctx);
    bool changed = false;
    if (auto* document = view.owner_document()) {
      if (auto views = views_of(*document)) {
        for (const auto& each : views->items) {
          for (const auto& node : drawing_texts_of(*each)) {
            if (auto text = std::dynamic_pointer_cast<TextNode>(node)) changed = recompute_links_to(*text, view) || changed;
          }
        }
      }
    }
    if (changed) ctx.changed();
    return com::Variant(true);
  });
  t.prop("ObjectCount",
         [](Ctx& ctx) { return com::Variant::i4(static_cast<std::int32_t>(object_count(view_self(ctx)))); });

  auto& t1 = member_table("IView1");
  t1.method("TransformPointToSheet", [](Ctx& ctx, const com::Args& args) { return transform(ctx, args, true); });
  t1.method("TransformPointFromSheet", [](Ctx& ctx, const com::Args& args) { return transform(ctx, args, false); });

  register_view_collection_members(member_table("IDrawingContainer"), "DrawingTexts", "DrawingText",
                                   "drawing_texts");
  register_view_collection_members(member_table("ISymbols2DContainer"), "DrawingTables", "DrawingTable", "tables");

  auto& d = member_table("IViewDesignation");
  d.prop("DrawingText", [](Ctx& ctx) {
    auto& view = view_self(ctx);
    const auto& designation = view.details.value("designation", json::object());
    if (!designation.contains("caption")) return com::Variant::null();
    for (const auto& text : drawing_texts_of(view)) {
      if (text->persistent_id == designation["caption"] && text->alive()) return ctx.obj(text);
    }
    return com::Variant::null();
  });
  d.prop("RefObject", [](Ctx& ctx) {
    auto& view = view_self(ctx);
    const auto& designation = view.details.value("designation", json::object());
    if (designation.contains("RefObject")) return com::Variant::i4(designation["RefObject"].get<std::int32_t>());
    if (!designation.contains("ref_object")) return com::Variant::i4(0);
    auto target = find_object(view.owner_document(), designation["ref_object"].get<std::int64_t>());
    return com::Variant::i4(target ? target->node->reference : 0);
  });
  auto designation_member = [&d](const std::string& name, VK kind, json fallback) {
    d.prop_rw(
        name, kind,
        [name, kind, fallback](Ctx& ctx) {
          return variant_of(view_self(ctx).details.value("designation", json::object()).value(name, fallback), kind);
        },
        [name](Ctx& ctx, const com::Variant& value) {
          view_self(ctx).details["designation"][name] = json_of(value);
          ctx.changed();
        });
  };
  designation_member("Designation", VK::string, "");
  for (const char* name : {"ShowName", "ShowPage", "ShowScale", "ShowTurn", "ShowUnfold", "ShowZone", "ShowAngle"})
    designation_member(name, VK::boolean, false);
}

// ---- free texts, tables, cells ----------------------------------------------

void register_text_objects() {
  auto& t = member_table("IDrawingText");
  for (const char* name : {"X", "Y", "Angle"}) stored_rw(t, name, VK::r8, 0.0);
  for (const char* name : {"Allocation", "HFormat", "VFormat"}) stored_rw(t, name, VK::i4, 0);
  for (const char* name : {"MirrorSymmetry", "IsTextMark"}) stored_rw(t, name, VK::boolean, false);
  t.prop("Height", [](Ctx& ctx) { return com::Variant::r8(drawing_text_height(self_as<DrawingTextNode>(ctx))); });
  t.prop_rw(
      "Width", VK::r8, [](Ctx& ctx) { return com::Variant::r8(drawing_text_width(self_as<DrawingTextNode>(ctx))); },
      [](Ctx& ctx, const com::Variant& value) {
        auto& text = self_as<DrawingTextNode>(ctx);
        // A box width exists only for a formatted text; otherwise the width is computed.
        if (text.props.value("HFormat", 0) != 0) text.props["Width"] = value.as_r8();
        ctx.changed();
      });

  auto& dt = member_table("IDrawingTable");
  for (const char* name : {"X", "Y", "Angle"}) stored_rw(dt, name, VK::r8, 0.0);
  dt.prop("Title", [](Ctx& ctx) { return ctx.obj(self_as<DrawingTableNode>(ctx).title); });

  auto& table = member_table("ITable");
  table.prop("RowsCount", [](Ctx& ctx) { return com::Variant::i4(self_as<DrawingTableNode>(ctx).rows); });
  table.prop("ColumnsCount", [](Ctx& ctx) { return com::Variant::i4(self_as<DrawingTableNode>(ctx).columns); });
  table.method("CellById", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    return ctx.obj(self_as<DrawingTableNode>(ctx).cell_by_id(ctx.int_arg(args, 0)));
  });
  table.method("Cell", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 2, 2);
    auto cell = self_as<DrawingTableNode>(ctx).cell_at(ctx.int_arg(args, 0), ctx.int_arg(args, 1));
    if (!cell) ctx.fail(com::DISP_E_BADINDEX_, "no cell at that position", 0);
    return ctx.obj(cell);
  });

  auto& cell = member_table("ITableCell");
  cell.prop("CellID", [](Ctx& ctx) { return com::Variant::i4(self_as<TableCellNode>(ctx).id); });
  cell.prop("Row", [](Ctx& ctx) { return com::Variant::i4(self_as<TableCellNode>(ctx).row); });
  cell.prop("Column", [](Ctx& ctx) { return com::Variant::i4(self_as<TableCellNode>(ctx).column); });
  cell.prop("Text", [](Ctx& ctx) { return ctx.obj(self_as<TableCellNode>(ctx).text); });
  cell.prop("Reference", [](Ctx& ctx) { return com::Variant::i4(self_as<TableCellNode>(ctx).reference); });

  // Read-only: the program only reads a cell's format.
  auto& format = member_table("ICellFormat");
  for (const auto& member : cell_format_members()) format.stored(member.name, member.kind, member.default_value, false);
}

// ---- technical requirements and unspecified roughness -------------------------

TechnicalDemandNode& demand_self(Ctx& ctx) { return self_as<TechnicalDemandNode>(ctx); }

// An array member as stored: absent gives an empty array; null and a scalar stay as they are.
com::Variant stored_array(Ctx& ctx, const char* name) {
  auto& props = demand_self(ctx).props;
  auto it = props.find(name);
  if (it == props.end()) return com::Variant(std::vector<com::Variant>{});
  return variant_of(*it, VK::any);
}

void register_document_objects() {
  auto& doc = member_table("IDrawingDocument");
  doc.prop("TechnicalDemand", [](Ctx& ctx) { return ctx.obj(technical_demand_of(document(ctx))); });
  doc.prop("SpecRough", [](Ctx& ctx) { return ctx.obj(spec_rough_of(document(ctx))); });

  auto& td = member_table("ITechnicalDemand");
  stored_rw(td, "IsCreated", VK::boolean, false);
  stored_rw(td, "AutoPlacement", VK::boolean, false);
  td.prop("BlocksStartLineNumbers", [](Ctx& ctx) { return stored_array(ctx, "BlocksStartLineNumbers"); });
  td.prop("BlocksGabarits", [](Ctx& ctx) { return stored_array(ctx, "BlocksGabarits"); });
  td.prop("Text", [](Ctx& ctx) {
    auto& demand = demand_self(ctx);
    if (demand.props.value("IsCreated", false)) return ctx.obj(demand.text);
    // Not created: a text without lines (its stored lines stay in the file).
    auto empty = std::make_shared<TextNode>(&ctx.instance, 1);
    empty->set_owner(demand.owner_document());
    return ctx.obj(empty);
  });
  td.prop("Reference", [](Ctx& ctx) { return com::Variant::i4(ctx.self.reference); });
  td.method("Update", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto& demand = demand_self(ctx);
    auto* document = demand.owner_document();
    auto width = document ? ctx.instance.faults().tt_wrap_width(*document) : std::nullopt;
    if (width && demand.text && demand.props.value("IsCreated", false) && reflow_text(*demand.text, *width))
      ctx.changed();
    return com::Variant(true);
  });

  auto& rough = member_table("ISpecRough");
  stored_rw(rough, "IsCreated", VK::boolean, false);
  stored_rw(rough, "Text", VK::string, "");
  stored_rw(rough, "SignType", VK::i4, 0);
  for (const char* name : {"AddSign", "Crossed", "AutoPlacement"}) stored_rw(rough, name, VK::boolean, false);
  for (const char* name : {"X", "Y", "Distance"}) stored_rw(rough, name, VK::r8, 0.0);
}

void register_gabarit() {
  member_table("ksDocument2D").method("ksGetObjGabaritRect", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 2, 2);
    std::int32_t reference = ctx.int_arg(args, 0);
    auto rect = std::dynamic_pointer_cast<ParamStruct>(ctx.node_arg(args, 1));
    if (!rect || rect->kind != 15) ctx.fail(com::E_INVALIDARG_, "a rectangle structure is expected", 1);
    auto d = static_cast<Api5DocumentNode&>(ctx.self).document();
    auto node = d && reference > 0 ? find_by_reference(*d, reference) : nullptr;
    if (!node) return com::Variant::i4(0);
    auto gabarit = stored_gabarit(*node).value_or(Gabarit{});
    if (gabarit.size() != 4) gabarit = {0.0, 0.0, 0.0, 0.0};
    fill_rect(*rect, gabarit[0], gabarit[1], gabarit[2], gabarit[3]);
    return com::Variant::i4(1);
  });
}

}  // namespace

void register_drawing_members() {
  register_views_collection();
  register_base_members();
  register_view_members();
  register_text_objects();
  register_document_objects();
  register_gabarit();
}

}  // namespace kompas_sim
