/*
 * Drives a simulated drawing as an automation client would, by member names and variant arguments,
 * and checks values, reply types and error codes. The fixture parses one drawing file into a
 * DocumentModel and adds it to a running instance; tests then reach objects by view, collection
 * and index. Querying an interface name shows what kind an object is, and node_of shows whether
 * two handles stand for one object. Faults set on the instance change later replies, so the plain
 * checks come before them. Other tests cover what the file reader and the builder refuse.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "helpers/fixtures.hpp"
#include "platform/com/com_error.hpp"
#include "platform/kompas_sim/annotation_builder.hpp"
#include "platform/kompas_sim/annotation_objects.hpp"
#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/handle.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/model.hpp"
#include "platform/kompas_sim/server.hpp"
#include "sim_test_support.hpp"

using com::ComError;
using com::Dispatch;
using com::Variant;
using kompas_sim::AnnotationBuilder;
using kompas_sim::DocKind;
using kompas_sim::DocumentModel;
using kompas_sim::DocumentPtr;
using kompas_sim::TextBuilder;
using nlohmann::json;

namespace {

using sim_test::hresult_of;

// Binary mode matters: the round-trip test compares these bytes with the written text, and newline
// translation would make them differ on some platforms.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kFixture = test_helpers::sim_fixture_path("annotations.cdw").string();

// The fixture drawing: view 1 holds an axis line (id 5), dimensions (line 6,
// diametral 7, radial 8), leaders (simple 9, position 10, brand 11), a
// roughness sign (12), a datum (13), a tolerance with a 1 x 3 frame (14), a
// centre marker (15) and a cut line (16); view 2 is an associative section
// with two cuts and one break.
class SimAnnotations : public ::testing::Test, public sim_test::SimFixture {
 protected:
  // GoogleTest builds a new fixture object for each test, so the drawing is parsed again and
  // values put by one test do not reach the next one's document. The instance must be running
  // first, since the model is created with a pointer to it.
  SimAnnotations() : k(kompas_sim::Server::instance().start_running({})) {
    doc = DocumentModel::from_json(&k, json::parse(read_file(kFixture)), DocKind::drawing);
    doc->draw_references();
    k.add_document(doc);
  }

  // The index is a position in the document's view list, not an id. Position 0 is the view that
  // comes before the numbered ones, so view(1) and view(2) are the views 1 and 2 described above.
  Dispatch view(std::size_t i) { return kompas_sim::make_handle(kompas_sim::views_of(*doc)->items.at(i)); }
  // Takes the same two steps as a client: the view's property gives the collection, then the
  // collection's accessor method gives the object. The index counts from 0 unless a fault has
  // moved that collection's base.
  Dispatch item(std::size_t view_index, const std::string& collection, const std::string& accessor, int i) {
    return view(view_index).get(collection).as_dispatch().call(accessor, {Variant::i4(i)}).as_dispatch();
  }
  Dispatch leader(int i) { return item(1, "Leaders", "Leader", i); }
  static std::string str(const Variant& object) { return object.as_dispatch().get("Str").as_string(); }

  kompas_sim::Instance& k;
  DocumentPtr doc;
};

// ---- file form ----

TEST_F(SimAnnotations, FixtureIsCanonicalAndRoundTrips) {
  // Equality with the file's own bytes means that the fixture must be stored exactly as the writer
  // lays it out. A hand edit that changes spacing or key order fails here even if the drawing
  // means the same.
  std::string bytes = read_file(kFixture);
  EXPECT_EQ(doc->to_file_text(), bytes);
  auto again = DocumentModel::from_json(&k, json::parse(doc->to_file_text()), DocKind::drawing);
  EXPECT_EQ(again->to_file_text(), bytes);
}

TEST_F(SimAnnotations, ReaderRefusesWhatTheModelCannotHold) {
  struct Case {
    const char* name;
    json object;
    const char* collection;
  };
  // Each entry breaks one rule inside an otherwise constant drawing. For the merge, cell 2 of a
  // two-column frame starts in the last column, so a span of 2 runs out of it. For the overlap,
  // cell 1 spans both columns and thereby covers id 2, which is listed again.
  const std::vector<Case> cases = {
      {"unknown key", {{"Colour", 1}}, "line_dimensions"},
      {"real into an integer member", {{"Orientation", 1.5}}, "line_dimensions"},
      {"DimensionType on a line dimension", {{"DimensionType", 1}}, "line_dimensions"},
      {"text into a line member", {{"Prefix", {{"lines", json::array()}}}}, "line_dimensions"},
      {"branches on a datum", {{"branches", json::array()}}, "bases"},
      {"odd shelf coordinates", {{"shelf_points", {1.0, 2.0, 3.0}}}, "line_dimensions"},
      {"merge past the frame", {{"frame", {{"columns", 2}, {"cells", {{"2", {{"columns", 2}}}}}}}}, "tolerances"},
      {"overlapping cells",
       {{"frame", {{"columns", 2}, {"cells", {{"1", {{"columns", 2}}}, {"2", json::object()}}}}}},
       "tolerances"},
  };
  for (const auto& c : cases) {
    // The object under test goes into the collection named by the case, in the second view.
    json drawing = {{"format", "verlinde-kompas-sim"},
                    {"version", 1},
                    {"kind", "drawing"},
                    {"next_id", 10},
                    {"content", {{"views", {{{"id", 1}}, {{"Number", 1}, {"id", 2}, {c.collection, {c.object}}}}}}}};
    EXPECT_THROW(DocumentModel::from_json(&k, drawing, DocKind::drawing), kompas_sim::FormatError) << c.name;
  }
}

TEST_F(SimAnnotations, ReaderRefusesAFrameCellSpanBeyondAnyIntegerWithoutOverflow) {
  struct Case {
    const char* name;
    json cell;
  };
  // Cell 4 is the last of a 2 x 2 frame, at row 1 and column 1 counted from 0. Adding 2147483647
  // to that 1 would overflow a 32-bit sum. Cut to 32 bits, 4294967297 would become 1 and pass for
  // a valid span, and 4294967296 would become 0, so the range has to be checked before narrowing.
  const std::vector<Case> cases = {
      {"columns at the largest 32-bit value", {{"columns", 2147483647}}},
      {"rows at the largest 32-bit value", {{"rows", 2147483647}}},
      {"columns past 32 bits", {{"columns", 4294967297LL}}},
      {"rows past 32 bits", {{"rows", 4294967296LL}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json tolerance = {{"frame", {{"rows", 2}, {"columns", 2}, {"cells", {{"4", c.cell}}}}}};
    json drawing = {{"format", "verlinde-kompas-sim"},
                    {"version", 1},
                    {"kind", "drawing"},
                    {"next_id", 10},
                    {"content", {{"views", {{{"id", 1}}, {{"Number", 1}, {"id", 2}, {"tolerances", {tolerance}}}}}}}};
    EXPECT_THROW(DocumentModel::from_json(&k, drawing, DocKind::drawing), kompas_sim::FormatError);
  }
}

// The builder refuses these while the drawing is being put together, with std::invalid_argument,
// where the reader reports bad files with FormatError.
TEST(SimAnnotationBuilder, RefusesUnknownKindsMembersAndMisplacedParts) {
  EXPECT_THROW(AnnotationBuilder().view(1).dimension("spiral"), std::invalid_argument);
  EXPECT_THROW(AnnotationBuilder().view(1).dimension("line").set({{"Radius", 1.0}}), std::invalid_argument);
  EXPECT_THROW(AnnotationBuilder().view(1).dimension("line").set({{"X1", "a"}}), std::invalid_argument);
  // Prefix holds a single line, so a text with a line break in it has no place there.
  EXPECT_THROW(AnnotationBuilder().view(1).dimension("line").text("Prefix", TextBuilder().lit("a").line().lit("b")),
               std::invalid_argument);
  EXPECT_THROW(AnnotationBuilder().view(1).datum().branch(0, 0), std::invalid_argument);
  // The frame has two cells and cell 2 is the last, so a span of two does not fit.
  EXPECT_THROW(AnnotationBuilder().view(1).tolerance(1, 2).cell(2, "x", 1, 2), std::invalid_argument);
  // Type 21 is the position leader, which carries its text in Positions; TextOnShelf belongs to
  // the simple leader, type 20.
  EXPECT_THROW(AnnotationBuilder().view(1).leader(21).text("TextOnShelf", "x"), std::invalid_argument);
}

// ---- dimensions ----

TEST_F(SimAnnotations, DimensionKindsAnswerTheirInterfacesAndGeometry) {
  struct Case {
    const char* collection;
    const char* accessor;
    const char* kind_interface;
    bool has_type;
  };
  // The last column tells whether the kind has a DimensionType member. The line dimension does
  // not, and must answer with an unknown name rather than a default value.
  const std::vector<Case> cases = {{"LineDimensions", "LineDimension", "ILineDimension", false},
                                   {"DiametralDimensions", "DiametralDimension", "IDiametralDimension", true},
                                   {"RadialDimensions", "RadialDimension", "IRadialDimension", true}};
  for (const auto& c : cases) {
    auto d = item(1, c.collection, c.accessor, 0);
    for (const char* iface :
         {c.kind_interface, "IDimensionText", "IDimension2D", "IDimensionParams", "IDrawingObject", "IDrawingObject1"})
      EXPECT_FALSE(d.query(iface).is_null()) << c.collection << " " << iface;
    EXPECT_TRUE(d.query("ILeader").is_null()) << c.collection;
    // hresult_of gives 0 for a call that succeeds, so one comparison covers both outcomes.
    auto type = hresult_of([&] { d.get("DimensionType"); });
    EXPECT_EQ(type, c.has_type ? 0 : com::DISP_E_UNKNOWNNAME_) << c.collection;
  }
  auto line = item(1, "LineDimensions", "LineDimension", 0);
  EXPECT_EQ(line.get("X2").type(), com::VarType::r8);
  EXPECT_DOUBLE_EQ(line.get("X2").as_r8(), 40.0);
  EXPECT_EQ(line.get("Orientation").as_i4(), 1);
  // The two type numbers name the same kind, 10000 apart; a simple leader, for instance, has 20
  // and 10020.
  EXPECT_EQ(line.get("DrawingObjectType").as_i4() + 10000, line.get("Type").as_i4());
  EXPECT_EQ(line.get("Id").as_i4(), 6);
}

TEST_F(SimAnnotations, DimensionTextsReadAsLinesAndText) {
  auto line = item(1, "LineDimensions", "LineDimension", 0);
  EXPECT_EQ(str(line.get("Prefix")), "Длина");  // line Str trims trailing blanks
  // The leading blank is part of the text and stays, unlike trailing ones.
  EXPECT_EQ(str(line.get("Suffix")), " max");
  EXPECT_EQ(str(line.get("NominalText")), "40");  // automatic: the value with a decimal comma
  // A text that the dimension does not have answers null, not an empty text object, so a caller
  // has to test for null before reading Str.
  EXPECT_TRUE(line.get("Unit").is_null());
  auto under = line.get("TextUnder").as_dispatch();
  EXPECT_FALSE(under.query("IText").is_null());
  EXPECT_EQ(under.get("Str").as_string(), "Размер для справок");
  EXPECT_TRUE(line.get("AutoNominalValue").as_bool());

  auto diametral = item(1, "DiametralDimensions", "DiametralDimension", 0);
  EXPECT_EQ(str(diametral.get("NominalText")), "Ø12,5");
  // The shown text and the value are separate here: the text reads 12,5 while the value stays
  // 12.0. Reading one must not be taken as a check of the other.
  EXPECT_DOUBLE_EQ(diametral.get("NominalValue").as_r8(), 12.0);
  EXPECT_EQ(str(diametral.get("HighDeviation")), "+0,1");
  EXPECT_EQ(diametral.get("Accuracy").as_i4(), -1);

  // The setters rewrite the texts they stand for.
  diametral.put("NominalValue", Variant(1.5));
  // Putting the value replaces the whole text, so the diameter sign that stood in front is gone as
  // well.
  EXPECT_EQ(str(diametral.get("NominalText")), "1,5");
  // The first argument is the upper deviation and the second the lower one: 0.25 becomes "+0,25",
  // and the 0.0 leaves LowDeviation null.
  EXPECT_TRUE(diametral.call("InitDeviations", {Variant(0.25), Variant(0.0)}).as_bool());
  EXPECT_EQ(str(diametral.get("HighDeviation")), "+0,25");
  EXPECT_TRUE(diametral.get("LowDeviation").is_null());  // a zero deviation shows no text
  EXPECT_DOUBLE_EQ(diametral.get("HighDeviationValue").as_r8(), 0.25);
  diametral.put("Tolerance", Variant("H7"));
  // Putting the tolerance text leaves the deviation value set above as it was.
  EXPECT_DOUBLE_EQ(diametral.get("HighDeviationValue").as_r8(), 0.25);
}

TEST_F(SimAnnotations, DimensionOutParametersAcceptTheirSlotsAndShapes) {
  auto line = item(1, "LineDimensions", "LineDimension", 0);
  // A method with out parameters answers with one array: its own result first, then the out values
  // in order. An ASSERT inside the lambda leaves the lambda alone, so the later calls still run.
  auto expect_point = [](const Variant& reply, bool ok, double x, double y) {
    auto t = reply.as_array();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].type(), com::VarType::boolean);
    EXPECT_EQ(t[0].as_bool(), ok);
    EXPECT_DOUBLE_EQ(t[1].as_r8(), x);
    EXPECT_DOUBLE_EQ(t[2].as_r8(), y);
  };
  // Out parameters may be left out, passed empty or passed as reals. The values passed in do not
  // matter: 0.0 and 0.0 still come back as 20 and 12.
  expect_point(line.call("GetTextPosition", {}), true, 20.0, 12.0);
  expect_point(line.call("GetTextPosition", {Variant(), Variant()}), true, 20.0, 12.0);
  expect_point(line.call("GetTextPosition", {Variant(0.0), Variant(0.0)}), true, 20.0, 12.0);
  expect_point(line.call("GetDimensionPoint", {Variant::i4(1), Variant::i4(1)}), true, 40.0, 0.0);
  // A point that the dimension does not have answers false with zero coordinates instead of an
  // error, so the flag must be read before the numbers.
  expect_point(line.call("GetDimensionPoint", {Variant::i4(1), Variant::i4(2), Variant(0.0), Variant(0.0)}), false, 0.0,
               0.0);
  expect_point(line.call("GetDimensionPoint", {Variant::i4(0), Variant::i4(0)}), false, 0.0, 0.0);
  // The slots are given together or not at all; one of two is a wrong count. The next check shows
  // that an integer in a slot for a real is a type mismatch.
  EXPECT_EQ(hresult_of([&] { line.call("GetTextPosition", {Variant(0.0)}); }), com::DISP_E_BADPARAMCOUNT_);
  EXPECT_EQ(hresult_of([&] {
              line.call("GetTextPosition", {Variant::i4(0), Variant(0.0)});
            }),
            com::DISP_E_TYPEMISMATCH_);

  // With this fault the coordinates come as an array of their own, so the reply has two elements
  // instead of three and y is found at [1][1].
  k.faults().reply_shape("IDimension2D.GetTextPosition", kompas_sim::Shape::pair_nested);
  auto nested = line.call("GetTextPosition", {}).as_array();
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_DOUBLE_EQ(nested[1].as_array().at(1).as_r8(), 12.0);

  auto radial = item(1, "RadialDimensions", "RadialDimension", 0);
  EXPECT_EQ(radial.get("BranchsCount").as_i4(), 1);
  // One index goes in and five slots follow; the reply has six elements, the method's result and
  // the five out values.
  auto param = radial.call("GetBranchParam", {Variant::i4(0), Variant(), Variant(), Variant(), Variant(), Variant()});
  ASSERT_EQ(param.as_array().size(), 6u);
  EXPECT_DOUBLE_EQ(param.as_array()[4].as_r8(), 90.0);
  EXPECT_EQ(param.as_array()[5].type(), com::VarType::boolean);
  EXPECT_EQ(radial.call("BranchObject", {Variant::i4(0)}).as_dispatch().get("Id").as_i4(), 5);
  // The dimension has one branch, so index 1 is already past the end. Unlike a missing dimension
  // point, this is an error.
  EXPECT_EQ(hresult_of([&] { radial.call("BranchObject", {Variant::i4(1)}); }), com::DISP_E_BADINDEX_);
}

TEST_F(SimAnnotations, ShelfPointsAnswerThroughApi5ByReference) {
  auto line = item(1, "LineDimensions", "LineDimension", 0);
  auto api5 = kompas_sim::make_handle(doc->api5_node());
  Variant ref = line.get("Reference");
  struct Case {
    int index;
    bool full_form;
    int ok;
    double x;
  };
  // The line has two shelf points, at x 120 and 130. Indexes 2 and -1 fall outside them and answer
  // 0 with zero coordinates. The cases alternate between the short call and the full one to show
  // that both give the same kind of reply.
  for (const auto& c :
       std::vector<Case>{{0, false, 1, 120.0}, {1, true, 1, 130.0}, {2, true, 0, 0.0}, {-1, false, 0, 0.0}}) {
    com::Args args{ref, Variant::i4(c.index)};
    // The full form adds the two out slots and a trailing number, five arguments in all. The form
    // with four, tried at the end, is refused.
    if (c.full_form) args = {ref, Variant::i4(c.index), Variant(), Variant(), Variant::i4(-2)};
    auto t = api5.call("ksGetShelfPoint", args).as_array();
    ASSERT_EQ(t.size(), 3u) << c.index;
    // The result is an integer 1 or 0 here, where the dimension methods above answer with a
    // boolean.
    EXPECT_EQ(t[0].type(), com::VarType::i4);
    EXPECT_EQ(t[0].as_i4(), c.ok) << c.index;
    EXPECT_DOUBLE_EQ(t[1].as_r8(), c.x) << c.index;
  }
  // A reference with no object behind it gives the same quiet 0 as a bad index, not an error code.
  auto stale = api5.call("ksGetShelfPoint", {Variant::i4(999999), Variant::i4(0)}).as_array();
  EXPECT_EQ(stale[0].as_i4(), 0);
  EXPECT_EQ(hresult_of([&] {
              api5.call("ksGetShelfPoint", {ref, Variant::i4(0), Variant(), Variant()});
            }),
            com::DISP_E_BADPARAMCOUNT_);
}

TEST_F(SimAnnotations, ViewVariableByObjectReferenceAndIndex) {
  auto v = view(1);
  auto line = item(1, "LineDimensions", "LineDimension", 0);
  // The one argument may be an object, an object's reference or an index. The three ways must lead
  // to the same variable, which is checked by comparing nodes, not handles.
  auto by_object = v.call("Variable", {Variant(line)}).as_dispatch();
  EXPECT_EQ(by_object.get("Name").as_string(), "v1");
  EXPECT_DOUBLE_EQ(by_object.get("Value").as_r8(), 40.0);
  auto by_reference = v.call("Variable", {line.get("Reference")}).as_dispatch();
  EXPECT_EQ(kompas_sim::node_of(by_reference), kompas_sim::node_of(by_object));
  auto diametral = item(1, "DiametralDimensions", "DiametralDimension", 0);
  EXPECT_TRUE(v.call("Variable", {Variant(diametral)}).is_null());
  // The number is recognised as the reference of an object that has no variable, hence null. Read
  // as an index it would be out of range and raise an error, as the 1 further down does.
  EXPECT_TRUE(v.call("Variable", {diametral.get("Reference")}).is_null());
  EXPECT_EQ(kompas_sim::node_of(v.call("Variable", {Variant::i4(0)}).as_dispatch()), kompas_sim::node_of(by_object));
  EXPECT_EQ(hresult_of([&] { v.call("Variable", {Variant::i4(1)}); }), com::DISP_E_BADINDEX_);
  // The list of the view's variables and its count.
  EXPECT_EQ(v.get("VariablesCount").as_i4(), 1);
  auto variables = v.get("Variables").as_array();
  ASSERT_EQ(variables.size(), 1u);
  EXPECT_EQ(kompas_sim::node_of(variables[0].as_dispatch()), kompas_sim::node_of(by_object));
  EXPECT_EQ(view(0).get("VariablesCount").as_i4(), 0);
}

// ---- leaders ----

TEST_F(SimAnnotations, LeaderTypesChooseTheirInterfaces) {
  struct Case {
    int index;
    int type;
    const char* own;
  };
  for (const auto& c : std::vector<Case>{{0, 20, "ILeader"}, {1, 21, "IPositionLeader"}, {2, 22, "IBrandLeader"}}) {
    auto l = leader(c.index);
    EXPECT_EQ(l.get("DrawingObjectType").as_i4(), c.type);
    EXPECT_EQ(l.get("Type").as_i4(), 10000 + c.type);
    // Just one of these five interfaces answers for each leader, so a client can tell the kinds
    // apart by querying; the comparison expects null for the other four.
    for (const char* iface : {"ILeader", "IPositionLeader", "IBrandLeader", "IMarkLeader", "IChangeLeader"})
      EXPECT_EQ(l.query(iface).is_null(), std::string(iface) != c.own) << c.type << " " << iface;
    EXPECT_FALSE(l.query("IBaseLeader").is_null());
    EXPECT_FALSE(l.query("IBranchs").is_null());
  }
  // Type 30 alone does not settle the interface: the same number answers IChangeLeader or not
  // depending on the builder's flag.
  for (bool change : {false, true}) {
    auto d = DocumentModel::from_json(&k, AnnotationBuilder().view(1).leader(30, change).to_json(), DocKind::drawing);
    // The builder's view 1 stands at position 1, after the view in front of it. This document is
    // not added to the instance, so the leader is taken straight from the model.
    auto node = kompas_sim::views_of(*d)->items.at(1)->objects.at("leaders").at(0);
    auto l = kompas_sim::make_handle(node);
    EXPECT_EQ(l.query("IChangeLeader").is_null(), !change);
    EXPECT_TRUE(l.query("ILeader").is_null());
    EXPECT_EQ(hresult_of([&] { l.get("TextOnShelf"); }), com::DISP_E_UNKNOWNNAME_);
  }
}

TEST_F(SimAnnotations, LeaderTextsAndAbsentMembers) {
  auto simple = leader(0);
  EXPECT_EQ(simple.get("TextOnShelf").as_dispatch().get("Str").as_string(), "Паять ПОС-61");
  EXPECT_EQ(simple.get("TextUnderShelf").as_dispatch().get("Str").as_string(), "ГОСТ 21931-76");
  EXPECT_TRUE(simple.get("TextOnBranch").is_null());
  EXPECT_EQ(simple.get("SignType").as_i4(), 1);
  EXPECT_EQ(leader(1).get("Positions").as_dispatch().get("Str").as_string(), "3");
  EXPECT_EQ(leader(2).get("Designation").as_dispatch().get("Str").as_string(), "Клеймо ОТК");
  // These names must be absent altogether, both when asked whether they are methods and when read,
  // so that a client's handling of unknown names is exercised.
  for (const char* absent : {"GetSignPosition", "GetBaseObject", "BranchX0", "BranchY0"}) {
    EXPECT_FALSE(simple.is_method(absent)) << absent;
    EXPECT_EQ(hresult_of([&] { simple.get(absent); }), com::DISP_E_UNKNOWNNAME_) << absent;
  }
  auto t = simple.call("GetBranchTextPosition", {Variant(0.0), Variant(0.0)}).as_array();
  EXPECT_TRUE(t.at(0).as_bool());
  EXPECT_DOUBLE_EQ(t.at(2).as_r8(), 32.0);
  auto none = leader(1).call("GetBranchTextPosition", {}).as_array();
  EXPECT_FALSE(none.at(0).as_bool());
}

TEST_F(SimAnnotations, BranchesFollowTheirIndexBase) {
  auto l = leader(0);
  EXPECT_EQ(l.get("BranchCount").as_i4(), 2);
  EXPECT_DOUBLE_EQ(l.get("X0").as_r8(), 25.0);
  // Coordinates come as a flat list of x and y in turn: four numbers are two points, and points[3]
  // is the second point's y.
  auto points = l.call("BranchPoints", {Variant::i4(0)}).as_array();
  ASSERT_EQ(points.size(), 4u);
  EXPECT_EQ(points[3].type(), com::VarType::r8);
  EXPECT_DOUBLE_EQ(points[3].as_r8(), 30.0);
  EXPECT_EQ(l.call("BranchPointsCount", {Variant::i4(1)}).as_i4(), 2);
  EXPECT_TRUE(l.call("BranchBegin", {Variant::i4(0)}).as_bool());
  EXPECT_FALSE(l.call("BranchBegin", {Variant::i4(1)}).as_bool());
  EXPECT_EQ(hresult_of([&] { l.call("BranchX", {Variant::i4(2)}); }), com::DISP_E_BADINDEX_);

  // Object 9 is the simple leader. With base 1 its two branches answer to 1 and 2, so index 0 now
  // fails and index 2, refused just above, gives the second branch.
  k.faults().indexed("#9", "IBranchs").base(1);
  EXPECT_EQ(hresult_of([&] { l.call("BranchPoints", {Variant::i4(0)}); }), com::DISP_E_BADINDEX_);
  EXPECT_DOUBLE_EQ(l.call("BranchX", {Variant::i4(2)}).as_r8(), 12.0);
  // Only the named interface's members and object move.
  EXPECT_TRUE(l.call("BranchBegin", {Variant::i4(0)}).as_bool());
  EXPECT_EQ(leader(1).call("BranchPointsCount", {Variant::i4(0)}).as_i4(), 2);
}

// ---- roughness, tolerance, datum, centre marker, cut line ----

TEST_F(SimAnnotations, RoughnessTextsBranchesAndBaseObject) {
  auto rough = item(1, "Roughs", "Rough", 0);
  EXPECT_FALSE(rough.query("IRoughParams").is_null());
  EXPECT_EQ(rough.get("RoughParamText").as_dispatch().get("Str").as_string(), "Ra 3,2");
  EXPECT_EQ(rough.get("ProcessText").as_dispatch().get("Str").as_string(), "Полировать");
  EXPECT_TRUE(rough.get("TrendText").is_null());
  EXPECT_EQ(rough.call("BranchArrowType", {Variant::i4(0)}).as_i4(), 8);
  // The sign has one branch, so index 1 is out of range.
  EXPECT_EQ(hresult_of([&] { rough.call("BranchArrowInside", {Variant::i4(1)}); }), com::DISP_E_BADINDEX_);
  EXPECT_EQ(hresult_of([&] { rough.get("Angle"); }), com::DISP_E_UNKNOWNNAME_);
  auto axis = item(1, "AxisLines", "AxisLine", 0);
  // The base object is the axis line of the same view, reached as the very node that the
  // collection gives and not as a copy.
  EXPECT_EQ(kompas_sim::node_of(rough.get("BaseObject").as_dispatch()), kompas_sim::node_of(axis));
  EXPECT_TRUE(item(1, "CentreMarkers", "CentreMarker", 0).get("BaseObject").is_dispatch());
  EXPECT_FALSE(axis.query("IAxisLineParam").is_null());
  EXPECT_TRUE(axis.get("AutoDetectedDash").as_bool());
}

TEST_F(SimAnnotations, ToleranceFrameCellsAnswerEveryIdTheyCover) {
  auto tolerance = item(1, "Tolerances", "Tolerance", 0);
  auto table = tolerance.get("Table").as_dispatch();
  // The Table property and a query for ITable are two ways to one object.
  EXPECT_EQ(kompas_sim::node_of(table), kompas_sim::node_of(tolerance.query("ITable")));
  EXPECT_EQ(table.get("RowsCount").as_i4(), 1);
  EXPECT_EQ(table.get("ColumnsCount").as_i4(), 3);
  struct Case {
    int id;
    int cell_id;
    int column;
    const char* text;
  };
  // The 1 x 3 frame has ids 1 to 3, but cell 2 is merged over two columns. Asking for id 3
  // therefore gives the cell whose own id is 2 and whose column is 1, counted from 0.
  for (const auto& c :
       std::vector<Case>{{1, 1, 0, "⌭"}, {2, 2, 1, "0,02 на длине 100"}, {3, 2, 1, "0,02 на длине 100"}}) {
    auto cell = table.call("CellById", {Variant::i4(c.id)}).as_dispatch();
    EXPECT_EQ(cell.get("CellID").as_i4(), c.cell_id) << c.id;
    EXPECT_EQ(cell.get("Column").as_i4(), c.column) << c.id;
    EXPECT_EQ(cell.get("Text").as_dispatch().get("Str").as_string(), c.text) << c.id;
  }
  EXPECT_EQ(kompas_sim::node_of(table.call("CellById", {Variant::i4(2)}).as_dispatch()),
            kompas_sim::node_of(table.call("CellById", {Variant::i4(3)}).as_dispatch()));
  // Ids start at 1 and end at 3; outside that range the table answers null rather than a bad
  // index.
  EXPECT_TRUE(table.call("CellById", {Variant::i4(0)}).is_null());
  EXPECT_TRUE(table.call("CellById", {Variant::i4(4)}).is_null());

  auto base_value = tolerance.get("BaseValue1").as_dispatch();
  EXPECT_EQ(base_value.get("Str").as_string(), "А");
  // The letter is more than text: its first text item is a hypertext reference, and the link leads
  // to the datum that carries the same letter.
  auto link = base_value.call("TextItem", {Variant::i4(0)}).as_dispatch().query("IHypertextReferenceParam");
  auto datum = item(1, "Bases", "Base", 0);
  EXPECT_EQ(kompas_sim::node_of(link.get("LinkObject").as_dispatch()), kompas_sim::node_of(datum));
  EXPECT_EQ(tolerance.get("Value").as_string(), "0,02");
  EXPECT_EQ(tolerance.call("BranchPos", {Variant::i4(0)}).as_i4(), 1);
  EXPECT_EQ(datum.get("Text").as_dispatch().get("Str").as_string(), "А");

  // The fault hides one interface of object 14, the tolerance, and leaves the others. It comes
  // last because it stays in force for later queries.
  k.faults().refuse_query("#14", "IToleranceParam");
  EXPECT_TRUE(tolerance.query("IToleranceParam").is_null());
  EXPECT_FALSE(tolerance.query("ITolerance").is_null());
}

TEST_F(SimAnnotations, CutLineTextsAndPoints) {
  auto cut = item(1, "CutLines", "CutLine", 0);
  EXPECT_EQ(cut.get("Text").as_dispatch().get("Str").as_string(), "А-А");
  EXPECT_EQ(cut.get("AdditionalText").as_dispatch().get("Str").as_string(), "Поворот");
  auto points = cut.get("Points").as_array();
  ASSERT_EQ(points.size(), 4u);
  // The list is flat again, so index 2 is the x of the second point.
  EXPECT_DOUBLE_EQ(points[2].as_r8(), 45.0);
  EXPECT_EQ(cut.get("DrawingObjectType").as_i4(), 19);
}

// ---- collections ----

TEST_F(SimAnnotations, CollectionsCountIndexAndEnumerate) {
  auto leaders = view(1).get("Leaders").as_dispatch();
  // Taken before the fault is set: leader(2) goes through the same collection, and once the base
  // is 1 it would give the second leader instead of the last.
  auto last = kompas_sim::node_of(leader(2));
  EXPECT_EQ(leaders.get("Count").as_i4(), 3);
  EXPECT_EQ(leaders.call("_NewEnum", {}).as_array().size(), 3u);
  EXPECT_EQ(hresult_of([&] { leaders.call("Leader", {Variant::i4(3)}); }), com::DISP_E_BADINDEX_);
  // A collection with nothing in it is still there and counts 0, so a client need not expect null.
  EXPECT_EQ(view(0).get("Roughs").as_dispatch().get("Count").as_i4(), 0);
  EXPECT_EQ(view(2).get("WaveLines").as_dispatch().get("Count").as_i4(), 0);

  // The selector names the view by its id, 4, and the collection by its property. With base 1 the
  // last of three leaders moves from index 2 to 3, and the enumerator drops one of the three, so a
  // client that trusts either one alone misreads the list.
  auto& fault = k.faults().collection("#4", "Leaders");
  fault.base = 1;
  fault.enumerator = kompas_sim::EnumFault::short_by_one;
  EXPECT_EQ(hresult_of([&] { leaders.call("Leader", {Variant::i4(0)}); }), com::DISP_E_BADINDEX_);
  EXPECT_EQ(kompas_sim::node_of(leaders.call("Leader", {Variant::i4(3)}).as_dispatch()), last);
  EXPECT_EQ(leaders.call("_NewEnum", {}).as_array().size(), 2u);
  // Another collection of the same view keeps its defaults.
  EXPECT_FALSE(view(1).get("Roughs").as_dispatch().call("Rough", {Variant::i4(0)}).is_null());
}

// ---- views: sections, breaks, association ----

TEST_F(SimAnnotations, ViewCutsBreaksAndAssociation) {
  EXPECT_TRUE(view(0).query("ICutViewParam").is_null());
  EXPECT_TRUE(view(0).query("IBreakViewParam").is_null());
  // Having the cut interface does not mean having cuts: view 1 answers it with a count of 0, and
  // is not associative.
  EXPECT_FALSE(view(1).query("ICutViewParam").is_null());
  EXPECT_TRUE(view(1).query("IAssociationView").is_null());
  EXPECT_EQ(view(1).get("CutsCount").as_i4(), 0);
  EXPECT_EQ(view(1).get("BreaksCount").as_i4(), 0);
  EXPECT_EQ(hresult_of([&] { view(1).call("GetCutParams", {Variant::i4(0)}); }), com::DISP_E_BADINDEX_);

  auto section = view(2);
  EXPECT_FALSE(section.query("IAssociationView").is_null());
  EXPECT_TRUE(section.get("Section").as_bool());
  EXPECT_FALSE(section.get("Local").as_bool());
  EXPECT_EQ(section.get("CutsCount").as_i4(), 2);
  auto first = section.call("GetCutParams", {Variant::i4(0)}).as_array();
  ASSERT_EQ(first.size(), 4u);
  // The section in view 2 points back to the cut line drawn in view 1, and the second element
  // repeats that line's text.
  EXPECT_EQ(kompas_sim::node_of(first[0].as_dispatch()), kompas_sim::node_of(item(1, "CutLines", "CutLine", 0)));
  EXPECT_EQ(first[1].as_string(), "А-А");
  EXPECT_EQ(first[2].as_i4(), 1);
  EXPECT_FALSE(first[3].as_bool());
  // The second cut has no line, so its first element is null although the call succeeds. It also
  // shows the form with the three out slots given.
  EXPECT_TRUE(section.call("GetCutParams", {Variant::i4(1), Variant(), Variant(), Variant()}).as_array()[0].is_null());
  EXPECT_TRUE(section.call("LocalCut", {Variant::i4(1)}).as_bool());
  auto plane = section.call("GetCutPlanePosition", {Variant::i4(1)}).as_array();
  EXPECT_DOUBLE_EQ(plane.at(2).as_r8(), 5.0);

  auto position = section.call("GetBreakLinePosition", {Variant::i4(0)}).as_array();
  EXPECT_EQ(position.size(), 5u);
  EXPECT_DOUBLE_EQ(position.at(4).as_r8(), 30.0);
  auto params = section.call("GetBreakLineParams", {Variant::i4(0)}).as_array();
  ASSERT_EQ(params.size(), 6u);
  EXPECT_EQ(params[3].type(), com::VarType::i4);
  EXPECT_DOUBLE_EQ(params[5].as_r8(), 3.0);

  // This selector covers objects of whatever id, but a single member of the interface. The second
  // cut, at index 1 before, now answers to 2, while LocalCut still counts from 0.
  k.faults().indexed("any", "ICutViewParam.GetCutParams").base(1);
  EXPECT_EQ(hresult_of([&] { section.call("GetCutParams", {Variant::i4(0)}); }), com::DISP_E_BADINDEX_);
  EXPECT_EQ(section.call("GetCutParams", {Variant::i4(2)}).as_array()[1].as_string(), "Б-Б");
  // Only the named member moved.
  EXPECT_FALSE(section.call("LocalCut", {Variant::i4(0)}).as_bool());
}

// ---- base members, keys and the Changed flag ----

TEST_F(SimAnnotations, BaseMembersAreKeyedByIDrawingObjectAndPutsMarkChanged) {
  auto rough = item(1, "Roughs", "Rough", 0);
  // The counters are cleared after the lookup, because fetching the sign makes calls of its own.
  k.calls().reset();
  rough.get("Reference");
  rough.get("AutoSorted");
  rough.get("BranchCount");
  // A call is counted under the interface that declares the member, not under the sign's own
  // interface. Faults and counts on base members have to be keyed the same way.
  EXPECT_EQ(k.calls().count("IDrawingObject.Reference", kompas_sim::Access::get), 1);
  EXPECT_EQ(k.calls().count("IDrawingObject.AutoSorted", kompas_sim::Access::get), 1);
  EXPECT_EQ(k.calls().count("IBranchs.BranchCount", kompas_sim::Access::get), 1);
  EXPECT_FALSE(doc->changed);
  // Reference can be read but not put, and the refused put leaves the document unchanged.
  EXPECT_EQ(hresult_of([&] { rough.put("Reference", Variant::i4(1)); }), com::DISP_E_MEMBERNOTFOUND_);
  EXPECT_FALSE(doc->changed);
  // An integer is accepted for a real member and reads back as a real. The other way round is
  // refused, as the 1.5 for SignType shows.
  rough.put("ShelfX", Variant::i4(31));
  EXPECT_TRUE(doc->changed);
  EXPECT_EQ(rough.get("ShelfX").type(), com::VarType::r8);
  EXPECT_EQ(hresult_of([&] { rough.put("SignType", Variant(1.5)); }), com::DISP_E_TYPEMISMATCH_);

  // The fault hits the first read of Valid on object 12 alone. The leader's read comes before it
  // and succeeds without using up that first time, so the sign's read still fails.
  k.faults().fail("IDrawingObject.Valid", kompas_sim::Access::get, kompas_sim::Nth(1), com::E_FAIL_, "injected", "#12");
  EXPECT_EQ(hresult_of([&] { item(1, "Leaders", "Leader", 0).get("Valid"); }), 0);
  EXPECT_EQ(hresult_of([&] { rough.get("Valid"); }), com::E_FAIL_);
}

}  // namespace
