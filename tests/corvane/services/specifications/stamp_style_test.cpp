/*
 * Drives the stamp service over a specification opened in the KOMPAS simulator: it swaps the
 * layout style of a description, reads stamp columns and replaces their texts. SetUp writes and
 * opens the same specification for each test. Faults armed on the simulator spoil the n-th
 * matching call, which lets a test separate a change that was undone from one whose undo failed as
 * well. Outcomes are checked in the service's answers and error codes, and in places directly in
 * the simulator's model.
 */
#include <gtest/gtest.h>

#include "corvane/services/specifications/specification_fixture.hpp"
#include "corvane/services/stamp/stamp.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/model.hpp"
#include "platform/kompas_sim/text.hpp"

using json = nlohmann::ordered_json;
using kompas_sim::Access;
using kompas_sim::Nth;

namespace {

class SpecificationStyle : public corvane_test::SpecificationFixture {
 protected:
  // The base fixture must be set up first, because the file is written and opened with what it
  // provides. `path` is kept because the helpers below find the simulator's model by it.
  void SetUp() override {
    SpecificationFixture::SetUp();
    path = write_specification();
    documents.open(path, false);
  }
  // Sends a batch of one entry for description 0. The layout name is the same on both sides, so
  // only the style number changes, and `from` is the precondition: it must be the style the
  // description has at that moment.
  json swap(std::int64_t from, std::int64_t to) {
    return stamps.apply_specification_stamp_style_replacements(json::array({json{{"descriptionIndex", 0},
                                                                                 {"expectedLayoutName", "graphic.lyt"},
                                                                                 {"expectedStyleId", from},
                                                                                 {"layoutName", "graphic.lyt"},
                                                                                 {"styleId", to}}}));
  }
  // Puts cell 1 of the first page back to its source text.
  void set_cell_one_back() {
    // Edits the simulator's model directly, without a service call, so no stamp check or armed
    // fault takes part.
    auto& text = kompas_sim::page_stamps_of(*open_in_kompas(path))->pages[0]->cells.at(1);
    text->lines[0]->items[0]->props["Str"] = "Вал приводной";
  }
  // Reads the style from the simulator's model, so a swap is judged by its effect and not by what
  // the service reports.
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

  // The description now has style 2, so the same request, which expects 1, is refused as stale.
  EXPECT_EQ(code_of([&] { swap(1, 2); }), "specification_stamp_style_precondition_failed");
  EXPECT_EQ(
      code_of([&] {
        // Expects style 2, which is right for description 0, so the index 3 is what fails: the
        // file has a single description.
        stamps.apply_specification_stamp_style_replacements(json::array({json{{"descriptionIndex", 3},
                                                                              {"expectedLayoutName", "graphic.lyt"},
                                                                              {"expectedStyleId", 2},
                                                                              {"layoutName", "graphic.lyt"},
                                                                              {"styleId", 1}}}));
      }),
      "specification_description_not_found");
}

TEST_F(SpecificationStyle, ALibraryComparisonOfMinusOneRollsTheSwapBack) {
  // An answer of 0 passed in the plain swap; -1 makes the service treat the new style as
  // unconfirmed and put style 1 back.
  k->faults().answer("ISpecificationDescription.CompareStyleWithLibStyle", Access::call, Nth{1}, com::Variant::i4(-1));
  EXPECT_EQ(code_of([&] { swap(1, 2); }), "specification_stamp_style_readback_failed");
  EXPECT_EQ(applied_style(), 1);

  // A rollback whose Update does not take is reported with the batch error.
  k->faults().clear();
  k->faults().answer("ISpecificationDescription.CompareStyleWithLibStyle", Access::call, Nth{1}, com::Variant::i4(-1));
  // The first StyleID put writes style 2 and the second is the rollback to 1, so refusing the
  // second breaks only the undo.
  k->faults().fail("ISpecificationDescription.StyleID", Access::put, Nth{2}, com::E_FAIL_, "put refused");
  EXPECT_EQ(code_of([&] { swap(1, 2); }), "specification_stamp_style_rollback_failed");
  // The rollback error has to carry both causes: the readback that started it and the description
  // whose undo failed.
  EXPECT_NE(last_text.find("Readback не подтвердил стиль описания 0."), std::string::npos);
  EXPECT_NE(last_text.find("описание 0: "), std::string::npos);
}

namespace {

// Sheets are numbered from 1 here, as in the inspection's sheet_number.
json column(std::int64_t sheet, std::int64_t cell, const std::string& expected, const std::string& replacement) {
  return json{{"sheetNumber", sheet}, {"cellId", cell}, {"expectedText", expected}, {"newText", replacement}};
}

// A stamp cell write that KOMPAS takes but stores another text.
void garble(kompas_sim::DocumentModel& d, kompas_sim::Node&, const com::Variant& args) {
  // The first argument of the call is the cell number. The sheet is not looked at: the text always
  // lands on the first page, so this fits replacements on sheet 1 only.
  auto cell = args.as_array()[0].as_i4();
  auto& text = kompas_sim::page_stamps_of(d)->pages[0]->cells.at(cell);
  text->lines[0]->items[0]->props["Str"] = "Искажено";
}

}  // namespace

TEST_F(SpecificationStyle, ReadsStampColumnsOfChosenSheetsThroughApi5) {
  // Sheets and cells come back in the order asked for, so sheets[0] is sheet 2 and cells[0] is
  // cell 1.
  auto result = stamps.inspect_specification("owned", json::array({1, 2}), json::array({2, 1}));
  EXPECT_EQ(result["page_count"], 2);
  ASSERT_EQ(result["sheets"].size(), 2u);
  EXPECT_EQ(result["sheets"][0]["sheet_number"], 2);
  EXPECT_EQ(result["sheets"][0]["cells"][0]["available"], false);  // the following-page form has no cell 1
  // Cell 2 exists on the following page but is empty, unlike cell 1, which that form lacks.
  EXPECT_EQ(result["sheets"][0]["cells"][1]["value"], "");
  const auto& first = result["sheets"][1];
  EXPECT_EQ(first["stamp_sheet_number"], 1);
  EXPECT_EQ(first["cells"][0]["value"], "Вал приводной");
  EXPECT_EQ(first["cells"][1]["lines"][0]["items"][0]["value"], "АБВГ.123456.001");
  EXPECT_EQ(first["nonempty_cell_count"], 2);
  // A well-formed sheet number past the last page gets a coded error, while a repeated number or a
  // boolean is an argument error.
  EXPECT_EQ(code_of([&] { stamps.inspect_specification("owned", nullptr, json::array({3})); }),
            "specification_stamp_sheet_not_found");
  EXPECT_THROW(stamps.inspect_specification("owned", nullptr, json::array({1, 1})), corvane::ArgumentError);
  EXPECT_THROW(stamps.inspect_specification("owned", nullptr, json::array({true})), corvane::ArgumentError);
}

TEST_F(SpecificationStyle, AStampColumnThatReadsBackWrongIsRestoredWithTheOthers) {
  const json replacements =
      json::array({column(1, 2, "АБВГ.123456.001", "ABVG.123456.001"), column(1, 1, "Вал приводной", "Drive shaft")});
  // Cell 2 is listed first, so the second write is the one to cell 1. Cell 2 already holds its new
  // text by then and has to be restored too.
  k->faults().alter_call("ksStamp.ksSetStampColumnText", garble, Nth{2});
  EXPECT_EQ(code_of([&] { stamps.apply_specification_replacements(replacements); }),
            "specification_stamp_readback_failed");
  auto cells = stamps.inspect_specification("owned", json::array({1, 2}), json::array({1}))["sheets"][0]["cells"];
  EXPECT_EQ(cells[0]["value"], "Вал приводной");
  EXPECT_EQ(cells[1]["value"], "АБВГ.123456.001");

  // The restore of the garbled column itself refused: a rollback failure naming it.
  k->faults().clear();
  k->faults().alter_call("ksStamp.ksSetStampColumnText", garble, Nth{2});
  // Writes 1 and 2 are the replacements; write 3 is the undo of cell 1, the last one written, and
  // an answer of 0 means refusal.
  k->faults().answer("ksStamp.ksSetStampColumnText", Access::call, Nth{3}, com::Variant::i4(0));
  EXPECT_EQ(code_of([&] { stamps.apply_specification_replacements(replacements); }),
            "specification_stamp_rollback_failed");
  // The failed undo is named by its sheet and cell pair.
  EXPECT_NE(last_text.find("(1, 1): "), std::string::npos);

  k->faults().clear();
  // Cell 1 still holds the garbled text, which would fail the precondition of the next run. Cell 2
  // needs no such help: its undo went ahead although that of cell 1 was refused.
  set_cell_one_back();
  auto done = stamps.apply_specification_replacements(replacements);
  EXPECT_EQ(done["replacements"][1]["after"], "Drive shaft");
  EXPECT_EQ(done["replacements"][1]["format_preserved"], true);
  // Cell 1 now reads "Drive shaft", so the expected "x" does not match.
  EXPECT_EQ(code_of([&] { stamps.apply_specification_replacements(json::array({column(1, 1, "x", "y")})); }),
            "specification_stamp_precondition_failed");
}
