#include "platform/kompas_sim/stored_members.hpp"

#include "platform/kompas_sim/document.hpp"

namespace kompas_sim {

const StoredMember* find_member(const std::vector<StoredMember>& members, const std::string& name) {
  for (const auto& m : members) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

nlohmann::json checked_scalar(const nlohmann::json& value, ValueKind kind, const std::string& where) {
  switch (kind) {
    case ValueKind::r8:
      if (!value.is_number()) throw FormatError(where + ": a number is expected");
      return value.get<double>();
    case ValueKind::i4:
      if (!value.is_number_integer()) throw FormatError(where + ": an integer is expected");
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
