/*
 * Checks what a range of drawing-table cells answers through the simulated KOMPAS automation
 * objects. The fixture builds a small drawing, saves it, keeps the same content as JSON and opens
 * the saved file through the application object, so the tests read a table that has been through
 * the file. Ranges are asked for a cell format and for numbered borders, and an empty value means
 * that the covered cells disagree. Further tests cover refused calls, fault injection with call
 * counts, and loading of files with malformed borders. Ranges work only while their document is
 * open.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/com/com_error.hpp"
#include "platform/kompas_sim/annotation_builder.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "sim_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using com::Dispatch;
using com::Variant;
using kompas_sim::Access;
using kompas_sim::Nth;
using kompas_sim::Server;
using kompas_sim::TextBuilder;
using sim_test::hresult_of;
using json = nlohmann::json;

// A 3 x 3 table: (0, 0) with its own format and left border; (0, 1) merged
// over (0, 2) with a hidden top border; row 1 of equal heights, (1, 2) with
// its own right border; row 2 empty.
class SimTableRanges : public ::testing::Test, public sim_test::SimFixture {
 protected:
  // The instance must be running before the runtime attaches to it, and the drawing must be saved
  // before it can be opened.
  void SetUp() override {
    k = &Server::instance().start_running({});
    kompas_sim::DrawingObjectsBuilder drawing;
    drawing.view(1).table(3, 3);
    table_id = drawing.id();
    // Formats and borders go to the cell added last, so each chain has to follow its own cell
    // call. Border 0 is the left one, 1 the top and 2 the right.
    drawing.cell(0, 0, TextBuilder().lit("Обозначение"))
        .cell_format({{"Width", 20.0}, {"Height", 8.0}, {"TextStyle", 3}})
        .cell_boundary(0, {{"LineStyle", 2}});
    // The trailing 1, 2 is the span: one row and two columns, which covers position (0, 2).
    drawing.cell(0, 1, TextBuilder().lit("Наименование"), 1, 2)
        .cell_format({{"Width", 40.0}, {"Height", 8.0}, {"TextStyle", 3}})
        .cell_boundary(1, {{"LineVisible", false}});
    // These cells set no Width, so a range over them reads 0.0 for it.
    for (int column = 0; column < 3; ++column)
      drawing.cell(1, column, TextBuilder().lit("x")).cell_format({{"Height", 10.0}});
    // The loop ended on column 2, so this border belongs to cell (1, 2).
    drawing.cell_boundary(2, {{"LineStyle", 3}});
    drawing.save(path);
    // This JSON is the expected content for the save test and the base for its damaged copies.
    file = drawing.to_json();
    auto api5 = runtime().attach("KOMPAS.Application.5");
    document = api5.call("ksGetApplication7")
                   .as_dispatch()
                   .get("Documents")
                   .as_dispatch()
                   .call("Open", {Variant(path.string()), Variant(false), Variant(false)})
                   .as_dispatch();
    table = document.get("ViewsAndLayersManager")
                .as_dispatch()
                .get("Views")
                .as_dispatch()
                .call("View", {Variant::i4(1)})
                .as_dispatch()
                .get("DrawingTables")
                .as_dispatch()
                .call("DrawingTable", {Variant::i4(0)})
                .as_dispatch();
  }
  // Both corners are inclusive and give the row before the column, so (0, 0, 0, 2) is the whole
  // first row.
  Dispatch range(int r1, int c1, int r2, int c2) const {
    return table.call("Range", {Variant::i4(r1), Variant::i4(c1), Variant::i4(r2), Variant::i4(c2)}).as_dispatch();
  }
  // Each call reads CellsFormat once and then one member of it; the call counts and fault
  // positions below depend on that.
  static Variant format(const Dispatch& range, const char* member) {
    return range.get("CellsFormat").as_dispatch().get(member);
  }
  // Makes one CellsBoundaries call and one member read, with nothing cached between calls.
  static Variant border(const Dispatch& range, int index, const char* member) {
    return range.call("CellsBoundaries", {Variant::i4(index)}).as_dispatch().get(member);
  }

  kompas_sim::Instance* k = nullptr;
  sim_test::TempDir dir;
  // dir has to be declared before path, because members are initialised in declaration order and
  // path is built from dir.
  fs::path path = dir / "Таблица.cdw";
  json file;
  std::int64_t table_id = 0;
  // As members these handles are destroyed before the SimFixture base resets the server and
  // releases the runtime.
  Dispatch document, table;
};

// Shared values come back as they are, differing ones as an empty Variant. In the first row the
// widths 20 and 40 differ, so Width is empty, while both heights are 8. An outer border is judged
// only by the cells along that edge: the left style of the first row is 2, from (0, 0) alone.
TEST_F(SimTableRanges, ARangeShowsWhatItsCellsShareAndTakesMergedCellsWhole) {
  struct Case {
    const char* name;
    int r1, c1, r2, c2;
    // Expected answers: left_style is LineStyle of border 0, top_visible is LineVisible of border
    // 1, and a default Variant stands for cells that differ.
    Variant width, height, left_style, top_visible;
  };
  const std::vector<Case> cases{
      {"one cell", 0, 0, 0, 0, Variant(20.0), Variant(8.0), Variant::i4(2), Variant(true)},
      // A position inside the merged cell stands for the whole merged cell.
      {"a position of a merged cell", 0, 2, 0, 2, Variant(40.0), Variant(8.0), Variant::i4(1), Variant(false)},
      {"the first row", 0, 0, 0, 2, Variant(), Variant(8.0), Variant::i4(2), Variant()},
      {"the second row", 1, 0, 1, 2, Variant(0.0), Variant(10.0), Variant::i4(1), Variant(true)},
      {"the first column", 0, 0, 2, 0, Variant(), Variant(), Variant(), Variant(true)},
      // Column 1 is widened to column 2 by the merged cell on top.
      {"a column cut by the merged cell", 0, 1, 2, 1, Variant(), Variant(), Variant::i4(1), Variant(false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = range(c.r1, c.c1, c.r2, c.c2);
    EXPECT_EQ(format(r, "Width"), c.width);
    EXPECT_EQ(format(r, "Height"), c.height);
    EXPECT_EQ(border(r, 0, "LineStyle"), c.left_style);
    EXPECT_EQ(border(r, 1, "LineVisible"), c.top_visible);
  }
  // A range that cuts the merged cell reaches to its last column: its right
  // border is that of column 2.
  EXPECT_EQ(border(range(1, 2, 1, 2), 2, "LineStyle"), Variant::i4(3));
  // Widened to column 2, the right edge consists of the merged cell with default style 1 and cell
  // (1, 2) with style 3, so the answer is empty. The next range stays in row 1, does not touch the
  // merged cell and keeps column 1 as its edge.
  EXPECT_EQ(border(range(0, 1, 1, 1), 2, "LineStyle"), Variant());
  EXPECT_EQ(border(range(1, 1, 1, 1), 2, "LineStyle"), Variant::i4(1));
  // Members no cell sets answer their defaults; the other borders too.
  auto whole = range(0, 0, 2, 2);
  EXPECT_EQ(format(whole, "ReadOnly"), Variant(false));
  EXPECT_EQ(format(whole, "HFormat"), Variant::i4(0));
  EXPECT_EQ(border(whole, 3, "LineVisible"), Variant(true));
  EXPECT_EQ(border(whole, 3, "LineStyle"), Variant::i4(1));
  // Both cells of the first row set TextStyle 3, so it is shared although their widths differ.
  EXPECT_EQ(format(range(0, 0, 0, 2), "TextStyle"), Variant::i4(3));
  // A cell answers its own format as before.
  EXPECT_EQ(table.call("CellById", {Variant::i4(3)}).as_dispatch().get("Width"), Variant(40.0));
}

// The error code tells the reasons apart: a corner outside the table is a bad index, corners
// inside it but in the wrong order are an invalid argument, and missing corners are a bad
// parameter count.
TEST_F(SimTableRanges, RefusesCornersOutsideOrReversedBordersThatDoNotExistAndPuts) {
  // Rows run from 0 to 2, so row 3 is the first one outside.
  EXPECT_EQ(hresult_of([&] { range(0, 0, 3, 0); }), com::DISP_E_BADINDEX_);
  EXPECT_EQ(hresult_of([&] { range(-1, 0, 0, 0); }), com::DISP_E_BADINDEX_);
  EXPECT_EQ(hresult_of([&] { range(1, 0, 0, 0); }), com::E_INVALIDARG_);
  EXPECT_EQ(hresult_of([&] { range(0, 2, 0, 1); }), com::E_INVALIDARG_);
  EXPECT_EQ(hresult_of([&] { table.call("Range", {Variant::i4(0), Variant::i4(0)}); }), com::DISP_E_BADPARAMCOUNT_);
  auto r = range(0, 0, 0, 0);
  EXPECT_EQ(hresult_of([&] { r.call("CellsBoundaries", {Variant::i4(4)}); }), com::DISP_E_BADINDEX_);
  EXPECT_EQ(hresult_of([&] { r.get("CellsFormat").as_dispatch().put("Width", Variant(1.0)); }),
            com::DISP_E_MEMBERNOTFOUND_);
  // left and r are kept on purpose: they are used again after the document is closed.
  auto left = r.call("CellsBoundaries", {Variant::i4(0)}).as_dispatch();
  EXPECT_EQ(hresult_of([&] { left.put("LineStyle", Variant::i4(3)); }), com::DISP_E_MEMBERNOTFOUND_);
  // Neither the reads nor the refused writes above may mark the document as changed.
  EXPECT_FALSE(document.get("Changed").as_bool());
  // A tolerance frame is a table without ranges.
  kompas_sim::AnnotationBuilder frame(file);
  frame.view(1).tolerance(2, 2);
  // The frame goes into a file of its own, so the fixture's document stays open for the checks at
  // the end.
  frame.save(dir / "frame.cdw");
  auto frame_table = runtime()
                         .attach("KOMPAS.Application.5")
                         .call("ksGetApplication7")
                         .as_dispatch()
                         .get("Documents")
                         .as_dispatch()
                         .call("Open", {Variant((dir / "frame.cdw").string()), Variant(false), Variant(false)})
                         .as_dispatch()
                         .get("ViewsAndLayersManager")
                         .as_dispatch()
                         .get("Views")
                         .as_dispatch()
                         .call("View", {Variant::i4(1)})
                         .as_dispatch()
                         .get("Tolerances")
                         .as_dispatch()
                         .call("Tolerance", {Variant::i4(0)})
                         .as_dispatch()
                         .get("Table")
                         .as_dispatch();
  // Reading RowsCount first shows that the frame's table is reachable, so the failure below
  // concerns the name Range alone.
  EXPECT_EQ(frame_table.get("RowsCount").as_i4(), 2);
  EXPECT_EQ(hresult_of([&] {
              frame_table.call("Range", {Variant::i4(0), Variant::i4(0), Variant::i4(0), Variant::i4(0)});
            }),
            com::DISP_E_UNKNOWNNAME_);
  // Ranges belong to their document: once it is closed they are disconnected.
  document.call("Close", {Variant::i4(0)});
  EXPECT_EQ(hresult_of([&] { left.get("LineStyle"); }), com::RPC_E_DISCONNECTED_);
  EXPECT_EQ(hresult_of([&] { r.get("CellsFormat"); }), com::RPC_E_DISCONNECTED_);
}

// A fault set for a table also hits the range, format and border objects obtained from it, because
// they answer to the table's selector.
TEST_F(SimTableRanges, CallsAreCountedAndFaultsSelectARangeByItsTable) {
  // The selector is the file name and the object id joined by "#"; the folder is not part of it.
  const std::string selector = path.filename().string() + "#" + std::to_string(table_id);
  k->faults().fail("ITableRange.CellsFormat", Access::get, Nth(2), com::E_FAIL_, "injected failure", selector);
  k->faults().fail("ICellBoundaries.LineStyle", Access::get, Nth(1), com::E_FAIL_, "injected failure", selector);
  auto r = range(0, 0, 0, 0);
  EXPECT_NO_THROW(format(r, "Width"));
  // This is the second CellsFormat read, so it fails before Width is reached. That is why Width is
  // counted once below and CellsFormat twice.
  EXPECT_EQ(hresult_of([&] { format(r, "Width"); }), com::E_FAIL_);
  EXPECT_EQ(hresult_of([&] { border(r, 2, "LineStyle"); }), com::E_FAIL_);
  // The fault was set for the first read only, so the same read now succeeds with the default
  // style.
  EXPECT_EQ(border(r, 2, "LineStyle"), Variant::i4(1));
  EXPECT_EQ(k->calls().count("ITable.Range", Access::call), 1);
  EXPECT_EQ(k->calls().count("ITableRange.CellsFormat", Access::get), 2);
  EXPECT_EQ(k->calls().count("ITableRange.CellsBoundaries", Access::call), 2);
  // A call that fails through an injected fault is counted too: one failed and one succeeded.
  EXPECT_EQ(k->calls().count("ICellBoundaries.LineStyle", Access::get), 2);
  EXPECT_EQ(k->calls().count("ICellFormat.Width", Access::get), 1);
  // A selector of another object leaves the range alone.
  k->faults().fail("ITable.Range", Access::call, Nth::every(), com::E_FAIL_, "injected failure", "other.cdw#1");
  EXPECT_NO_THROW(range(0, 0, 0, 0));
}

TEST_F(SimTableRanges, BordersAreStoredWithTheirCellAndCheckedOnLoad) {
  ASSERT_EQ(document.call("Save"), Variant(true));
  std::ifstream in(path, std::ios::binary);
  auto saved = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  const auto& cells = file["content"]["views"][1]["tables"][0]["cells"];
  EXPECT_EQ(saved["content"]["views"][1]["tables"][0]["cells"], cells);
  // Borders are keyed by their index as a string, and only borders and members that were set are
  // stored.
  EXPECT_EQ(cells[0]["boundaries"], (json{{"0", {{"LineStyle", 2}}}}));

  auto apps = runtime().attach("KOMPAS.Application.5").call("ksGetApplication7").as_dispatch();
  struct Case {
    const char* name;
    json boundaries;
  };
  // Each entry breaks one rule. The value 2.0 is refused for its JSON type, although it equals a
  // whole number.
  const std::vector<Case> refused{
      {"a fifth border", {{"4", {{"LineStyle", 2}}}}},
      {"an unknown member", {{"0", {{"LineColor", 2}}}}},
      {"a style that is no integer", {{"0", {{"LineStyle", 2.0}}}}},
      {"a border that is no object", {{"0", true}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // A copy per case keeps the damage of one case out of the next.
    auto bad = file;
    bad["content"]["views"][1]["tables"][0]["cells"][0]["boundaries"] = c.boundaries;
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before Open reads it.
    std::ofstream(dir / "bad.cdw", std::ios::binary) << kompas_sim::canonical_text(bad);
    // A file that fails to load makes Open return null instead of raising an error.
    EXPECT_TRUE(apps.get("Documents")
                    .as_dispatch()
                    .call("Open", {Variant((dir / "bad.cdw").string()), Variant(false), Variant(false)})
                    .is_null());
  }
  kompas_sim::DrawingObjectsBuilder builder;
  builder.view(1).table(1, 1);
  // There is no cell yet for the border to belong to; the empty cell added next gives the later
  // calls one.
  EXPECT_THROW(builder.cell_boundary(0, {{"LineStyle", 2}}), std::invalid_argument);
  builder.cell(0, 0, TextBuilder());
  EXPECT_THROW(builder.cell_boundary(4, {{"LineStyle", 2}}), std::invalid_argument);
  EXPECT_THROW(builder.cell_boundary(0, {{"LineStyle", true}}), std::invalid_argument);
  EXPECT_THROW(builder.cell_format({{"Colour", 1}}), std::invalid_argument);
}

}  // namespace
