// The eight dimension kinds: their geometry, IDimensionText, IDimension2D and
// IDimensionParams, and the branches of radial dimensions.
#include "platform/kompas_sim/annotation_objects.hpp"
#include "platform/kompas_sim/members.hpp"
#include "platform/kompas_sim/members/annotation_members.hpp"
#include "platform/kompas_sim/members/registry.hpp"
#include "platform/kompas_sim/text.hpp"

namespace kompas_sim {

namespace {

using json = nlohmann::json;
using annotation::self;
using VK = ValueKind;

// [ok, x, y] from a stored pair; [false, 0, 0] when none is stored.
com::Variant point_reply(Ctx& ctx, const json& values, std::size_t index) {
  // Pair i occupies elements 2i and 2i+1. An array of four numbers therefore holds pairs 0 and 1;
  // index 2 would need element 5 and gets the false reply. A JSON null fails the is_array test,
  // which is how callers pass "nothing stored".
  if (values.is_array() && index * 2 + 1 < values.size())
    return annotation::tuple(ctx, {com::Variant(true), com::Variant::r8(values.at(index * 2).get<double>()),
                                   com::Variant::r8(values.at(index * 2 + 1).get<double>())});
  return annotation::tuple(ctx, {com::Variant(false), com::Variant::r8(0.0), com::Variant::r8(0.0)});
}

// A key that is missing from base_objects becomes a JSON null, so an unset base object takes the
// same route as one stored as null.
com::Variant base_object(Ctx& ctx, const char* key) {
  return annotation::object_or_null(ctx, self(ctx).base_objects.value(key, json()));
}

// Shared by the three branch methods, so they all check the branch index against the current
// number of branches in the same way.
const json& radial_branch(Ctx& ctx, const com::Args& args) {
  auto& node = self(ctx);
  return node.branch(annotation::bounded(ctx, args, node.branches.size()));
}

void register_kinds() {
  // All eight kinds go through register_spec; the base object and branch members below are added
  // by hand because they read base_objects and branches instead of plain stored values.
  // ILineDimension and IHeightDimension get no base object member here.
  for (const char* iface : {"ILineDimension", "IAngleDimension", "IArcDimension", "IDiametralDimension",
                            "IRadialDimension", "IHeightDimension", "IBreakLineDimension", "IBreakRadialDimension"})
    annotation::register_spec(iface);
  member_table("IAngleDimension").prop("BaseObject1", [](Ctx& ctx) { return base_object(ctx, "base_object1"); });
  member_table("IAngleDimension").prop("BaseObject2", [](Ctx& ctx) { return base_object(ctx, "base_object2"); });
  for (const char* iface :
       {"IArcDimension", "IDiametralDimension", "IRadialDimension", "IBreakLineDimension", "IBreakRadialDimension"})
    member_table(iface).prop("BaseObject", [](Ctx& ctx) { return base_object(ctx, "base_object"); });

  auto& radial = member_table("IRadialDimension");
  radial.prop("BranchsCount",
              [](Ctx& ctx) { return com::Variant::i4(static_cast<std::int32_t>(self(ctx).branches.size())); });
  radial.method("BranchObject", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    return annotation::object_or_null(ctx, radial_branch(ctx, args).value("object", json()));
  });
  radial.method("BranchBegin", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    return com::Variant(radial_branch(ctx, args).value("BranchBegin", false));
  });
  radial.method("GetBranchParam", [](Ctx& ctx, const com::Args& args) {
    // One input, the branch index, is followed by five output slots. The reply tuple must keep the
    // same order as these slots, with the success flag in front of them.
    annotation::out_slots(ctx, args, 1, {VK::r8, VK::r8, VK::r8, VK::r8, VK::boolean});
    const auto& b = radial_branch(ctx, args);
    // Fields that a branch does not store are answered as 0.0 or false, so the leading true says
    // that the branch exists, not that each field was stored.
    return annotation::tuple(
        ctx, {com::Variant(true), com::Variant::r8(b.value("Xc", 0.0)), com::Variant::r8(b.value("Yc", 0.0)),
              com::Variant::r8(b.value("Angle1", 0.0)), com::Variant::r8(b.value("Angle2", 0.0)),
              com::Variant(b.value("Direction", false))});
  });
}

// Rewrites a line member to one literal item, making the line when the
// dimension has none yet.
void set_line_text(Ctx& ctx, const std::string& member, const std::string& str) {
  auto& node = self(ctx);
  auto* document = node.owner_document();
  auto it = node.lines.find(member);
  if (it == node.lines.end()) {
    auto holder = plain_text(&ctx.instance, {str}, 1);
    adopt_text(holder, document);
    // The line belongs to the holder's text, so the holder is kept beside it under the same member
    // name. Both maps must gain and lose the entry together, as set_deviation_text does when it
    // clears a line.
    node.line_holders[member] = holder;
    node.lines[member] = holder->lines.front();
    return;
  }
  // The first item of a line starts it, as a loaded line's does.
  auto item = new_item(&ctx.instance, document, 0, str, true);
  item->line = it->second;
  // The line object stays and only its items are replaced, so other holders of the same line see
  // the new text. All former items go, however many there were.
  it->second->items = {item};
}

// Takes the string from the first item of the automatic nominal line, so typed-in values and
// automatic ones share one number format.
std::string comma_number(double value) { return auto_nominal_line(value)["items"][0]["Str"].get<std::string>(); }

// Only the plus has to be added, since a negative number brings its own sign. Zero would get a
// plus as well, but set_deviation_text handles zero before it calls this.
std::string signed_comma_number(double value) { return (value >= 0 ? "+" : "") + comma_number(value); }

// A zero deviation shows no text: its line goes away.
void set_deviation_text(Ctx& ctx, const std::string& member, double value) {
  auto& node = self(ctx);
  if (value == 0) {
    node.lines.erase(member);
    node.line_holders.erase(member);
    return;
  }
  // The sign is part of the stored text: a deviation of 0.5 is written as a plus followed by what
  // comma_number gives for 0.5.
  set_line_text(ctx, member, signed_comma_number(value));
}

void register_dimension_setters() {
  auto& text = member_table("IDimensionText");
  text.prop_rw(
      "NominalValue", VK::r8, [](Ctx& ctx) { return com::Variant::r8(ctx.self.props.value("NominalValue", 0.0)); },
      [](Ctx& ctx, const com::Variant& value) {
        // The number and the text are stored apart, NominalValue in props and NominalText in the
        // lines, so both are written here to keep them in step.
        ctx.self.props["NominalValue"] = value.to_r8();
        set_line_text(ctx, "NominalText", comma_number(value.to_r8()));
        ctx.changed();
      });
  // No tolerance table is simulated: every designation is unknown and leaves
  // the deviation values as they are.
  text.prop_rw(
      "Tolerance", VK::string, [](Ctx& ctx) { return com::Variant(ctx.self.props.value("Tolerance", std::string())); },
      [](Ctx& ctx, const com::Variant& value) {
        ctx.self.props["Tolerance"] = value.to_string();
        ctx.changed();
      });
  text.method("InitDeviations", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 2, 2);
    // Both numbers are read before either is stored, so a bad second argument cannot leave only
    // the high deviation changed. For (0.2, 0) the HighDeviation line is written and the
    // LowDeviation line is removed, while both values are kept in props.
    double high = ctx.real_arg(args, 0), low = ctx.real_arg(args, 1);
    ctx.self.props["HighDeviationValue"] = high;
    ctx.self.props["LowDeviationValue"] = low;
    set_deviation_text(ctx, "HighDeviation", high);
    set_deviation_text(ctx, "LowDeviation", low);
    ctx.changed();
    return com::Variant(true);
  });
  member_table("IDimension2D").method("SetTextPosition", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 2, 2);
    // Stored as a two-element array because GetTextPosition reads it back as pair 0 through
    // point_reply.
    self(ctx).geometry["text_position"] = json::array({ctx.real_arg(args, 0), ctx.real_arg(args, 1)});
    ctx.changed();
    return com::Variant(true);
  });
}

void register_dimension_interfaces() {
  // The two names listed are the properties that register_dimension_setters defines itself, since
  // their setters do more than the registered spec is asked to cover.
  annotation::register_spec("IDimensionText", {"NominalValue", "Tolerance"});
  register_dimension_setters();
  annotation::register_spec("IDimensionParams");
  auto& t = member_table("IDimension2D");
  t.method("GetTextPosition", [](Ctx& ctx, const com::Args& args) {
    annotation::out_slots(ctx, args, 0, {VK::r8, VK::r8});
    return point_reply(ctx, self(ctx).geometry.value("text_position", json()), 0);
  });
  t.method("GetDimensionPoint", [](Ctx& ctx, const com::Args& args) {
    annotation::out_slots(ctx, args, 2, {VK::r8, VK::r8});
    std::int32_t type = ctx.int_arg(args, 0);
    std::int32_t index = ctx.int_arg(args, 1);
    // Points are grouped under the type written as a decimal string, each group a flat list of
    // coordinates. Type 2 with index 1 reads elements 2 and 3 of the list under "2"; an unknown
    // type yields null and so the false reply.
    const auto points = self(ctx).geometry.value("dimension_points", json::object());
    // This test must come before the cast to size_t below, which would turn -1 into a huge
    // unsigned index.
    if (index < 0) return point_reply(ctx, json(), 0);
    return point_reply(ctx, points.value(std::to_string(type), json()), static_cast<std::size_t>(index));
  });
}

}  // namespace

void register_dimension_members() {
  register_kinds();
  register_dimension_interfaces();
}

}  // namespace kompas_sim
