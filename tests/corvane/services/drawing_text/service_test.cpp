/*
 * Exercises the drawing text service against a simulated KOMPAS: a drawing is built as JSON,
 * written to disk, opened through the document service, then inspected, planned and applied. An
 * inspection lists text slots with a reference and hashes, a request built from one slot goes to
 * plan, and the returned plan id goes to apply. Later steps compare the file, the document's
 * changed flag and the live text with what earlier steps recorded, so many tests alter one of
 * these in between and expect a particular refusal code. Simulator hooks make chosen automation
 * calls fail, answer differently or be counted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/canonical_json.hpp"
#include "corvane/document_fixture.hpp"
#include "corvane/services/drawing_text/drawing_text.hpp"
#include "corvane/services/drawing_text/internal.hpp"
#include "helpers/scoped_trace.hpp"
#include "platform/com/variant.hpp"
#include "platform/kompas_sim/annotation_builder.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/text.hpp"

using corvane::services::DrawingTextService;
using json = nlohmann::ordered_json;
using kompas_sim::Access;
using kompas_sim::Nth;
using kompas_sim::TextBuilder;

namespace fs = std::filesystem;

namespace {

// A drawing with one owner of every kind the simulator stores: a free text,
// a table with a read-only cell, a line dimension, a simple leader, a brand
// leader whose designation links a datum serialized into the text, a leader
// of an unknown kind, a datum, a cut line, a view pointer, a remote element,
// a roughness sign, a tolerance with a frame cell, the technical
// requirements and stamp cells.
json every_owner_drawing(std::int64_t& datum_id) {
  // Three builders run in turn, each starting from the JSON of the one before: sheets with stamp
  // cells, then texts and tables, then annotations. A builder works on its own document, so
  // anything added to an earlier one after its to_json() would be lost.
  kompas_sim::DrawingBuilder sheets;
  sheets.sheet().stamp_cell(1, "Вал приводной").stamp_cell(2, "АБВГ.001");
  kompas_sim::DrawingObjectsBuilder objects(sheets.to_json());
  objects.view(1)
      .text(TextBuilder().lit("Острые кромки притупить"))
      .table(1, 2)
      .title(TextBuilder().lit("Таблица"))
      .cell(0, 0, TextBuilder().lit("Модуль"))
      .cell(0, 1, TextBuilder().lit("Число зубьев"))
      .technical_demand(TextBuilder().lit("1. Сталь 45."), json{{"IsCreated", true}});
  auto drawing = objects.to_json();
  auto& views = drawing["content"]["views"];
  // Entry 1 of the views is view 1, as entry 0 is the system view. Cell 1 of its table is row 0,
  // column 1, which the catalogue lists as Cell(2); the flag makes it the one slot that an
  // ordinary open reports as not writable.
  views[1]["tables"][0]["cells"][1]["format"] = json{{"ReadOnly", true}};
  kompas_sim::AnnotationBuilder a(drawing);
  a.view(1);
  a.datum().set(json{{"Type", 10021}}).text("Text", "А");
  // The id must be taken before the next object is added, because id() answers for the object just
  // built. The brand leader below links to it, and the link test compares the link's id with this
  // value.
  datum_id = a.id();
  a.dimension("line").text("NominalText", "50");
  a.leader(20).text("TextOnShelf", "Паз");
  a.leader(22).text("Designation",
                    TextBuilder().lit("Поз. ").link(0, datum_id, "А", json{{"TextLineIndex", 1}, {"Brackets", true}}));
  // Leader kind 24 has no text owner in the catalogue. It stands between two known leaders to show
  // that the walk reports it and still reaches the one after it.
  a.leader(24);
  a.leader(25, true).text("Designation", "Изм. 1");
  a.cut_line().text("Text", "Б");
  a.object("view_pointer").text("Text", "В");
  a.object("remote_element").text("TextUp", "Г");
  a.rough().text("RoughParamText", "Ra 3,2");
  a.tolerance(1, 1).cell(1, "0,05");
  return a.to_json();
}

// Fixture that joins the service to the session, worker, journal and document service of the base
// fixture. GoogleTest builds a new fixture for each test, so references, snapshots and plans from
// one test are unknown to the next.
class DrawingText : public corvane_test::DocumentFixture {
 protected:
  // Writes the drawing to the test's output folder and opens it as the owned document, remembering
  // the path for tests that compare or alter the file. The stream is a temporary, so it is flushed
  // and closed at the end of its statement, before the open reads the file.
  void own(const json& drawing, const std::string& name = "every.cdw") {
    path = out() / name;
    std::ofstream(path, std::ios::binary) << kompas_sim::canonical_text(drawing);
    documents.open(path, false);
  }
  void own_every_owner() { own(every_owner_drawing(datum_id)); }
  void save() { documents.save(); }

  // Returns the first object with this kind and field; the field is needed because one kind may
  // fill several slots, as with Cell(1) and Cell(2). The result is a reference into the
  // inspection, so it is good only while that inspection lives and is not assigned again.
  static const json& object_of_kind(const json& inspection, const std::string& kind, const std::string& field) {
    for (const auto& object : inspection["objects"])
      if (object["owner_kind"] == kind && object["field"] == field) return object;
    // Static, so that the reference returned after a miss does not dangle. ADD_FAILURE does not
    // stop the test; the caller goes on with a null value, and its next lookup by key throws.
    static const json none;
    ADD_FAILURE() << "no " << kind << " " << field;
    return none;
  }
  // Builds a request with a single patch whose expectations are copied from the inspected object:
  // the snapshot hash of the whole slot and the words of the one item. The item type is fixed at
  // 0, the type of literal text, so aiming it at another item produces a type refusal.
  static json request(const json& object, std::int64_t line, std::int64_t item, const std::string& new_text) {
    // The line and item must exist in the inspected text, since a const lookup does not add them.
    // Tests that need a missing index change the patch after the request is built.
    const auto& it = object["text"]["lines"][line]["items"][item];
    return json{{"textRef", object["text_ref"]},
                {"expectedSnapshotHash", object["snapshot_hash"]},
                {"patches", json::array({json{{"lineIndex", line},
                                              {"itemIndex", item},
                                              {"expectedItemType", 0},
                                              {"expectedText", it["text"]},
                                              {"newText", new_text}}})}};
  }
  // Takes a fresh inspection rather than using one the test already holds, so the answer is the
  // live text after whatever the test has done. The string is copied out before the local
  // inspection goes away.
  std::string rendered(const std::string& kind, const std::string& field) {
    auto inspection = texts.inspect("owned");
    return object_of_kind(inspection, kind, field)["text"]["rendered_text"].get<std::string>();
  }

  DrawingTextService texts{session, worker, journal, documents};
  fs::path path;
  std::int64_t datum_id = 0;
  // Number of automation calls made by one undisturbed apply. The failing-call test measures it
  // first and then uses it as the upper bound of its sweep.
  std::int64_t total_calls = 0;
};

}  // namespace

// Checks the full catalogue by position, so both the set of slots and the order of the walk are
// fixed. Adding an owner to every_owner_drawing shifts the indices used here, including the
// literal 13 for the read-only cell.
TEST_F(DrawingText, CatalogueListsEveryOwnerKindSlotBySlot) {
  own_every_owner();
  auto result = texts.inspect("owned");
  struct Expected {
    const char* kind;
    const char* field;
    const char* positional;  // "" when the owner has a persistent id
    bool writable;
  };
  // Rows stand in walk order: free text, dimension, leaders, the other annotations, tables, then
  // the technical requirements. The leader of kind 24 has no row because it yields a diagnostic
  // instead of an object.
  const Expected expected[] = {
      {"drawing_text", "Text", "", true},
      {"dimension_line", "NominalText", "", true},
      {"leader_simple", "TextOnShelf", "", true},
      {"leader_brand", "Designation", "", true},
      {"leader_change", "Designation", "", true},
      {"base", "Text", "", true},
      {"cut_line", "Text", "", true},
      {"view_pointer", "Text", "", true},
      {"remote_element", "TextUp", "", true},
      {"roughness", "RoughParamText", "", true},
      {"tolerance_table_cell", "Cell(1)", "", true},
      {"drawing_table_title", "Title", "", true},
      {"drawing_table_cell", "Cell(1)", "", true},
      {"drawing_table_cell", "Cell(2)", "", false},
      {"technical_demand", "Text", "document/technical_demand:0/field:Text", true},
  };
  const auto& objects = result["objects"];
  ASSERT_GE(objects.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& e = expected[i];
    const auto& object = objects[i];
    SCOPED_TRACE(std::string(e.kind) + " " + e.field);
    EXPECT_EQ(object["owner_kind"], e.kind);
    EXPECT_EQ(object["field"], e.field);
    EXPECT_EQ(object["writable"], e.writable) << object["write_blockers"].dump();
    const auto& locator = object["stable_locator"].get_ref<const std::string&>();
    if (*e.positional) {
      EXPECT_EQ(locator, e.positional);
    } else {
      // The field goes into the pattern with its parentheses escaped, so Cell(1) becomes
      // Cell\(1\); unescaped they would form a group and match Cell1. The cell part is optional
      // because a cell's locator names both its owner's id and the cell. The pattern accepts, for
      // example, view:1/drawing_table_cell:id:7/cell:1/field:Cell(1).
      EXPECT_TRUE(
          std::regex_match(locator, std::regex("view:1/" + std::string(e.kind) + ":id:[0-9]+(/cell:[0-9]+)?/field:" +
                                               std::regex_replace(e.field, std::regex(R"([()])"), R"(\$&)"))))
          << locator;
    }
    EXPECT_TRUE(object["text_ref"].get<std::string>().starts_with("txt2d_"));
  }
  // Row 13 of the table above is Cell(2), the cell given the ReadOnly format when the drawing was
  // built. Both the blocker and the reported cell format must show it.
  EXPECT_EQ(objects[13]["write_blockers"], json::array({"table_cell_read_only"}));
  EXPECT_EQ(objects[13]["cell_format"]["read_only"], true);
  // Stamp cells follow, named by the stamp's id, each cell once.
  std::set<std::string> stamp_locators;
  // Starts at 15, just past the expected rows. A failed insert means that two stamp cells share a
  // locator, which would make a reference to either of them ambiguous.
  for (std::size_t i = std::size(expected); i < objects.size(); ++i) {
    EXPECT_EQ(objects[i]["owner_kind"], "stamp_cell");
    EXPECT_TRUE(stamp_locators.insert(objects[i]["stable_locator"].get<std::string>()).second);
  }
  EXPECT_TRUE(std::any_of(objects.begin(), objects.end(), [](const json& o) {
    return o["field"] == "Text(1)" && o["text"]["rendered_text"] == "Вал приводной";
  }));
  // The leader of an unknown kind and the missing building container are reported, not fatal.
  std::vector<std::string> codes;
  // Code and source are joined with a colon, so a diagnostic without a source ends in a bare
  // colon, as the leader's entry does below.
  for (const auto& d : result["diagnostics"])
    codes.push_back(d["code"].get<std::string>() + ":" + d.value("source", ""));
  // The building container is missing once per view, which gives two equal entries. The leader's
  // entry falls between them because view 1 walks its leaders before its building elements.
  EXPECT_EQ(codes, (std::vector<std::string>{
                       "text_owner_catalog_error:IBuildingContainer",
                       "unsupported_leader_text_owner:", "text_owner_catalog_error:IBuildingContainer"}));
  EXPECT_EQ(result["diagnostics"][0]["severity"], "info");
  EXPECT_EQ(result["object_count"], objects.size());
  EXPECT_TRUE(result["snapshot_id"].get<std::string>().starts_with("dts_"));
  EXPECT_EQ(result["read_only_verification"]["file_sha256_unchanged"], true);
  EXPECT_EQ(result["truncated"], false);
}

// Recomputes both hashes from the JSON the inspection returned, so a caller holding only that
// result can reproduce them. The format hash takes the same wrapper object with the text reduced
// by format_only_snapshot.
TEST_F(DrawingText, HashesOfEverySlotAreThoseOfItsTextAndCellFormatAsOneObject) {
  own_every_owner();
  const auto result = texts.inspect("owned");
  // Fifteen is the number of slots the drawing has before its stamp cells. The assertion keeps the
  // loop below from passing on an empty or shortened list.
  ASSERT_GE(result["objects"].size(), 15u);
  for (const auto& object : result["objects"]) {
    SCOPED_TRACE(object["stable_locator"].dump());
    const auto& text = object["text"];
    EXPECT_EQ(object["snapshot_hash"],
              corvane::canonical_hash(json{{"text", text}, {"cell_format", object["cell_format"]}}));
    EXPECT_EQ(object["format_hash"],
              corvane::canonical_hash(json{{"text", corvane::services::drawing_text::format_only_snapshot(text)},
                                           {"cell_format", object["cell_format"]}}));
  }
}

// An apply keeps its validation snapshot without hashes; the reads after it take or compute them, written texts
// and untouched ones alike, and a read that takes them from an earlier read gives the same digits.
TEST_F(DrawingText, TextsReadAgainAfterAnApplyHashAsAFreshRead) {
  own_every_owner();
  auto inspection = texts.inspect("owned");
  // Refers into the first inspection, which stays untouched while the later reads go into their
  // own variable, so the old hashes remain available for comparison after the write.
  const auto& text = object_of_kind(inspection, "drawing_text", "Text");
  auto plan = texts.plan(json::array({request(text, 0, 0, "Break sharp edges")}));
  ASSERT_EQ(texts.apply(plan["plan_id"])["applied"], true);
  // Gives the expected snapshot hash and format hash of one object, computed from its returned
  // text and cell format without using the hashes the service reported.
  const auto expected_hashes = [](const json& object) {
    const auto& format = object["cell_format"];
    return std::pair{
        corvane::canonical_hash(json{{"text", object["text"]}, {"cell_format", format}}),
        corvane::canonical_hash(json{{"text", corvane::services::drawing_text::format_only_snapshot(object["text"])},
                                     {"cell_format", format}})};
  };
  // Hashes of the first read by locator. The second read is compared with them, so a value taken
  // from an earlier read must equal one computed afresh, slot by slot.
  std::map<std::string, std::pair<std::string, std::string>> first;
  for (int read = 0; read < 2; ++read) {
    SCOPED_TRACE(read == 0 ? "the read after the apply" : "the read after that");
    const auto again = texts.inspect("owned");
    ASSERT_GE(again["objects"].size(), 15u);
    for (const auto& object : again["objects"]) {
      const auto locator = object["stable_locator"].get<std::string>();
      SCOPED_TRACE(locator);
      const std::pair hashes{object["snapshot_hash"].get<std::string>(), object["format_hash"].get<std::string>()};
      EXPECT_EQ(hashes, expected_hashes(object));
      if (read == 0)
        first[locator] = hashes;
      else
        EXPECT_EQ(hashes, first[locator]);
    }
    const auto& written = object_of_kind(again, "drawing_text", "Text");
    EXPECT_EQ(written["text"]["rendered_text"], "Break sharp edges");
    // The two hashes part here: the snapshot hash covers the words and has to move, while the
    // format hash leaves them out and has to stay.
    EXPECT_NE(written["snapshot_hash"], text["snapshot_hash"]);
    EXPECT_EQ(written["format_hash"], text["format_hash"]) << "only the words changed";
  }
}

// Makes the count of one collection fail and checks that the loss is confined to that collection.
// The second half checks the limit on the number of listed objects.
TEST_F(DrawingText, FailingCollectionGivesOneDiagnosticAndTheWalkGoesOn) {
  own_every_owner();
  k->faults().collection("any", "Roughs").count_fails = true;
  auto result = texts.inspect("owned", json::array({"annotations"}));
  std::vector<std::string> kinds;
  for (const auto& o : result["objects"]) kinds.push_back(o["owner_kind"].get<std::string>());
  // Roughness comes between the remote element and the tolerance cell in the full catalogue. Its
  // absence here, with the tolerance cell still present, shows that the walk went past the
  // failure.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"base", "cut_line", "view_pointer", "remote_element", "tolerance_table_cell"}));
  // One diagnostic per failing collection: the system view's and view 1's.
  ASSERT_EQ(result["diagnostics"].size(), 2u);
  EXPECT_EQ(result["diagnostics"][0]["locator"], "view:0@0");
  EXPECT_EQ(result["diagnostics"][1]["source"], "Roughs");
  EXPECT_EQ(result["diagnostics"][1]["locator"], "view:1@1");
  EXPECT_EQ(result["diagnostics"][1]["error"]["type"], "ComError");

  // A limit of 3 is below the number of stamp cells, so the list is cut at three objects and the
  // result says so through its truncated flag.
  auto bounded = texts.inspect("owned", json::array({"stamp"}), 3);
  EXPECT_EQ(bounded["objects"].size(), 3u);
  EXPECT_EQ(bounded["truncated"], true);
}

TEST_F(DrawingText, BuildingOwnersAreCataloguedFromTheBuildingContainer) {
  kompas_sim::AnnotationBuilder a;
  a.view(1);
  // One owner with two filled texts gives two slots, listed under the same kind with different
  // fields. The building mark on the next line does the same.
  a.object("building_axis").text("Text", "А").text("TextAfter", "ось");
  a.object("building_mark").text("Name", "Отм.").text("Number", "+3,000");
  a.object("unit_marking").text("TextUp", "1");
  a.object("cut_unit_marking").text("TextDown", "2");
  a.object("unit_number").text("TextUp", "3");
  a.object("brace").text("Text", "Узел");
  a.object("multi_text_leader").text("Text", "Пол");
  own(a.to_json());
  // The failing collection sits between the cut unit marking and the brace in the walk, so the
  // unit number drops out of the list while the owners after it must still appear.
  k->faults().collection("any", "UnitNumbers").count_fails = true;
  auto result = texts.inspect("owned", json::array({"building"}));
  std::vector<std::string> listed;
  for (const auto& o : result["objects"]) {
    listed.push_back(o["owner_kind"].get<std::string>() + "." + o["field"].get<std::string>());
    EXPECT_EQ(o["writable"], true) << o["write_blockers"].dump();
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"building_axis.Text", "building_axis.TextAfter", "building_mark.Name",
                                              "building_mark.Number", "unit_marking.TextUp",
                                              "cut_unit_marking.TextDown", "brace.Text", "multi_text_leader.Text"}));
  // The first entry is the system view's missing container, the second is view 1's failing
  // collection. Neither is an error for the inspection as a whole; both carry the info severity.
  ASSERT_EQ(result["diagnostics"].size(), 2u);
  EXPECT_EQ(result["diagnostics"][0]["source"], "IBuildingContainer") << "the system view has none";
  EXPECT_EQ(result["diagnostics"][1]["source"], "UnitNumbers");
  EXPECT_EQ(result["diagnostics"][1]["severity"], "info");
}

// A view without building elements refuses the interface; that refusal, recorded without a throw, is the record
// that the failed cast gives.
TEST_F(DrawingText, ARefusedBuildingContainerIsRecordedAsItsFailedCast) {
  kompas_sim::AnnotationBuilder a;
  a.view(1);
  a.object("brace").text("Text", "Узел");
  own(a.to_json());
  auto result = texts.inspect("owned", json::array({"building"}));
  // Stays null unless the cast below throws, which lets the test tell a refused interface from one
  // that was granted.
  json thrown;
  // Direct automation calls run on the worker, as the service's own do, so the exception is turned
  // into its payload there and only the JSON is carried back to the test thread.
  on_worker([&] {
    auto document = documents.require_active_owned_any_core();
    auto views =
        document.query("IKompasDocument2D").get("ViewsAndLayersManager").as_dispatch().get("Views").as_dispatch();
    // View 0 is the system view, which has no building elements. The lenient cast gets it as
    // IView; the strict cast that follows asks for the interface it refuses and throws.
    auto view =
        corvane::services::drawing_text::cast_if_possible(views.call("View", {com::Variant(0)}).as_dispatch(), "IView");
    try {
      corvane::services::drawing_text::cast(view, "IBuildingContainer");
    } catch (const std::exception& error) {
      thrown = corvane::services::drawing_text::error_payload(error);
    }
  });
  // Must come before the comparison: without a thrown error there is no reference payload to
  // compare with.
  ASSERT_TRUE(thrown.is_object()) << "the system view refuses the interface";
  ASSERT_EQ(result["diagnostics"].size(), 1u) << result["diagnostics"].dump();
  const auto& recorded = result["diagnostics"][0];
  EXPECT_EQ(recorded["code"], "text_owner_catalog_error");
  EXPECT_EQ(recorded["severity"], "info");
  EXPECT_EQ(recorded["source"], "IBuildingContainer");
  // Comparing the dumps makes the order of the keys count as well as their values.
  EXPECT_EQ(recorded["error"].dump(), thrown.dump());
  ASSERT_EQ(result["objects"].size(), 1u);
  EXPECT_EQ(result["objects"][0]["owner_kind"], "brace") << "the next view's container is still walked";
}

TEST_F(DrawingText, StampQuirkStillGivesTheTranslatableCells) {
  own_every_owner();
  // The quirk disturbs how the stamp answers about its cells. The inspection must still list the
  // eleven cells below, each under its own id.
  k->faults().stamp_quirk("any");
  auto result = texts.inspect("owned", json::array({"stamp"}));
  std::vector<std::string> fields;
  for (const auto& o : result["objects"]) fields.push_back(o["field"].get<std::string>());
  EXPECT_EQ(fields, (std::vector<std::string>{"Text(1)", "Text(2)", "Text(3)", "Text(5)", "Text(9)", "Text(40)",
                                              "Text(110)", "Text(111)", "Text(112)", "Text(114)", "Text(115)"}));

  // A form whose enumeration repeats an id is read once per id.
  k->faults().clear();
  // Each call now answers 2, so the enumeration keeps repeating itself and the inspection still
  // has to end. Text(2) is found first and moves to the front, the other ten fields keep their
  // order, and the total stays at eleven because 2 is not listed a second time.
  k->faults().answer("IStamp.GetNextColumnId", Access::call, Nth::every(), com::Variant(2));
  fields.clear();
  const auto repeated = texts.inspect("owned", json::array({"stamp"}));
  for (const auto& o : repeated["objects"]) fields.push_back(o["field"].get<std::string>());
  EXPECT_EQ(fields, (std::vector<std::string>{"Text(2)", "Text(1)", "Text(3)", "Text(5)", "Text(9)", "Text(40)",
                                              "Text(110)", "Text(111)", "Text(112)", "Text(114)", "Text(115)"}));
}

// The document's ReadOnly blocks every slot, and one inspection reads it once
// however many slots it lists.
TEST_F(DrawingText, ReadOnlyIsReadOncePerInspectionAndBlocksEverySlot) {
  own_every_owner();
  documents.close();
  // The second argument opens the document read-only this time. The close is needed first because
  // own_every_owner has already opened the same file for writing.
  documents.open(path, true);
  // Runs one inspection and returns how many times it read ReadOnly, as the difference of the
  // running counter before and after. The number of slots comes back through the second parameter,
  // and each slot is checked for the blocker on the way.
  auto read_only_reads = [&](const json& categories, std::size_t& slots) {
    const std::int64_t before = k->calls().count("IKompasDocument.ReadOnly", kompas_sim::Access::get);
    const auto result = texts.inspect("active_readonly", categories);
    slots = result["objects"].size();
    for (const auto& object : result["objects"]) {
      SCOPED_TRACE(object["owner_kind"].dump());
      const auto& blockers = object["write_blockers"];
      // Searches the list rather than comparing it whole, since a slot can carry other blockers
      // too, such as that of the read-only table cell.
      EXPECT_NE(std::find(blockers.begin(), blockers.end(), json("document_read_only")), blockers.end());
    }
    return k->calls().count("IKompasDocument.ReadOnly", kompas_sim::Access::get) - before;
  };
  std::size_t one = 0, many = 0;
  const std::int64_t reads_of_one = read_only_reads(json::array({"drawing_text"}), one);
  // A null category list stands for all categories.
  const std::int64_t reads_of_many = read_only_reads(nullptr, many);
  // The two sizes give the comparison its meaning: with one slot against more than five, a read
  // made per slot would show up as a different count.
  ASSERT_EQ(one, 1u);
  ASSERT_GT(many, 5u);
  // Compares the two counts with each other and not with 1, so reads made outside the slot walk do
  // not matter as long as their number does not grow with the slots.
  EXPECT_EQ(reads_of_many, reads_of_one);
}

// The hashes pin a text with its cell format: a table cell's format and a
// linked leader's hypertext (whose precision the format hash ignores) included.
TEST_F(DrawingText, EveryObjectHashesItsTextWithItsCellFormat) {
  own_every_owner();
  const auto result = texts.inspect("owned");
  // Slots that are not table cells have no format object. The flag proves that at least one hash
  // in the loop really covered a cell format.
  bool cell_format_seen = false;
  for (const auto& object : result["objects"]) {
    SCOPED_TRACE(object["stable_locator"].get<std::string>());
    cell_format_seen = cell_format_seen || object["cell_format"].is_object();
    EXPECT_EQ(object["snapshot_hash"],
              corvane::canonical_hash(json{{"text", object["text"]}, {"cell_format", object["cell_format"]}}));
    EXPECT_EQ(
        object["format_hash"],
        corvane::canonical_hash(json{{"text", corvane::services::drawing_text::format_only_snapshot(object["text"])},
                                     {"cell_format", object["cell_format"]}}));
  }
  EXPECT_TRUE(cell_format_seen);
  // The keys are collected in the order they were inserted, which ordered_json keeps, so the
  // comparison fixes the layout of the result as well as its members. Adding a key to the result
  // means extending this list.
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"document", "document_sha256", "snapshot_id", "objects", "object_count",
                                            "owner_kind_counts", "categories", "diagnostics", "truncated",
                                            "mutation_performed", "compatibility", "document_scope",
                                            "read_only_verification"}));
}

// Under the read-only scope a slot can be read but not addressed: its reference is null and
// nothing is registered, while the snapshot of the inspection is still kept. The loop at the end
// checks the argument limit on its own.
TEST_F(DrawingText, ActiveReadonlyScopeIssuesNoReferences) {
  own_every_owner();
  auto result = texts.inspect("active_readonly", json::array({"drawing_text"}));
  ASSERT_EQ(result["objects"].size(), 1u);
  EXPECT_TRUE(result["objects"][0]["text_ref"].is_null());
  EXPECT_EQ(result["objects"][0]["write_blockers"], json::array({"active_readonly_scope"}));
  EXPECT_EQ(texts.reference_count(), 0u);
  EXPECT_EQ(texts.snapshot_count(), 1u);
  // Zero is below the accepted range, 5001 is above it, and true is refused although it could
  // convert to 1.
  for (const json& bad : {json(0), json(5001), json(true)}) {
    EXPECT_THROW(texts.inspect("owned", nullptr, bad), corvane::ArgumentError);
  }
}

// Follows one plan through its whole life: planned, applied, consumed, and finally forgotten.
// Along the way it checks that the old references die with the write and that neighbouring text is
// left alone.
TEST_F(DrawingText, InspectPlanApplyWritesOnlyThePlannedItems) {
  own_every_owner();
  auto inspection = texts.inspect("owned");
  const auto& text = object_of_kind(inspection, "drawing_text", "Text");
  const auto& title = object_of_kind(inspection, "drawing_table_title", "Title");
  const auto& cell = object_of_kind(inspection, "drawing_table_cell", "Cell(1)");
  // Three slots of two owners: the free text, and a title and a cell of the same table. The order
  // of the requests is the order of the results checked after the apply.
  auto plan = texts.plan(json::array(
      {request(text, 0, 0, "Break sharp edges"), request(title, 0, 0, "Table"), request(cell, 0, 0, "Module")}));
  EXPECT_TRUE(plan["plan_id"].get<std::string>().starts_with("dtp_"));
  EXPECT_EQ(plan["patch_count"], 3);
  // Planning reads and records without touching the drawing; the document becomes changed with the
  // apply, which in turn does not save it.
  EXPECT_EQ(plan["document_changed"], false);

  auto applied = texts.apply(plan["plan_id"]);
  EXPECT_EQ(applied["applied"], true);
  EXPECT_EQ(applied["saved"], false);
  EXPECT_EQ(applied["document_changed_after"], true);
  // Plain text is written item by item. A linked leader takes the other way and reports true here,
  // as the link test shows.
  EXPECT_EQ(applied["whole_string_setters_used"], false);
  EXPECT_EQ(applied["owner_update_results"].size(), 2u) << "the title and the cell share their table";
  ASSERT_EQ(applied["results"].size(), 3u);
  EXPECT_EQ(applied["results"][0]["after_text"]["rendered_text"], "Break sharp edges");
  EXPECT_EQ(rendered("drawing_table_cell", "Cell(1)"), "Module");
  // Cell(2) shares its table with the written cell and must keep its words, although the table as
  // a whole was updated.
  EXPECT_EQ(rendered("drawing_table_cell", "Cell(2)"), "Число зубьев");

  EXPECT_EQ(code_of([&] { texts.apply(plan["plan_id"]); }), "drawing_text_plan_consumed");
  // Planning refuses a document with unsaved changes, so the save is needed for the next refusal
  // to come from the stale reference itself.
  save();
  EXPECT_EQ(code_of([&] { texts.plan(json::array({request(text, 0, 0, "Again")})); }), "drawing_text_ref_stale");
  EXPECT_EQ(last_error["message"], "textRef недействителен: document_text_mutated.");

  // Releasing drops references and plans alike. The same two calls that were refused as stale and
  // consumed are now refused as unknown.
  on_worker([&] { texts.release_core(); });
  EXPECT_EQ(code_of([&] { texts.plan(json::array({request(text, 0, 0, "Again")})); }), "drawing_text_ref_unknown");
  EXPECT_EQ(code_of([&] { texts.apply(plan["plan_id"]); }), "drawing_text_plan_unknown");
}

TEST_F(DrawingText, PlanAndApplyRefuseWhatNoLongerMatches) {
  own_every_owner();
  auto inspection = texts.inspect("owned");
  const auto& text = object_of_kind(inspection, "drawing_text", "Text");
  // A live text changed (and saved) after the inspection.
  on_worker([&] {
    auto document = documents.require_active_owned_any_core();
    auto views =
        document.query("IKompasDocument2D").get("ViewsAndLayersManager").as_dispatch().get("Views").as_dispatch();
    auto drawing_text = views.call("View", {com::Variant(1)})
                            .as_dispatch()
                            .get("DrawingTexts")
                            .as_dispatch()
                            .call("DrawingText", {com::Variant(0)});
    auto item = drawing_text.as_dispatch()
                    .call("TextLine", {com::Variant(0)})
                    .as_dispatch()
                    .call("TextItem", {com::Variant(0)});
    item.as_dispatch().put("Str", com::Variant("Острые кромки скруглить"));
  });
  EXPECT_EQ(code_of([&] { texts.plan(json::array({request(text, 0, 0, "x")})); }),
            "drawing_text_clean_document_required");
  // The save settles the changed flag but keeps the new words. The same request now gets further
  // and fails because the live text no longer has the inspected hash.
  save();
  EXPECT_EQ(code_of([&] { texts.plan(json::array({request(text, 0, 0, "x")})); }),
            "drawing_text_expected_state_mismatch");
  auto wrong_hash = request(text, 0, 0, "x");
  // Has the length of a real hash with a different value. The live text is still changed at this
  // point, yet the refusal names the reference, so the request's hash is compared with the
  // reference before the live text is.
  wrong_hash["expectedSnapshotHash"] = std::string(64, 'b');
  EXPECT_EQ(code_of([&] { texts.plan(json::array({wrong_hash})); }), "drawing_text_ref_snapshot_mismatch");

  // Assigning again ends the use of the earlier reference into the old inspection. The new one
  // matches the live text, so the checks below start from a valid state.
  inspection = texts.inspect("owned");
  const auto& fresh = object_of_kind(inspection, "drawing_text", "Text");
  auto twice = request(fresh, 0, 0, "x");
  twice["patches"].push_back(twice["patches"][0]);
  twice["patches"][1]["newText"] = "y";
  try {
    texts.plan(json::array({twice}));
    ADD_FAILURE();
  } catch (const corvane::ArgumentError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("Один ITextItem указан более одного раза: ")) << error.what();
  }
  auto plan = texts.plan(json::array({request(fresh, 0, 0, "Break sharp edges")}));
  // One trailing space leaves the drawing's content the same but changes the file's hash. The
  // apply must notice this and write nothing, which the next check confirms from the live text.
  std::ofstream(path, std::ios::binary | std::ios::app) << " ";
  EXPECT_EQ(code_of([&] { texts.apply(plan["plan_id"]); }), "drawing_text_file_sha_changed");
  EXPECT_EQ(rendered("drawing_text", "Text"), "Острые кромки скруглить");
}

TEST_F(DrawingText, PlansNeedASavedDrawingUnderTheSameLeaseAndLiteralItems) {
  // A drawing never saved has no file to pin.
  documents.create("drawing");
  // Written by hand because no inspection has been made. Its reference was not issued by the
  // service, and since the refusal speaks of the missing file, that check comes before the lookup
  // of the reference.
  json any{
      {"textRef", "txt2d_0"},
      {"expectedSnapshotHash", std::string(64, 'a')},
      {"patches",
       json::array({json{
           {"lineIndex", 0}, {"itemIndex", 0}, {"expectedItemType", 0}, {"expectedText", "a"}, {"newText", "b"}}})}};
  EXPECT_EQ(code_of([&] { texts.plan(json::array({any})); }), "drawing_text_file_sha_required");
  documents.close(false, true);
  documents.create("specification");
  EXPECT_EQ(code_of([&] { texts.inspect("owned"); }), "specification_structured_text_unsupported_v21");
  documents.close(false, true);

  kompas_sim::DrawingObjectsBuilder objects;
  // Gives one line with three items: a literal at index 0, an item of type 17 at index 1 and a
  // literal at index 2. The next request aims at index 1.
  objects.view(1).text(TextBuilder().lit("Ø").special(17, "").lit("20"));
  own(objects.to_json(), "special.cdw");
  auto inspection = texts.inspect("owned", json::array({"drawing_text"}));
  auto special = request(inspection["objects"][0], 0, 1, "x");
  special["patches"][0]["expectedText"] = inspection["objects"][0]["text"]["lines"][0]["items"][1]["text"];
  EXPECT_EQ(code_of([&] { texts.plan(json::array({special})); }), "drawing_text_item_type_unsupported");
  EXPECT_EQ(last_error["diagnostics"], (json{{"item_type", 17}, {"target", {0, 1}}}));
  auto wrong_text = request(inspection["objects"][0], 0, 0, "x");
  // The slot's hash is right and the item's words are not. The two expectations are checked
  // separately, so a matching hash does not excuse a wrong item text.
  wrong_text["patches"][0]["expectedText"] = "D";
  EXPECT_EQ(code_of([&] { texts.plan(json::array({wrong_text})); }), "drawing_text_item_changed");
  // A new lease of the same file does not accept the old references.
  documents.close(false, true);
  // Opens the same path with the same content again. A reference belongs to one opening of a
  // document, so inspecting again is required after each reopen.
  documents.open(path, false);
  EXPECT_EQ(code_of([&] { texts.plan(json::array({request(inspection["objects"][0], 0, 0, "x")})); }),
            "drawing_text_ref_wrong_document");
}

// Two literals before a link pass the planning checks, since each item is of the literal type, and
// are refused while applying. The refusal must leave the designation as it was.
TEST_F(DrawingText, LinkedLeaderWithTwoLiteralPatchesIsRefusedAsAComFailure) {
  kompas_sim::AnnotationBuilder a;
  a.view(1);
  a.datum().set(json{{"Type", 10021}}).text("Text", "А");
  auto target = a.id();
  // The items are two literals at indices 0 and 1 and the link at index 2, so the text to be
  // changed ahead of the link consists of two pieces instead of one.
  a.leader(22).text("Designation", TextBuilder().lit("Поз. ").lit("1").link(0, target, "А"));
  own(a.to_json());
  auto inspection = texts.inspect("owned", json::array({"leaders"}));
  const auto& leader = object_of_kind(inspection, "leader_brand", "Designation");
  auto two = request(leader, 0, 0, "Pos. ");
  // Moves the patch of a second request into the first, giving one reference with two patches. Two
  // separate requests would be a different case.
  two["patches"].push_back(request(leader, 0, 1, "2")["patches"][0]);
  auto plan = texts.plan(json::array({two}));
  EXPECT_EQ(code_of([&] { texts.apply(plan["plan_id"]); }), "com_error");
  EXPECT_NE(last_error["message"].get<std::string>().find("Связанная выноска требует одного точного literal-префикса."),
            std::string::npos);
  EXPECT_EQ(rendered("leader_brand", "Designation"), leader["text"]["rendered_text"]);
}

TEST_F(DrawingText, FailedWritesRollBackNewestFirst) {
  own_every_owner();
  auto inspection = texts.inspect("owned");
  // Plans the free text first and the datum second. The fault counters below rely on this order:
  // the second write is the datum's.
  auto plan_two = [&] {
    return texts.plan(json::array({request(object_of_kind(inspection, "drawing_text", "Text"), 0, 0, "Break"),
                                   request(object_of_kind(inspection, "base", "Text"), 0, 0, "A")}))["plan_id"];
  };
  // An apply requires the changed flag to be as it was at planning. Writing and restoring can
  // leave the flag set even though the words are back, so it is cleared by hand before the plan is
  // used again.
  auto clean = [&] {
    on_worker([&] { documents.require_active_owned_any_core().call("SetChanged", {com::Variant(false)}); });
  };

  // The second item's Update answers false: the first is restored, the plan stays applicable.
  auto plan = plan_two();
  k->faults().answer("ITextItem.Update", Access::call, Nth(2), com::Variant(false));
  EXPECT_EQ(code_of([&] { texts.apply(plan); }), "drawing_text_item_update_failed");
  EXPECT_EQ(rendered("drawing_text", "Text"), "Острые кромки притупить");
  EXPECT_EQ(rendered("base", "Text"), "А");
  k->faults().clear();
  clean();
  // A plan whose writes were rolled back is not consumed, so the same id applies once the fault is
  // gone.
  EXPECT_EQ(texts.apply(plan)["applied"], true);
}

TEST_F(DrawingText, ReadbackMismatchRollsBackAndAFailedRollbackReportsBothErrors) {
  own_every_owner();
  auto inspection = texts.inspect("owned");
  const auto& text = object_of_kind(inspection, "drawing_text", "Text");
  const auto& base = object_of_kind(inspection, "base", "Text");
  auto plan = texts.plan(json::array({request(text, 0, 0, "Break"), request(base, 0, 0, "A")}))["plan_id"];
  // KOMPAS stores another text than the one written.
  k->faults().alter_put(
      "ITextItem.Str",
      [](kompas_sim::DocumentModel&, kompas_sim::Node& node, const com::Variant&) { node.props["Str"] = "Искажено"; },
      Nth(2));
  EXPECT_EQ(code_of([&] { texts.apply(plan); }), "drawing_text_apply_verification_failed");
  EXPECT_EQ(rendered("base", "Text"), "А");
  EXPECT_EQ(rendered("drawing_text", "Text"), "Острые кромки притупить");

  // The second write fails and the restores are swallowed by KOMPAS.
  k->faults().clear();
  on_worker([&] { documents.require_active_owned_any_core().call("SetChanged", {com::Variant(false)}); });
  k->faults().answer("ITextItem.Update", Access::call, Nth(2), com::Variant(false));
  // Puts 1 and 2 are the planned writes, so ignoring from 3 on hits the restores alone. The
  // failing Update comes after the second put, which means that both items need restoring and both
  // are found with the wrong words.
  k->faults().ignore_put("ITextItem.Str", Nth::from_on(3));
  EXPECT_EQ(code_of([&] { texts.apply(plan); }), "drawing_text_rollback_failed");
  // The rollback failure becomes the error that is raised, and the reason for rolling back is kept
  // inside it. The two mismatches below are one for each written item.
  EXPECT_EQ(last_error["diagnostics"]["original_error"]["code"], "drawing_text_item_update_failed");
  std::vector<std::string> problems;
  for (const auto& p : last_error["diagnostics"]["rollback_errors"]) problems.push_back(p["type"]);
  EXPECT_EQ(problems, (std::vector<std::string>{"rollback_mismatch", "rollback_mismatch"}));
}

TEST_F(DrawingText, LinkedLeaderDesignationKeepsItsLink) {
  own_every_owner();
  auto inspection = texts.inspect("owned");
  const auto& leader = object_of_kind(inspection, "leader_brand", "Designation");
  ASSERT_EQ(leader["writable"], true) << leader["write_blockers"].dump();
  // Copied by value, so the state before the write can still be compared after the apply. Its type
  // equals the Type set on the datum when the drawing was built.
  const auto before_link = leader["text"]["lines"][0]["items"][1]["hypertext"];
  EXPECT_EQ(before_link["link"]["type"], 10021);
  auto plan = texts.plan(json::array({request(leader, 0, 0, "Pos. ")}));
  auto applied = texts.apply(plan["plan_id"]);
  // The designation is replaced as a whole string, which is why the test then looks for the link,
  // its line index and its brackets: all of them have to come through that replacement.
  EXPECT_EQ(applied["whole_string_setters_used"], true);
  const auto& after = applied["results"][0]["after_text"];
  EXPECT_EQ(after["lines"][0]["items"][0]["text"], "Pos. ");
  const auto& link = after["lines"][0]["items"][1]["hypertext"];
  EXPECT_EQ(link["link"]["id"], datum_id);
  EXPECT_EQ(link["text_line_index"], before_link["text_line_index"]);
  EXPECT_EQ(link["brackets"], true);

  // Two patches of one linked designation cannot be one exact prefix.
  save();
  inspection = texts.inspect("owned");
  const auto& again = object_of_kind(inspection, "leader_brand", "Designation");
  auto two = request(again, 0, 0, "P ");
  // Item 1 is the link, although the patch claims the literal type. The mismatch is found while
  // planning, earlier than the refusal of two literal patches, which comes from the apply.
  two["patches"].push_back(
      json{{"lineIndex", 0}, {"itemIndex", 1}, {"expectedItemType", 0}, {"expectedText", "А"}, {"newText", "B"}});
  EXPECT_EQ(code_of([&] { texts.plan(json::array({two})); }), "drawing_text_item_type_unsupported");
}

// Measures how many automation calls an undisturbed apply makes, then repeats the apply once per
// call with that call failing. The reported outcome is compared with the words the simulator
// really holds.
TEST_F(DrawingText, FailureOfAnyCallOfAnApplyNeverClaimsSuccess) {
  // A fragment with a single text in view 0 keeps the number of calls, and so the number of
  // rounds, small.
  json fragment = kompas_sim::DrawingObjectsBuilder(kompas_sim::DrawingObjectsBuilder::fragment())
                      .view(0)
                      .text(TextBuilder().lit("Острые кромки"))
                      .to_json();
  own(fragment, "loop.frw");
  const auto source = corvane_test::read_bytes(path);
  // The free text's words as the simulator holds them (read without automation calls).
  auto words = [&] {
    std::string out;
    const auto file = open_in_kompas(path)->to_json();
    for (const auto& item : file["content"]["views"][0]["drawing_texts"][0]["text"]["lines"][0]["items"])
      out += item.value("Str", "");
    return out;
  };
  json plan;
  // Puts everything back to the start: closes the document, restores the original bytes, opens it
  // and plans anew. The close must precede the rewrite, and the reopen makes a new inspection
  // necessary because old references are not accepted.
  auto fresh_plan = [&] {
    documents.close(false, true);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << source;
    documents.open(path, false);
    auto inspection = texts.inspect("owned");
    plan = texts.plan(
        json::array({request(object_of_kind(inspection, "drawing_text", "Text"), 0, 0, "Sharp edges")}))["plan_id"];
  };
  // Applies the current plan with one call failing, or none, and returns the outcome as a code.
  // Failing calls are numbered over the whole run, so the offset is added to the count so far:
  // with 200 calls made, the third call of the apply is number 203.
  auto apply_failing = [&](std::optional<std::int64_t> failing) -> std::string {
    auto start = k->calls().object_total();
    if (failing) k->faults().fail_call_number(start + *failing);
    std::string outcome = "applied";
    try {
      texts.apply(plan);
    } catch (const corvane::CorvaneError& error) {
      // Service errors become an outcome to compare. An exception of another type is not caught
      // here and fails the test.
      outcome = error.code();
    }
    // Cleared before anything else runs, so that a fault the apply did not reach cannot strike a
    // later inspection or reopen.
    k->faults().clear();
    if (!failing) total_calls = k->calls().object_total() - start;
    return outcome;
  };
  fresh_plan();
  ASSERT_EQ(apply_failing(std::nullopt), "applied");
  // Guards the sweep: with a total near zero the loop would pass having tested next to nothing.
  ASSERT_GT(total_calls, 10);
  fresh_plan();
  for (std::int64_t n = 1; n <= total_calls; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    auto outcome = apply_failing(n);
    // An apply may get past a failed call and still report success, but then the new words must be
    // there. After a failed rollback the words are not predictable, so that outcome is accepted as
    // it stands and followed by a full reset.
    if (outcome == "applied") {
      EXPECT_EQ(words(), "Sharp edges");
    } else if (outcome != "drawing_text_rollback_failed") {
      // A confirmed rollback: the words are back and the same plan applies
      // again once the document is in its planned state.
      EXPECT_EQ(words(), "Острые кромки") << outcome;
      // Clears the flag directly in the simulator, without an automation call, and skips the reset
      // below so that the next round uses the same plan again.
      open_in_kompas(path)->changed = false;
      continue;
    }
    fresh_plan();
  }
}

// Checks the order of the redraw calls, the report and the journal entry, and that the file on
// disk keeps its bytes. The arguments choose the dimension pass and the full pass, both on by
// default.
TEST_F(DrawingText, RedrawCallsDimensionsThenFullAndNeverSaves) {
  k->calls().reset();
  // Asking for neither pass is refused before the first automation call, which the counter reset
  // above makes visible.
  EXPECT_THROW(texts.redraw(false, false), corvane::ArgumentError);
  EXPECT_EQ(k->calls().object_total(), 0);
  EXPECT_EQ(code_of([&] { texts.redraw(); }), "no_owned_document");

  own_every_owner();
  const auto bytes = corvane_test::read_bytes(path);
  auto result = texts.redraw();
  EXPECT_EQ(result["calls"], json::parse(R"([{"mode":4,"meaning":"dimensions","returned":true},)"
                                         R"({"mode":0,"meaning":"full","returned":true}])"));
  EXPECT_EQ(result["document_changed_before"], false);
  EXPECT_EQ(result["saved"], false);
  // A redraw counts as a mutation of the open document even though nothing is saved, so the file
  // comparison that follows is a separate matter.
  EXPECT_EQ(result["mutation_performed"], true);
  EXPECT_EQ(corvane_test::read_bytes(path), bytes);
  EXPECT_EQ(journal_lines().back()["operation"], "redraw_drawing");

  // An empty answer is passed on as null instead of being read as true or false. With the
  // dimension pass off, the full pass is the first redraw call and takes the altered answer.
  k->faults().answer("IKompasDocument1.RedrawDocument", Access::call, Nth(1), com::Variant());
  auto full_only = texts.redraw(false, true);
  EXPECT_EQ(full_only["calls"], json::parse(R"([{"mode":0,"meaning":"full","returned":null}])"));
}

// The refusals that keep a plan from writing into an owner or a document that
// is no longer the one it was made for; the drawing is left as it was.
TEST_F(DrawingText, PlanAndApplyRefuseAGoneOwnerAnUnwritableOneAMovedFileAndAChangedFlag) {
  // Deletes the free text on the worker, past the service.
  const auto delete_free_text = [&] {
    on_worker([&] {
      auto document = documents.require_active_owned_any_core();
      auto views =
          document.query("IKompasDocument2D").get("ViewsAndLayersManager").as_dispatch().get("Views").as_dispatch();
      auto text = views.call("View", {com::Variant(1)})
                      .as_dispatch()
                      .get("DrawingTexts")
                      .as_dispatch()
                      .call("DrawingText", {com::Variant(0)})
                      .as_dispatch();
      // ASSERT returns from the inner function alone, so the test itself would go on after a
      // failure here.
      ASSERT_TRUE(text.call("Delete", {}).as_bool());
    });
  };
  const auto set_changed = [&](bool changed) {
    on_worker([&] { documents.require_active_owned_any_core().call("SetChanged", {com::Variant(changed)}); });
  };
  // One way of invalidating a request or a plan, with the refusal it must produce. The step
  // returns the code, and the loop then checks the start of the message, because some messages go
  // on with a locator.
  struct Case {
    const char* name;
    // Plans (or refuses to plan) against a fresh inspection and returns the refusal's code.
    std::function<std::string(const json& inspection)> refusal;
    const char* code;
    const char* message;  // the start of the message
  };
  const Case cases[] = {
      {"an item index the text does not have",
       [&](const json& inspection) {
         auto missing = request(object_of_kind(inspection, "drawing_text", "Text"), 0, 0, "x");
         // Set after the request is built, as looking up item 7 in the inspected text would fail
         // in the helper. The rest of the request stays valid, which leaves the index as the one
         // thing to refuse.
         missing["patches"][0]["itemIndex"] = 7;
         return code_of([&] { texts.plan(json::array({missing})); });
       },
       "drawing_text_item_not_found", "ITextItem (0, 7) больше не найден."},
      {"a read-only table cell",
       [&](const json& inspection) {
         auto cell = request(object_of_kind(inspection, "drawing_table_cell", "Cell(2)"), 0, 0, "Number of teeth");
         return code_of([&] { texts.plan(json::array({cell})); });
       },
       "drawing_text_not_safely_writable", "Этот владелец текста нельзя безопасно менять структурным API."},
      {"an owner deleted and saved before the plan",
       [&](const json& inspection) {
         const json text = object_of_kind(inspection, "drawing_text", "Text");
         delete_free_text();
         // Without the save the plan would be stopped by the document's unsaved changes and not by
         // the missing owner.
         save();
         return code_of([&] { texts.plan(json::array({request(text, 0, 0, "x")})); });
       },
       "drawing_text_locator_stale", "Владелец текста больше не найден: "},
      {"an owner deleted between the plan and the apply",
       [&](const json& inspection) {
         auto plan = texts.plan(json::array({request(object_of_kind(inspection, "drawing_text", "Text"), 0, 0, "x")}));
         delete_free_text();
         // Deleting sets the document apart from its planned state. Clearing the flag lets the
         // apply get as far as looking for the owner; the last case below covers the flag itself.
         set_changed(false);
         return code_of([&] { texts.apply(plan["plan_id"]); });
       },
       "drawing_text_locator_stale", "Владелец текста исчез: "},
      {"a document saved under another name after the plan",
       [&](const json& inspection) {
         auto plan = texts.plan(json::array({request(object_of_kind(inspection, "drawing_text", "Text"), 0, 0, "x")}));
         // The document stays open and owned but now belongs to another path, while the plan is
         // tied to the path it was made for.
         documents.save_as(out() / "moved.cdw");
         return code_of([&] { texts.apply(plan["plan_id"]); });
       },
       "drawing_text_document_path_changed", "Путь owned-документа изменился после планирования."},
      {"a document marked changed after the plan",
       [&](const json& inspection) {
         auto plan = texts.plan(json::array({request(object_of_kind(inspection, "drawing_text", "Text"), 0, 0, "x")}));
         set_changed(true);
         return code_of([&] { texts.apply(plan["plan_id"]); });
       },
       "drawing_text_document_changed_state_mismatch", "document.Changed отличается от состояния планирования."},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own copy of the drawing, so a delete does not reach the next one.
    own(every_owner_drawing(datum_id), "every_" + std::to_string(round++) + ".cdw");
    const auto inspection = texts.inspect("owned");
    const auto before = rendered("drawing_text", "Text");
    EXPECT_EQ(c.refusal(inspection), c.code);
    EXPECT_TRUE(last_error["message"].get<std::string>().starts_with(c.message)) << last_error["message"];
    // Nothing the refused plan named was written.
    const auto after = texts.inspect("owned");
    for (const auto& object : after["objects"]) {
      // In the two cases that delete the text no such object remains and the loop compares
      // nothing. In the others the free text must still read as it did before the refusal.
      if (object["owner_kind"] != "drawing_text") continue;
      EXPECT_EQ(object["text"]["rendered_text"], before);
    }
    documents.close(false, true);
  }
}

// Each operation reads a member of a text, line, item, font or cell format
// once, until it writes: a write starts a new state that may be read again.
TEST_F(DrawingText, EachOperationReadsATextMemberOnceUntilItWrites) {
  own_every_owner();
  save();
  static constexpr std::string_view kTextInterfaces[] = {"IText.", "ITextLine.", "ITextItem.", "ITextFont.",
                                                         "ICellFormat."};
  // Protects the two containers below, which the trace callback fills and the test body resets and
  // reads. All three are declared before the trace, so they outlive it.
  std::mutex mutex;
  std::set<std::pair<std::uint64_t, std::string>> seen;
  std::vector<std::string> repeats;
  test_helpers::ScopedTrace trace(k->calls(), [&](const std::string& key, Access access, std::uint64_t object) {
    std::lock_guard lock(mutex);
    // A put on any object forgets all earlier reads, not just those of the object written, since
    // one write can change what related members answer.
    if (access == Access::put) seen.clear();
    if (access != Access::get) return;
    bool text_member = false;
    for (auto prefix : kTextInterfaces) text_member = text_member || key.starts_with(prefix);
    // The pair of object and member is the key, so reading the same member of two items is allowed
    // and reading it twice on one item is recorded as a repeat.
    if (text_member && !seen.emplace(object, key).second) repeats.push_back(key + " of #" + std::to_string(object));
  });
  // Runs one service operation with empty records and then expects no repeats. Resetting per
  // operation lets plan read again what inspect has read.
  auto operation = [&](const char* name, const std::function<json()>& run) {
    SCOPED_TRACE(name);
    {
      std::lock_guard lock(mutex);
      seen.clear();
      repeats.clear();
    }
    // Runs without holding the lock, because the callback takes it for each traced call; holding
    // it here would block the operation.
    json result = run();
    std::lock_guard lock(mutex);
    EXPECT_EQ(repeats, std::vector<std::string>{});
    return result;
  };
  const auto inspection = operation("inspect", [&] { return texts.inspect("owned"); });
  const auto plan = operation("plan", [&] {
    // Takes a free text, a table cell and a leader, so that the reads of three kinds of owner,
    // cell format included, are covered by plan and apply.
    return texts.plan(json::array({request(object_of_kind(inspection, "drawing_text", "Text"), 0, 0, "Edges"),
                                   request(object_of_kind(inspection, "drawing_table_cell", "Cell(1)"), 0, 0, "Module"),
                                   request(object_of_kind(inspection, "leader_simple", "TextOnShelf"), 0, 0, "Slot")}));
  });
  const auto applied = operation("apply", [&] { return texts.apply(plan["plan_id"]); });
  // Tracing ends before the checks below, whose own inspections would otherwise keep feeding the
  // callback.
  trace.stop();
  EXPECT_EQ(applied["applied"], true);
  EXPECT_EQ(rendered("drawing_text", "Text"), "Edges");
  EXPECT_EQ(rendered("leader_simple", "TextOnShelf"), "Slot");
}
