#include "corvane/services/specifications/text_layout.hpp"

#include <gtest/gtest.h>

#include "corvane/services/specifications/specification_fixture.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/model.hpp"
#include "platform/kompas_sim/text.hpp"

using json = nlohmann::ordered_json;
using kompas_sim::Access;
using kompas_sim::Nth;
namespace layout = corvane::services::specification_text;

namespace {

class ManualStamp : public corvane_test::SpecificationFixture {
 protected:
  void SetUp() override {
    SpecificationFixture::SetUp();
    path = write_specification();
    documents.open(path, false);
  }
  kompas_sim::TextPtr cell(int id) { return kompas_sim::page_stamps_of(*open_in_kompas(path))->pages[0]->cells.at(id); }
  std::string text_of(int id) {
    std::string out;
    for (const auto& line : cell(id)->lines)
      for (const auto& item : line->items) out += item->str();
    return out;
  }
  bool bold(int id) { return cell(id)->lines[0]->items[0]->font.value("Bold", false); }

  std::filesystem::path path;
  const json replacements = json::array(
      {json{{"sheetNumber", 1}, {"cellId", 1}, {"expectedText", "Вал приводной"}, {"newText", "Drive shaft"}},
       json{{"sheetNumber", 1}, {"cellId", 2}, {"expectedText", "АБВГ.123456.001"}, {"newText", "ABVG.123456.001"}}});
};

}  // namespace

TEST(TextLayout, TranslatedLayoutRepeatsTheLastSourceLine) {
  json source = json::array({json{{"Align", 0}, {"font", nullptr}}, json{{"Align", 1}, {"font", nullptr}}});
  auto three = layout::translated_layout(source, "a\nb\nc");
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2]["Align"], 1);
  EXPECT_TRUE(layout::translated_layout(source, "").empty());
  EXPECT_THROW(layout::translated_layout(json::array(), "a"), corvane::ArgumentError);
}

TEST_F(ManualStamp, WritesWholeCellsAndKeepsTheirFont) {
  EXPECT_EQ(specifications.replace_manual_stamp(replacements)["replaced"], 2);
  EXPECT_EQ(text_of(1), "Drive shaft");
  EXPECT_EQ(text_of(2), "ABVG.123456.001");
  EXPECT_TRUE(bold(1));  // the whole-text write lost it; the layout brought it back

  try {
    specifications.replace_manual_stamp(replacements);
    ADD_FAILURE() << "accepted";
  } catch (const corvane::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "Содержимое графы штампа изменилось после анализа.");
  }
  json twice = json::array({replacements[0], replacements[0]});
  EXPECT_THROW(specifications.replace_manual_stamp(twice), corvane::ArgumentError);
}

TEST_F(ManualStamp, AFailureUndoesEveryWrittenCellInReverse) {
  k->faults().fail("IStamp.Update", Access::call, Nth{2});
  EXPECT_THROW(specifications.replace_manual_stamp(replacements), std::exception);
  EXPECT_EQ(text_of(1), "Вал приводной");
  EXPECT_EQ(text_of(2), "АБВГ.123456.001");
  EXPECT_TRUE(bold(1));

  // An undo that fails is reported beside the failure that caused it.
  k->faults().clear();
  k->faults().fail("IStamp.Update", Access::call, Nth{2}, com::E_FAIL_, "update refused");
  k->faults().fail("IText.Str", Access::put, Nth{3}, com::E_FAIL_, "undo refused");
  EXPECT_EQ(code_of([&] { specifications.replace_manual_stamp(replacements); }), "specification_rollback_failed");
  EXPECT_NE(last_text.find("update refused"), std::string::npos);
  EXPECT_NE(last_text.find("undo refused"), std::string::npos);
}
