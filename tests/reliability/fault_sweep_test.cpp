// A failure at one automation call of an analysis of the sample project, one
// run per call index: no crash, sanitizer report or hang, every source
// byte-identical, nothing left open or beside the sources, and the session
// resumed without the fault completes with the clean run's report items.
#include <gtest/gtest.h>

#include <iostream>

#include "reliability/support/analysis_run.hpp"
#include "reliability/support/invariants.hpp"
#include "reliability/support/project.hpp"
#include "reliability/support/shard_runner.hpp"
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
    const Expectation expected = fresh_case(case_folder);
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

class AnalysisFaultSweep : public ::testing::TestWithParam<int> {};

TEST_P(AnalysisFaultSweep, EveryFailedCallKeepsTheSourcesAndResumesToTheCleanReport) {
  const Reference& clean = reference();
  ASSERT_TRUE(clean.violations.empty()) << "the clean run: " << findings_text(clean.violations);
  ASSERT_GT(clean.total_calls, 0);
  ASSERT_EQ(clean.documents.size(), 3u);
  const auto settings = sweep_settings(DEFAULT_SPREAD);
  const Shard shard{GetParam(),         ANALYSIS_SHARDS,          "faults",
                    "faults:analysis:", "*AnalysisFaultSweep*/0", "verlinde-reliability-faults-"};
  const auto cases = call_fault_cases(clean.total_calls, clean.documents, settings, RPC_SAMPLES);
  const auto counts =
      run_shard(shard, settings, cases, [&](const fs::path& case_folder, const std::string& name, SweepCounts&) {
        const CallFault fault = call_fault_named(name);
        Expectation expected = fresh_case(case_folder);
        expected.reference = clean.reading;
        const auto status = run_in_child(case_folder, [&](CaseContext& context) { analysis_case(context, fault); });
        CaseResult result;
        result.violations = check_invariants(case_folder, expected, status);
        // A document is ready only when every value of its records was read: a
        // formatting field lost in a document the resume kept is a fault too.
        if (status.outcome.contains("resumed") &&
            status.outcome["resumed"].value("formatting", Json()) != clean.reading.value("formatting", Json()))
          result.violations.push_back(
              {Finding::resume_mismatch, "the formatting of a ready document differs from the clean run's"});
        result.note = " (first run: " + status.outcome.value("first", std::string("?")) + ")";
        result.log = status.log;
        return result;
      });
  EXPECT_EQ(counts.faults(), 0) << "the counts and first cases are above";
}

INSTANTIATE_TEST_SUITE_P(Shards, AnalysisFaultSweep, ::testing::Range(0, ANALYSIS_SHARDS));

}  // namespace
