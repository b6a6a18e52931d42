// The typed inspection narrowed to the owners a caller will write: it answers
// their texts as the whole inspection reads them and reads no other text.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include "gateway/kompas_gateway.hpp"
#include "helpers/scoped_trace.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/kompas_sim/builder.hpp"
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

// Opens a drawing with three free texts, one technical requirement and three stamp cells, so that
// a narrowed inspection has texts and cells to leave out.
class OwnerFilter : public ::testing::Test {
 protected:
  // Creates the out folder while the members are being initialised. root takes its value from this
  // call and gw is declared after root, so the folder exists before the gateway is constructed
  // with it.
  static fs::path with_out_folder(const test_helpers::TempDir& folder) {
    fs::create_directories(folder.path() / "out");
    return folder.path();
  }
  void SetUp() override {
    Server::instance().reset();
    k = &Server::instance().start_running({.visible = true});
    kompas_sim::DrawingBuilder sheets;
    sheets.sheet().stamp_cell(1, "Вал приводной").stamp_cell(2, "АБВГ.001").stamp_cell(3, "Сталь 45");
    // The stamp cells come from the sheet builder; its JSON is the base for the other objects, so
    // that both end up in one file.
    kompas_sim::DrawingObjectsBuilder objects(sheets.to_json());
    objects.view(1)
        .text(TextBuilder().lit("Острые кромки"))
        .text(TextBuilder().lit("Покрытие"))
        .text(TextBuilder().lit("Маркировать"))
        .technical_demand(TextBuilder().lit("1. Твёрдость 40 HRC."), Plain{{"IsCreated", true}});
    objects.save(root / "out" / "working.cdw");
    gw.open();
    gw.call("document_open", Plain{{"path", (root / "out" / "working.cdw").string()}, {"mode", "edit"}});
  }
  // Whatever close throws is dropped, so that the server is reset for the next test in any case.
  void TearDown() override {
    try {
      gw.close();
    } catch (...) {
    }
    Server::instance().reset();
  }

  // Null owners leave the key out and ask for the whole inspection, whereas an empty object is
  // sent and names no owner. text_reads receives the number of text property reads made during
  // this call; it keeps its old value if the call throws.
  Plain inspect(const Plain& owners, std::int64_t* text_reads = nullptr) {
    std::mutex mutex;
    std::int64_t reads = 0;
    // A refused inspection throws: the trace must not outlive the counters it points at.
    test_helpers::ScopedTrace trace(k->calls(), [&](const std::string& key, kompas_sim::Access access, std::uint64_t) {
      // Keeps the count right should calls be reported from more than one thread.
      std::lock_guard lock(mutex);
      // Only property reads count, not method calls. The dot ends the interface name, so "IText."
      // does not also match keys of ITextLine or ITextItem.
      if (access == kompas_sim::Access::get &&
          (key.starts_with("IText.") || key.starts_with("ITextLine.") || key.starts_with("ITextItem.")))
        ++reads;
    });
    Plain args{{"categories", Plain::array({"drawing_text", "technical_demand", "stamp"})}};
    if (!owners.is_null()) args["owners"] = owners;
    Plain result = gw.call("inspect_drawing_text_objects", args);
    if (text_reads) *text_reads = reads;
    return result;
  }
  // (stable locator, snapshot hash) of each object, in the answer's order.
  static std::vector<std::pair<std::string, std::string>> texts(const Plain& inspection) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& object : inspection["objects"])
      out.emplace_back(object["stable_locator"].get<std::string>(), object["snapshot_hash"].get<std::string>());
    return out;
  }
  // If the owners are accepted, this records a failure and returns an empty string, in which the
  // caller's search finds nothing either. Exceptions of other types pass through.
  std::string refusal(const Plain& owners) {
    try {
      inspect(owners);
    } catch (const KompasGatewayError& error) {
      return error.what();
    }
    ADD_FAILURE() << owners.dump() << " was accepted";
    return "";
  }

  test_helpers::TempDir folder{"verlinde-owners-"};
  fs::path root = with_out_folder(folder);
  kompas_sim::Instance* k = nullptr;
  KompasGateway gw{
      gateway::SettingsMap{{"KOMPAS_API_ARTIFACTS_DIR", (root / "out").string()}, {"KOMPAS_API_ALLOW_LAUNCH", "0"}}};
};

}  // namespace

TEST_F(OwnerFilter, AnswersTheNamedOwnersAsTheWholeInspectionReadsThemAndReadsNoOtherText) {
  std::int64_t all_reads = 0;
  // Plain() is null, so this is the unfiltered inspection. It supplies the locators, hashes and
  // read count that the narrowed one is measured against.
  const Plain all = inspect(Plain(), &all_reads);
  Plain second_text, stamp_cell;
  std::vector<std::pair<std::string, std::string>> expected;
  std::int64_t free_texts = 0;
  for (const auto& object : all["objects"]) {
    const std::string kind = object["owner_kind"];
    // The counter is raised inside the condition, once for each free text, and the line that sets
    // second_text relies on it being raised already. Counts 1, 2 and 3 occur, and only 2 is
    // wanted.
    const bool wanted = (kind == "drawing_text" && ++free_texts == 2) || kind == "technical_demand" ||
                        (kind == "stamp_cell" && object["cell_id"] == 2);
    if (kind == "drawing_text" && free_texts == 2) second_text = object;
    if (kind == "stamp_cell" && object["cell_id"] == 2) stamp_cell = object;
    // Keeps the order of the whole answer, so the later comparison also requires the narrowed
    // answer to follow that order.
    if (wanted) expected.emplace_back(object["stable_locator"], object["snapshot_hash"]);
  }
  ASSERT_EQ(free_texts, 3);
  ASSERT_TRUE(second_text.is_object() && stamp_cell.is_object());
  ASSERT_EQ(expected.size(), 3u) << "one free text, the technical requirements, one stamp cell";

  std::int64_t narrowed_reads = 0;
  // One reference and one pair of sheet and cell are named, yet three objects are expected: the
  // technical requirements come along unasked.
  const Plain narrowed =
      inspect(Plain{{"ownerReferences", Plain::array({second_text["owner_reference"]})},
                    {"stampCells", Plain::array({Plain::array({stamp_cell["sheet_index"], stamp_cell["cell_id"]})})}},
              &narrowed_reads);
  EXPECT_EQ(texts(narrowed), expected);
  EXPECT_EQ(narrowed["object_count"], 3);
  // Fewer reads show that the filter acts before the texts are read. Dropping objects from a
  // finished answer would leave both counts equal.
  EXPECT_LT(narrowed_reads, all_reads) << "the texts left out are not read";

  // No owner named: only the technical requirements, which have no owner to name.
  const Plain none = inspect(Plain::object());
  ASSERT_EQ(none["objects"].size(), 1u);
  EXPECT_EQ(none["objects"][0]["owner_kind"], "technical_demand");

  // A narrowed answer's references serve a plan like the whole inspection's.
  const Plain& text = narrowed["objects"][0];
  // The first narrowed object is the second free text, which is why the patch expects "Покрытие".
  // The plan has to accept the reference and the snapshot hash taken from the narrowed answer.
  const Plain plan = gw.call(
      "plan_drawing_text_replacements",
      Plain{{"replacements", Plain::array({Plain{{"textRef", text["text_ref"]},
                                                 {"expectedSnapshotHash", text["snapshot_hash"]},
                                                 {"patches", Plain::array({Plain{{"lineIndex", 0},
                                                                                 {"itemIndex", 0},
                                                                                 {"expectedItemType", 0},
                                                                                 {"expectedText", "Покрытие"},
                                                                                 {"newText", "Coating"}}})}}})}});
  EXPECT_EQ(plan["replacement_count"], 1);
}

TEST_F(OwnerFilter, RefusesMalformedOwners) {
  struct Case {
    const char* name;
    Plain owners;
    std::string message;
  };
  // Parsing JSON text fixes the value types: 1.5 is a float, "0" and "2" are strings, and [2] is a
  // pair with one half absent.
  const Case cases[] = {
      {"a reference that is no integer", Plain::parse(R"({"ownerReferences":[1.5]})"),
       "owners.ownerReferences должен содержать только целые числа."},
      {"references that are no list", Plain::parse(R"({"ownerReferences":7})"),
       "owners.ownerReferences должен быть списком."},
      {"a stamp cell without its sheet", Plain::parse(R"({"stampCells":[[2]]})"),
       "owners.stampCells должен содержать пары целых чисел [лист, ячейка]."},
      {"a stamp cell given as text", Plain::parse(R"({"stampCells":[["0","2"]]})"),
       "owners.stampCells должен содержать пары целых чисел [лист, ячейка]."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Searches for the message within the error text instead of comparing the whole. The second
    // refusal call runs only when the check fails, to print what came back.
    EXPECT_NE(refusal(c.owners).find(c.message), std::string::npos) << refusal(c.owners);
  }
  // 5 is not null, so inspect does send it as owners. The check asks only that the error names the
  // key.
  EXPECT_NE(refusal(Plain(5)).find("owners"), std::string::npos) << "owners that are no map";
}
