// A failure at one automation call of a journalled translation of the sample
// project, one run per call index: no crash, sanitizer report or hang, every
// source byte-identical, every output on disk committed with its SHA-256,
// nothing left open, in the output folder or in the temporary folder, no text
// the dictionary covers lost without an unapplied entry, and the session
// resumed without the fault completes with the clean run's records and outputs
// (or a degraded one whose extra unapplied texts are listed).
#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "reliability/support/invariants.hpp"
#include "reliability/support/project.hpp"
#include "reliability/support/sweep.hpp"
#include "reliability/support/translation_run.hpp"
#include "translation/batch/batch_translation.hpp"

namespace {

namespace fs = std::filesystem;
using namespace reliability;

// The CTest tests the translation sweep is split into; they run in parallel.
constexpr int TRANSLATION_SHARDS = 8;
// Evenly spread E_FAIL calls by default, and the seeded samples of the two RPC failures.
constexpr std::int64_t DEFAULT_SPREAD = 24;
constexpr std::int64_t RPC_SAMPLES = 4;

struct Reference {
  fs::path report;  // the clean case's analysis, which every fault case translates
  Json items;
  std::int64_t total_calls = 0;
  Json documents;
  std::vector<Violation> violations;
};

std::string findings_text(const std::vector<Violation>& violations) {
  std::string out;
  for (const auto& violation : violations)
    out += std::string(out.empty() ? "" : "; ") + finding_name(violation.finding) + ": " + violation.detail;
  return out.empty() ? "ok" : out;
}

// What the invariants do not see of a translation case: a batch folder left
// in the temporary folder, files beside the outputs, a resume that failed or
// left a document unfinished, and records that differ from the clean run's.
std::vector<Violation> translation_violations(const fs::path& case_folder, const ChildStatus& status,
                                              const Json& clean_items, std::vector<std::string>& degraded) {
  std::vector<Violation> out;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(case_folder / "tmp", error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(translation::BATCH_FOLDER_PREFIX, 0) == 0) out.push_back({Finding::stray_file, "tmp/" + name});
  }
  const Json& outcome = status.outcome;
  if (!status.exited || status.exit_code != 0) return out;
  for (const auto& stray : outcome.value("stray_outputs", Json::array()))
    out.push_back({Finding::stray_file, stray.get<std::string>()});
  if (outcome.contains("resume_failure"))
    out.push_back({Finding::resume_mismatch, "the resumed batch failed: " + outcome["resume_failure"].dump()});
  if (outcome.value("session_state", std::string()) != "completed")
    out.push_back(
        {Finding::resume_mismatch, "the resumed session ended " + outcome.value("session_state", Json()).dump()});
  if (outcome.contains("resumed")) {
    const auto comparison = compare_translation(outcome["resumed"]["items"], clean_items);
    for (const auto& mismatch : comparison.mismatches) out.push_back({Finding::resume_mismatch, mismatch});
    degraded = comparison.degraded;
  }
  // A document the first run reported verified must hold the clean run's texts too.
  const Json first = outcome.value("first_items", Json::array());
  for (std::size_t i = 0; i < first.size() && i < clean_items.size(); ++i) {
    if (first[i].value("status", std::string()) != translation::FILE_STATUS_VERIFIED) continue;
    const auto comparison = compare_translation(Json::array({first[i]}), Json::array({clean_items[i]}));
    for (const auto& mismatch : comparison.mismatches)
      out.push_back({Finding::resume_mismatch, "the first run reported verified: " + mismatch});
  }
  return out;
}

using test_helpers::SampleDictionary;

// The clean run with one dictionary: its records, calls and anything it found.
Reference clean_reference(SampleDictionary dictionary) {
  static SweepFolder folder("verlinde-reliability-translation-reference-");
  const fs::path case_folder = folder.path() / (dictionary == SampleDictionary::full ? "clean-full" : "clean");
  copy_sample_project(case_folder);
  Expectation expected;
  expected.sources = listing_of(project_folder(case_folder));
  const auto status = run_in_child(
      case_folder, [dictionary](CaseContext& context) { translation_case(context, std::nullopt, dictionary); });
  Reference out;
  out.report = translation_analysis_report(case_folder);
  out.violations = check_invariants(case_folder, expected, status);
  const Json& outcome = status.outcome;
  out.items = outcome.contains("resumed") ? outcome["resumed"]["items"] : Json::array();
  out.total_calls = outcome.value("total_calls", std::int64_t{0});
  out.documents = outcome.value("documents", Json::array());
  std::vector<std::string> degraded;
  for (auto& violation : translation_violations(case_folder, status, out.items, degraded))
    out.violations.push_back(violation);
  // The clean run publishes every document verified at once, with what the dictionary lacks listed.
  if (outcome.value("first", std::string()) != "completed" || outcome.value("first_items", Json()) != out.items)
    out.violations.push_back({Finding::resume_mismatch, "the clean run: " + outcome.value("first", Json()).dump()});
  for (const auto& item : out.items) {
    if (item.value("status", std::string()) != translation::FILE_STATUS_VERIFIED ||
        item.value("output_sha256", std::string()).empty())
      out.violations.push_back({Finding::resume_mismatch, "the clean run did not publish " + item.dump()});
  }
  if (!out.violations.empty() || out.total_calls == 0) std::cout << status.log << "\n";
  return out;
}

// The clean run of each dictionary, once per process.
const Reference& reference(SampleDictionary dictionary) {
  if (dictionary == SampleDictionary::partial) {
    static const Reference partial = clean_reference(SampleDictionary::partial);
    return partial;
  }
  static const Reference full = clean_reference(SampleDictionary::full);
  return full;
}

com::HRESULT hresult_named(const std::string& name) {
  if (name == "RPC_E_DISCONNECTED") return com::RPC_E_DISCONNECTED_;
  if (name == "RPC_E_CALL_REJECTED") return com::RPC_E_CALL_REJECTED_;
  return com::E_FAIL_;
}

// "E_FAIL:<n>" and the like, in the order the sweep runs them.
std::vector<std::string> translation_cases(const Reference& clean, const SweepSettings& settings) {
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

// One shard of the sweep with one of the dictionaries; `suite` names the
// shard's test suite in the reproduction command.
void sweep_shard(int shard, SampleDictionary dictionary, const std::string& suite) {
  const Reference& clean = reference(dictionary);
  ASSERT_TRUE(clean.violations.empty()) << "the clean run: " << findings_text(clean.violations);
  ASSERT_GT(clean.total_calls, 0);
  ASSERT_EQ(clean.documents.size(), 3u);
  const auto settings = sweep_settings(DEFAULT_SPREAD);
  const auto cases = settings.only.empty() ? shard_of(translation_cases(clean, settings), shard, TRANSLATION_SHARDS)
                                           : (shard == 0 ? settings.only : std::vector<std::string>{});
  // A named case runs in the first shard.
  const std::string filter = "*" + suite + ".*/0";

  SweepFolder folder("verlinde-reliability-translation-");
  SweepCounts counts;
  for (std::size_t index = 0; index < cases.size(); ++index) {
    if (!settings.takes(index)) continue;
    const std::string& name = cases[index];
    const auto colon = name.find(':');
    const CallFault fault{std::stoll(name.substr(colon + 1)), hresult_named(name.substr(0, colon))};
    const fs::path case_folder = folder.path() / std::to_string(counts.runs());
    copy_sample_project(case_folder);
    fs::create_directories(translation_analysis_report(case_folder).parent_path());
    fs::copy_file(clean.report, translation_analysis_report(case_folder));
    Expectation expected;
    expected.sources = listing_of(project_folder(case_folder));
    const auto status =
        run_in_child(case_folder, [&](CaseContext& context) { translation_case(context, fault, dictionary); });
    auto violations = check_invariants(case_folder, expected, status);
    std::vector<std::string> degraded;
    for (auto& violation : translation_violations(case_folder, status, clean.items, degraded))
      violations.push_back(violation);
    if (!degraded.empty()) counts.note("degraded");
    counts.add("faults:translation:" + name, reproduction(name, filter), violations);
    std::string states;
    for (const auto& row : status.outcome.value("states_after_fault", Json::array()))
      states += (states.empty() ? "" : " ") + row.value("state", std::string("?"));
    std::cout << "run " << name << " (first run: " << status.outcome.value("first", std::string("?")).substr(0, 200)
              << " [" << states << "]): " << findings_text(violations) << "\n";
    for (const auto& text : degraded) std::cout << "  degraded, unapplied: " << text << "\n";
    if (!violations.empty() && counts.faults() == 1) std::cout << status.log.substr(0, 4000) << "\n";
  }
  std::cout << counts.summary("faults") << std::flush;
  EXPECT_EQ(counts.faults(), 0) << "the counts and first cases are above";
}

// With the fixture's dictionary, which leaves a few texts Russian.
class TranslationFaultSweep : public ::testing::TestWithParam<int> {};

TEST_P(TranslationFaultSweep, EveryFailedCallPublishesOnlyVerifiedCopiesAndResumesToTheCleanOutputs) {
  sweep_shard(GetParam(), SampleDictionary::partial, "TranslationFaultSweep");
}

INSTANTIATE_TEST_SUITE_P(Shards, TranslationFaultSweep, ::testing::Range(0, TRANSLATION_SHARDS));

// With the shipped dictionary, which gives every text the analysis offers its
// English: every writer of the three documents has its texts to write, the
// position leader's fields and every point of the technical requirements included.
class TranslationFaultSweepFullDictionary : public ::testing::TestWithParam<int> {};

TEST_P(TranslationFaultSweepFullDictionary, EveryFailedCallPublishesOnlyVerifiedCopiesAndResumesToTheCleanOutputs) {
  sweep_shard(GetParam(), SampleDictionary::full, "TranslationFaultSweepFullDictionary");
}

INSTANTIATE_TEST_SUITE_P(Shards, TranslationFaultSweepFullDictionary, ::testing::Range(0, TRANSLATION_SHARDS));

}  // namespace
