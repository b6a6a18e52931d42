/*
 * Opens a hand-written specification through a gateway connected to the simulated KOMPAS and
 * checks the keys, defaults and refusals of rarely used operations. The steps build on each other:
 * the specification stays open for writing while the table of cases runs, the first case saves a
 * fragment, and that fragment is opened and inspected once the specification is closed. Gateway
 * errors are turned into plain values, so results and refusals are compared in the same way.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gateway/kompas_gateway.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/sim_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using gateway::KompasGatewayError;
using gateway::Plain;
using kompas_sim::Server;

const char* SPECIFICATION = R"spw({"format":"verlinde-kompas-sim","version":1,"kind":"specification","next_id":300,
"content":{"descriptions":[{"Active":true,"LayoutName":"graphic.lyt","StyleID":1,"objects":[
 {"Section":20,"UniqueNumber":201,"Geometry":[11],"columns":[{"ColumnType":5,"items":[{"Value":"Вал"}]}]}]}]}})spw";

// The rows that nothing in the program sends: their keys, their defaults and
// the service each one reaches.
TEST(PeripheryRows, EveryRowReachesItsServiceWithItsKeysAndDefaults) {
  Server::instance().reset();
  sim_test::TempDir dir;
  fs::create_directories(dir / "out");
  const auto path = dir / "out" / "Связи.spw";
  // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the gateway opens it.
  std::ofstream(path, std::ios::binary) << SPECIFICATION;
  Server::instance().start_running({});
  gateway::KompasGateway gw({{"KOMPAS_API_ARTIFACTS_DIR", (dir / "out").string()}, {"KOMPAS_API_ALLOW_LAUNCH", "0"}});
  gw.open();
  // Catches gateway errors alone; an exception of another type still ends the test as a failure.
  auto outcome = [&](const char* name, const Plain& arguments = Plain::object()) {
    try {
      return gw.call(name, arguments);
    } catch (const KompasGatewayError& e) {
      return Plain{{"error", e.what()}, {"code", e.code()}};
    }
  };
  const std::string id = gw.call("document_open", Plain{{"path", path.string()}, {"mode", "write"}})["document_id"];
  const auto fragment = (dir / "out" / "Связи.frw").string();
  struct Case {
    const char* name;
    Plain arguments;
    Plain expected;  // keys the result must hold with these values
  };
  // The first case gives only the output path, so 300.0 and 0.4 are the defaults. In the third,
  // "0,4" with a decimal comma is refused, not read as 0.4.
  const std::vector<Case> cases{
      {"decompose_specification_to_fragment",
       {{"outputPath", fragment}},
       {{"sheet_spacing", 300.0}, {"approximation", 0.4}, {"saved", true}}},
      {"decompose_specification_to_fragment", Plain::object(), {{"code", "invalid_argument"}}},
      {"decompose_specification_to_fragment",
       {{"outputPath", fragment}, {"approximation", "0,4"}},
       {{"code", "invalid_argument"}, {"error", "[invalid_argument] approximation: ожидалось число, получено '0,4'"}}},
      {"stabilize_specification_manual_rows",
       {{"documentId", id}},
       {{"code", "invalid_argument"},
        {"error", "[invalid_argument] rows должен содержать objectId каждой ручной строки."}}},
      {"detach_specification_links", Plain::object(), {{"code", "invalid_argument"}}},
      {"detach_specification_links", {{"documentId", id}}, {{"detached", true}, {"deletedAttachments", 0}}},
      {"replace_fragment_text",
       {{"viewNumber", 0}, {"expectedText", "a"}, {"newText", "b"}},
       {{"code", "invalid_argument"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.arguments.dump());
    const auto result = outcome(c.name, c.arguments);
    // Only the listed keys are compared. A key the result lacks reads as null, which equals none
    // of the expected values, so it fails too.
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
      EXPECT_EQ(result.value(it.key(), Plain()), *it) << it.key() << " in " << result.dump();
  }
  // The missing key is named by the lookup error.
  EXPECT_NE(outcome("replace_fragment_text", Plain{{"viewNumber", 0}})["error"].get<std::string>().find("textRef"),
            std::string::npos);
  // The connection is kept because the fragment is opened through the same gateway next.
  gw.call("document_close", Plain{{"document_id", id}, {"keepConnected", true}, {"discard_changes", true}});
  // The fragment that the decomposition saved, read with the gateway's own limit.
  const std::string fragment_id = gw.call("document_open", Plain{{"path", fragment}, {"mode", "read"}})["document_id"];
  // No limit is passed, so the 5000 checked below is the default.
  const auto texts = outcome("inspect_fragment_texts", Plain{{"documentScope", "owned"}});
  EXPECT_EQ(texts.value("max_objects", Plain()), 5000) << texts.dump();
  // A missing key falls back to an empty array and so fails as well.
  EXPECT_FALSE(texts.value("free_texts", Plain::array()).empty());
  gw.call("document_close", Plain{{"document_id", fragment_id}});
  gw.close();
  Server::instance().reset();
}

}  // namespace
