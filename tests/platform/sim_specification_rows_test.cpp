/*
 * Exercises the rows, descriptions and tuning of a simulated specification through late-bound
 * calls. The fixture adds a new specification and takes its active description, from which the
 * tests reach everything else. Rows are made through the BaseObjects and CommentObjects
 * collections, and their order is then read from Objects, where section headers appear among them.
 * Where storage matters, the document is saved to a temporary folder, closed and read again, so
 * that the answer comes from the file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "helpers/text_files.hpp"
#include "platform/com/com_error.hpp"
#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/os/path_rules.hpp"
#include "sim_test_support.hpp"

using com::Dispatch;
using com::Variant;
using kompas_sim::Access;
using kompas_sim::Nth;
using kompas_sim::Server;
using sim_test::hresult_of;

namespace {

class SimSpecificationRows : public ::testing::Test, public sim_test::SimFixture {
 protected:
  SimSpecificationRows() : k(Server::instance().start_running()) {
    kompas = runtime().attach("KOMPAS.Application.5");
    documents = kompas.call("ksGetApplication7").as_dispatch().get("Documents").as_dispatch();
    // Each test gets its own new, unsaved specification. The dispatches are taken in order from
    // document to descriptions to the active one, as each comes from the one before.
    spc = documents.call("Add", {3, false}).as_dispatch();
    descriptions = spc.get("SpecificationDescriptions").as_dispatch();
    description = descriptions.get("Active").as_dispatch();
  }
  // The server object outlives a single test, so its state is dropped here. This body runs before
  // the members are destroyed, which means the dispatches above are still held during the reset.
  ~SimSpecificationRows() override { Server::instance().reset(); }

  Dispatch param(int section) {
    auto p = spc.query("IKompasDocument1").call("GetInterface", {10128}).as_dispatch();
    // The section travels inside the parameter object, so it is set before the object is handed to
    // AddWithParam.
    p.put("Section", section);
    return p;
  }
  // The display list as "type:unique number" (section headers "3:0").
  std::vector<std::string> display() {
    std::vector<std::string> out;
    auto listed = description.get("Objects").as_dispatch().call("_NewEnum");
    for (const auto& v : listed.as_array()) {
      auto o = v.as_dispatch();
      // Type 3 is a section header, 1 a base row and 2 a comment. Headers share the number 0, so
      // they are told apart only by their place in the list.
      out.push_back(std::to_string(o.get("ObjectType").as_i4()) + ":" + std::to_string(o.get("UniqueNumber").as_i4()));
    }
    return out;
  }
  // Rows get their numbers from the server, so expected lists are built from the live objects
  // instead of fixed numbers.
  static std::string unique(const Dispatch& o) { return std::to_string(o.get("UniqueNumber").as_i4()); }

  kompas_sim::Instance& k;
  Dispatch kompas, documents, spc, descriptions, description;
  sim_test::TempDir dir;
};

}  // namespace

TEST_F(SimSpecificationRows, RowsAreCreatedAttachedAfterTheirBaseRowAndDeletedWithIt) {
  auto base = description.get("BaseObjects").as_dispatch();
  auto comments = description.get("CommentObjects").as_dispatch();
  auto row = base.call("Add", {20, 0.0}).as_dispatch();
  EXPECT_TRUE(spc.get("Changed").as_bool());
  EXPECT_EQ(row.get("ObjectType").as_i4(), 1);
  EXPECT_EQ(row.get("Section").as_i4(), 20);
  EXPECT_EQ(row.get("Columns").as_dispatch().get("Count").as_i4(), 7);
  EXPECT_GT(row.get("Reference").as_i4(), 0);
  EXPECT_TRUE(spc.query("IKompasDocument1").call("GetInterface", {10127}).is_null());

  // Both comments name the same base row, which makes the order visible: the later one is placed
  // directly after the row and pushes the earlier one down. The free comment has no base row and
  // stands under section 25's own header.
  auto first = comments.call("AddWithParam", {Variant(param(20)), Variant(row)}).as_dispatch();
  auto second = comments.call("AddWithParam", {Variant(param(20)), Variant(row)}).as_dispatch();
  auto free = comments.call("Add", {25}).as_dispatch();
  EXPECT_EQ(comments.get("Count").as_i4(), 3);
  EXPECT_EQ(base.get("Count").as_i4(), 1);
  EXPECT_EQ(unique(second.query("ISpecificationCommentObject").get("BaseObject").as_dispatch()), unique(row));
  // A new attached comment stands right after its base row.
  EXPECT_EQ(display(), (std::vector<std::string>{"3:0", "1:" + unique(row), "2:" + unique(second), "2:" + unique(first),
                                                 "3:0", "2:" + unique(free)}));
  // Both arguments are checked. A row can't serve as the parameter object, and in the next call a
  // comment can't serve as the base row of another comment.
  EXPECT_EQ(hresult_of([&] { comments.call("AddWithParam", {Variant(row), Variant(row)}); }), com::E_INVALIDARG_);
  EXPECT_EQ(hresult_of([&] {
              comments.call("AddWithParam", {Variant(param(20)), Variant(free)});
            }),
            com::E_INVALIDARG_);

  // Creation members are counted and can be failed like every member.
  EXPECT_EQ(k.calls().count("ISpecificationCommentObjects.AddWithParam", Access::call), 4);
  k.faults().fail("ISpecificationBaseObjects.Add", Access::call, Nth{1});
  // Add was already called once at the start of this test, yet Nth{1} hits this call, so calls are
  // counted from when the fault was set.
  EXPECT_EQ(hresult_of([&] { base.call("Add", {20, 0.0}); }), com::E_FAIL_);
  k.faults().clear();

  // Section headers are not deletable; a base row goes with its comments.
  EXPECT_FALSE(description.get("Objects").as_dispatch().call("Item", {0}).as_dispatch().call("Delete").as_bool());
  EXPECT_TRUE(row.call("Delete").as_bool());
  // The client still holds both objects after the deletion. Their members must answer with an
  // error, both for the row itself and for the comment that was deleted along with it.
  EXPECT_EQ(hresult_of([&] { row.get("Section"); }), com::E_FAIL_);
  EXPECT_EQ(hresult_of([&] { first.get("Section"); }), com::E_FAIL_);
  EXPECT_EQ(base.get("Count").as_i4(), 0);
  // Section 20 has lost its last row, so its header is gone too; what remains is the header of
  // section 25 and the free comment.
  EXPECT_EQ(display(), (std::vector<std::string>{"3:0", "2:" + unique(free)}));

  // The new rows are stored: a saved and reopened file holds the free comment.
  auto path = dir / "Новая.spw";
  ASSERT_TRUE(spc.call("SaveAs", {os::path_text(path)}).as_bool());
  // Closing first makes Open read the file instead of finding the document still open.
  spc.call("Close", {0});
  auto reopened = documents.call("Open", {os::path_text(path), false, false}).as_dispatch();
  auto again = reopened.get("SpecificationDescriptions").as_dispatch().get("Active").as_dispatch();
  EXPECT_EQ(again.get("CommentObjects").as_dispatch().get("Count").as_i4(), 1);
}

// A hand-edited tuning is checked when the file is read, as every other stored
// member is: a damaged one is refused by Open, never read by a later member call.
TEST_F(SimSpecificationRows, AFileWithADamagedTuningIsRefusedWhenRead) {
  auto tuning = description.get("SpecificationTuning").as_dispatch();
  // The flag and the subsection make sure the saved tuning holds the parts that the cases damage.
  // Section index 3 is used again by the damage functions.
  tuning.put("InsertDash", true);
  tuning.get("Sections")
      .as_dispatch()
      .call("Item", {3})
      .as_dispatch()
      .get("Subsections")
      .as_dispatch()
      .call("Add", {"Валы", 1});
  const auto path = dir.path() / "tuned.spw";
  ASSERT_TRUE(spc.call("SaveAs", {os::path_text(path)}).as_bool());
  spc.call("Close", {0});
  const nlohmann::json good = nlohmann::json::parse(test_helpers::read_text(path));
  // The damage functions index into "sections". On a changeable JSON value a missing key is
  // silently created, so without this check a case could damage something other than what it
  // names.
  ASSERT_TRUE(good["content"]["descriptions"][0]["tuning"].contains("sections"));
  struct Case {
    const char* name;
    // Each function receives only the tuning object. The case beyond 32 bits uses 4294967297,
    // which is 2^32 + 1 and would read as a harmless 1 if cut to 32 bits, so the range has to be
    // checked before the value is narrowed.
    std::function<void(nlohmann::json&)> damage;
  } cases[] = {
      {"a flag as text", [](nlohmann::json& t) { t["InsertDash"] = "да"; }},
      {"ShowSectionName as a number", [](nlohmann::json& t) { t["ShowSectionName"] = 1; }},
      {"InitialPosition as a fraction", [](nlohmann::json& t) { t["InitialPosition"] = 1.5; }},
      {"InitialPosition beyond 32 bits", [](nlohmann::json& t) { t["InitialPosition"] = 4294967297LL; }},
      {"an unknown member", [](nlohmann::json& t) { t["Visible"] = true; }},
      {"sections as a map", [](nlohmann::json& t) { t["sections"] = nlohmann::json::object(); }},
      {"a section that is a number", [](nlohmann::json& t) { t["sections"][0] = 20; }},
      {"a section number as text", [](nlohmann::json& t) { t["sections"][0]["Number"] = "20"; }},
      {"a section name as a number", [](nlohmann::json& t) { t["sections"][0]["Name"] = 7; }},
      {"subsections as a number", [](nlohmann::json& t) { t["sections"][3]["subsections"] = 1; }},
      {"a subsection that is a list",
       [](nlohmann::json& t) {
         // Two plain numbers in braces become a JSON array, not an object, because they don't form
         // name and value pairs.
         t["sections"][3]["subsections"][0] = {1, 2};
       }},
      {"a subsection name as a flag", [](nlohmann::json& t) { t["sections"][3]["subsections"][0]["Name"] = true; }},
  };
  // The undamaged content is written the same way as the damaged files and must load. This proves
  // that the refusals below come from the damage, not from how dump() lays out the text.
  const auto intact = dir.path() / "intact.spw";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is loaded.
  std::ofstream(intact, std::ios::binary) << good.dump();
  EXPECT_EQ(kompas_sim::DocumentModel::load_file_checked(&k, intact).refusal, kompas_sim::FileRefusal::none);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so exactly one damage is tested at a time.
    nlohmann::json damaged = good;
    c.damage(damaged["content"]["descriptions"][0]["tuning"]);
    const auto file = dir.path() / "damaged.spw";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged.dump();
    // The loader is asked directly for the reason, since Open below answers only null for a
    // refused file.
    EXPECT_EQ(kompas_sim::DocumentModel::load_file_checked(&k, file).refusal, kompas_sim::FileRefusal::damaged);
    EXPECT_TRUE(documents.call("Open", {os::path_text(file), false, false}).is_null());
  }
}

TEST_F(SimSpecificationRows, DescriptionsAreFoundByStyleAndAddedFromTheCatalogue) {
  // The folder and the letter case of the library are ignored: this path still finds the
  // description made from graphic.lyt with style 1.
  auto found = descriptions.call("Description", {"C:\\Styles\\GRAPHIC.LYT", 1});
  ASSERT_TRUE(found.is_dispatch());
  EXPECT_TRUE(Dispatch::same_object(found.as_dispatch(), description));
  // Style 2 exists in the library but no description uses it yet, so the search finds nothing. Add
  // accepts it further down, while it refuses the unknown style 9 and the unknown library.
  EXPECT_TRUE(descriptions.call("Description", {"graphic.lyt", 2}).is_null());
  EXPECT_TRUE(descriptions.call("Add", {"graphic.lyt", 9, ""}).is_null());
  EXPECT_TRUE(descriptions.call("Add", {"other.lyt", 1, ""}).is_null());
  auto added = descriptions.call("Add", {"graphic.lyt", 2, ""}).as_dispatch();
  EXPECT_EQ(descriptions.get("Count").as_i4(), 2);
  EXPECT_FALSE(added.get("Active").as_bool());
  EXPECT_TRUE(Dispatch::same_object(descriptions.call("Description", {"graphic.lyt", 2}).as_dispatch(), added));
  // A single number is an index counted from 0, not a style: 1 answers the second description,
  // though style 1 belongs to the first.
  EXPECT_TRUE(Dispatch::same_object(descriptions.call("Description", {1}).as_dispatch(), added));
}

TEST_F(SimSpecificationRows, TuningSubsectionsAndPerformancesAreStored) {
  auto tuning = description.get("SpecificationTuning").as_dispatch();
  auto parts = tuning.get("Sections").as_dispatch().call("Item", {3}).as_dispatch();
  // The index 3 is only a position, so the section's number is confirmed before the test builds on
  // it.
  ASSERT_EQ(parts.get("Number").as_i4(), 20);
  auto subsections = parts.get("Subsections").as_dispatch();
  auto shafts = subsections.call("Add", {"Валы", 1}).as_dispatch();
  EXPECT_TRUE(subsections.call("Add", {"Оси", 1}).is_null());  // the number is taken
  shafts.put("Name", "Валы и оси");
  // The whole chain is fetched again from the description, so the new name must have reached the
  // stored tuning and not just the object in hand.
  auto listed = description.get("SpecificationTuning")
                    .as_dispatch()
                    .get("Sections")
                    .as_dispatch()
                    .call("Item", {3})
                    .as_dispatch()
                    .get("Subsections")
                    .as_dispatch();
  ASSERT_EQ(listed.get("Count").as_i4(), 1);
  EXPECT_EQ(listed.call("Item", {0}).as_dispatch().get("Name").as_string(), "Валы и оси");
  // The style's own sections are not the description's to rename.
  auto style_section =
      description.get("SpecificationStyle").as_dispatch().get("Sections").as_dispatch().call("Item", {0});
  EXPECT_EQ(hresult_of([&] { style_section.as_dispatch().put("Name", "x"); }), com::E_FAIL_);

  // A count of 0 is refused with an error. The count is then set before the row is added, because
  // the row's columns are compared with it: a new specification's row has 7 columns, and 2
  // performances give 8.
  EXPECT_EQ(hresult_of([&] { description.put("PerformanceCount", 0); }), com::E_INVALIDARG_);
  description.put("PerformanceCount", 2);
  auto row = description.get("BaseObjects").as_dispatch().call("Add", {20, 0.0}).as_dispatch();
  EXPECT_EQ(row.get("Columns").as_dispatch().get("Count").as_i4(), 8);  // a quantity per performance
}
