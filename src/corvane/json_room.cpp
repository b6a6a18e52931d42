// Ordered JSON objects with reserved room.
#include "corvane/json_room.hpp"

#include <algorithm>
#include <cassert>
#include <string>

namespace corvane {

nlohmann::ordered_json object_with_room(std::size_t members) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // get_ref reaches the storage itself; reserving changes its capacity only, so the object stays
  // empty.
  out.get_ref<nlohmann::ordered_json::object_t&>().reserve(members);
  return out;
}

void add_room(nlohmann::ordered_json& object, std::size_t more) {
  auto& members = object.get_ref<nlohmann::ordered_json::object_t&>();
  // reserve() takes a total, not an increment: 5 members held and 3 more ask for 8.
  members.reserve(members.size() + more);
}

void append_member(nlohmann::ordered_json& object, std::string_view key, nlohmann::ordered_json value) {
  auto& members = object.get_ref<nlohmann::ordered_json::object_t&>();
  assert(std::none_of(members.begin(), members.end(), [&](const auto& member) { return member.first == key; }));
  // The vector base appends without looking at the keys, whereas the map's own emplace() walks
  // them first. With assertions compiled out, a repeated key would be stored twice.
  static_cast<nlohmann::ordered_json::object_t::Container&>(members).emplace_back(std::string(key), std::move(value));
}

}  // namespace corvane
