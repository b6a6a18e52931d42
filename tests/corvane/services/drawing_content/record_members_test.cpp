// The member lookups of the drawing records: they find what find() finds, from either end.
#include <gtest/gtest.h>

#include <string>

#include "corvane/services/drawing_content/drawing_content_values.hpp"

namespace {

using corvane::services::drawing::first_member;
using corvane::services::drawing::Json;
using corvane::services::drawing::last_member;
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
  const Json record = sample_record();
  const char* const keys[] = {"line_index", "value", "values", "items", "level", "field_errors", "error", "", "item"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    auto found = record.find(key);
    const Json* expected = found == record.end() ? nullptr : &*found;
    EXPECT_EQ(first_member(record, key), expected);
    EXPECT_EQ(last_member(record, key), expected);
  }
}

TEST(RecordMembers, NothingInWhatIsNoMap) {
  const Json values[] = {Json(), Json::array({Json{{"items", 1}}}), Json("items"), Json(7)};
  for (const auto& value : values) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(first_member(value, "items"), nullptr);
    EXPECT_EQ(last_member(value, "items"), nullptr);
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
