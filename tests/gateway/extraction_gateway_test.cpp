/*
 * Checks that extracting the texts of a drawing gives each text with its locator, kind and flags,
 * or else says openly that something is missing. A builder chain writes a drawing with many kinds
 * of text, extract_once() opens it read-only, extracts and closes it, and the tests compare the
 * result with a known list or with a fault-free baseline. Faults are injected into single
 * simulator members, and a lost text must then come with coverage_complete false and a named
 * error. Faults stay active until cleared, so tests that extract repeatedly clear them between
 * runs. References differ between sessions, so items are compared by a stable form of the locator.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "gateway/kompas_gateway.hpp"
#include "helpers/failures.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/com/hresult.hpp"
#include "platform/kompas_sim/annotation_builder.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"

using gateway::KompasGateway;
using gateway::KompasGatewayError;
using gateway::Plain;
using kompas_sim::Server;
using kompas_sim::TextBuilder;

namespace fs = std::filesystem;

namespace {

// One sheet with a stamp cell; view 1 with a free text, a table and a line
// dimension, a roughness sign, a form tolerance, a cut line and a leader;
// technical requirements of two lines; an unspecified roughness.
void save_every_kind(const fs::path& path) {
  // Three builders add to one drawing in turn, each starting from the JSON of the one before; only
  // the last one saves. Something added to an earlier builder after its to_json() call would not
  // reach the file.
  kompas_sim::DrawingBuilder sheets;
  sheets.sheet("graphic.lyt", 1).stamp_cell(1, "Вал приводной").stamp_cell(110, "Иванов");
  kompas_sim::DrawingObjectsBuilder objects(sheets.to_json());
  objects.view(1, {{"Name", "Вид спереди"}, {"X", 60.0}, {"Y", 150.0}});
  objects.text(TextBuilder().lit("Острые кромки притупить"), {{"gabarit", {40.0, 120.0, 80.0, 131.0}}});
  // One row of two columns, of which only the first is filled. The empty cell gives no item, so
  // the expected list holds a single table_cell.
  objects.table(1, 2, {{"gabarit", {30.0, 20.0, 90.0, 50.0}}});
  objects.title(TextBuilder().lit("Таблица"));
  objects.cell(0, 0, TextBuilder().lit("Модуль"));
  objects.technical_demand(TextBuilder().lit("1. Размеры для справок.").line().lit("2. Покрыть эмалью."),
                           {{"IsCreated", true}});
  objects.spec_rough({{"IsCreated", true}, {"Text", "Ra 6,3"}});
  kompas_sim::AnnotationBuilder annotations(objects.to_json());
  annotations.view(1).dimension("line").text("Prefix", "2 отв.").text("NominalText", "Ø20");
  annotations.rough().text("RoughParamText", "Ra 3,2");
  annotations.tolerance(1, 2).set({{"Value", "0,05"}}).cell(1, "Ø0,1");
  annotations.cut_line().text("Text", "А-А");
  annotations.leader(20).text("TextOnShelf", "Сварить").branch(10.0, 10.0);
  annotations.save(path);
}

class Extraction : public ::testing::Test {
 protected:
  // The drawing is saved and the simulator started before the gateway opens, because the gateway
  // may not launch KOMPAS itself.
  void SetUp() override {
    Server::instance().reset();
    k = &Server::instance().start_running({.visible = true});
    fs::create_directories(work / "out");
    save_every_kind(working);
    gw.open();
  }
  // A close that throws must not keep the shared server from being reset, or the next test would
  // inherit this one's instance and faults.
  void TearDown() override {
    try {
      gw.close();
    } catch (...) {
    }
    Server::instance().reset();
  }

  // Reads work, so it may be used in the initialiser of gw only because work is declared above it.
  gateway::SettingsMap settings() {
    return {{"KOMPAS_API_ARTIFACTS_DIR", (work / "out").string()}, {"KOMPAS_API_ALLOW_LAUNCH", "0"}};
  }

  // As analysis does it: open read-only, extract, close keeping the connection.
  Plain extract_once(const Plain& extra = Plain::object()) {
    auto opened = gw.call("document_open", Plain{{"path", working.string()}, {"mode", "read"}});
    std::string id = opened["document_id"];
    Plain request = extra;
    request["document_id"] = id;
    Plain result;
    // The document is closed on the failing path too, and the error passed on. Tests that call
    // this in a loop would otherwise meet a document still held by the previous pass.
    try {
      result = gw.call("kompas_extract_text_items", request);
    } catch (...) {
      gw.call("document_close", Plain{{"document_id", id}, {"keepConnected", true}});
      throw;
    }
    gw.call("document_close", Plain{{"document_id", id}, {"keepConnected", true}});
    return result;
  }

  // Finds the first item whose locator ends with the given text, or null. The length is compared
  // first, since the subtraction would wrap around for a locator shorter than the ending. The
  // pointer leads into result, which must stay alive while it is used.
  static const Plain* item_at(const Plain& result, const std::string& locator_end) {
    for (const auto& item : result["items"]) {
      const std::string& locator = item["locator"].get_ref<const std::string&>();
      if (locator.size() >= locator_end.size() &&
          locator.compare(locator.size() - locator_end.size(), locator_end.size(), locator_end) == 0)
        return &item;
    }
    return nullptr;
  }

  static std::vector<std::string> codes(const Plain& result) {
    std::vector<std::string> out;
    for (const auto& error : result["errors"]) out.push_back(error["code"]);
    return out;
  }

  test_helpers::TempDir work{"verlinde-ex-"};
  fs::path working = work / "out" / "working.cdw";
  kompas_sim::Instance* k = nullptr;
  KompasGateway gw{settings()};
};

}  // namespace

TEST_F(Extraction, EveryKindItemByItemThroughTheGateway) {
  auto result = extract_once();
  EXPECT_EQ(result["document_type"], "Drawing");
  EXPECT_EQ(result["document_name"], "working.cdw");
  std::string id = result["document_id"];
  ASSERT_EQ(id.size(), 36u);

  // locator_end is compared with the end of the stable path, where "*" stands for a reference that
  // changes between sessions. The rest of the locator, with the document id and sheet, is checked
  // separately.
  struct Expected {
    std::string locator_end;
    std::string kind;
    std::string text;
  };
  // Reference numbers are the simulator's; the stable path holds them as "*".
  const std::vector<Expected> expected{
      {"/sheet:1/stamp:1", "stamp_cell", "Вал приводной"},
      {"/sheet:1/stamp:110", "stamp_cell", "Иванов"},
      {"/drawing_text:*", "drawing_text", "Острые кромки притупить"},
      {"/sheet:1/technical-demand/block/0/line/0", "technical_demand_line", "1. Размеры для справок."},
      {"/sheet:1/technical-demand/block/0/line/1", "technical_demand_line", "2. Покрыть эмалью."},
      {"/sheet:1/spec_rough", "spec_rough", "Ra 6,3"},
      {"/view:1/dimension:line:*/field:Prefix", "dimension", "2 отв."},
      {"/view:1/dimension:line:*/field:NominalText", "dimension", "Ø20"},
      {"/view:1/leader:*/field:text_on_shelf", "leader_text", "Сварить"},
      {"/view:1/table:*/title", "table_title", "Таблица"},
      {"/view:1/table:*/cell:1", "table_cell", "Модуль"},
      {"/view:1/rough:*/field:rough_parameter_text", "roughness_text", "Ra 3,2"},
      {"/view:1/tolerance:*/value", "tolerance_text", "0,05"},
      {"/view:1/tolerance:*/cell:1", "tolerance_table_cell", "Ø0,1"},
      {"/view:1/cut_line:*/field:text", "annotation_text", "А-А"},
  };
  // Every inspector read its part whole.
  EXPECT_EQ(result["errors"], Plain::array());
  EXPECT_EQ(result["unsupported_categories"], Plain::array());
  EXPECT_EQ(result["coverage_complete"], true);
  ASSERT_EQ(result["item_count"], expected.size());
  ASSERT_EQ(result["items"].size(), expected.size());
  std::vector<std::string> stable;
  // Items are matched by position, so the order of extraction is part of what is checked: stamp,
  // free text, requirements, unspecified roughness, and then the objects of the view.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& item = result["items"][i];
    std::string locator = item["locator"];
    SCOPED_TRACE(locator);
    EXPECT_EQ(locator.rfind("doc:" + id + "/sheet:1/", 0), 0u);
    std::string path = corvane::services::stable_locator_path(locator);
    // Taking the smaller length keeps substr in range. A path shorter than the expected ending is
    // then compared whole and reported as a mismatch instead of throwing.
    EXPECT_EQ(path.substr(path.size() - std::min(path.size(), expected[i].locator_end.size())),
              expected[i].locator_end);
    EXPECT_EQ(item["kind"], expected[i].kind);
    EXPECT_EQ(item["text"], expected[i].text);
    EXPECT_EQ(item["sheet"], 1);
    // Opened read-only: nothing is writable.
    EXPECT_EQ(item["writable"], false);
    EXPECT_EQ(item["linked_to_model"], false);
    // Only dimensions carry an editable text; for other kinds the field is present and null, which
    // is what Plain() stands for here.
    EXPECT_EQ(item["editable_text"], item["kind"] == "dimension" ? item["text"] : Plain());
    ASSERT_FALSE(item["segments"].empty());
    EXPECT_EQ(item["segments"][0]["type"], "literal");
  }
  // The counts add up to the 15 expected items. Dimensions count twice because the prefix and the
  // nominal text of one dimension are separate items.
  EXPECT_EQ(result["category_counts"], (Plain{{"annotation_text", 1},
                                              {"dimension", 2},
                                              {"drawing_text", 1},
                                              {"leader_text", 1},
                                              {"roughness_text", 1},
                                              {"spec_rough", 1},
                                              {"stamp_cell", 2},
                                              {"table_cell", 1},
                                              {"table_title", 1},
                                              {"technical_demand_line", 2},
                                              {"tolerance_table_cell", 1},
                                              {"tolerance_text", 1}}));
  // A read-only extraction must leave the document's changed flag as it found it, and the result
  // reports the flag from before and after.
  EXPECT_EQ(result["read_only_verification"], (Plain{{"changed_before", false},
                                                     {"changed_after", false},
                                                     {"changed_flag_unchanged", true},
                                                     {"mutation_performed", false}}));
  // Every key of the result and of an item is present.
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  // Compared as a vector, so the order of the keys matters along with their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"document_id", "document_name", "document_path", "document_type", "items",
                                      "item_count", "category_counts", "coverage_complete", "unsupported_categories",
                                      "truncated", "errors", "read_only_verification"}));
  EXPECT_EQ(result["items"][0].size(), 9u);
  EXPECT_EQ(result["items"][0]["segments"][0].size(), 20u);
}

// The same drawing as in the read-only test, where no item is writable. With editing allowed, the
// kind of the item decides. The items are plain data and can be checked after the document is
// closed.
TEST_F(Extraction, WritableWhenOpenedForEditing) {
  auto opened = gw.call("document_open", Plain{{"path", working.string()}, {"mode", "edit"}});
  std::string id = opened["document_id"];
  auto result = gw.call("kompas_extract_text_items", Plain{{"document_id", id}});
  gw.call("document_close", Plain{{"document_id", id}, {"keepConnected", true}});
  for (const auto& item : result["items"]) {
    SCOPED_TRACE(item["locator"].get<std::string>());
    // Requirements, the roughness sign and annotation symbols are never written as items.
    static const std::set<std::string> writable_kinds{"stamp_cell",  "drawing_text", "dimension",
                                                      "leader_text", "table_title",  "table_cell"};
    bool editable_kind = writable_kinds.count(item["kind"].get<std::string>()) == 1;
    EXPECT_EQ(item["writable"], editable_kind);
  }
}

TEST_F(Extraction, KeysDefaultsAndFailures) {
  // Without the id: a lookup failure after connecting.
  auto missing =
      test_helpers::failure_of<KompasGatewayError>([&] { gw.call("kompas_extract_text_items", Plain::object()); });
  ASSERT_TRUE(missing);
  EXPECT_NE(std::string(missing->what()).find("document_id"), std::string::npos);
  // An id that is not the lease's.
  auto stale = test_helpers::failure_of<KompasGatewayError>([&] {
    gw.call("kompas_extract_text_items", Plain{{"document_id", "nope"}});
  });
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->code(), "stale_document_id");
  // maxLines out of bounds fails the texts inspector only.
  auto result = extract_once(Plain{{"maxLines", 0}});
  // The unspecified roughness disappears along with the texts inspector, while the stamp and table
  // cells, read by others, must still arrive. One failing part may not empty the whole result.
  EXPECT_EQ(result["coverage_complete"], false);
  EXPECT_EQ(item_at(result, "/drawing_text:" + std::string()), nullptr);
  EXPECT_EQ(item_at(result, "/spec_rough"), nullptr);
  EXPECT_NE(item_at(result, "/stamp:1"), nullptr);
  EXPECT_NE(item_at(result, "/cell:1"), nullptr);
  bool texts_failed = false;
  for (const auto& error : result["errors"]) texts_failed = texts_failed || error["category"] == "texts";
  EXPECT_TRUE(texts_failed);
  const auto& unsupported = result["unsupported_categories"];
  // The failed part has to be named twice: as the category of an error and in the list of
  // categories that were not covered.
  EXPECT_NE(std::find(unsupported.begin(), unsupported.end(), Plain("texts")), unsupported.end());
}

TEST_F(Extraction, AUserSwitchingTabsMidExtractionLeavesCoverageIncomplete) {
  // The user's drawing also has a view 1 with a line dimension and a Prefix. If the extraction
  // followed the active document after the switch, "Чужой размер" would fit the expected structure
  // and look like a proper result.
  auto other = work / "out" / "user.cdw";
  kompas_sim::DrawingBuilder user_drawing;
  user_drawing.sheet("graphic.lyt", 1).stamp_cell(1, "Чужой чертёж");
  kompas_sim::DrawingObjectsBuilder user_objects(user_drawing.to_json());
  user_objects.view(1, {{"Name", "Вид"}});
  kompas_sim::AnnotationBuilder user_annotations(user_objects.to_json());
  user_annotations.view(1).dimension("line").text("Prefix", "Чужой размер");
  user_annotations.save(other);
  auto user_document = k->user().open(other);

  // During the free-text inspection (at the first text's gabarit) the user brings their own drawing to the front.
  k->on_call("ksRectParam.GetpBot", kompas_sim::Access::call, kompas_sim::Nth(1), kompas_sim::When::after,
             [&] { k->user().activate(user_document); });
  auto result = extract_once();
  EXPECT_EQ(result["coverage_complete"], false);
  // The foreign text must not appear, and the check at the end shows that the own Prefix is
  // missing too. The dimensions are given up as a whole with an error, not read from whichever
  // drawing is in front.
  for (const auto& item : result["items"]) EXPECT_NE(item["text"], "Чужой размер");
  bool foreign = false;
  for (const auto& error : result["errors"])
    foreign = foreign || (error["category"] == "dimensions" && error["code"] == "foreign_active_document");
  EXPECT_TRUE(foreign) << result["errors"].dump();
  EXPECT_EQ(item_at(result, "/field:Prefix"), nullptr);
}

TEST_F(Extraction, AnUnreadableStampCellLeavesCoverageIncomplete) {
  // Only the second read of a stamp cell fails, so cell 1 is already in hand and has to survive
  // the error.
  k->faults().fail("IStamp.Text", kompas_sim::Access::call, kompas_sim::Nth(2));
  auto result = extract_once();
  EXPECT_EQ(result["coverage_complete"], false);
  auto found = codes(result);
  EXPECT_NE(std::find(found.begin(), found.end(), "stamp_cell_unreadable"), found.end());
  const auto& unsupported = result["unsupported_categories"];
  EXPECT_NE(std::find(unsupported.begin(), unsupported.end(), Plain("stamp")), unsupported.end());
  // The other cells still come.
  EXPECT_NE(item_at(result, "/stamp:1"), nullptr);
}

namespace {

// References are session-local: an item is known by its stable path and its text.
std::string stable_key(const Plain& item) {
  return corvane::services::stable_locator_path(item["locator"].get<std::string>()) + " = " +
         item["text"].get<std::string>();
}

}  // namespace

// A failure of any member that reads a text, its place or its size gives the
// item as before, or a named error with coverage incomplete: never a silent loss.
TEST_F(Extraction, AFailedTextReadIsNeverASilentLoss) {
  // The call counters are cleared so that the list of members made below comes from the extraction
  // alone. The baseline run thus does two jobs: it gives the expected items and it shows which
  // members are worth failing.
  k->calls().reset();
  const auto baseline = extract_once();
  ASSERT_EQ(baseline["coverage_complete"], true);
  // A multiset, because two objects can have the same stable path and text once their references
  // are replaced; a plain set would hide the loss of one of them.
  std::multiset<std::string> expected;
  for (const auto& item : baseline["items"]) expected.insert(stable_key(item));
  // Members that read a text, its lines and items, its object's view or place, or a frame's size.
  static const std::vector<std::string> readers{"Str",     "TextLines", "TextItems", "Title",     "Value",
                                                "Number",  "Text",      "Cell",      "Prefix",    "Suffix",
                                                "Nominal", "Frames",    "Gabarit",   "RowsCount", "ColumnsCount"};
  // Names matching these are left out even if they match a reader: "Numbering" contains "Number",
  // and "TextLineType" contains "Text", but neither supplies a text or its place.
  static const std::vector<std::string> others{"Pos",       "Type",     "Align",         "Format", "Object",
                                               "Sign",      "Accuracy", "Deviation",     "Auto",   "Mark",
                                               "Numbering", "Count",    "GetParamStruct"};
  auto any_in = [](const std::string& name, const std::vector<std::string>& parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](const std::string& p) { return name.find(p) != std::string::npos; });
  };
  std::vector<std::pair<std::string, kompas_sim::Access>> members;
  for (const auto& [member, count] : k->calls().by_member()) {
    // Members of the runtime, the application, the document list and the document are skipped.
    // They serve to connect and open, not to read texts. The dot in each prefix keeps similarly
    // named interfaces from being skipped as well.
    if (member.first.rfind("ComRuntime.", 0) == 0 || member.first.rfind("IKompasDocument.", 0) == 0 ||
        member.first.rfind("IApplication.", 0) == 0 || member.first.rfind("IDocuments.", 0) == 0)
      continue;
    // Drops the interface name, so "ITable.RowsCount" becomes "RowsCount". A name without a dot
    // stays whole, as npos + 1 wraps to 0.
    const auto name = member.first.substr(member.first.find('.') + 1);
    // The two grid sizes contain "Count", which is in the excluded list, and would be filtered out
    // without this exception, although a wrong size hides every cell of a table.
    const bool size_read = name == "RowsCount" || name == "ColumnsCount";
    if (any_in(name, readers) && (size_read || !any_in(name, others))) members.push_back(member);
  }
  // Guards against a filter that matches next to nothing, in which case the loop below would pass
  // without testing anything.
  ASSERT_GT(members.size(), 10u);
  for (const auto& [member, access] : members) {
    SCOPED_TRACE(member + " " + kompas_sim::access_name(access));
    k->faults().clear();
    // Each read of this member fails during the run, so a retry through the same member cannot
    // help. Reading the text by another route is allowed and counts as success.
    k->faults().fail(member, access, kompas_sim::Nth::every(), com::E_FAIL_, "injected text failure");
    Plain result;
    // There are two acceptable ways to fail: the whole call throws with a message, or it returns a
    // result that admits the gap. The faults are cleared on both paths so that the next member is
    // tested alone.
    try {
      result = extract_once();
    } catch (const KompasGatewayError& error) {
      k->faults().clear();
      EXPECT_FALSE(std::string(error.what()).empty());
      continue;
    }
    k->faults().clear();
    std::multiset<std::string> got;
    for (const auto& item : result["items"]) got.insert(stable_key(item));
    bool lost = false;
    for (const auto& key : expected) {
      // Compares numbers of copies: with two equal items expected and one received, 1 >= 2 is
      // false and the loss is noticed.
      if (got.count(key) >= expected.count(key)) continue;
      lost = true;
      if (result["coverage_complete"] == true) ADD_FAILURE() << "silently lost " << key;
    }
    // Incomplete coverage alone is not enough; there must also be an error that explains it.
    if (lost) {
      EXPECT_EQ(result["coverage_complete"], false) << result["errors"].dump();
      EXPECT_FALSE(result["errors"].empty());
    }
  }
}

TEST_F(Extraction, InspectAndStampRowsAnswerThroughTheGateway) {
  auto opened = gw.call("document_open", Plain{{"path", working.string()}, {"mode", "read"}, {"visible", true}});
  std::string id = opened["document_id"];
  struct Row {
    const char* operation;
    const char* list;
  };
  // Pairs each inspection with the key its list is returned under. The sample drawing has one free
  // text, one table and one dimension, hence a size of 1 for each. The drawing opened above is the
  // active document that these calls address.
  for (const auto& row : std::vector<Row>{{"inspect_drawing_texts", "free_texts"},
                                          {"inspect_drawing_tables", "tables"},
                                          {"inspect_drawing_dimensions", "dimensions"}}) {
    SCOPED_TRACE(row.operation);
    auto result = gw.call(row.operation, Plain{{"documentScope", "active_readonly"}});
    ASSERT_TRUE(result.contains(row.list)) << result.dump();
    EXPECT_EQ(result[row.list].size(), 1u);
    EXPECT_EQ(result["truncated"], false);
    EXPECT_EQ(result["mutation_performed"], false);
  }
  auto stamp = gw.call("inspect_drawing_stamp", Plain{{"documentScope", "active_readonly"}});
  EXPECT_NE(stamp.dump().find("Вал приводной"), std::string::npos) << stamp.dump();
  // Returns the error code, or the message when there is no code, so a refusal differs from "no
  // error" in either form.
  auto refused = [&](const std::string& operation, const Plain& arguments) {
    try {
      gw.call(operation, arguments);
    } catch (const KompasGatewayError& error) {
      return error.code().empty() ? std::string(error.what()) : error.code();
    }
    return std::string("no error");
  };
  EXPECT_NE(refused("inspect_drawing_texts", Plain{{"maxObjects", 0}}), "no error");
  gw.call("document_close", Plain{{"document_id", id}, {"keepConnected", true}});
}

TEST_F(Extraction, DuplicateLocatorsAndNonDrawingLeasesAreRefused) {
  // Two texts of one view that KOMPAS gives the same Reference.
  kompas_sim::DrawingBuilder sheets;
  // Overwrites the sample drawing with two texts in one view, so that their locators can differ
  // only in the reference.
  sheets.sheet("graphic.lyt", 1);
  kompas_sim::DrawingObjectsBuilder objects(sheets.to_json());
  objects.view(1, {{"Name", "Вид"}});
  objects.text(TextBuilder().lit("Первый"));
  objects.text(TextBuilder().lit("Второй"));
  objects.save(working);
  // With 77 answered for every reference both texts get the same locator. A locator has to lead to
  // one object, so the extraction is refused as a whole instead of returning two items under one
  // address.
  k->faults().answer("IDrawingObject.Reference", kompas_sim::Access::get, kompas_sim::Nth::every(),
                     com::Variant::i4(77));
  try {
    extract_once();
    ADD_FAILURE() << "no refusal";
  } catch (const KompasGatewayError& error) {
    EXPECT_EQ(error.code(), "duplicate_text_locator");
  }
  // Needed before the second half, which opens another document and must not see the injected
  // reference.
  k->faults().clear();

  auto spec = work / "out" / "spec.spw";
  // The specification is written straight from a simulator model, since the builders used
  // elsewhere make drawings. It opens normally, and only the extraction refuses it.
  ASSERT_TRUE(kompas_sim::DocumentModel::create(k, kompas_sim::DocKind::specification)->write_file(spec));
  auto opened = gw.call("document_open", Plain{{"path", spec.string()}, {"mode", "read"}});
  try {
    gw.call("kompas_extract_text_items", Plain{{"document_id", opened["document_id"]}});
    ADD_FAILURE() << "no refusal";
  } catch (const KompasGatewayError& error) {
    EXPECT_EQ(error.code(), "drawing_document_required");
  }
  // This part calls the gateway directly instead of extract_once(), so it has to close the
  // document itself.
  gw.call("document_close", Plain{{"document_id", opened["document_id"]}, {"keepConnected", true}});
}

TEST_F(Extraction, AnUnreadableViewNumberIsAnErrorNeverViewZero) {
  k->faults().fail("IView.Number", kompas_sim::Access::get);
  // A failed read that fell back to 0 would place the view's texts under "/view:0/", an address
  // that looks valid. The texts have to be reported under an error code instead.
  auto result = extract_once();
  EXPECT_EQ(result["coverage_complete"], false);
  for (const auto& item : result["items"])
    EXPECT_EQ(item["locator"].get<std::string>().find("/view:0/"), std::string::npos) << item["locator"];
  auto found = codes(result);
  EXPECT_NE(std::find(found.begin(), found.end(), "view_number_unreadable"), found.end()) << result["errors"].dump();
  // Texts outside the views still come.
  EXPECT_NE(item_at(result, "/stamp:1"), nullptr);
}

// A table whose grid size fails once (the other reads of it answer) hides its
// cells: an error, never an empty table with complete coverage.
TEST_F(Extraction, AGridSizeThatFailsOnceIsAnErrorNeverAnEmptyTable) {
  const auto baseline = extract_once();
  ASSERT_EQ(baseline["coverage_complete"], true);
  for (const char* member : {"ITable.RowsCount", "ITable.ColumnsCount"}) {
    SCOPED_TRACE(member);
    // Only the first read of the size fails and later ones succeed. The baseline above had
    // complete coverage, so the gap can come only from this single failure.
    k->faults().fail(member, kompas_sim::Access::get, kompas_sim::Nth(1));
    auto result = extract_once();
    k->faults().clear();
    EXPECT_EQ(result["coverage_complete"], false);
    auto found = codes(result);
    EXPECT_NE(std::find(found.begin(), found.end(), "table_cell_unreadable"), found.end()) << result["errors"].dump();
  }
}

// An item whose ItemType could not be read is of unknown kind even when its
// text arrived: the text is given, and the coverage says it is unsure.
TEST_F(Extraction, AnItemWithoutItsTypeIsAnErrorEvenWithItsText) {
  const auto baseline = extract_once();
  ASSERT_EQ(baseline["coverage_complete"], true);
  k->faults().fail("ITextItem.ItemType", kompas_sim::Access::get, kompas_sim::Nth::every());
  auto result = extract_once();
  k->faults().clear();
  EXPECT_EQ(result["coverage_complete"], false);
  // No item may be dropped: the type is lost but the text was read, so the number of items stays
  // that of the baseline while the coverage turns incomplete.
  EXPECT_EQ(result["items"].size(), baseline["items"].size());
  bool named = false;
  for (const auto& error : result["errors"]) {
    // Looks for an error that names the failed member, since text_unreadable may have other
    // causes. The category of each such error must also be listed as not covered.
    if (error["code"] != "text_unreadable" || error["message"].get<std::string>().find("ItemType") == std::string::npos)
      continue;
    named = true;
    const auto& unsupported = result["unsupported_categories"];
    EXPECT_NE(std::find(unsupported.begin(), unsupported.end(), error["category"]), unsupported.end());
  }
  EXPECT_TRUE(named) << result["errors"].dump();
}

namespace {

// One annotation object with a text of two items in view 1, and nothing else.
void save_one_annotation(const fs::path& path, const std::string& kind) {
  // Exactly one branch below applies, chosen by kind; an unknown kind would leave the view without
  // an annotation, which the caller notices by its check for a non-empty result. The text is one
  // line of two items, "Сварить " and "шов", so both line and item members get read.
  kompas_sim::DrawingBuilder sheets;
  sheets.sheet("graphic.lyt", 1);
  kompas_sim::AnnotationBuilder a(kompas_sim::DrawingObjectsBuilder(sheets.to_json()).to_json());
  a.view(1, {{"Name", "Вид"}});
  const auto text = TextBuilder().lit("Сварить ").lit("шов");
  if (kind == "leader") a.leader(20).text("TextOnShelf", text).branch(10.0, 10.0);
  if (kind == "dimension") a.dimension("line").text("Prefix", text);
  if (kind == "rough") a.rough().text("RoughParamText", text);
  if (kind == "tolerance") a.tolerance(1, 1).cell(1, text);
  if (kind == "cut_line") a.cut_line().text("Text", text);
  a.save(path);
}

}  // namespace

// A failed read of a member of an annotation object's text line or item is
// an error of that text with the coverage incomplete, as for a free text;
// never a null, "unrecognized" or "unknown" value in a complete reading.
TEST_F(Extraction, AFailedLineOrItemMemberOfAnAnnotationTextIsAnError) {
  // Five members of an item and six of a line. Each is failed for each of the five kinds, which
  // makes 55 faulty extractions beside the five clean ones.
  static const std::vector<std::string> members{
      "ITextItem.ItemType",       "ITextItem.NewLine",  "ITextItem.SizeFactor",  "ITextItem.Number",
      "ITextItem.SymbolFontName", "ITextLine.Align",    "ITextLine.Numbering",   "ITextLine.Style",
      "ITextLine.Step",           "ITextLine.LeftEdge", "ITextLine.TextLineType"};
  for (const std::string kind : {"leader", "dimension", "rough", "tolerance", "cut_line"}) {
    SCOPED_TRACE(kind);
    k->faults().clear();
    // Replaces the working drawing, so whatever is extracted next belongs to this kind alone and
    // an error cannot come from another object.
    save_one_annotation(working, kind);
    // Cleared for each kind, so the count checked in the inner loop shows that the member is read
    // for this kind and was not merely left over from the previous one.
    k->calls().reset();
    const auto clean = extract_once();
    ASSERT_EQ(clean["coverage_complete"], true) << clean["errors"].dump();
    ASSERT_FALSE(clean["items"].empty());
    for (const auto& member : members) {
      SCOPED_TRACE(member);
      // Every one of these members is read for every kind.
      ASSERT_GT(k->calls().count(member, kompas_sim::Access::get), 0);
      k->faults().fail(member, kompas_sim::Access::get, kompas_sim::Nth::every(), com::E_FAIL_, "injected failure");
      auto result = extract_once();
      k->faults().clear();
      EXPECT_EQ(result["coverage_complete"], false);
      // The injected text has to appear in the reported errors, which ties the incomplete coverage
      // to the member that was failed and not to some other gap.
      EXPECT_NE(result["errors"].dump().find("injected failure"), std::string::npos) << result["errors"].dump();
    }
  }
}
