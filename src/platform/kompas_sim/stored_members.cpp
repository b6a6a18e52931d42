/*
 * Finds member descriptions by name and checks file values and grid sizes, refusing bad ones with
 * a FormatError that opens with the caller's `where`.
 */
#include "platform/kompas_sim/stored_members.hpp"

#include "platform/kompas_sim/document.hpp"

namespace kompas_sim {

const StoredMember* find_member(const std::vector<StoredMember>& members, const std::string& name) {
  for (const auto& m : members) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

void require_grid(std::int64_t rows, std::int64_t columns, const std::string& where) {
  if (rows < 0 || columns < 0) throw FormatError(where + ": negative grid");
  // The sides are tested first, so the product is at most 1,000,000 and cannot overflow. A grid of
  // 1000 by 100 passes, 1000 by 101 does not, and a zero side is accepted.
  if (rows > 1000 || columns > 1000 || rows * columns > 100000) throw FormatError(where + ": grid too large");
}

bool fits_i4(const nlohmann::json& value) {
  // The JSON library keeps parsed non-negative integers as unsigned. They are compared as such
  // because a value above the signed 64-bit range would turn negative when read as int64 and might
  // then pass.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= 2147483647u;
  if (!value.is_number_integer()) return false;
  auto n = value.get<std::int64_t>();
  return n >= -2147483648LL && n <= 2147483647LL;
}

nlohmann::json checked_scalar(const nlohmann::json& value, ValueKind kind, const std::string& where) {
  switch (kind) {
    case ValueKind::r8:
      // The program hashes a value's kind: an integer where a real is stored is a different file.
      if (!value.is_number_float()) throw FormatError(where + ": a real is expected");
      return value.get<double>();
    case ValueKind::i4:
      if (!value.is_number_integer()) throw FormatError(where + ": an integer is expected");
      if (!fits_i4(value)) throw FormatError(where + ": the integer is out of the member's range");
      return value;
    case ValueKind::boolean:
      if (!value.is_boolean()) throw FormatError(where + ": a boolean is expected");
      return value;
    case ValueKind::string:
      if (!value.is_string()) throw FormatError(where + ": a text is expected");
      return value;
    default: throw FormatError(where + ": not a stored member");
  }
}

}  // namespace kompas_sim
