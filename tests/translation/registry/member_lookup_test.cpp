// The member lookups of the registry and the verification against the JSON library's own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corvane/json_members.hpp"
#include "translation/registry/internal.hpp"
#include "translation/verification/internal.hpp"

namespace {

using Plain = nlohmann::ordered_json;

struct Case {
  const char* name;
  Plain map;
  const char* key;
};

// Maps shaped like registry rows: keys that share a prefix or a length, keys past the first, odd values.
std::vector<Case> cases() {
  const Plain row = Plain{{"kind", "stamp"},         {"text_kind", "x"},          {"text", "Вал"},
                          {"texts", Plain::array()}, {"sheet", nullptr},          {"", 7},
                          {"кириллица", true},       {"kompas_raw_text", "Вал\n"}};
  return {
      {"the first key", row, "kind"},
      {"a key after one that starts like it", row, "text"},
      {"a key one letter longer than another", row, "texts"},
      {"a key whose value is null", row, "sheet"},
      {"the empty key", row, ""},
      {"a Cyrillic key", row, "кириллица"},
      {"the last key", row, "kompas_raw_text"},
      {"a prefix of a key", row, "kompas_raw"},
      {"a missing key", row, "view"},
      {"an empty map", Plain::object(), "kind"},
      {"a list", Plain::array({1, 2}), "kind"},
      {"null", Plain(), "kind"},
      {"a text", Plain("kind"), "kind"},
  };
}

// What `find` answers: the member, or none for a value that is no map or lacks it.
std::optional<Plain> found_by_library(const Plain& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return *it;
}

TEST(MemberLookup, ReadingFindsWhatTheLibraryFinds) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto expected = found_by_library(c.map, c.key);
    const Plain expected_or_null = expected.value_or(Plain());
    EXPECT_EQ(translation::registry::member(c.map, c.key), expected_or_null);
    EXPECT_EQ(translation::verification::detail::at(c.map, c.key), expected_or_null);
    const Plain* found = corvane::find_member(c.map, c.key);
    ASSERT_EQ(found != nullptr, expected.has_value());
    if (found) {
      EXPECT_EQ(*found, *expected);
    }
  }
}

// The outcome of a lookup that may raise: the value, or the library's error id.
struct Outcome {
  std::optional<Plain> value;
  int error = 0;
};

template <class Lookup>
Outcome outcome_of(Lookup&& lookup) {
  try {
    return {lookup(), 0};
  } catch (const nlohmann::json::exception& error) {
    return {std::nullopt, error.id};
  }
}

TEST(MemberLookup, RequiredRaisesWhereAtRaises) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const Outcome expected = outcome_of([&] { return c.map.at(c.key); });
    const Outcome actual = outcome_of([&] { return translation::registry::required(c.map, c.key); });
    EXPECT_EQ(actual.value, expected.value);
    EXPECT_EQ(actual.error, expected.error);
  }
}

TEST(MemberLookup, SlotAddsAndAnswersWhatTheIndexOperatorDoes) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    Plain by_library = c.map, by_slot = c.map;
    const Outcome expected = outcome_of([&] { return by_library[c.key]; });
    const Outcome actual = outcome_of([&] { return translation::registry::slot(by_slot, c.key); });
    EXPECT_EQ(actual.value, expected.value);
    EXPECT_EQ(actual.error, expected.error);
    EXPECT_EQ(by_slot.dump(), by_library.dump());  // a missing member is added in the same place
  }
  Plain row = Plain{{"kind", "stamp"}, {"text", "Вал"}};
  translation::registry::slot(row, "text") = "Shaft";  // the member itself, not a copy
  EXPECT_EQ(row.dump(), Plain({{"kind", "stamp"}, {"text", "Shaft"}}).dump());
}

}  // namespace
