#pragma once

// One shard of a sweep run in one place: which cases a shard takes, a fresh
// case folder each, the counts, the printed lines and the summary; and the
// case lists the call sweeps share (a failed call at spread and boundary
// numbers, named "E_FAIL:<n>" and the like).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "reliability/support/analysis_run.hpp"
#include "reliability/support/invariants.hpp"
#include "reliability/support/sweep.hpp"

namespace reliability {

// The findings of a case as one line ("ok" for none).
std::string findings_text(const std::vector<Violation>& violations);

// A fresh case in `case_folder`: the sample project copied in, and the
// expectation that its sources stay as they are now.
Expectation fresh_case(const std::filesystem::path& case_folder);

// The spread call numbers of a clean run of `total_calls` calls and the first
// and last call of each of its `documents` ("first_call", "last_call").
std::set<std::int64_t> spread_and_boundary_calls(std::int64_t total_calls, const Json& documents,
                                                 const SweepSettings& settings);

// The named cases of a call sweep in the order it runs them: "E_FAIL:<n>" at
// the spread and boundary calls, then "RPC_E_DISCONNECTED:<n>" and
// "RPC_E_CALL_REJECTED:<n>" at `rpc_samples` seeded calls each (every call
// with "all"). The named cases only when the settings name some.
std::vector<std::string> call_fault_cases(std::int64_t total_calls, const Json& documents,
                                          const SweepSettings& settings, std::int64_t rpc_samples);

// The fault a case name of `call_fault_cases` stands for.
CallFault call_fault_named(const std::string& name);

// What one case of a shard found.
struct CaseResult {
  std::vector<Violation> violations;
  std::string note;                // printed after the case name, such as " (first run: completed)"
  std::vector<std::string> lines;  // printed under the case line
  std::string log;                 // printed for the shard's first case with a finding
};

struct Shard {
  int index = 0;
  int count = 1;
  std::string kind;           // "faults" or "kill", for the summary line
  std::string count_prefix;   // before the case name in the counts, such as "faults:analysis:"
  std::string filter;         // the test filter of the shard that runs a named case (the first)
  std::string folder_prefix;  // of the shard's case folder
};

// Runs the cases of `shard` out of `all_cases` (the named cases of the
// settings in the first shard only), each in a fresh numbered folder by
// `run_case(case_folder, name, counts)`, prints a line per case and the
// summary, and returns the counts.
SweepCounts run_shard(
    const Shard& shard, const SweepSettings& settings, const std::vector<std::string>& all_cases,
    const std::function<CaseResult(const std::filesystem::path&, const std::string&, SweepCounts&)>& run_case);

}  // namespace reliability
