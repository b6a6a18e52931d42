/*
 * Checks how translated texts are written into the table cells of a drawing, using files built for
 * the simulated KOMPAS. Most tests save a drawing, run the display cache refresh on a second
 * thread, then reopen the file and read the cells back through the API. Others call the cell
 * writer or the geometry comparison directly on an open document, with faults injected to reach
 * the restore path. Together they cover finding a cell by id, text and table geometry, keeping
 * signs, fonts and borders, and leaving the file untouched on refusal.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>

#include "gateway/direct_writer/display_cache.hpp"
#include "gateway/display_cache_support.hpp"
#include "gateway/linked_captions/table_identity.hpp"
#include "helpers/scoped_trace.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/node.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/os/path_rules.hpp"
#include "platform/sim_test_support.hpp"

namespace {

namespace dc = gateway::display_cache;
namespace fs = std::filesystem;
using com::Dispatch;
using com::Variant;
using kompas_sim::Access;
using kompas_sim::Nth;
using kompas_sim::Server;
using kompas_sim::TextBuilder;
using Plain = nlohmann::ordered_json;
using display_cache_test::failure;
using display_cache_test::file_bytes;

// The text form of cell 1 as built in SetUp: the literal "Диаметр ", the sign 12 with its text "20
// мм" written as "@12~20 мм", then the literal " отв.". It has to match that cell exactly, because
// a cell is found by its expected text.
const char* kSignCell = "Диаметр @12~20 мм отв.";

// View 1 holds two 2 x 2 tables whose first cells are equal: a special sign
// between literals (fonts of their own), two plain lines of one format, two
// plain lines of different styles, and a vertical cell with a nested text.
class TableCells : public ::testing::Test {
 protected:
  void SetUp() override {
    Server::instance().reset();
    kompas_sim::DrawingObjectsBuilder drawing;
    drawing.view(1);
    for (double x : {10.0, 100.0}) {
      drawing.table(2, 2, {{"X", x}, {"Y", 20.0}})
          .cell(
              0, 0,
              TextBuilder().lit("Диаметр ").font({{"Height", 5.0}, {"Italic", true}}).special(12, "20 мм").lit(" отв."))
          .cell(0, 1, TextBuilder().lit("Болт").line().lit("Гайка"))
          .cell(1, 0, TextBuilder().lit("Шайба").line().props({{"Style", 2}}).lit("Шплинт"))
          .cell(1, 1, TextBuilder().vertical(TextBuilder().lit("Вертикально")));
    }
    drawing.save(path);
    Server::instance().start_running({});
  }
  void TearDown() override { Server::instance().reset(); }

  // Describes one replacement. The geometry is that of the first table, at X 10; without it the
  // element fits the cell with this id and text in either table.
  static Plain cell(std::int64_t id, const std::string& expected, const std::string& text, bool geometry = true,
                    const std::string& kind = "table_cell") {
    Plain element{{"kind", kind}, {"viewNumber", 1}, {"cellId", id}, {"expectedText", expected}, {"newText", text}};
    if (geometry)
      element["tableGeometry"] = {
          {"rows", 2}, {"columns", 2}, {"position", {{"x", 10.0}, {"y", 20.0}, {"angle", 0.0}}}};
    return element;
  }
  // Fills only the list of table cells and leaves the other three lists empty. A failure on the
  // second thread comes back to the caller, which the refusal test relies on to compare messages.
  void refresh(const Plain& cells) {
    display_cache_test::on_second_thread([&] {
      dc::refresh_cdw_display_cache(path, Plain::array(), cells, Plain::array(), Plain::array(),
                                    kompas_sim::sim_runtime());
    });
  }

  sim_test::TempDir dir;
  fs::path path = dir / "Таблицы.cdw";
};

// The document open on this thread, with the item states of one cell of the first table.
class OpenDrawing {
 public:
  // The COM apartment has to be entered before the first attach, so the API objects are assigned
  // in the body and not in the initializer list.
  explicit OpenDrawing(const fs::path& path) : apartment_(kompas_sim::sim_runtime()) {
    api5 = kompas_sim::sim_runtime().attach("KOMPAS.Application.5");
    auto app = dc::_application7(api5);
    document = app.get("Documents")
                   .as_dispatch()
                   .call("Open", {Variant(os::path_text(path)), Variant(false), Variant(false)})
                   .as_dispatch();
  }
  // Closes the document so that the next refresh or reading finds the file released. An error
  // becomes a test failure here, because an exception must not leave a destructor.
  ~OpenDrawing() {
    try {
      document.call("Close", {Variant::i4(0)});
    } catch (const std::exception&) {
      ADD_FAILURE() << "the drawing did not close";
    }
  }
  // Reads from the first table of view 1. With nested set, it goes on from the cell's outer text
  // to the text held inside its first line, which is where the words of a vertical cell are
  // written.
  Dispatch cell_text(std::int32_t id, bool nested = false) const {
    auto view = document.get("ViewsAndLayersManager")
                    .as_dispatch()
                    .get("Views")
                    .as_dispatch()
                    .call("View", {Variant::i4(1)})
                    .as_dispatch();
    auto table = view.get("DrawingTables").as_dispatch().call("DrawingTable", {Variant::i4(0)}).as_dispatch();
    auto text = table.call("CellById", {Variant::i4(id)}).as_dispatch().get("Text").as_dispatch();
    if (!nested) return text;
    return text.call("TextLine", {Variant::i4(0)}).as_dispatch().get("TextLineData").as_dispatch();
  }
  // Reads the live items on each call, so a list taken before a write can be compared with one
  // taken after it.
  std::vector<Plain> states(std::int32_t id, bool nested = false) const {
    std::vector<Plain> out;
    for (const auto& item : dc::_text_items(cell_text(id, nested))) out.push_back(dc::_api7_text_item_state(item));
    return out;
  }

  Dispatch api5;
  Dispatch document;

 private:
  com::ApartmentScope apartment_;
};

TEST_F(TableCells, WritesTheLiteralPartsOfACellFoundByGeometryAndKeepsItsCommandsAndFonts) {
  display_cache_test::AttachedGateway attached(dir / "out");
  // One refresh covers three ways of writing: literal parts around a sign, a whole text that grows
  // from two lines to three, and a nested text. The sign's text may change from "20 мм" to "20 mm"
  // because its number stays 20.
  refresh(Plain::array({cell(1, kSignCell, "Diameter @12~20 mm holes."), cell(2, "Болт\nГайка", "Bolt\nNut\nWasher"),
                        cell(4, "Вертикально", "Vertical", true, "table_cell_nested")}));
  OpenDrawing drawing(path);
  auto states = drawing.states(1);
  // Fatal, because the checks below index all four items.
  ASSERT_EQ(states.size(), 4u);
  // The single sign takes two items: type 17 carries the sign number 12 and no text, and type 18
  // carries its text. The literals around it have type 0.
  const std::vector<std::pair<std::int64_t, std::string>> items{
      {0, "Diameter "}, {17, ""}, {18, "20 mm"}, {0, " holes."}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(states[i]["ItemType"], items[i].first);
    EXPECT_EQ(states[i]["Str"], items[i].second);
  }
  EXPECT_EQ(states[1]["Number"], 12);
  EXPECT_EQ(states[0]["font"]["Height"], 5.0);
  EXPECT_EQ(states[0]["font"]["Italic"], true);
  EXPECT_EQ(drawing.cell_text(2).get("Str").to_string(), "Bolt\nNut\nWasher");
  EXPECT_EQ(drawing.cell_text(4, true).get("Str").to_string(), "Vertical");
  // The outer text of the vertical cell keeps its old value: the nested write changes only the
  // inner text.
  EXPECT_EQ(drawing.cell_text(4).get("Str").to_string(), "Вертикально");
}

// From finding a cell to its first write, a cell's write reads the cell's
// text and enumerates its lines and items once: the check of the line count,
// the projection and a nested cell's outer marker share one read, and the
// candidate keeps the text it was matched by. (The readback after the write
// reads afresh.)
TEST_F(TableCells, ACellIsReadOnceBeforeItsWrites) {
  display_cache_test::AttachedGateway attached(dir / "out");
  std::mutex mutex;
  bool before_write = false;
  std::set<std::pair<std::uint64_t, std::string>> seen;
  std::vector<std::string> repeats;
  std::int64_t watched = 0;
  // Records reads within a window that opens when a cell is looked up by id and closes at the
  // first put, Clear or Update. Within it, each pair of object and call may occur once; a second
  // occurrence is noted as a repeat. The lock is needed because the refresh makes its calls from
  // another thread.
  test_helpers::ScopedTrace trace(
      Server::instance().running()->calls(), [&](const std::string& key, Access access, std::uint64_t object) {
        std::lock_guard lock(mutex);
        if (key == "ITable.CellById") {  // a cell is looked for
          before_write = true;
          // Each lookup starts afresh, so reads made for an earlier cell or candidate do not count
          // as repeats.
          seen.clear();
        }
        // A write ends the window, which leaves the readback after it out of the count.
        if (access == Access::put || key.ends_with(".Clear") || key.ends_with(".Update")) before_write = false;
        const bool cell_text = access == Access::get && key == "ITableCell.Text";
        const bool enumeration = access == Access::call && key.ends_with("._NewEnum") &&
                                 (key.starts_with("IText") || key.find("TextLine") != std::string::npos);
        if (!before_write || (!cell_text && !enumeration)) return;
        ++watched;
        // The object is part of the pair, so enumerating the items of two different lines is not a
        // repeat.
        if (!seen.emplace(object, key).second) repeats.push_back(key);
      });
  refresh(Plain::array({cell(1, kSignCell, "Diameter @12~20 mm holes."), cell(2, "Болт\nГайка", "Bolt\nNut\nWasher"),
                        cell(4, "Вертикально", "Vertical", true, "table_cell_nested")}));
  // Stopped before the drawing is reopened, so the reads of the checks below are not recorded.
  trace.stop();
  EXPECT_EQ(repeats, std::vector<std::string>{});
  // Without this bound the test would also pass if the trace had seen nothing. Three cells, each
  // with its text, its lines and its items read, give at least 3 x 3 = 9.
  EXPECT_GE(watched, 9) << "the trace saw each cell's text and enumerations";
  OpenDrawing drawing(path);
  EXPECT_EQ(drawing.states(1).front()["Str"], "Diameter ");
  EXPECT_EQ(drawing.cell_text(2).get("Str").to_string(), "Bolt\nNut\nWasher");
  EXPECT_EQ(drawing.cell_text(4, true).get("Str").to_string(), "Vertical");
}

TEST_F(TableCells, RefusesACellThatIsNotFoundOnceOrCannotChangeItsLineCount) {
  const auto before = file_bytes(path);
  struct Case {
    const char* name;
    Plain element;
    std::string message;
  };
  // Cell 1 has the same text in both tables, so without geometry there are 2 matches; asking for
  // it as a nested cell leaves 0. Cell 3 would shrink from two lines of different styles to one,
  // and the last case turns the sign's 20 into 25.
  const std::vector<Case> cases{
      {"equal cells of two tables without geometry", cell(1, kSignCell, "Diameter @12~20 mm holes.", false),
       "Ячейка CellID=1 с expectedText найдена неоднозначно: 2."},
      {"a nested element for a cell that is not nested", cell(1, kSignCell, "x", true, "table_cell_nested"),
       "Ячейка CellID=1 с expectedText найдена неоднозначно: 0."},
      {"lines of different styles", cell(3, "Шайба\nШплинт", "Washer"),
       "CellID=3: исходные строки имеют разное оформление."},
      {"a changed number", cell(1, kSignCell, "Diameter @12~25 mm holes."),
       "Перевод изменяет числовой текст специального знака."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure([&] { refresh(Plain::array({c.element})); }), c.message);
    // Compares the whole file after each refusal, which also ensures that the next case starts
    // from the same drawing.
    EXPECT_EQ(file_bytes(path), before);
  }
}

// Calls the cell writer directly on the open document, so the item states before and after are
// read from the same live cell without saving.
TEST_F(TableCells, ACellWhoseReadbackDiffersIsRestoredAndAFailedRestoreReportsBothFailures) {
  OpenDrawing drawing(path);
  const auto before = drawing.states(1);
  auto& faults = Server::instance().running()->faults();
  // KOMPAS keeps another text than the one written into the first item.
  faults.alter_put(
      "ITextItem.Str",
      [](kompas_sim::DocumentModel&, kompas_sim::Node& item, const Variant&) { item.props["Str"] = "Durchmesser "; },
      Nth(1));
  EXPECT_EQ(failure([&] {
              dc::_apply_table_cell_literal_replacements(
                  drawing.document, Plain::array({cell(1, kSignCell, "Diameter @12~20 mm holes.")}));
            }),
            "CellID=1: readback не подтвердил newText.");
  EXPECT_EQ(drawing.states(1), before);

  // The first fault was used up by its one put, so it is set again for the second run.
  faults.alter_put(
      "ITextItem.Str",
      [](kompas_sim::DocumentModel&, kompas_sim::Node& item, const Variant&) { item.props["Str"] = "Durchmesser "; },
      Nth(1));
  // The restore's own table update is refused as well.
  faults.answer("IDrawingObject.Update", Access::call, Nth(2), Variant(false));
  EXPECT_EQ(
      failure([&] {
        dc::_apply_table_cell_literal_replacements(drawing.document,
                                                   Plain::array({cell(1, kSignCell, "Diameter @12~20 mm holes.")}));
      }),
      "CellID=1: IDrawingTable.Update() вернул FALSE. Исходная ошибка: CellID=1: readback не подтвердил newText.");
}

TEST_F(TableCells, AFailureInAnyCallLeavesTheFileAsItWasOrWritesItWhole) {
  display_cache_test::expect_whole_or_nothing(
      path, [&] { refresh(Plain::array({cell(1, kSignCell, "Diameter @12~20 mm holes.")})); });
}

// Complements the test above: cell 2 changes its line count and is written as a whole text, and
// cell 4 goes through its nested text, neither of which the sign cell reaches.
TEST_F(TableCells, AFailureInAnyCallOfAWholeTextOrNestedWriteLeavesTheFileAsItWasOrWritesItWhole) {
  display_cache_test::expect_whole_or_nothing(path, [&] {
    refresh(Plain::array(
        {cell(2, "Болт\nГайка", "Bolt\nNut\nWasher"), cell(4, "Вертикально", "Vertical", true, "table_cell_nested")}));
  });
}

// A table whose header cell is merged over two columns, with its own format
// and borders, above two plain cells.
TEST(TableCellsMerged, AMergedCellIsWrittenOnceByAnyIdItCoversAndTheGridKeepsItsFormatsAndBorders) {
  Server::instance().reset();
  sim_test::TempDir dir;
  const auto path = dir / "Объединённая.cdw";
  kompas_sim::DrawingObjectsBuilder drawing;
  drawing.view(1).table(2, 2, {{"X", 10.0}, {"Y", 20.0}});
  // The header spans one row and two columns, so it covers ids 1 and 2 and the cells below it are
  // 3 and 4. Its width of 60 is the sum of the two columns of 30.
  drawing.cell(0, 0, TextBuilder().lit("Наименование изделия"), 1, 2)
      .cell_format({{"Width", 60.0}, {"Height", 8.0}})
      .cell_boundary(1, {{"LineStyle", 2}})
      .cell_boundary(3, {{"LineVisible", false}});
  drawing.cell(1, 0, TextBuilder().lit("Вал")).cell_format({{"Width", 30.0}, {"Height", 8.0}});
  drawing.cell(1, 1, TextBuilder().lit("Ось")).cell_format({{"Width", 30.0}, {"Height", 8.0}});
  drawing.save(path);
  Server::instance().start_running({});

  // The grid as the direct reader sees it: per position the cell id, format and borders.
  auto grid = [&] {
    // Opened for each reading and closed when the lambda returns, so the grid comes from the saved
    // file and the document is not held open during a refresh.
    OpenDrawing open(path);
    auto table = open.document.get("ViewsAndLayersManager")
                     .as_dispatch()
                     .get("Views")
                     .as_dispatch()
                     .call("View", {Variant::i4(1)})
                     .as_dispatch()
                     .get("DrawingTables")
                     .as_dispatch()
                     .call("DrawingTable", {Variant::i4(0)})
                     .as_dispatch();
    Plain positions = Plain::array();
    for (int r = 0; r < 2; ++r) {
      for (int c = 0; c < 2; ++c) {
        // A range that starts and ends at the same position, which gives the format and borders
        // there.
        auto range =
            table.call("Range", {Variant::i4(r), Variant::i4(c), Variant::i4(r), Variant::i4(c)}).as_dispatch();
        auto format = range.get("CellsFormat").as_dispatch();
        Plain position{
            {"cell", table.call("Cell", {Variant::i4(r), Variant::i4(c)}).as_dispatch().get("CellID").as_i4()},
            {"width", format.get("Width").as_r8()},
            {"height", format.get("Height").as_r8()}};
        // Adds the four borders as pairs of visibility and line style; the first push turns the
        // missing key into an array.
        for (int i = 0; i < 4; ++i) {
          auto border = range.call("CellsBoundaries", {Variant::i4(i)}).as_dispatch();
          position["borders"].push_back({border.get("LineVisible").as_bool(), border.get("LineStyle").as_i4()});
        }
        positions.push_back(position);
      }
    }
    return positions;
  };
  const auto before = grid();
  // Index 1 is row 0, column 1 (0 x 2 + 1). Being covered by the merged header, it reports cell 1
  // and the full width of 60.
  EXPECT_EQ(before[1]["cell"], 1);
  EXPECT_EQ(before[1]["width"], 60.0);
  EXPECT_EQ(before[0]["borders"][1], Plain::array({true, 2}));

  // The order matters: the first pass writes through id 2, and the second expects the "Part name"
  // it left and writes through id 1. There is only one table, so no geometry is needed.
  for (const auto& [id, expected, text] : std::vector<std::tuple<int, std::string, std::string>>{
           {2, "Наименование изделия", "Part name"}, {1, "Part name", "Item name"}}) {
    SCOPED_TRACE(id);
    Plain element{
        {"kind", "table_cell"}, {"viewNumber", 1}, {"cellId", id}, {"expectedText", expected}, {"newText", text}};
    display_cache_test::on_second_thread([&] {
      dc::refresh_cdw_display_cache(path, Plain::array(), Plain::array({element}), Plain::array(), Plain::array(),
                                    kompas_sim::sim_runtime());
    });
    // Lives for one pass of the loop, so the drawing is closed again before the next refresh. Both
    // covered ids must show the new text, and the cell below must keep its own.
    OpenDrawing open(path);
    EXPECT_EQ(open.cell_text(1).get("Str").to_string(), text);
    EXPECT_EQ(open.cell_text(2).get("Str").to_string(), text);
    EXPECT_EQ(open.cell_text(3).get("Str").to_string(), "Вал");
  }
  // Compared after both writes, so a changed width, height, border or cell id at any of the four
  // positions fails here.
  EXPECT_EQ(grid(), before);
  Server::instance().reset();
}

TEST(TableGeometry, MatchesWithinOneTenMillionth) {
  sim_test::SimFixture sim;
  sim_test::TempDir dir;
  kompas_sim::DrawingObjectsBuilder drawing;
  drawing.view(1).table(2, 3, {{"X", 10.0}, {"Y", 20.0}, {"Angle", 90.0}});
  drawing.save(dir / "t.cdw");
  Server::instance().start_running({}).user().open(dir / "t.cdw");
  auto app = dc::_application7(sim.runtime().attach("KOMPAS.Application.5"));
  auto document = app.get("ActiveDocument").as_dispatch();
  auto view = document.get("ViewsAndLayersManager")
                  .as_dispatch()
                  .get("Views")
                  .as_dispatch()
                  .call("View", {Variant::i4(1)})
                  .as_dispatch();
  auto table = view.get("DrawingTables").as_dispatch().call("DrawingTable", {Variant::i4(0)}).as_dispatch();
  // The defaults describe the drawn table, so each case departs from it in one respect. The angle
  // is a plain value so that null can be passed.
  auto geometry = [](double x, Plain angle = 90.0) {
    return Plain{{"rows", 2}, {"columns", 3}, {"position", {{"x", x}, {"y", 20.0}, {"angle", angle}}}};
  };
  auto other_grid = geometry(10.0);
  other_grid["rows"] = 3;
  struct Case {
    const char* name;
    Plain expected;
    bool matches;
  };
  // With a tolerance of 1e-7, an X of 10 + 1e-8 still matches and 10 + 1e-6 does not. A null angle
  // or a position of the wrong type must answer false and not throw.
  const Case cases[] = {
      {"within one ten-millionth", geometry(10.0 + 1e-8), true},
      {"beyond one ten-millionth", geometry(10.0 + 1e-6), false},
      {"an angle that is null", geometry(10.0, nullptr), false},
      {"another grid", other_grid, false},
      {"a position that is not a map", Plain{{"rows", 2}, {"columns", 3}, {"position", 1}}, false},
  };
  // The geometry as one read found it answers as the live table does.
  const gateway::table_identity::TableGeometry read{2, 3, 10.0, 20.0, 90.0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gateway::table_identity::table_geometry_matches(table, table, c.expected), c.matches);
    EXPECT_EQ(gateway::table_identity::table_geometry_matches(read, c.expected), c.matches);
  }
}

}  // namespace
