/*
 * Drives the layout sheets and stamps of the simulated KOMPAS server through late-bound calls and
 * compares the replies with known cell texts, ids and areas. Tests that need a drawing open a
 * temporary copy of the two-sheet fixture and go from the document to LayoutSheets, to a sheet by
 * index, to its Stamp. Several also reach behind a dispatch with node_of to inspect or change the
 * model itself. Item counts sheets from 0, while sheet Numbers, builder calls and selectors count
 * from 1. A new library or style stays pending on the sheet until its Update accepts or reverts
 * it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "helpers/fixtures.hpp"
#include "platform/com/com_error.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/handle.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/model.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/os/path_rules.hpp"
#include "sim_test_support.hpp"

using com::ComError;
using com::Dispatch;
using com::Variant;
using kompas_sim::Access;
using kompas_sim::Nth;
using kompas_sim::Server;

namespace {

using sim_test::hresult_of;

namespace fs = std::filesystem;

// Binary mode leaves line endings untouched, which the byte-for-byte fixture comparison needs. A
// file that can't be opened gives an empty string, so it shows up as a mismatch or a parse error
// in the caller.
std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

fs::path fixture_path(const std::string& name) { return test_helpers::sim_fixture_path(name); }

// The two-sheet fixture as the builder makes it.
kompas_sim::DrawingBuilder two_sheets() {
  kompas_sim::DrawingBuilder b;
  // The first argument of stamp_cell is the sheet number counted from 1, so the second sheet is 2
  // here but index 1 in Item. Cell 2 is filled on both sheets, which lets the swap tests follow a
  // text that both forms can hold. Texts and styles must change together with two_sheets.cdw,
  // because the output is compared with that file byte for byte.
  b.sheet("graphic.lyt", 1)
      .stamp_cell(1, 1, "Вал приводной")
      .stamp_cell(1, 2, "АБВГ.123456.001")
      .stamp_cell(1, 3, "Сталь 45 ГОСТ 1050-2013")
      .stamp_cell(1, 9, "ООО «Техмаш»\nг. Тула")
      .stamp_cell(1, 110, "Иванов")
      .sheet("graphic.lyt", 3)
      .stamp_cell(2, 2, "АБВГ.123456.001")
      .stamp_cell(2, 7, "2");
  return b;
}

// A cell's text read through the model: lines joined by "\n"; nullopt for null.
std::optional<std::string> cell_text(const Variant& cell) {
  // Null means that the form has no such cell, while an empty string means that the cell exists
  // without text. The tests rely on this difference, for example cell 5 against cell 7 on the
  // first sheet.
  if (cell.is_null()) return std::nullopt;
  auto text = std::dynamic_pointer_cast<kompas_sim::TextNode>(kompas_sim::node_of(cell.as_dispatch()));
  // A marker text turns a node of the wrong type into a readable mismatch instead of a null
  // pointer access.
  if (!text) return "<not a text>";
  std::string out;
  for (std::size_t i = 0; i < text->lines.size(); ++i) {
    // The break goes before each line but the first, so two lines give one "\n" and there is none
    // at the end.
    if (i) out += "\n";
    for (const auto& item : text->lines[i]->items) out += item->str();
  }
  return out;
}

std::vector<int> column_ids(const Dispatch& stamp) {
  std::vector<int> ids;
  // The walk starts by asking for the id after 0 and stops when 0 comes back: on the second sheet
  // 0 gives 2, 2 gives 7 and 7 gives 0. The limit of 100 ids ends the loop if the server keeps
  // repeating itself.
  for (int id = stamp.call("GetNextColumnId", {0}).as_i4(); id != 0 && ids.size() < 100;
       id = stamp.call("GetNextColumnId", {id}).as_i4())
    ids.push_back(id);
  return ids;
}

// Ids in the order the walk returns them, empty cells included: 5 is listed though the fixture
// gives it no text. Styles 1 and 2 are both checked against this list.
const std::vector<int> kFirstSheetCells = {1,   2,   3,   5,   9,   40,  110, 111, 112,
                                           113, 114, 115, 130, 131, 132, 133, 134, 135};
// Ids of the form used by styles 3 and 4. Only cell 2 is shared with the first-sheet form, so a
// swap between the two forms hides the others.
const std::vector<int> kFollowingSheetCells = {2, 7};

class SimSheets : public ::testing::Test, public sim_test::SimFixture {
 protected:
  // The instance starts in the initializer list, so it is already running when the body attaches
  // to it. Through k the tests inject faults and act as the user on that same instance.
  SimSheets() : k(Server::instance().start_running()) {
    kompas = runtime().attach("KOMPAS.Application.5");
    documents = kompas.call("ksGetApplication7").as_dispatch().get("Documents").as_dispatch();
  }

  Dispatch open_two_sheets() {
    // The copy keeps the shared fixture unchanged. Its name matters too: the fault settings and
    // selectors below refer to "Вал.cdw". Overwriting lets one test call this repeatedly, as the
    // style swap does for its cases.
    auto path = dir / "Вал.cdw";
    fs::copy_file(fixture_path("two_sheets.cdw"), path, fs::copy_options::overwrite_existing);
    return open(path);
  }
  Dispatch open(const fs::path& path) {
    auto doc = documents.call("Open", {os::path_text(path), false, false});
    // EXPECT is used because the ASSERT macros return without a value and so can't stand in a
    // function that returns a Dispatch.
    EXPECT_TRUE(doc.is_dispatch()) << path;
    return doc.as_dispatch();
  }
  // The index counts from 0. The whole chain is fetched anew on each call, so the answer shows the
  // present state, not an object kept from before a swap.
  static Dispatch sheet(const Dispatch& doc, int index) {
    return doc.get("LayoutSheets").as_dispatch().call("Item", {index}).as_dispatch();
  }
  static Dispatch stamp(const Dispatch& doc, int index) { return sheet(doc, index).get("Stamp").as_dispatch(); }
  static kompas_sim::DocumentModel& model(const Dispatch& doc) {
    // The cast is unchecked, so pass only a document's dispatch. The shared pointer from node_of
    // ends with this statement; the reference stays valid only while something else, such as the
    // open document, holds the node.
    return static_cast<kompas_sim::DocumentModel&>(*kompas_sim::node_of(doc));
  }

  kompas_sim::Instance& k;
  Dispatch kompas;
  Dispatch documents;
  sim_test::TempDir dir;
};

}  // namespace

TEST_F(SimSheets, FixtureIsCanonicalAndMatchesItsBuilder) {
  std::string bytes = read_file(fixture_path("two_sheets.cdw"));
  // Two separate promises: the builder produces exactly the stored bytes, and below, reading those
  // bytes and writing them again changes nothing. The second would break if the writer reordered
  // members or dropped one.
  EXPECT_EQ(bytes, two_sheets().to_file_text());
  auto document = kompas_sim::DocumentModel::from_json(&k, nlohmann::json::parse(bytes), kompas_sim::DocKind::drawing);
  EXPECT_EQ(document->to_file_text(), bytes);
}

TEST_F(SimSheets, BuilderRefusesCellsItCannotPlace) {
  kompas_sim::DrawingBuilder b;
  // No sheet exists yet, so even sheet 1 is out of range; after one sheet is added, sheet 2 is.
  // Cell id 0 is refused as well, being the value that starts and ends the column walk, and "\xff"
  // is not valid UTF-8.
  EXPECT_THROW(b.stamp_cell(1, 1, "x"), std::invalid_argument);
  b.sheet();
  EXPECT_THROW(b.stamp_cell(2, 1, "x"), std::invalid_argument);
  EXPECT_THROW(b.stamp_cell(1, 0, "x"), std::invalid_argument);
  EXPECT_THROW(b.stamp_cell(1, 1, std::string("\xff")), std::invalid_argument);
}

TEST_F(SimSheets, CollectionAnswersEverySheetOnce) {
  auto doc = open_two_sheets();
  auto sheets = doc.get("LayoutSheets").as_dispatch();
  // Both document interfaces answer the same collection.
  EXPECT_TRUE(Dispatch::same_object(sheets, doc.query("IDrawingDocument").get("LayoutSheets").as_dispatch()));
  ASSERT_EQ(sheets.get("Count").as_i4(), 2);
  auto all = sheets.call("_NewEnum").as_array();
  ASSERT_EQ(all.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    auto s = sheets.call("Item", {i}).as_dispatch();
    // Item and the enumeration must hand out the same object, not two equal ones, since a client
    // may compare identities.
    EXPECT_TRUE(Dispatch::same_object(s, all[static_cast<std::size_t>(i)].as_dispatch()));
    EXPECT_EQ(s.get("Number").as_i4(), i + 1);
    EXPECT_EQ(s.get("Name").as_string(), "Лист " + std::to_string(i + 1));
    EXPECT_EQ(s.get("SheetType").as_i4(), 0);
    EXPECT_TRUE(s.get("Valid").as_bool());
    EXPECT_GT(s.get("Reference").as_i4(), 0);
    auto st = s.get("Stamp").as_dispatch();
    EXPECT_EQ(st.query("IDrawingObject1").get("Id").as_i4(), 2 * (i + 1));  // persistent ids 2 and 4
    // A sheet and its stamp need different references, or a client could take one for the other.
    EXPECT_NE(st.get("Reference").as_i4(), s.get("Reference").as_i4());
    EXPECT_FALSE(st.get("Crossed").as_bool());
    EXPECT_FALSE(st.get("AutoSorted").as_bool());
    EXPECT_TRUE(st.call("Update").as_bool());
  }
  // With two sheets the valid indexes are 0 and 1, so 2 and -1 are the nearest values outside on
  // either side.
  EXPECT_EQ(hresult_of([&] { sheets.call("Item", {2}); }), com::DISP_E_BADINDEX_);
  EXPECT_EQ(hresult_of([&] { sheets.call("Item", {-1}); }), com::DISP_E_BADINDEX_);
  // LayoutName belongs to specification sheets.
  EXPECT_FALSE(sheet(doc, 0).has_member("LayoutName"));

  // Base 1 shifts the numbering of the collection that is already held: Item(1) now answers the
  // first sheet and Item(0) is out of range. This lets client code be tried against a collection
  // that counts from 1.
  k.faults().collection("Вал.cdw", "LayoutSheets").base = 1;
  EXPECT_EQ(sheets.call("Item", {1}).as_dispatch().get("Number").as_i4(), 1);
  EXPECT_EQ(hresult_of([&] { sheets.call("Item", {0}); }), com::DISP_E_BADINDEX_);
  k.faults().collection("Вал.cdw", "LayoutSheets").count_fails = true;
  EXPECT_EQ(hresult_of([&] { sheets.get("Count"); }), com::E_FAIL_);
}

TEST_F(SimSheets, CellsAreReadPerSheet) {
  auto doc = open_two_sheets();
  struct Case {
    int sheet;
    int cell;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {0, 1, "Вал приводной"},
      {0, 2, "АБВГ.123456.001"},
      {0, 9, "ООО «Техмаш»\nг. Тула"},
      {0, 110, "Иванов"},
      {0, 5, ""},
      {0, 7, std::nullopt},
      {1, 2, "АБВГ.123456.001"},
      {1, 7, "2"},
      {1, 1, std::nullopt},
      {1, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto cell = stamp(doc, c.sheet).call("Text", {c.cell});
    EXPECT_EQ(cell_text(cell), c.text) << "sheet " << c.sheet << " cell " << c.cell;
    // The style is checked on cells without text too, so an empty cell such as 5 must still answer
    // a text object carrying style 4.
    if (!cell.is_null()) {
      auto text = std::static_pointer_cast<kompas_sim::TextNode>(kompas_sim::node_of(cell.as_dispatch()));
      EXPECT_EQ(text->style(), 4) << "the form's text style";
    }
  }
  EXPECT_EQ(column_ids(stamp(doc, 0)), kFirstSheetCells);
  EXPECT_EQ(column_ids(stamp(doc, 1)), kFollowingSheetCells);
  // Empty cells stay out of the file.
  EXPECT_TRUE(doc.call("SaveAs", {os::path_text(dir / "copy.cdw")}).as_bool());
  auto saved = nlohmann::json::parse(read_file(dir / "copy.cdw"));
  // The "saves" member is left out of the comparison; the rest must equal the fixture. As the loop
  // above has already asked for the empty cell 5, this also proves that reading a cell does not
  // put it in the file.
  saved.erase("saves");
  EXPECT_EQ(saved, nlohmann::json::parse(read_file(fixture_path("two_sheets.cdw"))));
}

TEST_F(SimSheets, PlaceInsideFramesAnswersTheWorkArea) {
  auto doc = open_two_sheets();
  // The reply is an array of five: a success flag, then the four numbers as doubles. That is why
  // element i + 1 is compared with area[i]. A wrong size leaves only this lambda, and the test
  // goes on.
  auto expect_area = [&](const Variant& reply, std::vector<double> area) {
    const auto& v = reply.as_array();
    ASSERT_EQ(v.size(), 5u);
    EXPECT_TRUE(v[0].as_bool());
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(v[i + 1].type(), com::VarType::r8);
      EXPECT_EQ(v[i + 1].as_r8(), area[i]) << i;
    }
  };
  // The call takes either no arguments or four placeholders, which may be empty or numbers. The
  // second sheet's first and third values lie 250 further on: 20 + 250 = 270 and 205 + 250 = 455.
  expect_area(sheet(doc, 0).call("GetPlaceInsideFrames"), {20.0, 292.0, 205.0, 5.0});
  expect_area(sheet(doc, 1).call("GetPlaceInsideFrames", {Variant(), Variant(), Variant::r8(0.0), Variant()}),
              {270.0, 292.0, 455.0, 5.0});
  EXPECT_EQ(hresult_of([&] {
              sheet(doc, 0).call("GetPlaceInsideFrames", {Variant(), Variant()});
            }),
            com::DISP_E_BADPARAMCOUNT_);
  EXPECT_EQ(hresult_of([&] {
              sheet(doc, 0).call("GetPlaceInsideFrames", {Variant(), "x", Variant(), Variant()});
            }),
            com::DISP_E_TYPEMISMATCH_);
  // The edit goes straight to the model, past the dispatch calls. The reply below must follow it,
  // so an area computed once and kept would fail here.
  k.user().edit(std::static_pointer_cast<kompas_sim::DocumentModel>(kompas_sim::node_of(doc)),
                [](kompas_sim::DocumentModel& d) {
                  kompas_sim::sheets_of(d)->items[1]->work_area = {30.0, 280.0, 200.0, 10.0};
                });
  expect_area(sheet(doc, 1).call("GetPlaceInsideFrames"), {30.0, 280.0, 200.0, 10.0});
}

TEST_F(SimSheets, StyleSwapKeepsTheTextsOfSharedCells) {
  struct Case {
    int sheet;
    std::string library;
    int style;
    std::vector<int> cells;
  };
  const Case cases[] = {
      {0, "graphic.lyt", 2, kFirstSheetCells},
      {1, "graphic.lyt", 4, kFollowingSheetCells},
      {0, "GRAPHIC.LYT", 2, kFirstSheetCells},  // libraries match whatever the letter case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library + " " + std::to_string(c.style));
    auto doc = open_two_sheets();
    std::vector<std::optional<std::string>> before;
    // Texts are read before the swap and compared by position afterwards, so cells without text
    // must stay empty and not turn null.
    for (int id : c.cells) before.push_back(cell_text(stamp(doc, c.sheet).call("Text", {id})));
    auto s = sheet(doc, c.sheet);
    // Neither put applies anything by itself; Update looks at library and style as a pair. The
    // getter later answers the name as it was put, so "GRAPHIC.LYT" is matched without regard to
    // case but keeps its capitals.
    s.put("LayoutLibraryFileName", c.library);
    s.put("LayoutStyleNumber", c.style);
    EXPECT_TRUE(s.call("Update").as_bool());
    EXPECT_EQ(s.get("LayoutLibraryFileName").as_string(), c.library);
    EXPECT_EQ(s.get("LayoutStyleNumber").as_i4(), c.style);
    EXPECT_EQ(column_ids(s.get("Stamp").as_dispatch()), c.cells);
    for (std::size_t i = 0; i < c.cells.size(); ++i)
      EXPECT_EQ(cell_text(stamp(doc, c.sheet).call("Text", {c.cells[i]})), before[i]) << c.cells[i];
    // The other sheet keeps its style, and the swap survives saving.
    EXPECT_EQ(sheet(doc, 1 - c.sheet).get("LayoutStyleNumber").as_i4(), c.sheet == 0 ? 3 : 1);
    auto path = dir / ("swapped" + std::to_string(c.style) + ".cdw");
    EXPECT_TRUE(doc.call("SaveAs", {os::path_text(path)}).as_bool());
    // Closing before reopening makes the checks below read what was written to disk. It also frees
    // the path: two cases use style 2 and save to the same "swapped2.cdw".
    EXPECT_TRUE(doc.call("Close", {0}).as_bool());
    auto again = open(path);
    EXPECT_EQ(sheet(again, c.sheet).get("LayoutStyleNumber").as_i4(), c.style);
    EXPECT_EQ(cell_text(stamp(again, c.sheet).call("Text", {2})), "АБВГ.123456.001");
    EXPECT_TRUE(again.call("Close", {0}).as_bool());
  }
}

TEST_F(SimSheets, SwapToAnUnknownPairIsRefusedAndReverted) {
  struct Case {
    std::string library;
    int style;
  };
  const Case cases[] = {{"graphic.lyt", 9}, {"missing.lyt", 1}, {"", 2}};
  // One document serves all the cases. This works because a refused pair is fully reverted, so the
  // next case again starts from "graphic.lyt" and style 1.
  auto doc = open_two_sheets();
  auto s = sheet(doc, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library + " " + std::to_string(c.style));
    s.put("LayoutLibraryFileName", c.library);
    s.put("LayoutStyleNumber", c.style);
    // The getters answer what was put until Update decides.
    EXPECT_EQ(s.get("LayoutLibraryFileName").as_string(), c.library);
    EXPECT_EQ(s.get("LayoutStyleNumber").as_i4(), c.style);
    // The puts above already count as changes, so the flag is cleared between them and Update.
    // Changed then tells only whether the refused Update marked the document.
    EXPECT_TRUE(doc.query("IKompasDocument1").call("SetChanged", {false}).as_bool());
    // An unknown pair is answered with false, not with an error, and both getters fall back to the
    // applied values.
    EXPECT_FALSE(s.call("Update").as_bool());
    EXPECT_EQ(s.get("LayoutLibraryFileName").as_string(), "graphic.lyt");
    EXPECT_EQ(s.get("LayoutStyleNumber").as_i4(), 1);
    EXPECT_FALSE(doc.get("Changed").as_bool());
    EXPECT_EQ(column_ids(stamp(doc, 0)), kFirstSheetCells);
    EXPECT_EQ(cell_text(stamp(doc, 0).call("Text", {1})), "Вал приводной");
  }
  // A fraction is not a style number.
  EXPECT_EQ(hresult_of([&] { s.put("LayoutStyleNumber", 2.5); }), com::DISP_E_TYPEMISMATCH_);
}

TEST_F(SimSheets, HiddenCellsReturnWithTheirForm) {
  auto doc = open_two_sheets();
  auto s = sheet(doc, 0);
  // Only the style is put; the library stays as it was. Style 3 has just cells 2 and 7, so cell 2
  // carries its text over while the other filled cells are hidden.
  s.put("LayoutStyleNumber", 3);
  ASSERT_TRUE(s.call("Update").as_bool());
  auto st = s.get("Stamp").as_dispatch();
  EXPECT_EQ(column_ids(st), kFollowingSheetCells);
  EXPECT_TRUE(st.call("Text", {1}).is_null());
  EXPECT_EQ(cell_text(st.call("Text", {2})), "АБВГ.123456.001");
  EXPECT_EQ(cell_text(st.call("Text", {7})), "");  // only in the new form: empty

  // Hidden texts are stored and come back after reopening.
  auto path = dir / "hidden.cdw";
  EXPECT_TRUE(doc.call("SaveAs", {os::path_text(path)}).as_bool());
  auto file = nlohmann::json::parse(read_file(path));
  const auto& hidden = file["content"]["sheets"][0]["stamp"]["hidden"];
  EXPECT_EQ(hidden.size(), 4u);  // 1, 3, 9, 110; empty cells leave nothing behind
  // The hidden text keeps its style along with its characters, otherwise the cell would return
  // looking different.
  EXPECT_EQ(hidden["1"]["Style"], 4);
  EXPECT_TRUE(doc.call("Close", {0}).as_bool());

  auto again = open(path);
  auto back = sheet(again, 0);
  EXPECT_TRUE(stamp(again, 0).call("Text", {9}).is_null());
  // The way back leads to style 2, not to the original 1. Hidden texts belong to cell ids, so a
  // different style with the same cells brings them back as well.
  back.put("LayoutStyleNumber", 2);
  ASSERT_TRUE(back.call("Update").as_bool());
  auto returned = back.get("Stamp").as_dispatch();
  EXPECT_EQ(cell_text(returned.call("Text", {1})), "Вал приводной");
  EXPECT_EQ(cell_text(returned.call("Text", {9})), "ООО «Техмаш»\nг. Тула");
  EXPECT_EQ(cell_text(returned.call("Text", {110})), "Иванов");
  EXPECT_EQ(cell_text(returned.call("Text", {2})), "АБВГ.123456.001");
  EXPECT_TRUE(returned.call("Text", {7}).is_null());
  auto text =
      std::static_pointer_cast<kompas_sim::TextNode>(kompas_sim::node_of(returned.call("Text", {1}).as_dispatch()));
  EXPECT_EQ(text->style(), 4);
  // Only the cell that the returning form lacks stays hidden.
  const auto& still_hidden = kompas_sim::sheets_of(model(again))->items[0]->stamp->hidden;
  // Cell 7 came with style 3 and was never given text, yet the live model keeps it here, while the
  // stored file above listed only cells with text.
  ASSERT_EQ(still_hidden.size(), 1u);
  EXPECT_EQ(still_hidden.begin()->first, 7);
}

TEST_F(SimSheets, ChangedFollowsPutsAndAppliedStylesOnly) {
  auto doc = open_two_sheets();
  auto changed_after = [&](const std::function<void(const Dispatch&)>& action) {
    // Clearing the flag first limits the answer to the one action that follows; anything left by
    // an earlier case is wiped.
    EXPECT_TRUE(doc.query("IKompasDocument1").call("SetChanged", {false}).as_bool());
    action(sheet(doc, 0));
    return doc.get("Changed").as_bool();
  };
  struct Case {
    const char* what;
    std::function<void(const Dispatch&)> action;
    bool changed;
  };
  const Case cases[] = {
      {"reads",
       [](const Dispatch& s) {
         s.get("Number");
         s.get("Name");
         s.get("LayoutStyleNumber");
         s.get("LayoutLibraryFileName");
         s.call("GetPlaceInsideFrames");
         auto st = s.get("Stamp").as_dispatch();
         st.call("Text", {1});
         st.call("GetNextColumnId", {0});
         st.get("Reference");
       },
       false},
      {"stamp Update", [](const Dispatch& s) { s.get("Stamp").as_dispatch().call("Update"); }, false},
      {"Update without a new pair", [](const Dispatch& s) { s.call("Update"); }, false},
      {"put of the same value", [](const Dispatch& s) { s.put("LayoutStyleNumber", 1); }, true},
      {"put of the library", [](const Dispatch& s) { s.put("LayoutLibraryFileName", "graphic.lyt"); }, true},
      {"pending pair", [](const Dispatch& s) { s.put("LayoutStyleNumber", 2); }, true},
      {"applying it", [](const Dispatch& s) { s.call("Update"); }, true},
  };
  // The cases share one document and depend on their order. "Update without a new pair" must run
  // before the first put, and "applying it" applies the style 2 that "pending pair" left waiting.
  // A put marks the document even when the value stays the same.
  for (const auto& c : cases) EXPECT_EQ(changed_after(c.action), c.changed) << c.what;
}

TEST_F(SimSheets, StampQuirkHidesTheFirstColumnIdOnly) {
  auto doc = open_two_sheets();
  struct Case {
    std::string selector;
    bool first_quirked;
    bool second_quirked;
  };
  const Case cases[] = {
      {"sheet:2/stamp", false, true},
      {"Вал.cdw#sheet:1/stamp", true, false},
      {"Вал.cdw#4", false, true},  // the stamp by persistent id
      {"other.cdw#sheet:1/stamp", false, false},
      {"sheet:1", false, false},  // names the sheet, not its stamp
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    // Quirks add up, so the previous case must be cleared or its stamp would still be affected.
    k.faults().clear();
    k.faults().stamp_quirk(c.selector);
    for (int i = 0; i < 2; ++i) {
      bool quirked = i == 0 ? c.first_quirked : c.second_quirked;
      auto st = stamp(doc, i);
      // A quirked stamp answers 0 to the opening question, so a walk from 0 takes it for empty.
      // Asking after a known id still works, as does Text. Without the quirk the first id is 1 on
      // the first sheet and 2 on the second, which is 1 + i.
      EXPECT_EQ(st.call("GetNextColumnId", {0}).as_i4(), quirked ? 0 : 1 + i);
      EXPECT_EQ(st.call("GetNextColumnId", {2}).as_i4(), i == 0 ? 3 : 7);
      EXPECT_EQ(cell_text(st.call("Text", {2})), "АБВГ.123456.001");
    }
  }
}

TEST_F(SimSheets, SheetSelectorsNameSheetsStampsAndCells) {
  auto doc = open_two_sheets();
  auto& d = model(doc);
  auto sheets = kompas_sim::sheets_of(d);
  // This refers into the open document's model, so the document has to stay open while the node
  // pointers in the table are used.
  const auto& second = *sheets->items[1];
  struct Case {
    std::string selector;
    const kompas_sim::Node* node;
    bool matches;
  };
  const Case cases[] = {
      {"sheet:2", &second, true},
      {"sheet:2", second.stamp.get(), false},
      {"sheet:2/stamp", second.stamp.get(), true},
      {"sheet:1/stamp", second.stamp.get(), false},
      {"sheet:2/stamp/cell:7", second.stamp->cells.at(7).get(), true},
      {"sheet:2/stamp/cell:2", second.stamp->cells.at(7).get(), false},
      {"Вал.cdw#sheet:2/stamp/cell:7", second.stamp->cells.at(7).get(), true},
      {"sheet:3/stamp", second.stamp.get(), false},
      {"sheet:2/stamps", second.stamp.get(), false},
  };
  // A selector must describe the whole path to a node: "sheet:2" matches the sheet but not its
  // stamp, and a wrong number or a misspelt step such as "stamps" matches nothing.
  for (const auto& c : cases) EXPECT_EQ(kompas_sim::Selector(c.selector).matches(*c.node), c.matches) << c.selector;

  // Faults take these selectors.
  k.faults().fail("IStamp.Text", Access::call, Nth::every(), com::E_FAIL_, "injected", "sheet:1/stamp");
  // The fault names the first sheet's stamp, so the same member on the second sheet must go on
  // answering.
  EXPECT_EQ(hresult_of([&] { stamp(doc, 0).call("Text", {1}); }), com::E_FAIL_);
  EXPECT_EQ(cell_text(stamp(doc, 1).call("Text", {7})), "2");
}

TEST_F(SimSheets, SpecificationHasOneSheetPerPage) {
  auto spc = documents.call("Add", {3, false}).as_dispatch();
  auto sheets = spc.get("LayoutSheets").as_dispatch();
  ASSERT_EQ(sheets.get("Count").as_i4(), 1);
  auto s = sheets.call("Item", {0}).as_dispatch();
  // Asking twice must give the same object, although the specification was only just added and
  // never saved.
  EXPECT_TRUE(Dispatch::same_object(s, sheets.call("Item", {0}).as_dispatch()));
  EXPECT_EQ(s.get("Name").as_string(), "Лист 1");
  EXPECT_EQ(s.get("LayoutName").as_string(), "graphic.lyt");
  EXPECT_EQ(s.get("LayoutStyleNumber").as_i4(), 1);
  // In a specification the style number can be read but not put, and the refusal says that the
  // member is missing. A drawing's sheet accepts the same put.
  EXPECT_EQ(hresult_of([&] { s.put("LayoutStyleNumber", 2); }), com::DISP_E_MEMBERNOTFOUND_);
  EXPECT_GT(s.get("Reference").as_i4(), 0);
  auto st = s.get("Stamp").as_dispatch();
  EXPECT_EQ(cell_text(st.call("Text", {1})), "");
  EXPECT_TRUE(st.call("Text", {3}).is_null());  // not in the specification's first-page form
  EXPECT_EQ(st.call("GetNextColumnId", {0}).as_i4(), 1);
  // The reads above and the refused put must leave a new specification unchanged.
  EXPECT_FALSE(spc.get("Changed").as_bool());
  // Other kinds have no layout sheets.
  EXPECT_TRUE(documents.call("Add", {4, false}).as_dispatch().get("LayoutSheets").is_null());
}
