/*
 * Checks two operations that rewrite specification rows: detaching rows from the model they were
 * generated from, and stabilising hand-made rows so that visibility, record texts and quantities
 * hold. The tests open a specification written as JSON text, run the operation through the
 * service, and compare the result both with a fresh inspection and with the simulator's own rows.
 * Row signatures, which leave out what a detach may change, are how rows before and after are
 * compared. The last two tests first measure a run without faults, then repeat it from the same
 * text with one automation call failing at a time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "corvane/request.hpp"
#include "corvane/services/specification_links/specification_links.hpp"
#include "corvane/services/specifications/specification_fixture.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/specification_rows.hpp"

using json = nlohmann::ordered_json;
using kompas_sim::Access;
using kompas_sim::Nth;
using kompas_sim::When;
namespace links = corvane::services::specification_links;

namespace {

// A specification generated from a model: a row linked by geometry whose name
// is a record column showing "Сталь 45", and a linked group of three rows
// whose displayed member shows the group total 6; the document is attached to
// its assembly.
const char* LINKED = R"spw({"format":"verlinde-kompas-sim","version":1,"kind":"specification","next_id":300,
"content":{"descriptions":[{"Active":true,"LayoutName":"graphic.lyt","StyleID":1,"objects":[
 {"Section":20,"UniqueNumber":201,"Geometry":[11],"columns":[{"ColumnType":3,"items":[{"Value":"1"}]},
   {"ColumnType":4,"items":[{"Value":"АБВГ.001"}]},{"ColumnType":5,"ValueType":4,"record_text":"Сталь 45"},
   {"ColumnType":6,"items":[{"Value":"1"}]}]},
 {"Section":20,"UniqueNumber":202,"Documents":["Болт.m3d"],"GroupObject":true,"SummaryCount":6.0,
  "columns":[{"ColumnType":4,"items":[{"Value":"АБВГ.002"}]},{"ColumnType":5,"ValueType":4,"record_text":"Болт"},
   {"ColumnType":6,"items":[{"Value":"6"}]}]},
 {"Section":20,"UniqueNumber":203,"Documents":["Болт.m3d"],"GroupObject":true,"Draw":false,
  "columns":[{"ColumnType":4,"items":[{"Value":"АБВГ.002"}]},{"ColumnType":5,"ValueType":4,"record_text":"Болт"},
   {"ColumnType":6,"items":[{"Value":"2"}]}]},
 {"Section":20,"UniqueNumber":204,"Documents":["Болт.m3d"],"GroupObject":true,"Draw":false,
  "columns":[{"ColumnType":4,"items":[{"Value":"АБВГ.002"}]},{"ColumnType":5,"ValueType":4,"record_text":"Болт"},
   {"ColumnType":6,"items":[{"Value":"2"}]}]}]}],
 "attachments":[{"Name":"Вал.a3d","Marking":"АБВГ.000"}]}})spw";

// Hand-made rows after a save: all hidden, the record column back on its attribute.
const char* MANUAL = R"spw({"format":"verlinde-kompas-sim","version":1,"kind":"specification","next_id":300,
"content":{"descriptions":[{"Active":true,"LayoutName":"graphic.lyt","StyleID":1,"objects":[
 {"Section":20,"UniqueNumber":211,"Draw":false,"columns":[{"ColumnType":5,"ValueType":4,"record_text":"Сталь"},
   {"ColumnType":6,"items":[{"Value":"1"}]}]},
 {"Section":20,"UniqueNumber":212,"Draw":false,"columns":[{"ColumnType":5,"items":[{"Value":"Шайба"}]},
   {"ColumnType":6,"items":[{"Value":"4"}]}]}]}]}})spw";

class SpecificationLinks : public corvane_test::SpecificationFixture {
 protected:
  // Writes the text over any earlier file of the same name, so reopening gives the starting state
  // again even after a run changed the document. Binary mode keeps the bytes as written, and
  // value() throws if the opened document has no id.
  std::string open_text(const char* text, const std::string& name = "Связи.spw") {
    auto path = out() / name;
    std::ofstream(path, std::ios::binary) << text;
    return documents.open(path, false).document_id.value();
  }
  // The simulator's own rows of the first description.
  std::vector<kompas_sim::SpecRowPtr> model_rows() {
    // Goes past the service and reads the simulator's state directly, so a mistake in the
    // inspection code cannot hide a wrong write. The rows are the live ones: a test that changes
    // props through them changes the open document.
    return kompas_sim::rows_of(*kompas_sim::descriptions_of(*k->active())->items[0]).rows;
  }
  json display_rows() { return specifications.inspect("owned")["rows"]; }
};

TEST_F(SpecificationLinks, DetachReplacesLinkedRowsAndKeepsWhatTheyShow) {
  auto id = open_text(LINKED);
  // Taken before the detach because the source rows are gone afterwards. Equal signatures show
  // that the new rows display what the old ones did, although their identifiers differ.
  auto signatures_before = links::independent_row_signatures(display_rows());
  auto result = specifications.detach_links(id);
  EXPECT_EQ(result["detached"], true);
  EXPECT_EQ(result["saved"], false);
  EXPECT_EQ(result["deletedAttachments"], 1);
  EXPECT_EQ(result["detachedRows"], 4);
  EXPECT_EQ(result["beforeLinked"], true);
  EXPECT_EQ(result["transientDisplayAttachments"], 0);
  EXPECT_EQ(links::independent_row_signatures(display_rows()), signatures_before);

  auto rows = model_rows();
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) {
    EXPECT_FALSE(row->props.contains("Geometry"));
    EXPECT_FALSE(row->props.contains("Documents"));
    // The source rows are numbered 201 to 204, so a greater number proves that a row was created
    // anew rather than edited in place.
    EXPECT_GT(row->unique_number(), 204);
  }
  // The record column became a hand-written single item, its attribute off.
  const auto& name = rows[0]->columns[4];
  ASSERT_EQ(name->items.size(), 1u);
  EXPECT_EQ(name->items[0]->props["Value"], "Сталь 45");
  EXPECT_EQ(name->items[0]->props.value("Visible", true), true);
  // The fallback -1.0 makes a missing AttributeNumber fail the check: it has to be written as 0.
  // Visible above works the other way, where a missing property counts as visible.
  EXPECT_EQ(name->props.value("AttributeNumber", -1.0), 0.0);
  // The displayed member of the group shows its total; the hidden ones stay hidden.
  EXPECT_EQ(rows[1]->props["Draw"], true);
  EXPECT_EQ(rows[1]->columns[5]->items[0]->props["Value"], "6");
  EXPECT_EQ(rows[2]->props["Draw"], false);
  EXPECT_TRUE(kompas_sim::document_attachments(*k->active()).empty());
  auto lines = journal_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const nlohmann::json& line) {
    return line["operation"] == "detach_specification_links" && line["document_id"] == id;
  }));
}

TEST_F(SpecificationLinks, AnEmptySpecificationDetachesWithoutWrites) {
  auto id = open_text(R"spw({"format":"verlinde-kompas-sim","version":1,"kind":"specification","next_id":10,
"content":{"descriptions":[{"Active":true,"LayoutName":"graphic.lyt","StyleID":1,"objects":[]}]}})spw");
  auto result = specifications.detach_links(id);
  EXPECT_EQ(result["deletedAttachments"], 0);
  EXPECT_EQ(result["beforeLinked"], false);
  // Counting the calls catches rows that are added and deleted again, which the final state of an
  // empty document would not reveal.
  EXPECT_EQ(k->calls().count("ISpecificationBaseObjects.Add", Access::call), 0);
  EXPECT_EQ(k->calls().count("ISpecificationObject.Delete", Access::call), 0);
}

TEST_F(SpecificationLinks, ANewRowWithOtherColumnsIsRefusedAndDeletedAgain) {
  std::string text = LINKED;
  // A column that the style's new rows do not have.
  auto at = text.find(R"({"ColumnType":6,"items":[{"Value":"1"}]})");
  // The first match is the quantity column of row 201, so that row gains a second note column. If
  // the fragment ever disappears from LINKED, find returns npos and insert throws, so the test
  // cannot pass by accident.
  text.insert(at, R"({"ColumnType":7,"ColumnTypeNumber":2,"items":[{"Value":"x"}]},)");
  auto id = open_text(text.c_str());
  EXPECT_EQ(code_of([&] { specifications.detach_links(id); }), "specification_materialization_column_schema_changed");
  EXPECT_EQ(last_error["message"], "Новая строка получила другой набор типизированных колонок.");
  // Still four rows: the new row that was refused has been deleted and no source row has been
  // lost.
  EXPECT_EQ(model_rows().size(), 4u);
}

TEST_F(SpecificationLinks, ALinkLeftAfterThePassesFailsTheReadback) {
  auto id = open_text(LINKED);
  // After the last description update the first new row gets a geometry link back.
  k->on_call("ISpecificationDescription.Update", Access::call, Nth{3}, When::after,
             [&] { model_rows()[0]->props["Geometry"] = nlohmann::json::array({5}); });
  EXPECT_EQ(code_of([&] { specifications.detach_links(id); }), "specification_detach_readback_failed");
  auto message = last_error["message"].get<std::string>();
  auto first = "первая=unique:" + std::to_string(model_rows()[0]->unique_number());
  EXPECT_NE(message.find(first), std::string::npos) << message;
  EXPECT_EQ(last_error["diagnostics"]["linkedRows"].size(), 1u);
}

TEST_F(SpecificationLinks, RowSignaturesGiveARunItsGreatestQuantity) {
  // Builds one display row. A summary quantity marks the drawn row of a group, and null gives a
  // row that is not drawn. The material column is a record column: it has a display text but no
  // value.
  auto row = [](const json& quantity, const json& summary, const char* name = "Болт") {
    return json{{"objectType", 1},
                {"sectionNumber", 20},
                {"summaryQuantity", summary},
                {"draw", summary.is_null() ? json(false) : json(true)},
                {"columns",
                 {{"name", {{"value", name}, {"items", json::array({{{"value", name}}})}}},
                  {"material", {{"valueType", 4}, {"displayText", "Сталь 45"}, {"value", nullptr}}},
                  {"quantity", {{"value", quantity}, {"items", json::array({{{"value", quantity}}})}}}}}};
  };
  struct Case {
    const char* name;
    json rows;
    std::vector<json> quantities;
  };
  // Neighbouring rows that differ in quantity alone form a run, and each gets the greatest
  // quantity found in it. Quantities 2, 2, 2 with a summary of 6.0 on the first give 6, 6, 6;
  // independent rows with 6 and 2 give 6, 6. This is what lets a group before a detach equal its
  // separate rows after it. A different name starts a new run, and the boolean stays as it is.
  const std::vector<Case> cases{
      {"a linked group shown with its total", json::array({row(2, 6.0), row(2, nullptr), row(2, nullptr)}), {6, 6, 6}},
      {"independent rows, the displayed one with the total", json::array({row(6, nullptr), row(2, nullptr)}), {6, 6}},
      {"a fractional total", json::array({row(1, 1.5), row(1, nullptr)}), {1.5, 1.5}},
      {"flags count as no quantity", json::array({row(true, nullptr)}), {true}},
      {"different rows form their own runs", json::array({row(2, nullptr), row(3, nullptr, "Гайка")}), {2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto signatures = links::independent_row_signatures(c.rows);
    ASSERT_EQ(signatures.size(), c.quantities.size());
    for (std::size_t i = 0; i < signatures.size(); ++i) {
      EXPECT_EQ(signatures[i]["columns"]["quantity"]["value"], c.quantities[i]);
      EXPECT_EQ(signatures[i]["columns"]["quantity"]["items"][0]["value"], c.quantities[i]);
      // For a record column the signature keeps the shown text alone. Value type and value have to
      // go, because a detach turns the record into a plain text item.
      EXPECT_EQ(signatures[i]["columns"]["material"], (json{{"recordDisplayText", "Сталь 45"}}));
    }
  }
  // The drawn flags of a run are gathered in sorted order: true, false, false becomes false,
  // false, true. Which member is drawn therefore does not matter, but how many are drawn does.
  auto distribution = links::independent_draw_distribution(cases[0].rows);
  ASSERT_EQ(distribution.size(), 1u);
  EXPECT_EQ(distribution[0]["draw"], json::array({false, false, true}));
  EXPECT_FALSE(distribution[0]["signature"]["columns"].contains("quantity"));
}

TEST_F(SpecificationLinks, StabilisationAppliesVisibilityRecordTextsAndQuantities) {
  auto id = open_text(MANUAL);
  auto rows = display_rows();
  std::string first = rows[0]["objectId"], second = rows[1]["objectId"];
  // The requests name every row in document order, including one that asks for no change; the
  // refusal tests below depend on the same rule.
  json requests =
      json::array({{{"objectId", first}, {"draw", true}, {"quantity", 3}, {"recordColumns", {{"name", "Сталь 20"}}}},
                   {{"objectId", second}, {"quantity", nullptr}}});
  auto result = specifications.stabilize_manual_rows(id, requests);
  EXPECT_EQ(result["stabilized"], true);
  ASSERT_EQ(result["rows"].size(), 2u);
  EXPECT_EQ(result["rows"][0]["columns"]["name"]["displayText"], "Сталь 20");
  // The request gives the number 3, but the cell is read back as text.
  EXPECT_EQ(result["rows"][0]["columns"]["quantity"]["value"], "3");
  EXPECT_EQ(result["rows"][0]["draw"], true);
  // No quantity leaves the quantity as it is; no draw leaves the row hidden.
  EXPECT_EQ(result["rows"][1]["columns"]["quantity"]["value"], "4");
  EXPECT_EQ(result["rows"][1]["draw"], false);
  auto lines = journal_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const nlohmann::json& line) {
    return line["operation"] == "stabilize_specification_manual_rows" && line["mutation"] == true;
  }));
}

TEST_F(SpecificationLinks, StabilisationRefusesBeforeItsPassesWrite) {
  auto id = open_text(MANUAL);
  auto rows = display_rows();
  std::string first = rows[0]["objectId"], second = rows[1]["objectId"];
  // Returns an empty string when nothing is thrown, so an accepted request fails the comparison
  // instead of ending the test early.
  auto argument = [&](const json& requests) {
    auto error =
        test_helpers::failure_of<corvane::ArgumentError>([&] { specifications.stabilize_manual_rows(id, requests); });
    return error ? std::string(error->what()) : std::string();
  };
  const std::string refused = "[invalid_argument] rows должен содержать objectId каждой ручной строки.";
  EXPECT_EQ(argument(json::array()), refused);
  EXPECT_EQ(argument(json::array({{{"draw", true}}})), refused);
  // The counter also holds earlier calls, so the test compares it with this starting value and not
  // with zero.
  auto writes = k->calls().count("ISpecificationObject.Update", Access::call);
  EXPECT_EQ(code_of([&] {
              specifications.stabilize_manual_rows(id, json::array({{{"objectId", second}}, {{"objectId", first}}}));
            }),
            "specification_manual_row_order_changed");
  EXPECT_EQ(k->calls().count("ISpecificationObject.Update", Access::call), writes);
  // Only plain column names are looked up.
  EXPECT_EQ(code_of([&] {
              // The key is a valid column address elsewhere, but here it is taken as a plain name
              // and matches no record column.
              specifications.stabilize_manual_rows(
                  id,
                  json::array({{{"objectId", first}, {"recordColumns", {{"note:2:0", "x"}}}}, {{"objectId", second}}}));
            }),
            "specification_manual_record_column_missing");
  EXPECT_EQ(last_error["message"], "В ручной строке отсутствует составная графа 'note:2:0'.");
}

// A quantity is written to KOMPAS as a member value, so one that no member
// takes is refused with the request's code before any row is touched.
TEST_F(SpecificationLinks, StabilisationRefusesAQuantityNoMemberTakesBeforeItsPassesWrite) {
  auto id = open_text(MANUAL);
  auto rows = display_rows();
  std::string first = rows[0]["objectId"], second = rows[1]["objectId"];
  struct Case {
    const char* name;
    json quantity;
  };
  // The last value exceeds 2147483647, the greatest signed 32-bit integer.
  const std::vector<Case> cases{
      {"a list", json::array({3})},
      {"a map", json{{"value", 3}}},
      {"an integer beyond 32 bits", 3000000000LL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad quantity sits in the second request while the first asks for a real change. Checking
    // and writing row by row would already have updated the first row, so an unchanged count shows
    // that all requests are checked beforehand.
    json requests =
        json::array({{{"objectId", first}, {"draw", true}}, {{"objectId", second}, {"quantity", c.quantity}}});
    auto writes = k->calls().count("ISpecificationObject.Update", Access::call);
    auto error =
        test_helpers::failure_of<corvane::RequestError>([&] { specifications.stabilize_manual_rows(id, requests); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), "invalid_argument");
    EXPECT_EQ(error->operation(), "stabilize_specification_manual_rows");
    EXPECT_EQ(error->key(), "rows[1].quantity");
    EXPECT_EQ(k->calls().count("ISpecificationObject.Update", Access::call), writes);
  }
  EXPECT_EQ(display_rows(), rows);
}

// A failure injected into each automation call of a detach's writes in turn
// (from the first new row to the last description update; the two
// inspections around them only read): a run that reports success left no link
// and rows that show what the sources showed; every other run reports a
// failure (nothing is undone, as designed).
TEST_F(SpecificationLinks, ADetachFailingAtEveryWriteCallNeverClaimsWhatDidNotHappen) {
  const char* one_row = R"spw({"format":"verlinde-kompas-sim","version":1,"kind":"specification","next_id":300,
"content":{"descriptions":[{"Active":true,"LayoutName":"graphic.lyt","StyleID":1,
  "tuning":{"ShowSectionName":false,"sections":[{"Number":20,"Name":"Детали"}]},"objects":[
 {"Section":20,"UniqueNumber":201,"Geometry":[11],"columns":[{"ColumnType":5,"items":[{"Value":"Вал"}]}]}]}],
 "attachments":[{"Name":"Вал.a3d"}]}})spw";
  auto id = open_text(one_row);
  auto signatures = links::independent_row_signatures(display_rows());
  std::int64_t first_write = 0, last_write = 0;
  // The fault-free run marks where writing begins and ends in the simulator's running call count.
  // The hooks read the count at the first Add and after the third description update.
  k->on_call("ISpecificationBaseObjects.Add", Access::call, Nth{1}, When::before,
             [&] { first_write = k->calls().object_total(); });
  k->on_call("ISpecificationDescription.Update", Access::call, Nth{3}, When::after,
             [&] { last_write = k->calls().object_total(); });
  auto start = k->calls().object_total();
  specifications.detach_links(id);
  ASSERT_GT(first_write, start);
  ASSERT_GT(last_write, first_write);
  int failures = 0;
  // n is an offset from the start of a detach, not an absolute call number. With start at 100 and
  // the first write at 140, the sweep would begin at n = 40.
  for (std::int64_t n = first_write - start; n <= last_write - start + 1; ++n) {
    SCOPED_TRACE("call " + std::to_string(n));
    documents.close(false, true, id);
    id = open_text(one_row);
    // Set after reopening, so that the calls made by closing and opening do not shift the target.
    // The offset stays meaningful because each run starts from the same text.
    k->faults().fail_call_number(k->calls().object_total() + n);
    bool succeeded = false;
    try {
      specifications.detach_links(id);
      succeeded = true;
    } catch (const std::exception&) {
      ++failures;
    }
    // The checks below inspect the document through the same simulator, so a fault still pending
    // could strike them instead of the detach.
    k->faults().clear();
    if (!succeeded) continue;
    for (const auto& row : model_rows()) EXPECT_FALSE(row->props.contains("Geometry"));
    EXPECT_TRUE(kompas_sim::document_attachments(*k->active()).empty());
    EXPECT_EQ(links::independent_row_signatures(display_rows()), signatures);
  }
  // Guards against an empty sweep: if no injected fault ever surfaced as an exception, the
  // assertions above would have proved little.
  EXPECT_GT(failures, 0);
  RecordProperty("calls", static_cast<int>(last_write - first_write));
}

// The same over a stabilisation: a run that reports success left the row visible
// with its record text.
TEST_F(SpecificationLinks, AStabilisationFailingAtEveryCallNeverClaimsWhatDidNotHappen) {
  const char* one_row = R"spw({"format":"verlinde-kompas-sim","version":1,"kind":"specification","next_id":300,
"content":{"descriptions":[{"Active":true,"LayoutName":"graphic.lyt","StyleID":1,"objects":[
 {"Section":20,"UniqueNumber":211,"Draw":false,"columns":[{"ColumnType":5,"ValueType":4,"record_text":"Сталь"}]}]}]}})spw";
  auto id = open_text(one_row);
  json requests =
      json::array({{{"objectId", "unique:211"}, {"draw", true}, {"recordColumns", {{"name", "Сталь 20"}}}}});
  auto start = k->calls().object_total();
  specifications.stabilize_manual_rows(id, requests);
  // This sweep covers the whole operation, its reads included, so it needs a total and no hooks to
  // mark the writes.
  const auto total = k->calls().object_total() - start;
  int failures = 0;
  for (std::int64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(total));
    documents.close(false, true, id);
    id = open_text(one_row);
    k->faults().fail_call_number(k->calls().object_total() + n);
    bool succeeded = false;
    try {
      specifications.stabilize_manual_rows(id, requests);
      succeeded = true;
    } catch (const std::exception&) {
      ++failures;
    }
    k->faults().clear();
    if (!succeeded) continue;
    auto now = model_rows();
    EXPECT_EQ(now[0]->props["Draw"], true);
    // The text is taken from the simulator's own display of the name column, so success is judged
    // by what the row shows and not by what the service returned.
    EXPECT_EQ(kompas_sim::column_display(*now[0], *now[0]->columns[4]), "Сталь 20");
  }
  EXPECT_GT(failures, 0);
}

}  // namespace
