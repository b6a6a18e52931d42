// The drawing runner's tests: a running simulated KOMPAS, a source drawing in
// a temporary folder, the sample dictionary in an application database, the
// analysis of the source as the batch hands it over, and recording gateways.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/analysis_service/analysis_service.hpp"
#include "gateway/kompas_gateway.hpp"
#include "helpers/sample_dictionary.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "translation/drawing/runner.hpp"

namespace runner_test {

namespace fs = std::filesystem;
using Plain = nlohmann::ordered_json;

inline std::string bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Every entry below a folder by its relative path.
inline std::vector<std::string> entries_below(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    out.push_back(entry.path().lexically_relative(folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

// One recorded operation: its name, its arguments, and the instance's object
// call count when it was sent.
struct Recorded {
  std::string name;
  Plain arguments;
  std::int64_t calls_before = 0;
};

// A real gateway over the simulator that records what it is asked, with an
// optional hook that may change an answer or act around a call.
class RecordingGateway : public gateway::KompasGateway {
 public:
  using Hook = std::function<Plain(const std::string& name, const Plain& arguments,
                                   const std::function<Plain(const Plain&)>& forward)>;
  RecordingGateway(gateway::SettingsMap settings, std::shared_ptr<std::vector<Recorded>> log, Hook hook = {})
      : gateway::KompasGateway(std::move(settings)), log_(std::move(log)), hook_(std::move(hook)) {}
  void open() override {
    log_->push_back({"open", nullptr, object_calls()});
    gateway::KompasGateway::open();
  }
  Plain call(const std::string& name, const Plain& arguments = nullptr) override {
    log_->push_back({name, arguments, object_calls()});
    auto forward = [&](const Plain& sent) { return gateway::KompasGateway::call(name, sent); };
    return hook_ ? hook_(name, arguments, forward) : forward(arguments);
  }
  void close() override {
    log_->push_back({"close", nullptr, object_calls()});
    gateway::KompasGateway::close();
  }

 private:
  static std::int64_t object_calls() {
    auto* k = kompas_sim::Server::instance().running();
    return k ? k->calls().object_total() : 0;
  }
  std::shared_ptr<std::vector<Recorded>> log_;
  Hook hook_;
};

class RunnerTest : public ::testing::Test {
 public:
  void SetUp() override {
    kompas_sim::Server::instance().reset();
    k = &kompas_sim::Server::instance().start_running({.visible = true});
    fs::copy_file(test_helpers::sample_assembly_drawing(), source);
    test_helpers::load_sample_dictionary(dictionary);
  }
  void TearDown() override { kompas_sim::Server::instance().reset(); }

  // The gateway settings of a test's own gateway: writes in the output folder, no launch.
  gateway::SettingsMap settings() const {
    return {{"KOMPAS_API_ARTIFACTS_DIR", (folder / "artifacts").string()},
            {"KOMPAS_API_WRITE_ROOTS", output.parent_path().string()},
            {"KOMPAS_API_ALLOW_LAUNCH", "0"}};
  }

  // The settings of a pass's own gateway made by a test's factory: where the
  // runner names no artifacts folder (its link check journals into the
  // program's own folder), the test's own, so that no run writes a journal
  // beside the test program.
  gateway::SettingsMap own_pass_settings(gateway::SettingsMap settings) const {
    if (settings["KOMPAS_API_ARTIFACTS_DIR"].empty())
      settings["KOMPAS_API_ARTIFACTS_DIR"] = (folder / "artifacts").string();
    return settings;
  }

  // The source's analysis as the batch hands it to the runner.
  analysis::FileAnalysis analyse() {
    fs::create_directories(folder / "artifacts");
    const auto result = analysis::KompasAnalysisService().analyze({source.string()});
    EXPECT_EQ(result.files.size(), 1u);
    const auto& file = result.files.at(0);
    EXPECT_TRUE(file.translation_ready()) << ::testing::PrintToString(file.errors);
    return file;
  }

  static Plain items_of(const analysis::FileAnalysis& file) {
    Plain items = Plain::array();
    for (const auto& item : file.translation_items) items.push_back(item);
    return items;
  }

  // The run as the batch makes it: analysis items, hash, style metadata and a shared gateway.
  translation::Tb2FullTranslationResult run_shared(const analysis::FileAnalysis& file, gateway::KompasGateway& shared,
                                                   const translation::VerifiedWorkingCallback& callback = {}) {
    return translation::run_tb2_full_translation(source, output, dictionary, items_of(file), file.source_sha256,
                                                 file.pipeline_metadata, std::nullopt, callback, {}, &shared);
  }

  // Nothing of a failed run is left: no output, working copy or backup, no open document.
  void expect_nothing_left(const std::string& source_bytes) {
    EXPECT_EQ(bytes(source), source_bytes);
    EXPECT_EQ(entries_below(output.parent_path()), std::vector<std::string>{});
    EXPECT_TRUE(k->documents().empty());
  }

  test_helpers::TempDir folder{"verlinde-runner-"};
  fs::path source = folder / "Редуктор цилиндрический СБ.cdw";
  fs::path output = folder / "out" / "Редуктор цилиндрический СБ_eng.cdw";
  fs::path dictionary = folder / "verlinde.sqlite3";
  kompas_sim::Instance* k = nullptr;
};

}  // namespace runner_test
