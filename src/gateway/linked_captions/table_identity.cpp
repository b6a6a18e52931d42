#include "gateway/linked_captions/table_identity.hpp"

#include <cmath>

#include "corvane/request.hpp"

namespace gateway::table_identity {

void check_table_geometry(std::string_view operation, const std::string& path, const nlohmann::ordered_json& expected) {
  const corvane::RequestReader geometry{std::string(operation), expected, path};
  geometry.integer("rows");
  geometry.integer("columns");
  const auto position = geometry.child("position");
  for (const char* key : {"x", "y", "angle"}) position.real(key);
}

bool table_geometry_matches(const ::com::Dispatch& owner, const ::com::Dispatch& table,
                            const nlohmann::ordered_json& expected) {
  if (!expected.is_object()) return false;
  auto position = expected.find("position");
  if (position == expected.end() || !position->is_object()) return false;
  // A fractional or textual count is refused, never cut into a match.
  const auto count = [&](const char* key) {
    return corvane::request_integer("table_geometry", std::string("tableGeometry.") + key, expected.at(key));
  };
  if (table.get("RowsCount").to_i8() != count("rows")) return false;
  if (table.get("ColumnsCount").to_i8() != count("columns")) return false;
  for (const auto& [key, member] : {std::pair{"x", "X"}, std::pair{"y", "Y"}, std::pair{"angle", "Angle"}}) {
    auto value = position->find(key);
    if (value == position->end() || value->is_null()) return false;
    const double wanted = corvane::request_real("table_geometry", std::string("tableGeometry.position.") + key, *value);
    if (std::fabs(owner.get(member).to_r8() - wanted) > 1e-7) return false;
  }
  return true;
}

}  // namespace gateway::table_identity
