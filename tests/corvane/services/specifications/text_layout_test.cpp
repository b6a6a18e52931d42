/*
 * Checks the line layout helper on its own, then the manual stamp replacement on a specification
 * opened in the simulator. The replacement takes the cells in turn, each with a text write and a
 * stamp update, and undoes them from the last to the first when something fails. Most of the
 * fixture tests break the second update, so that both cells have been written when the undo
 * begins. The cells are then read from the simulator's model, past the service under test.
 */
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
  // Joins the items of all lines with no separator, so line breaks do not show in the result.
  std::string text_of(int id) {
    std::string out;
    for (const auto& line : cell(id)->lines)
      for (const auto& item : line->items) out += item->str();
    return out;
  }
  // Looks at the first item of the first line only, so the cell must not be empty. A missing Bold
  // counts as not bold; in the source file only cell 1 has it set.
  bool bold(int id) { return cell(id)->lines[0]->items[0]->font.value("Bold", false); }

  std::filesystem::path path;
  // Entry i is for cell i + 1; the restore test below indexes the list by cell number and depends
  // on this.
  const json replacements = json::array(
      {json{{"sheetNumber", 1}, {"cellId", 1}, {"expectedText", "Вал приводной"}, {"newText", "Drive shaft"}},
       json{{"sheetNumber", 1}, {"cellId", 2}, {"expectedText", "АБВГ.123456.001"}, {"newText", "ABVG.123456.001"}}});
};

}  // namespace

TEST(TextLayout, TranslatedLayoutRepeatsTheLastSourceLine) {
  json source = json::array({json{{"Align", 0}, {"font", nullptr}}, json{{"Align", 1}, {"font", nullptr}}});
  auto three = layout::translated_layout(source, "a\nb\nc");
  // Three text lines meet two source lines, so the third takes the layout of the second, with
  // Align 1.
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

  // The cells now hold the new texts, so the same batch is out of date. The try block is there to
  // compare the exact message.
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
  // The second update belongs to cell 2: cell 1 is complete by then and the text of cell 2 is
  // already put, so both need undoing.
  k->faults().fail("IStamp.Update", Access::call, Nth{2});
  EXPECT_THROW(specifications.replace_manual_stamp(replacements), std::exception);
  EXPECT_EQ(text_of(1), "Вал приводной");
  EXPECT_EQ(text_of(2), "АБВГ.123456.001");
  EXPECT_TRUE(bold(1));

  // An undo that fails is reported beside the failure that caused it.
  k->faults().clear();
  k->faults().fail("IStamp.Update", Access::call, Nth{2}, com::E_FAIL_, "update refused");
  // Text puts 1 and 2 write the cells, and put 3 is the undo of cell 2.
  k->faults().fail("IText.Str", Access::put, Nth{3}, com::E_FAIL_, "undo refused");
  EXPECT_EQ(code_of([&] { specifications.replace_manual_stamp(replacements); }), "specification_rollback_failed");
  EXPECT_NE(last_text.find("update refused"), std::string::npos);
  EXPECT_NE(last_text.find("undo refused"), std::string::npos);
}

// The undo of a stamp cell is read back like the write: a restored text that
// KOMPAS did not take is a failed rollback, never the plain first failure.
TEST_F(ManualStamp, AStampRestoreThatDoesNotHoldIsAFailedRollback) {
  struct Case {
    const char* name;
    int ignored_put;  // the Str write of the undo that KOMPAS takes without effect
    int kept_cell;    // the cell that keeps its new text
  } cases[] = {{"the restore of the failed cell", 3, 2}, {"the restore of the first cell", 4, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    k->faults().clear();
    k->faults().fail("IStamp.Update", Access::call, Nth{2}, com::E_FAIL_, "update refused");
    // Put 3 restores cell 2 and put 4 restores cell 1. An ignored put raises no error, so only
    // reading the cell back can reveal it.
    k->faults().ignore_put("IText.Str", Nth{c.ignored_put});
    EXPECT_EQ(code_of([&] { specifications.replace_manual_stamp(replacements); }), "specification_rollback_failed");
    EXPECT_NE(last_text.find("update refused"), std::string::npos) << last_text;
    EXPECT_NE(last_text.find("Не подтверждены текст и оформление восстановленной графы штампа."), std::string::npos)
        << last_text;
    k->faults().clear();
    EXPECT_EQ(text_of(c.kept_cell), replacements[c.kept_cell - 1]["newText"].get<std::string>());
    // One cell still has its new text. Opening the file again brings back the source texts that
    // the next case expects.
    documents.close(false, true);
    documents.open(path, false);
  }
}

// A failure injected into each call of a replacement whose second stamp
// Update fails: every run fails, and one that does not say its rollback
// failed left both cells with their texts and fonts.
TEST_F(ManualStamp, AFailureAtEveryCallOfAStampUndoNeverClaimsARollback) {
  // Old faults are cleared first so that they cannot strike the closing and opening, and the new
  // one is armed last so that its count starts with the replacement.
  auto arrange = [&] {
    k->faults().clear();
    documents.close(false, true);
    documents.open(path, false);
    k->faults().fail("IStamp.Update", Access::call, Nth{2});
  };
  arrange();
  // A trial run without an injected failure measures how many object calls the replacement and its
  // undo make together.
  auto start = k->calls().object_total();
  EXPECT_THROW(specifications.replace_manual_stamp(replacements), std::exception);
  const auto total = k->calls().object_total() - start;
  int rollbacks_failed = 0;
  for (std::int64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(total));
    arrange();
    // The call number is absolute, so the current total is added: with 1000 calls made and n = 3,
    // call 1003 fails.
    k->faults().fail_call_number(k->calls().object_total() + n);
    // Stands for a run that raised nothing, and so must differ from the empty code given to
    // exceptions that carry none.
    std::string code = "(none)";
    try {
      specifications.replace_manual_stamp(replacements);
    } catch (const corvane::CorvaneError& error) {
      code = error.code();
    } catch (const std::exception&) {
      code = "";
    }
    k->faults().clear();
    // Even when the service tolerates the injected failure, the second update still fails, so no
    // run may succeed.
    EXPECT_NE(code, "(none)");
    if (code == "specification_rollback_failed") {
      ++rollbacks_failed;
    } else {
      EXPECT_EQ(text_of(1), "Вал приводной") << code;
      EXPECT_EQ(text_of(2), "АБВГ.123456.001") << code;
      EXPECT_TRUE(bold(1)) << code;
    }
  }
  // Without this the sweep could pass without once breaking an undo.
  EXPECT_GT(rollbacks_failed, 0);
}
