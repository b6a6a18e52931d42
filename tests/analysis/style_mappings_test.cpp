// The style mapping table: rows, stored text, target map, payload and fingerprint.
#include "analysis/style_mappings/style_mappings.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "corvane/canonical_json.hpp"
#include "corvane/errors.hpp"

namespace {

using Json = nlohmann::ordered_json;
using analysis::StyleMappingEntry;

// The ids are taken as Json rather than as integers so that a case can hold a text, a bool or a
// negative number in an id column.
Json row(const Json& name, const Json& source, const Json& target) {
  return Json{{"name", name}, {"source_style_id", source}, {"target_style_id", target}};
}

// Gives back the message of the ArgumentError, so comparing it with the expected text checks that
// the call refused and why. A call that returns normally yields "<accepted>", which equals none of
// the expected messages. Any other exception type is not caught here and fails the running test.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const corvane::ArgumentError& error) {
    return error.what();
  }
  return "<accepted>";
}

// The two messages differ in their first word only. That word tells the tests which column of a
// row was refused, so a check that the source comes before the target can be made on the message
// alone.
const std::string kSourceBad = "Русский номер стиля должен быть положительным целым числом.";
const std::string kTargetBad = "Английский номер стиля должен быть положительным целым числом.";

TEST(PositiveStyleId, AcceptsDigitTextsAndRefusesTheRest) {
  struct Case {
    Json value;
    // Zero can stand for a refusal because an accepted id is at least 1.
    std::int64_t expected;  // 0: refused
  };
  // A text is trimmed and may have leading zeros, so " 007 " gives 7, but it must consist of
  // digits: "+5" and "1e3" are refused. The JSON type counts as well as the value: 7.0 and true
  // are refused although both convert to a positive integer. The upper end is the largest signed
  // 64-bit value; one more is refused instead of wrapping, whether it comes as text or as an
  // unsigned number.
  const std::vector<Case> cases = {{7, 7},
                                   {" 007 ", 7},
                                   {"12", 12},
                                   {0, 0},
                                   {-3, 0},
                                   {2.5, 0},
                                   {"", 0},
                                   {"x", 0},
                                   {true, 0},
                                   {false, 0},
                                   {nullptr, 0},
                                   {"+5", 0},
                                   {"1e3", 0},
                                   {7.0, 0},
                                   {"9223372036854775807", 9223372036854775807LL},
                                   {"9223372036854775808", 0},
                                   {Json(18446744073709551615ULL), 0},
                                   {"99999999999999999999999", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    if (c.expected > 0) {
      EXPECT_EQ(analysis::_positive_style_id(c.value, analysis::SOURCE_STYLE_LABEL), c.expected);
    } else {
      // Each bad value is tried with both labels, since the label passed in selects the message
      // and the value does not affect its wording.
      EXPECT_EQ(refusal([&] { analysis::_positive_style_id(c.value, analysis::SOURCE_STYLE_LABEL); }), kSourceBad);
      EXPECT_EQ(refusal([&] { analysis::_positive_style_id(c.value, analysis::TARGET_STYLE_LABEL); }), kTargetBad);
    }
  }
}

TEST(StyleMappingEntries, ReadsEveryStoredFormInOrder) {
  struct Case {
    std::string label;
    Json stored;
    std::vector<StyleMappingEntry> expected;
  };
  // A map has no names, so each one is made from the source id: key "3" with value 9 becomes
  // {"Стиль 3", 3, 9}. Json here is ordered_json, which keeps insertion order; that is why "3" is
  // expected before "1". Ids are normalised on the way, so " 004 " is read as 4.
  const std::vector<Case> cases = {
      {"absent", Json(), {}},
      {"empty text", "", {}},
      {"blank text", "  ", {}},
      {"empty list text", "[]", {}},
      {"list text", R"([{"name":" Стиль 2 ","source_style_id":" 004 ","target_style_id":7}])", {{"Стиль 2", 4, 7}}},
      {"map", Json{{"3", 9}, {"1", "5"}}, {{"Стиль 3", 3, 9}, {"Стиль 1", 1, 5}}},
      {"map text", R"({"3":9})", {{"Стиль 3", 3, 9}}},
      {"rows keep order, targets may repeat",
       Json::array({row("B", 5, 8), row("A", 2, 8)}),
       {{"B", 5, 8}, {"A", 2, 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(analysis::style_mapping_entries(c.stored), c.expected);
  }
}

TEST(StyleMappingEntries, RefusesWithTheTableMessages) {
  struct Case {
    Json stored;
    std::string message;
  };
  // The first two texts fail at different stages: "[{" does not parse, while "5" parses but is no
  // list. A missing name gives the same message as a blank one. Duplicates are found on the
  // normalised ids, so 2 and " 2" collide and the message prints 2.
  const std::vector<Case> cases = {
      {"[{", "Таблица соответствий стилей содержит некорректный JSON."},
      {"5", "Таблица соответствий стилей должна быть списком строк."},
      {Json::binary({1, 2}), "Таблица соответствий стилей должна быть списком строк."},
      {Json::array({"row"}), "Строка таблицы соответствий стилей имеет неверный формат."},
      {Json::array({row("  ", 1, 2)}), "Название стиля не может быть пустым."},
      {Json::array({Json{{"source_style_id", 1}, {"target_style_id", 2}}}), "Название стиля не может быть пустым."},
      {Json::array({row("a", 0, 2)}), kSourceBad},
      {Json::array({row("a", "x", 2)}), kSourceBad},
      {Json::array({row("a", true, 2)}), kSourceBad},
      {Json::array({row("a", 0, 0)}), kSourceBad},  // the source is checked first
      {Json::array({row("a", 1, -1)}), kTargetBad},
      {Json::array({row("a", 2, 3), row("b", " 2", 4)}), "Русский стиль 2 указан в таблице больше одного раза."},
      // A later bad row refuses the table although earlier rows were fine.
      {Json::array({row("a", 2, 3), 7}), "Строка таблицы соответствий стилей имеет неверный формат."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    EXPECT_EQ(refusal([&] { analysis::style_mapping_entries(c.stored); }), c.message);
  }
}

// The input goes through the same reading rules as the entries, so the written text holds
// normalised rows: the id "2" is written as the number 2, a map is written as a list of rows, and
// a row with an empty name is refused rather than stored.
TEST(SerializeStyleMappingEntries, WritesCompactRowsWithNonAsciiKept) {
  EXPECT_EQ(analysis::serialize_style_mapping_entries(Json()), "[]");
  EXPECT_EQ(analysis::serialize_style_mapping_entries(Json::array({row("Стиль 2", "2", 7)})),
            R"([{"name":"Стиль 2","source_style_id":2,"target_style_id":7}])");
  EXPECT_EQ(analysis::serialize_style_mapping_entries(Json{{"3", 9}}),
            R"([{"name":"Стиль 3","source_style_id":3,"target_style_id":9}])");
  EXPECT_EQ(refusal([] { analysis::serialize_style_mapping_entries(Json::array({row("", 1, 1)})); }),
            "Название стиля не может быть пустым.");
}

TEST(StyleTargetMap, TakesOnlyTheNumbers) {
  struct Case {
    std::string label;
    Json stored;
    analysis::StyleTargetMap expected;
  };
  // Rows need no name here, unlike in style_mapping_entries, which refuses the same rows. Map keys
  // are still normalised: " 004 " becomes 4.
  const std::vector<Case> cases = {
      {"absent", Json(), {}},
      {"empty text", "", {}},
      {"list text", "[]", {}},
      {"rows without names", Json::array({Json{{"source_style_id", 3}, {"target_style_id", "9"}}}), {{3, 9}}},
      {"map", Json{{" 004 ", 7}, {"1", 1}}, {{4, 7}, {1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(analysis::style_target_map(c.stored), c.expected);
  }
}

TEST(StyleTargetMap, RefusesMalformedTables) {
  struct Case {
    Json stored;
    std::string message;
  };
  // A map is accepted as a Json object, where {"2": 0} gets as far as the target check, but the
  // text {"3":9} is refused for its row format. style_mapping_entries accepts that same text, so
  // the two readers are not interchangeable.
  const std::vector<Case> cases = {
      {"not json", "Таблица соответствий стилей содержит некорректный JSON."},
      {"true", "Таблица соответствий стилей должна быть списком строк."},
      {Json::binary({1}), "Таблица соответствий стилей должна быть списком строк."},
      {R"({"3":9})", "Строка таблицы соответствий стилей имеет неверный формат."},
      // Every element is checked for its form before any number.
      {Json::array({Json{{"source_style_id", 0}}, 4}), "Строка таблицы соответствий стилей имеет неверный формат."},
      {Json::array({Json{{"target_style_id", 2}}}), kSourceBad},
      {Json{{"2", 0}}, kTargetBad},
      {Json::array({Json{{"source_style_id", 2}, {"target_style_id", 3}},
                    Json{{"source_style_id", "02"}, {"target_style_id", 3}}}),
       "Русский стиль 2 указан в таблице больше одного раза."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    EXPECT_EQ(refusal([&] { analysis::style_target_map(c.stored); }), c.message);
  }
}

// A stored table is outside data: nesting past the bound is refused before it is parsed, as bad JSON.
TEST(StyleMappingEntries, AStoredTableNestedPastTheBoundIsRefusedAsBadJson) {
  // The brackets are balanced around a number, so the text is well-formed JSON and its 65 levels
  // are the only ground for refusing it.
  std::string sixty_five;
  for (int i = 0; i < 65; ++i) sixty_five += "[";
  sixty_five += "1";
  for (int i = 0; i < 65; ++i) sixty_five += "]";
  const std::string texts[] = {sixty_five, std::string(100000, '[') + std::string(100000, ']')};
  for (const auto& text : texts) {
    // The size is traced instead of the text, because the second text is 200000 characters long.
    SCOPED_TRACE(text.size());
    EXPECT_EQ(refusal([&] { analysis::style_mapping_entries(Json(text)); }),
              "Таблица соответствий стилей содержит некорректный JSON.");
    EXPECT_EQ(refusal([&] { analysis::style_target_map(Json(text)); }),
              "Таблица соответствий стилей содержит некорректный JSON.");
  }
}

TEST(StyleMappingFingerprint, IgnoresNamesAndOrderAndTreatsEmptyTablesAlike) {
  const Json first = Json::array({row("Один", 5, 8), row("Два", 2, 7)});
  // The same pairs as in first, 5 to 8 and 2 to 7, with other names, the opposite order and the
  // ids of the source column given as text.
  const Json second = Json::array({row("другое", "2", 7), row("имя", " 5 ", 8)});
  const auto fingerprint = analysis::style_mapping_fingerprint(first);
  EXPECT_EQ(fingerprint.size(), 64U);
  EXPECT_EQ(analysis::style_mapping_fingerprint(second), fingerprint);
  EXPECT_EQ(analysis::style_mapping_fingerprint(Json{{"5", 8}, {"2", 7}}), fingerprint);
  EXPECT_EQ(analysis::style_mapping_fingerprint(analysis::serialize_style_mapping_entries(first)), fingerprint);
  // One changed target, 8 to 9, must change the fingerprint; without this check a constant result
  // would pass the equalities above.
  EXPECT_NE(analysis::style_mapping_fingerprint(Json::array({row("Один", 5, 9), row("Два", 2, 7)})), fingerprint);

  // The empty fingerprint is pinned to the hash of an empty array, so a table never stored and a
  // table emptied by the user compare as equal.
  const auto empty = corvane::canonical_hash(Json::array());
  for (const Json& stored : {Json(), Json(""), Json("[]"), Json::array()}) {
    SCOPED_TRACE(stored.dump());
    EXPECT_EQ(analysis::style_mapping_fingerprint(stored), empty);
  }

  // The payload is what makes the fingerprint independent of names and order: names are dropped
  // and rows are sorted by source id, so 2 comes before 5 although first lists 5 first.
  const Json payload = analysis::style_mapping_payload(first);
  EXPECT_EQ(payload.dump(), R"([{"source_style_id":2,"target_style_id":7},{"source_style_id":5,"target_style_id":8}])");
  // The payload as a report stores it, read back from its JSON text, keeps the table's fingerprint.
  const Json read_back = Json::parse(Json{{"style_mappings", payload}}.dump())["style_mappings"];
  EXPECT_EQ(analysis::style_mapping_fingerprint(read_back), fingerprint);
  EXPECT_EQ(analysis::style_mapping_fingerprint(analysis::style_target_map(first)), fingerprint);
}

}  // namespace
