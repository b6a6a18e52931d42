#include "corvane/services/specifications/manual_copy.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "corvane/errors.hpp"
#include "corvane/services/specifications/specification_fixture.hpp"
#include "platform/kompas_sim/faults.hpp"

namespace copy = corvane::services::specification_copy;
using json = nlohmann::ordered_json;

namespace {

json cell(int type, const std::string& text, int number = 1) {
  return json{{"type", type}, {"type_number", number}, {"block", 0}, {"display_text", text}};
}

json snapshot() {
  return json{
      {"version", 1},
      {"objects", json::array({json{{"source_id", "101"},
                                    {"kind", 1},
                                    {"section", 20},
                                    {"properties", {{"Subsection", 0}}},
                                    {"columns", json::array({cell(5, "Корпус"), cell(4, "АБВГ.002"), cell(7, "")})},
                                    {"reference", 7}},
                               json{{"source_id", "102"},
                                    {"kind", 2},
                                    {"section", 20},
                                    {"properties", json::object()},
                                    {"parent_id", "101"},
                                    {"comment_block", 1},
                                    {"columns", json::array({cell(5, "Прим. 1")})}},
                               json{{"source_id", "103"},
                                    {"kind", 2},
                                    {"section", 20},
                                    {"properties", json::object()},
                                    {"parent_id", "101"},
                                    {"columns", json::array({cell(5, "Прим. 2")})}}})},
      {"stamp",
       json::array({json{
           {"cells",
            json::array(
                {json{{"id", 1}, {"text", "Вал"}, {"style", 4}, {"line_layout", json::array({json{{"Align", 0}}})}},
                 json{{"id", 2}, {"text", ""}, {"style", 4}}})}}})},
      {"api5_verified", true}};
}

}  // namespace

TEST(ManualCopy, TextRules) {
  EXPECT_EQ(copy::normalized_api_text("a@/b\r\nc\rd"), "a\nb\nc\rd");
  struct Case {
    const char* display;
    const char* stored;
    bool match;
  } cases[] = {
      {"Корпус\nстальной", "Корпус стальной", true},  // a line feed over a blank
      {"Кор\nпус", "Корпус", true},                   // a line feed between two characters
      {"Корпус стальной", "Корпус стальной", false},  // no line feed at all
      {"Корпус\n\nстальной", "Корпус стальной", true},
      {"Корпус\nлитой", "Корпус стальной", false},
      {"Корпус\n", "Корпус  ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(copy::display_only_line_breaks_match(c.display, c.stored), c.match);
  }
  json literal{{"items", json::array({json{{"value", "x"}, {"value_type", 3}, {"visible", true}, {"key", 0}}})}};
  EXPECT_EQ(copy::literal_stored_item_text(literal), "x");
  literal["items"][0]["visible"] = false;
  EXPECT_FALSE(copy::literal_stored_item_text(literal));
  EXPECT_EQ(copy::column_name(5), "name");
  EXPECT_EQ(copy::column_name(42), "type_42");
  EXPECT_EQ(copy::cell_display_text(json{{"text", "t"}, {"display_text", "d"}}), "t");
}

TEST(ManualCopy, ProjectionsHoldNoIdsAndSortCells) {
  auto table = copy::table_content(snapshot());
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0]["columns"], json::parse(R"([[[4,1,0],"АБВГ.002"],[[5,1,0],"Корпус"]])"));
  EXPECT_EQ(table[1]["parent"], 0);
  EXPECT_EQ(table[1]["comment_block"], 1);
  EXPECT_EQ(table[2]["comment_block"], 0);
  EXPECT_FALSE(table[0].contains("reference"));
  EXPECT_EQ(copy::stamp_content(snapshot()), json::parse(R"([{"1":"Вал"}])"));
  EXPECT_EQ(copy::stamp_layout(snapshot()), json::parse(R"([{"1":[{"Align":0}]}])"));

  // Other ids and references with the same content verify; a changed cell does not.
  json other = snapshot();
  other["objects"][0]["source_id"] = "9";
  other["objects"][1]["parent_id"] = "9";
  other["objects"][2]["parent_id"] = "9";
  other["objects"][0]["reference"] = 99;
  EXPECT_NO_THROW(copy::verify(snapshot(), other));
  other["objects"][0]["columns"][0]["display_text"] = "Body";
  try {
    copy::verify(snapshot(), other);
    ADD_FAILURE() << "verified";
  } catch (const corvane::CorvaneError& error) {
    EXPECT_EQ(error.code(), "specification_manual_readback");
    EXPECT_EQ(error.message(),
              "Перенос не сохранил содержимое: таблица[0].columns[1][1]: ожидалось 'Корпус', получено 'Body'.");
  }
  json orphan = snapshot();
  orphan["objects"][1]["parent_id"] = "555";
  try {
    copy::table_content(orphan);
    ADD_FAILURE() << "accepted";
  } catch (const corvane::CorvaneError& error) {
    EXPECT_EQ(error.code(), "specification_manual_comment_parent");
  }
}

TEST(ManualCopy, CreationOrderReversesEachRunOfAttachedComments) {
  auto rows = copy::creation_rows(snapshot());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["source_id"], "101");
  EXPECT_EQ(rows[1]["source_id"], "103");
  EXPECT_EQ(rows[2]["source_id"], "102");
}

using ManualCapture = corvane_test::SpecificationFixture;

TEST_F(ManualCapture, ManualCaptureCrossChecksEveryCellWithApi5) {
  documents.open(write_specification(), false);
  auto snapshot = specifications.capture_manual_copy();
  EXPECT_EQ(snapshot["version"], 1);
  EXPECT_EQ(snapshot["api5_verified"], true);
  EXPECT_EQ(snapshot["layout_name"], "graphic.lyt");
  EXPECT_EQ(snapshot["tuning"]["ShowSectionName"], true);
  EXPECT_EQ(snapshot["sections"].size(), 8u);
  const auto& rows = snapshot["objects"];
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2]["kind"], 2);
  EXPECT_EQ(rows[2]["parent_id"], "102");
  json name;
  for (const auto& c : rows[0]["columns"])
    if (c["type"] == 5) name = c;
  EXPECT_EQ(name["display_text"], "Сборочный чертеж");
  EXPECT_EQ(name["stored_text"], "Вал приводной. Сборочный чертеж");
  EXPECT_EQ(name["display_resolution"]["document_code"], "СБ");
  ASSERT_EQ(snapshot["stamp"].size(), 2u);
  const auto& first = snapshot["stamp"][0]["cells"];
  auto cell_one = std::find_if(first.begin(), first.end(), [](const json& c) { return c["id"] == 1; });
  ASSERT_NE(cell_one, first.end());
  EXPECT_EQ((*cell_one)["text"], "Вал приводной");
  EXPECT_EQ((*cell_one)["line_layout"][0]["font"]["Bold"], true);
  // The capture verifies against itself and a frozen copy keeps its table.
  EXPECT_NO_THROW(copy::verify(snapshot, snapshot));
  EXPECT_EQ(copy::table_content(snapshot).size(), 4u);
}

TEST_F(ManualCapture, ManualCaptureRefusesRowsThatCannotBeEnumerated) {
  documents.open(write_specification(), false);
  auto& objects = k->faults().collection(kompas_sim::Selector("any"), "Objects");
  objects.enumerator = kompas_sim::EnumFault::raises;
  objects.count_fails = true;
  EXPECT_EQ(code_of([&] { specifications.capture_manual_copy(); }), "specification_manual_collection");
  // The tolerant inspection lists nothing then; the capture never does.
  EXPECT_TRUE(specifications.inspect("owned")["rows"].empty());
}
