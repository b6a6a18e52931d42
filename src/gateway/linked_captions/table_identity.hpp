#pragma once

// Table identity: how a drawing table is found again after KOMPAS has
// renumbered object references on reopening.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/com/dispatch.hpp"

namespace gateway::table_identity {

// True exactly when the table has the geometry's `rows` and `columns` and its
// IDrawingTable X, Y and Angle lie within 1e-7 of the geometry's position;
// false when `position` is not a map.
// The checks of a request's geometry before any table is read (RequestError
// naming `path`): integer `rows` and `columns`, a `position` map of real x, y
// and angle.
void check_table_geometry(std::string_view operation, const std::string& path, const nlohmann::ordered_json& expected);

bool table_geometry_matches(const ::com::Dispatch& owner, const ::com::Dispatch& table,
                            const nlohmann::ordered_json& expected);

// A table's shape and IDrawingTable position as one read of them found them.
struct TableGeometry {
  std::int64_t rows = 0, columns = 0;
  double x = 0, y = 0, angle = 0;
};

// The same test against a geometry already read, for a reader that compares
// one unchanged table with many expectations.
bool table_geometry_matches(const TableGeometry& actual, const nlohmann::ordered_json& expected);

}  // namespace gateway::table_identity
