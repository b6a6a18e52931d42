// The inspection and the manual capture of one specification taken from one
// reading: the same answers as the two readings, the rows read once, and no
// failure of a read the two share ever reaching the capture.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include "corvane/services/specifications/manual_copy.hpp"
#include "corvane/services/specifications/specification_fixture.hpp"
#include "helpers/scoped_trace.hpp"
#include "platform/kompas_sim/faults.hpp"

using json = nlohmann::ordered_json;

namespace {

// What the capture takes from the inspection's reading: the row members and
// cells both read, and the stored texts of the API5 control reading. The rest
// of a cell (its text style, its united cells) the capture reads itself, as it
// always did.
json shared_view(const json& capture) {
  json rows = json::array();
  for (const auto& row : capture.at("objects")) {
    json cells = json::array();
    for (const auto& cell : row.at("columns")) {
      cells.push_back(json{{"type", cell.at("type")},
                           {"type_number", cell.at("type_number")},
                           {"block", cell.at("block")},
                           {"display_text", cell.at("display_text")},
                           {"stored_text", cell.value("stored_text", json())},
                           {"items", cell.at("items")}});
    }
    json properties = row.at("properties");
    properties.erase("FirstOnSheet");
    properties.erase("IncrementPosition");
    rows.push_back(json{{"source_id", row.at("source_id")},
                        {"kind", row.at("kind")},
                        {"section", row.at("section")},
                        {"properties", properties},
                        {"reference", row.at("reference")},
                        {"columns", cells}});
  }
  return rows;
}

class PairedReading : public corvane_test::SpecificationFixture {
 protected:
  // The number of object calls `step` made.
  template <class Step>
  std::int64_t calls_of(Step step) {
    const auto start = k->calls().object_total();
    step();
    return k->calls().object_total() - start;
  }
};

TEST_F(PairedReading, OneReadingAnswersAsTheInspectionAndTheCaptureDoAndReadsEachCellOnce) {
  documents.open(write_specification(), false);
  json inspection, capture, paired;
  const auto separate = calls_of([&] {
    inspection = specifications.inspect("owned");
    capture = specifications.capture_manual_copy();
  });
  // The repeated gets of a column's or an item's member on one object within the paired reading.
  std::set<std::tuple<std::string, std::uint64_t>> seen;
  std::map<std::string, int> repeated;
  test_helpers::ScopedTrace trace(k->calls(),
                                  [&](const std::string& key, kompas_sim::Access access, std::uint64_t object) {
                                    if (access != kompas_sim::Access::get || !key.starts_with("ISpecificationColumn"))
                                      return;
                                    if (!seen.emplace(key, object).second) ++repeated[key];
                                  });
  const auto together = calls_of([&] { paired = specifications.inspect_and_capture(); });
  trace.stop();

  EXPECT_EQ(paired.at("inspection"), inspection);
  EXPECT_EQ(paired.at("manualSpecification"), capture);
  ASSERT_EQ(capture.at("objects").size(), 4u);  // the rows, the comment among them, were compared
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(repeated, (std::map<std::string, int>{}));
  EXPECT_LT(together, separate);
  RecordProperty("separate", static_cast<int>(separate));
  RecordProperty("together", static_cast<int>(together));
}

// A small specification: a row of two columns, one of two items, a comment
// under it, and the stamp's product name and marking.
const char* SMALL = R"spw({"format":"verlinde-kompas-sim","version":1,"kind":"specification","next_id":200,
"content":{"descriptions":[{"Active":true,"LayoutName":"graphic.lyt","StyleID":1,"objects":[
  {"Section":20,"UniqueNumber":101,"columns":[{"ColumnType":4,"items":[{"Value":"АБВГ.002"}]},
    {"ColumnType":5,"items":[{"Value":"Корпус"},{"Value":"сталь","prefix":" (","suffix":")"}]}]},
  {"ObjectType":2,"Section":20,"UniqueNumber":102,"parent":101,
   "columns":[{"ColumnType":5,"items":[{"Value":"Допускается замена"}]}]}]}],
 "stamps":[{"sheet":1,"cells":{"1":{"lines":[{"items":[{"Str":"Вал"}]}]},
                               "2":{"lines":[{"items":[{"Str":"АБВГ.001"}]}]}}}]}})spw";

constexpr int SHARDS = 4;

class PairedReadingFaults : public PairedReading, public ::testing::WithParamInterface<int> {};

// A failure injected into each automation call of the paired reading in turn
// (the calls shared out over the shards): the reading fails, or its capture
// shows what a clean capture shows of every member the two share, and its
// inspection is the clean one or names a diagnostic (its API5 control reading
// keeps its own account). A failed read the inspection tolerated is read again
// by the capture, never taken as read.
TEST_P(PairedReadingFaults, AFailureAtEveryCallNeverReachesTheCaptureThroughTheSharedReading) {
  const auto path = out() / "small.spw";
  std::ofstream(path, std::ios::binary) << SMALL;
  documents.open(path, false);
  json reference;
  const auto total = calls_of([&] { reference = specifications.inspect_and_capture(); });
  ASSERT_EQ(reference.at("manualSpecification").at("objects").size(), 2u);
  const json reference_view = shared_view(reference.at("manualSpecification"));
  const auto without_api5 = [](json inspection) {
    inspection.erase("api5Readback");
    return inspection;
  };
  int failures = 0, tolerated = 0;
  for (std::int64_t n = 1 + GetParam(); n <= total; n += SHARDS) {
    SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(total));
    k->faults().fail_call_number(k->calls().object_total() + n);
    json paired;
    try {
      paired = specifications.inspect_and_capture();
    } catch (const std::exception& error) {
      ++failures;
      EXPECT_NE(std::string(error.what()), "");
    }
    k->faults().clear();
    if (paired.is_null()) continue;
    EXPECT_EQ(shared_view(paired.at("manualSpecification")), reference_view);
    const json& inspection = paired.at("inspection");
    if (without_api5(inspection) != without_api5(reference.at("inspection"))) {
      ++tolerated;
      EXPECT_FALSE(inspection.at("diagnostics").empty()) << json::diff(reference.at("inspection"), inspection);
    }
  }
  EXPECT_GT(failures, 0);
  EXPECT_GT(tolerated, 0);  // failures the inspection tolerated, which the capture then read itself
  RecordProperty("calls", static_cast<int>(total));
}

INSTANTIATE_TEST_SUITE_P(Shards, PairedReadingFaults, ::testing::Range(0, SHARDS));

}  // namespace
