// The simulator's periphery members: broken and wave lines, unit markings
// with their strokes, building cut lines and the type library's catalogue.
#include <gtest/gtest.h>

#include "platform/com/com_error.hpp"
#include "platform/kompas_sim/annotation_builder.hpp"
#include "platform/kompas_sim/annotation_objects.hpp"
#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/handle.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/model.hpp"
#include "platform/kompas_sim/server.hpp"
#include "sim_test_support.hpp"

using com::Dispatch;
using com::Variant;
using kompas_sim::AnnotationBuilder;
using kompas_sim::DocKind;
using kompas_sim::DocumentModel;
using nlohmann::json;

namespace {

using sim_test::hresult_of;

// Every test starts from the same in-memory drawing, whose view 1 holds one object of each kind
// under test. Members the builder leaves unset are there to be read back as defaults.
class SimPeriphery : public ::testing::Test, public sim_test::SimFixture {
 protected:
  SimPeriphery() : k(kompas_sim::Server::instance().start_running({})) {
    AnnotationBuilder a;
    a.view(1);
    a.object("broken_line").set({{"X1", 1.0}, {"Length", 40.0}, {"BreakAmplitude", 3.0}});
    a.object("wave_line").set({{"HalfWavesCount", 4}, {"Direction", false}});
    a.object("unit_marking").set({{"Xc", 5.0}, {"Form", 1}}).text("TextUp", "1");
    // The first branch carries Stroke 3 at (1, 2), the second only the point (4, 5); the stroke
    // checks read these back by index.
    a.object("cut_unit_marking")
        .set({{"Angle", 90.0}})
        .branch(1.0, 2.0, {}, {{"Stroke", 3}})
        .branch(4.0, 5.0)
        .text("TextUp", "2");
    a.object("building_cut_line").set({{"X2", 30.0}}).text("Text", "Б");
    drawing = a.to_json();
    // The model is built from JSON and handed to the instance directly, so no file or Open call is
    // involved.
    doc = DocumentModel::from_json(&k, drawing, DocKind::drawing);
    doc->draw_references();
    k.add_document(doc);
  }
  // Index 1 skips the system view; at() throws if the view is missing.
  Dispatch view() { return kompas_sim::make_handle(kompas_sim::views_of(*doc)->items.at(1)); }
  // Goes from the view to a container interface, to a collection and to its first element. Index 0
  // is enough because each collection holds a single object.
  Dispatch item(const std::string& container, const std::string& collection, const std::string& accessor) {
    return view().query(container).get(collection).as_dispatch().call(accessor, {Variant::i4(0)}).as_dispatch();
  }

  kompas_sim::Instance& k;
  json drawing;
  kompas_sim::DocumentPtr doc;
};

TEST_F(SimPeriphery, BrokenAndWaveLinesStoreTheirMembersWithDefaults) {
  auto broken = item("ISymbols2DContainer", "BrokenLines", "BrokenLine").query("IBrokenLine");
  EXPECT_EQ(broken.get("X1").as_r8(), 1.0);
  EXPECT_EQ(broken.get("Length").as_r8(), 40.0);
  EXPECT_EQ(broken.get("BreakAmplitude").as_r8(), 3.0);
  // Style and Type1 are not set by the fixture, so these two lines pin the defaults.
  EXPECT_EQ(broken.get("Style").as_i4(), 2);
  EXPECT_EQ(broken.get("Type1").as_bool(), true);
  EXPECT_EQ(broken.get("DrawingObjectType").as_i4(), 57);
  auto wave = item("ISymbols2DContainer", "WaveLines", "WaveLine").query("IWaveLine");
  EXPECT_EQ(wave.get("HalfWavesCount").as_i4(), 4);
  // Direction was stored as false and has to come back as false, whereas
  // WavesAmplitudeRepresentation was left out and defaults to true.
  EXPECT_EQ(wave.get("Direction").as_bool(), false);
  EXPECT_EQ(wave.get("WavesAmplitudeRepresentation").as_bool(), true);
  EXPECT_EQ(wave.get("DrawingObjectType").as_i4(), 55);
}

TEST_F(SimPeriphery, UnitMarkingsAndBuildingCutLinesLiveInTheBuildingContainer) {
  auto marking = item("IBuildingContainer", "UnitMarkings", "UnitMarking").query("IUnitMarking");
  EXPECT_EQ(marking.get("Xc").as_r8(), 5.0);
  EXPECT_EQ(marking.get("Form").as_i4(), 1);
  EXPECT_EQ(marking.get("DrawingObjectType").as_i4(), 61);
  auto cut = item("IBuildingContainer", "CutUnitMarkings", "CutUnitMarking").query("ICutUnitMarking");
  EXPECT_EQ(cut.get("DrawingObjectType").as_i4(), 60);
  // The count comes from the two branches, including the one without a Stroke member.
  EXPECT_EQ(cut.get("StrokeCount").as_i4(), 2);
  EXPECT_EQ(cut.call("Stroke", {Variant::i4(0)}).as_i4(), 3);
  EXPECT_EQ(cut.call("StrokeX", {Variant::i4(1)}).as_r8(), 4.0);
  EXPECT_EQ(cut.call("StrokeY", {Variant::i4(1)}).as_r8(), 5.0);
  // Two strokes allow indexes 0 and 1 only.
  EXPECT_EQ(hresult_of([&] { cut.call("StrokeX", {Variant::i4(2)}); }), com::DISP_E_BADINDEX_);
  // Moves the index base of this interface to 1, and the handle already held follows at once.
  // StrokeY(1) gave 5 from the second stroke above; now it gives 2 from the first. The zero-based
  // checks must come before this line.
  k.faults().indexed("any", "ICutUnitMarking").base(1);
  EXPECT_EQ(cut.call("StrokeY", {Variant::i4(1)}).as_r8(), 2.0);
  // The fault names only ICutUnitMarking, so item() can still ask this collection for index 0. The
  // object answers to ICutLine, with no building-specific interface.
  auto building_cut = item("IBuildingContainer", "BuildingCutLines", "BuildingCutLine").query("ICutLine");
  EXPECT_EQ(building_cut.get("X2").as_r8(), 30.0);
  EXPECT_EQ(building_cut.get("DrawingObjectType").as_i4(), 73);
  EXPECT_EQ(building_cut.get("Text").as_dispatch().get("Str").as_string(), "Б");
  // The file form keeps the strokes as branches and reads back the same.
  auto saved = doc->to_json();
  EXPECT_EQ(saved["content"]["views"][1]["cut_unit_markings"][0]["branches"][0]["Stroke"], 3);
  // Compares the JSON after a second load, so a member lost or altered on reading would show as a
  // difference.
  EXPECT_EQ(saved, DocumentModel::from_json(&k, saved, DocKind::drawing)->to_json());
}

TEST_F(SimPeriphery, TheCatalogueHoldsImplementedAndCollectionInterfaces) {
  auto library = runtime().load_type_library(kompas_sim::kApi7TypeLibrary, 1, 0);
  for (const char* name : {"IBrokenLine", "IBrokenLines", "ICutUnitMarking", "IBuildingContainer", "IViewDesignation",
                           "IHypertextReferenceParam", "IUnknown"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(library->has_interface(name));
  }
  // An unknown name has to be refused, otherwise the loop above would prove nothing.
  EXPECT_FALSE(library->has_interface("IUnheardOf"));
  // The library handle was obtained earlier and still reflects the removal. The same call also
  // takes the interface away from live objects, so the view's query comes back empty.
  kompas_sim::Server::instance().remove_interface("IBuildingContainer");
  EXPECT_FALSE(library->has_interface("IBuildingContainer"));
  EXPECT_FALSE(view().query("IBuildingContainer"));
}

}  // namespace
