// The specification writer's tests: a running simulated KOMPAS, a source
// specification analysed as the analysis does it, a dictionary database, and
// a gateway that logs and, on request, alters what the writer's calls answer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analysis/records/analysis_records.hpp"
#include "analysis/specification_pipeline/specification_pipeline.hpp"
#include "corvane/file_digest.hpp"
#include "gateway/kompas_gateway.hpp"
#include "helpers/fixtures.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "translation/registry/registry_fixture.hpp"
#include "translation/specification/writer.hpp"

namespace specification_test {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline std::string bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no failure>";
}

// The writer's one reading of a held specification: in one call the answers of
// "inspect_specification" (scope "owned") as "inspection" and of
// "capture_manual_specification" as "manualSpecification".
inline constexpr const char* PAIRED_READING = "inspect_and_capture_specification";

// A real gateway whose calls are logged and may be changed: `before` runs
// ahead of a call (it may raise or touch files), `after` may change its answer.
class AlteringGateway : public gateway::KompasGateway {
 public:
  using KompasGateway::KompasGateway;
  struct Call {
    std::string name;
    Json arguments;
  };
  gateway::Plain call(const std::string& name, const gateway::Plain& arguments = nullptr) override {
    calls.push_back({name, arguments});
    const int nth = ++counts[name];
    if (before) before(name, nth);
    gateway::Plain answer = KompasGateway::call(name, arguments);
    if (after) after(name, nth, answer);
    return answer;
  }
  void forget() {
    calls.clear();
    counts.clear();
    before = nullptr;
    after = nullptr;
  }

  std::vector<Call> calls;
  std::map<std::string, int> counts;
  std::function<void(const std::string&, int)> before;
  std::function<void(const std::string&, int, gateway::Plain&)> after;
};

class WriterTest : public ::testing::Test {
 public:  // the case tables' arrangements reach into the fixture
  void SetUp() override {
    fs::create_directories(root / "src");
    start();
  }
  void TearDown() override { stop(); }

  void start() {
    kompas_sim::Server::instance().reset();
    k = &kompas_sim::Server::instance().start_running({.visible = true});
    gw.open();
  }
  void stop() {
    try {
      gw.close();
    } catch (const std::exception&) {
      // A failed test may leave the gateway unable to close; the reset replaces the instance.
    }
    kompas_sim::Server::instance().reset();
  }

  // Copies a stored document in as the source and analyses it.
  void use_source(const fs::path& stored, const std::string& name) {
    source = root / "src" / name;
    fs::copy_file(stored, source, fs::copy_options::overwrite_existing);
    output = root / "out" / (source.stem().string() + "_eng.spw");
    analyse();
  }
  void use_fixture() { use_source(test_helpers::sim_fixture_path("specification_writer.spw"), "Редуктор.spw"); }

  // The analysis record as the analysis batch makes it for a specification.
  void analyse() {
    const auto preparation =
        analysis::prepare_specification_semantic_snapshot(gw, source, root / "analysis" / "clone.spw", true);
    fs::remove(root / "analysis" / "clone.spw");
    file_analysis = analysis::FileAnalysis{};
    file_analysis.file_path = source.string();
    file_analysis.document_type = "specification";
    file_analysis.source_sha256 = corvane::file_sha256(source);
    file_analysis.pipeline_metadata = preparation.report_metadata();
    file_analysis.coverage_complete = true;
  }

  void use_dictionary(const std::vector<std::pair<std::string, std::string>>& entries) {
    fs::remove(dictionary);
    registry_test::save_dictionary(dictionary, entries);
  }

  translation::SpecificationTranslationResult run(const std::optional<fs::path>& working = std::nullopt,
                                                  const translation::VerifiedWorkingCallback& callback = nullptr,
                                                  bool translate_stamp = true, bool translate_texts = true) {
    gw.calls.clear();
    gw.counts.clear();
    return translation::translate_specification_spw(source, output, dictionary, file_analysis,
                                                    file_analysis.source_sha256, gw, translate_stamp, translate_texts,
                                                    true, working, callback);
  }

  // The names in the output's folder.
  std::set<std::string> output_folder() const {
    std::set<std::string> names;
    if (!fs::exists(output.parent_path())) return names;
    for (const auto& entry : fs::directory_iterator(output.parent_path())) names.insert(entry.path().filename());
    return names;
  }

  // The snapshot of a document as the writer reads it.
  Json read_snapshot(const fs::path& path) {
    const Json opened = gw.call("document_open", Json{{"path", path.string()}, {"mode", "read"}});
    const Json inspection = gw.call("inspect_specification", Json{{"documentScope", "owned"}});
    Json cells = Json::array();
    for (const int id : analysis::SPECIFICATION_STAMP_CELL_IDS) cells.push_back(id);
    const Json stamp = gw.call("inspect_specification_stamp", Json{{"documentScope", "owned"}, {"cellIds", cells}});
    gw.call("document_close", Json{{"document_id", opened["document_id"]}, {"keepConnected", true}});
    return analysis::specification_semantic_snapshot(inspection, stamp);
  }

  // The last document_close the writer sent.
  Json last_close() const {
    for (auto it = gw.calls.rbegin(); it != gw.calls.rend(); ++it)
      if (it->name == "document_close") return it->arguments;
    return nullptr;
  }

  test_helpers::TempDir root{"verlinde-spw-"};
  fs::path source;
  fs::path output;
  fs::path dictionary = root / "dictionary.sqlite3";
  analysis::FileAnalysis file_analysis;
  kompas_sim::Instance* k = nullptr;
  AlteringGateway gw{
      gateway::SettingsMap{{"KOMPAS_API_ARTIFACTS_DIR", root.path().string()}, {"KOMPAS_API_ALLOW_LAUNCH", "0"}}};
};

// The simulated copy writes every column as one literal item, so its split
// never refuses. This reading shows the name of row `row` as the two items
// KOMPAS may keep ("Крышка" + " (" "сталь" ")"), whose translation to a longer
// text makes the writer write the column whole.
// Adds an alteration after those the gateway has.
inline void add_after(AlteringGateway& gw, std::function<void(const std::string&, int, gateway::Plain&)> step) {
  gw.after = [earlier = gw.after, step](const std::string& name, int nth, gateway::Plain& answer) {
    if (earlier) earlier(name, nth, answer);
    step(name, nth, answer);
  };
}

inline void show_name_as_two_items(AlteringGateway& gw, std::size_t row) {
  add_after(gw, [row](const std::string& name, int nth, gateway::Plain& answer) {
    if (name != PAIRED_READING || nth != 2) return;  // the working copy's first reading
    Json& column = answer["inspection"]["rows"][row]["columns"]["name"];
    Json second = column["items"][0];
    column["items"][0]["value"] = "Крышка";
    second["index"] = 1;
    second["value"] = "сталь";
    column["items"].push_back(second);
  });
}

// Likewise the copy writes every stamp line as one item: these readings of the
// working copy show the cell's line as two items, as a source's cell may hold them.
inline void show_stamp_cell_as_two_items(AlteringGateway& gw, std::int64_t cell_id) {
  add_after(gw, [cell_id](const std::string& name, int nth, gateway::Plain& answer) {
    if (name != "inspect_specification_stamp" || nth < 2) return;
    for (auto& cell : answer["sheets"][0]["cells"]) {
      if (cell["cell_id"] != cell_id) continue;
      Json& items = cell["lines"][0]["items"];
      items.push_back(items[0]);
    }
  });
}

// The dictionary of the writer's fixture.
inline const std::vector<std::pair<std::string, std::string>> FIXTURE_DICTIONARY = {
    {"Сборочный чертеж", "Assembly drawing"},
    {"Корпус (сталь)", "Housing (steel)"},
    {"Крышка (сталь)", "Cover (stainless steel)"},
    {"Допускается замена материала", "Material substitution permitted"},
    {"@100~)А2, А3", "@100~)A2, A3"},
    {"Редуктор", "Gearbox"},
    {"АБ-{n} СБ", "AB ASM"},
    {"ООО «Техмаш»", "Tekhmash LLC"},
};

}  // namespace specification_test
