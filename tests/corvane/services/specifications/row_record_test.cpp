// A model row's record read at once against a display record given its model
// members afterwards, a row read through the face its ObjectType names against
// the same two steps, and the document-code catalogue read whole at any size.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "corvane/file_digest.hpp"
#include "corvane/services/specifications/display.hpp"
#include "corvane/services/specifications/specification_fixture.hpp"
#include "corvane/services/specifications/specifications.hpp"
#include "helpers/scoped_trace.hpp"

using corvane::services::SpecificationService;
using json = nlohmann::ordered_json;
namespace display = corvane::services::specification_display;

namespace {

// A specification of one description whose rows are `rows` (simulator row records).
std::string specification_with(const std::string& rows) {
  return R"({"format":"verlinde-kompas-sim","version":1,"kind":"specification","next_id":500,
"content":{"descriptions":[{"Active":true,"LayoutName":"graphic.lyt","StyleID":1,"objects":[)" +
         rows + R"(]}],"stamps":[{"sheet":1,"cells":{}}]}})";
}

class RowRecords : public corvane_test::SpecificationFixture {
 protected:
  // For every model row of the open specification: (its record read as a model row at once,
  // its display record with the model members added afterwards).
  std::vector<std::pair<json, json>> both_reads() {
    return on_worker([&] {
      auto document = session.application().get("ActiveDocument").as_dispatch();
      auto description = SpecificationService::active_description(document);
      std::vector<std::pair<json, json>> out;
      for (const auto& row : corvane::services::specification_model::sequence(description.get("BaseObjects"))) {
        json at_once = SpecificationService::row_payload(row, true);
        json afterwards = SpecificationService::row_payload(row, false);
        SpecificationService::add_base_members(afterwards, row);
        out.emplace_back(std::move(at_once), std::move(afterwards));
      }
      return out;
    });
  }

  // The automation calls `read` makes on the document's objects, member and access in order, and its
  // record (the worker's message pumping between jobs is no call of the read).
  std::pair<std::vector<std::string>, json> traced(const std::function<json()>& read) {
    std::vector<std::string> calls;
    test_helpers::ScopedTrace trace(k->calls(), [&](const std::string& key, kompas_sim::Access access, std::uint64_t) {
      if (!key.starts_with("ComRuntime."))
        calls.push_back(key + (access == kompas_sim::Access::get ? " get" : " other"));
    });
    json record = on_worker(read);
    trace.stop();
    return {std::move(calls), std::move(record)};
  }
};

}  // namespace

TEST_F(RowRecords, AModelRowReadAtOnceIsItsDisplayRecordWithTheModelMembersAdded) {
  struct Case {
    const char* name;
    std::string rows;
    json quantity;        // the summaryQuantity the row must show
    const char* counted;  // the quantity cell it is counted from: its "type number,block"
    bool linked;
  };
  const std::vector<Case> cases{
      {"a row with a quantity",
       R"({"Section":20,"UniqueNumber":301,"SummaryCount":3,"columns":[{"ColumnType":5,"items":[{"Value":"Вал"}]},
          {"ColumnType":6,"items":[{"Value":"3"}]}]})",
       3.0, "1,0", false},
      {"a second quantity cell, in another block",
       R"({"Section":20,"UniqueNumber":302,"SummaryCount":4,"columns":[{"ColumnType":5,"items":[{"Value":"Ось"}]},
          {"ColumnType":6,"BlockNumber":1,"items":[{"Value":"4"}]}]})",
       4.0, "1,0", false},
      {"a row linked to the model, with an attachment",
       R"({"Section":20,"UniqueNumber":303,"Geometry":[7],"Draw":false,"GroupObject":true,
          "attachments":[{"Name":"Вал.cdw","Transmit":true}],"columns":[{"ColumnType":5,"items":[{"Value":"Вал"}]}]})",
       0.0, "1,0", true},
      {"a row of style columns only", R"({"Section":25,"UniqueNumber":304})", 0.0, "1,0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = out() / "Строки.spw";
    std::ofstream(path, std::ios::binary) << specification_with(c.rows);
    documents.open(path, false);
    auto reads = both_reads();
    documents.close();
    ASSERT_EQ(reads.size(), 1u);
    const auto& [at_once, afterwards] = reads.front();
    EXPECT_EQ(at_once.dump(), afterwards.dump());  // the same members, in the same order
    EXPECT_EQ(at_once.at("source"), "ISpecificationBaseObject");
    EXPECT_EQ(at_once.at("summaryQuantity"), c.quantity);
    EXPECT_EQ(at_once.at("summaryQuantitySource"),
              std::string("ISpecificationBaseObject.SummaryCount(") + c.counted + ")");
    EXPECT_EQ(at_once.at("linkState").at("linked"), c.linked);
    EXPECT_EQ(at_once.at("baseObjects").size(), 1u);
  }
}

// The update's read of its row: one record built through the face the row's ObjectType names gives
// what the display record with the model members added afterwards gave, by the same calls in order.
TEST_F(RowRecords, ARowReadThroughTheFaceItsTypeNamesIsTheDisplayRecordWithTheModelMembersAddedAfterwards) {
  struct Case {
    const char* name;
    std::string rows;
  };
  const std::vector<Case> cases{
      {"a model row with a quantity and an attachment",
       R"rows({"Section":20,"UniqueNumber":301,"SummaryCount":3,"attachments":[{"Name":"Вал.cdw","Transmit":true}],
          "columns":[{"ColumnType":5,"items":[{"Value":"Вал"},{"Value":"сталь","prefix":" (","suffix":")"}]},
          {"ColumnType":6,"items":[{"Value":"3"}]}]})rows"},
      {"a model row linked to the model, with a comment under it",
       R"rows({"Section":20,"UniqueNumber":302,"Geometry":[7],"Draw":false,
          "columns":[{"ColumnType":5,"items":[{"Value":"Ось"}]}]},
          {"ObjectType":2,"Section":20,"UniqueNumber":303,"parent":302,
          "columns":[{"ColumnType":5,"items":[{"Value":"Допускается замена"}]}]})rows"},
      {"a row without a UniqueNumber and a column of an unknown type",
       R"rows({"Section":25,"columns":[{"ColumnType":99,"items":[{"Value":"x"}]},{"ColumnType":5,"items":[]}]})rows"},
  };
  int model_rows = 0, other_rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = out() / "Грани.spw";
    std::ofstream(path, std::ios::binary) << specification_with(c.rows);
    documents.open(path, false);
    auto objects = on_worker([&] {
      auto document = session.application().get("ActiveDocument").as_dispatch();
      auto description = SpecificationService::active_description(document);
      auto listed = corvane::services::specification_model::sequence(description.get("BaseObjects"));
      for (auto& object : corvane::services::specification_model::sequence(description.get("Objects")))
        listed.push_back(std::move(object));
      return listed;
    });
    ASSERT_FALSE(objects.empty());
    for (std::size_t i = 0; i < objects.size(); ++i) {
      SCOPED_TRACE("object " + std::to_string(i));
      const auto& object = objects[i];
      SpecificationService::RowColumns typed_handles, json_handles;
      const auto [typed_calls, typed] =
          traced([&] { return SpecificationService::typed_row_payload(object, &typed_handles); });
      const auto [json_calls, in_steps] = traced([&] {
        json row = SpecificationService::row_payload(object, false, &json_handles);
        if (row.at("objectType") == json(1)) SpecificationService::add_base_members(row, object);
        return row;
      });
      EXPECT_EQ(typed.dump(), in_steps.dump());  // the same members, in the same order
      EXPECT_EQ(typed_calls, json_calls);
      EXPECT_FALSE(typed_calls.empty());
      EXPECT_EQ(typed_handles.by_address.size(), json_handles.by_address.size());
      ++(typed.at("objectType") == json(1) ? model_rows : other_rows);
    }
    on_worker([&] { objects.clear(); });  // released in the apartment that obtained them
    documents.close();
  }
  EXPECT_GT(model_rows, 0);
  EXPECT_GT(other_rows, 0);
}

TEST(DocumentCodeCatalogue, IsReadWholeWhateverItsSize) {
  sim_test::TempDir dir;
  // Line counts that give files below, around and well past one reading's room.
  for (const std::size_t lines : {std::size_t{1}, std::size_t{226}, std::size_t{227}, std::size_t{900}}) {
    SCOPED_TRACE(lines);
    std::string bytes = "; codes\r\n";
    for (std::size_t i = 0; i < lines; ++i)
      bytes += "K" + std::to_string(i) + "=Document " + std::to_string(i) + "\r\n";
    const auto path = dir.path() / ("Graphic" + std::to_string(lines) + ".kds");
    std::ofstream(path, std::ios::binary) << bytes;
    const auto catalog = display::read_document_codes(path);
    ASSERT_EQ(catalog.pairs.size(), lines);
    EXPECT_EQ(catalog.pairs.back(),
              std::make_pair("K" + std::to_string(lines - 1), "Document " + std::to_string(lines - 1)));
    EXPECT_EQ(catalog.sha256, corvane::bytes_sha256(bytes));
  }
}
