/*
 * Drives the simulated CAD server through late-bound COM-style calls and checks what writing to a
 * drawing changes. A builder writes a small drawing file, the server singleton is started, the
 * file is opened, and the test attaches to the running application; the server has to run before
 * the attach. Edits go through two interfaces, the attached object and the one it returns from
 * ksGetApplication7, and a change made through one is often read through the other. The integer
 * Reference of an object is the key that carries it between them.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/com/com_error.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "sim_test_support.hpp"

namespace {

using com::Dispatch;
using com::Variant;
using kompas_sim::Access;
using kompas_sim::Server;
using kompas_sim::TextBuilder;

// A drawing whose view 1 (at 100, 50, scale 0.5, named "Вид А") holds a caption
// linked to the view's name, and technical requirements of one line.
class SimDirectWriter : public ::testing::Test, public sim_test::SimFixture {
 protected:
  // The order matters: the file is saved before open() reads it, and the server runs before attach
  // looks for it. drawing.id() names the object added last, so the link takes the view's id while
  // designation takes the caption's.
  void SetUp() override {
    k = &Server::instance().start_running({});
    kompas_sim::DrawingObjectsBuilder drawing;
    drawing.view(1, {{"Name", "Вид А"}, {"X", 100.0}, {"Y", 50.0}, {"Scale", 0.5}});
    drawing.text(TextBuilder().link(6, drawing.id(), "Вид А"));
    drawing.designation(drawing.id());
    drawing.technical_demand(TextBuilder().lit("1. Покрыть эмалью."), {{"IsCreated", true}});
    drawing.save(path);
    api5 = runtime().attach("KOMPAS.Application.5");
    app = api5.call("ksGetApplication7").as_dispatch();
    document = open();
  }
  // Also used to reopen the same file after a Close, so it depends only on app and path.
  Dispatch open() {
    return app.get("Documents")
        .as_dispatch()
        .call("Open", {Variant(path.string()), Variant(false), Variant(false)})
        .as_dispatch();
  }
  // Fetched afresh on each call, so it follows document when a test closes and reopens the
  // drawing.
  Dispatch view() const {
    return document.get("ViewsAndLayersManager")
        .as_dispatch()
        .get("Views")
        .as_dispatch()
        .call("View", {Variant::i4(1)})
        .as_dispatch();
  }
  Dispatch doc2d() const { return api5.call("ActiveDocument2D").as_dispatch(); }

  // Points at the instance the server singleton returned from start_running; the fixture does not
  // own it.
  kompas_sim::Instance* k = nullptr;
  // Must stay declared before path, whose initializer uses it. Being declared before the Dispatch
  // members, it is also destroyed after they have let go of their objects.
  sim_test::TempDir dir;
  std::filesystem::path path = dir / "Прямой.cdw";
  Dispatch api5, app, document;
};

TEST_F(SimDirectWriter, AddedTextsGetComputedGabaritsAndGoByDeleteOrKsDeleteObj) {
  auto texts = view().get("DrawingTexts").as_dispatch();
  auto added = texts.call("Add").as_dispatch();
  // Add alone marks the document changed, before any property is set or Update is called.
  EXPECT_TRUE(document.get("Changed").as_bool());
  EXPECT_EQ(added.get("Count").as_i4(), 1);
  EXPECT_EQ(added.get("Str").as_string(), "");
  added.put("X", Variant(10.0));
  added.put("Y", Variant(20.0));
  added.put("Str", Variant("Ось"));
  added.call("Update");
  // The structure is filled in place by ksGetObjGabaritRect, whose own result only says whether
  // the object was found and measured.
  auto rect = api5.call("GetParamStruct", {Variant::i4(15)}).as_dispatch();
  const auto reference = added.get("Reference").as_i4();
  ASSERT_EQ(doc2d().call("ksGetObjGabaritRect", {Variant::i4(reference), Variant(rect)}).as_i4(), 1);
  // The sheet point of (10, 20) in the view, then the text's own width and height (style 1: height 5).
  EXPECT_EQ(rect.call("GetpBot").as_dispatch().get("x").as_r8(), 105.0);
  // The view's origin plus the scaled offset: y is 50 + 20 * 0.5 = 60, just as x is 100 + 10 * 0.5
  // = 105.
  EXPECT_EQ(rect.call("GetpBot").as_dispatch().get("y").as_r8(), 60.0);
  // Width counts characters, not bytes: three letters of 5 at scale 0.5 make 7.5, so the right
  // edge is at 112.5. The same letters take six bytes in UTF-8.
  EXPECT_EQ(rect.call("GetpTop").as_dispatch().get("x").as_r8(), 105.0 + 3 * 5.0 * 0.5);
  EXPECT_EQ(rect.call("GetpTop").as_dispatch().get("y").as_r8(), 65.0);

  EXPECT_EQ(doc2d().call("ksExistObj", {Variant::i4(reference)}).as_i4(), 1);
  // The document has a reference too, but it does not count as an object inside the drawing.
  EXPECT_EQ(doc2d().call("ksExistObj", {Variant::i4(document.get("Reference").as_i4())}).as_i4(), 0);
  EXPECT_EQ(doc2d().call("ksDeleteObj", {Variant::i4(reference)}).as_i4(), 1);
  EXPECT_EQ(doc2d().call("ksExistObj", {Variant::i4(reference)}).as_i4(), 0);
  // Deleting a second time is reported by a 0 result, not by an error.
  EXPECT_EQ(doc2d().call("ksDeleteObj", {Variant::i4(reference)}).as_i4(), 0);
  // The client still holds its Dispatch after the deletion, but calls on it fail as disconnected.
  EXPECT_EQ(sim_test::hresult_of([&] { added.get("Str"); }), com::RPC_E_DISCONNECTED_);
  auto again = texts.call("Add").as_dispatch();
  EXPECT_TRUE(again.call("Delete").as_bool());
  // Only the caption from SetUp is left; both added texts are gone, one by each way of deleting.
  EXPECT_EQ(texts.get("Count").as_i4(), 1);
}

// Lookups by reference answer from an index that must follow the texts added
// and deleted after it was first listed.
TEST_F(SimDirectWriter, LookupsByReferenceFollowTextsAddedAndDeletedAfterTheFirstLookup) {
  auto exists = [&](std::int32_t reference) {
    return doc2d().call("ksExistObj", {Variant::i4(reference)}).as_i4();
  };
  const auto caption = view().get("DrawingText").as_dispatch().get("Reference").as_i4();
  // This lookup has to come before the texts are added. Without it the index would first be listed
  // with them already in it, and the checks below would not show that it is kept up to date.
  EXPECT_EQ(exists(caption), 1);
  auto texts = view().get("DrawingTexts").as_dispatch();
  auto first = texts.call("Add").as_dispatch();
  auto second = texts.call("Add").as_dispatch();
  const auto first_reference = first.get("Reference").as_i4();
  const auto second_reference = second.get("Reference").as_i4();
  // The later text is looked up first, so finding one new text must not depend on having found the
  // earlier one.
  EXPECT_EQ(exists(second_reference), 1);
  EXPECT_EQ(exists(first_reference), 1);
  EXPECT_EQ(exists(second_reference + 1000), 0);
  EXPECT_TRUE(first.call("Delete").as_bool());
  EXPECT_EQ(exists(first_reference), 0);
  EXPECT_EQ(exists(second_reference), 1);
  EXPECT_EQ(exists(caption), 1);
  auto third = texts.call("Add").as_dispatch();
  auto rect = api5.call("GetParamStruct", {Variant::i4(15)}).as_dispatch();
  // A text added after a deletion is found too, this time through a call that measures the object
  // instead of testing for it.
  EXPECT_EQ(doc2d().call("ksGetObjGabaritRect", {third.get("Reference"), Variant(rect)}).as_i4(), 1);
  // The new text has not taken over the deleted one's reference.
  EXPECT_EQ(exists(first_reference), 0);
}

TEST_F(SimDirectWriter, RedrawRecomputesViewLinks) {
  auto caption = view().get("DrawingText").as_dispatch();
  view().put("Name", Variant("Вид Б"));
  document.call("Save");
  // Neither renaming the view nor saving touches the caption: a link keeps its stored value until
  // something recomputes it.
  EXPECT_EQ(caption.get("Str").as_string(), "Вид А");
  EXPECT_TRUE(document.call("RedrawDocument", {Variant::i4(4)}).as_bool());
  EXPECT_EQ(caption.get("Str").as_string(), "Вид Б");
  // The recomputed caption now differs from what Save wrote, so the document counts as changed
  // again.
  EXPECT_TRUE(document.get("Changed").as_bool());
}

// Update on a view refreshes the links that point at that view, wherever the text holding them
// lies, and leaves other links stale even if their own targets were renamed.
TEST(SimViewUpdate, RecomputesOnlyTheLinksWhoseTargetIsTheView) {
  sim_test::SimFixture sim;
  sim_test::TempDir dir;
  kompas_sim::DrawingObjectsBuilder drawing;
  drawing.view(1, {{"Name", "Вид А"}});
  const auto first = drawing.id();
  drawing.view(2, {{"Name", "Вид Б"}});
  const auto second = drawing.id();
  // The text is added after view 2 and so belongs to it, yet it links to both views. Updating view
  // 1 therefore has to reach into another view's texts.
  drawing.text(TextBuilder().link(6, first, "Вид А").lit(", ").link(6, second, "Вид Б"));
  drawing.save(dir / "v.cdw");
  auto& k = Server::instance().start_running({});
  k.user().open(dir / "v.cdw");
  auto app = sim.runtime().attach("KOMPAS.Application.5").call("ksGetApplication7").as_dispatch();
  auto document = app.get("ActiveDocument").as_dispatch();
  auto views = document.get("ViewsAndLayersManager").as_dispatch().get("Views").as_dispatch();
  auto view1 = views.call("View", {Variant::i4(1)}).as_dispatch();
  auto view2 = views.call("View", {Variant::i4(2)}).as_dispatch();
  auto text = view2.get("DrawingTexts").as_dispatch().call("DrawingText", {Variant::i4(0)}).as_dispatch();
  view1.put("Name", Variant("Вид В"));
  view2.put("Name", Variant("Вид Г"));
  // Clears the mark after the two renames, so that Changed below can only come from Update.
  document.call("SetChanged", {Variant(false)});
  EXPECT_TRUE(view1.call("Update").as_bool());
  // View 2 already bears its new name, but its link still shows the old one because only view 1
  // was updated.
  EXPECT_EQ(text.get("Str").as_string(), "Вид В, Вид Б");
  EXPECT_TRUE(document.get("Changed").as_bool());
  // Links that are already current change nothing.
  document.call("SetChanged", {Variant(false)});
  EXPECT_TRUE(view1.call("Update").as_bool());
  EXPECT_FALSE(document.get("Changed").as_bool());
  EXPECT_TRUE(view2.call("Update").as_bool());
  EXPECT_EQ(text.get("Str").as_string(), "Вид В, Вид Г");
  document.call("Close", {Variant::i4(0)});
}

// Redrawing replaces a stored value when the source can still supply one and keeps it otherwise.
// Here "Б-Б" becomes "А-А", "Старое" becomes "Вал", and "Ушло" stays.
TEST(SimLinkValues, ViewKindsAndLiveDocumentLinksComputeTheirStoredValuesAndGoneOnesNone) {
  sim_test::SimFixture sim;
  sim_test::TempDir dir;
  kompas_sim::DrawingObjectsBuilder drawing;
  // The key "3" matches the 3 given to link() below, so this is the value that link computes to.
  drawing.view(1, {{"Name", "Вид А"}}).link_values({{"3", "А-А"}});
  drawing.text(TextBuilder()
                   .link(3, drawing.id(), "Б-Б")
                   .document_link(2, "Старое", {{"PropertyId", 5.0}})
                   .document_link(2, "Ушло", {{"PropertyId", 6.0}}));
  // Supplies a value for property 5 only; the link with property 6 is left without a source.
  drawing.document_link_value(2, 5.0, "Вал");
  drawing.save(dir / "l.cdw");
  auto& k = Server::instance().start_running({});
  k.user().open(dir / "l.cdw");
  auto app = sim.runtime().attach("KOMPAS.Application.5").call("ksGetApplication7").as_dispatch();
  auto document = app.get("ActiveDocument").as_dispatch();
  auto view = document.get("ViewsAndLayersManager")
                  .as_dispatch()
                  .get("Views")
                  .as_dispatch()
                  .call("View", {Variant::i4(1)})
                  .as_dispatch();
  auto text = view.get("DrawingTexts").as_dispatch().call("DrawingText", {Variant::i4(0)}).as_dispatch();
  document.call("RedrawDocument", {Variant::i4(0)});
  // The gone link keeps the value it had.
  EXPECT_EQ(text.get("Str").as_string(), "А-АВалУшло");
  // A new item linked to the gone source gets nothing.
  auto line = text.call("TextLine", {Variant::i4(0)}).as_dispatch();
  auto item = line.call("Add").as_dispatch();
  item.put("ItemType", Variant::i4(8192));
  // The link settings are put through a second interface of the same item, and the item's Update
  // then computes its text from them.
  auto link = item.query("IHypertextReferenceParam");
  link.put("LinkObject", Variant(document));
  link.put("HypertextType", Variant::i4(2));
  link.put("PropertyId", Variant(6.0));
  item.call("Update");
  // Unlike the loaded link, this item has no earlier value to fall back on, so it ends up empty.
  EXPECT_EQ(item.get("Str").as_string(), "");
  document.call("Close", {Variant::i4(0)});
}

TEST(SimLinkValues, ALinkWhoseTargetIsDeletedKeepsItsValueAndIsStoredWithoutTarget) {
  sim_test::SimFixture sim;
  sim_test::TempDir dir;
  kompas_sim::DrawingObjectsBuilder drawing;
  drawing.view(1).text(TextBuilder().lit("Цель"));
  const auto target = drawing.id();
  drawing.text(TextBuilder().link(0, target, "Цель"));
  drawing.save(dir / "d.cdw");
  auto& k = Server::instance().start_running({});
  k.user().open(dir / "d.cdw");
  auto api5 = sim.runtime().attach("KOMPAS.Application.5");
  auto document = api5.call("ksGetApplication7").as_dispatch().get("ActiveDocument").as_dispatch();
  auto view = document.get("ViewsAndLayersManager")
                  .as_dispatch()
                  .get("Views")
                  .as_dispatch()
                  .call("View", {Variant::i4(1)})
                  .as_dispatch();
  auto texts = view.get("DrawingTexts").as_dispatch();
  auto source = texts.call("DrawingText", {Variant::i4(0)}).as_dispatch();
  auto linked = texts.call("DrawingText", {Variant::i4(1)}).as_dispatch();
  ASSERT_EQ(api5.call("ActiveDocument2D").as_dispatch().call("ksDeleteObj", {source.get("Reference")}).as_i4(), 1);
  auto item = linked.call("TextLine", {Variant::i4(0)}).as_dispatch().call("TextItem", {Variant::i4(0)}).as_dispatch();
  // The link loses its target as soon as the text is deleted, without waiting for a redraw or
  // save.
  EXPECT_TRUE(item.query("IHypertextReferenceParam").get("LinkObject").is_nothing());
  // A redraw recomputes links, so it is the step that could wipe the value; with no target left,
  // the stored text must survive.
  document.call("RedrawDocument", {Variant::i4(0)});
  EXPECT_EQ(linked.get("Str").as_string(), "Цель");
  ASSERT_TRUE(document.call("Save").as_bool());
  auto saved = nlohmann::json::parse(std::ifstream(dir / "d.cdw"));
  // The linked text was at index 1 when opened and is at index 0 in the saved file, since the text
  // before it was deleted.
  const auto& link = saved["content"]["views"][1]["drawing_texts"][0]["text"]["lines"][0]["items"][0]["link"];
  EXPECT_FALSE(link.contains("target"));
}

// The requirements as a whole can be read at any time, but a single line can be read or written
// only between ksOpenTechnicalDemand and ksCloseTechnicalDemand. Calls out of turn return 0:
// closing what is not open, opening twice, or asking for a line while closed.
TEST_F(SimDirectWriter, TechnicalRequirementLinesAreReachableOnlyWhileOpenForEditing) {
  auto demand = document.get("TechnicalDemand").as_dispatch();
  const auto reference = Variant::i4(demand.get("Reference").as_i4());
  auto params = api5.call("GetParamStruct", {Variant::i4(78)}).as_dispatch();
  // With -1 the call reads the parameters of the whole object, which works while it is closed and
  // gives the arguments that opening needs.
  ASSERT_EQ(doc2d().call("ksGetObjParam", {reference, Variant(params), Variant::i4(-1)}).as_i4(), 1);
  auto line = api5.call("GetParamStruct", {Variant::i4(29)}).as_dispatch();
  EXPECT_EQ(doc2d().call("ksGetObjParam", {reference, Variant(line), Variant::i4(1000)}).as_i4(), 0);
  EXPECT_EQ(doc2d().call("ksCloseTechnicalDemand").as_i4(), 0);
  ASSERT_EQ(doc2d().call("ksOpenTechnicalDemand", {params.call("GetPGab"), params.get("style")}).as_i4(), 1);
  EXPECT_EQ(doc2d().call("ksOpenTechnicalDemand", {params.call("GetPGab"), params.get("style")}).as_i4(), 0);
  ASSERT_EQ(doc2d().call("ksGetObjParam", {reference, Variant(line), Variant::i4(1000)}).as_i4(), 1);
  auto items = line.call("GetTextItemArr").as_dispatch();
  auto item = api5.call("GetParamStruct", {Variant::i4(31)}).as_dispatch();
  items.call("ksGetArrayItem", {Variant::i4(0), Variant(item)});
  item.put("s", Variant("1. Paint."));
  // The edit is handed back level by level: the item into the array, the array into the line, and
  // the line into the drawing by ksSetObjParam.
  items.call("ksSetArrayItem", {Variant::i4(0), Variant(item)});
  line.call("SetTextItemArr", {Variant(items)});
  EXPECT_EQ(doc2d().call("ksSetObjParam", {reference, Variant(line), Variant::i4(1001)}).as_i4(), 0);
  EXPECT_EQ(doc2d().call("ksSetObjParam", {reference, Variant(line), Variant::i4(1000)}).as_i4(), 1);
  EXPECT_EQ(doc2d().call("ksCloseTechnicalDemand").as_i4(), 1);
  EXPECT_EQ(demand.get("Text").as_dispatch().get("Str").as_string(), "1. Paint.");
}

TEST_F(SimDirectWriter, ReflowKnobsWrapLongLinesAndAddATrailingLine) {
  // Both knobs are set before the text is written, since the reflow shows up after Update.
  k->faults().tt_wrap("any", 11).tt_trailing_empty_line("any");
  auto demand = document.get("TechnicalDemand").as_dispatch();
  demand.get("Text").as_dispatch().put("Str", Variant("1. Покрыть эмалью."));
  demand.call("Update");
  auto text = demand.get("Text").as_dispatch();
  ASSERT_EQ(text.get("Count").as_i4(), 3);
  // "1. Покрыть" is 10 characters and fits the limit of 11; adding " эмалью." would make 18, so
  // the line breaks at the space, which is dropped. The trailing empty line makes the count 3.
  EXPECT_EQ(text.get("Str").as_string(), "1. Покрыть\nэмалью.\n");
  auto second = text.call("TextLine", {Variant::i4(1)}).as_dispatch().call("TextItem", {Variant::i4(0)}).as_dispatch();
  // A line made by wrapping is not flagged as a new line, although Str shows a line break before
  // it. This is how a reader can tell the two apart.
  EXPECT_FALSE(second.get("NewLine").as_bool());
}

TEST_F(SimDirectWriter, FailsTheNthCallAndKeepsReferencesStableOnReopeningWhenAsked) {
  // The number to fail is absolute, counted from the calls already made, so no other object call
  // may come between here and the reads below. The read at total + 1 succeeds and the one at total
  // + 2 fails.
  const auto total = k->calls().object_total();
  k->faults().fail_call_number(total + 2);
  document.get("Name");
  EXPECT_EQ(sim_test::hresult_of([&] { document.get("Name"); }), com::E_FAIL_);
  // The failure strikes once; this third read would throw out of the test if it persisted.
  document.get("Name");

  const auto first = view().get("Reference").as_i4();
  document.call("Close", {Variant::i4(0)});
  document = open();
  const auto second = view().get("Reference").as_i4();
  // By default, reopening the same file hands out new references, so a client must not keep them
  // across a Close.
  EXPECT_NE(second, first);
  document.call("Close", {Variant::i4(0)});
  k->faults().stable_references("any");
  document = open();
  // With the knob on, the view gets back its reference from the first opening, not the one from
  // the second.
  EXPECT_EQ(view().get("Reference").as_i4(), first);
  // Objects created afterwards still get references never drawn before.
  EXPECT_GT(view().get("DrawingTexts").as_dispatch().call("Add").as_dispatch().get("Reference").as_i4(), second);
}

}  // namespace
