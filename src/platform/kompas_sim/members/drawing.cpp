// Drawings: the views collection (IKompasDocument2D.ViewsAndLayersManager),
// views (IView, IView1, IDrawingContainer, ISymbols2DContainer.DrawingTables,
// IViewDesignation), the base members of drawing objects, free texts, tables
// and cells, the technical requirements, the unspecified roughness, and
// ksDocument2D.ksGetObjGabaritRect.
#include <cmath>
#include <numbers>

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

// Code after the check dereferences the pointer, so ctx.fail has to leave the function; the same
// pattern is used by the other helpers here.
DocumentModel& document(Ctx& ctx) {
  auto* d = ctx.self.owner_document();
  if (!d) ctx.fail(com::E_FAIL_, "the object belongs to no document");
  return *d;
}

// Members are looked up by interface name, so the node behind the call may be of another class.
// That case gets the same "unknown name" error as a member that does not exist.
ViewNode& view_self(Ctx& ctx) {
  auto* view = dynamic_cast<ViewNode*>(&ctx.self);
  if (!view) ctx.fail(com::DISP_E_UNKNOWNNAME_, "unknown name '" + ctx.member + "'");
  return *view;
}

// The counterpart of view_self for the other node classes: a node that is not a T is reported as
// an unknown name, not as an internal error.
template <class T>
T& self_as(Ctx& ctx) {
  auto* node = dynamic_cast<T*>(&ctx.self);
  if (!node) ctx.fail(com::DISP_E_UNKNOWNNAME_, "unknown name '" + ctx.member + "'");
  return *node;
}

// The system view is recognised by its position: it is the first item of the document's views,
// compared by address. Reordering that list would change which view gets the default system name
// and receives the fragment texts. A view without a document, or a document without views, gives
// false.
bool is_system_view(const ViewNode& view) {
  auto* d = view.owner_document();
  auto views = d ? views_of(*d) : nullptr;
  return views && !views->items.empty() && views->items.front().get() == &view;
}

// The value goes into props as it came; the declared kind is applied when stored_or reads it back.
// The document is marked changed even when the new value equals the old one. The name is captured
// by value because the setter outlives the registration call.
Setter store(const std::string& name) {
  return [name](Ctx& ctx, const com::Variant& value) {
    ctx.self.props[name] = json_of(value);
    ctx.changed();
  };
}

// Name, kind and fallback are copied into the getter, which is called long after the registering
// function has returned.
Getter stored_or(const std::string& name, VK kind, json fallback) {
  return [name, kind, fallback](Ctx& ctx) { return variant_of(stored_value(ctx.self, name, fallback), kind); };
}

// ---- the views collection ---------------------------------------------------

template <class F>
com::Variant with_views(Ctx& ctx, F f) {
  // Builds a new CollectionView for one call and hands it to f, so views added or removed between
  // two calls are seen by the next one. A document without a views part acts as an empty
  // collection. The view object is local, so f must not keep a reference to it.
  auto& d = document(ctx);
  auto views = views_of(d);
  auto items = views ? as_nodes(views->items) : std::vector<NodePtr>{};
  CollectionView v(ctx, items, "Views");
  // Faults of this collection are looked up by the document, while with_objects looks them up by
  // the view.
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

// The view holding a free text, or null.
ViewNode* view_of_text(const DrawingTextNode& text) {
  auto* d = text.owner_document();
  auto views = d ? views_of(*d) : nullptr;
  if (!views) return nullptr;
  for (auto& view : views->items) {
    // Identity is the node's address, not its id, so a copy of a text is not found.
    for (const auto& node : drawing_texts_of(*view)) {
      if (node.get() == &text) return view.get();
    }
  }
  return nullptr;
}

// A free text that the program created or changed takes, on Update(), the
// gabarit from the sheet point of its X, Y to that point plus its Width, Height.
void update_text_gabarit(DrawingTextNode& text) {
  // A loaded text that still equals its loaded state keeps the gabarit it came with. A created
  // text is recomputed on each Update(), since it has no earlier gabarit to preserve.
  if (!text.created && drawing_text_state(text) == text.loaded_state) return;
  auto* view = view_of_text(text);
  if (!view) return;
  const double x = text.props.value("X", 0.0), y = text.props.value("Y", 0.0);
  const double vx = view->props.value("X", 0.0), vy = view->props.value("Y", 0.0);
  const double s = view->props.value("Scale", 1.0);
  const double a = view->props.value("Angle", 0.0) * std::numbers::pi / 180.0;
  // Rotates by the view's angle, scales, then shifts by the view's origin. With the view at (100,
  // 50), scale 2, angle 90 and the text at (10, 0), cos is 0 and sin is 1, so the sheet point is
  // (100, 70).
  const double px = vx + s * (x * std::cos(a) - y * std::sin(a));
  const double py = vy + s * (x * std::sin(a) + y * std::cos(a));
  // Width and height are added as they are, without the view's scale or angle, so the box stays
  // parallel to the sheet axes. From the point (100, 70) a text 30 wide and 5 high gives {100, 70,
  // 130, 75}.
  text.gabarit = {px, py, px + drawing_text_width(text), py + drawing_text_height(text)};
}

// For texts and tables the node's class decides and a stored DrawingObjectType is ignored; other
// nodes answer with the stored number, or 0 when there is none.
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
        // Views answer with their ViewType and never reach the 10000 rule below.
        if (dynamic_cast<ViewNode*>(&ctx.self)) return com::Variant::i4(ctx.self.props.value("ViewType", 0));
        int type = drawing_object_type(ctx.self);
        // A stored Type wins. Without one the value is derived from the object type, so type 4
        // gives 10004, while an unknown type 0 stays 0 instead of becoming 10000.
        return com::Variant::i4(ctx.self.props.value("Type", type ? 10000 + type : 0));
      },
      store("Type"));
  t.prop("DrawingObjectParamType", [](Ctx&) { return com::Variant::i4(0); });
  t.prop_rw("LayerNumber", VK::i4, stored_or("LayerNumber", VK::i4, 0), store("LayerNumber"));
  t.prop("Temp", [](Ctx&) { return com::Variant(false); });
  t.prop("Valid", stored_or("Valid", VK::boolean, true));
  // Only free texts have work to do here; for other objects the call checks that it got no
  // arguments and answers true.
  t.method("Update", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    if (auto* text = dynamic_cast<DrawingTextNode*>(&ctx.self)) update_text_gabarit(*text);
    return com::Variant(true);
  });
}

// ---- views ------------------------------------------------------------------

// A new drawing text of a view, as DrawingTexts.Add() makes it: one empty
// line, no items, alignment 0, style 1, every member at its default.
NodePtr add_drawing_text(Ctx& ctx, ViewNode& view) {
  // The document comes from the called object's owner, so the collection node on which Add() runs
  // must have its owner set; register_view_collection_members does that.
  auto& d = document(ctx);
  auto text = std::make_shared<DrawingTextNode>(&ctx.instance);
  text->set_owner(&d);
  // This flag makes update_text_gabarit compute the box although the text has no loaded state to
  // differ from.
  text->created = true;
  // Two identities are given: the persistent id comes from the document and is what links and
  // captions store, while the reference comes from the instance and is what API5 calls pass.
  text->persistent_id = d.take_id();
  text->reference = ctx.instance.next_reference();
  auto line = new_line(&ctx.instance, &d);
  // The line needs its way back to the text, which is set by hand here because link_parents is not
  // called on this path.
  line->text = text;
  text->lines.push_back(line);
  // Indexing creates the list when the view has had no free text so far.
  view.objects["drawing_texts"].push_back(text);
  ctx.changed();
  return text;
}

// Links of the views' free texts to a deleted object lose their target and keep their value.
void forget_link_target(Views& views, std::int64_t id) {
  // An object with id 0 cannot be told apart by id, so no link is touched for it.
  if (id == 0) return;
  for (auto& view : views.items) {
    for (auto& node : drawing_texts_of(*view)) {
      for (auto& line : static_cast<DrawingTextNode&>(*node).lines) {
        for (auto& item : line->items) {
          // A link without a target yields a null here, which never equals the id, so it is
          // skipped. Just the target key is erased; the rest of the link and the item's text stay.
          if (item->link.is_object() && item->link.value("target", json()) == json(id)) item->link.erase("target");
        }
      }
    }
  }
}

// Removes a free text from its view; false when no view of the document holds it.
bool delete_drawing_text(DocumentModel& d, const Node& text) {
  // Searches the views in order and stops at the first match. The caller marks the document
  // changed, because this function does not.
  auto views = views_of(d);
  if (!views) return false;
  for (auto& view : views->items) {
    auto it = view->objects.find("drawing_texts");
    if (it == view->objects.end()) continue;
    auto& list = it->second;
    for (auto node = list.begin(); node != list.end(); ++node) {
      if (node->get() != &text) continue;
      // The id is copied before the erase: the list may hold the last owning pointer, and then
      // neither the iterator nor `text` could be read afterwards.
      const auto id = (*node)->persistent_id;
      (*node)->kill();
      // Erasing invalidates the loop's iterator, so the function has to return from this branch
      // and not continue the loop.
      list.erase(node);
      // Runs after the removal, so the walk over the views' texts no longer meets the deleted one.
      forget_link_target(*views, id);
      return true;
    }
  }
  return false;
}

// The member name is also the key in props, for reading and writing alike. Renaming a member
// therefore changes where its value is stored.
void stored_rw(MemberTable& t, const std::string& name, VK kind, json fallback) {
  t.prop_rw(name, kind, stored_or(name, kind, std::move(fallback)), store(name));
}

std::size_t object_count(const ViewNode& view) {
  std::size_t n = 0;
  for (const auto& [key, list] : view.objects) {
    // Variables are kept in the same map but are not drawing objects. A view with 3 drawing texts,
    // 2 tables and 5 variables counts 5.
    if (key != "variables") n += list.size();
  }
  return n;
}

// [true, x', y'] of the view's transform (to the sheet, or back).
com::Variant transform(Ctx& ctx, const com::Args& args, bool to_sheet) {
  // The point may come alone or with two out-arguments after it. Those are checked for kind but
  // not written: the result travels in the reply array.
  if (args.size() != 2 && args.size() != 4)
    ctx.fail(com::DISP_E_BADPARAMCOUNT_, "wrong number of arguments (" + std::to_string(args.size()) + ")");
  for (std::size_t i = 2; i < args.size(); ++i) {
    // An out-argument may be empty or already a double; anything else is rejected with its index,
    // so the caller learns which of the two is wrong.
    if (!args[i].is_empty() && args[i].type() != com::VarType::r8)
      ctx.fail(com::DISP_E_TYPEMISMATCH_, "an out-argument of another kind", static_cast<int>(i));
  }
  double x = ctx.real_arg(args, 0), y = ctx.real_arg(args, 1);
  auto& view = view_self(ctx);
  double vx = view.props.value("X", 0.0), vy = view.props.value("Y", 0.0);
  double s = view.props.value("Scale", 1.0);
  // The angle is stored in degrees, the trigonometric functions take radians.
  double a = view.props.value("Angle", 0.0) * std::numbers::pi / 180.0;
  double ox = 0.0, oy = 0.0;
  if (to_sheet) {
    ox = vx + s * (x * std::cos(a) - y * std::sin(a));
    oy = vy + s * (x * std::sin(a) + y * std::cos(a));
  } else {
    // The inverse undoes the steps in reverse order: shift, scale, then rotation by the opposite
    // angle. For a view at (100, 50), scale 2, angle 90, the sheet point (100, 70) gives dx 0, dy
    // 10 and so (10, 0). Both branches must change together, or a round trip no longer returns the
    // same point.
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
      : CollectionNode(instance, {interface_name}),
        view(view),
        key(std::move(key)),
        collection(std::move(collection)) {}
  // Weak, so a collection that a program still holds does not keep its view alive; users lock it
  // and fail with RPC_E_DISCONNECTED when the view is gone.
  std::weak_ptr<ViewNode> view;
  // The key selects the list inside ViewNode::objects, while `collection` is the public name given
  // to CollectionView and used to look up faults.
  std::string key;
  std::string collection;
};

template <class F>
com::Variant with_objects(Ctx& ctx, F f) {
  // The static cast relies on the interface being carried by ViewObjectsNode alone. Giving another
  // node class one of these collection interfaces would break it.
  auto& c = static_cast<ViewObjectsNode&>(ctx.self);
  auto view = c.view.lock();
  if (!view) ctx.fail(com::RPC_E_DISCONNECTED_, "the view is gone");
  auto it = view->objects.find(c.key);
  // The list is copied for the call, and a view without that key gives an empty collection. Using
  // find instead of indexing keeps a mere read from adding an empty list to the view.
  auto items = it == view->objects.end() ? std::vector<NodePtr>{} : it->second;
  CollectionView v(ctx, items, c.collection);
  // A collection's faults are named by its view.
  v.fault = ctx.instance.faults().collection_fault(*view, c.collection);
  return f(v);
}

// Registers both ends: the property on the container that makes the collection node, and the
// members of that node's own interface. All parameters end up captured by value, since the lambdas
// outlive the strings.
void register_view_collection_members(MemberTable& container, const std::string& collection,
                                      const std::string& accessor, const std::string& key) {
  // The interface name is derived from the collection name: "DrawingTexts" gives "IDrawingTexts".
  // Members added elsewhere, such as Add, must use the same name to land in the same table.
  const std::string iface = "I" + collection;
  container.prop(collection, [iface, key, collection](Ctx& ctx) {
    // view_self has already checked the class; the cast just recovers shared ownership, from which
    // the node takes its weak pointer.
    auto view = std::static_pointer_cast<ViewNode>(view_self(ctx).shared_from_this());
    auto node = std::make_shared<ViewObjectsNode>(&ctx.instance, iface, view, key, collection);
    // Without an owner, document(ctx) would fail for calls made on the collection, Add() among
    // them.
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

// Recomputes the hyperlinks of the views' free texts, only those whose target is
// `target` when one is given; a changed value marks the document changed.
void recompute_free_text_links(DocumentModel& d, const Node* target) {
  auto views = views_of(d);
  if (!views) return;
  bool changed = false;
  for (auto& view : views->items) {
    for (auto& node : drawing_texts_of(*view)) {
      for (auto& line : static_cast<DrawingTextNode&>(*node).lines) {
        for (auto& item : line->items) {
          if (target) {
            auto linked = link_target(*item);
            // With a target given, links that resolve to nothing are skipped along with those to
            // other objects. With null, each item goes to recompute_link without this filter.
            if (!linked || linked->node.get() != target) continue;
          }
          // The call stands before `changed` on purpose: the other way round, || would stop
          // evaluating it after the first change and leave the later links stale.
          changed = recompute_link(*item) || changed;
        }
      }
    }
  }
  if (changed) d.mark_changed();
}

void register_view_members() {
  auto& t = member_table("IView");
  stored_rw(t, "Number", VK::i4, 0);
  t.prop_rw(
      "Name", VK::string,
      [](Ctx& ctx) {
        // The name default depends on the view's position: an unnamed system view shows the
        // Russian name for it, any other unnamed view an empty string. The default is not written
        // to props.
        auto& view = view_self(ctx);
        return com::Variant(view.props.value("Name", is_system_view(view) ? "Системный вид" : ""));
      },
      store("Name"));
  stored_rw(t, "Visible", VK::boolean, true);
  for (const char* name : {"X", "Y", "Angle"}) stored_rw(t, name, VK::r8, 0.0);
  // The default 1.0 must match the fallback in transform and update_text_gabarit, which read the
  // same key directly from props.
  stored_rw(t, "Scale", VK::r8, 1.0);
  stored_rw(t, "Comment", VK::string, "");
  stored_rw(t, "Color", VK::i4, 0);
  for (const char* name : {"Current", "Background"}) stored_rw(t, name, VK::boolean, false);
  stored_rw(t, "ViewType", VK::i4, 0);
  t.prop("ObjectCount",
         [](Ctx& ctx) { return com::Variant::i4(static_cast<std::int32_t>(object_count(view_self(ctx)))); });
  // Update() recomputes the links whose target is this view (a caption after a rename).
  t.method("Update", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto& view = view_self(ctx);
    if (auto* d = view.owner_document()) recompute_free_text_links(*d, &view);
    return com::Variant(true);
  });

  auto& t1 = member_table("IView1");
  t1.method("TransformPointToSheet", [](Ctx& ctx, const com::Args& args) { return transform(ctx, args, true); });
  t1.method("TransformPointFromSheet", [](Ctx& ctx, const com::Args& args) { return transform(ctx, args, false); });

  register_view_collection_members(member_table("IDrawingContainer"), "DrawingTexts", "DrawingText", "drawing_texts");
  // Only the texts collection gets an Add here; DrawingTables is registered below without one.
  member_table("IDrawingTexts").method("Add", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto view = static_cast<ViewObjectsNode&>(ctx.self).view.lock();
    if (!view) ctx.fail(com::RPC_E_DISCONNECTED_, "the view is gone");
    return ctx.obj(add_drawing_text(ctx, *view));
  });
  register_view_collection_members(member_table("ISymbols2DContainer"), "DrawingTables", "DrawingTable", "tables");

  auto& d = member_table("IViewDesignation");
  d.prop("DrawingText", [](Ctx& ctx) {
    auto& view = view_self(ctx);
    // value() returns a copy, or an empty object when the view has no designation, so what follows
    // reads a snapshot and adds nothing to details.
    const auto& designation = view.details.value("designation", json::object());
    if (!designation.contains("caption")) return com::Variant::null();
    for (const auto& text : drawing_texts_of(view)) {
      // The caption is stored as a persistent id and is looked for among this view's own texts. A
      // killed text, or an id that matches none, ends in null.
      if (text->persistent_id == designation.at("caption") && text->alive()) return ctx.obj(text);
    }
    return com::Variant::null();
  });
  d.prop("RefObject", [](Ctx& ctx) {
    auto& view = view_self(ctx);
    const auto& designation = view.details.value("designation", json::object());
    // A value stored by a program under "RefObject" is a reference and is returned as it is; it
    // takes precedence over "ref_object".
    if (designation.contains("RefObject")) return com::Variant::i4(designation.at("RefObject").get<std::int32_t>());
    if (!designation.contains("ref_object")) return com::Variant::i4(0);
    // "ref_object" holds a persistent id, which has to be translated into the reference the object
    // has in this session. An object that cannot be found gives 0.
    auto target = find_object(view.owner_document(), designation.at("ref_object").get<std::int64_t>());
    return com::Variant::i4(target ? target->node->reference : 0);
  });
  // These members live in details under "designation", not in props, so stored_rw cannot serve
  // them. The table is captured by reference by this outer lambda alone, which is used just within
  // the function; the stored getter and setter hold copies.
  auto designation_member = [&d](const std::string& name, VK kind, json fallback) {
    d.prop_rw(
        name, kind,
        [name, kind, fallback](Ctx& ctx) {
          return variant_of(view_self(ctx).details.value("designation", json::object()).value(name, fallback), kind);
        },
        [name](Ctx& ctx, const com::Variant& value) {
          // Indexing creates the designation object on the first write; reading never does.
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
  // No setter: the height follows from the text's content on each read.
  t.prop("Height", [](Ctx& ctx) { return com::Variant::r8(drawing_text_height(self_as<DrawingTextNode>(ctx))); });
  t.method("Delete", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    // When no view holds the text, the answer is false and the document is not marked changed.
    if (!delete_drawing_text(document(ctx), self_as<DrawingTextNode>(ctx))) return com::Variant(false);
    ctx.changed();
    return com::Variant(true);
  });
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
    // A position without a cell raises DISP_E_BADINDEX, reported against the first argument
    // whichever of the two was out of range.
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

  // ICellFormat: members/table_ranges.cpp, with the ranges.
}

// ---- technical requirements and unspecified roughness -------------------------

TechnicalDemandNode& demand_self(Ctx& ctx) { return self_as<TechnicalDemandNode>(ctx); }

// Only the plain space is a break point; a tab or a no-break space keeps its neighbours together.
bool is_blank_point(char32_t c) { return c == U' '; }

// Splits `line` at its last blank before `width` code points, when that blank
// lies inside a literal item: the rest goes to a continuation line that copies
// the line's members, whose first item does not start a paragraph.
TextLinePtr wrap_line(TextNode& text, TextLineNode& line, int width) {
  // Lengths are code points of the rendered line, not bytes, so a Cyrillic letter counts as one
  // although it takes two bytes in UTF-8.
  const auto shown = to_u32(render_line(line));
  if (static_cast<int>(shown.size()) <= width) return nullptr;
  std::size_t cut = std::u32string::npos;
  // Keeps the last blank whose index is below the width. For "ab cd ef" and width 6 the blanks are
  // at 2 and 5, so the cut is 5: "ab cd" stays and "ef" moves on. The blank itself is dropped.
  for (std::size_t i = 0; i < shown.size() && static_cast<int>(i) < width; ++i) {
    if (is_blank_point(shown[i])) cut = i;
  }
  // A line without a usable blank stays longer than the width. A cut at 0 is refused because it
  // would leave an empty line behind.
  if (cut == std::u32string::npos || cut == 0) return nullptr;
  std::size_t offset = 0;
  for (std::size_t k = 0; k < line.items.size(); ++k) {
    auto& item = line.items[k];
    const auto rendered = to_u32(render_item(*item));
    // Finds the item that contains the cut; `offset` is the rendered length of the items before
    // it. With items "ab " and "cd ef" and a cut at 5, the first is passed with offset 3 and the
    // second is split at 2 into "cd" and "ef".
    if (cut >= offset + rendered.size()) {
      offset += rendered.size();
      continue;
    }
    if (item->item_type() != 0) return nullptr;
    const auto own = to_u32(item->str());
    // The position is measured in the rendered text but applied to the stored string, so a literal
    // item has to render exactly as its Str.
    const std::size_t at = cut - offset;
    auto continuation = copy_line_members(line);
    continuation->set_owner(line.owner_document());
    auto rest = new_item(text.instance(), line.owner_document(), 0, from_u32(own.substr(at + 1)), false);
    // The copied props still hold the uncut Str, so Str and NewLine are set after this line. In
    // the other order the continuation would repeat the whole item.
    rest->props = item->props;
    rest->font = item->font;
    rest->props["Str"] = from_u32(own.substr(at + 1));
    rest->props["NewLine"] = false;
    item->props["Str"] = from_u32(own.substr(0, at));
    continuation->items.push_back(rest);
    // The items after the split move over as the same nodes, not as copies. They must be appended
    // before the resize drops them from the original line.
    for (std::size_t m = k + 1; m < line.items.size(); ++m) continuation->items.push_back(line.items[m]);
    line.items.resize(k + 1);
    return continuation;
  }
  return nullptr;
}

// The re-flow of ITechnicalDemand.Update(); true when it changed the text.
bool reflow_technical_demand(TextNode& text, std::optional<int> width, bool trailing_line) {
  bool changed = false;
  if (width && *width > 0) {
    // The size is read anew on each pass and a continuation is inserted right behind its line, so
    // it is examined next. With width 4, "ab cd ef" becomes "ab" and "cd ef", then "cd" and "ef".
    // The loop ends because each continuation is shorter than the line it came from.
    for (std::size_t i = 0; i < text.lines.size(); ++i) {
      if (auto continuation = wrap_line(text, *text.lines[i], *width)) {
        text.lines.insert(text.lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, continuation);
        changed = true;
      }
    }
  }
  // The check for a last line that is already empty keeps repeated updates from adding one empty
  // line after another.
  if (trailing_line && !text.lines.empty() && !render_line(*text.lines.back()).empty()) {
    auto& last = *text.lines.back();
    auto line = copy_line_members(last);
    line->set_owner(last.owner_document());
    auto item = new_item(text.instance(), last.owner_document(), 0, "", false);
    // An empty item has no text to show its font, so it takes the effective font of the last
    // line's first item; text typed there then continues in the same style.
    if (!last.items.empty()) item->font = effective_font(*last.items.front());
    line->items.push_back(item);
    text.lines.push_back(line);
    changed = true;
  }
  // Lines and items have moved, so the links to their parents are rebuilt once at the end, and not
  // at all when nothing changed.
  if (changed) link_parents(std::static_pointer_cast<TextNode>(text.shared_from_this()));
  return changed;
}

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
  // While the demand is not created, each read returns a new node that nothing else holds, so
  // lines added to it do not reach the stored text.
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
    auto& d = document(ctx);
    // Both switches are settings of the simulated instance for this document: without a wrap width
    // no line is split, and without the second one no empty line is added. The document is marked
    // changed just when the text really changed, so a second Update() with nothing left to wrap
    // leaves it untouched.
    if (demand.text && reflow_technical_demand(*demand.text, ctx.instance.faults().tt_wrap_width(d),
                                               ctx.instance.faults().tt_trailing_empty_line_on(d)))
      ctx.changed();
    return com::Variant(true);
  });

  auto& rough = member_table("ISpecRough");
  stored_rw(rough, "IsCreated", VK::boolean, false);
  // Unlike the technical demand, whose Text is a node with lines, the roughness text is a plain
  // string.
  stored_rw(rough, "Text", VK::string, "");
  stored_rw(rough, "SignType", VK::i4, 0);
  for (const char* name : {"AddSign", "Crossed", "AutoPlacement"}) stored_rw(rough, name, VK::boolean, false);
  for (const char* name : {"X", "Y", "Distance"}) stored_rw(rough, name, VK::r8, 0.0);
}

// ksDeleteObj (free texts) and ksExistObj (every live drawing object and view;
// the document's own reference is no object).
void register_api5_objects() {
  auto& t = member_table("ksDocument2D");
  t.method("ksDeleteObj", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    std::int32_t reference = ctx.int_arg(args, 0);
    auto d = static_cast<Api5DocumentNode&>(ctx.self).document();
    // `node` shares ownership, which keeps the text valid while delete_drawing_text takes it out
    // of its view.
    auto node = d && reference > 0 ? find_by_reference(*d, reference) : nullptr;
    // A table, a view or an unknown reference gives 0 and nothing is removed.
    if (!node || !dynamic_cast<DrawingTextNode*>(node.get()) || !delete_drawing_text(*d, *node))
      return com::Variant::i4(0);
    d->mark_changed();
    return com::Variant::i4(1);
  });
  t.method("ksExistObj", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    std::int32_t reference = ctx.int_arg(args, 0);
    auto d = static_cast<Api5DocumentNode&>(ctx.self).document();
    if (!d || reference <= 0 || reference == d->reference) return com::Variant::i4(0);
    auto node = find_by_reference(*d, reference);
    // Being found is not enough: a node that was killed but can still be reached answers 0.
    return com::Variant::i4(node && node->alive() ? 1 : 0);
  });
}

// RedrawDocument(0 | 4) recomputes the hyperlinks of the views' free texts.
void register_redraw() {
  member_table("IKompasDocument1").method("RedrawDocument", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    std::int32_t mode = ctx.int_arg(args, 0);
    // Other modes are accepted and answer true without touching the links.
    if (mode != 0 && mode != 4) return com::Variant(true);
    recompute_free_text_links(document(ctx), nullptr);
    return com::Variant(true);
  });
}

void register_gabarit() {
  member_table("ksDocument2D").method("ksGetObjGabaritRect", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 2, 2);
    std::int32_t reference = ctx.int_arg(args, 0);
    auto rect = std::dynamic_pointer_cast<ParamStruct>(ctx.node_arg(args, 1));
    // Anything but a rectangle structure is a caller error and fails the call, whereas an unknown
    // object below just answers 0.
    if (!rect || rect->kind != 15) ctx.fail(com::E_INVALIDARG_, "a rectangle structure is expected", 1);
    auto d = static_cast<Api5DocumentNode&>(ctx.self).document();
    auto node = d && reference > 0 ? find_by_reference(*d, reference) : nullptr;
    if (!node) return com::Variant::i4(0);
    // An object without a stored gabarit, or with one that does not have four numbers, still
    // answers 1 and gives a rectangle of zeros. The structure is left untouched when the object is
    // not found.
    auto gabarit = stored_gabarit(*node).value_or(Gabarit{});
    if (gabarit.size() != 4) gabarit = {0.0, 0.0, 0.0, 0.0};
    fill_rect(*rect, gabarit[0], gabarit[1], gabarit[2], gabarit[3]);
    return com::Variant::i4(1);
  });
}

}  // namespace

// Several functions add to the same table: ksDocument2D is extended by register_gabarit,
// register_api5_objects and also register_fragment_members, so check all of them before adding a
// method name there.
void register_drawing_members() {
  register_views_collection();
  register_base_members();
  register_view_members();
  register_text_objects();
  register_document_objects();
  register_gabarit();
  register_api5_objects();
  register_redraw();
}

}  // namespace kompas_sim
