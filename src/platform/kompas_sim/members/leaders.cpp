// Leaders: IBaseLeader and the interfaces of the four leader types.
#include "platform/kompas_sim/annotation_objects.hpp"
#include "platform/kompas_sim/members.hpp"
#include "platform/kompas_sim/members/annotation_members.hpp"
#include "platform/kompas_sim/members/registry.hpp"

namespace kompas_sim {

namespace {

using json = nlohmann::json;
using annotation::self;
using VK = ValueKind;

}  // namespace

// The registration shared by annotations is run for all six leader interfaces; the two methods
// below exist only in the tables of IBaseLeader and ILeader.
void register_leader_members() {
  for (const char* iface :
       {"IBaseLeader", "ILeader", "IPositionLeader", "IBrandLeader", "IMarkLeader", "IChangeLeader"})
    annotation::register_spec(iface);
  member_table("IBaseLeader").method("GetBranchTextPosition", [](Ctx& ctx, const com::Args& args) {
    annotation::out_slots(ctx, args, 0, {VK::r8, VK::r8});
    const auto position = self(ctx).geometry.value("text_position", json());
    // Anything but a two-element array, a missing entry included, counts as no position. The
    // answer is then false with two zeros, so a caller has to test the first element before it
    // uses the coordinates.
    if (position.is_array() && position.size() == 2)
      return annotation::tuple(ctx, {com::Variant(true), com::Variant::r8(position.at(0).get<double>()),
                                     com::Variant::r8(position.at(1).get<double>())});
    return annotation::tuple(ctx, {com::Variant(false), com::Variant::r8(0.0), com::Variant::r8(0.0)});
  });
  member_table("ILeader").method("BranchBegin", [](Ctx& ctx, const com::Args& args) {
    ctx.arg_count(args, 1, 1);
    auto& node = self(ctx);
    const auto& branch = node.branch(annotation::bounded(ctx, args, node.branches.size()));
    // The flag is kept per branch and reads false for a branch that stores none.
    return com::Variant(branch.value("BranchBegin", false));
  });
}

}  // namespace kompas_sim
