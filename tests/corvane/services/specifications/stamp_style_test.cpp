#include <gtest/gtest.h>

#include "corvane/services/stamp/stamp.hpp"
#include "corvane/services/specifications/specification_fixture.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/model.hpp"

using json = nlohmann::ordered_json;
using kompas_sim::Access;
using kompas_sim::Nth;

namespace {

class SpecificationStyle : public corvane_test::SpecificationFixture {
 protected:
  void SetUp() override {
    SpecificationFixture::SetUp();
    path = write_specification();
    documents.open(path, false);
  }
  json swap(std::int64_t from, std::int64_t to) {
    return stamps.apply_specification_stamp_style_replacements(json::array({json{{"descriptionIndex", 0},
                                                                                  {"expectedLayoutName", "graphic.lyt"},
                                                                                  {"expectedStyleId", from},
                                                                                  {"layoutName", "graphic.lyt"},
                                                                                  {"styleId", to}}}));
  }
  int applied_style() { return kompas_sim::descriptions_of(*open_in_kompas(path))->items[0]->applied_style; }

  std::filesystem::path path;
  corvane::services::StampService stamps{session, worker, journal, documents, &policy};
};

}  // namespace

TEST_F(SpecificationStyle, SwapsTheDescriptionAndKeepsTheStamp) {
  auto result = swap(1, 2);
  ASSERT_EQ(result["replacements"].size(), 1u);
  EXPECT_EQ(result["replacements"][0]["compare_style_with_library"], 0);
  EXPECT_EQ(result["replacements"][0]["update_returned"], true);
  EXPECT_EQ(result["saved"], false);
  EXPECT_EQ(applied_style(), 2);
  // The product name of the first stamp survives the new form.
  EXPECT_EQ(specifications.inspect("owned")["rows"][0]["columns"]["name"]["displayText"], "Сборочный чертеж");

  EXPECT_EQ(code_of([&] { swap(1, 2); }), "specification_stamp_style_precondition_failed");
  EXPECT_EQ(code_of([&] { stamps.apply_specification_stamp_style_replacements(json::array(
                              {json{{"descriptionIndex", 3}, {"expectedLayoutName", "graphic.lyt"},
                                    {"expectedStyleId", 2}, {"layoutName", "graphic.lyt"}, {"styleId", 1}}})); }),
            "specification_description_not_found");
}

TEST_F(SpecificationStyle, ALibraryComparisonOfMinusOneRollsTheSwapBack) {
  k->faults().answer("ISpecificationDescription.CompareStyleWithLibStyle", Access::call, Nth{1}, com::Variant::i4(-1));
  EXPECT_EQ(code_of([&] { swap(1, 2); }), "specification_stamp_style_readback_failed");
  EXPECT_EQ(applied_style(), 1);

  // A rollback whose Update does not take is reported with the batch error.
  k->faults().clear();
  k->faults().answer("ISpecificationDescription.CompareStyleWithLibStyle", Access::call, Nth{1}, com::Variant::i4(-1));
  k->faults().fail("ISpecificationDescription.StyleID", Access::put, Nth{2}, com::E_FAIL_, "put refused");
  EXPECT_EQ(code_of([&] { swap(1, 2); }), "specification_stamp_style_rollback_failed");
  EXPECT_NE(last_text.find("Readback не подтвердил стиль описания 0."), std::string::npos);
  EXPECT_NE(last_text.find("описание 0: "), std::string::npos);
}
