/*
 * Runs the specification operations of the gateway against the simulated KOMPAS, using a one-row
 * specification that the fixture writes to a temporary folder. Each test starts with a fresh
 * server and a connected gateway, then opens the file and reads it, captures it or copies its
 * snapshot into a new document. Results pass between calls as plain values, so a snapshot outlives
 * the document it was taken from. The last test checks where the journal of these calls is
 * written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "gateway/kompas_gateway.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"

using gateway::KompasGateway;
using gateway::KompasGatewayError;
using gateway::Plain;
using kompas_sim::Server;

namespace fs = std::filesystem;

namespace {

// Only builds the name; the fixture creates the folder. Two random draws keep runs that share the
// temporary directory apart.
fs::path unique_work_folder() {
  std::random_device rd;
  return fs::temp_directory_path() / ("verlinde-spw-" + std::to_string(rd()) + std::to_string(rd()));
}

class SpecificationGateway : public ::testing::Test {
 protected:
  // Both members are already built when this body runs, so the gateway exists before the folder
  // and the file do. It connects only later, in SetUp.
  SpecificationGateway() {
    fs::create_directories(work / "out");
    std::ofstream(work / "out" / "list.spw", std::ios::binary)
        << R"({"format":"verlinde-kompas-sim","version":1,"kind":"specification","next_id":200,"content":{)"
           R"("descriptions":[{"Active":true,"LayoutName":"graphic.lyt","StyleID":1,"objects":[)"
           R"({"Section":20,"UniqueNumber":101,"columns":[{"ColumnType":5,"items":[{"Value":"Корпус"}]}]}]}]}})";
  }
  // The overload with an error code does not throw for a file it cannot remove; an exception
  // leaving a destructor would end the whole test program.
  ~SpecificationGateway() override {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  // The instance must be running before the gateway opens, since its settings do not allow it to
  // launch one.
  void SetUp() override {
    Server::instance().reset();
    Server::instance().start_running({.visible = true});
    gw.open();
  }
  // An exception from the close is dropped so that the shared server is reset in either case and
  // the next test starts clean.
  void TearDown() override {
    try {
      gw.close();
    } catch (...) {
    }
    Server::instance().reset();
  }

  // Declared before the gateway, which takes its journal folder from it: a
  // path still empty there would put the journal in the working folder.
  fs::path work = unique_work_folder();
  KompasGateway gw{
      gateway::SettingsMap{{"KOMPAS_API_ARTIFACTS_DIR", (work / "out").string()}, {"KOMPAS_API_ALLOW_LAUNCH", "0"}}};
};

}  // namespace

TEST_F(SpecificationGateway, InspectsTheOwnedSpecification) {
  auto opened = gw.call("document_open", Plain{{"path", (work / "out" / "list.spw").string()}, {"mode", "read"}});
  auto result = gw.call("inspect_specification", Plain{{"documentScope", "owned"}});
  ASSERT_EQ(result["rows"].size(), 1u);
  EXPECT_EQ(result["rows"][0]["columns"]["name"]["displayText"], "Корпус");
  EXPECT_EQ(result["api5Readback"]["rows"][0]["columns"]["name"], "Корпус");
  EXPECT_TRUE(result["diagnostics"].empty());

  // The default scope reads the active document, which is the owned one here.
  auto active = gw.call("inspect_specification", Plain::object());
  EXPECT_EQ(active["readonlyVerification"]["unchanged"], true);
  try {
    // An unknown scope must be refused with a message that names both accepted values. ADD_FAILURE
    // does not leave the test, so the document is closed below even if the call is accepted.
    gw.call("inspect_specification", Plain{{"documentScope", "mine"}});
    ADD_FAILURE() << "accepted";
  } catch (const KompasGatewayError& error) {
    EXPECT_NE(std::string(error.what()).find("documentScope должен быть owned или active_readonly."),
              std::string::npos);
  }
  gw.call("document_close", Plain{{"document_id", opened["document_id"]}, {"keepConnected", true}});
}

// The paired reading answers, through the gateway, as the two readings it stands for.
TEST_F(SpecificationGateway, InspectsAndCapturesTheOwnedSpecificationInOneReading) {
  // This has to come before the document is opened: the call must fail while the gateway owns no
  // specification.
  try {
    gw.call("inspect_and_capture_specification", Plain::object());
    ADD_FAILURE() << "read without an owned specification";
  } catch (const KompasGatewayError& error) {
    EXPECT_FALSE(std::string(error.what()).empty());
  }
  auto opened = gw.call("document_open", Plain{{"path", (work / "out" / "list.spw").string()}, {"mode", "read"}});
  // The two separate readings are taken from the same unchanged document, so the paired result can
  // be compared with them as whole values.
  auto inspection = gw.call("inspect_specification", Plain{{"documentScope", "owned"}});
  auto capture = gw.call("capture_manual_specification", Plain::object());
  auto paired = gw.call("inspect_and_capture_specification", Plain::object());
  EXPECT_EQ(paired["inspection"], inspection);
  EXPECT_EQ(paired["manualSpecification"], capture);
  // Stays null if no column has type 5, and the check below then fails on a missing text.
  Plain name;
  for (const auto& cell : paired["manualSpecification"]["objects"][0]["columns"])
    if (cell["type"] == 5) name = cell;
  EXPECT_EQ(name["display_text"], "Корпус");
  gw.call("document_close", Plain{{"document_id", opened["document_id"]}, {"keepConnected", true}});
}

TEST_F(SpecificationGateway, CopiesAManualSpecificationIntoANewOneOfTheTargetStyle) {
  auto opened = gw.call("document_open", Plain{{"path", (work / "out" / "list.spw").string()}, {"mode", "read"}});
  auto snapshot = gw.call("capture_manual_specification", Plain::object());
  gw.call("document_close", Plain{{"document_id", opened["document_id"]}, {"keepConnected", true}});
  // The source has style 1; the snapshot is switched to 2 to agree with the styleId of the
  // document created next.
  snapshot["style_id"] = 2;
  auto created = gw.call("document_create",
                         Plain{{"documentType", "specification"}, {"layoutName", "graphic.lyt"}, {"styleId", 2}});
  // The refusal must name the missing key, and the new document stays open for the valid call that
  // follows.
  try {
    gw.call("populate_manual_specification", Plain::object());
    ADD_FAILURE() << "populated without a snapshot";
  } catch (const KompasGatewayError& error) {
    EXPECT_NE(std::string(error.what()).find("snapshot"), std::string::npos);
  }
  auto result = gw.call("populate_manual_specification", Plain{{"snapshot", snapshot}});
  EXPECT_EQ(result["manual_specification"], true);
  ASSERT_EQ(result["snapshot"]["objects"].size(), 1u);
  // The text stored under ColumnType 5 is expected at index 4, so this check depends on the order
  // in which the captured columns are listed.
  EXPECT_EQ(result["snapshot"]["objects"][0]["columns"][4]["display_text"], "Корпус");
  EXPECT_EQ(result["snapshot"]["style_id"], 2);
  gw.call("document_close",
          Plain{{"document_id", created["document_id"]}, {"discard_changes", true}, {"keepConnected", true}});
}

TEST_F(SpecificationGateway, WritesItsJournalIntoTheFixturesOwnFolder) {
  // A journal in the working folder (one an older build left there) must not grow.
  const auto stray = fs::current_path() / "out" / "logs" / "operations.jsonl";
  // A missing file gives -1, so absent before and after counts as unchanged, while a newly created
  // file, even an empty one, shows as a difference.
  const auto stray_size = [&] {
    std::error_code error;
    const auto size = fs::file_size(stray, error);
    return error ? -1 : static_cast<std::int64_t>(size);
  };
  const auto before = stray_size();
  gw.call("document_open", Plain{{"path", (work / "out" / "list.spw").string()}, {"mode", "read"}});
  EXPECT_TRUE(fs::is_regular_file(work / "out" / "logs" / "operations.jsonl"));
  EXPECT_EQ(stray_size(), before);
}
