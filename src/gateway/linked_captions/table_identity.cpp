#include "gateway/linked_captions/table_identity.hpp"

#include <cmath>

namespace gateway::table_identity {

bool table_geometry_matches(const ::com::Dispatch& owner, const ::com::Dispatch& table,
                            const nlohmann::ordered_json& expected) {
  if (!expected.is_object()) return false;
  auto position = expected.find("position");
  if (position == expected.end() || !position->is_object()) return false;
  if (table.get("RowsCount").to_i8() != expected.at("rows").get<std::int64_t>()) return false;
  if (table.get("ColumnsCount").to_i8() != expected.at("columns").get<std::int64_t>()) return false;
  for (const auto& [key, member] : {std::pair{"x", "X"}, std::pair{"y", "Y"}, std::pair{"angle", "Angle"}}) {
    auto value = position->find(key);
    if (value == position->end() || value->is_null()) return false;
    if (std::fabs(owner.get(member).to_r8() - value->get<double>()) > 1e-7) return false;
  }
  return true;
}

}  // namespace gateway::table_identity
