// The API5 side of texts: parameter structures 15, 28, 29, 31 and 74, their
// sub-structures, dynamic arrays, and the ksDocument2D members that read and
// write texts by reference.
#include <algorithm>

#include "platform/kompas_sim/api5_text.hpp"
#include "platform/kompas_sim/handle.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/members.hpp"
#include "platform/kompas_sim/members/registry.hpp"
#include "platform/kompas_sim/model.hpp"

namespace kompas_sim {

namespace {

using json = nlohmann::json;

// Shared Init handler of the structures registered below. It replaces the whole property object
// instead of resetting members one by one, so nested values such as "lines", "items" or "gab",
// which have no stored() member, disappear as well.
com::Variant init_struct(Ctx& ctx, const com::Args& args) {
  ctx.arg_count(args, 0, 0);
  ctx.self.props = json::object();
  return com::Variant::i4(1);
}

// A detached sub-structure holding a copy of `value`.
NodePtr sub_struct(Ctx& ctx, int kind, const std::string& interface_name, const json& value) {
  auto node = std::make_shared<ParamStruct>(&ctx.instance, kind, std::vector<std::string>{interface_name});
  // A value that is not an object is ignored, and the structure keeps the properties it was
  // constructed with.
  if (value.is_object()) node->props = value;
  return node;
}

// The structure argument at `index`: a parameter structure of one of `kinds`.
ParamStruct& struct_arg(Ctx& ctx, const com::Args& args, std::size_t index, std::initializer_list<int> kinds) {
  auto param = std::dynamic_pointer_cast<ParamStruct>(ctx.node_arg(args, index));
  // An empty list of kinds accepts any parameter structure. ksGetObjParam and ksSetObjParam use
  // that to check the kind themselves and answer 0 for an unsuitable one, where a listed kind
  // would raise an error.
  bool fits = param && (kinds.size() == 0 || std::find(kinds.begin(), kinds.end(), param->kind) != kinds.end());
  // The dereference below relies on fail() not returning, since param may be null here.
  if (!fits) ctx.fail(com::E_INVALIDARG_, "a parameter structure of another kind is expected", static_cast<int>(index));
  return *param;
}

// The getters registered here hand out copies: editing a returned point, line array, item array or
// font does not change the structure it came from. For text items, SetTextItemArr is the way back.
void register_structures() {
  auto& rect = member_table("ksRectParam");
  rect.method("Init", init_struct);
  for (const char* corner : {"pBot", "pTop"}) {
    // The pointer is captured by value and refers to a string literal, so it stays valid after the
    // loop has ended.
    rect.method(std::string("Get") + corner, [corner](Ctx& ctx, const com::Args& args) {
      ctx.arg_count(args, 0, 0);
      // The kind is -15, not the 15 that GetPGab gives the enclosing rectangle, so a check of the
      // kind can tell a corner point from the rectangle.
      return ctx.obj(sub_struct(ctx, -15, "ksMathPointParam", ctx.self.props.value(corner, json::object())));
    });
  }
  auto& point = member_table("ksMathPointParam");
  point.stored("x", ValueKind::r8, 0.0);
  point.stored("y", ValueKind::r8, 0.0);
  point.method("Init", init_struct);

  auto& text = member_table("ksTextParam");
  text.method("Init", init_struct);
  text.method("GetTextLineArr", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    std::vector<json> lines;
    // A structure without "lines" still yields an array object, with no elements. The element kind
    // 29 passed below is what ksGetArrayItem and ksSetArrayItem later demand of their structure
    // argument.
    for (const auto& line : ctx.self.props.value("lines", json::array())) lines.push_back(line);
    return ctx.obj(std::make_shared<DynamicArrayNode>(&ctx.instance, 29, std::move(lines)));
  });

  auto& line = member_table("ksTextLineParam");
  line.stored("style", ValueKind::i4, 0);
  line.method("Init", init_struct);
  line.method("GetTextItemArr", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto items = ctx.self.props.value("items", json::array());
    // Unlike GetTextLineArr, a line without items answers null, so a caller has to test the result
    // before using it as an array.
    if (items.empty()) return com::Variant::null();
    std::vector<json> copy(items.begin(), items.end());
    return ctx.obj(std::make_shared<DynamicArrayNode>(&ctx.instance, 31, std::move(copy)));
  });
  line.method("SetTextItemArr", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    auto array = std::dynamic_pointer_cast<DynamicArrayNode>(ctx.node_arg(args, 0));
    if (!array || array->element_kind != 31) ctx.fail(com::E_INVALIDARG_, "an array of text items is expected", 0);
    // This has to come before the test for emptiness: ksDeleteArray clears the elements, so a
    // deleted array would otherwise pass for an empty one and erase the items of the line.
    if (array->deleted) return com::Variant(false);
    if (array->elements.empty()) {
      // An empty array removes the key; GetTextItemArr answers null for the line afterwards.
      ctx.self.props.erase("items");
    } else {
      // The elements are copied, so later changes to the array reach the line only through another
      // SetTextItemArr call.
      ctx.self.props["items"] = json(array->elements);
    }
    return com::Variant(true);
  });

  auto& item = member_table("ksTextItemParam");
  item.stored("s", ValueKind::string, "");
  item.stored("type", ValueKind::i4, 0);
  item.stored("iSNumb", ValueKind::i4, 0);
  item.method("Init", init_struct);
  item.method("GetItemFont", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    return ctx.obj(sub_struct(ctx, -31, "ksTextItemFont", ctx.self.props.value("font", json::object())));
  });
  auto& font = member_table("ksTextItemFont");
  font.stored("fontName", ValueKind::string, "");
  font.stored("height", ValueKind::r8, 0.0);
  font.stored("ksu", ValueKind::r8, 0.0);
  font.stored("color", ValueKind::i4, 0);
  font.stored("bitVector", ValueKind::i4, 0);
  font.method("Init", init_struct);

  auto& style = member_table("ksTextStyleParam");
  // ksGetStyleParam fills only some of these members. It replaces all properties, so a value set
  // earlier for one it leaves out, such as leftEdge or align, does not survive that call.
  style.method("Init", init_struct);
  for (const char* name : {"name", "fontName"}) style.stored(name, ValueKind::string, "");
  for (const char* name : {"height", "ksu", "step", "stepParPre", "stepParPst", "leftEdge", "rightEdge"})
    style.stored(name, ValueKind::r8, 0.0);
  for (const char* name : {"color", "align", "bold", "italic", "underline", "posKS"})
    style.stored(name, ValueKind::i4, 0);
}

// The cast is unchecked. It holds as long as the function is called from handlers of the
// ksDynamicArray table, whose nodes are arrays.
DynamicArrayNode& array_self(Ctx& ctx) { return static_cast<DynamicArrayNode&>(ctx.self); }

void register_arrays() {
  auto& t = member_table("ksDynamicArray");
  t.method("ksGetArrayCount", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto& array = array_self(ctx);
    return com::Variant::i4(array.deleted ? 0 : static_cast<std::int32_t>(array.elements.size()));
  });
  t.method("ksGetArrayItem", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 2, 2);
    auto& array = array_self(ctx);
    std::int32_t index = ctx.int_arg(args, 0);
    // The structure is checked before the index, so one of the wrong kind raises an error even
    // when the index is out of range, which by itself only gives 0.
    auto& target = struct_arg(ctx, args, 1, {array.element_kind});
    // The test for a negative index must precede the cast, which would turn -1 into a huge
    // unsigned number.
    if (array.deleted || index < 0 || static_cast<std::size_t>(index) >= array.elements.size())
      return com::Variant::i4(0);
    target.props = array.elements[static_cast<std::size_t>(index)];
    return com::Variant::i4(1);
  });
  t.method("ksSetArrayItem", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 2, 2);
    auto& array = array_self(ctx);
    std::int32_t index = ctx.int_arg(args, 0);
    auto& source = struct_arg(ctx, args, 1, {array.element_kind});
    // An index equal to the size is allowed and appends. With three elements, 0 to 2 overwrite, 3
    // adds a fourth, and 4 answers 0, so the array never gets gaps.
    if (array.deleted || index < 0 || static_cast<std::size_t>(index) > array.elements.size())
      return com::Variant::i4(0);
    if (static_cast<std::size_t>(index) == array.elements.size()) {
      array.elements.push_back(source.props);
    } else {
      array.elements[static_cast<std::size_t>(index)] = source.props;
    }
    return com::Variant::i4(1);
  });
  t.method("ksDeleteArray", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto& array = array_self(ctx);
    if (array.deleted) return com::Variant::i4(0);
    // The node outlives the deletion because handles may still refer to it. The flag makes later
    // reads, writes and a second deletion answer 0, and keeps ksSetArrayItem from appending at
    // index 0 of the emptied array.
    array.deleted = true;
    array.elements.clear();
    return com::Variant::i4(1);
  });
}

// The text API5 reads and writes for a reference of the node's document;
// null for a closed document or a reference without one.
TextPtr text_at(Ctx& ctx, std::int32_t reference) {
  auto document = static_cast<Api5DocumentNode&>(ctx.self).document();
  if (!document) return nullptr;
  auto node = find_by_reference(*document, reference);
  return node ? std::dynamic_pointer_cast<TextNode>(node->api5_text()) : nullptr;
}

// Answers the technical requirements only when the reference is their own. Zero and negative
// references are turned away first, so requirements whose reference is still 0 cannot be matched
// by an argument of 0.
std::shared_ptr<TechnicalDemandNode> demand_at(Ctx& ctx, std::int32_t reference) {
  auto document = static_cast<Api5DocumentNode&>(ctx.self).document();
  if (!document || reference <= 0) return nullptr;
  auto demand = technical_demand_of(*document);
  return demand && demand->reference == reference ? demand : nullptr;
}

// ksGetObjParam on the technical requirements: structure 78 for the whole
// object (its first block's gabarit and its text style), and, while open for
// editing, structure 29 for line 1000 + i.
com::Variant demand_get(TechnicalDemandNode& demand, ParamStruct& param, std::int32_t selector) {
  if (param.kind == 78 && selector == -1) {
    auto blocks = demand.props.value("BlocksGabarits", json::array());
    std::vector<double> g{0.0, 0.0, 0.0, 0.0};
    // The first four numbers are x and y of pBot, then x and y of pTop: 10, 20, 195, 60 gives pBot
    // (10, 20) and pTop (195, 60). With fewer than four entries all stay 0, and an entry that is
    // not a number counts as 0.
    if (blocks.is_array() && blocks.size() >= 4) {
      for (std::size_t i = 0; i < 4; ++i) g[i] = blocks[i].is_number() ? blocks[i].get<double>() : 0.0;
    }
    // The nesting has to match the getters: GetPGab reads "gab", and the corner getters of the
    // rectangle read "pBot" and "pTop" from it.
    param.props = {{"gab", {{"pBot", {{"x", g[0]}, {"y", g[1]}}}, {"pTop", {{"x", g[2]}, {"y", g[3]}}}}},
                   {"style", demand.text ? demand.text->style() : 0}};
    return com::Variant::i4(1);
  }
  if (param.kind == 29 && demand.editing && selector >= 1000 && demand.text) {
    auto lines = api5_lines(*demand.text);
    // Selector 1002 means lines[2]; if the text has only two lines, the call answers 0. The
    // subtraction cannot go below zero, because the condition above requires at least 1000.
    auto index = static_cast<std::size_t>(selector - 1000);
    if (index >= lines.size()) return com::Variant::i4(0);
    param.props = lines[index];
    return com::Variant::i4(1);
  }
  return com::Variant::i4(0);
}

void register_technical_demand_members() {
  auto& param = member_table("ksTechnicalDemandParam");
  param.method("Init", init_struct);
  param.stored("style", ValueKind::i4, 0);
  param.method("GetPGab", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    return ctx.obj(sub_struct(ctx, 15, "ksRectParam", ctx.self.props.value("gab", json::object())));
  });
  auto& d = member_table("ksDocument2D");
  d.method("ksOpenTechnicalDemand", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 2, 2);
    auto document = static_cast<Api5DocumentNode&>(ctx.self).document();
    auto demand = document ? technical_demand_of(*document) : nullptr;
    // Opening fails when the requirements are already open or their "IsCreated" property is absent
    // or false, so each successful open needs a close before the next one.
    if (!demand || demand->editing || !demand->props.value("IsCreated", false)) return com::Variant::i4(0);
    demand->editing = true;
    return com::Variant::i4(1);
  });
  d.method("ksCloseTechnicalDemand", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 0, 0);
    auto document = static_cast<Api5DocumentNode&>(ctx.self).document();
    auto demand = document ? technical_demand_of(*document) : nullptr;
    if (!demand || !demand->editing) return com::Variant::i4(0);
    // From here on, line selectors from 1000 upwards are refused by both ksGetObjParam and
    // ksSetObjParam.
    demand->editing = false;
    return com::Variant::i4(1);
  });
}

void register_text_reference_members() {
  auto& d = member_table("ksDocument2D");
  d.method("ksGetObjParam", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 3, 3);
    std::int32_t reference = ctx.int_arg(args, 0);
    auto& param = struct_arg(ctx, args, 1, {});
    std::int32_t selector = ctx.int_arg(args, 2);
    // Only these combinations go to demand_get. Another request on the same reference, such as
    // structure 28 with selector -1, falls through to the general text path below.
    if (auto demand = demand_at(ctx, reference); demand && (param.kind == 78 || (param.kind == 29 && selector >= 1000)))
      return demand_get(*demand, param, selector);
    auto text = text_at(ctx, reference);
    if (!text || param.kind != 28 || selector != -1) return com::Variant::i4(0);
    // GetTextLineArr of the structure reads this key, which is how a caller gets from the whole
    // text to its lines.
    param.props = {{"lines", api5_lines(*text)}};
    return com::Variant::i4(1);
  });
  d.method("ksSetObjParam", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 3, 3);
    std::int32_t reference = ctx.int_arg(args, 0);
    auto& param = struct_arg(ctx, args, 1, {});
    std::int32_t selector = ctx.int_arg(args, 2);
    auto demand = demand_at(ctx, reference);
    if (demand && selector >= 1000) {
      // Line 1000 + i of the technical requirements exists only while they are open for editing.
      if (!demand->editing) return com::Variant::i4(0);
      // Rebased to a plain line index, so that 1003 becomes 3 and the checks below serve ordinary
      // texts and the requirements alike.
      selector -= 1000;
    }
    auto text = text_at(ctx, reference);
    // Only an existing line can be written. A selector equal to the number of lines is refused, in
    // contrast to ksSetArrayItem, which appends there.
    if (!text || param.kind != 29 || selector < 0 || static_cast<std::size_t>(selector) >= text->lines.size())
      return com::Variant::i4(0);
    // The structure is examined before anything is written, so a rejected one leaves the text as
    // it was. The error names argument 1, the structure.
    auto problem = api5_line_problem(param.props);
    if (!problem.empty()) ctx.fail(com::E_INVALIDARG_, problem, 1);
    auto& document = *ctx.self.owner_document();
    // The fault settings of the instance can alter this write for the given document: one makes
    // the line write drop members, the other sets the alignment of the whole text to 0 afterwards.
    const auto& faults = ctx.instance.faults();
    write_api5_line(*text, static_cast<std::size_t>(selector), param.props,
                    faults.api5_line_write_drops_members_on(document));
    if (faults.api5_line_write_resets_alignment_on(document)) text->align = 0;
    ctx.changed();
    return com::Variant::i4(1);
  });
  d.method("ksGetTextAlign", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    auto text = text_at(ctx, ctx.int_arg(args, 0));
    // The answer 0 stands both for an alignment of 0 and for a reference without a text.
    return com::Variant::i4(text ? text->align : 0);
  });
  d.method("ksSetTextAlign", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 2, 2);
    std::int32_t reference = ctx.int_arg(args, 0);
    std::int32_t align = ctx.int_arg(args, 1);
    auto text = text_at(ctx, reference);
    if (!text) return com::Variant::i4(0);
    text->align = align;
    ctx.changed();
    return com::Variant::i4(1);
  });
  d.method("ksGetStyleParam", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 3, 3);
    std::int32_t type = ctx.int_arg(args, 0);
    std::int32_t number = ctx.int_arg(args, 1);
    auto& param = struct_arg(ctx, args, 2, {74});
    auto document = static_cast<Api5DocumentNode&>(ctx.self).document();
    // Only type 3 is answered, with number selecting the text style. Another type, a closed
    // document and an unknown number all give 0 and leave the structure untouched.
    if (!document || type != 3) return com::Variant::i4(0);
    auto style = find_text_style(document.get(), number);
    if (!style) return com::Variant::i4(0);
    // The flags of the style become 0 or 1 because the structure declares bold, italic and
    // underline as integers.
    param.props = {{"name", ""},
                   {"fontName", style->font_name},
                   {"height", style->height},
                   {"ksu", style->width_factor},
                   {"step", style->step},
                   {"color", style->color},
                   {"bold", style->bold ? 1 : 0},
                   {"italic", style->italic ? 1 : 0},
                   {"underline", style->underline ? 1 : 0}};
    return com::Variant::i4(1);
  });
}

}  // namespace

void register_api5_members() {
  register_structures();
  register_arrays();
  register_text_reference_members();
  register_technical_demand_members();
  // The technical requirements are found by their own reference.
  register_reference_lister([](DocumentModel& document, const ReferenceVisit& visit) {
    if (auto demand = technical_demand_of(document)) visit(demand, nullptr);
  });
}

}  // namespace kompas_sim
