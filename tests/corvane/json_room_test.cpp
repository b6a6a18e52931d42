#include "corvane/json_room.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Json = nlohmann::ordered_json;

// A record written with append_member is the record operator[] writes: the
// same keys in the same order with the same values, in a reserved object or
// one that grows, after members that were there before.
TEST(JsonRoom, AppendedMembersMatchTheIndexedRecord) {
  struct Case {
    const char* name;
    std::size_t room;
    Json before;  // members the object holds first
  };
  const Case cases[] = {
      {"reserved", 4, Json::object()},
      {"too little room", 1, Json::object()},
      {"after members", 2, Json{{"first", 1}, {"second", Json::array({1, 2})}}},
  };
  const std::vector<std::pair<std::string, Json>> members{{"a_rather_long_key_past_small_strings", "value"},
                                                          {"b", nullptr},
                                                          {"nested", Json{{"x", 1.5}, {"y", true}}},
                                                          {"list", Json::array({"one", 2})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json indexed = c.before;
    for (const auto& [key, value] : members) indexed[key] = value;
    Json appended = corvane::object_with_room(c.room);
    for (const auto& [key, value] : c.before.items()) corvane::append_member(appended, key, value);
    for (const auto& [key, value] : members) corvane::append_member(appended, key, value);
    EXPECT_EQ(appended.dump(), indexed.dump());
    EXPECT_EQ(appended, indexed);
  }
}
