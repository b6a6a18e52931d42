#pragma once

// Helpers shared by the member tables of dimensions, leaders and annotations.

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "platform/kompas_sim/annotation_objects.hpp"
#include "platform/kompas_sim/members.hpp"

namespace kompas_sim::annotation {

AnnotationNode& self(Ctx& ctx);

// Declares the stored scalars, ITextLine and IText members of an interface;
// `read_only` names scalars whose put is not simulated.
void register_spec(const std::string& interface_name, const std::set<std::string>& read_only = {});

// A tuple reply [result, out-values...], shaped as a test may ask.
com::Variant tuple(Ctx& ctx, std::vector<com::Variant> values);

// Checks an out-parameter member's arguments: `fixed` leading arguments, then
// either no out-slots or all of them, each VT_EMPTY or of its declared kind.
void out_slots(Ctx& ctx, const com::Args& args, std::size_t fixed, std::initializer_list<ValueKind> slots);

// The 0-based position of the index argument (argument 0) of a member
// bounded by `count`, with the object's index base; DISP_E_BADINDEX outside.
std::size_t bounded(Ctx& ctx, const com::Args& args, std::size_t count);

// The object stored by persistent id, or VT_NULL.
com::Variant object_or_null(Ctx& ctx, const nlohmann::json& id);

// A flat VT_ARRAY of reals.
com::Variant reals(const nlohmann::json& values);

}  // namespace kompas_sim::annotation
