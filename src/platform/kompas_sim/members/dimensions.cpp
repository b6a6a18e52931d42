// The eight dimension kinds: their geometry, IDimensionText, IDimension2D and
// IDimensionParams, and the branches of radial dimensions.
#include "platform/kompas_sim/annotation_objects.hpp"
#include "platform/kompas_sim/members.hpp"
#include "platform/kompas_sim/members/annotation_members.hpp"
#include "platform/kompas_sim/members/registry.hpp"

namespace kompas_sim {

namespace {

using json = nlohmann::json;
using annotation::self;
using VK = ValueKind;

// [ok, x, y] from a stored pair; [false, 0, 0] when none is stored.
com::Variant point_reply(Ctx& ctx, const json& values, std::size_t index) {
  if (values.is_array() && index * 2 + 1 < values.size())
    return annotation::tuple(ctx, {com::Variant(true), com::Variant::r8(values[index * 2].get<double>()),
                                   com::Variant::r8(values[index * 2 + 1].get<double>())});
  return annotation::tuple(ctx, {com::Variant(false), com::Variant::r8(0.0), com::Variant::r8(0.0)});
}

com::Variant base_object(Ctx& ctx, const char* key) {
  return annotation::object_or_null(ctx, self(ctx).base_objects.value(key, json()));
}

const json& radial_branch(Ctx& ctx, const com::Args& args) {
  auto& node = self(ctx);
  return node.branch(annotation::bounded(ctx, args, node.branches.size()));
}

void register_kinds() {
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
    annotation::out_slots(ctx, args, 1, {VK::r8, VK::r8, VK::r8, VK::r8, VK::boolean});
    const auto& b = radial_branch(ctx, args);
    return annotation::tuple(ctx, {com::Variant(true), com::Variant::r8(b.value("Xc", 0.0)),
                                   com::Variant::r8(b.value("Yc", 0.0)), com::Variant::r8(b.value("Angle1", 0.0)),
                                   com::Variant::r8(b.value("Angle2", 0.0)),
                                   com::Variant(b.value("Direction", false))});
  });
}

void register_dimension_interfaces() {
  // Value and tolerance setters that rewrite the texts are not simulated.
  annotation::register_spec("IDimensionText", {"NominalValue", "Tolerance"});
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
    const auto points = self(ctx).geometry.value("dimension_points", json::object());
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
