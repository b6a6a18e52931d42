/*
 * Exercises the rewriting of captions that mix literal words with links, end to end through the
 * gateway against a simulated KOMPAS. A fixture saves a three-view drawing, starts the simulator
 * and opens the gateway; a test then opens the document, submits a plan stating what the captions
 * should contain now, and checks the returned audits and skips. Static helpers attach to the same
 * simulator from the test thread to read references and item states past the gateway, so they need
 * an open document. The last two tests use hand-built JSON and no simulator.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "gateway/direct_writer/display_cache.hpp"
#include "gateway/kompas_gateway.hpp"
#include "gateway/linked_captions/linked_text.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/os/path_rules.hpp"
#include "platform/sim_test_support.hpp"

namespace {

namespace dc = gateway::display_cache;
namespace lt = gateway::linked_text;
namespace fs = std::filesystem;
using com::Variant;
using gateway::KompasGatewayError;
using gateway::Plain;
using kompas_sim::Server;
using kompas_sim::TextBuilder;

// View 1 ("Вид спереди", scale 1:2) has a caption with working links to its
// name and scale between literal words; view 2 a caption whose document link
// is gone; view 3 a caption with a glyph item.
class LinkedCaptions : public ::testing::Test {
 protected:
  // The drawing has to be on disk and the simulator running before gw.open(), since the gateway's
  // settings have launching at 0.
  void SetUp() override {
    Server::instance().reset();
    kompas_sim::DrawingObjectsBuilder drawing;
    drawing.view(1, {{"Name", "Вид спереди"}, {"Scale", 0.5}});
    // id() follows the object added last: here it is the view that both links point to, while
    // after text() the same call gives the caption that designation() takes.
    const auto view_id = drawing.id();
    drawing.text(TextBuilder()
                     .lit("Разрез ")
                     .link(6, view_id, "(Вид спереди)", {{"Brackets", true}})
                     .lit(" масштаб ")
                     .link(1, view_id, "1:2"));
    drawing.designation(drawing.id(), {{"ShowName", true}});
    drawing.view(2, {{"Name", "Вид сверху"}});
    drawing.text(TextBuilder().lit("Лист ").document_link(2, "Вал"));
    drawing.designation(drawing.id());
    drawing.view(3, {{"Name", "Вид слева"}});
    drawing.text(TextBuilder().lit("Вид ").glyph(19, "Ø"));
    drawing.designation(drawing.id());
    fs::create_directories(path.parent_path());
    drawing.save(path);
    Server::instance().start_running({});
    gw.open();
  }
  void TearDown() override {
    gw.close();
    Server::instance().reset();
  }

  std::string open(const std::string& mode = "write") {
    return gw.call("document_open", Plain{{"path", path.string()}, {"mode", mode}})["document_id"];
  }
  // The Reference of the caption of a view in the open document, read on this thread.
  static std::int64_t caption_reference(int view_number) {
    auto& runtime = kompas_sim::sim_runtime();
    // Declared before the dispatch objects so that it is destroyed after them: COM pointers have
    // to be released while the apartment still exists.
    com::ApartmentScope apartment(runtime);
    auto app = dc::_application7(runtime.attach("KOMPAS.Application.5"));
    auto views =
        app.get("ActiveDocument").as_dispatch().get("ViewsAndLayersManager").as_dispatch().get("Views").as_dispatch();
    for (const auto& value : dc::_collection_items(views, "View")) {
      auto view = value.as_dispatch();
      if (view.get("Number").to_i8() == view_number)
        return view.get("DrawingText").as_dispatch().get("Reference").to_i8();
    }
    return 0;
  }
  // The raw text and item states of the caption of each view of the open document.
  static std::map<std::int64_t, Plain> captions() {
    auto& runtime = kompas_sim::sim_runtime();
    com::ApartmentScope apartment(runtime);
    auto app = dc::_application7(runtime.attach("KOMPAS.Application.5"));
    auto views =
        app.get("ActiveDocument").as_dispatch().get("ViewsAndLayersManager").as_dispatch().get("Views").as_dispatch();
    std::map<std::int64_t, Plain> out;
    for (const auto& value : dc::_collection_items(views, "View")) {
      auto view = value.as_dispatch();
      auto designation = view.query("IViewDesignation");
      if (!designation) continue;
      auto caption = designation.get("DrawingText").as_dispatch();
      Plain items = Plain::array();
      for (const auto& item : dc::_text_items(caption)) items.push_back(dc::_api7_text_item_state(item));
      // Keyed by view number, so two snapshots compare equal whatever order the views come in.
      // Item states are kept beside the raw string because a link turned into text can leave the
      // string as it was.
      out[view.get("Number").to_i8()] = Plain{caption.get("Str").to_string(), items};
    }
    return out;
  }
  static Plain segment(int type, const std::string& text) { return {{"itemType", type}, {"text", text}}; }
  // segmentIndex counts from 0 over expectedSegments, links included: in view 1 the word " масштаб
  // " is 2, because the link "(Вид спереди)" takes 1.
  static Plain change(int index, const std::string& expected, const std::string& text) {
    return {{"segmentIndex", index}, {"expectedText", expected}, {"newText", text}};
  }

  sim_test::TempDir dir;
  fs::path path = dir / "out" / "Виды.cdw";
  gateway::KompasGateway gw{{{"KOMPAS_API_ARTIFACTS_DIR", (dir / "out").string()}, {"KOMPAS_API_ALLOW_LAUNCH", "0"}}};
};

TEST_F(LinkedCaptions, RewritesLiteralWordsKeepsWorkingLinksAndTurnsABrokenLinkIntoTextVerifiedAfterReopening) {
  auto id = open();
  // Each entry lists all segments of its caption, but literalChanges addresses just the words;
  // 8192 marks the link items and 19 the glyph, and no change points at them.
  Plain replacements = Plain::array(
      {{{"viewNumber", 1},
        {"objectRef", caption_reference(1)},
        {"expectedSegments", Plain::array({segment(0, "Разрез "), segment(8192, "(Вид спереди)"),
                                           segment(0, " масштаб "), segment(8192, "1:2")})},
        {"literalChanges", Plain::array({change(0, "Разрез ", "Section "), change(2, " масштаб ", " scale ")})}},
       {{"viewNumber", 2},
        {"objectRef", caption_reference(2)},
        {"expectedSegments", Plain::array({segment(0, "Лист "), segment(8192, "Вал")})},
        {"literalChanges", Plain::array({change(0, "Лист ", "Sheet ")})}},
       {{"viewNumber", 3},
        {"objectRef", caption_reference(3)},
        {"expectedSegments", Plain::array({segment(0, "Вид "), segment(19, "Ø")})},
        {"literalChanges", Plain::array({change(0, "Вид ", "View ")})}}});
  auto result = gw.call("apply_linked_caption_replacements", Plain{{"replacements", replacements}});
  // Three replacements give two audits and one skip: the glyph caption drops out without failing
  // the call for the other two.
  ASSERT_EQ(result["audits"].size(), 2u);
  const auto& working = result["audits"][0];
  EXPECT_EQ(working["sourceRawText"], "Разрез (Вид спереди) масштаб 1:2");
  EXPECT_EQ(working["resultRawText"], "Section (Вид спереди) scale 1:2");
  EXPECT_EQ(working["conversions"], Plain::array());
  EXPECT_EQ(working["reopened_verified"], false);
  const auto& converted = result["audits"][1];
  EXPECT_EQ(converted["resultRawText"], "Sheet Вал");
  ASSERT_EQ(converted["conversions"].size(), 1u);
  // The broken link is the second item, index 1, of the caption's first line, index 0.
  EXPECT_EQ(converted["conversions"][0]["address"], Plain::array({0, 1}));
  EXPECT_EQ(converted["conversions"][0]["cached"], "Вал");
  EXPECT_EQ(converted["conversions"][0]["evidence"]["reason"], "cached_value_without_source");
  ASSERT_EQ(result["skipped"].size(), 1u);
  EXPECT_EQ(result["skipped"][0]["reason"], "Подпись содержит неподдерживаемый специальный компонент.");
  EXPECT_EQ(result["skipped"][0]["replacement"], replacements[2]);

  // Verification has to see what reached the file, so the document is saved, closed and opened
  // again; keepConnected leaves the gateway connected for the next open().
  gw.call("document_save", Plain::object());
  gw.call("document_close", Plain{{"document_id", id}, {"keepConnected", true}});
  id = open();
  auto verified = gw.call("verify_linked_caption_replacements", Plain{{"replacements", result["audits"]}});
  ASSERT_EQ(verified["audits"].size(), 2u);
  EXPECT_EQ(verified["audits"][0]["reopened_verified"], true);
  EXPECT_EQ(verified["skipped"], Plain::array());

  // The caption itself is untouched; the copied audit claims 1:4 where the document shows 1:2, and
  // that mismatch alone must fail the call.
  Plain tampered = result["audits"];
  tampered[0]["resultRawText"] = "Section (Вид спереди) scale 1:4";
  auto error = [&] {
    try {
      gw.call("verify_linked_caption_replacements", Plain{{"replacements", tampered}});
    } catch (const KompasGatewayError& e) {
      return std::pair<std::string, std::string>(e.code(), e.what());
    }
    return std::pair<std::string, std::string>("", "(no failure)");
  }();
  EXPECT_EQ(error.first, "");
  EXPECT_EQ(error.second, "Сырой текст подписи изменился после повторного открытия.");
  gw.call("document_close", Plain{{"document_id", id}, {"keepConnected", true}, {"discard_changes", true}});
}

TEST_F(LinkedCaptions, RefusesAPlanThatNoLongerMatchesAndNeedsAWritableOwnedDocument) {
  EXPECT_THROW(gw.call("apply_linked_caption_replacements"), KompasGatewayError);
  auto id = open();
  // A null plan counts as an empty one, so both lists come back empty.
  EXPECT_EQ(gw.call("apply_linked_caption_replacements", Plain{{"replacements", nullptr}}),
            (Plain{{"audits", Plain::array()}, {"skipped", Plain::array()}}));
  // The three plans share the wrong segment list, so the messages also show the order of the
  // checks: view 9 is missed first, reference 1 is refused before segments are compared, and the
  // plan with the right view and reference gets as far as the stale segments.
  Plain stale{{"viewNumber", 1},
              {"objectRef", caption_reference(1)},
              {"expectedSegments", Plain::array({segment(0, "Вид ")})},
              {"literalChanges", Plain::array()}};
  Plain moved = stale;
  moved["objectRef"] = 1;
  Plain missing = stale;
  missing["viewNumber"] = 9;
  for (const auto& [element, message] :
       std::vector<std::pair<Plain, std::string>>{{stale, "Подпись изменилась после построения словарного плана."},
                                                  {moved, "Адрес сформированной подписи вида изменился."},
                                                  {missing, "Вид связанной подписи не найден."}}) {
    SCOPED_TRACE(message);
    try {
      gw.call("apply_linked_caption_replacements", Plain{{"replacements", Plain::array({element})}});
      ADD_FAILURE() << "no failure";
    } catch (const KompasGatewayError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  gw.call("document_close", Plain{{"document_id", id}, {"keepConnected", true}, {"discard_changes", true}});
}

// Each automation call of one apply pass fails in turn: the pass then fails,
// or reports the caption as the clean pass did and wrote it the same, or
// skips it and left it as it was. The caption whose broken link becomes text
// takes every step: link evidence with a re-resolution through a temporary
// text, a rebuilt line, the second snapshot.
TEST_F(LinkedCaptions, AFailureInAnyCallOfTheApplyPassFailsItOrWritesOnlyWhatItReports) {
  // A lambda rather than a constant, because the reference is read afresh from the document opened
  // in each round.
  auto plan = [&] {
    return Plain::array({{{"viewNumber", 2},
                          {"objectRef", caption_reference(2)},
                          {"expectedSegments", Plain::array({segment(0, "Лист "), segment(8192, "Вал")})},
                          {"literalChanges", Plain::array({change(0, "Лист ", "Sheet ")})}}});
  };
  // References may differ between two openings of the document, so they are dropped before audits
  // are compared. The parameter is a copy, which leaves the caller's audits whole.
  auto without_refs = [](Plain audits) {
    for (auto& audit : audits) audit.erase("objectRef");
    return audits;
  };
  auto& server = Server::instance();
  auto id = open();
  const auto before = captions();
  const auto start = server.running()->calls().object_total();
  auto clean = gw.call("apply_linked_caption_replacements", Plain{{"replacements", plan()}});
  const auto total = server.running()->calls().object_total() - start;
  const auto written = captions();
  ASSERT_EQ(clean["audits"].size(), 1u);
  gw.call("document_close", Plain{{"document_id", id}, {"keepConnected", true}, {"discard_changes", true}});

  std::int64_t failed = 0;
  for (std::int64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE(n);
    id = open();
    const auto replacements = plan();
    auto& faults = server.running()->faults();
    // The call counter runs on across rounds, so the failing call is given as an absolute number:
    // with 500 calls made so far and n = 3, number 503 fails. The plan is built earlier so that
    // its own reads are not the ones hit.
    faults.fail_call_number(server.running()->calls().object_total() + n);
    // Stays null when the call throws, which is how the checks below tell a failed pass from a
    // finished one.
    Plain result;
    try {
      result = gw.call("apply_linked_caption_replacements", Plain{{"replacements", replacements}});
    } catch (const KompasGatewayError&) {
      ++failed;
    }
    // A fault that has not fired yet could otherwise hit captions() or the closing call.
    faults.clear();
    if (!result.is_null()) {
      const auto after = captions();
      EXPECT_EQ(result["audits"].size() + result["skipped"].size(), 1u);
      for (const auto& audit : without_refs(result["audits"])) {
        const auto view = audit["viewNumber"].get<std::int64_t>();
        // A reported write must equal the clean run in the audit and in the caption itself; a
        // half-done rebuild would show in the item states.
        EXPECT_EQ(audit, without_refs(clean["audits"])[0]);
        EXPECT_EQ(after.at(view), written.at(view));
      }
      for (const auto& skipped : result["skipped"]) {
        const auto view = skipped["replacement"]["viewNumber"].get<std::int64_t>();
        EXPECT_EQ(after.at(view), before.at(view));
      }
    }
    gw.call("document_close", Plain{{"document_id", id}, {"keepConnected", true}, {"discard_changes", true}});
  }
  // Keeps the loop from passing without faults taking effect: with total = 9, at least 5 rounds
  // must end in an exception.
  EXPECT_GT(failed, total / 2);
}

TEST(LinkedLiteralSegments, OffersTheLiteralWordsOfCaptionsLinkedToAView) {
  auto item = [](Plain segments) {
    return Plain{{"kind", "drawing_text"}, {"linked_to_model", true}, {"segments", std::move(segments)}};
  };
  const Plain view_link{
      {"type", "hypertext"}, {"item_type", 8192}, {"text", "1:2"}, {"hypertext", {{"resolved_kind", "view"}}}};
  const Plain other_link{
      {"type", "hypertext"}, {"item_type", 8192}, {"text", "x"}, {"hypertext", {{"resolved_kind", "document"}}}};
  const Plain word{{"type", "literal"}, {"item_type", nullptr}, {"text", "Масштаб "}};
  const Plain empty{{"type", "literal"}, {"item_type", 0}, {"text", ""}};
  // Of three segments one is returned: the link is no literal and the last literal is empty. A
  // null item_type does not keep a literal out.
  auto caption = item(Plain::array({word, view_link, empty}));
  auto segments = lt::linked_literal_segments(caption);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0], &caption["segments"][0]);  // the item's own record, not a copy
  // A link resolved to a document does not tie the caption to a view, so its words are not
  // offered. The argument is a temporary, so the result may be tested for emptiness but not
  // dereferenced.
  EXPECT_TRUE(lt::linked_literal_segments(item(Plain::array({word, other_link}))).empty());
  // The link still resolves to a view, but its item type 19 rules out the whole caption, the
  // literal word included.
  Plain glyph = view_link;
  glyph["item_type"] = 19;
  EXPECT_TRUE(lt::linked_literal_segments(item(Plain::array({word, glyph}))).empty());
  auto unlinked = caption;
  unlinked["linked_to_model"] = false;
  EXPECT_TRUE(lt::linked_literal_segments(unlinked).empty());
}

TEST(CaptionSnapshots, CompareMergedRunsAndLayoutWithinTheirTolerances) {
  auto run = [](const std::string& text, bool new_line, double height) {
    return Plain{{"ItemType", 0}, {"NewLine", new_line}, {"Str", text}, {"font", {{"Height", height}}}};
  };
  auto snapshot = [](Plain items, Plain layout) {
    return Plain{{"lines", Plain::array({{{"properties", Plain::object()}, {"items", items}}})},
                 {"style", 1},
                 {"layout", layout},
                 {"views", Plain::array()},
                 {"raw", ""}};
  };
  const Plain layout{{"X", 1.0}, {"HFormat", 0}, {"Height", 5.0}, {"Width", 20.0}};
  const auto base = snapshot(Plain::array({run("Вид ", true, 5.0), run("А", false, 5.0)}), layout);
  // Neighbouring runs with the same font count as one: "Вид " and "А" equal "Вид А".
  EXPECT_NO_THROW(lt::check_snapshot(base, snapshot(Plain::array({run("Вид А", true, 5.0)}), layout)));
  EXPECT_THROW(lt::check_snapshot(base, snapshot(Plain::array({run("Вид ", true, 5.0), run("А", false, 7.0)}), layout)),
               corvane::RuntimeError);
  Plain moved = layout;
  // Width goes from 20 to 35 and is accepted while HFormat is 0; Height moves by 0.00001, inside
  // the tolerance.
  moved["Width"] = 35.0;
  moved["Height"] = 5.00001;
  EXPECT_NO_THROW(lt::check_snapshot(base, snapshot(base["lines"][0]["items"], moved)));
  // Width and Height keep the differences just accepted, so the change of HFormat is what turns
  // acceptance into refusal.
  moved["HFormat"] = 1;
  EXPECT_THROW(lt::check_snapshot(base, snapshot(base["lines"][0]["items"], moved)), corvane::RuntimeError);
}

}  // namespace
