// A translation batch of the sample project killed with SIGKILL at a chosen
// point, then its session resumed in a new process on a new simulated
// KOMPAS-3D: every document ends committed with the clean run's output, a
// document committed before the kill keeps its file and its attempts (nothing
// is published twice), nothing is left in the output folder but the outputs,
// and the sources stay as they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "helpers/text_files.hpp"
#include "reliability/support/invariants.hpp"
#include "reliability/support/project.hpp"
#include "reliability/support/shard_runner.hpp"
#include "reliability/support/sweep.hpp"

namespace {

namespace fs = std::filesystem;
using namespace reliability;

// The CTest tests the kill points are split into; they run in parallel.
constexpr int KILL_SHARDS = 6;
// Evenly spread call numbers by default, besides the first and last call of each document.
constexpr std::int64_t DEFAULT_CALL_SPREAD = 4;

// Runs the child program in a case child (its own folders, log and time limit).
ChildStatus run_batch_child(const fs::path& case_folder, const std::vector<std::string>& arguments) {
  return run_in_child(case_folder, [&](CaseContext&) {
    std::vector<std::string> words = {VERLINDE_BATCH_CHILD, case_folder.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(VERLINDE_BATCH_CHILD, argv.data());
    throw std::runtime_error(std::string("the child program did not start: ") + std::strerror(errno));
  });
}

const Json* row_for(const Json& journal, const std::string& output) {
  for (const auto& row : journal)
    if (row.value("output", std::string()) == output) return &row;
  return nullptr;
}

// What the resume must have kept and completed, beside `check_invariants`:
// each document committed with the clean run's SHA-256 and that file on disk,
// the files and attempts of documents committed (or already published) before
// the kill untouched, and no other file in the output folder.
std::vector<Violation> resume_violations(const Json& outcome, const Json& clean_journal, SweepCounts& counts) {
  std::vector<Violation> out;
  if (outcome.value("session_state", std::string()) != "completed")
    out.push_back({Finding::resume_mismatch, "the session ended " + outcome.value("session_state", std::string("?")) +
                                                 ": " + outcome.value("failure", std::string())});
  for (const auto& stray : outcome.value("stray_outputs", Json::array()))
    out.push_back({Finding::stray_file, "in the output folder: " + stray.get<std::string>()});
  const Json journal = outcome.value("journal", Json::array());
  if (journal.size() != clean_journal.size())
    out.push_back({Finding::resume_mismatch, "the journal holds " + std::to_string(journal.size()) + " documents"});
  for (const auto& clean : clean_journal) {
    const std::string output = clean.value("output", std::string());
    const Json* row = row_for(journal, output);
    const std::string want = clean.value("output_sha256", std::string());
    if (!row || row->value("state", std::string()) != "committed" ||
        row->value("output_sha256", std::string()) != want || !row->contains("file") ||
        (*row)["file"].value("sha256", std::string()) != want)
      out.push_back({Finding::resume_mismatch, "lost or different: " + output + (row ? " " + row->dump() : "")});
  }
  for (const auto& before : outcome.value("journal_before", Json::array())) {
    const std::string state = before.value("state", std::string());
    const bool published =
        before.contains("file") &&
        (state == "committed" || (state == "verified_working" && before["file"].value("sha256", std::string()) ==
                                                                     before.value("working_sha256", std::string())));
    if (!published) continue;
    const Json* after = row_for(journal, before.value("output", std::string()));
    if (!after || !after->contains("file")) continue;  // counted as lost above
    bool twice = false;
    for (const char* key : {"inode", "mtime_ns", "ctime_ns", "sha256"})
      twice = twice || (*after)["file"].value(key, Json()) != before["file"].value(key, Json());
    if (state == "committed") twice = twice || after->value("attempts", -1) != before.value("attempts", -2);
    if (twice) {
      counts.note("published_twice");
      out.push_back({Finding::resume_mismatch, "published twice: " + before.dump() + " then " + after->dump()});
    }
  }
  return out;
}

struct Reference {
  fs::path report;  // the clean run's analysis, which every case translates
  Json items;
  Json journal;
  Json keys;
  Json documents;
  std::int64_t total_calls = 0;
  std::vector<Violation> violations;
  std::string log;
};

const Reference& reference() {
  static const Reference value = [] {
    static SweepFolder folder("verlinde-reliability-kill-reference-");
    const fs::path case_folder = folder.path() / "clean";
    const Expectation expected = fresh_case(case_folder);
    const auto status = run_batch_child(case_folder, {"clean"});
    Reference out;
    out.report = case_folder / "reports" / "analysis.json";
    out.violations = check_invariants(case_folder, expected, status);
    const Json& outcome = status.outcome;
    for (const auto& stray : outcome.value("stray_outputs", Json::array()))
      out.violations.push_back({Finding::stray_file, "in the output folder: " + stray.get<std::string>()});
    out.items = outcome.value("items", Json::array());
    out.journal = outcome.value("journal", Json::array());
    out.keys = outcome.value("keys", Json::array());
    out.documents = outcome.value("documents", Json::array());
    out.total_calls = outcome.value("total_calls", std::int64_t{0});
    for (const auto& row : out.journal)
      if (row.value("state", std::string()) != "committed")
        out.violations.push_back({Finding::resume_mismatch, "the clean run left " + row.dump()});
    if (!out.violations.empty() || out.total_calls == 0) out.log = status.log;
    return out;
  }();
  return value;
}

// Every document boundary, both publishing steps of each document, and the
// sampled call numbers, in the order the sweep runs them.
std::vector<std::string> kill_points(const Reference& clean, const SweepSettings& settings) {
  if (!settings.only.empty()) return settings.only;
  const auto documents = static_cast<std::int64_t>(clean.documents.size());
  std::vector<std::string> out;
  for (std::int64_t i = 1; i <= documents; ++i) out.push_back("checkpoint:" + std::to_string(i));
  out.push_back("completed:" + std::to_string(documents));
  for (std::int64_t i = 1; i <= documents; ++i) {
    out.push_back("verified:" + std::to_string(i));
    out.push_back("renamed:" + std::to_string(i));
  }
  for (auto n : spread_and_boundary_calls(clean.total_calls, clean.documents, settings))
    out.push_back("call:" + std::to_string(n));
  return out;
}

// One kill point: the killed run, then the resume in a new child.
std::vector<Violation> kill_and_resume(const fs::path& case_folder, const std::string& point, const Reference& clean,
                                       SweepCounts& counts, std::string& log) {
  Expectation killed = fresh_case(case_folder);
  test_helpers::write_text(case_folder / "call_keys.json", clean.keys.dump());
  fs::create_directories(case_folder / "reports");
  fs::copy_file(clean.report, case_folder / "reports" / "analysis.json");
  killed.kill_signal = SIGKILL;
  const auto first = run_batch_child(case_folder, {"kill", point});
  std::vector<Violation> out;
  // What a kill leaves beside the outputs is the resume's to clear, and is checked after it.
  for (auto& violation : check_invariants(case_folder, killed, first))
    if (violation.finding != Finding::stray_file) out.push_back(violation);
  if (!out.empty()) log = first.log;

  Expectation resumed;
  resumed.sources = killed.sources;
  resumed.reference = Json{{"items", clean.items}};
  const auto second = run_batch_child(case_folder, {"resume"});
  for (auto& violation : check_invariants(case_folder, resumed, second)) out.push_back(violation);
  for (auto& violation : resume_violations(second.outcome, clean.journal, counts)) out.push_back(violation);
  if (!out.empty() && log.empty()) log = second.log;
  return out;
}

class KillResume : public ::testing::TestWithParam<int> {};

TEST_P(KillResume, EveryKillPointResumesToTheCleanOutputsWithNothingPublishedTwice) {
  const Reference& clean = reference();
  ASSERT_TRUE(clean.violations.empty()) << "the clean run: " << findings_text(clean.violations) << "\n" << clean.log;
  ASSERT_GT(clean.total_calls, 0) << clean.log;
  ASSERT_EQ(clean.documents.size(), 3u);
  ASSERT_FALSE(clean.keys.empty());
  const auto settings = sweep_settings(DEFAULT_CALL_SPREAD);
  const Shard shard{GetParam(), KILL_SHARDS, "kill", "kill:", "*KillResume*/0", "verlinde-reliability-kill-"};
  const auto counts = run_shard(shard, settings, kill_points(clean, settings),
                                [&](const fs::path& case_folder, const std::string& point, SweepCounts& counts) {
                                  CaseResult result;
                                  result.violations = kill_and_resume(case_folder, point, clean, counts, result.log);
                                  return result;
                                });
  EXPECT_EQ(counts.faults(), 0) << "the counts and first cases are above";
}

INSTANTIATE_TEST_SUITE_P(Shards, KillResume, ::testing::Range(0, KILL_SHARDS));

}  // namespace
