// Specification rows through API7 (descriptions' Objects and BaseObjects, row
// faces, columns, items, style, tuning, sections, attachments) and the API5
// specification view (ksSpcDocument, ksSpecification).
#include <algorithm>

#include "platform/kompas_sim/api5_text.hpp"
#include "platform/kompas_sim/catalogue.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/members.hpp"
#include "platform/kompas_sim/members/collection.hpp"
#include "platform/kompas_sim/members/registry.hpp"
#include "platform/kompas_sim/members/specification_lists.hpp"
#include "platform/kompas_sim/roots.hpp"
#include "platform/kompas_sim/specification_rows.hpp"

namespace kompas_sim {

namespace {

using json = nlohmann::json;
using Lister = std::function<std::vector<NodePtr>()>;

// A collection whose members are listed afresh on every access; faults are
// looked up on `owner` under `name`.
class ListNode : public CollectionNode {
 public:
  // Both the owner and the name may matter later: the name selects the fault to apply, and the
  // owner is what list_owner returns to members defined elsewhere.
  ListNode(Instance* instance, const std::string& interface_name, NodePtr owner, std::string name, Lister lister)
      : CollectionNode(instance, {interface_name}),
        owner_node(std::move(owner)),
        name(std::move(name)),
        list(std::move(lister)) {
    // The collection takes its document from the owner; without an owner it belongs to no
    // document.
    set_owner(owner_node ? owner_node->owner_document() : nullptr);
  }
  // A shared pointer, so the owner lives at least as long as a client holds the collection.
  NodePtr owner_node;
  std::string name;
  // Runs on each Count, Item and _NewEnum, long after the property call that made it. It must
  // therefore own what it captures and must not hold a reference to that call's Ctx.
  Lister list;
};

// The tuning of a description.
class TuningNode : public Node {
 public:
  // The node holds no settings of its own. A new one is made for each read of SpecificationTuning,
  // and they all work on the tuning stored in the same description.
  TuningNode(Instance* instance, std::shared_ptr<DescriptionNode> owner)
      : Node(instance, {"ISpecificationTuning"}), description(std::move(owner)) {
    // This reads the member because the parameter has been moved from by now. The description must
    // not be null.
    set_owner(description->owner_document());
  }
  std::shared_ptr<DescriptionNode> description;
};

// A section or subsection: a snapshot of the style's list (no description)
// or of a description's tuning, whose names and subsections it stores back.
class SectionNode : public Node {
 public:
  // The document is not set here, even when a description is given; whoever makes a section node
  // calls set_owner itself.
  SectionNode(Instance* instance, std::shared_ptr<DescriptionNode> owner, int parent_section)
      : Node(instance, {"ISpecificationSection"}), description(std::move(owner)), section_number(parent_section) {}
  // Null marks a section of the style. Renaming then fails, Subsections is empty and adding a
  // subsection answers null.
  std::shared_ptr<DescriptionNode> description;
  int section_number;  // for a subsection the number of its section, else 0
};

// The tuning's stored sections, made from the style's on first change.
json& stored_sections(DescriptionNode& description) {
  if (!description.tuning.is_object()) description.tuning = json::object();
  // The copy is made once. From then on the stored list is returned as it is, with the names and
  // subsections that were changed in it.
  if (!description.tuning.contains("sections")) {
    json list_of = json::array();
    for (const auto& s : tuning_sections(description)) {
      json subs = json::array();
      for (const auto& [n, name] : s.subsections) subs.push_back({{"Number", n}, {"Name", name}});
      list_of.push_back({{"Number", s.number}, {"Name", s.name}, {"subsections", subs}});
    }
    description.tuning["sections"] = list_of;
  }
  // The reference points into the description's tuning, so a change is stored at once; it must not
  // be kept once the tuning or its list is replaced.
  return description.tuning["sections"];
}

// Looking a section up already counts as a change: stored_sections copies the style's sections
// into the tuning if they are not there yet. Null means that no section has this number.
json* stored_section(DescriptionNode& description, int number) {
  for (auto& s : stored_sections(description)) {
    if (s.value("Number", 0) == number) {
      // Callers index "subsections" and append to it without a test, so a stored section that
      // lacks the list gets an empty one first.
      if (!s.contains("subsections")) s["subsections"] = json::array();
      return &s;
    }
  }
  return nullptr;
}

// The section is looked up first, so null can mean that either the section or the subsection is
// missing. Subsection numbers need to be unique only within their section.
json* stored_subsection(DescriptionNode& description, int section, int number) {
  auto* parent = stored_section(description, section);
  if (!parent) return nullptr;
  for (auto& sub : (*parent)["subsections"]) {
    if (sub.value("Number", 0) == number) return &sub;
  }
  return nullptr;
}

void register_list(const std::string& interface_name) {
  auto& t = member_table(interface_name);
  // Shared by the three members below: it lists the items, attaches the fault set for this
  // collection and hands the view to the caller's function. The items must stay in scope while
  // that function runs.
  auto view = [](Ctx& ctx, auto&& use) {
    auto& self = static_cast<ListNode&>(ctx.self);
    auto items = self.list();
    CollectionView v(ctx, items, self.name);
    // Faults are looked up on the owner; a collection without one is looked up as itself.
    v.fault = ctx.instance.faults().collection_fault(self.owner_node ? *self.owner_node : ctx.self, self.name);
    return use(v);
  };
  // The helper is captured by value, because these functions are called long after register_list
  // has returned.
  t.prop("Count", [view](Ctx& ctx) { return view(ctx, [](CollectionView& v) { return v.count(); }); });
  t.method("Item", [view](Ctx& ctx, const com::Args& args) {
    return view(ctx, [&](CollectionView& v) { return v.item(args); });
  });
  t.method("_NewEnum", [view](Ctx& ctx, const com::Args& args) {
    return view(ctx, [&](CollectionView& v) { return v.enumerate(args); });
  });
}

// The object being asked becomes the owner of the new collection. Each call makes a new node, so
// two reads of the same property give different collection objects over the same data.
com::Variant list(Ctx& ctx, const std::string& interface_name, const std::string& name, Lister lister) {
  return ctx.obj(
      std::make_shared<ListNode>(&ctx.instance, interface_name, ctx.self.shared_from_this(), name, std::move(lister)));
}

// A plain node with stored members (sections, subsections, styles).
NodePtr plain_node(Ctx& ctx, const std::string& interface_name, json props) {
  auto node = std::make_shared<Node>(&ctx.instance, std::vector<std::string>{interface_name});
  node->set_owner(ctx.self.owner_document());
  // The values are handed over once; a later change at their source does not reach this node.
  node->props = std::move(props);
  return node;
}

// These short casts are unchecked: each one fits only members of the interface whose nodes have
// that type.
DescriptionNode& description(Ctx& ctx) { return static_cast<DescriptionNode&>(ctx.self); }
RowFaceNode& face(Ctx& ctx) { return static_cast<RowFaceNode&>(ctx.self); }
SpecRow& row(Ctx& ctx) {
  auto content = face(ctx).content();
  // A face can outlive its row, so both the content and the face itself are tested. The returned
  // reference does not keep the row alive; members that need it after the call hold content()
  // instead.
  if (!content || !ctx.self.alive()) ctx.fail(com::E_FAIL_, "the row was deleted");
  return *content;
}
SpecColumnNode& column(Ctx& ctx) { return static_cast<SpecColumnNode&>(ctx.self); }

// The row that holds a column.
SpecRowPtr row_of_column(Ctx& ctx) {
  // The search goes through all descriptions and compares addresses, so its cost grows with the
  // number of columns in the document. Null means that the column is in no row any more, and
  // callers have to allow for that.
  auto* d = ctx.self.owner_document();
  auto descriptions = d ? descriptions_of(*d) : nullptr;
  if (!descriptions) return nullptr;
  for (const auto& description : descriptions->items) {
    for (const auto& r : rows_of(*description).rows) {
      for (const auto& c : r->columns) {
        if (c.get() == &ctx.self) return r;
      }
    }
    // Section headers are kept apart from the rows but have columns too. Without this second
    // search a header's column would show no text and answer 0 as its number.
    for (const auto& [section, header] : rows_of(*description).headers) {
      for (const auto& c : header->columns) {
        if (c.get() == &ctx.self) return header;
      }
    }
  }
  return nullptr;
}

// A row member stored in the shared content, read and written through either face.
void row_member(MemberTable& t, const std::string& name, ValueKind kind, json fallback, bool writable) {
  Getter get = [name, kind, fallback](Ctx& ctx) {
    const auto& props = row(ctx).props;
    // Nothing is written on a read: a value that was never put stays absent from the row and reads
    // as the fallback.
    auto it = props.find(name);
    return variant_of(it == props.end() ? fallback : *it, kind);
  };
  if (!writable) {
    t.prop(name, get);
    return;
  }
  t.prop_rw(name, kind, get, [name, kind](Ctx& ctx, const com::Variant& value) {
    row(ctx).props[name] = convert_put(value, kind, ctx.interface_name + "." + name);
    ctx.changed();
  });
}

std::vector<NodePtr> attachment_nodes(const std::vector<AttachmentPtr>& items) { return as_nodes(items); }

}  // namespace

NodePtr list_owner(const Node& list) {
  // Any node may be passed in, so the cast is checked. The result is also null for a collection
  // that was made without an owner.
  const auto* self = dynamic_cast<const ListNode*>(&list);
  return self ? self->owner_node : nullptr;
}

namespace {

void register_description_members() {
  auto& d = member_table("ISpecificationDescription");
  d.prop("SpecificationDocumentName",
         [](Ctx& ctx) { return com::Variant(ctx.self.props.value("SpecificationDocumentName", std::string())); });
  d.prop("ShowOnSheet", [](Ctx& ctx) { return com::Variant(ctx.self.props.value("ShowOnSheet", true)); });
  d.prop_rw(
      "PerformanceCount", ValueKind::i4,
      [](Ctx& ctx) { return com::Variant::i4(ctx.self.props.value("PerformanceCount", 1)); },
      [](Ctx& ctx, const com::Variant& value) {
        // The count starts at 1 and cannot go below it; a refused put leaves the old value in
        // place.
        if (value.as_i4() < 1) ctx.fail(com::E_INVALIDARG_, "PerformanceCount must be at least 1", 0);
        ctx.self.props["PerformanceCount"] = value.as_i4();
        ctx.changed();
      });
  d.prop("Objects", [](Ctx& ctx) {
    // The list function keeps the description by shared pointer, because it runs after this call
    // and its Ctx have ended. BaseObjects and CommentObjects do the same.
    auto self = std::static_pointer_cast<DescriptionNode>(ctx.self.shared_from_this());
    return list(ctx, "ISpecificationObjects", "Objects", [self] { return display_objects(*self); });
  });
  d.prop("BaseObjects", [](Ctx& ctx) {
    auto self = std::static_pointer_cast<DescriptionNode>(ctx.self.shared_from_this());
    return list(ctx, "ISpecificationBaseObjects", "BaseObjects", [self] { return model_objects(*self); });
  });
  d.prop("CommentObjects", [](Ctx& ctx) {
    auto self = std::static_pointer_cast<DescriptionNode>(ctx.self.shared_from_this());
    return list(ctx, "ISpecificationCommentObjects", "CommentObjects", [self] { return comment_objects(*self); });
  });
  d.method("CompareStyleWithLibStyle", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto& self = description(ctx);
    bool resolves = ctx.instance.catalogue().specification_style(self.applied_library, self.applied_style);
    // The answer is 0 only if the applied style is found in the catalogue and the description's
    // copy of it is unchanged. Either failing gives -1, so the caller cannot tell the two cases
    // apart.
    return com::Variant::i4(resolves && !self.style_copy_changed ? 0 : -1);
  });
  d.prop("SpecificationStyle", [](Ctx& ctx) {
    auto& self = description(ctx);
    // This is a snapshot of the applied pair. A style object that a client already holds does not
    // follow a later change of style; the property has to be read again.
    return ctx.obj(plain_node(ctx, "ISpecificationStyle",
                              {{"LayoutName1", self.applied_library},
                               {"LayoutName2", ""},
                               {"StyleID1", self.applied_style},
                               {"StyleID2", 0},
                               {"Variant", 0},
                               {"SectionOn", true}}));
  });
  d.prop("SpecificationTuning", [](Ctx& ctx) {
    auto owner = std::static_pointer_cast<DescriptionNode>(ctx.self.shared_from_this());
    return ctx.obj(std::make_shared<TuningNode>(&ctx.instance, owner));
  });

  // Both the style and the tuning list sections; the tuning's come with subsections.
  auto sections = [](Ctx& ctx, const std::vector<SpecSection>& list_of, std::shared_ptr<DescriptionNode> owner) {
    // The owner passed in decides what the nodes can do: with a description they can be renamed
    // and list subsections, with null they are read-only in both respects.
    std::vector<NodePtr> out;
    for (const auto& s : list_of) {
      auto node = std::make_shared<SectionNode>(&ctx.instance, owner, 0);
      node->set_owner(ctx.self.owner_document());
      node->props = json{{"Number", s.number}, {"Name", s.name}};
      out.push_back(node);
    }
    return out;
  };
  auto& style = member_table("ISpecificationStyle");
  // The lambda keeps only the pointer, which is enough because string literals last as long as the
  // program.
  for (const char* name : {"LayoutName1", "LayoutName2"})
    style.prop(name, [name](Ctx& ctx) { return com::Variant(ctx.self.props.value(name, std::string())); });
  for (const char* name : {"StyleID1", "StyleID2", "Variant"})
    style.prop(name, [name](Ctx& ctx) { return com::Variant::i4(ctx.self.props.value(name, 0)); });
  style.prop("SectionOn", [](Ctx& ctx) { return com::Variant(ctx.self.props.value("SectionOn", true)); });
  style.prop("Sections", [sections](Ctx& ctx) {
    // The style's sections are those of the standard forms.
    auto items = sections(ctx, standard_sections(), nullptr);
    // Here the nodes are made once and the same ones are returned on each access. Another read of
    // Sections makes new ones.
    return list(ctx, "ISpecificationSections", "Sections", [items] { return items; });
  });

  auto& tuning = member_table("ISpecificationTuning");
  tuning.prop("Sections", [sections](Ctx& ctx) {
    auto owner = static_cast<TuningNode&>(ctx.self).description;
    auto items = sections(ctx, tuning_sections(*owner), owner);
    // As the nodes are fixed for this collection, values put on them alone, such as Mark, last as
    // long as the nodes do and are missing from the nodes of the next Sections read.
    return list(ctx, "ISpecificationSections", "Sections", [items] { return items; });
  });
  tuning.prop_rw(
      "ShowSectionName", ValueKind::boolean,
      [](Ctx& ctx) {
        const auto& tuning_value = static_cast<TuningNode&>(ctx.self).description->tuning;
        // The test for an object comes first because value() throws on json of another type, and
        // an unset tuning need not be an object. Both an unset tuning and a missing entry read as
        // true.
        return com::Variant(!tuning_value.is_object() || tuning_value.value("ShowSectionName", true));
      },
      [](Ctx& ctx, const com::Variant& value) {
        auto& stored = static_cast<TuningNode&>(ctx.self).description->tuning;
        if (!stored.is_object()) stored = json::object();
        stored["ShowSectionName"] = value.as_bool();
        ctx.changed();
      });
  // The tuning members, stored in the description's tuning (ShowSectionName true, the rest false or 0).
  for (const char* name : tuning_flag_names()) {
    // The name pointer is used again on every later call, so the strings behind tuning_flag_names
    // have to stay valid after registration.
    tuning.prop_rw(
        name, ValueKind::boolean,
        [name](Ctx& ctx) {
          const auto& value = static_cast<TuningNode&>(ctx.self).description->tuning;
          // The order matters: value() may be called only once the tuning is known to be an
          // object.
          return com::Variant(value.is_object() && value.value(name, false));
        },
        [name](Ctx& ctx, const com::Variant& value) {
          auto& stored = static_cast<TuningNode&>(ctx.self).description->tuning;
          if (!stored.is_object()) stored = json::object();
          stored[name] = value.as_bool();
          ctx.changed();
        });
  }
  tuning.prop_rw(
      "InitialPosition", ValueKind::i4,
      [](Ctx& ctx) {
        const auto& value = static_cast<TuningNode&>(ctx.self).description->tuning;
        // Numbering starts at 1 both for an unset tuning and for one that has no such entry.
        return com::Variant::i4(value.is_object() ? value.value("InitialPosition", 1) : 1);
      },
      [](Ctx& ctx, const com::Variant& value) {
        auto& stored = static_cast<TuningNode&>(ctx.self).description->tuning;
        // The first put on an unset tuning turns it into an object. An existing object is kept,
        // since replacing it would lose the other settings and the stored sections.
        if (!stored.is_object()) stored = json::object();
        stored["InitialPosition"] = value.as_i4();
        ctx.changed();
      });
  tuning.method("Update", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    ctx.instance.record_message("ISpecificationTuning.Update");
    // The puts above have already stored their values, so what is left is to lay the pages out
    // again. A tuning without a document still answers true.
    if (auto* d = ctx.self.owner_document()) repaginate(*d);
    return com::Variant(true);
  });

  auto& section = member_table("ISpecificationSection");
  section.prop("Number", [](Ctx& ctx) { return com::Variant::i4(ctx.self.props.value("Number", 0)); });
  section.prop_rw(
      "Name", ValueKind::string, [](Ctx& ctx) { return com::Variant(ctx.self.props.value("Name", std::string())); },
      [](Ctx& ctx, const com::Variant& value) {
        auto& self = static_cast<SectionNode&>(ctx.self);
        if (!self.description) ctx.fail(com::E_FAIL_, "the style's sections cannot be renamed");
        int number = self.props.value("Number", 0);
        // A section is looked up directly, a subsection through its section. Subsection 3 of
        // section 20 has section_number 20 and Number 3, so section 20 is found first and then
        // entry 3 in its list.
        auto* stored = self.section_number == 0 ? stored_section(*self.description, number)
                                                : stored_subsection(*self.description, self.section_number, number);
        // The node is a snapshot, so its entry may have left the tuning since; the put then fails
        // and changes nothing.
        if (!stored) ctx.fail(com::E_FAIL_, "the section is no longer in the tuning");
        (*stored)["Name"] = value.as_string();
        // The getter reads the snapshot, not the tuning, so the name has to be written to both or
        // this node would go on showing the old one.
        self.props["Name"] = value.as_string();
        ctx.changed();
      });
  // Section tuning members: read from the snapshot node (false or 0); puts land on it alone.
  for (const char* name : {"FirstOnSheet", "IndependentPosition", "MarkOn", "PutPosition", "ShowDocumentCode",
                           "SubsectionOn", "UseAdditionalBlocks", "SortObjects", "AttachGeometry"})
    section.stored(name, ValueKind::boolean, false);
  section.stored("Mark", ValueKind::string, "");
  section.stored("ReserveStringCount", ValueKind::i4, 0);
  section.prop("Subsections", [](Ctx& ctx) {
    auto self = std::static_pointer_cast<SectionNode>(ctx.self.shared_from_this());
    auto* d = ctx.self.owner_document();
    // Listed afresh from the tuning, so a subsection added shows at once.
    return list(ctx, "ISpecificationSubsections", "Subsections", [self, d] {
      std::vector<NodePtr> items;
      // There are only two levels: a subsection lists no subsections, and neither does a section
      // of the style.
      if (!self->description || self->section_number != 0) return items;
      int number = self->props.value("Number", 0);
      for (const auto& s : tuning_sections(*self->description)) {
        if (s.number != number) continue;
        for (const auto& [n, name] : s.subsections) {
          // The instance comes from the section node because the Ctx of the property call is gone
          // when this runs. The section's number goes along so that a later rename can find the
          // entry.
          auto node = std::make_shared<SectionNode>(self->instance(), self->description, number);
          node->set_owner(d);
          node->props = json{{"Number", n}, {"Name", name}};
          items.push_back(node);
        }
      }
      return items;
    });
  });
  member_table("ISpecificationSubsections").method("Add", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 2, 2);
    std::string name = ctx.string_arg(args, 0);
    int number = ctx.int_arg(args, 1);
    // The new entry belongs to the section from which the collection was read. An owner that is
    // not a section of a description's tuning gives null, not a failure.
    auto section = std::dynamic_pointer_cast<SectionNode>(static_cast<ListNode&>(ctx.self).owner_node);
    if (!section || !section->description || section->section_number != 0) return com::Variant::null();
    int parent = section->props.value("Number", 0);
    auto* stored = stored_section(*section->description, parent);
    // A number already used in this section is refused with null. The stored pointer stays good
    // through the second lookup, because the first one has already created every list that the
    // second needs.
    if (!stored || stored_subsection(*section->description, parent, number)) return com::Variant::null();
    (*stored)["subsections"].push_back(json{{"Number", number}, {"Name", name}});
    ctx.changed();
    // The returned node is built like those of Subsections, so renaming it reaches the entry just
    // stored.
    auto node = std::make_shared<SectionNode>(&ctx.instance, section->description, parent);
    node->set_owner(ctx.self.owner_document());
    node->props = json{{"Number", number}, {"Name", name}};
    return ctx.obj(node);
  });
}

// The description that owns a row collection.
DescriptionNode& listed_description(Ctx& ctx) {
  auto& self = static_cast<ListNode&>(ctx.self);
  auto* owner = dynamic_cast<DescriptionNode*>(self.owner_node.get());
  // Having a document is part of the check, so the creation methods below can dereference
  // owner_document() without a test.
  if (!owner || !owner->owner_document()) ctx.fail(com::E_FAIL_, "the collection belongs to no description");
  return *owner;
}

constexpr std::int32_t CREATE_PARAM_INTERFACE = 10128;

// BaseObjects.Add, CommentObjects.Add and AddWithParam, and the creation
// parameters that IKompasDocument1.GetInterface(10128) gives.
void register_row_creation() {
  // The parameters are plain values on a node of their own and do nothing by themselves until
  // AddWithParam reads them. A value that was not put reads as zero or false.
  auto& param = member_table("ISpecificationObjectCreateParam");
  for (const char* name :
       {"Section", "Subsection", "AdditionalSection", "AdditionalBlock", "NestedSection", "NestedBlock"})
    param.stored(name, ValueKind::i4, 0);
  param.stored("AttributeNumber", ValueKind::r8, 0.0);
  param.stored("FillNameByMaterial", ValueKind::boolean, false);
  member_table("IKompasDocument1").method("GetInterface", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    auto* d = ctx.self.owner_document();
    // Another interface number, or a document that is no specification, gives null instead of an
    // error.
    if (ctx.int_arg(args, 0) != CREATE_PARAM_INTERFACE || !d || d->kind() != DocKind::specification)
      return com::Variant::null();
    auto node = std::make_shared<Node>(&ctx.instance, std::vector<std::string>{"ISpecificationObjectCreateParam"});
    node->set_owner(d);
    return ctx.obj(node);
  });

  member_table("ISpecificationBaseObjects").method("Add", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 2, 2);
    int section = ctx.int_arg(args, 0);
    double attribute = ctx.real_arg(args, 1);
    auto& owner = listed_description(ctx);
    // Type 1 is a base row; the two comment methods below create type 2.
    auto created = add_row(*owner.owner_document(), owner, 1, section);
    // A zero is not stored, as a missing number reads as 0.0 anyway.
    if (attribute != 0.0) created->props["AttributeNumber"] = attribute;
    // This has to follow add_row: it compares the new row's columns with those of the other base
    // rows, so the row must exist with its columns.
    give_record_columns(owner, *created);
    ctx.changed();
    // A base row is returned by its model face, whereas the comment methods return the display
    // face.
    return ctx.obj(created->model);
  });
  auto& comments = member_table("ISpecificationCommentObjects");
  comments.method("Add", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    int section = ctx.int_arg(args, 0);
    auto& owner = listed_description(ctx);
    auto created = add_row(*owner.owner_document(), owner, 2, section);
    ctx.changed();
    return ctx.obj(created->display);
  });
  comments.method("AddWithParam", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 2, 2);
    auto parameters = ctx.node_arg(args, 0);
    // The first interface name tells what kind of node was passed. Any other object is refused
    // before its values are read.
    if (parameters->interfaces().front() != "ISpecificationObjectCreateParam")
      ctx.fail(com::E_INVALIDARG_, "creation parameters are expected", 0);
    auto& owner = listed_description(ctx);
    auto base = std::dynamic_pointer_cast<RowFaceNode>(ctx.node_arg(args, 1));
    // The checked cast gives null for an object that is no row face, and a detached face is
    // treated the same way, so one test below covers both.
    auto base_row = base && !base->detached() ? base->content() : nullptr;
    // The row must still have content, be a base row and belong to the description being added to.
    // Comparing the addresses of the descriptions refuses a row from another table.
    if (!base_row || base_row->object_type() != 1 || base->description.lock().get() != &owner)
      ctx.fail(com::E_INVALIDARG_, "a base row of this description is expected", 1);
    auto value = [&](const char* name) { return parameters->props.value(name, 0); };
    // The comment is tied to its base row by number, not by pointer: the base row's unique number
    // goes in here, and BaseObject later searches for the row with that number.
    auto created = add_row(*owner.owner_document(), owner, 2, value("Section"), base_row->unique_number());
    for (const char* name : {"Subsection", "AdditionalSection", "AdditionalBlock", "NestedSection", "NestedBlock"}) {
      if (value(name) != 0) created->props[name] = value(name);
    }
    ctx.changed();
    return ctx.obj(created->display);
  });
}

void register_row_members() {
  auto& o = member_table("ISpecificationObject");
  row_member(o, "ObjectType", ValueKind::i4, 1, false);
  o.prop("UniqueNumber", [](Ctx& ctx) {
    auto& r = row(ctx);
    // Only base and comment rows, types 1 and 2, have a number of their own; other rows such as
    // section headers answer 0.
    return com::Variant::i4(r.object_type() <= 2 ? static_cast<std::int32_t>(r.unique_number()) : 0);
  });
  o.prop("Reference", [](Ctx& ctx) { return com::Variant::i4(ctx.self.reference); });
  row_member(o, "State", ValueKind::i4, 0, false);
  for (const char* name : {"Section", "Subsection"}) row_member(o, name, ValueKind::i4, 0, true);
  for (const char* name : {"AdditionalSection", "AdditionalBlock", "NestedSection", "NestedBlock"})
    row_member(o, name, ValueKind::i4, 0, true);
  row_member(o, "FirstOnSheet", ValueKind::boolean, false, true);
  row_member(o, "IncrementPosition", ValueKind::boolean, false, true);
  row_member(o, "Draw", ValueKind::boolean, true, true);
  o.prop("Columns", [](Ctx& ctx) {
    auto content = face(ctx).content();
    // Called for its check alone: it fails on a deleted row, so the list function never gets a
    // null content to dereference.
    row(ctx);
    // The collection holds the row's content itself, so it can still list the columns if the row
    // is deleted while a client keeps the collection.
    return list(ctx, "ISpecificationColumns", "Columns", [content] { return as_nodes(content->columns); });
  });
  o.prop("AdditionalColumns", [](Ctx& ctx) {
    row(ctx);
    // No row has additional columns here, so the collection is always empty; a deleted row still
    // fails first.
    return list(ctx, "ISpecificationColumns", "AdditionalColumns", [] { return std::vector<NodePtr>{}; });
  });
  o.prop("AttachedDocuments", [](Ctx& ctx) {
    auto content = face(ctx).content();
    row(ctx);
    return list(ctx, "IAttachedDocuments", "AttachedDocuments",
                [content] { return attachment_nodes(content->attachments); });
  });
  o.method("SetSection", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    // Writes the same stored value as a put of Section, so the two ways of moving a row cannot
    // disagree.
    row(ctx).props["Section"] = ctx.int_arg(args, 0);
    ctx.changed();
    return com::Variant(true);
  });
  o.method("Delete", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto& r = row(ctx);
    // The lock keeps the description alive for the rest of the call and is null if it has already
    // gone.
    auto owner = face(ctx).description.lock();
    auto* d = ctx.self.owner_document();
    // Section headers are the table's own; they cannot be deleted.
    if (!owner || !d || r.object_type() > 2) return com::Variant(false);
    // The row may be destroyed by this call, so r must not be used after it. The document is
    // marked as changed only if a row was really removed.
    bool deleted = delete_row(*d, *owner, r);
    if (deleted) ctx.changed();
    return com::Variant(deleted);
  });
  o.method("Update", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    row(ctx);
    if (auto* d = ctx.self.owner_document()) repaginate(*d);
    return com::Variant(true);
  });

  auto& b = member_table("ISpecificationBaseObject");
  row_member(b, "AttributeNumber", ValueKind::r8, 0.0, true);
  for (const char* name :
       {"DrawPosition", "GroupObject", "SyncronizeWithProperties", "EditSourceObject", "FillNameByMaterial"})
    row_member(b, name, ValueKind::boolean, false, true);
  row_member(b, "Performance", ValueKind::boolean, false, true);
  row_member(b, "UniqueMetaObjectKey", ValueKind::i4, 0, false);
  // Both are read-only and null until something stores them. ClearGeometry erases the entries,
  // after which they read as null again.
  for (const char* name : {"Geometry", "Documents"}) row_member(b, name, ValueKind::any, nullptr, false);
  b.method("SummaryCount", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 2, 2);
    int number = ctx.int_arg(args, 0), block = ctx.int_arg(args, 1);
    auto& r = row(ctx);
    // A stored count wins over the columns, whatever column number and block were asked for.
    if (r.props.contains("SummaryCount")) return com::Variant(r.props["SummaryCount"].get<double>());
    for (const auto& c : r.columns) {
      // Only a type 6 column with the requested number and block can supply the quantity; the
      // first one with numeric text decides.
      if (c->type() != 6 || c->type_number() != number || c->block() != block) continue;
      try {
        std::string text = column_display(r, *c);
        // A decimal comma is turned into a point for std::stod, so "1,5" is read as 1.5.
        std::replace(text.begin(), text.end(), ',', '.');
        std::size_t used = 0;
        double value = std::stod(text, &used);
        // The whole text has to be a number. For "2 kg" std::stod stops after one character, which
        // is not the full length, so the column is passed over.
        if (used == text.size()) return com::Variant(value);
      } catch (const std::exception&) {
        // not a number: no quantity
      }
    }
    // Zero stands both for a real quantity of zero and for no usable column.
    return com::Variant(0.0);
  });

  auto& comment = member_table("ISpecificationCommentObject");
  comment.prop("BaseObject", [](Ctx& ctx) {
    auto& r = row(ctx);
    auto owner = face(ctx).description.lock();
    // A parent of 0 means that the comment is tied to no base row.
    if (!r.parent || !owner) return com::Variant::null();
    for (const auto& other : rows_of(*owner).rows) {
      // The base row is searched for by number on each read, so null is returned once it has been
      // deleted.
      if (other->unique_number() == r.parent && other->model) return ctx.obj(other->model);
    }
    return com::Variant::null();
  });
  row_member(comment, "BlockNumber", ValueKind::i4, 0, true);
}

void register_column_members() {
  auto& c = member_table("ISpecificationColumn");
  c.prop("ColumnType", [](Ctx& ctx) { return com::Variant::i4(column(ctx).type()); });
  c.prop("ColumnTypeNumber", [](Ctx& ctx) { return com::Variant::i4(column(ctx).type_number()); });
  c.prop("BlockNumber", [](Ctx& ctx) { return com::Variant::i4(column(ctx).block()); });
  c.prop("ValueType", [](Ctx& ctx) { return com::Variant::i4(ctx.self.props.value("ValueType", 3)); });
  c.prop("Number", [](Ctx& ctx) {
    auto r = row_of_column(ctx);
    if (!r) return com::Variant::i4(0);
    for (std::size_t i = 0; i < r->columns.size(); ++i) {
      // Numbers count from 1 in the order of the row's columns; 0 means that the column is in no
      // row.
      if (r->columns[i].get() == &ctx.self) return com::Variant::i4(static_cast<std::int32_t>(i + 1));
    }
    return com::Variant::i4(0);
  });
  c.stored("CountUniteCells", ValueKind::i4, 0);
  // Setting a record column's attribute number to 0 switches its table
  // attribute off (it shows its items from then on); another number on again.
  auto set_attribute = [](Ctx& ctx, double number) {
    // The number is stored for every column, but the switch below concerns only record columns,
    // those with ValueType 4.
    ctx.self.props["AttributeNumber"] = number;
    auto& self = column(ctx);
    // For a record column 0.0 sets attribute_off and 1.0 clears it. A column without a stored
    // ValueType counts as 3 and keeps its flag untouched.
    if (self.props.value("ValueType", 3) == 4) self.attribute_off = number == 0.0;
    ctx.changed();
  };
  c.prop_rw(
      "AttributeNumber", ValueKind::r8,
      [](Ctx& ctx) { return com::Variant(ctx.self.props.value("AttributeNumber", 0.0)); },
      [set_attribute](Ctx& ctx, const com::Variant& value) { set_attribute(ctx, value.as_r8()); });
  c.method("SetAttributeNumber", [set_attribute](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    set_attribute(ctx, ctx.real_arg(args, 0));
    return com::Variant(true);
  });
  c.prop("ColumnItems", [](Ctx& ctx) {
    auto self = std::static_pointer_cast<SpecColumnNode>(ctx.self.shared_from_this());
    return list(ctx, "ISpecificationColumnItems", "ColumnItems", [self] { return as_nodes(self->items); });
  });
  c.prop("Text", [](Ctx& ctx) {
    auto r = row_of_column(ctx);
    // A column that has left its row gives an empty text instead of a failure.
    std::string display = r ? column_display(*r, column(ctx)) : std::string();
    std::vector<std::string> lines;
    // An empty string gives no lines at all, while the splitting below would give one empty line.
    // "a\nb" becomes two lines, and "a\n" becomes "a" and an empty line.
    if (!display.empty()) {
      std::size_t start = 0;
      for (std::size_t at; (at = display.find('\n', start)) != std::string::npos; start = at + 1)
        lines.push_back(display.substr(start, at - start));
      lines.push_back(display.substr(start));
    }
    auto text = plain_text(&ctx.instance, lines, ctx.self.props.value("Style", 1));
    adopt_text(text, ctx.self.owner_document());
    // A whole-text write of the derived text is the whole-column write.
    auto self = std::static_pointer_cast<SpecColumnNode>(ctx.self.shared_from_this());
    // The text is built anew on each read, so a write would be lost if it were not passed on to
    // the column. Column and row are held by shared pointer, because the client may write long
    // after this call; without a row the write does nothing.
    text->written = [self, r](const std::string& value) {
      if (r) write_column_text(*r, *self, value);
    };
    return ctx.obj(text);
  });

  auto& item = member_table("ISpecificationColumnItem");
  item.prop_rw(
      "Value", ValueKind::string, [](Ctx& ctx) { return com::Variant(ctx.self.props.value("Value", std::string())); },
      [](Ctx& ctx, const com::Variant& value) {
        // The value goes through write_item_value and not straight into the properties, unlike
        // Visible and Key below.
        write_item_value(static_cast<SpecItemNode&>(ctx.self), value.as_string());
        ctx.changed();
      });
  item.prop("ValueType", [](Ctx& ctx) { return com::Variant::i4(ctx.self.props.value("ValueType", 3)); });
  item.prop_rw(
      "Visible", ValueKind::boolean, [](Ctx& ctx) { return com::Variant(ctx.self.props.value("Visible", true)); },
      [](Ctx& ctx, const com::Variant& value) {
        ctx.self.props["Visible"] = value.as_bool();
        ctx.changed();
      });
  item.prop_rw(
      "Key", ValueKind::i4, [](Ctx& ctx) { return com::Variant::i4(ctx.self.props.value("Key", 0)); },
      [](Ctx& ctx, const com::Variant& value) {
        ctx.self.props["Key"] = value.as_i4();
        ctx.changed();
      });
}

void register_attachment_members() {
  auto& a = member_table("IAttachedDocument");
  a.prop("Reference", [](Ctx& ctx) { return com::Variant::i4(ctx.self.reference); });
  for (const char* name : {"Name", "Format", "Marking", "Comment"})
    a.prop(name, [name](Ctx& ctx) { return com::Variant(ctx.self.props.value(name, std::string())); });
  for (const char* name : {"Transmit", "FormatTransmit"})
    a.prop(name, [name](Ctx& ctx) { return com::Variant(ctx.self.props.value(name, false)); });

  member_table("IKompasDocument1").method("GetExternalFilesNamesEx", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    bool all = ctx.bool_arg(args, 0);
    auto* d = ctx.self.owner_document();
    std::vector<com::Variant> names, types;
    if (d) {
      for (const auto& file : external_files(*d)) {
        // Files marked as indirect are left out unless the caller asks for all of them.
        if (file.value("indirect", false) && !all) continue;
        names.emplace_back(file.value("name", std::string()));
        types.push_back(com::Variant::i4(file.value("type", 0)));
      }
    }
    // The answer is true followed by two lists of equal length, where entry i of each describes
    // the same file. A missing document gives two empty lists.
    return com::Variant(
        std::vector<com::Variant>{com::Variant(true), com::Variant(std::move(names)), com::Variant(std::move(types))});
  });
  for (const char* iface : {"IKompasDocument", "ISpecificationDocument"}) {
    member_table(iface).prop("AttachedDocuments", [](Ctx& ctx) {
      auto* d = ctx.self.owner_document();
      // The shared pointer keeps the document model alive for as long as the collection is held.
      auto self = d ? std::static_pointer_cast<DocumentModel>(d->shared_from_this()) : nullptr;
      return list(ctx, "IAttachedDocuments", "AttachedDocuments",
                  [self] { return self ? attachment_nodes(document_attachments(*self)) : std::vector<NodePtr>{}; });
    });
  }
}

DocumentPtr api5_document(Ctx& ctx) {
  auto document = static_cast<Api5DocumentNode&>(ctx.self).document();
  // The node can be left without a document, so each API5 call checks again. The shared pointer
  // that is returned keeps the document alive during the call.
  if (!document) ctx.fail(com::E_FAIL_, "no specification is bound");
  return document;
}

// The API5 stamp of one specification page.
class Api5StampNode : public Node {
 public:
  Api5StampNode(Instance* instance, StampPtr page, std::size_t number)
      : Node(instance, {"ksStamp"}), stamp(std::move(page)), sheet_number(number) {
    // The stamp must not be null; it is read from the member, as the parameter has been moved
    // from.
    set_owner(stamp->owner_document());
  }
  StampPtr stamp;
  // Fixed when the stamp is fetched; it does not follow the page if the pages are laid out again.
  std::size_t sheet_number;
  // Belongs to this node, not to the page: fetching the same page again gives a stamp that is
  // closed.
  bool open = false;
};

Api5StampNode& api5_stamp(Ctx& ctx) { return static_cast<Api5StampNode&>(ctx.self); }

// The cell text of an open stamp, or null.
TextPtr open_cell(Ctx& ctx, std::int32_t id) {
  auto& self = api5_stamp(ctx);
  // A closed stamp looks the same to callers as one without the cell, so ksOpenStamp has to come
  // before reading or writing text.
  if (!self.open) return nullptr;
  auto cell = self.stamp->cells.find(id);
  return cell == self.stamp->cells.end() ? nullptr : cell->second;
}

void register_api5_stamp() {
  auto& t = member_table("ksStamp");
  t.method("ksOpenStamp", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    api5_stamp(ctx).open = true;
    return com::Variant::i4(1);
  });
  t.method("ksCloseStamp", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto& self = api5_stamp(ctx);
    // Closing answers 1 only if the stamp was open; a second close in a row answers 0.
    bool was_open = self.open;
    self.open = false;
    return com::Variant::i4(was_open ? 1 : 0);
  });
  t.method("ksColumnNumber", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    std::int32_t id = ctx.int_arg(args, 0);
    // The id comes back unchanged if the open stamp has that cell, so this serves as a test for
    // the cell's existence.
    return com::Variant::i4(open_cell(ctx, id) ? id : 0);
  });
  t.method("ksGetStampColumnText", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    auto text = open_cell(ctx, ctx.int_arg(args, 0));
    return text ? ctx.obj(make_line_array(&ctx.instance, *text)) : com::Variant::null();
  });
  t.method("ksSetStampColumnText", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 2, 2);
    auto text = open_cell(ctx, ctx.int_arg(args, 0));
    auto array = std::dynamic_pointer_cast<DynamicArrayNode>(ctx.node_arg(args, 1));
    // An argument of the wrong kind is an error, while a closed stamp, a missing cell or a deleted
    // array only answers 0.
    if (!array || array->element_kind != 29) ctx.fail(com::E_INVALIDARG_, "an array of text lines is expected", 1);
    if (!text || array->deleted) return com::Variant::i4(0);
    // All lines are checked before the first change, so a bad line leaves the cell's text as it
    // was.
    for (const auto& line : array->elements) {
      if (!api5_line_problem(line).empty()) return com::Variant::i4(0);
    }
    auto* d = ctx.self.owner_document();
    // The line count is matched in two steps: surplus lines are cut here and missing ones are
    // added below. A cell of three lines given two elements keeps its first two; a cell of one
    // line gains a second.
    text->lines.resize(std::min(text->lines.size(), array->elements.size()));
    while (text->lines.size() < array->elements.size()) text->lines.push_back(new_line(&ctx.instance, d));
    link_parents(text);
    // Existing line nodes are written in place; element i goes to line i, which exists because the
    // counts are equal by now.
    for (std::size_t i = 0; i < array->elements.size(); ++i) write_api5_line(*text, i, array->elements[i], false);
    link_parents(text);
    ctx.changed();
    return com::Variant::i4(1);
  });
  t.prop("SheetNumb",
         [](Ctx& ctx) { return com::Variant::i4(static_cast<std::int32_t>(api5_stamp(ctx).sheet_number)); });
  // This is the reference of the page's stamp, not of this node, so each fetch of the same page
  // answers the same number.
  t.prop("reference", [](Ctx& ctx) { return com::Variant::i4(api5_stamp(ctx).stamp->reference); });
}

void register_api5_specification() {
  register_api5_stamp();
  auto& s = member_table("ksSpcDocument");
  s.method("GetSpecification", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto document = api5_document(ctx);
    auto node =
        std::make_shared<Api5DocumentNode>(&ctx.instance, std::vector<std::string>{"ksSpecification"}, document);
    // The new node is bound to the same document, so the two API5 objects work on one
    // specification.
    node->bind(document);
    return ctx.obj(node);
  });
  s.method("ksExistObj", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    auto document = api5_document(ctx);
    return com::Variant::i4(display_face_by_reference(*document, ctx.int_arg(args, 0)) ? 1 : 0);
  });
  s.method("GetStampEx", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    auto document = api5_document(ctx);
    std::int32_t number = ctx.int_arg(args, 0);
    auto stamps = page_stamps_of(*document);
    // Pages count from 1. The test for numbers below 1 comes before the cast, since a negative
    // number would turn into a huge unsigned one.
    if (!stamps || number < 1 || static_cast<std::size_t>(number) > stamps->pages.size()) return com::Variant::null();
    return ctx.obj(std::make_shared<Api5StampNode>(&ctx.instance, stamps->pages[static_cast<std::size_t>(number) - 1],
                                                   static_cast<std::size_t>(number)));
  });
  s.method("ksGetSpcDocumentPagesCount", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    return com::Variant::i4(static_cast<std::int32_t>(page_count(*api5_document(ctx))));
  });

  auto& spec = member_table("ksSpecification");
  spec.method("ksGetSpcObjectColumnText", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 4, 4);
    auto document = api5_document(ctx);
    // The row is found by the reference of its display face, and null is returned if there is none
    // or its content is gone.
    auto found = display_face_by_reference(*document, ctx.int_arg(args, 0));
    auto content = found ? found->content() : nullptr;
    if (!content) return com::Variant::null();
    int type = ctx.int_arg(args, 1), number = ctx.int_arg(args, 2), block = ctx.int_arg(args, 3);
    // A column is addressed by type, number and block together, and the first match is used. The
    // text comes from column_stored, not from column_display, which the API7 Text member uses.
    for (const auto& c : content->columns) {
      if (c->type() == type && c->type_number() == number && c->block() == block)
        return com::Variant(column_stored(*content, *c));
    }
    return com::Variant::null();
  });
}

}  // namespace

// The eight collection interfaces first get their common Count, Item and _NewEnum. The calls after
// that extend some of the same tables, for example with the Add methods.
void register_specification_members() {
  for (const char* name :
       {"ISpecificationObjects", "ISpecificationBaseObjects", "ISpecificationCommentObjects", "ISpecificationColumns",
        "ISpecificationColumnItems", "ISpecificationSections", "ISpecificationSubsections", "IAttachedDocuments"})
    register_list(name);
  register_description_members();
  register_row_creation();
  register_row_members();
  register_column_members();
  register_attachment_members();
  register_api5_specification();
}

}  // namespace kompas_sim
