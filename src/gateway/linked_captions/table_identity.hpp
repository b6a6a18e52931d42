#pragma once

// Table identity: how a drawing table is found again after KOMPAS has
// renumbered object references on reopening.

#include <nlohmann/json.hpp>

#include "platform/com/dispatch.hpp"

namespace gateway::table_identity {

// True exactly when the table has the geometry's `rows` and `columns` and its
// IDrawingTable X, Y and Angle lie within 1e-7 of the geometry's position;
// false when `position` is not a map.
bool table_geometry_matches(const ::com::Dispatch& owner, const ::com::Dispatch& table,
                            const nlohmann::ordered_json& expected);

}  // namespace gateway::table_identity
