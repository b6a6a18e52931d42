// The native-copy route's pure steps: the user content a copy must keep, the
// rebinding of object ids, and the batch that writes rewritten values back,
// with every condition under which nothing is sent.
#include "translation/specification/native_copy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "helpers/scripted_gateway.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Returns the message of a std::exception so that a test can compare the whole text. A call that
// throws nothing gives a marker that equals none of the expected messages, so a missing failure
// shows up as a plain mismatch. Anything thrown that is not a std::exception passes through.
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no failure>";
}

// The fields other than the value are what an item of the source and one of the copy must agree on
// before the value may be written back. The refusal cases further down change index, value_type,
// visible and key one at a time.
Json item(std::int64_t index, const Json& value) {
  return Json{{"index", index}, {"value", value}, {"value_type", 3}, {"visible", true}, {"key", 0}};
}

// A column of literal items, as the inspection reads one.
Json items_column(const std::vector<std::string>& values) {
  // The texts are joined without a separator, so an item brings its own space or bracket: "Корпус"
  // and " (сталь)" display as "Корпус (сталь)", while the column's value is the first item alone.
  // With no items the value is null and both texts are empty.
  Json items = Json::array();
  std::string display;
  for (std::size_t i = 0; i < values.size(); ++i) {
    items.push_back(item(static_cast<std::int64_t>(i), values[i]));
    display += values[i];
  }
  return Json{{"value", values.empty() ? Json() : Json(values[0])},
              {"display_text", display},
              {"stored_text", display},
              {"items", std::move(items)},
              {"value_type", 3},
              {"column_number", 5},
              {"column_type_number", 1},
              {"block_number", 0}};
}

// A record column: its text comes from the record, its one item holds another value.
Json record_column(const std::string& display, const std::string& item_value) {
  // Only the display text is replaced: value, stored_text and the single item keep item_value.
  // This lets a test tell whether the code under test reads a record by its text or by its item.
  Json column = items_column({item_value});
  column["display_text"] = display;
  // Type 4 on the column is what marks a record here. The refusal cases set it on one side only to
  // get a record facing a literal column.
  column["value_type"] = 4;
  column["items"][0]["value_type"] = 4;
  return column;
}

// A column read without items.
Json plain_column(const Json& value) { return Json{{"value", value}, {"display_text", ""}, {"items", Json::array()}}; }

// The default type 1 is used for table rows, and the tests pass 2 for structural objects. Flags
// and numbers that a reading may leave unset start as null, so a test that sets one of them to
// false or true makes a real difference from the default.
Json object(const std::string& id, Json columns, std::int64_t type = 1) {
  return Json{{"object_id", id},
              {"object_type", type},
              {"section_number", 20},
              {"subsection_number", 0},
              {"additional_section", 0},
              {"additional_block", 0},
              {"nested_section", 0},
              {"nested_block", 0},
              {"attribute_number", Json()},
              {"draw", Json()},
              {"draw_position", Json()},
              {"performance", Json()},
              {"first_on_sheet", Json()},
              {"group_object", Json()},
              {"increment_position", Json()},
              {"summary_quantity", Json()},
              {"columns", std::move(columns)},
              {"linked", false},
              {"attached_documents", Json::array()}};
}

// A row with a marking, a name and a quantity.
Json part(const std::string& id, const std::string& marking, const std::string& name, const Json& quantity,
          const Json& draw = Json()) {
  // A text quantity becomes a column with one item. For any other JSON value the empty text is a
  // placeholder, replaced just below by a column without items, because items_column takes strings
  // only.
  Json row = object(id, Json{{"marking", items_column({marking})},
                             {"name", items_column({name})},
                             {"quantity", items_column({quantity.is_string() ? quantity.get<std::string>() : ""})}});
  if (!quantity.is_string()) row["columns"]["quantity"] = plain_column(quantity);
  // Set after the object is built, since object() leaves draw null. Rows made without a flag
  // therefore agree on null.
  row["draw"] = draw;
  return row;
}

// Wraps the rows in the least a complete reading needs. The fixed layout, style, stamp and empty
// lists mean that two snapshots differ only where a test makes them differ.
Json snapshot(Json rows, Json structural = Json::array()) {
  return Json{{"description_index", 0},
              {"layout_name", "graphic.lyt"},
              {"style_id", 1},
              {"sections", Json::array()},
              {"rows", std::move(rows)},
              {"structural_objects", std::move(structural)},
              {"document_attachments", Json::array()},
              {"stamp", Json{{"page_count", 1}, {"sheets", Json::array()}}}};
}

// One object carries every kind of field, so the exact comparison below shows both what is kept
// and what is dropped.
TEST(NativeCopyContent, AnObjectKeepsItsUserFieldsAndNonEmptyColumnsOnly) {
  Json columns = Json::object();
  columns["name"] = items_column({"Корпус", " (сталь)"});
  columns["zone"] = items_column({""});                            // empty: left out
  columns["material"] = record_column("Сталь 45 ГОСТ 1050", "1");  // a record by its text alone
  Json read = object("unique:7", columns);
  read["linked"] = true;  // not user content
  // Neither the summary quantity nor the draw flag belongs to the content of a single object. They
  // are compared across neighbouring rows instead, as the next test shows, and so both are missing
  // from the expected value.
  read["summary_quantity"] = 4.0;
  read["draw"] = true;
  // An explicit false has to survive as false and not be folded into null.
  read["first_on_sheet"] = false;

  // The literal column keeps its value and its full items but not its display text, while the
  // record keeps its display text and loses the item value "1". Two records with one text and
  // different item values would thus count as equal.
  const Json expected = Json{
      {"object_type", 1},
      {"section_number", 20},
      {"subsection_number", 0},
      {"additional_section", 0},
      {"additional_block", 0},
      {"nested_section", 0},
      {"nested_block", 0},
      {"draw_position", Json()},
      {"performance", Json()},
      {"first_on_sheet", false},
      {"increment_position", Json()},
      {"columns",
       Json{{"material", Json{{"display_text", "Сталь 45 ГОСТ 1050"}}},
            {"name", Json{{"value", "Корпус"}, {"items", Json::array({item(0, "Корпус"), item(1, " (сталь)")})}}}}}};
  EXPECT_EQ(translation::user_object_content(read), expected);
  // The columns compare by name, whatever order KOMPAS reads them in.
  Json reordered = read;
  reordered["columns"] = Json{{"zone", columns["zone"]}, {"name", columns["name"]}, {"material", columns["material"]}};
  // An ordered_json prints its keys in insertion order, so equal text also proves the order of the
  // result: material stands before name, although this reading lists zone and name first.
  EXPECT_EQ(translation::user_object_content(reordered).dump(), expected.dump());
}

TEST(NativeCopyContent, NeighbouringEqualRowsShareTheirLargestQuantityAndDrawFlags) {
  struct Case {
    std::string label;
    Json source_rows;
    Json copy_rows;
    bool same;
  };
  // The two bolts are neighbours that differ only in quantity and draw flag, so they form one run
  // with a largest quantity of 3. The washer forms a run of its own with 4.
  const Json bolts =
      Json::array({part("unique:1", "Б-1", "Болт", "2", true), part("unique:2", "Б-1", "Болт", "3", false),
                   part("unique:3", "Ш-1", "Шайба", "4", true)});
  // In the first case the bolts' quantities 2 and 3 become 3 and 3, yet the largest is still 3 and
  // the run still has one drawn and one undrawn row. With a washer between the bolts each row is
  // its own run, so 2, 4, 3 against 3, 4, 2 is a difference.
  const std::vector<Case> cases = {
      {"the quantities and the drawn row moved inside a run", bolts,
       Json::array({part("u:1", "Б-1", "Болт", "3", false), part("u:2", "Б-1", "Болт", "3", true),
                    part("u:3", "Ш-1", "Шайба", "4", true)}),
       true},
      {"a summary quantity stands for the column", bolts,
       [&] {
         // The lambda edits a copy of the bolts. The second bolt's column now says 1 but its
         // summary says 3, and the summary has to win: the run then gives max(2, 3) = 3 as in the
         // source, where the column would give max(2, 1) = 2.
         Json rows = bolts;
         rows[1]["columns"]["quantity"]["value"] = "1";
         rows[1]["summary_quantity"] = 3.0;
         return rows;
       }(),
       true},
      {"the run's largest quantity grew", bolts,
       Json::array({part("u:1", "Б-1", "Болт", "2", true), part("u:2", "Б-1", "Болт", "5", false),
                    part("u:3", "Ш-1", "Шайба", "4", true)}),
       false},
      {"both rows of the run drawn", bolts,
       Json::array({part("u:1", "Б-1", "Болт", "2", true), part("u:2", "Б-1", "Болт", "3", true),
                    part("u:3", "Ш-1", "Шайба", "4", true)}),
       false},
      {"a quantity moved between rows that are not neighbours",
       Json::array(
           {part("u:1", "Б-1", "Болт", "2"), part("u:2", "Ш-1", "Шайба", "4"), part("u:3", "Б-1", "Болт", "3")}),
       Json::array(
           {part("u:1", "Б-1", "Болт", "3"), part("u:2", "Ш-1", "Шайба", "4"), part("u:3", "Б-1", "Болт", "2")}),
       false},
      {"a quantity that is no number is compared as written", Json::array({part("u:1", "М-1", "Смазка", "по месту")}),
       Json::array({part("u:1", "М-1", "Смазка", "по мере")}), false},
      {"a decimal comma reads as the number", Json::array({part("u:1", "М-1", "Смазка", "1,5")}),
       Json::array({part("u:1", "М-1", "Смазка", "1.5")}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(translation::user_specification_content(snapshot(c.source_rows)) ==
                  translation::user_specification_content(snapshot(c.copy_rows)),
              c.same);
  }
  const Json content = translation::user_specification_content(snapshot(bolts));
  // The first bolt's own column says 2. It shows 3 because a row's quantity is the largest of its
  // run.
  EXPECT_EQ(content["rows"][0]["quantity"], Json(3));  // an integer when whole
  EXPECT_EQ(content["rows"][2]["quantity"], Json(4));
  // The quantity moves from the columns to a field of the row. Left among the columns, it would
  // make the rows of a run unequal again.
  EXPECT_FALSE(content["rows"][0]["columns"].contains("quantity"));
  // One list per run, with the flags sorted and not in row order: the bolts read true, false and
  // give [false, true]. Sorting is what lets the drawn row move inside a run without a difference.
  EXPECT_EQ(content["row_draw_distribution"], Json::parse("[[false,true],[true]]"));
  // The text "1,5" has to become the number 1.5, not merely a text that equals another spelling.
  EXPECT_EQ(translation::user_specification_content(
                snapshot(Json::array({part("u:1", "М", "Смазка", "1,5")})))["rows"][0]["quantity"],
            Json(1.5));
}

TEST(NativeCopyContent, ComparesTheStableLayoutSectionsAndStampButNoIdsOrAttachments) {
  // One row is enough, since each case changes a single field of the snapshot and asks whether the
  // two contents still agree.
  const Json source = snapshot(Json::array({part("unique:1", "Б-1", "Болт", "2")}));
  struct Case {
    std::string label;
    std::function<void(Json&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"other object ids", [](Json& s) { s["rows"][0]["object_id"] = "unique:99"; }, true},
      {"the library spelt another way", [](Json& s) { s["layout_name"] = "GRAPHIC.LYT"; }, true},
      {"an attachment of the document",
       [](Json& s) {
         s["document_attachments"].push_back(Json{{"name", "a.a3d"}});
       },
       true},
      {"another style", [](Json& s) { s["style_id"] = 2; }, false},
      {"another description", [](Json& s) { s["description_index"] = 1; }, false},
      {"another section list",
       [](Json& s) {
         s["sections"].push_back(Json{{"number", 20}, {"name", "Детали"}});
       },
       false},
      {"another stamp", [](Json& s) { s["stamp"]["page_count"] = 2; }, false},
      {"another name", [](Json& s) { s["rows"][0]["columns"]["name"]["items"][0]["value"] = "Винт"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from an untouched source, so a change cannot carry over into the next one.
    Json copy = source;
    c.change(copy);
    EXPECT_EQ(translation::native_copy_content(source) == translation::native_copy_content(copy), c.same);
  }
}

TEST(NativeCopyRebinding, TakesTheLiveIdsObjectByObject) {
  const Json source =
      snapshot(Json::array({part("unique:1", "Б-1", "Болт", "2"), part("unique:2", "Ш-1", "Шайба", "4")}),
               Json::array({object("unique:3", Json::object(), 2)}));
  // The copy starts equal to the source and gets new ids in both lists, so an id left over from
  // the source would be visible in the result.
  Json live = source;
  live["rows"][0]["object_id"] = "unique:11";
  live["rows"][1]["object_id"] = "unique:12";
  live["rows"][1]["columns"]["name"]["items"][0]["value"] = "Шайба 8";  // the values stay the source's
  live["structural_objects"][0]["object_id"] = "unique:13";
  // Built from the source and not from the live copy, so the live name "Шайба 8" must not appear.
  // Rebinding takes over ids by position and nothing else.
  Json expected = source;
  expected["rows"][0]["object_id"] = "unique:11";
  expected["rows"][1]["object_id"] = "unique:12";
  expected["structural_objects"][0]["object_id"] = "unique:13";
  EXPECT_EQ(translation::rebind_object_ids(source, live), expected);

  struct Case {
    std::string label;
    std::function<void(Json&)> change;
    std::string message;
  };
  const std::string prefix = "Нельзя сопоставить object_id штатной копии: ";
  // Each case breaks one condition for matching by position: equal counts in both lists, objects
  // that are maps, and ids that are present and not empty. A missing id and an empty one give the
  // same message.
  const std::vector<Case> cases = {
      {"a row more", [](Json& s) { s["rows"].push_back(s["rows"][0]); }, "изменилось число объектов."},
      {"a structural object less", [](Json& s) { s["structural_objects"] = Json::array(); },
       "изменилось число объектов."},
      {"an object that is no map", [](Json& s) { s["rows"][1] = "unique:12"; }, "некорректный объект."},
      {"an empty id", [](Json& s) { s["structural_objects"][0]["object_id"] = ""; }, "пустой идентификатор."},
      {"no id at all", [](Json& s) { s["rows"][0].erase("object_id"); }, "пустой идентификатор."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Json changed = live;
    c.change(changed);
    EXPECT_EQ(failure([&] { translation::rebind_object_ids(source, changed); }), prefix + c.message);
  }
}

// A source and a live copy in which KOMPAS rewrote values of every kind.
struct RewrittenPair {
  Json source;
  Json live;
  // The live side is a copy of the source, so everything not changed below still pairs up. The
  // cases that expect a refusal can then break one condition each.
  RewrittenPair() {
    Json housing = object("unique:1", Json{{"name", items_column({"Корпус", " (сталь)"})},
                                           {"material", record_column("Сталь 45", "1")},
                                           {"mass", plain_column(2.5)}});
    housing["draw"] = true;
    Json note = object("unique:2", Json{{"name", items_column({"Допускается замена"})}}, 2);
    note["draw"] = true;
    source = snapshot(Json::array({housing}), Json::array({note}));
    live = source;
    Json& columns = live["rows"][0]["columns"];
    // The item and the display text change together, as in a real reading. The column's own value
    // stays "Корпус", because the first item was not rewritten.
    columns["name"]["items"][1]["value"] = " (чугун)";
    columns["name"]["display_text"] = "Корпус (чугун)";
    // Only the record's text changes; its item still holds "1" on both sides. A comparison of
    // items alone would miss this rewrite.
    columns["material"]["display_text"] = "Сталь 40";
    // A column without items, so its value can only be written as a whole.
    columns["mass"]["value"] = 2.6;
    live["rows"][0]["draw"] = false;
    live["structural_objects"][0]["draw"] = false;  // not a base row: its flag is never written
  }
};

TEST(NativeCopyRestoration, WritesBackEveryRewrittenValueWithTheLiveValuesExpected) {
  const RewrittenPair pair;
  // Only what differs is listed: item 1 of the name but not item 0. The record is written through
  // its item 0 with the source's text "Сталь 45", and the state expected there is the live item
  // value "1", not the live text "Сталь 40".
  const Json values = Json::parse(R"j([{"objectId":"unique:1",
      "changes":{"columns":{"mass":2.5,"material":{"items":{"0":"Сталь 45"}},"name":{"items":{"1":" (сталь)"}}}},
      "expectedState":{"columns":{"mass":2.6,"material":{"items":{"0":"1"}},"name":{"items":{"1":" (чугун)"}}}}}])j");
  EXPECT_EQ(translation::plan_value_restoration(pair.source, pair.live, false), values);
  Json with_draw = values;
  // The last argument of the plan adds the flag to the row's existing operation. The structural
  // object's flag differs as well, yet the batch still holds one operation.
  with_draw[0]["changes"]["draw"] = true;
  with_draw[0]["expectedState"]["draw"] = false;
  EXPECT_EQ(translation::plan_value_restoration(pair.source, pair.live, true), with_draw);
  // Nothing rewritten: nothing to write.
  EXPECT_EQ(translation::plan_value_restoration(pair.source, pair.source, true), Json::array());
}

TEST(NativeCopyRestoration, PairsObjectsByIdWhenTheIdsAgreeElseByPosition) {
  const Json first = part("unique:1", "Б-1", "Болт", "2");
  const Json second = part("unique:2", "Ш-1", "Шайба", "4");
  const Json source = snapshot(Json::array({first, second}));
  // The copy lists the rows the other way round and rewrote the washer's quantity.
  Json live = snapshot(Json::array({second, first}));
  // The item and the column's value are changed alike, as a reading would show them. Paired by id,
  // this row meets the source's second row and needs 5 turned back into 4.
  live["rows"][0]["columns"]["quantity"]["items"][0]["value"] = "5";
  live["rows"][0]["columns"]["quantity"]["value"] = "5";
  // A bolt and a washer differ in their user content only by columns, so a wrong pairing would write names over.
  const auto by_id = translation::plan_value_restoration(source, live, false);
  // An empty optional means that the plan was refused, so it is ruled out before the value is
  // read.
  ASSERT_TRUE(by_id);
  ASSERT_EQ(by_id->size(), 1u);
  EXPECT_EQ((*by_id)[0]["objectId"], "unique:2");
  EXPECT_EQ((*by_id)[0]["changes"], Json::parse(R"({"columns":{"quantity":{"items":{"0":"4"}}}})"));

  // Other ids (as a copy may give) pair by position.
  Json renumbered = snapshot(Json::array({first, second}));
  // These ids do not occur in the source, so the pairing falls back to the order of the rows. The
  // operation must still carry the live id unique:12, since that is the one the open copy knows.
  renumbered["rows"][0]["object_id"] = "unique:11";
  renumbered["rows"][1]["object_id"] = "unique:12";
  renumbered["rows"][1]["columns"]["quantity"]["items"][0]["value"] = "5";
  const auto by_position = translation::plan_value_restoration(source, renumbered, false);
  ASSERT_TRUE(by_position);
  ASSERT_EQ(by_position->size(), 1u);
  EXPECT_EQ((*by_position)[0]["objectId"], "unique:12");
}

TEST(NativeCopyRestoration, SendsNothingUnlessEveryObjectPairsUpSafely) {
  struct Case {
    std::string label;
    std::function<void(Json& source, Json& live)> change;
  };
  // Every case begins with a pair that has values to write back. One object or item that does not
  // match stops the whole batch, including the columns that could have been restored.
  const std::vector<Case> cases = {
      {"a row more in the copy", [](Json&, Json& l) { l["rows"].push_back(part("unique:9", "Б", "Болт", "1")); }},
      {"a structural object less in the copy", [](Json&, Json& l) { l["structural_objects"] = Json::array(); }},
      {"the copy's rows are no list", [](Json&, Json& l) { l["rows"] = Json::object(); }},
      {"a live object without an id", [](Json&, Json& l) { l["rows"][0]["object_id"] = ""; }},
      {"two live objects with one id",
       [](Json& s, Json& l) {
         // The source gets an extra object too, so both lists keep equal counts and the repeated
         // live id unique:2 is the only thing wrong.
         s["structural_objects"].push_back(object("unique:3", Json::object(), 2));
         l["structural_objects"].push_back(object("unique:2", Json::object(), 2));
       }},
      {"another section", [](Json&, Json& l) { l["rows"][0]["section_number"] = 25; }},
      {"another object type", [](Json&, Json& l) { l["structural_objects"][0]["object_type"] = 3; }},
      {"another first-on-sheet flag", [](Json&, Json& l) { l["rows"][0]["first_on_sheet"] = true; }},
      {"a non-empty column only the copy has",
       [](Json&, Json& l) { l["rows"][0]["columns"]["zone"] = items_column({"А1"}); }},
      {"a non-empty column the copy lacks", [](Json&, Json& l) { l["rows"][0]["columns"].erase("mass"); }},
      {"a record in the source only", [](Json&, Json& l) { l["rows"][0]["columns"]["material"]["value_type"] = 3; }},
      {"a record in the copy only",
       [](Json& s, Json& l) {
         s["rows"][0]["columns"]["name"]["value_type"] = 3;
         l["rows"][0]["columns"]["name"]["value_type"] = 4;
       }},
      {"a record of two items",
       [](Json& s, Json& l) {
         // Both sides get the second item. The counts agree, and the refusal comes from a record
         // having more than the one item it is written through.
         for (Json* side : {&s, &l}) (*side)["rows"][0]["columns"]["material"]["items"].push_back(item(1, "2"));
       }},
      {"an item less in the copy", [](Json&, Json& l) { l["rows"][0]["columns"]["name"]["items"].erase(1); }},
      {"an item hidden in the copy",
       [](Json&, Json& l) { l["rows"][0]["columns"]["name"]["items"][1]["visible"] = false; }},
      {"an item of another key", [](Json&, Json& l) { l["rows"][0]["columns"]["name"]["items"][1]["key"] = 3; }},
      {"an item of another value type",
       [](Json&, Json& l) { l["rows"][0]["columns"]["name"]["items"][1]["value_type"] = 1; }},
      {"an item of another index", [](Json&, Json& l) { l["rows"][0]["columns"]["name"]["items"][1]["index"] = 2; }},
      {"an item the back-end cannot address",
       [](Json& s, Json& l) {
         // The index is -1 on both sides, so the items match each other and only the range of the
         // index is at fault.
         for (Json* side : {&s, &l}) (*side)["rows"][0]["columns"]["name"]["items"][1]["index"] = -1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RewrittenPair pair;
    c.change(pair.source, pair.live);
    // A refused plan is nullopt, whereas an empty array means that there was nothing to write.
    EXPECT_EQ(translation::plan_value_restoration(pair.source, pair.live, true), std::nullopt);
    // The test keeps its own pointer to the script, so it can read the recorded calls after the
    // gateway has been used.
    auto script = std::make_shared<test_helpers::GatewayScript>();
    test_helpers::ScriptedGateway gateway(script);
    EXPECT_FALSE(translation::restore_rewritten_values(gateway, "doc-1", pair.source, pair.live, true));
    EXPECT_TRUE(script->calls.empty());
  }
}

TEST(NativeCopyRestoration, SendsOneBatchForTheOwnedDocument) {
  const RewrittenPair pair;
  auto script = std::make_shared<test_helpers::GatewayScript>();
  test_helpers::ScriptedGateway gateway(script);
  // True means that a batch was sent. The draw argument is false, so the operations must equal the
  // plan made without flags.
  EXPECT_TRUE(translation::restore_rewritten_values(gateway, "doc-1", pair.source, pair.live, false));
  ASSERT_EQ(script->names(), std::vector<std::string>{"update_specification_objects"});
  EXPECT_EQ(script->calls[0].arguments,
            (Json{{"documentId", "doc-1"},
                  {"operations", *translation::plan_value_restoration(pair.source, pair.live, false)}}));
  // Nothing rewritten: no call.
  script->calls.clear();
  // False also covers the case where nothing differs, so this result alone does not tell an
  // unchanged copy from a refused plan. Asking for draw flags here shows that equal flags add no
  // operation either.
  EXPECT_FALSE(translation::restore_rewritten_values(gateway, "doc-1", pair.source, pair.source, true));
  EXPECT_TRUE(script->calls.empty());
}

}  // namespace
