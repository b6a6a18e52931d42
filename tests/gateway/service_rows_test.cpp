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

TEST(ServiceRows, EveryRowReachesItsServiceWithItsDefaults) {
  Server::instance().reset();
  sim_test::TempDir dir;
  fs::create_directories(dir / "out");
  const auto path = dir / "out" / "Строки.cdw";
  kompas_sim::DrawingBuilder sheets;
  sheets.sheet("graphic.lyt", 1).stamp_cell(1, "Вал");
  kompas_sim::DrawingObjectsBuilder drawing(sheets.to_json());
  drawing.view(1).text(TextBuilder().lit("Текст"));
  drawing.save(path);
  Server::instance().start_running({});
  gateway::KompasGateway gw({{"KOMPAS_API_ARTIFACTS_DIR", (dir / "out").string()}, {"KOMPAS_API_ALLOW_LAUNCH", "0"}});
  gw.open();
  const std::string id = gw.call("document_open", Plain{{"path", path.string()}, {"mode", "write"}})["document_id"];
  auto outcome = [&](const char* name, const Plain& arguments = Plain::object()) {
    try {
      return gw.call(name, arguments);
    } catch (const KompasGatewayError& e) {
      return Plain{{"error", e.what()}, {"code", e.code()}};
    }
  };
  // Limits and scopes as the table defaults them, seen in what each service reports.
  struct Case {
    const char* name;
    Plain expected;  // keys the result must hold with these values
  };
  const std::string refused = "[invalid_argument] replacements должен быть непустым списком.";
  const std::vector<Case> cases{
      {"inspect_drawing_texts", {{"max_objects", 1000}}},
      {"inspect_drawing_tables", {{"max_objects", 100}, {"max_cells", 5000}, {"document_scope", "active_readonly"}}},
      {"inspect_drawing_dimensions", {{"max_objects", 1000}}},
      {"apply_drawing_stamp_replacements", {{"error", refused}, {"code", "invalid_argument"}}},
      {"apply_drawing_stamp_style_replacements", {{"error", refused}, {"code", "invalid_argument"}}},
      {"apply_linked_caption_replacements", {{"audits", Plain::array()}, {"skipped", Plain::array()}}},
      {"verify_linked_caption_replacements", {{"audits", Plain::array()}, {"skipped", Plain::array()}}},
      // A required key that is absent is a coded argument error.
      {"kompas_extract_text_items", {{"code", "invalid_argument"}}},
      {"apply_drawing_text_replacement_plan", {{"code", "invalid_argument"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = outcome(c.name);
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
      EXPECT_EQ(result.value(it.key(), Plain()), *it) << it.key();
  }
  // The stamp row passes null cell ids on, so the service reads its standard cells.
  const auto stamp = outcome("inspect_drawing_stamp");
  ASSERT_FALSE(stamp["sheets"].empty());
  EXPECT_EQ(stamp["sheets"][0]["cells"][0]["cell_id"], 1);
  EXPECT_EQ(stamp["sheets"][0]["cells"][0]["value"], "Вал");
  EXPECT_GT(stamp["sheets"][0]["cells"].size(), 1u);
  // Categories null inspect every category; an empty list is passed on, and the service refuses it.
  const auto every = outcome("inspect_drawing_text_objects");
  ASSERT_TRUE(every["categories"].is_array()) << every.dump();
  EXPECT_FALSE(every["categories"].empty());
  EXPECT_EQ(outcome("inspect_drawing_text_objects", Plain{{"categories", Plain::array()}}).value("error", Plain()),
            "categories должен быть непустым списком.");
  // A scope given as empty takes the default; an unknown one reaches the service, which refuses it.
  EXPECT_EQ(outcome("inspect_drawing_dimensions", Plain{{"documentScope", ""}}).value("max_objects", Plain()), 1000);
  EXPECT_TRUE(outcome("inspect_drawing_dimensions", Plain{{"documentScope", "elsewhere"}}).contains("error"));
  EXPECT_EQ(outcome("inspect_drawing_dimensions", Plain{{"maxObjects", 3}}).value("max_objects", Plain()), 3);
  gw.call("document_close", Plain{{"document_id", id}, {"keepConnected", true}, {"discard_changes", true}});
  gw.close();
  Server::instance().reset();
}

}  // namespace
