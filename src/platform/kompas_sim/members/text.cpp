// The text model: IText, ITextLine, ITextItem, ITextFont,
// IHypertextReferenceParam, ITabulator and the Tabulators collection.
#include "platform/kompas_sim/text.hpp"

#include <cmath>

#include "platform/kompas_sim/drawing_objects.hpp"
#include "platform/kompas_sim/handle.hpp"
#include "platform/kompas_sim/members.hpp"
#include "platform/kompas_sim/members/collection.hpp"
#include "platform/kompas_sim/members/registry.hpp"
#include "platform/kompas_sim/model.hpp"
#include "platform/kompas_sim/text_render.hpp"

namespace kompas_sim {

namespace {

using json = nlohmann::json;

// The Tabulators collection of one line.
class TabulatorsNode : public CollectionNode {
 public:
  TabulatorsNode(Instance* instance, const TextLinePtr& line) : CollectionNode(instance, {"ITabulators"}), line(line) {}
  // The line owns this node through tabulators_node, so the link back is weak: a strong one would
  // form a cycle that keeps both alive. Once the line is gone, lock() gives null and the
  // collection reads as empty.
  std::weak_ptr<TextLineNode> line;
};

TextNode& text_self(Ctx& ctx) { return static_cast<TextNode&>(ctx.self); }
TextLineNode& line_self(Ctx& ctx) { return static_cast<TextLineNode&>(ctx.self); }
// The casts here are unchecked, so a handler may use one only for an interface whose nodes are of
// that type. This accessor also serves ITextFont and IHypertextReferenceParam: both are answered
// by the text item itself, from its font and link fields.
TextItemNode& item_self(Ctx& ctx) { return static_cast<TextItemNode&>(ctx.self); }

// The shared pointers are for handlers that must store a link back to the node or hand it on; a
// handler that only reads or edits the node takes the plain reference above.
TextPtr text_ptr(Ctx& ctx) { return std::static_pointer_cast<TextNode>(ctx.self.shared_from_this()); }
TextLinePtr line_ptr(Ctx& ctx) { return std::static_pointer_cast<TextLineNode>(ctx.self.shared_from_this()); }

// Keeps the order of the nodes. The array is a snapshot: lines or items added later do not appear
// in one already returned, and an empty list gives an empty array.
com::Variant array_of(Ctx& ctx, const std::vector<NodePtr>& nodes) {
  std::vector<com::Variant> out;
  for (const auto& node : nodes) out.push_back(ctx.obj(node));
  return com::Variant(std::move(out));
}

std::string text_value(Ctx& ctx, const com::Variant& value) {
  // The dispatcher converted the value; this only names a missing text.
  if (value.type() != com::VarType::bstr) ctx.fail(com::DISP_E_TYPEMISMATCH_, "a text is expected", 0);
  return value.as_string();
}

void register_text() {
  auto& t = member_table("IText");
  t.prop_rw(
      "Str", ValueKind::string, [](Ctx& ctx) { return com::Variant(render_text(text_self(ctx))); },
      [](Ctx& ctx, const com::Variant& value) {
        auto text = text_value(ctx, value);
        write_text(text_self(ctx), text);
        // The callback runs after the model is updated and gets the text as the caller passed it,
        // not a new rendering of the lines. Texts without a callback skip this step.
        if (text_self(ctx).written) text_self(ctx).written(text);
        ctx.changed();
      });
  t.prop("TextLines", [](Ctx& ctx) { return array_of(ctx, as_nodes(text_self(ctx).lines)); });
  t.prop("Count", [](Ctx& ctx) {
    // The node list is built anew on each call, so counts and indices follow the current lines.
    // The handlers below do the same.
    auto items = as_nodes(text_self(ctx).lines);
    return CollectionView(ctx, items, "TextLines").count();
  });
  t.method("TextLine", [](Ctx& ctx, const com::Args& args) {
    auto items = as_nodes(text_self(ctx).lines);
    return CollectionView(ctx, items, "TextLines").item(args);
  });
  t.method("_NewEnum", [](Ctx& ctx, const com::Args& args) {
    auto items = as_nodes(text_self(ctx).lines);
    return CollectionView(ctx, items, "TextLines").enumerate(args);
  });
  t.prop_rw(
      "Style", ValueKind::i4, [](Ctx& ctx) { return com::Variant::i4(text_self(ctx).style()); },
      [](Ctx& ctx, const com::Variant& value) {
        auto& text = text_self(ctx);
        int style = value.as_i4();
        if (!find_text_style(text.owner_document(), style))
          ctx.fail(com::E_INVALIDARG_, "unknown text style " + std::to_string(style), 0);
        // The items keep the fonts they have.
        pin_fonts(text);
        // Stored only after the fonts are pinned. In the reverse order, pinning would see the new
        // style, and items without a font of their own would change their look.
        text.props["Style"] = style;
        ctx.changed();
      });
  t.method("Clear", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto& text = text_self(ctx);
    // A caller may still hold one of these lines, which then outlives the list. Each is detached
    // while the list can still reach it.
    for (auto& line : text.lines) detach_line(*line);
    text.lines.clear();
    ctx.changed();
    return com::Variant(true);
  });
  t.method("Add", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto text = text_ptr(ctx);
    auto line = new_line(text->instance(), text->owner_document());
    // The link back is what Delete uses to find the list that holds the line; a line without it
    // answers false there.
    line->text = text;
    text->lines.push_back(line);
    ctx.changed();
    return ctx.obj(line);
  });
}

void register_text_line() {
  auto& t = member_table("ITextLine");
  t.prop_rw(
      "Str", ValueKind::string, [](Ctx& ctx) { return com::Variant(render_line(line_self(ctx))); },
      [](Ctx& ctx, const com::Variant& value) {
        std::string s = text_value(ctx, value);
        // Either character alone is refused, so "a\rb" fails just as "a\nb" does. The check comes
        // before write_line, so a refused text leaves the line's items as they were.
        if (s.find_first_of("\r\n") != std::string::npos)
          ctx.fail(com::E_INVALIDARG_, "a line break is not allowed in a line", 0);
        write_line(line_self(ctx), s);
        ctx.changed();
      });
  t.prop("TextItems", [](Ctx& ctx) { return array_of(ctx, as_nodes(line_self(ctx).items)); });
  t.prop("Count", [](Ctx& ctx) {
    auto items = as_nodes(line_self(ctx).items);
    return CollectionView(ctx, items, "TextItems").count();
  });
  t.method("TextItem", [](Ctx& ctx, const com::Args& args) {
    auto items = as_nodes(line_self(ctx).items);
    return CollectionView(ctx, items, "TextItems").item(args);
  });
  t.method("_NewEnum", [](Ctx& ctx, const com::Args& args) {
    auto items = as_nodes(line_self(ctx).items);
    return CollectionView(ctx, items, "TextItems").enumerate(args);
  });
  for (const char* name : {"Style", "Numbering", "Align", "Level"}) t.stored(name, ValueKind::i4, 0);
  for (const char* name :
       {"Step", "StepBeforeParagraph", "StepAfterParagraph", "LeftEdge", "RightEdge", "IndentedLine"})
    t.stored(name, ValueKind::r8, 0.0);
  for (const char* name : {"NewPage", "NewSection"}) t.stored(name, ValueKind::boolean, false);
  t.stored("BlockIndex", ValueKind::i4, 0, false);
  t.stored("SectionBlockIndex", ValueKind::i4, 0, false);
  t.stored("TextLineType", ValueKind::i4, 1, false);
  t.prop("TextLineData", [](Ctx& ctx) {
    auto& line = line_self(ctx);
    // Data is given only for type 2, and only if there is some. The fallback of 1 must match the
    // default registered for TextLineType above, so that a line whose type was never set answers
    // null here.
    if (line.props.value("TextLineType", 1) != 2 || !line.data) return com::Variant::null();
    return ctx.obj(line.data);
  });
  t.prop("Tabulators", [](Ctx& ctx) {
    auto& line = line_self(ctx);
    // Created on the first read and then kept, so later reads answer with the same collection
    // node. It takes the line's document as its owner.
    if (!line.tabulators_node) {
      line.tabulators_node = std::make_shared<TabulatorsNode>(line.instance(), line_ptr(ctx));
      line.tabulators_node->set_owner(line.owner_document());
    }
    return ctx.obj(line.tabulators_node);
  });
  t.method("Clear", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto& line = line_self(ctx);
    for (auto& item : line.items) {
      // An item the caller still holds must no longer lead back to this line, so its link is cut
      // before the list drops it.
      item->line.reset();
      item->detach();
    }
    line.items.clear();
    ctx.changed();
    return com::Variant(true);
  });
  t.method("Add", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto line = line_ptr(ctx);
    auto item = new_item(line->instance(), line->owner_document(), 0, "", false);
    // A hyperlink made of this item gets "" when its first recompute finds no value.
    item->has_cached_value = false;
    // The item needs this link to reach its line, and through it the text and the document, when a
    // link value is computed.
    item->line = line;
    line->items.push_back(item);
    ctx.changed();
    return ctx.obj(item);
  });
  t.method("Delete", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto& line = line_self(ctx);
    auto text = line.text.lock();
    // A line that belongs to no living text has nothing to be removed from: the answer is false
    // and no change is reported.
    if (!text) return com::Variant(false);
    auto& lines = text->lines;
    for (auto it = lines.begin(); it != lines.end(); ++it) {
      // Matched by identity, not by content, as two lines may hold the same text. The loop must
      // stop after the erase, which invalidates the iterator.
      if (it->get() == &line) {
        lines.erase(it);
        break;
      }
    }
    detach_line(line);
    ctx.changed();
    return com::Variant(true);
  });
}

void register_tabulators() {
  // The handlers outlive this function, so each captures its own copy of the helper. It looks up
  // the tabulators on every call instead of keeping a list.
  auto tabs = [](Ctx& ctx) {
    auto line = static_cast<TabulatorsNode&>(ctx.self).line.lock();
    return line ? as_nodes(line->tabulators) : std::vector<NodePtr>{};
  };
  auto& c = member_table("ITabulators");
  c.prop("Count", [tabs](Ctx& ctx) {
    auto items = tabs(ctx);
    return CollectionView(ctx, items, "Tabulators").count();
  });
  c.method("Item", [tabs](Ctx& ctx, const com::Args& args) {
    auto items = tabs(ctx);
    return CollectionView(ctx, items, "Tabulators").item(args);
  });
  c.method("_NewEnum", [tabs](Ctx& ctx, const com::Args& args) {
    auto items = tabs(ctx);
    return CollectionView(ctx, items, "Tabulators").enumerate(args);
  });
  auto& t = member_table("ITabulator");
  t.stored("Position", ValueKind::i4, 0);
  t.stored("Align", ValueKind::i4, 0);
  t.stored("Filling", ValueKind::i4, 0);
}

// The value a link's target gives now, if any.
std::optional<std::string> computed_link_value(const TextItemNode& item, const LinkTarget& target) {
  // The link must be a JSON object here, since value() throws on null; the caller first makes sure
  // that the link has a target. A link without a type counts as kind 0.
  int kind = item.link.value("HypertextType", 0);
  if (target.is_document) {
    // The document of the item's text comes first; an item outside a text falls back to its own
    // owner. With neither there is no value.
    auto text = text_of(item);
    auto* document = text ? text->owner_document() : item.owner_document();
    return document ? document_link_value(*document, kind, item.link.value("PropertyId", 0.0)) : std::nullopt;
  }
  auto view_node = std::dynamic_pointer_cast<ViewNode>(target.node);
  // Apart from the document, only views give values. For other targets the caller decides whether
  // to keep the old text or write an empty one.
  if (!view_node) return std::nullopt;
  const auto& view = *target.node;
  if (kind == 3 || kind == 4 || kind == 5 || (kind >= -4 && kind <= -1)) return view_link_value(*view_node, kind);
  if (kind == 6) {
    std::string name = view.props.value("Name", std::string());
    // With Brackets set, a view named A gives "(A)", otherwise "A".
    return item.link.value("Brackets", false) ? "(" + name + ")" : name;
  }
  if (kind == 1) {
    double scale = view.props.value("Scale", 1.0);
    // Written as a negation so that NaN is refused along with zero and negative scales; the second
    // test refuses infinity.
    if (!(scale > 0) || !std::isfinite(scale)) return std::nullopt;
    // The larger number is written out and the other side is 1: a scale of 0.5 gives 1 / 0.5 = 2,
    // placed after "1:", while a scale of 2 is placed before ":1". Exactly 1 takes the second
    // branch.
    return scale < 1 ? "1:" + decimal_comma(1 / scale) : decimal_comma(scale) + ":1";
  }
  return std::nullopt;
}

void register_text_item() {
  auto& t = member_table("ITextItem");
  t.prop_rw(
      "ItemType", ValueKind::i4, [](Ctx& ctx) { return com::Variant::i4(item_self(ctx).item_type()); },
      [](Ctx& ctx, const com::Variant& value) {
        int type = value.as_i4();
        if (!item_type_exists(type)) ctx.fail(com::E_INVALIDARG_, "unknown item type " + std::to_string(type), 0);
        item_self(ctx).props["ItemType"] = type;
        ctx.changed();
      });
  t.prop_rw(
      "Str", ValueKind::string, [](Ctx& ctx) { return com::Variant(item_self(ctx).str()); },
      [](Ctx& ctx, const com::Variant& value) {
        auto& item = item_self(ctx);
        std::string s = text_value(ctx, value);
        int type = item.item_type();
        // Items of types 1 to 6 and 17 refuse text, but an empty string is accepted for every
        // type, so clearing Str does not depend on the type.
        if (!s.empty() && ((type >= 1 && type <= 6) || type == 17))
          ctx.fail(com::E_INVALIDARG_, "an item of type " + std::to_string(type) + " holds no text", 0);
        item.props["Str"] = s;
        ctx.changed();
      });
  t.stored("Number", ValueKind::i4, 0);
  t.stored("NewLine", ValueKind::boolean, false);
  t.stored("SizeFactor", ValueKind::r8, 0.0);
  t.stored("SymbolFontName", ValueKind::string, "");
  t.method("Update", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto& item = item_self(ctx);
    // A link item refreshes its text, and a change is reported only if the text became different.
    // Types other than 8192 and 0 do nothing here.
    if (item.item_type() == 8192) {
      if (recompute_link(item)) ctx.changed();
    } else if (item.item_type() == 0) {
      // Rewriting a literal item loses the text's links to other objects' texts.
      if (auto text = text_of(item)) {
        bool broke = false;
        for (auto& line : text->lines) {
          for (auto& other : line->items) {
            if (!is_serialized_link(*other)) continue;
            // Only the type and the link parameters go. Str is untouched, so the former link keeps
            // the last text it showed.
            other->props.erase("ItemType");
            other->link = nullptr;
            broke = true;
          }
        }
        // One report covers all links dropped in the loops, and none is made if the text had no
        // such link.
        if (broke) ctx.changed();
      }
    }
    return com::Variant(true);
  });
}

// One row of a property table. The name serves both as the member name and as the JSON key the
// value is stored under. The hyperlink parameters below use the same type.
struct FontMember {
  const char* name;
  ValueKind kind;
};
const FontMember kFont[] = {{"FontName", ValueKind::string},   {"Height", ValueKind::r8},
                            {"WidthFactor", ValueKind::r8},    {"Color", ValueKind::i4},
                            {"Bold", ValueKind::boolean},      {"Italic", ValueKind::boolean},
                            {"Underline", ValueKind::boolean}, {"TextLineStep", ValueKind::r8}};

void register_text_font() {
  auto& t = member_table("ITextFont");
  for (const auto& member : kFont) {
    std::string name = member.name;
    ValueKind kind = member.kind;
    // Reading and writing are not symmetric: a read takes the effective font, which can hold a
    // value the item never set, while a write touches only the item's own font.
    t.prop_rw(
        name, kind, [name, kind](Ctx& ctx) { return variant_of(effective_font(item_self(ctx))[name], kind); },
        [name](Ctx& ctx, const com::Variant& value) {
          item_self(ctx).font[name] = json_of(value);
          ctx.changed();
        });
  }
}

void register_hyperlink() {
  auto& t = member_table("IHypertextReferenceParam");
  // computed_link_value reads HypertextType, PropertyId and Brackets under these same keys, so a
  // name changed here must be changed there too.
  const FontMember members[] = {{"HypertextType", ValueKind::i4},
                                {"TextLineIndex", ValueKind::i4},
                                {"PropertyId", ValueKind::r8},
                                {"Precission", ValueKind::i4},
                                {"Brackets", ValueKind::boolean}};
  for (const auto& member : members) {
    std::string name = member.name;
    ValueKind kind = member.kind;
    // The default has the JSON type of its member: false for a boolean, 0.0 for r8 and 0 for i4.
    // It is returned when the item has no link or the link lacks the key.
    json zero = kind == ValueKind::boolean ? json(false) : kind == ValueKind::r8 ? json(0.0) : json(0);
    t.prop_rw(
        name, kind,
        [name, kind, zero](Ctx& ctx) {
          const auto& link = item_self(ctx).link;
          return variant_of(link.is_object() ? link.value(name, zero) : zero, kind);
        },
        [name](Ctx& ctx, const com::Variant& value) {
          auto& item = item_self(ctx);
          // The link object appears with the first write; reading a parameter does not create one.
          if (!item.link.is_object()) item.link = json::object();
          item.link[name] = json_of(value);
          ctx.changed();
        });
  }
  t.prop_rw(
      "LinkObject", ValueKind::dispatch,
      [](Ctx& ctx) {
        // The link stores an identifier rather than a pointer, so the object is looked up on each
        // read, and a link that leads nowhere answers null.
        auto target = link_target(item_self(ctx));
        return target ? ctx.obj(target->node) : com::Variant::null();
      },
      [](Ctx& ctx, const com::Variant& value) {
        auto& item = item_self(ctx);
        auto node = ctx.node_arg({value}, 0, true);
        if (!item.link.is_object()) item.link = json::object();
        if (!node) {
          // Only the target goes; the type, brackets and other parameters stay for the next object
          // assigned.
          item.link.erase("target");
        } else {
          DocumentModel* document = item.owner_document();
          if (!document || node->owner_document() != document)
            ctx.fail(com::E_INVALIDARG_, "the object belongs to another document", 0);
          if (node.get() == document) {
            item.link["target"] = "document";
          } else {
            // The stored id must lead back to this very object. One that is not found by its id,
            // or whose id finds a different node, is refused and the former target stays.
            auto found = find_object(document, node->persistent_id);
            if (!found || found->node != node) ctx.fail(com::E_INVALIDARG_, "the object cannot be linked", 0);
            item.link["target"] = node->persistent_id;
          }
        }
        ctx.changed();
      });
}

}  // namespace

// Returns true only if Str became different; reporting the change is left to the caller. An item
// that is not a link, or whose target is not found, keeps its text.
bool recompute_link(TextItemNode& item) {
  if (item.item_type() != 8192) return false;
  auto target = link_target(item);
  if (!target) return false;
  auto value = computed_link_value(item, *target);
  // With no value, the outcome depends on the flag. An item fresh from Add has it false, so its
  // text becomes "", even if Str was set by hand. Once a value was cached, the old text stays: a
  // link showing a view's scale keeps it when that scale becomes 0.
  if (!value && !item.has_cached_value) value = "";
  if (!value) return false;
  // Set even when the text turns out equal, so that a later recompute without a value keeps this
  // text instead of emptying it.
  item.has_cached_value = true;
  if (*value == item.str()) return false;
  item.props["Str"] = *value;
  return true;
}

// Each call fills the tables of its own interfaces and reads nothing the others registered, so
// their order does not matter.
void register_text_members() {
  register_text();
  register_text_line();
  register_tabulators();
  register_text_item();
  register_text_font();
  register_hyperlink();
}

}  // namespace kompas_sim
