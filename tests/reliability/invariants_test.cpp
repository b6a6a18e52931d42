// Each invariant catches what it guards, so that no sweep passes by checking nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "reliability/support/invariants.hpp"
#include "reliability/support/sweep.hpp"

namespace {

namespace fs = std::filesystem;
using namespace reliability;

// One self-check: a body that commits a known fault in a child, and the exact set of findings it
// must cause. The defaults suit a case with no kill asked for and no need of a short limit.
struct PlantedFault {
  const char* name;
  CaseBody body;
  std::vector<Finding> expected;  // empty: the case passes
  std::optional<int> kill_signal = std::nullopt;
  std::chrono::seconds limit = std::chrono::seconds(60);
};

// Replaces the whole file. The temporary stream closes at the end of the statement, so the content
// is written even if the child is killed right after.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

fs::path project(const CaseContext& context) { return project_folder(context.folder); }

std::vector<PlantedFault> planted_faults() {
  std::vector<PlantedFault> out = {
      {"a clean child", [](CaseContext& context) { context.outcome["left_open"] = 0; }, {}},
      {"a source changed by the test",
       [](CaseContext& context) { write(project_documents(project(context)).front(), "changed"); },
       {Finding::source_changed}},
      {"a source removed", [](CaseContext& context) { fs::remove(project_documents(project(context)).back()); },
       {Finding::source_changed}},
      {"a planted .bak", [](CaseContext& context) {
         // The source itself stays as it was, so the extra file must be reported alone, without
         // source_changed.
         const auto source = project_documents(project(context)).front();
         write(source.string() + ".bak", "backup");
       },
       {Finding::stray_file}},
      {"a planted .spw-source- folder outside the project",
       [](CaseContext& context) {
         fs::create_directories(context.folder / "output" / ".spw-source-0123456789abcdef0123456789abcdef");
       },
       {Finding::stray_file}},
      {"a batch folder left in the temporary folder",
       [](CaseContext& context) { fs::create_directories(context.folder / "tmp" / "verlinde_analysis_x1"); },
       {Finding::stray_file}},
      {"a child that exits normally where a kill was asked", [](CaseContext&) {}, {Finding::kill_missing}, SIGKILL},
      {"a child killed as asked", [](CaseContext&) { raise(SIGKILL); }, {}, SIGKILL},
      {"a child killed unasked", [](CaseContext&) { raise(SIGKILL); }, {Finding::crash}},
      {"an abort", [](CaseContext&) { std::abort(); }, {Finding::crash}},
      {"a body that throws", [](CaseContext&) { throw std::runtime_error("broken"); }, {Finding::crash}},
      {"a hang past the time limit", [](CaseContext&) { std::this_thread::sleep_for(std::chrono::hours(1)); },
       {Finding::hang}, std::nullopt, std::chrono::seconds(2)},
      {"a document left open", [](CaseContext& context) { context.outcome["left_open"] = 1; }, {Finding::left_open}},
      {"a planted unverified output",
       [](CaseContext& context) { context.outcome["unverified_outputs"] = Json::array({"out.cdw"}); },
       {Finding::output_unverified}},
      {"a resumed run that differs",
       [](CaseContext& context) { context.outcome["resumed"]["items"] = Json::array({"other"}); },
       {Finding::resume_mismatch}},
  };
#if defined(__SANITIZE_ADDRESS__)
  // Added only where AddressSanitizer is built in, since without it this read may go unnoticed.
  // Both the report and the failed exit are expected.
  out.push_back({"a heap overflow",
                 [](CaseContext&) {
                   volatile char* bytes = new char[4];
                   // The array has indexes 0 to 3, so index 4 is the first byte past it. volatile
                   // keeps the read from being optimised away.
                   volatile char past = bytes[4];
                   (void)past;
                 },
                 {Finding::sanitizer_report, Finding::crash}});
#endif
  return out;
}

TEST(Invariants, EachCatchesWhatItGuards) {
  SweepFolder folder("verlinde-reliability-self-");
  int index = 0;
  for (const auto& planted : planted_faults()) {
    SCOPED_TRACE(planted.name);
    const fs::path case_folder = folder.path() / std::to_string(index++);
    copy_sample_project(case_folder);
    Expectation expected;
    // Taken before the child runs, so whatever the body does to the sources differs from this
    // listing.
    expected.sources = listing_of(project_folder(case_folder));
    expected.kill_signal = planted.kill_signal;
    expected.reference = Json{{"items", Json::array({"clean"})}};
    const auto status = run_in_child(case_folder, [&](CaseContext& context) {
      // The outcome starts out equal to the reference, so a body that leaves "resumed" alone
      // causes no mismatch. It must be set before the body, which may overwrite it.
      context.outcome["resumed"] = Json{{"items", Json::array({"clean"})}};
      planted.body(context);
    }, planted.limit);
    std::set<Finding> found;
    for (const auto& violation : check_invariants(case_folder, expected, status)) found.insert(violation.finding);
    // The sets must be equal: a missed fault fails the test, and so does an extra finding. Repeats
    // of one finding collapse into one.
    EXPECT_EQ(found, std::set<Finding>(planted.expected.begin(), planted.expected.end()));
  }
}

TEST(Invariants, CountsKeepTheFirstCaseOfEachFindingWithItsReproduction) {
  SweepCounts counts;
  counts.add("a", "repro a", {});
  // Two hangs in one case count once. This case gives one hang and one stray file, the next gives
  // one hang: 2 hangs and 3 faults in all.
  counts.add("b", "repro b", {{Finding::hang, "x"}, {Finding::hang, "y"}, {Finding::stray_file, "z"}});
  counts.add("c", "repro c", {{Finding::hang, "w"}});
  EXPECT_EQ(counts.runs(), 3);
  EXPECT_EQ(counts.count(Finding::hang), 2);
  EXPECT_EQ(counts.faults(), 3);
  const auto summary = counts.summary("faults");
  EXPECT_NE(summary.find("RELIABILITY kind=faults runs=3 crashes=0"), std::string::npos) << summary;
  EXPECT_NE(summary.find("hangs=2"), std::string::npos) << summary;
  // The first case and its first detail are kept: "x" from b, not "y" from b or "w" from c.
  EXPECT_NE(summary.find("FIRST faults hangs: b (x)\n    reproduce: repro b"), std::string::npos) << summary;
}

TEST(Sweep, SpreadCoversTheRangeEvenlyAndSamplesAreSeeded) {
  EXPECT_EQ(spread(5, std::nullopt, 7), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  // 100 calls in 4 samples give a step of 25, so 1, 26, 51, 76. Seed 3 in the next line shifts
  // each by 3, to 4, 29, 54, 79.
  EXPECT_EQ(spread(100, 4, 0), (std::vector<std::int64_t>{1, 26, 51, 76}));
  EXPECT_EQ(spread(100, 4, 3), (std::vector<std::int64_t>{4, 29, 54, 79}));
  EXPECT_EQ(drawn(1000, 5, 9, 1), drawn(1000, 5, 9, 1));
  EXPECT_NE(drawn(1000, 5, 9, 1), drawn(1000, 5, 10, 1));
  // Asking for 10 out of 3 gives each number once, in rising order, with no repeats to fill the
  // count.
  EXPECT_EQ(drawn(3, 10, 1, 1), (std::vector<std::int64_t>{1, 2, 3}));
  // Shard 1 of 2 takes the positions that leave remainder 1, counted from zero: 1 and 3, which are
  // "b" and "d".
  EXPECT_EQ(shard_of({"a", "b", "c", "d", "e"}, 1, 2), (std::vector<std::string>{"b", "d"}));
}

}  // namespace
