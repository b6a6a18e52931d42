// The annotation objects of views (roughness signs, tolerances with their
// frames, datums, axis lines, centre markers, cut lines, view pointers, remote
// elements, broken and wave lines), the ISymbols2DContainer collections, the
// branches of leaders, roughness signs and tolerances, the base members of
// these objects, the cut, break and association members of views, view
// variables, and ksDocument2D.ksGetShelfPoint.
#include <cmath>

#include "platform/kompas_sim/annotation_objects.hpp"
#include "platform/kompas_sim/handle.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/members.hpp"
#include "platform/kompas_sim/members/annotation_members.hpp"
#include "platform/kompas_sim/members/collection.hpp"
#include "platform/kompas_sim/members/registry.hpp"
#include "platform/kompas_sim/model.hpp"
#include "platform/kompas_sim/roots.hpp"

namespace kompas_sim {

namespace annotation {

using json = nlohmann::json;

// The cast is unchecked, so call this only for a node known to be an AnnotationNode. In tables
// shared with other node kinds, the ownership test has to come first.
AnnotationNode& self(Ctx& ctx) { return static_cast<AnnotationNode&>(ctx.self); }

// An interface without a spec registers nothing. Lines and texts are looked up by name at each
// call, so an object lacking one of them answers VT_NULL instead of failing.
void register_spec(const std::string& interface_name, const std::set<std::string>& read_only) {
  const auto* spec = interface_spec(interface_name);
  if (!spec) return;
  auto& t = member_table(interface_name);
  // A scalar listed in read_only is registered without a setter but keeps its default and stays
  // readable.
  for (const auto& m : spec->scalars) t.stored(m.name, m.kind, m.default_value, !read_only.count(m.name));
  for (const auto& name : spec->lines) {
    t.prop(name, [name](Ctx& ctx) {
      auto& lines = self(ctx).lines;
      auto it = lines.find(name);
      return it == lines.end() ? com::Variant::null() : ctx.obj(it->second);
    });
  }
  for (const auto& name : spec->texts) {
    t.prop(name, [name](Ctx& ctx) {
      auto& texts = self(ctx).texts;
      auto it = texts.find(name);
      return it == texts.end() ? com::Variant::null() : ctx.obj(it->second);
    });
  }
}

// The reply is shaped under the key "interface.member", for example "ICutViewParam.GetCutParams",
// so a member returning out-values should go through here instead of building its array directly.
com::Variant tuple(Ctx& ctx, std::vector<com::Variant> values) {
  return ctx.instance.faults().shaped_reply(ctx.self, ctx.interface_name + "." + ctx.member, std::move(values));
}

// With fixed = 1 and three slots, only 1 or 4 arguments pass. Types are compared exactly and
// nothing is converted, so an integer in a real slot is a mismatch.
void out_slots(Ctx& ctx, const com::Args& args, std::size_t fixed, std::initializer_list<ValueKind> slots) {
  if (args.size() != fixed && args.size() != fixed + slots.size())
    ctx.fail(com::DISP_E_BADPARAMCOUNT_, "wrong number of arguments (" + std::to_string(args.size()) + ")");
  std::size_t index = fixed;
  // When the out-slots are omitted, index already equals args.size() and the loop body never runs.
  // The count check above also keeps kind from running past the end of slots.
  for (auto kind = slots.begin(); index < args.size(); ++index, ++kind) {
    const auto& value = args[index];
    if (value.is_empty()) continue;
    bool fits = false;
    switch (*kind) {
      case ValueKind::r8: fits = value.type() == com::VarType::r8; break;
      case ValueKind::i4: fits = value.type() == com::VarType::i4; break;
      case ValueKind::boolean: fits = value.type() == com::VarType::boolean; break;
      case ValueKind::string: fits = value.type() == com::VarType::bstr; break;
      // Kinds without a case of their own accept a value of whatever type.
      default: fits = true; break;
    }
    if (!fits) ctx.fail(com::DISP_E_TYPEMISMATCH_, "an out-argument of another kind", static_cast<int>(index));
  }
}

// Returns a position ready for a zero-based container. With an index base of 1 and count 3, index
// 1 gives 0 and index 3 gives 2, while 0 and 4 fail.
std::size_t bounded(Ctx& ctx, const com::Args& args, std::size_t count) {
  if (args.empty()) ctx.fail(com::DISP_E_BADPARAMCOUNT_, "an index is expected");
  std::int64_t index = ctx.int_arg(args, 0);
  // Subtracting in 64 bits keeps an index at the lower end of the 32-bit range from overflowing
  // before the range test.
  std::int64_t position = index - ctx.instance.faults().index_base(ctx.self, ctx.interface_name, ctx.member);
  if (position < 0 || position >= static_cast<std::int64_t>(count))
    ctx.fail(com::DISP_E_BADINDEX_, "index " + std::to_string(index) + " outside 0.." + std::to_string(count), 0);
  return static_cast<std::size_t>(position);
}

// Callers pass json() when the id is absent. That is not an integer, so it ends as VT_NULL, just
// like an id that no object in the document has.
com::Variant object_or_null(Ctx& ctx, const json& id) {
  if (!id.is_number_integer()) return com::Variant::null();
  auto node = object_by_id(ctx.self.owner_document(), id.get<std::int64_t>());
  return node ? ctx.obj(node) : com::Variant::null();
}

// Anything but an array gives an empty VT_ARRAY, so a client can read its length without a null
// test. Integers in the JSON are widened to reals.
com::Variant reals(const json& values) {
  std::vector<com::Variant> out;
  if (values.is_array()) {
    for (const auto& v : values) out.push_back(com::Variant::r8(v.get<double>()));
  }
  return com::Variant(std::move(out));
}

}  // namespace annotation

namespace {

using json = nlohmann::json;
using annotation::self;
using VK = ValueKind;

// ---- members of tables that other node kinds share -------------------------

using Owns = bool (*)(const Node&);

bool owns_annotation(const Node& node) { return is_annotation(node); }
// Tests the kind as well as the type, because other annotations are AnnotationNodes too but must
// not answer for a tolerance's frame.
bool owns_tolerance(const Node& node) {
  auto* a = dynamic_cast<const AnnotationNode*>(&node);
  return a && a->kind == AnnotationKind::tolerance;
}
bool owns_frame_cell(const Node& node) { return dynamic_cast<const FrameCellNode*>(&node) != nullptr; }

// Makes the member look undeclared for this node, although the table has an entry for the kinds
// that own it.
[[noreturn]] void not_here(Ctx& ctx) { ctx.fail(com::DISP_E_UNKNOWNNAME_, "unknown name '" + ctx.member + "'"); }

// Adds a property to a table that other kinds also fill: the owned nodes
// answer `mine`; any other node the member registered before, else `fallback`.
void share_prop(MemberTable& t, const std::string& name, Owns owns, Getter mine, Getter fallback = {},
                ValueKind kind = VK::any, Setter mine_set = {}, Setter fallback_set = {}) {
  // The earlier accessors have to be copied out now: prop and prop_rw below overwrite the very
  // entry that before points to.
  const Member* before = t.find(name);
  Getter other = before ? before->getter : fallback;
  // An earlier registration wins as a whole. If it had no setter, fallback_set is ignored and the
  // property stays read-only for the other nodes.
  Setter other_set = before ? before->setter : fallback_set;
  // An earlier put kind is kept, since the older setter expects values converted to it. The new
  // setter must therefore cope with that kind too.
  if (before && before->put_kind != VK::any) kind = before->put_kind;
  Getter getter = [owns, mine, other](Ctx& ctx) {
    if (owns(ctx.self)) return mine(ctx);
    if (!other) not_here(ctx);
    return other(ctx);
  };
  // With no setter on either side, the property is declared read-only in the table itself rather
  // than refusing puts node by node.
  if (!mine_set && !other_set) {
    t.prop(name, getter);
    return;
  }
  // Once one side can write, the table shows a writable property for all nodes, so the choice
  // between writing and refusing has to be made here, per node.
  Setter setter = [owns, mine_set, other_set](Ctx& ctx, const com::Variant& value) {
    const Setter& s = owns(ctx.self) ? mine_set : other_set;
    if (!s) ctx.fail(com::DISP_E_MEMBERNOTFOUND_, "is read-only");
    s(ctx, value);
  };
  t.prop_rw(name, kind, getter, setter);
}

// Works like share_prop: the earlier method is copied before its entry is replaced, and fallback
// counts only when the name was not registered before.
void share_method(MemberTable& t, const std::string& name, Owns owns, Method mine, Method fallback = {}) {
  const Member* before = t.find(name);
  Method other = before ? before->method : fallback;
  t.method(name, [owns, mine, other](Ctx& ctx, const com::Args& args) {
    if (owns(ctx.self)) return mine(ctx, args);
    if (!other) not_here(ctx);
    return other(ctx, args);
  });
}

// Stores what it is given without checking it, so the put kind passed to share_prop decides what
// type ends up in props.
Setter store_as(const std::string& name) {
  return [name](Ctx& ctx, const com::Variant& value) {
    ctx.self.props[name] = json_of(value);
    ctx.changed();
  };
}

// Reads like a MemberTable::stored getter but records no StoredDefault, so stored_default() does
// not learn of the member from here.
Getter stored_or(const std::string& name, ValueKind kind, json value) {
  return [name, kind, value](Ctx& ctx) { return variant_of(stored_value(ctx.self, name, value), kind); };
}

// Most members here pass the same accessor as both mine and fallback. Annotations then always use
// it, and other drawing objects use it only where their own registration supplied nothing.
void register_base_members() {
  auto& t = member_table("IDrawingObject");
  Getter reference = [](Ctx& ctx) { return com::Variant::i4(ctx.self.reference); };
  share_prop(t, "Reference", owns_annotation, reference, reference);
  share_prop(
      t, "DrawingObjectType", owns_annotation, [](Ctx& ctx) { return com::Variant::i4(self(ctx).drawing_object_type); },
      stored_or("DrawingObjectType", VK::i4, 0));
  // Without a stored value, an annotation's type is 10000 plus its drawing object type, so a
  // drawing object type of 5 reads as 10005. A put replaces this derived value with a stored one.
  share_prop(
      t, "Type", owns_annotation,
      [](Ctx& ctx) { return com::Variant::i4(self(ctx).props.value("Type", 10000 + self(ctx).drawing_object_type)); },
      [](Ctx& ctx) {
        if (dynamic_cast<ViewNode*>(&ctx.self)) return com::Variant::i4(ctx.self.props.value("ViewType", 0));
        return com::Variant::i4(ctx.self.props.value("Type", 0));
      },
      VK::i4, store_as("Type"), store_as("Type"));
  Getter zero = [](Ctx&) { return com::Variant::i4(0); };
  share_prop(t, "DrawingObjectParamType", owns_annotation, zero, zero);
  share_prop(t, "LayerNumber", owns_annotation, stored_or("LayerNumber", VK::i4, 0),
             stored_or("LayerNumber", VK::i4, 0), VK::i4, store_as("LayerNumber"), store_as("LayerNumber"));
  Getter no = [](Ctx&) { return com::Variant(false); };
  share_prop(t, "Temp", owns_annotation, no, no);
  // There is no setter, so a client cannot change it, yet a value placed in props still overrides
  // the default of true.
  share_prop(t, "Valid", owns_annotation, stored_or("Valid", VK::boolean, true), stored_or("Valid", VK::boolean, true));
  share_prop(t, "AutoSorted", owns_annotation, stored_or("AutoSorted", VK::boolean, false),
             stored_or("AutoSorted", VK::boolean, false), VK::boolean, store_as("AutoSorted"), store_as("AutoSorted"));
  // Only checks that there are no arguments and reports success. Puts have already taken effect by
  // then, and Update itself does not mark the document changed.
  Method update = [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    return com::Variant(true);
  };
  share_method(t, "Update", owns_annotation, update, update);

  auto& t1 = member_table("IDrawingObject1");
  Getter id = [](Ctx& ctx) { return com::Variant::i4(static_cast<std::int32_t>(ctx.self.persistent_id)); };
  share_prop(t1, "Id", owns_annotation, id, id);
}

// ---- collections of views ---------------------------------------------------

class AnnotationCollection : public CollectionNode {
 public:
  // The node's interface name is "I" plus the collection name, which must match the table name
  // built in register_collections or its members would not be found.
  AnnotationCollection(Instance* instance, const ViewPtr& view, AnnotationKind kind)
      : CollectionNode(instance, {"I" + kind_info(kind).collection}), view(view), kind(kind) {}
  // Weak, so that a client holding on to a collection does not keep its view alive.
  // with_collection checks it on every call.
  std::weak_ptr<ViewNode> view;
  AnnotationKind kind;
};

template <class F>
com::Variant with_collection(Ctx& ctx, F f) {
  auto& c = static_cast<AnnotationCollection&>(ctx.self);
  auto view = c.view.lock();
  if (!view) ctx.fail(com::RPC_E_DISCONNECTED_, "the view is gone");
  // The items are gathered anew for each call, so a collection fetched earlier sees objects added
  // or removed since. The list is local, so f must finish its work with the CollectionView before
  // returning.
  auto items = annotations_of(*view, c.kind);
  CollectionView v(ctx, items, kind_info(c.kind).collection);
  // A collection's faults are named by its view.
  v.fault = ctx.instance.faults().collection_fault(*view, kind_info(c.kind).collection);
  return f(v);
}

// For each annotation kind, adds a property to the container interface that returns the
// collection, then fills the collection's own table. The closures on that table capture nothing,
// because the kind is read from the collection node.
void register_collections() {
  for (const auto& info : annotation_kinds()) {
    AnnotationKind kind = info.kind;
    member_table(info.container).prop(info.collection, [kind](Ctx& ctx) {
      // The cast is unchecked: a node answering the container interface has to be a ViewNode.
      auto view = std::static_pointer_cast<ViewNode>(ctx.self.shared_from_this());
      // Each read of the property builds a new collection node. It holds only the view and the
      // kind, so nothing is lost when it is dropped.
      auto node = std::make_shared<AnnotationCollection>(&ctx.instance, view, kind);
      // The new node is given the view's document as owner, so that code asking a node for its
      // owner_document works on collections too.
      node->set_owner(view->owner_document());
      return ctx.obj(node);
    });
    auto& t = member_table("I" + info.collection);
    t.prop("Count", [](Ctx& ctx) { return with_collection(ctx, [](CollectionView& v) { return v.count(); }); });
    t.method(info.accessor, [](Ctx& ctx, const com::Args& args) {
      return with_collection(ctx, [&](CollectionView& v) { return v.item(args); });
    });
    t.method("_NewEnum", [](Ctx& ctx, const com::Args& args) {
      return with_collection(ctx, [&](CollectionView& v) { return v.enumerate(args); });
    });
  }
}

// ---- branches ---------------------------------------------------------------

const json& branch_at(Ctx& ctx, const com::Args& args) {
  // Takes exactly the branch index. bounded has already rejected a position outside the branches
  // when branch() is called, and callers use the returned reference only within their own call.
  ctx.arg_count(args, 1, 1);
  auto& node = self(ctx);
  return node.branch(annotation::bounded(ctx, args, node.branches.size()));
}

void register_branches() {
  annotation::register_spec("IBranchs");
  auto& t = member_table("IBranchs");
  t.prop("BranchCount",
         [](Ctx& ctx) { return com::Variant::i4(static_cast<std::int32_t>(self(ctx).branches.size())); });
  // A branch with no stored coordinate reads as 0.0; only a bad index fails.
  t.method("BranchX",
           [](Ctx& ctx, const com::Args& args) { return com::Variant::r8(branch_at(ctx, args).value("X", 0.0)); });
  t.method("BranchY",
           [](Ctx& ctx, const com::Args& args) { return com::Variant::r8(branch_at(ctx, args).value("Y", 0.0)); });
  // Points are stored flat as x, y pairs, hence the division: six numbers are three points.
  // BranchPoints returns the same flat array, twice as long as this count.
  t.method("BranchPointsCount", [](Ctx& ctx, const com::Args& args) {
    const auto& b = branch_at(ctx, args);
    return com::Variant::i4(static_cast<std::int32_t>(b.contains("points") ? b.at("points").size() / 2 : 0));
  });
  t.method("BranchPoints", [](Ctx& ctx, const com::Args& args) {
    const auto& b = branch_at(ctx, args);
    return annotation::reals(b.value("points", json::array()));
  });
}

// A per-branch member read with the index rules of its interface.
Method branch_member(const std::string& name, ValueKind kind, json default_value) {
  // The closure may be registered on several interfaces. The index base is looked up at call time
  // from the interface and member in ctx, so the same code follows each interface's own rule.
  return [name, kind, default_value](Ctx& ctx, const com::Args& args) {
    return variant_of(branch_at(ctx, args).value(name, default_value), kind);
  };
}

// ---- roughness, tolerances, datums, axes, centre markers, cut lines ---------

void register_rough() {
  annotation::register_spec("IRough");
  annotation::register_spec("IRoughParams");
  auto& t = member_table("IRough");
  // base_objects holds a persistent id, not a pointer. If the base object no longer resolves in
  // the document, the property reads VT_NULL.
  t.prop("BaseObject",
         [](Ctx& ctx) { return annotation::object_or_null(ctx, self(ctx).base_objects.value("base_object", json())); });
  t.method("BranchArrowType", branch_member("ArrowType", VK::i4, 2));
  t.method("BranchArrowInside", branch_member("ArrowInside", VK::boolean, false));
}

FrameCellNode& cell_self(Ctx& ctx) { return static_cast<FrameCellNode&>(ctx.self); }

void register_tolerance() {
  annotation::register_spec("ITolerance");
  annotation::register_spec("IToleranceParam");
  auto& t = member_table("ITolerance");
  t.method("BranchPos", branch_member("BranchPos", VK::i4, 0));
  // ToleranceArrowType is an integer and ArrowType a boolean. They are stored under separate keys,
  // so neither is derived from the other.
  t.method("ToleranceArrowType", branch_member("ToleranceArrowType", VK::i4, 1));
  t.method("ArrowType", branch_member("ArrowType", VK::boolean, false));
  // The frame is the tolerance itself, answering ITable.
  member_table("IToleranceParam").prop("Table", [](Ctx& ctx) { return ctx.obj(ctx.self.shared_from_this()); });

  auto& table = member_table("ITable");
  // No fallback is given for the frame members, so a node that is not a tolerance gets an
  // unknown-name failure unless ITable already had the member when this ran.
  share_prop(table, "RowsCount", owns_tolerance, [](Ctx& ctx) { return com::Variant::i4(self(ctx).frame_rows); });
  share_prop(table, "ColumnsCount", owns_tolerance, [](Ctx& ctx) { return com::Variant::i4(self(ctx).frame_columns); });
  share_method(table, "CellById", owns_tolerance, [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    // The argument is a cell id, not a position, so no index base applies. An id without a cell
    // gives VT_NULL rather than a bad-index failure.
    auto cell = self(ctx).cell_covering(ctx.int_arg(args, 0));
    return cell ? ctx.obj(cell) : com::Variant::null();
  });

  // Frame cells are nodes of a separate type and need their own ownership test; self() must not be
  // used on them, cell_self takes its place.
  auto& cell = member_table("ITableCell");
  share_prop(cell, "CellID", owns_frame_cell, [](Ctx& ctx) { return com::Variant::i4(cell_self(ctx).id); });
  share_prop(cell, "Row", owns_frame_cell, [](Ctx& ctx) { return com::Variant::i4(cell_self(ctx).row); });
  share_prop(cell, "Column", owns_frame_cell, [](Ctx& ctx) { return com::Variant::i4(cell_self(ctx).column); });
  share_prop(cell, "Text", owns_frame_cell, [](Ctx& ctx) { return ctx.obj(cell_self(ctx).text); });
  share_prop(cell, "Reference", owns_frame_cell, [](Ctx& ctx) { return com::Variant::i4(ctx.self.reference); });
}

void register_datum_and_lines() {
  annotation::register_spec("IBase");
  member_table("IBase").prop("BaseObject", [](Ctx& ctx) {
    return annotation::object_or_null(ctx, self(ctx).base_objects.value("base_object", json()));
  });
  annotation::register_spec("IAxisLine");
  annotation::register_spec("IAxisLineParam");
  annotation::register_spec("ICentreMarker");
  member_table("ICentreMarker").prop("BaseObject", [](Ctx& ctx) {
    return annotation::object_or_null(ctx, self(ctx).base_objects.value("base_object", json()));
  });
  annotation::register_spec("ICutLine");
  // Returned as one flat list x0, y0, x1, y1, so two points come back as four reals. A cut line
  // without stored points gives an empty array.
  member_table("ICutLine").prop("Points", [](Ctx& ctx) {
    return annotation::reals(self(ctx).geometry.value("points", json::array()));
  });
  // These interfaces have no computed members of their own here, so their specs are enough;
  // ICutUnitMarking gets its stroke members just below.
  for (const char* iface : {"IViewPointer", "IRemoteElement", "IBrokenLine", "IWaveLine", "IBuildingAxis", "IMark",
                            "IUnitMarking", "ICutUnitMarking", "IUnitNumber", "IBrace", "IMultiTextLeader"})
    annotation::register_spec(iface);
  // The strokes of a cut unit marking are its stored branches.
  auto& strokes = member_table("ICutUnitMarking");
  strokes.prop("StrokeCount",
               [](Ctx& ctx) { return com::Variant::i4(static_cast<std::int32_t>(self(ctx).branches.size())); });
  // Strokes go through branch_member, so they share the bounds check and index base handling of
  // branches, and a key missing from a stroke reads as its default.
  strokes.method("Stroke", branch_member("Stroke", VK::i4, 0));
  strokes.method("StrokeX", branch_member("X", VK::r8, 0.0));
  strokes.method("StrokeY", branch_member("Y", VK::r8, 0.0));
}

// ---- views: cuts, breaks, association, variables ---------------------------

ViewNode& view_self(Ctx& ctx) { return static_cast<ViewNode&>(ctx.self); }

// Returns a reference, so the empty case needs a static array that outlives the call. Otherwise
// the reference points into details and holds only until that entry is changed.
const json& view_list(Ctx& ctx, const char* key) {
  static const json empty = json::array();
  auto& details = view_self(ctx).details;
  auto it = details.find(key);
  return it == details.end() ? empty : *it;
}

// The argument count and slot types are checked before the index, so a call wrong in both ways
// reports the count or type failure.
const json& cut_at(Ctx& ctx, const com::Args& args, std::size_t fixed, std::initializer_list<ValueKind> slots) {
  annotation::out_slots(ctx, args, fixed, slots);
  const auto& cuts = view_list(ctx, "cuts");
  return cuts.at(annotation::bounded(ctx, args, cuts.size()));
}

const json& break_at(Ctx& ctx, const com::Args& args, std::initializer_list<ValueKind> slots) {
  annotation::out_slots(ctx, args, 1, slots);
  const auto& breaks = view_list(ctx, "breaks");
  return breaks.at(annotation::bounded(ctx, args, breaks.size()));
}

// Lets a short or missing list stand for zeros: with [4.5] stored, position 0 gives 4.5 and
// position 1 gives 0.0.
double real_at(const json& values, std::size_t i) {
  return values.is_array() && i < values.size() ? values.at(i).get<double>() : 0.0;
}

void register_view_params() {
  auto& cut = member_table("ICutViewParam");
  cut.prop("CutsCount",
           [](Ctx& ctx) { return com::Variant::i4(static_cast<std::int32_t>(view_list(ctx, "cuts").size())); });
  cut.method("GetCutParams", [](Ctx& ctx, const com::Args& args) {
    // Four values answer three out-slots because the first one, the contour object or VT_NULL, is
    // the method's result. GetCutPlanePosition puts a true flag in that place instead.
    const auto& c = cut_at(ctx, args, 1, {VK::string, VK::i4, VK::boolean});
    return annotation::tuple(
        ctx, {annotation::object_or_null(ctx, c.value("contour", json())), com::Variant(c.value("name", std::string())),
              com::Variant::i4(c.value("number", 0)), com::Variant(c.value("model_cut", false))});
  });
  cut.method("GetCutPlanePosition", [](Ctx& ctx, const com::Args& args) {
    const auto& c = cut_at(ctx, args, 1, {VK::r8, VK::r8});
    const auto plane = c.value("plane", json::array());
    return annotation::tuple(
        ctx, {com::Variant(true), com::Variant::r8(real_at(plane, 0)), com::Variant::r8(real_at(plane, 1))});
  });
  cut.method("LocalCut", [](Ctx& ctx, const com::Args& args) {
    // With an empty slot list, the only accepted call has exactly one argument, the cut index.
    const auto& c = cut_at(ctx, args, 1, {});
    return com::Variant(c.value("LocalCut", false));
  });

  auto& brk = member_table("IBreakViewParam");
  // This flag lives in the view's props, whereas the breaks themselves are read from its details.
  brk.stored("BreaksVisible", VK::boolean, true);
  brk.prop("BreaksCount",
           [](Ctx& ctx) { return com::Variant::i4(static_cast<std::int32_t>(view_list(ctx, "breaks").size())); });
  brk.method("GetBreakLinePosition", [](Ctx& ctx, const com::Args& args) {
    const auto& b = break_at(ctx, args, {VK::r8, VK::r8, VK::r8, VK::r8});
    const auto p = b.value("position", json::array());
    return annotation::tuple(ctx, {com::Variant(true), com::Variant::r8(real_at(p, 0)), com::Variant::r8(real_at(p, 1)),
                                   com::Variant::r8(real_at(p, 2)), com::Variant::r8(real_at(p, 3))});
  });
  brk.method("GetBreakLineParams", [](Ctx& ctx, const com::Args& args) {
    const auto& b = break_at(ctx, args, {VK::r8, VK::r8, VK::i4, VK::r8, VK::r8});
    // Parameters are a keyed object, unlike the positional list in GetBreakLinePosition, so each
    // one missing falls back to its own default.
    const auto p = b.value("params", json::object());
    return annotation::tuple(
        ctx, {com::Variant(true), com::Variant::r8(p.value("angle", 0.0)), com::Variant::r8(p.value("clearance", 0.0)),
              com::Variant::i4(p.value("line_type", 0)), com::Variant::r8(p.value("amplitude", 0.0)),
              com::Variant::r8(p.value("max_amplitude", 0.0))});
  });

  auto& assoc = member_table("IAssociationView");
  struct AssocMember {
    const char* name;
    ValueKind kind;
    json value;
  };
  for (const auto& m :
       {AssocMember{"Section", VK::boolean, false}, AssocMember{"Local", VK::boolean, false},
        AssocMember{"BreakLinesVisible", VK::boolean, true}, AssocMember{"BreakLinesStyle", VK::i4, 0}}) {
    // The closures outlive this loop and its temporary list, so they need copies of the name, kind
    // and default, not references to m.
    std::string name = m.name;
    ValueKind kind = m.kind;
    json value = m.value;
    assoc.prop_rw(
        name, kind,
        [name, kind, value](Ctx& ctx) {
          // A view with no association entry reads the defaults, and reading does not create the
          // entry.
          const auto& a = view_self(ctx).details.value("association", json::object());
          return variant_of(a.value(name, value), kind);
        },
        [name](Ctx& ctx, const com::Variant& v) {
          // Operator[] creates the association object on the first put, leaving the other members
          // at their defaults.
          view_self(ctx).details["association"][name] = json_of(v);
          ctx.changed();
        });
  }
  // Gives 0 when the view has no association or the key is absent; the callers below treat 0 as no
  // link.
  auto association_value = [](Ctx& ctx, const char* key) {
    return view_self(ctx).details.value("association", json::object()).value(key, 0);
  };
  assoc.prop("BaseView", [association_value](Ctx& ctx) {
    const int number = association_value(ctx, "base_view");
    auto* document = ctx.self.owner_document();
    auto views = document ? views_of(*document) : nullptr;
    if (number == 0 || !views) return com::Variant::null();
    for (const auto& view : views->items) {
      // The base view is found by its Number within the same document. The view itself is skipped,
      // so a view whose own number equals base_view does not become its own base.
      if (view.get() != &ctx.self && view->props.value("Number", 0) == number) return ctx.obj(view);
    }
    return com::Variant::null();
  });
  assoc.prop("BaseObject", [association_value](Ctx& ctx) {
    const int id = association_value(ctx, "base_object");
    return id == 0 ? com::Variant::null() : annotation::object_or_null(ctx, json(id));
  });
  // IView1.BaseObject: the object an associative view shows, null for any other view.
  member_table("IView1").prop("BaseObject", [association_value](Ctx& ctx) {
    const int id = association_value(ctx, "base_object");
    return id == 0 ? com::Variant::null() : annotation::object_or_null(ctx, json(id));
  });
}

// The variable bound to an object of the view, or null.
com::Variant bound_variable(Ctx& ctx, const ViewNode& view, const Node* object) {
  // An id of 0 counts as having no id. Without this test, such an object would match a variable
  // whose object_id is also 0.
  if (!object || object->persistent_id == 0) return com::Variant::null();
  for (const auto& v : variables_of(view)) {
    if (static_cast<const VariableNode&>(*v).object_id == object->persistent_id) return ctx.obj(v);
  }
  return com::Variant::null();
}

const Node* view_object_by_reference(const ViewNode& view, std::int32_t reference) {
  // Zero and negative values are never taken for references, so variable_method goes on to treat
  // them as indices.
  if (reference <= 0) return nullptr;
  for (const auto& [key, list] : view.objects) {
    // Variables are kept in the same map as the drawing objects. Skipping them ensures that a
    // reference names an object a variable can be bound to, not a variable.
    if (key == "variables") continue;
    for (const auto& node : list) {
      if (node->reference == reference && node->alive()) return node.get();
    }
  }
  return nullptr;
}

// Accepts an object, a reference or an index. An object or reference leads to the variable bound
// to it, VT_NULL if there is none; an index selects from the view's list.
Method variable_method() {
  return [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    const auto& view = view_self(ctx);
    const auto& arg = args[0];
    if (arg.is_dispatch()) {
      auto node = node_of(arg.as_dispatch());
      // The object must belong to this view. One from another view or another server gives VT_NULL
      // rather than a failure.
      bool here = false;
      for (const auto& [key, list] : view.objects) {
        for (const auto& n : list) here = here || n == node;
      }
      return here ? bound_variable(ctx, view, node.get()) : com::Variant::null();
    }
    std::int32_t value = ctx.int_arg(args, 0);
    // References are tried before indices. With two variables, the argument 1 selects the second
    // one only if no live object of the view has reference 1. The index is zero-based and does not
    // go through bounded.
    if (const auto* object = view_object_by_reference(view, value)) return bound_variable(ctx, view, object);
    auto variables = variables_of(view);
    if (value < 0 || static_cast<std::size_t>(value) >= variables.size())
      ctx.fail(com::DISP_E_BADINDEX_, "no variable " + std::to_string(value), 0);
    return ctx.obj(variables[static_cast<std::size_t>(value)]);
  };
}

bool owns_view(const Node& node) { return dynamic_cast<const ViewNode*>(&node) != nullptr; }

void register_variables() {
  share_method(member_table("IView"), "Variable", owns_view, variable_method());
  share_prop(member_table("IView"), "VariablesCount", owns_view,
             [](Ctx& ctx) { return com::Variant::i4(static_cast<std::int32_t>(variables_of(view_self(ctx)).size())); });
  // The array keeps the order of variables_of, so position i here is the variable that Variable(i)
  // returns when i is taken as an index.
  share_prop(member_table("IView"), "Variables", owns_view, [](Ctx& ctx) {
    std::vector<com::Variant> out;
    for (const auto& variable : variables_of(view_self(ctx))) out.push_back(ctx.obj(variable));
    return com::Variant(std::move(out));
  });
  auto& t = member_table("IVariable7");
  t.prop("Reference", [](Ctx& ctx) { return com::Variant::i4(ctx.self.reference); });
  struct VarMember {
    const char* name;
    ValueKind kind;
    json value;
  };
  for (const auto& m :
       {VarMember{"VariableID", VK::i4, 0}, VarMember{"Name", VK::string, ""}, VarMember{"DisplayName", VK::string, ""},
        VarMember{"Expression", VK::string, ""}, VarMember{"Value", VK::r8, 0.0}, VarMember{"Note", VK::string, ""},
        VarMember{"ParameterNote", VK::string, ""}, VarMember{"ReadOnly", VK::boolean, false},
        VarMember{"External", VK::boolean, false}, VarMember{"Information", VK::boolean, false},
        VarMember{"ToleranceOn", VK::boolean, false}, VarMember{"Tolerance", VK::string, ""},
        VarMember{"HasTolerance", VK::boolean, false}, VarMember{"DeviationOn", VK::boolean, false},
        VarMember{"DeviationType", VK::i4, 0}, VarMember{"HighDeviation", VK::r8, 0.0},
        VarMember{"LowDeviation", VK::r8, 0.0}, VarMember{"Rectangle", VK::boolean, false}}) {
    // Each member is a plain stored value, so putting one does not recompute another: a new
    // Expression leaves Value as it was.
    t.stored(m.name, m.kind, m.value);
  }
}

// ---- API5 -------------------------------------------------------------------

void register_shelf_point() {
  member_table("ksDocument2D").method("ksGetShelfPoint", [](Ctx& ctx, const com::Args& args) {
    annotation::out_slots(ctx, args, 2, {VK::r8, VK::r8, VK::i4});
    std::int32_t reference = ctx.int_arg(args, 0);
    std::int32_t index = ctx.int_arg(args, 1);
    // Stricter than out_slots, which would let VT_EMPTY through here: when the slots are passed,
    // the last must be a 32-bit integer holding exactly -2.
    if (args.size() == 5 && !(args[4].type() == com::VarType::i4 && args[4].as_i4() == -2))
      ctx.fail(com::E_INVALIDARG_, "the last argument must be -2", 4);
    auto document = static_cast<Api5DocumentNode&>(ctx.self).document();
    AnnotationPtr object = document ? annotation_by_reference(*document, reference) : nullptr;
    // An unknown reference, an object that is not a dimension and a dimension without shelf points
    // all become an empty list, and share the failure reply below.
    json points =
        object && object->info().dimension() ? object->geometry.value("shelf_points", json::array()) : json::array();
    // Both coordinates must exist. With four numbers stored, index 1 needs position 3 and passes,
    // while index 2 needs position 5 and returns the result 0 with zero coordinates instead of
    // raising an error. Negative values are tested first because the cast would turn them into
    // huge ones.
    if (index < 0 || static_cast<std::size_t>(index) * 2 + 1 >= points.size())
      return annotation::tuple(ctx, {com::Variant::i4(0), com::Variant::r8(0.0), com::Variant::r8(0.0)});
    auto i = static_cast<std::size_t>(index) * 2;
    return annotation::tuple(ctx, {com::Variant::i4(1), com::Variant::r8(points[i].get<double>()),
                                   com::Variant::r8(points[i + 1].get<double>())});
  });
}

}  // namespace

// Order matters for tables shared with other node kinds: their own versions of a shared member
// must be registered before this runs. share_prop and share_method can only wrap what is already
// there, and a later plain declaration of the same name would replace the wrapper and cut
// annotations off.
void register_annotation_members() {
  register_dimension_members();
  register_leader_members();
  register_base_members();
  register_collections();
  register_branches();
  register_rough();
  register_tolerance();
  register_datum_and_lines();
  register_view_params();
  register_variables();
  register_shelf_point();
}

}  // namespace kompas_sim
