// Ordered JSON objects with reserved room.
#include "corvane/json_room.hpp"

namespace corvane {

nlohmann::ordered_json object_with_room(std::size_t members) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out.get_ref<nlohmann::ordered_json::object_t&>().reserve(members);
  return out;
}

void add_room(nlohmann::ordered_json& object, std::size_t more) {
  auto& members = object.get_ref<nlohmann::ordered_json::object_t&>();
  members.reserve(members.size() + more);
}

}  // namespace corvane
