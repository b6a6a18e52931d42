/*
 * Checks how a manual copy of a specification is captured from a simulated KOMPAS document,
 * reduced to comparable content, and written into a new document. The first tests call the free
 * functions on a hand-built snapshot, so they need no document. The fixture tests open a file and
 * capture it, and the populate tests close that source, create an empty target and fill it from
 * the snapshot. Target and snapshot must agree on the style, or the populate refuses. Faults are
 * set on the shared simulator, so the loops over fault cases clear them between cases to stop one
 * case leaking into the next.
 */
#include "corvane/services/specifications/manual_copy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include "corvane/errors.hpp"
#include "corvane/services/specifications/display.hpp"
#include "corvane/services/specifications/specification_fixture.hpp"
#include "helpers/failures.hpp"
#include "platform/kompas_sim/faults.hpp"

namespace copy = corvane::services::specification_copy;
using json = nlohmann::ordered_json;

namespace {

// Type, number and block together form the key a cell is sorted by in the table projection. The
// block is fixed at 0 here, so cells made by this helper differ only in type and number.
json cell(int type, const std::string& text, int number = 1) {
  return json{{"type", type}, {"type_number", number}, {"block", 0}, {"display_text", text}};
}

// One base row "101" with two comments tied to it by parent_id. The gaps are deliberate: an empty
// cell of type 7, a comment without a comment_block, a "reference" on one row only, and a stamp
// cell 2 with neither text nor line_layout. The projection tests expect each of these to be
// dropped or given a default.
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
  // Both "@/" and CR LF become one line feed, while a CR on its own is kept, so the last two
  // letters stay joined by "\r".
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
  // The match needs at least one line feed in the display text. Two line feeds may stand over a
  // single blank, but a trailing line feed does not match two trailing blanks, and differing words
  // fail whatever the breaks are.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(copy::display_only_line_breaks_match(c.display, c.stored), c.match);
  }
  // A single visible item with value type 3 and key 0 yields its value as literal text. Hiding
  // that same item is enough to get no result, which the second check shows by changing nothing
  // else.
  json literal{{"items", json::array({json{{"value", "x"}, {"value_type", 3}, {"visible", true}, {"key", 0}}})}};
  EXPECT_EQ(copy::literal_stored_item_text(literal), "x");
  literal["items"][0]["visible"] = false;
  EXPECT_FALSE(copy::literal_stored_item_text(literal));
  EXPECT_EQ(copy::column_name(5), "name");
  // A type without a known name still gets a distinct one, built from its number: 42 gives
  // "type_42".
  EXPECT_EQ(copy::column_name(42), "type_42");
  // When a cell carries both texts, "text" wins over "display_text".
  EXPECT_EQ(copy::cell_display_text(json{{"text", "t"}, {"display_text", "d"}}), "t");
}

TEST(ManualCopy, ProjectionsHoldNoIdsAndSortCells) {
  auto table = copy::table_content(snapshot());
  ASSERT_EQ(table.size(), 3u);
  // The snapshot lists type 5 before type 4, but the projection sorts by [type, number, block], so
  // [4,1,0] comes first. The empty cell of type 7 is gone.
  EXPECT_EQ(table[0]["columns"], json::parse(R"([[[4,1,0],"АБВГ.002"],[[5,1,0],"Корпус"]])"));
  // The parent is the index of the row within the table, not its id: "101" is row 0. This is what
  // lets two documents with different ids compare equal.
  EXPECT_EQ(table[1]["parent"], 0);
  EXPECT_EQ(table[1]["comment_block"], 1);
  EXPECT_EQ(table[2]["comment_block"], 0);
  EXPECT_FALSE(table[0].contains("reference"));
  // Cell 2 has an empty text and is left out. The remaining cell is keyed by its id as a string.
  EXPECT_EQ(copy::stamp_content(snapshot()), json::parse(R"([{"1":"Вал"}])"));
  EXPECT_EQ(copy::stamp_layout(snapshot()), json::parse(R"([{"1":[{"Align":0}]}])"));

  // Other ids and references with the same content verify; a changed cell does not.
  json other = snapshot();
  // The id and both parent links change together, so the comments still resolve to row 0. Changing
  // only the row's id would leave the comments without a parent.
  other["objects"][0]["source_id"] = "9";
  other["objects"][1]["parent_id"] = "9";
  other["objects"][2]["parent_id"] = "9";
  other["objects"][0]["reference"] = 99;
  EXPECT_NO_THROW(copy::verify(snapshot(), other));
  // This is column 0 of the snapshot, but the message below names columns[1][1]: after sorting,
  // type 5 is at index 1, and within that pair index 0 is the key and index 1 the text.
  other["objects"][0]["columns"][0]["display_text"] = "Body";
  try {
    copy::verify(snapshot(), other);
    // Without this line a call that does not throw would let the test pass, since the checks on
    // the error sit only in the catch block.
    ADD_FAILURE() << "verified";
  } catch (const corvane::CorvaneError& error) {
    EXPECT_EQ(error.code(), "specification_manual_readback");
    EXPECT_EQ(error.message(),
              "Перенос не сохранил содержимое: таблица[0].columns[1][1]: ожидалось 'Корпус', получено 'Body'.");
  }
  json orphan = snapshot();
  // No row has the id "555", so the comment cannot be turned into a row index. The projection must
  // throw rather than drop the link.
  orphan["objects"][1]["parent_id"] = "555";
  try {
    copy::table_content(orphan);
    ADD_FAILURE() << "accepted";
  } catch (const corvane::CorvaneError& error) {
    EXPECT_EQ(error.code(), "specification_manual_comment_parent");
  }
}

// The projections look their members up in place: a row, sheet or cell that is no map is still refused, as
// the lookup of a member refuses it, never read as empty.
TEST(ManualCopy, ProjectionsRefuseWhatIsNoMap) {
  // Each case pairs one change to a fresh snapshot with the projection that has to trip over it.
  // The projections share one signature, so a plain function pointer holds them.
  struct Case {
    const char* name;
    std::function<void(json&)> damage;
    json (*project)(const json&);
  };
  const Case cases[] = {
      {"row of the table", [](json& s) { s["objects"][1] = 5; }, copy::table_content},
      {"sheet of the stamp", [](json& s) { s["stamp"][0] = "sheet"; }, copy::stamp_content},
      {"cell of the stamp", [](json& s) { s["stamp"][0]["cells"][1] = json::array(); }, copy::stamp_content},
      {"sheet of the layout", [](json& s) { s["stamp"][0] = 1; }, copy::stamp_layout},
      {"cell of the layout", [](json& s) { s["stamp"][0]["cells"][0] = true; }, copy::stamp_layout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json damaged = snapshot();
    c.damage(damaged);
    // The expected type is the JSON library's own type_error, not a CorvaneError: these refusals
    // come without a specification error code.
    EXPECT_THROW(c.project(damaged), nlohmann::ordered_json::type_error);
  }
  // A comment block that is null counts as none, like one that is absent.
  json unset = snapshot();
  // The row changed here had comment_block 1, so the expected 0 can only come from the null and
  // not from the value set before.
  unset["objects"][1]["comment_block"] = nullptr;
  EXPECT_EQ(copy::table_content(unset)[1]["comment_block"], 0);
}

TEST(ManualCopy, CreationOrderReversesEachRunOfAttachedComments) {
  // The base row keeps its place ahead of its comments, while the run behind it turns round: 101,
  // 102, 103 becomes 101, 103, 102.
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
  // The displayed name is shorter than the stored one: the product name "Вал приводной. " is in
  // the stored text only. The capture keeps both, and display_resolution records the document code
  // that explains the difference.
  EXPECT_EQ(name["display_text"], "Сборочный чертеж");
  EXPECT_EQ(name["stored_text"], "Вал приводной. Сборочный чертеж");
  EXPECT_EQ(name["display_resolution"]["document_code"], "СБ");
  ASSERT_EQ(snapshot["stamp"].size(), 2u);
  const auto& first = snapshot["stamp"][0]["cells"];
  // The stamp cell is looked up by id, so the test does not depend on the order of cells. The
  // assertion after it must stay fatal, because the iterator is dereferenced next.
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
  // Both ways of learning the rows are broken, the enumerator and the count. The capture then
  // reports an error, whereas the inspection below returns an empty list under the very same
  // faults.
  objects.enumerator = kompas_sim::EnumFault::raises;
  objects.count_fails = true;
  EXPECT_EQ(code_of([&] { specifications.capture_manual_copy(); }), "specification_manual_collection");
  // The tolerant inspection lists nothing then; the capture never does.
  EXPECT_TRUE(specifications.inspect("owned")["rows"].empty());
}

// Two rows whose ids could not be read would share "" and a comment could be tied to the wrong one.
TEST_F(ManualCapture, ARowIdThatCannotBeReadIsACaptureErrorNeverAnEmptyId) {
  const std::string key = "ISpecificationObject.UniqueNumber";
  struct Case {
    const char* name;
    std::function<void(kompas_sim::Faults&)> fault;
  };
  // The faults cover a read that fails, a read that succeeds without a value, and one that gives
  // an empty text. All must end in the same error code, whichever row is hit. The lambdas hold
  // references to the key, so it has to outlive this list.
  const std::vector<Case> cases = {
      {"the first row's read fails",
       [&](kompas_sim::Faults& f) { f.fail(key, kompas_sim::Access::get, kompas_sim::Nth{1}); }},
      {"the second row's read fails",
       [&](kompas_sim::Faults& f) { f.fail(key, kompas_sim::Access::get, kompas_sim::Nth{2}); }},
      {"every read fails", [&](kompas_sim::Faults& f) { f.fail(key, kompas_sim::Access::get); }},
      {"a row answers nothing",
       [&](kompas_sim::Faults& f) { f.answer(key, kompas_sim::Access::get, kompas_sim::Nth{1}, com::Variant()); }},
      {"a row answers an empty text",
       [&](kompas_sim::Faults& f) {
         f.answer(key, kompas_sim::Access::get, kompas_sim::Nth{3}, com::Variant(std::string()));
       }},
  };
  const auto path = write_specification();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    documents.open(path, false);
    // The fault is set after the document is open and cleared before it is closed, so only the
    // capture runs under it.
    c.fault(k->faults());
    EXPECT_EQ(code_of([&] { specifications.capture_manual_copy(); }), "specification_manual_row_id");
    k->faults().clear();
    documents.close();
  }
}

// The capture is refused whenever API5 cannot confirm what API7 read: a copy
// made from it could otherwise carry a text that is not the stored one.
TEST_F(ManualCapture, ManualCaptureRefusesWhatApi5DoesNotConfirm) {
  using kompas_sim::Access;
  using kompas_sim::Nth;
  // The message is compared only by its start, which leaves the rest of the wording, such as
  // details of the cell concerned, free to vary.
  struct Case {
    const char* name;
    std::function<void()> fault;
    const char* code;
    const char* message_start;
  } cases[] = {
      {"no API5 specification",
       [&] { k->faults().answer("KompasObject.SpcActiveDocument", Access::call, Nth::every(), com::Variant()); },
       "specification_manual_api5_missing", "Независимое чтение таблицы через API5 недоступно."},
      {"a row API5 does not know",
       [&] { k->faults().answer("ksSpcDocument.ksExistObj", Access::call, Nth(1), com::Variant::i4(0)); },
       "specification_manual_api5_object", "API5 не подтвердил объект 0."},
      {"a cell API5 does not read",
       [&] { k->faults().answer("ksSpecification.ksGetSpcObjectColumnText", Access::call, Nth(1), com::Variant()); },
       "specification_manual_api5_cell", "API5 не прочитал графу "},
      {"a cell API5 reads otherwise",
       [&] {
         k->faults().answer("ksSpecification.ksGetSpcObjectColumnText", Access::call, Nth(1),
                            com::Variant("Другой текст"));
       },
       "specification_manual_api5_text", "API5/API7 расходятся; ColumnItem не подтвердил различие: "},
  };
  documents.open(write_specification(), false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One document stays open for all cases, so the previous fault has to go before the next is
    // set. Otherwise an earlier refusal could hide the one under test.
    k->faults().clear();
    c.fault();
    EXPECT_EQ(code_of([&] { specifications.capture_manual_copy(); }), c.code);
    EXPECT_TRUE(last_error["message"].get<std::string>().starts_with(c.message_start)) << last_error["message"];
  }
  k->faults().clear();
  // With the faults gone the same open document captures normally, so the refusals above left
  // nothing behind that blocks a later capture.
  EXPECT_EQ(specifications.capture_manual_copy()["api5_verified"], true);
}

namespace {

// Only the first occurrence is removed. A part that is not found fails the test, but the text is
// still returned unchanged so that the caller can go on.
std::string without(std::string text, const std::string& part) {
  auto at = text.find(part);
  EXPECT_NE(at, std::string::npos) << part;
  // The check is needed although the expectation above has already failed, because it does not
  // stop the function, and erase throws when given npos as its position.
  if (at != std::string::npos) text.erase(at, part.size());
  return text;
}

// The fixture specification less the two columns that no specification
// style has (a second note and an unknown type): a manual copy holds only
// the style's columns.
std::string copyable_specification() {
  // Each removed part begins with its comma, so the array of columns stays valid JSON.
  auto text = without(corvane_test::SPECIFICATION, R"(,{"ColumnType":99,"items":[{"Value":"x"}]})");
  return without(text, R"(,{"ColumnType":7,"ColumnTypeNumber":2,"items":[{"Value":"Прим."}]})");
}

// One base row with an attached comment and a filled stamp: short enough to
// fail every call of its populate in turn.
const char* SMALL_SPECIFICATION =
    R"spw({"format":"verlinde-kompas-sim","version":1,"kind":"specification","next_id":200,
"content":{"descriptions":[{"Active":true,"LayoutName":"graphic.lyt","StyleID":1,"objects":[
  {"Section":20,"UniqueNumber":101,"columns":[{"ColumnType":4,"items":[{"Value":"АБВГ.001"}]},
    {"ColumnType":5,"items":[{"Value":"Корпус"}]}]},
  {"ObjectType":2,"Section":20,"UniqueNumber":102,"parent":101,"BlockNumber":1,
   "columns":[{"ColumnType":5,"items":[{"Value":"Сталь 45"}]}]}]}],
 "stamps":[{"sheet":1,"cells":{"1":{"lines":[{"items":[{"Str":"Вал","font":{"Bold":true}}]}]}}}]}})spw";

class ManualPopulate : public corvane_test::SpecificationFixture {
 protected:
  // The capture of a specification file, closed again.
  json capture_file(const std::string& text) {
    auto path = out() / "Источник.spw";
    // The stream is a temporary that is destroyed at the end of this statement, so the text is
    // flushed and the file closed before the document is opened. Each call overwrites the same
    // path.
    std::ofstream(path, std::ios::binary) << text;
    documents.open(path, false);
    auto snapshot = specifications.capture_manual_copy();
    documents.close();
    return snapshot;
  }
  // The style given here has to equal the snapshot's style_id. A target made with 1 for a snapshot
  // that says 2 is refused with specification_manual_style.
  void create(int style) {
    documents.create("specification", false, false, corvane::services::SpecificationStyle{"graphic.lyt", style});
  }
  // The snapshot less what its projections leave out (empty cells, the
  // sections but one), so that a loop over every call of its populate stays short.
  static json trimmed(json snapshot) {
    auto keep = [](json& list, const std::function<bool(const json&)>& wanted) {
      // The kept elements go into a new array that replaces the old one after the loop, so nothing
      // is erased while the list is being iterated.
      json kept = json::array();
      for (const auto& element : list) {
        if (wanted(element)) kept.push_back(element);
      }
      list = kept;
    };
    // Section 20 is the one both rows of the small specification belong to, so it must survive the
    // trimming.
    keep(snapshot["sections"], [](const json& section) { return section["number"] == 20; });
    for (auto& sheet : snapshot["stamp"]) keep(sheet["cells"], [](const json& cell) { return cell["text"] != ""; });
    for (auto& row : snapshot["objects"])
      keep(row["columns"], [](const json& cell) { return cell["display_text"] != ""; });
    return snapshot;
  }
  // Works on its own copy, so the source stays available for comparison. Use it with create(2),
  // because it sets the style id to 2.
  static json english(json snapshot) {
    snapshot["layout_name"] = "GRAPHIC.LYT";  // the style check ignores letter case
    snapshot["style_id"] = 2;
    return snapshot;
  }
};

}  // namespace

TEST_F(ManualPopulate, ACopyIntoTheEnglishStyleIsProvedByReadback) {
  auto source = capture_file(copyable_specification());
  auto target = english(source);
  // The subsection is put into the snapshot by hand, so finding it in the reread copy at the end
  // shows that the populate wrote it.
  for (auto& section : target["sections"]) {
    if (section["number"] == 20) section["subsections"] = json::array({json{{"number", 1}, {"name", "Валы"}}});
  }
  const auto sent = target;
  create(2);
  auto result = specifications.populate_manual_copy(target);
  EXPECT_EQ(target, sent);  // the caller's snapshot stays as it was
  EXPECT_EQ(result["manual_specification"], true);
  const auto& copy = result["snapshot"];
  EXPECT_EQ(copy["style_id"], 2);
  // The source has two stamp sheets, and each contributes one successful update.
  EXPECT_EQ(copy["stamp_update_results"], json::array({true, true}));
  EXPECT_EQ(journal_lines().back()["operation"], "populate_manual_specification");

  // A fresh capture after saving and reopening shows the source's table and
  // stamps, the displayed document name as literal text, the comment under
  // its row and the subsection carried over.
  auto path = out() / "Copy.spw";
  documents.save_as(path);
  documents.close();
  documents.open(path, false);
  auto reread = specifications.capture_manual_copy();
  // The reread copy is compared with the frozen snapshot, not with the target as sent: freezing
  // makes the displayed text the stored one, and that is the form the populate writes.
  auto frozen = corvane::services::specification_display::freeze_manual_display(target);
  EXPECT_NO_THROW(copy::verify(frozen, reread));
  EXPECT_EQ(copy::table_content(reread), copy::table_content(source));
  EXPECT_EQ(copy::stamp_content(reread), copy::stamp_content(source));
  EXPECT_EQ(copy::stamp_layout(reread), copy::stamp_layout(source));
  EXPECT_EQ(reread["stamp"].size(), 2u);
  const auto& rows = reread["objects"];
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2]["kind"], 2);
  // The comment is checked against whatever id its row has in the new document, not against an id
  // from the source.
  EXPECT_EQ(rows[2]["parent_id"], rows[1]["source_id"]);
  for (const auto& c : rows[0]["columns"]) {
    if (c["type"] == 5) {
      // In the source this cell stored "Вал приводной. Сборочный чертеж" and showed only the
      // second part. The copy stores what was shown, so there is no difference left to resolve and
      // display_resolution is absent.
      EXPECT_EQ(c["stored_text"], "Сборочный чертеж");
      EXPECT_FALSE(c.contains("display_resolution"));
    }
  }
  json subsections;
  for (const auto& section : reread["sections"]) {
    if (section["number"] == 20) subsections = section["subsections"];
  }
  EXPECT_EQ(subsections, json::array({json{{"number", 1}, {"name", "Валы"}}}));
}

// A snapshot is outside data: row ids given as numbers are read as their
// text wherever the populate pairs a comment with its row.
TEST_F(ManualPopulate, RowIdsGivenAsNumbersPairCommentsWithTheirRows) {
  auto target = english(capture_file(copyable_specification()));
  std::map<std::string, int> numbers;
  auto number_of = [&](const json& id) {
    // The size is read before the insertion, so the first id becomes 1, the second 2 and so on. An
    // id seen before keeps its number because emplace does not overwrite, and so a comment's
    // parent_id gets the same number as its row's source_id.
    auto [it, added] = numbers.emplace(id.get<std::string>(), static_cast<int>(numbers.size()) + 1);
    return it->second;
  };
  bool commented = false;
  for (auto& row : target["objects"]) {
    // The null default makes a missing member fail the string test, so a row without a parent is
    // skipped instead of raising an error.
    if (row.value("source_id", json()).is_string()) row["source_id"] = number_of(row["source_id"]);
    if (row.value("parent_id", json()).is_string()) {
      row["parent_id"] = number_of(row["parent_id"]);
      commented = true;
    }
  }
  // Without a comment among the rows the populate would have nothing to pair, and the test would
  // pass without proving anything.
  ASSERT_TRUE(commented) << "the fixture has a comment under a row";
  create(2);
  json result;
  ASSERT_NO_THROW(result = specifications.populate_manual_copy(target));
  EXPECT_EQ(result["manual_specification"], true);
}

TEST_F(ManualPopulate, APopulateIsRefusedBeforeItWritesAnything) {
  auto source = capture_file(SMALL_SPECIFICATION);
  struct Case {
    const char* name;
    std::function<json()> prepare;  // sets the scene, gives the snapshot
    std::string code;
  };
  const std::vector<Case> cases{
      {"a snapshot without the API5 proof",
       [&] {
         create(2);
         auto s = english(source);
         // The text "true" is not the boolean true. The proof flag has to have the right type as
         // well, or the snapshot is refused.
         s["api5_verified"] = "true";
         return s;
       },
       "specification_manual_snapshot"},
      {"another style id",
       [&] {
         create(1);
         return english(source);
       },
       "specification_manual_style"},
      {"a specification with rows",
       [&] {
         create(2);
         // The first populate succeeds and leaves rows in the target, and these are what the
         // second one, run in the loop below, must refuse.
         specifications.populate_manual_copy(english(source));
         return english(source);
       },
       "specification_manual_not_empty"},
      {"base rows that cannot be listed",
       [&] {
         create(2);
         auto& rows = k->faults().collection(kompas_sim::Selector("any"), "BaseObjects");
         rows.enumerator = kompas_sim::EnumFault::raises;
         rows.count_fails = true;
         return english(source);
       },
       "specification_manual_collection"},
      {"a specification opened from a file",
       [&] {
         documents.open(write_specification(), false);
         return english(source);
       },
       "specification_manual_not_new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto snapshot = c.prepare();
    // Counted after the preparation, because the case that fills the target first adds rows of its
    // own. The check afterwards covers only the adding of base rows, not every call to the
    // application.
    auto start = k->calls().count("ISpecificationBaseObjects.Add", kompas_sim::Access::call);
    EXPECT_EQ(code_of([&] { specifications.populate_manual_copy(snapshot); }), c.code);
    EXPECT_EQ(k->calls().count("ISpecificationBaseObjects.Add", kompas_sim::Access::call), start);
    k->faults().clear();
    documents.close(false, true);
  }
}

// A snapshot is outside data: what the populate writes from it is read
// strictly before the first call, and a member name comes only from the
// names the capture itself reads.
TEST_F(ManualPopulate, AMalformedSnapshotIsRefusedBeforeAnyCall) {
  const auto source = english(capture_file(SMALL_SPECIFICATION));
  // The cases change the first section and the cells of the first sheet. If these were empty, a
  // loop over them would spoil nothing and the snapshot would stay valid.
  ASSERT_FALSE(source["stamp"][0]["cells"].empty());
  ASSERT_FALSE(source["sections"].empty());
  struct Case {
    const char* name;
    std::function<void(json&)> spoil;
  };
  // The number 4294967297 is 2^32 + 1, which would become 1 if it were cut to 32 bits. Such a
  // value has to be refused, not written as a plausible small one.
  const std::vector<Case> cases{
      {"a line layout entry without its keys",
       [](json& s) {
         for (auto& cell : s["stamp"][0]["cells"]) cell["line_layout"] = json::array({json::object()});
       }},
      {"a line layout that is a map", [](json& s) { s["stamp"][0]["cells"][0]["line_layout"] = json::object(); }},
      {"a font that is a text",
       [](json& s) {
         // The font is replaced in each entry while the other keys stay, so the wrong type of the
         // font is the only defect.
         for (auto& cell : s["stamp"][0]["cells"]) {
           for (auto& entry : cell["line_layout"]) entry["font"] = "bold";
         }
       }},
      {"a tuning member the capture does not read", [](json& s) { s["tuning"]["Visible"] = false; }},
      {"a section property the capture does not read", [](json& s) { s["sections"][0]["properties"]["Quit"] = true; }},
      {"a tuning value beyond 32 bits", [](json& s) { s["tuning"]["InitialPosition"] = 4294967297LL; }},
      {"a stamp cell id beyond 32 bits", [](json& s) { s["stamp"][0]["cells"][0]["id"] = 4294967297LL; }},
      {"a subsection number that is a fraction",
       [](json& s) {
         s["sections"][0]["subsections"] = json::array({json{{"number", 1.5}, {"name", "x"}}});
       }},
      {"rows that are a map",
       [](json& s) {
         s["objects"] = json::object({{"a", 1}});
       }},
      {"a row that is a text", [](json& s) { s["objects"] = json::array({"row"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    create(2);
    auto snapshot = source;
    c.spoil(snapshot);
    // Taken after the target is created, so the creation does not count. Equal totals afterwards
    // mean that the refusal came before a single object call, reads included.
    const auto calls = k->calls().object_total();
    EXPECT_EQ(test_helpers::bracketed_code_of([&] { specifications.populate_manual_copy(snapshot); }),
              "invalid_argument");
    EXPECT_EQ(k->calls().object_total(), calls);
    documents.close(false, true);
  }
}

TEST_F(ManualPopulate, HideMessageIsRestoredWhenTheTuningUpdateFails) {
  auto source = capture_file(SMALL_SPECIFICATION);
  create(2);
  // The setting starts at 1 and must be 1 again after the exception, so a failed update may not
  // leave the user's message setting changed.
  k->user().set_hide_message(1);
  k->faults().fail("ISpecificationTuning.Update", kompas_sim::Access::call, kompas_sim::Nth{1});
  EXPECT_THROW(specifications.populate_manual_copy(english(source)), std::exception);
  EXPECT_EQ(k->hide_message(), 1);
}

// A failure injected into each automation call of a populate in turn: a run
// that reports success left a copy that a fresh capture proves; every other
// run reports a failure.
TEST_F(ManualPopulate, AFailureAtEveryCallNeverClaimsACopyThatIsNotThere) {
  auto target = trimmed(english(capture_file(SMALL_SPECIFICATION)));
  auto frozen = corvane::services::specification_display::freeze_manual_display(target);
  create(2);
  // A clean run measures how many calls a populate makes, and that total bounds the loop below.
  // Each call costs one whole populate, which is why the target was trimmed.
  auto start = k->calls().object_total();
  specifications.populate_manual_copy(target);
  const auto total = k->calls().object_total() - start;
  documents.close(false, true);
  int failures = 0;
  for (std::int64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(total));
    // Each run needs a new document, because a populate refuses one that already has rows.
    create(2);
    // The number is absolute, so the calls made so far are added: with 40 calls already counted, n
    // = 1 fails call 41, the first of this populate and not one of the creation.
    k->faults().fail_call_number(k->calls().object_total() + n);
    bool claimed = false;
    try {
      // The flag is set only if the call returns. An exception leaves it false, and the run then
      // counts as a failure.
      claimed = specifications.populate_manual_copy(target)["manual_specification"] == true;
    } catch (const std::exception& error) {
      ++failures;
      EXPECT_NE(std::string(error.what()), "");
    }
    // Cleared before the proof, so that the capture below reads the document without interference
    // and a mismatch can come only from the copy itself.
    k->faults().clear();
    // A run may still report success despite the injected failure. That is allowed, provided the
    // document really holds the frozen content.
    if (claimed) {
      EXPECT_NO_THROW(copy::verify(frozen, specifications.capture_manual_copy()));
    }
    documents.close(false, true);
  }
  // Guards the loop itself: if no injected failure ever surfaced, the checks above would say
  // little about how the populate handles errors.
  EXPECT_GT(failures, 0);
  RecordProperty("calls", static_cast<int>(total));
}
