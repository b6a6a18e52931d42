// What the cost benchmarks share: the process's CPU time, the simulator's own
// time inside its answers (on real COM that is KOMPAS's process, not ours), the
// baseline of a bare simulator get measured in the same run, and the
// simulator's automation calls by member, printed per item of an operation.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/com_runtime.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/kompas_sim/server_clock.hpp"
#include "platform/kompas_sim/sim_runtime.hpp"

namespace bench {

// CPU time of the whole process in µs: the work may run on a COM worker thread.
inline double cpu_us() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// The CPU time of a piece of work, the part of it the simulator spent
// answering calls, and the number of timed answers (µs).
struct Cost {
  double cpu = 0;
  double server = 0;
  std::int64_t scopes = 0;
  // The process's CPU less the simulator's and less what timing each answer
  // cost outside it (`outside_us` per answer, measured by `clock_cost_us`).
  double ours(double outside_us) const {
    return std::max(cpu - server - static_cast<double>(scopes) * outside_us, 0.0);
  }
  Cost operator-(const Cost& before) const {
    return {cpu - before.cpu, server - before.server, scopes - before.scopes};
  }
};

class CostClock {
 public:
  CostClock() {
    kompas_sim::server_clock::enable(true);
    kompas_sim::server_clock::reset();
    start_ = cpu_us();
  }
  ~CostClock() { kompas_sim::server_clock::enable(false); }
  CostClock(const CostClock&) = delete;
  CostClock& operator=(const CostClock&) = delete;
  Cost stop() const {
    return {cpu_us() - start_, static_cast<double>(kompas_sim::server_clock::elapsed_ns()) / 1e3,
            kompas_sim::server_clock::scopes()};
  }

 private:
  double start_ = 0;
};

// The CPU that timing one answer costs outside the timed scope (µs): empty
// scopes, the best of three rounds.
inline double clock_cost_us(int scopes = 200000) {
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const CostClock clock;
    for (int i = 0; i < scopes; ++i) kompas_sim::server_clock::Scope scope;
    const Cost cost = clock.stop();
    best = std::min(best, (cost.cpu - cost.server) / static_cast<double>(std::max<std::int64_t>(cost.scopes, 1)));
  }
  return std::max(best, 0.0);
}

// The CPU time in µs of one bare property read through the bridge on this
// thread (the best of three rounds of `calls` reads), with a running instance.
inline double bare_get_us(int calls = 200000) {
  com::ComRuntime& runtime = kompas_sim::sim_runtime();
  runtime.initialise();
  com::Dispatch kompas = runtime.attach("KOMPAS.Application.5");
  com::Dispatch application = kompas.call("ksGetApplication7", {}).as_dispatch();
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const double start = cpu_us();
    for (int i = 0; i < calls; ++i) application.get("Visible");
    best = std::min(best, (cpu_us() - start) / calls);
  }
  application = {};
  kompas = {};
  runtime.release();
  return best;
}

// Automation calls by "Interface.Member", every access kind together.
using ByMember = std::map<std::string, std::int64_t>;

// The instance's calls by member since its counters were last reset, without
// the runtime's own (message pumping, freeing libraries).
inline ByMember calls_by_member(kompas_sim::Instance& k) {
  ByMember out;
  for (const auto& [key, count] : k.calls().by_member()) {
    if (key.first.rfind("ComRuntime.", 0) == 0) continue;
    out[key.first] += count;
  }
  return out;
}

// The calls from `before` to `after`, member by member.
inline ByMember difference(const ByMember& after, const ByMember& before) {
  ByMember out;
  for (const auto& [member, count] : after) {
    auto it = before.find(member);
    const std::int64_t delta = count - (it == before.end() ? 0 : it->second);
    if (delta != 0) out[member] = delta;
  }
  return out;
}

// The `top` members with most calls, as calls per item, most first.
inline void print_members_per_item(const ByMember& members, double items, int top) {
  std::vector<std::pair<std::int64_t, std::string>> sorted;
  for (const auto& [member, count] : members) sorted.emplace_back(count, member);
  std::sort(sorted.rbegin(), sorted.rend());
  for (int i = 0; i < top && i < static_cast<int>(sorted.size()); ++i)
    std::printf("    %7.2f per item  %s\n", static_cast<double>(sorted[i].first) / items, sorted[i].second.c_str());
}

// A benchmark's own folder under the system's temporary folder: made empty,
// removed with the object.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& name) : path_(std::filesystem::temp_directory_path() / name) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The simulated KOMPAS-3D from a clean state, running and visible.
inline kompas_sim::Instance& running_kompas() {
  auto& server = kompas_sim::Server::instance();
  server.reset();
  return server.start_running({.visible = true});
}

// The gateway's settings for a benchmark: its files in `folder`, no launch of KOMPAS-3D.
inline std::map<std::string, std::string> gateway_settings(const std::filesystem::path& folder) {
  return {{"KOMPAS_API_ARTIFACTS_DIR", folder.string()},
          {"KOMPAS_API_WRITE_ROOTS", folder.string()},
          {"KOMPAS_API_ALLOW_LAUNCH", "0"}};
}

}  // namespace bench
