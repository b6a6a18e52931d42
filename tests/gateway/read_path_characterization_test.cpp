// The plain result of every inspection and of the text extraction for each
// fixture drawing, compared with the expected file stored beside the fixtures:
// a restructuring of the read path must leave every byte of them as it was.
// Run with VERLINDE_WRITE_EXPECTED=1 to write the expected files afresh (then
// review the difference by eye before committing it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/errors.hpp"
#include "gateway/kompas_gateway.hpp"
#include "helpers/fixtures.hpp"
#include "helpers/text_files.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/sim_test_support.hpp"

using gateway::KompasGateway;
using gateway::Plain;
using kompas_sim::Server;

namespace fs = std::filesystem;

namespace {

using test_helpers::read_text;
using test_helpers::replace_all;

// A failure as it reaches the caller: its type, code and text.
Plain failure_record(const std::exception& error) {
  Plain out{{"type", corvane::error_type_name(error)}};
  if (const auto* gateway_error = dynamic_cast<const gateway::KompasGatewayError*>(&error))
    out["code"] = gateway_error->code();
  else if (const auto* corvane_error = dynamic_cast<const corvane::CorvaneError*>(&error))
    out["code"] = corvane_error->code();
  out["message"] = error.what();
  return out;
}

Plain result_or_failure(const std::function<Plain()>& call) {
  try {
    return Plain{{"result", call()}};
  } catch (const std::exception& error) {
    return Plain{{"failure", failure_record(error)}};
  }
}

class ReadPathCharacterization : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    Server::instance().reset();
    k = &Server::instance().start_running({.visible = true});
    fs::create_directories(work.path() / "out");
    gw.open();
  }
  void TearDown() override {
    try {
      gw.close();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "close: " << error.what();
    }
    Server::instance().reset();
  }

  gateway::SettingsMap settings() {
    return {{"KOMPAS_API_ARTIFACTS_DIR", (work.path() / "out").string()}, {"KOMPAS_API_ALLOW_LAUNCH", "0"}};
  }

  // As analysis does it: opened read-only by the program, extracted, closed.
  Plain extract(const fs::path& path) {
    return result_or_failure([&] {
      auto opened = gw.call("document_open", Plain{{"path", path.string()}, {"mode", "read"}});
      std::string id = opened["document_id"];
      document_ids.push_back(id);
      Plain result;
      try {
        result = gw.call("kompas_extract_text_items", Plain{{"document_id", id}});
      } catch (...) {
        gw.call("document_close", Plain{{"document_id", id}, {"keepConnected", true}});
        throw;
      }
      gw.call("document_close", Plain{{"document_id", id}, {"keepConnected", true}});
      return result;
    });
  }

  // Every inspection of the document the user holds active.
  Plain inspections() {
    auto& content = gw.runtime()->drawing_content;
    Plain out = Plain::object();
    for (const char* name :
         {"inspect_drawing_texts", "inspect_drawing_tables", "inspect_drawing_dimensions", "inspect_drawing_stamp"})
      out[name] = result_or_failure([&] { return gw.call(name); });
    out["inspect_drawing_leaders"] = result_or_failure([&] { return content.inspect_leaders("active_readonly"); });
    out["inspect_drawing_annotations"] =
        result_or_failure([&] { return content.inspect_annotations("active_readonly"); });
    out["inspect_technical_requirements"] =
        result_or_failure([&] { return content.inspect_technical_requirements("active_readonly"); });
    out["inspect_fragment_texts"] =
        result_or_failure([&] { return content.inspect_fragment_texts("active_readonly"); });
    return out;
  }

  // The text form of the results with what differs from run to run (the
  // temporary folder, the program's document ids) named instead.
  std::string canonical_text(const Plain& results) {
    std::string text = results.dump(2) + "\n";
    replace_all(text, work.path().string(), "<work>");
    for (const auto& id : document_ids) replace_all(text, id, "<document_id>");
    return text;
  }

  sim_test::TempDir work;
  kompas_sim::Instance* k = nullptr;
  KompasGateway gw{settings()};
  std::vector<std::string> document_ids;
};

}  // namespace

TEST_P(ReadPathCharacterization, EveryResultEqualsTheStoredOne) {
  const std::string fixture = GetParam();
  auto path = work.path() / "out" / fixture;
  fs::copy_file(test_helpers::sim_fixture_path(fixture), path);

  Plain results = Plain::object();
  results["kompas_extract_text_items"] = extract(path);
  k->user().open(path);
  results["inspections"] = inspections();

  auto actual = canonical_text(results);
  auto expected_path = test_helpers::fixtures_dir() / "read_path" / (fs::path(fixture).stem().string() + ".json");
  if (std::getenv("VERLINDE_WRITE_EXPECTED") != nullptr) {
    fs::create_directories(expected_path.parent_path());
    std::ofstream(expected_path, std::ios::binary) << actual;
  }
  ASSERT_TRUE(fs::exists(expected_path)) << expected_path;
  // Compared as text: key order and number spelling are part of the result.
  EXPECT_EQ(actual, read_text(expected_path)) << "differs from " << expected_path;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReadPathCharacterization,
                         ::testing::Values("annotations.cdw", "drawing_texts.cdw", "two_sheets.cdw",
                                           "fragment_texts.frw"),
                         [](const auto& info) {
                           std::string name = fs::path(info.param).stem().string();
                           for (auto& c : name)
                             if (c == '.') c = '_';
                           return name;
                         });
