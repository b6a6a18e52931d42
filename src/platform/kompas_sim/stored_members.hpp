#pragma once

// Scalar members that simulated objects keep in their props, and how the
// file form of one is checked on load.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/kompas_sim/node.hpp"

namespace kompas_sim {

// A scalar member stored in an object's props under its member name.
struct StoredMember {
  std::string name;
  ValueKind kind;
  nlohmann::json default_value;
};

// The member called `name` in `members`, or null.
const StoredMember* find_member(const std::vector<StoredMember>& members, const std::string& name);
// A file value in the member kind (an integer read as a real becomes one);
// FormatError "{where}: ... is expected" when it is of another kind.
// A table or frame grid a file may hold: at most 1,000 rows and columns and
// 100,000 positions, so that a hostile size never allocates without bound.
void require_grid(std::int64_t rows, std::int64_t columns, const std::string& where);
// Whether a JSON integer fits a 32-bit member.
bool fits_i4(const nlohmann::json& value);
nlohmann::json checked_scalar(const nlohmann::json& value, ValueKind kind, const std::string& where);

}  // namespace kompas_sim
