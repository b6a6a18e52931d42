// The sweeps' shard runner and their shared case lists.
#include "reliability/support/shard_runner.hpp"

#include <iostream>

#include "reliability/support/project.hpp"

namespace reliability {

namespace fs = std::filesystem;

std::string findings_text(const std::vector<Violation>& violations) {
  std::string out;
  for (const auto& violation : violations)
    out += std::string(out.empty() ? "" : "; ") + finding_name(violation.finding) + ": " + violation.detail;
  return out.empty() ? "ok" : out;
}

Expectation fresh_case(const fs::path& case_folder) {
  copy_sample_project(case_folder);
  Expectation expected;
  // The listing is taken straight after the copy and before any run, so its hashes describe the
  // sources while nothing has touched them.
  expected.sources = listing_of(project_folder(case_folder));
  return expected;
}

std::set<std::int64_t> spread_and_boundary_calls(std::int64_t total_calls, const Json& documents,
                                                 const SweepSettings& settings) {
  // The set merges numbers that both rules give and sorts them. With 100 calls, a sample of 4 and
  // seed 1 the spread gives 2, 27, 52 and 77; a document over calls 1 to 40 adds 1 and 40. An
  // entry without "last_call", as a batch that ended inside a document leaves it, adds call 1.
  std::set<std::int64_t> calls;
  for (auto n : spread(total_calls, settings.sample, settings.seed)) calls.insert(n);
  for (const auto& document : documents) {
    calls.insert(document.value("first_call", std::int64_t{1}));
    calls.insert(document.value("last_call", std::int64_t{1}));
  }
  return calls;
}

std::vector<std::string> call_fault_cases(std::int64_t total_calls, const Json& documents,
                                          const SweepSettings& settings, std::int64_t rpc_samples) {
  if (!settings.only.empty()) return settings.only;
  std::vector<std::string> out;
  for (auto n : spread_and_boundary_calls(total_calls, documents, settings))
    out.push_back("E_FAIL:" + std::to_string(n));
  const std::int64_t rpc = settings.sample ? rpc_samples : total_calls;
  // Salts 1 and 2 give the two RPC codes separate draws from the one seed, so they do not simply
  // repeat the same call numbers.
  for (auto n : settings.sample ? drawn(total_calls, rpc, settings.seed, 1) : spread(total_calls, {}, 0))
    out.push_back("RPC_E_DISCONNECTED:" + std::to_string(n));
  for (auto n : settings.sample ? drawn(total_calls, rpc, settings.seed, 2) : spread(total_calls, {}, 0))
    out.push_back("RPC_E_CALL_REJECTED:" + std::to_string(n));
  return out;
}

CallFault call_fault_named(const std::string& name) {
  // A code that is not one of the two RPC names means E_FAIL. Without a colon the whole name is
  // read as the number, because npos + 1 wraps to 0: "17" is E_FAIL at call 17. A number that
  // cannot be parsed throws.
  const auto colon = name.find(':');
  const std::string code = name.substr(0, colon);
  com::HRESULT hresult = com::E_FAIL_;
  if (code == "RPC_E_DISCONNECTED") hresult = com::RPC_E_DISCONNECTED_;
  if (code == "RPC_E_CALL_REJECTED") hresult = com::RPC_E_CALL_REJECTED_;
  return CallFault{std::stoll(name.substr(colon + 1)), hresult};
}

SweepCounts run_shard(const Shard& shard, const SweepSettings& settings, const std::vector<std::string>& all_cases,
                      const std::function<CaseResult(const fs::path&, const std::string&, SweepCounts&)>& run_case) {
  // A named case runs in the first shard.
  const auto cases = settings.only.empty() ? shard_of(all_cases, shard.index, shard.count)
                                           : (shard.index == 0 ? settings.only : std::vector<std::string>{});
  SweepFolder folder(shard.folder_prefix);
  SweepCounts counts;
  for (std::size_t index = 0; index < cases.size(); ++index) {
    // The split counts positions in this shard's list, not in all_cases. With ten cases and two
    // shards, shard 1 holds cases 1, 3, 5, 7 and 9, and split 1/2 then takes positions 1 and 3,
    // which are cases 3 and 7.
    if (!settings.takes(index)) continue;
    const std::string& name = cases[index];
    const CaseResult result = run_case(folder.path() / std::to_string(counts.runs()), name, counts);
    counts.add(shard.count_prefix + name, reproduction(name, shard.filter), result.violations);
    std::cout << "run " << name << result.note << ": " << findings_text(result.violations) << "\n";
    for (const auto& line : result.lines) std::cout << line << "\n";
    if (!result.violations.empty() && counts.faults() == 1) std::cout << result.log.substr(0, 4000) << "\n";
  }
  std::cout << counts.summary(shard.kind) << std::flush;
  return counts;
}

}  // namespace reliability
