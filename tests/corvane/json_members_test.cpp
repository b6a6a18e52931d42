// The member searches of ordered JSON records: they find what find() finds, from either end.
#include "corvane/json_members.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "corvane/services/drawing_content/drawing_content_values.hpp"

namespace {

using corvane::find_last_member;
using corvane::find_member;
using corvane::member_or_null;
using corvane::services::drawing::Json;
using corvane::services::drawing::set_member;

// A record shaped as a line record ends: keys of one length with different
// texts, a key that is another's prefix, and the members records end with.
Json sample_record() {
  Json record = Json::object();
  record["line_index"] = 3;
  record["value"] = "Ra 3,2";
  record["values"] = Json::array({1});
  record["items"] = Json::array({Json{{"item_index", 0}}});
  record["level"] = nullptr;
  record["field_errors"] = Json{{"Style", Json{{"type", "ComError"}}}};
  return record;
}

TEST(RecordMembers, FindWhatFindFinds) {
  Json record = sample_record();
  Json row = record;  // a registry row's keys: the empty key and a Cyrillic one beside the Latin ones
  row[""] = 7;
  row["кириллица"] = true;
  const char* const keys[] = {"line_index", "value", "values", "items",     "level",   "field_errors",
                              "error",      "",      "item",   "кириллица", "кириллиц"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    for (Json* map : {&record, &row}) {
      auto found = map->find(key);
      Json* expected = found == map->end() ? nullptr : &*found;
      EXPECT_EQ(find_member(*map, key), expected);
      EXPECT_EQ(find_last_member(*map, key), expected);
      EXPECT_EQ(find_member(std::as_const(*map), key), expected);
      EXPECT_EQ(find_last_member(std::as_const(*map), key), expected);
      const Json& read = member_or_null(*map, key);
      if (expected) {
        EXPECT_EQ(&read, expected);
      } else {
        EXPECT_TRUE(read.is_null());
      }
    }
  }
}

TEST(RecordMembers, NothingInWhatIsNoMap) {
  const Json values[] = {Json(), Json::array({Json{{"items", 1}}}), Json("items"), Json(7)};
  for (const auto& value : values) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(find_member(value, "items"), nullptr);
    EXPECT_EQ(find_last_member(value, "items"), nullptr);
    EXPECT_TRUE(member_or_null(value, "items").is_null());
  }
}

// set_member gives the record that operator[] gives: a held member replaced in
// its place, a new one appended at the end.
TEST(RecordMembers, SetMemberIsIndexedAssignment) {
  struct Case {
    const char* name;
    const char* key;
    Json value;
  };
  const Case cases[] = {
      {"held first", "line_index", 4},
      {"held in the middle", "values", Json::array()},
      {"held last", "field_errors", nullptr},
      {"new", "sheet_resolution", Json{{"available", true}, {"sheet_number", 2}}},
      {"prefix of a held key", "item", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json indexed = sample_record(), set = sample_record();
    indexed[c.key] = c.value;
    set_member(set, c.key, c.value);
    EXPECT_EQ(set.dump(), indexed.dump());
  }
}

}  // namespace
