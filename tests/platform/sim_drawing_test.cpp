/*
 * Drives simulated drawings through late-bound calls and compares what comes back with the values
 * their builders put in. A test usually copies a fixture into a temporary directory, opens it
 * through the application object and walks from document to view to text or table by index. The
 * same instance is reached two ways: dispatch calls act on the document as a client would, while k
 * sets faults and reads call counts or the changed flag directly. Expected numbers therefore
 * depend on the fixture builders and must move together with them.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/com/com_error.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/drawing_objects.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/handle.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "sim_drawing_fixtures.hpp"
#include "sim_test_support.hpp"

using com::ComError;
using com::Dispatch;
using com::Variant;
using kompas_sim::Access;
using kompas_sim::Server;

namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as stored, which the byte comparisons rely on. A file that cannot
// be opened gives an empty string, so the caller's comparison fails instead of this function
// throwing.
std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

using test_helpers::hresult_of;

// Each test gets a running instance with both entry points attached: kompas for the ks-style calls
// and app for the Documents tree.
class SimDrawing : public ::testing::Test, public sim_test::SimFixture {
 protected:
  // The instance is started in the initialiser list, so it is already running when the body
  // attaches to it by name.
  SimDrawing() : k(Server::instance().start_running()) {
    kompas = runtime().attach("KOMPAS.Application.5");
    app = kompas.call("ksGetApplication7").as_dispatch();
  }
  // Works on a copy, so puts and saves in a test cannot alter the shared fixture. The file name is
  // kept, because a fault such as tt_wrap is addressed by it. A failed open is reported with the
  // fixture name.
  Dispatch open(const std::string& fixture) {
    auto path = dir / fixture;
    fs::copy_file(sim_test::drawing_fixture_path(fixture), path, fs::copy_options::overwrite_existing);
    auto doc = app.get("Documents").as_dispatch().call("Open", {path.string(), false, false});
    EXPECT_TRUE(doc.is_dispatch()) << fixture;
    return doc.as_dispatch();
  }
  static Dispatch views(const Dispatch& doc) {
    return doc.get("ViewsAndLayersManager").as_dispatch().get("Views").as_dispatch();
  }
  // Index 0 is the system view, so in these fixtures the index equals the number given to the
  // builder's view().
  static Dispatch view(const Dispatch& doc, int index) { return views(doc).call("View", {index}).as_dispatch(); }
  // Texts count from 0 in the order the builder added them: in view 1 of drawing_texts.cdw, 0 is
  // the caption, 1 the two-line text and 2 the one without gabarit.
  static Dispatch text(const Dispatch& v, int index) {
    return v.get("DrawingTexts").as_dispatch().call("DrawingText", {index}).as_dispatch();
  }
  static Dispatch table(const Dispatch& v, int index) {
    return v.get("DrawingTables").as_dispatch().call("DrawingTable", {index}).as_dispatch();
  }
  // Returns left, bottom, right, top in the order the fixtures store them. An empty vector means
  // the call did not return 1, which keeps an unknown reference apart from a known object whose
  // rectangle is all zeros. The lookup goes through the active document, so one must be open.
  static std::vector<double> gabarit(const Dispatch& kompas, int reference) {
    auto rect = kompas.call("GetParamStruct", {15}).as_dispatch();
    auto d2 = kompas.call("ActiveDocument2D").as_dispatch();
    if (d2.call("ksGetObjGabaritRect", {reference, rect}).as_i4() != 1) return {};
    auto bot = rect.call("GetpBot").as_dispatch(), top = rect.call("GetpTop").as_dispatch();
    return {bot.get("x").as_r8(), bot.get("y").as_r8(), top.get("x").as_r8(), top.get("y").as_r8()};
  }

  // A reference to the instance start_running() returned, not a copy, so faults set here affect
  // the calls made through kompas and app.
  kompas_sim::Instance& k;
  Dispatch kompas;
  Dispatch app;
  sim_test::TempDir dir;
};

}  // namespace

TEST_F(SimDrawing, FixturesAreCanonicalAndMatchTheirBuilders) {
  struct Case {
    std::string name;
    kompas_sim::DrawingObjectsBuilder builder;
    kompas_sim::DocKind kind;
  };
  // The document kind is passed along with each file because from_json takes it as an argument.
  for (const auto& c :
       {Case{"drawing_texts.cdw", sim_test::drawing_texts_fixture(), kompas_sim::DocKind::drawing},
        Case{"fragment_texts.frw", sim_test::fragment_texts_fixture(), kompas_sim::DocKind::fragment}}) {
    std::string bytes = read_file(sim_test::drawing_fixture_path(c.name));
    // Compares whole files, so key order and spacing count as well as values; a change to a
    // builder or to the writer needs the fixture regenerated.
    EXPECT_EQ(bytes, c.builder.to_file_text()) << c.name;
    // The second check goes from file to model and back to text, so a member the model dropped or
    // added while loading would show up here.
    auto document = kompas_sim::DocumentModel::from_json(&k, nlohmann::json::parse(bytes), c.kind);
    EXPECT_EQ(document->to_file_text(), bytes) << c.name;
  }
}

TEST_F(SimDrawing, BuilderRefusesWhatTheModelCannotHold) {
  kompas_sim::DrawingObjectsBuilder b;
  // The trailing 1, 2 are the row and column span: the cell at (0, 0) also covers (0, 1), while
  // row 1 stays free.
  b.view(1).table(2, 2).cell(0, 0, kompas_sim::TextBuilder().lit("a"), 1, 2);
  EXPECT_THROW(b.cell(0, 1, kompas_sim::TextBuilder().lit("b")), std::invalid_argument);  // over the merged cell
  EXPECT_THROW(b.cell(2, 0, kompas_sim::TextBuilder().lit("c")), std::invalid_argument);  // outside
  // Nothing in this builder has the id 999, so there is no text to serve as the caption.
  EXPECT_THROW(b.designation(999), std::invalid_argument);
  kompas_sim::DrawingObjectsBuilder f(kompas_sim::DrawingObjectsBuilder::fragment());
  EXPECT_THROW(f.spec_rough({}), std::invalid_argument);
}

TEST_F(SimDrawing, ViewsTextsAndTheirGeometry) {
  auto doc = open("drawing_texts.cdw");
  // Three views: the system view at index 0 and the two the fixture adds. An assertion stops here
  // because the lines below index into them.
  ASSERT_EQ(views(doc).get("Count").as_i4(), 3);
  auto system = view(doc, 0), front = view(doc, 1);
  EXPECT_EQ(system.get("Name").as_string(), "Системный вид");
  EXPECT_EQ(system.get("Number").as_i4(), 0);
  EXPECT_EQ(front.get("Name").as_string(), "Вид спереди");
  EXPECT_EQ(front.get("Type").as_i4(), 1);
  // Three texts and one table.
  EXPECT_EQ(front.get("ObjectCount").as_i4(), 4);
  EXPECT_GT(front.get("Reference").as_i4(), 0);
  // With three views the last index is 2; an index past the end raises an error instead of
  // returning null.
  EXPECT_EQ(hresult_of([&] { views(doc).call("View", {3}); }), com::DISP_E_BADINDEX_);

  // View to sheet: X + s·x, Y + s·y at angle 0, and back.
  auto to_sheet = front.query("IView1").call("TransformPointToSheet", {10.0, -4.0}).as_array();
  // Element 0 is the success flag and the coordinates follow. With the view at (60, 150) and scale
  // 0.5, x is 60 + 0.5·10 = 65 and y is 150 + 0.5·(−4) = 148.
  EXPECT_TRUE(to_sheet[0].as_bool());
  EXPECT_DOUBLE_EQ(to_sheet[1].as_r8(), 65.0);
  EXPECT_DOUBLE_EQ(to_sheet[2].as_r8(), 148.0);
  auto back = front.call("TransformPointFromSheet", {65.0, 148.0}).as_array();
  EXPECT_DOUBLE_EQ(back[1].as_r8(), 10.0);
  EXPECT_DOUBLE_EQ(back[2].as_r8(), -4.0);

  // A free text is its own IText; Height sums the tallest font of each line.
  auto plain = text(front, 1);
  EXPECT_EQ(Dispatch::same_object(plain.query("IText"), plain), true);
  EXPECT_EQ(plain.get("Str").as_string(), "Острые кромки\nпритупить");
  // The first line has height 5 and the second was given font height 7, so 5 + 7 = 12.
  EXPECT_DOUBLE_EQ(plain.get("Height").as_r8(), 12.0);
  // The widest line decides: 13 characters of height 5 give 32.5, while the 9 characters of height
  // 7 would give 31.5 at the same factor.
  EXPECT_DOUBLE_EQ(plain.get("Width").as_r8(), 13 * 5.0 * 0.5);  // "Острые кромки", style 1
  // Height is computed from the lines, so a put finds no such member to write.
  EXPECT_EQ(hresult_of([&] { plain.put("Height", 3.0); }), com::DISP_E_MEMBERNOTFOUND_);
  EXPECT_EQ(plain.get("DrawingObjectType").as_i4(), kompas_sim::kDrawingTextObjectType);
  EXPECT_EQ(plain.get("Type").as_i4(), 10000 + kompas_sim::kDrawingTextObjectType);
  EXPECT_EQ(plain.get("Id").as_i4(), 8);

  // Gabarits: stored, zeros when none, 0 for an unknown reference.
  EXPECT_EQ(gabarit(kompas, plain.get("Reference").as_i4()), (std::vector<double>{40.0, 120.0, 80.0, 131.0}));
  // A text without gabarit still counts as found: the call returns 1 and fills in zeros, so the
  // return value alone does not tell a caller that the rectangle is missing.
  EXPECT_EQ(gabarit(kompas, text(front, 2).get("Reference").as_i4()), (std::vector<double>{0.0, 0.0, 0.0, 0.0}));
  EXPECT_TRUE(gabarit(kompas, 999999).empty());

  // The caption is the designation's drawing text; the other views have none.
  auto designation = front.query("IViewDesignation");
  ASSERT_TRUE(designation);
  EXPECT_TRUE(Dispatch::same_object(designation.get("DrawingText").as_dispatch(), text(front, 0)));
  EXPECT_TRUE(designation.get("ShowName").as_bool());
  // Querying an interface the object lacks gives an empty Dispatch, not an error.
  EXPECT_FALSE(view(doc, 2).query("IViewDesignation"));
  // The caption's first item is the name link the builder aimed at view 1, so its link object must
  // lead back to that view.
  auto link = text(front, 0).get("TextLines").as_array()[0].as_dispatch().call("TextItem", {0}).as_dispatch();
  auto param = link.query("IHypertextReferenceParam");
  EXPECT_EQ(param.get("LinkObject").as_dispatch().get("Reference").as_i4(), front.get("Reference").as_i4());
  // Neither the reads above nor the refused put may mark the document as changed.
  EXPECT_FALSE(k.documents().front()->changed);
}

TEST_F(SimDrawing, TablesMergedAndVerticalCells) {
  auto doc = open("drawing_texts.cdw");
  auto t = table(view(doc, 1), 0);
  EXPECT_EQ(t.get("RowsCount").as_i4(), 3);
  EXPECT_EQ(t.get("ColumnsCount").as_i4(), 2);
  EXPECT_EQ(t.get("Title").as_dispatch().get("Str").as_string(), "Таблица параметров");
  // The merged cell answers for ids 3 and 4 under its master id.
  auto merged = t.call("CellById", {3}).as_dispatch();
  // Ids run row by row from 1, so with two columns (1, 0) is 1·2 + 0 + 1 = 3 and (1, 1) is 4. Both
  // lead to one object, not to two equal ones.
  EXPECT_TRUE(Dispatch::same_object(merged, t.call("CellById", {4}).as_dispatch()));
  EXPECT_TRUE(Dispatch::same_object(merged, t.call("Cell", {1, 1}).as_dispatch()));
  EXPECT_EQ(t.call("CellById", {4}).as_dispatch().get("CellID").as_i4(), 3);
  // The 3 × 2 table ends at id 6. An unknown id gives null, whereas a bad row in Cell raises an
  // error.
  EXPECT_TRUE(t.call("CellById", {7}).is_null());
  EXPECT_EQ(hresult_of([&] { t.call("Cell", {3, 0}); }), com::DISP_E_BADINDEX_);
  // A vertical cell: one line of type 2 whose TextLineData is the nested text.
  auto vertical = t.call("CellById", {5}).as_dispatch().get("Text").as_dispatch();
  auto line = vertical.call("TextLine", {0}).as_dispatch();
  EXPECT_EQ(line.get("TextLineType").as_i4(), 2);
  EXPECT_EQ(line.get("TextLineData").as_dispatch().get("Str").as_string(), "Вертикально");
  // API5 reads a cell's text by the cell's reference.
  auto params = kompas.call("GetParamStruct", {28}).as_dispatch();
  auto d2 = kompas.call("ActiveDocument2D").as_dispatch();
  auto cell = t.call("CellById", {6}).as_dispatch();
  // The reference read from the cell object is accepted by the ks-style call as it is, so both
  // interfaces share one set of references.
  ASSERT_EQ(d2.call("ksGetObjParam", {cell.get("Reference").as_i4(), params, -1}).as_i4(), 1);
  EXPECT_EQ(params.call("GetTextLineArr").as_dispatch().call("ksGetArrayCount").as_i4(), 1);
  EXPECT_EQ(gabarit(kompas, t.get("Reference").as_i4()), (std::vector<double>{30.0, 20.0, 90.0, 50.0}));
}

TEST_F(SimDrawing, TechnicalRequirementsAndUnspecifiedRoughness) {
  auto doc = open("drawing_texts.cdw");
  auto drawing = doc.query("IDrawingDocument");
  auto demand = drawing.get("TechnicalDemand").as_dispatch();
  EXPECT_FALSE(demand.query("IDrawingObject1"));
  EXPECT_TRUE(demand.get("IsCreated").as_bool());
  // Two block starts are kept beside a single rectangle of four numbers; the simulator reports the
  // mismatch as stored and does not even it out.
  EXPECT_EQ(demand.get("BlocksStartLineNumbers").as_array().size(), 2u);
  EXPECT_EQ(demand.get("BlocksGabarits").as_array()[0].type(), com::VarType::r8);
  // The last line holds only spaces and still counts.
  EXPECT_EQ(demand.get("Text").as_dispatch().get("Count").as_i4(), 5);
  auto rough = drawing.get("SpecRough").as_dispatch();
  EXPECT_EQ(rough.get("Text").as_string(), "Ra 6,3");
  EXPECT_EQ(rough.get("SignType").as_i4(), 1);
  // The fixture gives no Distance, so the default is read.
  EXPECT_DOUBLE_EQ(rough.get("Distance").as_r8(), 0.0);

  // Not created: the text has no lines although lines are stored.
  demand.put("IsCreated", false);
  // The same demand object is asked again, so the flag takes effect at once without reopening or
  // updating.
  EXPECT_EQ(demand.get("Text").as_dispatch().get("Count").as_i4(), 0);
  EXPECT_EQ(demand.get("Text").as_dispatch().get("Str").as_string(), "");

  // A new drawing: no roughness sign, empty block arrays.
  auto added = app.get("Documents").as_dispatch().call("Add", {1, true}).as_dispatch();
  EXPECT_TRUE(added.get("SpecRough").is_null());
  // The two differ in a new drawing: the roughness sign is null, but the requirements object
  // exists and is merely empty.
  EXPECT_TRUE(added.get("TechnicalDemand").as_dispatch().get("BlocksGabarits").as_array().empty());
}

TEST_F(SimDrawing, FragmentsHaveViewsButNoDrawingDocument) {
  auto doc = open("fragment_texts.frw");
  EXPECT_EQ(doc.get("DocumentType").as_i4(), 2);
  EXPECT_FALSE(doc.query("IDrawingDocument"));
  EXPECT_EQ(view(doc, 1).get("DrawingTexts").as_dispatch().get("Count").as_i4(), 2);
  // The name itself is unknown on a fragment, which is a different error from a bad index or a
  // null result.
  EXPECT_EQ(hresult_of([&] { doc.get("TechnicalDemand"); }), com::DISP_E_UNKNOWNNAME_);
}

TEST_F(SimDrawing, ViewUpdateRecomputesTheCaptionsLinkedToTheView) {
  auto doc = open("drawing_texts.cdw");
  auto front = view(doc, 1);
  front.put("Name", Variant("Главный вид"));
  auto caption = text(front, 0);
  EXPECT_EQ(caption.get("Str").as_string(), "(Вид спереди) 1:2") << "a put alone recomputes nothing";
  // Clears the flag first, so that the check after Update sees only what Update did.
  doc.call("SetChanged", {false});
  EXPECT_EQ(front.call("Update"), Variant(true));
  // The caption handle was taken before Update and shows the new text. The brackets belong to the
  // name link and stay; the scale link still gives 1:2 for scale 0.5.
  EXPECT_EQ(caption.get("Str").as_string(), "(Главный вид) 1:2");
  EXPECT_EQ(doc.get("Changed"), Variant(true));
  // Nothing to recompute: Changed stays as it is.
  doc.call("SetChanged", {false});
  // Update reports success even when it has nothing to do, so its result does not tell whether
  // anything changed.
  EXPECT_EQ(front.call("Update"), Variant(true));
  EXPECT_EQ(doc.get("Changed"), Variant(false));
}

TEST_F(SimDrawing, TechnicalRequirementsReflowOnUpdateOnlyWithAWrapWidth) {
  auto doc = open("drawing_texts.cdw");
  auto demand = doc.get("TechnicalDemand").as_dispatch();
  auto demand_text = demand.get("Text").as_dispatch();
  const std::string before = demand_text.get("Str").as_string();
  EXPECT_EQ(demand.call("Update"), Variant(true));
  EXPECT_EQ(demand_text.get("Str").as_string(), before) << "no wrap width: no re-flow";

  // Sets the wrap width for this document by file name; until then Update left the lines alone.
  k.faults().tt_wrap("drawing_texts.cdw", 20);
  auto first = demand_text.call("TextLine", {0}).as_dispatch();
  first.call("TextItem", {0}).as_dispatch().put("Str", Variant("1. Размеры даны для справок"));
  doc.call("SetChanged", {false});
  EXPECT_EQ(demand.call("Update"), Variant(true));
  EXPECT_EQ(doc.get("Changed"), Variant(true));
  auto lines = demand_text.get("TextLines").as_array();
  ASSERT_GE(lines.size(), 2u);
  // "1. Размеры даны для" has 19 characters; adding a space and "справок" would make 27, over the
  // limit of 20, so the break falls between the words.
  EXPECT_EQ(lines[0].as_dispatch().get("Str").as_string(), "1. Размеры даны для");
  auto continuation = lines[1].as_dispatch();
  EXPECT_EQ(continuation.get("Str").as_string(), "справок");
  EXPECT_EQ(continuation.get("Numbering"), first.get("Numbering")) << "members copied";
  // NewLine is false on a line made by wrapping, which lets a reader join it to the line before.
  EXPECT_EQ(continuation.call("TextItem", {0}).as_dispatch().get("NewLine"), Variant(false));
}

TEST_F(SimDrawing, CellFormatsAreStoredAndReadOnly) {
  kompas_sim::DrawingObjectsBuilder builder;
  builder.view(1).table(1, 2).cell(0, 0, kompas_sim::TextBuilder().lit("Модуль"));
  auto drawing = builder.to_json();
  // The format is written into the JSON directly, into the view at index 1 behind the system view.
  drawing["content"]["views"][1]["tables"][0]["cells"][0]["format"] = {{"ReadOnly", true}, {"HFormat", 2}};
  // This cell has no text and no row; it is found below as id 2, so an absent row means row 0.
  drawing["content"]["views"][1]["tables"][0]["cells"].push_back({{"column", 1}, {"format", {{"OneLine", true}}}});
  auto path = dir / "formats.cdw";
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before Open reads it.
  std::ofstream(path, std::ios::binary) << kompas_sim::canonical_text(drawing);
  auto doc = app.get("Documents").as_dispatch().call("Open", {path.string(), false, false}).as_dispatch();
  auto t = table(view(doc, 1), 0);
  auto first = t.call("CellById", {1}).as_dispatch().query("ICellFormat");
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get("ReadOnly"), Variant(true));
  EXPECT_EQ(first.get("HFormat"), Variant::i4(2));
  // VFormat and Width were not stored and read as false and 0.0.
  EXPECT_EQ(first.get("VFormat"), Variant(false));
  EXPECT_EQ(first.get("Width"), Variant(0.0));
  auto second = t.call("CellById", {2}).as_dispatch();
  // Read from the cell itself this time, without the query for ICellFormat used above.
  EXPECT_EQ(second.get("OneLine"), Variant(true));
  EXPECT_EQ(second.get("ReadOnly"), Variant(false));
  EXPECT_EQ(hresult_of([&] { first.put("ReadOnly", Variant(false)); }), com::DISP_E_MEMBERNOTFOUND_);
  // The format survives a save, and a cell with only a format is kept.
  ASSERT_EQ(doc.call("Save"), Variant(true));
  auto saved = nlohmann::json::parse(read_file(path));
  // Equality also shows that the save adds no default members, since the second cell was stored
  // without a row.
  EXPECT_EQ(saved["content"]["views"][1]["tables"][0]["cells"], drawing["content"]["views"][1]["tables"][0]["cells"]);
  auto refused = drawing;
  // One unknown format member makes the whole document fail to load, and Open answers null.
  refused["content"]["views"][1]["tables"][0]["cells"][0]["format"] = {{"Colour", 1}};
  std::ofstream(dir / "bad.cdw", std::ios::binary) << kompas_sim::canonical_text(refused);
  EXPECT_TRUE(app.get("Documents").as_dispatch().call("Open", {(dir / "bad.cdw").string(), false, false}).is_null());
}

TEST_F(SimDrawing, FailingTheNthCallHitsWhateverMemberItIs) {
  auto doc = open("drawing_texts.cdw");
  auto before = k.calls().object_total();
  // The count is taken after open(), so before + 1 is the first get and before + 2 is the query.
  k.faults().fail_call_number(before + 2);
  EXPECT_NO_THROW(doc.get("Name"));
  EXPECT_EQ(hresult_of([&] { doc.query("IKompasDocument2D"); }), com::E_FAIL_);
  // The fault fires once; the call after it works again.
  EXPECT_NO_THROW(doc.get("Name"));
  // Aims at the very next call and names the error to raise; without that argument the failure
  // above was E_FAIL.
  k.faults().fail_call_number(k.calls().object_total() + 1, com::E_INVALIDARG_);
  EXPECT_EQ(hresult_of([&] { doc.get("PathName"); }), com::E_INVALIDARG_);
}
