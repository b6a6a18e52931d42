// "apply_drawing_text_replacements" through the gateway on an owned drawing.
#include <gtest/gtest.h>

#include "gateway/kompas_gateway.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/sim_test_support.hpp"

using gateway::KompasGateway;
using gateway::KompasGatewayError;
using gateway::Plain;
using kompas_sim::Server;
using kompas_sim::TextBuilder;

namespace {

// Gives a test a drawing with one free text in view 1 and one technical requirement, saved inside
// the gateway's artifacts folder.
class TextReplacementsGateway : public ::testing::Test {
 protected:
  TextReplacementsGateway() {
    // The members are initialised before this body runs, so gw is constructed before the instance
    // starts and before the out folder exists. The test opens the gateway later, when both are
    // there.
    Server::instance().reset();
    Server::instance().start_running({.visible = true});
    std::filesystem::create_directories(work / "out");
    kompas_sim::DrawingObjectsBuilder objects;
    objects.view(1, {{"Name", "Вид спереди"}});
    objects.text(TextBuilder().lit("Острые кромки притупить"));
    objects.technical_demand(TextBuilder().lit("1. Размеры для справок."), {{"IsCreated", true}});
    objects.save(drawing);
  }
  ~TextReplacementsGateway() override {
    // Close comes before the server reset, while the instance still exists. An exception leaving a
    // destructor would end the process, so it is caught here.
    try {
      gw.close();
    } catch (const std::exception&) {
      // The gateway may already be closed by the test; the server reset below ends everything.
    }
    Server::instance().reset();
  }

  // The order of these members matters: drawing and gw are built from work, and work is destroyed
  // last.
  sim_test::TempDir work;
  std::filesystem::path drawing = work.path() / "out" / "working.cdw";
  KompasGateway gw{{{"KOMPAS_API_ARTIFACTS_DIR", (work.path() / "out").string()}, {"KOMPAS_API_ALLOW_LAUNCH", "0"}}};
};

}  // namespace

TEST_F(TextReplacementsGateway, ABatchIsWrittenAndAStaleOneRefused) {
  gw.open();
  auto opened = gw.call("document_open", Plain{{"path", drawing.string()}, {"mode", "write"}});
  auto texts = gw.call("inspect_drawing_texts", Plain{{"documentScope", "owned"}});
  auto reference = texts["free_texts"][0]["reference"];
  // Each entry carries the text it expects to find. The free text also needs its view and the
  // reference from the inspection, while the technical requirement is addressed without a
  // reference.
  Plain batch = Plain::array({Plain{{"kind", "drawing_text"},
                                    {"viewNumber", 1},
                                    {"objectRef", reference},
                                    {"expectedText", "Острые кромки притупить"},
                                    {"newText", "Break sharp edges"}},
                              Plain{{"kind", "technical_demand"},
                                    {"expectedText", "1. Размеры для справок."},
                                    {"newText", "1. Dimensions for reference."},
                                    {"sheetIndex", 0}}});
  auto result = gw.call("apply_drawing_text_replacements", Plain{{"replacements", batch}});
  EXPECT_EQ(result["replacement_count"], 2);
  // The batch changes the open document but not the file, so the test can close with
  // discard_changes at the end.
  EXPECT_EQ(result["saved"], false);
  EXPECT_EQ(result["replacements"][0]["after"], "Break sharp edges");
  EXPECT_EQ(result["replacements"][1]["after"], "1. Dimensions for reference.");

  // The same batch again no longer matches the drawing.
  try {
    // The entries still expect the Russian texts that the first call replaced. If nothing is
    // thrown, the next line records the failure.
    gw.call("apply_drawing_text_replacements", Plain{{"replacements", batch}});
    ADD_FAILURE() << "accepted";
  } catch (const KompasGatewayError& error) {
    EXPECT_EQ(error.code(), "structured_text_precondition_failed");
  }
  try {
    // Leaving out the replacements key brings the message that asks for a non-empty list.
    gw.call("apply_drawing_text_replacements", Plain::object());
    ADD_FAILURE() << "accepted";
  } catch (const KompasGatewayError& error) {
    EXPECT_NE(std::string(error.what()).find("replacements должен быть непустым списком."), std::string::npos);
  }
  gw.call("document_close", Plain{{"document_id", opened["document_id"]}, {"discard_changes", true}});
}
