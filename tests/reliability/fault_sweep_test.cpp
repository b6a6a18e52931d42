// A failure at one automation call of an analysis of the sample project, one
// run per call index: no crash, sanitizer report or hang, every source
// byte-identical, nothing left open or beside the sources, and the session
// resumed without the fault completes with the clean run's report items.
#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "reliability/support/analysis_run.hpp"
#include "reliability/support/invariants.hpp"
#include "reliability/support/project.hpp"
#include "reliability/support/sweep.hpp"

namespace {

namespace fs = std::filesystem;
using namespace reliability;

// The CTest tests the analysis sweep is split into; they run in parallel.
constexpr int ANALYSIS_SHARDS = 8;
// Evenly spread E_FAIL calls by default, and the seeded samples of the two RPC failures.
constexpr std::int64_t DEFAULT_SPREAD = 24;
constexpr std::int64_t RPC_SAMPLES = 4;

struct Reference {
  Json reading;
  std::int64_t total_calls = 0;
  Json documents;
  std::vector<Violation> violations;
};

const Reference& reference() {
  static const Reference value = [] {
    static SweepFolder folder("verlinde-reliability-reference-");
    const fs::path case_folder = folder.path() / "clean";
    copy_sample_project(case_folder);
    Expectation expected;
    expected.sources = listing_of(project_folder(case_folder));
    const auto status = run_in_child(case_folder, [](CaseContext& context) { analysis_case(context, std::nullopt); });
    Reference out;
    out.violations = check_invariants(case_folder, expected, status);
    out.reading = status.outcome.value("resumed", Json());
    out.total_calls = status.outcome.value("total_calls", std::int64_t{0});
    out.documents = status.outcome.value("documents", Json::array());
    if (!out.violations.empty() || out.total_calls == 0) std::cout << status.log << "\n";
    return out;
  }();
  return value;
}

com::HRESULT hresult_named(const std::string& name) {
  if (name == "RPC_E_DISCONNECTED") return com::RPC_E_DISCONNECTED_;
  if (name == "RPC_E_CALL_REJECTED") return com::RPC_E_CALL_REJECTED_;
  return com::E_FAIL_;
}

// "E_FAIL:<n>" and the like, in the order the sweep runs them.
std::vector<std::string> analysis_cases(const Reference& clean, const SweepSettings& settings) {
  if (!settings.only.empty()) return settings.only;
  std::set<std::int64_t> failing;
  for (auto n : spread(clean.total_calls, settings.sample, settings.seed)) failing.insert(n);
  for (const auto& document : clean.documents) {
    failing.insert(document.value("first_call", std::int64_t{1}));
    failing.insert(document.value("last_call", std::int64_t{1}));
  }
  std::vector<std::string> out;
  for (auto n : failing) out.push_back("E_FAIL:" + std::to_string(n));
  const std::int64_t rpc = settings.sample ? RPC_SAMPLES : clean.total_calls;
  for (auto n : settings.sample ? drawn(clean.total_calls, rpc, settings.seed, 1) : spread(clean.total_calls, {}, 0))
    out.push_back("RPC_E_DISCONNECTED:" + std::to_string(n));
  for (auto n : settings.sample ? drawn(clean.total_calls, rpc, settings.seed, 2) : spread(clean.total_calls, {}, 0))
    out.push_back("RPC_E_CALL_REJECTED:" + std::to_string(n));
  return out;
}

std::string findings_text(const std::vector<Violation>& violations) {
  std::string out;
  for (const auto& violation : violations)
    out += std::string(out.empty() ? "" : "; ") + finding_name(violation.finding) + ": " + violation.detail;
  return out.empty() ? "ok" : out;
}

class AnalysisFaultSweep : public ::testing::TestWithParam<int> {};

TEST_P(AnalysisFaultSweep, EveryFailedCallKeepsTheSourcesAndResumesToTheCleanReport) {
  const Reference& clean = reference();
  ASSERT_TRUE(clean.violations.empty()) << "the clean run: " << findings_text(clean.violations);
  ASSERT_GT(clean.total_calls, 0);
  ASSERT_EQ(clean.documents.size(), 3u);
  const auto settings = sweep_settings(DEFAULT_SPREAD);
  const int shard = GetParam();
  const auto cases = settings.only.empty() ? shard_of(analysis_cases(clean, settings), shard, ANALYSIS_SHARDS)
                                           : (shard == 0 ? settings.only : std::vector<std::string>{});
  // A named case runs in the first shard.
  const std::string filter = "*AnalysisFaultSweep*/0";

  SweepFolder folder("verlinde-reliability-faults-");
  SweepCounts counts;
  for (std::size_t index = 0; index < cases.size(); ++index) {
    if (!settings.takes(index)) continue;
    const std::string& name = cases[index];
    const auto colon = name.find(':');
    const CallFault fault{std::stoll(name.substr(colon + 1)), hresult_named(name.substr(0, colon))};
    const fs::path case_folder = folder.path() / std::to_string(counts.runs());
    copy_sample_project(case_folder);
    Expectation expected;
    expected.sources = listing_of(project_folder(case_folder));
    expected.reference = clean.reading;
    const auto status = run_in_child(case_folder, [&](CaseContext& context) { analysis_case(context, fault); });
    auto violations = check_invariants(case_folder, expected, status);
    // A document is ready only when every value of its records was read: a
    // formatting field lost in a document the resume kept is a fault too.
    if (status.outcome.contains("resumed") &&
        status.outcome["resumed"].value("formatting", Json()) != clean.reading.value("formatting", Json()))
      violations.push_back(
          {Finding::resume_mismatch, "the formatting of a ready document differs from the clean run's"});
    counts.add("faults:analysis:" + name, reproduction(name, filter), violations);
    std::cout << "run " << name << " (first run: " << status.outcome.value("first", std::string("?"))
              << "): " << findings_text(violations) << "\n";
    if (!violations.empty() && counts.faults() == 1) std::cout << status.log.substr(0, 4000) << "\n";
  }
  std::cout << counts.summary("faults") << std::flush;
  EXPECT_EQ(counts.faults(), 0) << "the counts and first cases are above";
}

INSTANTIATE_TEST_SUITE_P(Shards, AnalysisFaultSweep, ::testing::Range(0, ANALYSIS_SHARDS));

}  // namespace
