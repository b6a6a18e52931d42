// The gateway row of the view inspection: its keys and defaults.
#include <gtest/gtest.h>

#include <filesystem>

#include "gateway/kompas_gateway.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/sim_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using gateway::KompasGatewayError;
using gateway::Plain;
using kompas_sim::Server;
using kompas_sim::TextBuilder;

// Calls the inspection once without arguments to see the defaults, once with loosely typed values,
// and once with a scope it must refuse.
TEST(ViewInspectionRow, DefaultsAndConversionsReachTheService) {
  Server::instance().reset();
  sim_test::TempDir dir;
  fs::create_directories(dir / "out");
  const auto path = dir / "out" / "Виды.cdw";
  kompas_sim::DrawingObjectsBuilder drawing;
  drawing.view(1, {{"Name", "Главный вид"}}).view(2, {{"Name", "Фон"}, {"Background", true}});
  drawing.save(path);
  auto& k = Server::instance().start_running({});
  // The file is opened on the user's side and not through document_open, because the default scope
  // reads the active document.
  k.user().open(path);
  gateway::KompasGateway gw({{"KOMPAS_API_ARTIFACTS_DIR", (dir / "out").string()}, {"KOMPAS_API_ALLOW_LAUNCH", "0"}});
  gw.open();
  auto all = gw.call("inspect_drawing_views", Plain::object());
  EXPECT_EQ(all["document_scope"], "active_readonly");
  EXPECT_EQ(all["include_background"], true);
  EXPECT_EQ(all["include_variables"], true);
  EXPECT_EQ(all["max_views"], 1000);
  // Two views were added above, so the third is one the drawing has besides them.
  EXPECT_EQ(all["count"], 3);
  // Flags by truth value, the limit as an integer, an empty scope as the default.
  auto some =
      gw.call("inspect_drawing_views",
              Plain{{"documentScope", ""}, {"includeBackground", 0}, {"includeVariables", false}, {"maxViews", 2.0}});
  EXPECT_EQ(some["include_background"], false);
  // The view left out, the one saved with Background set, is still reported through this count.
  EXPECT_EQ(some["filtered_background_count"], 1);
  // Variables that were not asked for come back as null, not as an empty list.
  EXPECT_EQ(some["views"][1]["variables"], nullptr);
  EXPECT_EQ(some["max_views"], 2);
  try {
    // inspect_drawing_texts accepts this same scope, so the refusal belongs to the view
    // inspection.
    gw.call("inspect_drawing_views", Plain{{"documentScope", "owned"}});
    ADD_FAILURE() << "the owned scope was accepted";
  } catch (const KompasGatewayError& e) {
    EXPECT_NE(std::string(e.what()).find("inspect_drawing_views поддерживает только documentScope='active_readonly'."),
              std::string::npos);
  }
  gw.close();
}

}  // namespace
