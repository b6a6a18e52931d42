/*
 * Checks the table geometry of a request and compares it with the shape and position of an actual
 * table. Both public comparisons pass small accessors to one template, so a live COM table and a
 * geometry read beforehand are judged by the same rules and tolerance. The request check stands
 * apart from them and needs no table.
 */
#include "gateway/linked_captions/table_identity.hpp"

#include <cmath>

#include "corvane/request.hpp"

namespace gateway::table_identity {

void check_table_geometry(std::string_view operation, const std::string& path, const nlohmann::ordered_json& expected) {
  // The values read are dropped: reading them is the check, since the reader refuses a missing or
  // wrongly typed one.
  const corvane::RequestReader geometry{std::string(operation), expected, path};
  geometry.integer("rows");
  geometry.integer("columns");
  const auto position = geometry.child("position");
  for (const char* key : {"x", "y", "angle"}) position.real(key);
}

namespace {

// The checks in their order, each value read only when the ones before it matched.
template <class Count, class Coordinate>
bool geometry_matches(const nlohmann::ordered_json& expected, Count actual_count, Coordinate actual_coordinate) {
  if (!expected.is_object()) return false;
  auto position = expected.find("position");
  if (position == expected.end() || !position->is_object()) return false;
  // A fractional or textual count is refused, never cut into a match.
  const auto count = [&](const char* key) {
    return corvane::request_integer("table_geometry", std::string("tableGeometry.") + key, expected.at(key));
  };
  if (actual_count(true) != count("rows")) return false;
  if (actual_count(false) != count("columns")) return false;
  for (const char* key : {"x", "y", "angle"}) {
    auto value = position->find(key);
    if (value == position->end() || value->is_null()) return false;
    const double wanted = corvane::request_real("table_geometry", std::string("tableGeometry.position.") + key, *value);
    // The tolerance is absolute: for a wanted 10, 10.00000005 matches and 10.0000002 does not.
    // Angles are compared as plain numbers, so 0 and 360 differ.
    if (std::fabs(actual_coordinate(key) - wanted) > 1e-7) return false;
  }
  return true;
}

}  // namespace

bool table_geometry_matches(const ::com::Dispatch& owner, const ::com::Dispatch& table,
                            const nlohmann::ordered_json& expected) {
  // Counts come from the table, the position from its owner. The accessors run on demand, so a
  // differing row count costs a single COM read.
  return geometry_matches(
      expected, [&](bool rows) { return table.get(rows ? "RowsCount" : "ColumnsCount").to_i8(); },
      [&](std::string_view key) {
        return owner.get(key == "x" ? "X" : key == "y" ? "Y" : "Angle").to_r8();
      });
}

bool table_geometry_matches(const TableGeometry& actual, const nlohmann::ordered_json& expected) {
  return geometry_matches(
      expected, [&](bool rows) { return rows ? actual.rows : actual.columns; },
      [&](std::string_view key) { return key == "x"   ? actual.x
                                         : key == "y" ? actual.y
                                                      : actual.angle; });
}

}  // namespace gateway::table_identity
