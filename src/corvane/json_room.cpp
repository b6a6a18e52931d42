// Ordered JSON objects with reserved room.
#include "corvane/json_room.hpp"

namespace corvane {

nlohmann::ordered_json object_with_room(std::size_t members) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out.get_ref<nlohmann::ordered_json::object_t&>().reserve(members);
  return out;
}

}  // namespace corvane
