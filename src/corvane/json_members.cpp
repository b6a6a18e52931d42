// Member searches over ordered JSON objects.
#include "corvane/json_members.hpp"

#include <type_traits>

namespace corvane {

namespace {

using Json = nlohmann::ordered_json;

// The storage type of the searched object, const when the object is, so one template body serves
// both the const and the mutable overload.
template <class Object>
using Members = std::conditional_t<std::is_const_v<Object>, const Json::object_t, Json::object_t>;

template <class Object>
Object* forwards(Object& object, std::string_view key) {
  // get_ref throws on a value of another type, so a non-object has to leave here.
  if (!object.is_object()) return nullptr;
  for (auto& [name, value] : object.template get_ref<Members<Object>&>())
    if (std::string_view(name) == key) return &value;
  // A returned pointer leads into the object's own storage: adding or erasing members may
  // invalidate it.
  return nullptr;
}

template <class Object>
Object* backwards(Object& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto& members = object.template get_ref<Members<Object>&>();
  // If a key were held twice, this search would give its last member and forwards() its first.
  for (auto member = members.rbegin(); member != members.rend(); ++member)
    if (std::string_view(member->first) == key) return &member->second;
  return nullptr;
}

}  // namespace

const Json* find_member(const Json& object, std::string_view key) { return forwards(object, key); }
Json* find_member(Json& object, std::string_view key) { return forwards(object, key); }
const Json* find_last_member(const Json& object, std::string_view key) { return backwards(object, key); }
Json* find_last_member(Json& object, std::string_view key) { return backwards(object, key); }

const Json& member_or_null(const Json& object, std::string_view key) {
  // One null shared by all calls, so the returned reference outlives the call.
  static const Json none;
  const Json* found = forwards(object, key);
  return found ? *found : none;
}

}  // namespace corvane
