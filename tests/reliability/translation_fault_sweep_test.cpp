// A failure at one automation call of a journalled translation of the sample
// project, one run per call index: no crash, sanitizer report or hang, every
// source byte-identical, every output on disk committed with its SHA-256,
// nothing left open, in the output folder or in the temporary folder, no text
// the dictionary covers lost without an unapplied entry, and the session
// resumed without the fault completes with the clean run's records and outputs
// (or a degraded one whose extra unapplied texts are listed).
#include <gtest/gtest.h>

#include <iostream>

#include "reliability/support/invariants.hpp"
#include "reliability/support/project.hpp"
#include "reliability/support/shard_runner.hpp"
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
  const Expectation expected = fresh_case(case_folder);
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

// One shard of the sweep with one of the dictionaries; `suite` names the
// shard's test suite in the reproduction command.
void sweep_shard(int shard_index, SampleDictionary dictionary, const std::string& suite) {
  const Reference& clean = reference(dictionary);
  ASSERT_TRUE(clean.violations.empty()) << "the clean run: " << findings_text(clean.violations);
  ASSERT_GT(clean.total_calls, 0);
  ASSERT_EQ(clean.documents.size(), 3u);
  const auto settings = sweep_settings(DEFAULT_SPREAD);
  const Shard shard{shard_index,           TRANSLATION_SHARDS,   "faults",
                    "faults:translation:", "*" + suite + ".*/0", "verlinde-reliability-translation-"};
  const auto cases = call_fault_cases(clean.total_calls, clean.documents, settings, RPC_SAMPLES);
  const auto counts =
      run_shard(shard, settings, cases, [&](const fs::path& case_folder, const std::string& name, SweepCounts& counts) {
        const CallFault fault = call_fault_named(name);
        const Expectation expected = fresh_case(case_folder);
        fs::create_directories(translation_analysis_report(case_folder).parent_path());
        fs::copy_file(clean.report, translation_analysis_report(case_folder));
        const auto status =
            run_in_child(case_folder, [&](CaseContext& context) { translation_case(context, fault, dictionary); });
        CaseResult result;
        result.violations = check_invariants(case_folder, expected, status);
        std::vector<std::string> degraded;
        for (auto& violation : translation_violations(case_folder, status, clean.items, degraded))
          result.violations.push_back(violation);
        if (!degraded.empty()) counts.note("degraded");
        std::string states;
        for (const auto& row : status.outcome.value("states_after_fault", Json::array()))
          states += (states.empty() ? "" : " ") + row.value("state", std::string("?"));
        result.note =
            " (first run: " + status.outcome.value("first", std::string("?")).substr(0, 200) + " [" + states + "])";
        for (const auto& text : degraded) result.lines.push_back("  degraded, unapplied: " + text);
        result.log = status.log;
        return result;
      });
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
