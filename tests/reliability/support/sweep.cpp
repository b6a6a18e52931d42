/*
 * Reads the sweep settings from environment variables and turns them into case numbers, shard
 * lists and a command that repeats a case. The sampling depends on nothing but its arguments, so
 * separate processes with the same settings build the same list and can each take a part of it
 * without talking to each other. Case numbers start at 1, shard and split positions at 0.
 * SweepFolder ties the files of a test to the life of an object.
 */
#include "reliability/support/sweep.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>

namespace reliability {

namespace fs = std::filesystem;

namespace {
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
}  // namespace

SweepSettings sweep_settings(std::int64_t default_sample) {
  SweepSettings settings;
  const std::string sample = environment("VERLINDE_RELIABILITY_SAMPLE");
  if (sample == "all") {
    settings.sample = std::nullopt;
  } else if (!sample.empty()) {
    // At least 1, because spread() divides by the count. Text that does not start with a number
    // throws.
    settings.sample = std::max<std::int64_t>(1, std::stoll(sample));
  } else {
    settings.sample = default_sample;
  }
  const std::string seed = environment("VERLINDE_RELIABILITY_SEED");
  if (!seed.empty()) settings.seed = std::stoull(seed);
  const std::string split = environment("VERLINDE_RELIABILITY_SPLIT");
  if (const auto slash = split.find('/'); slash != std::string::npos) {
    // The count is settled first because the index is reduced by it: "5/4" becomes index 1 of 4.
    // Without a slash the defaults, 0 of 1, take the whole shard.
    settings.split_count = std::max(1, std::stoi(split.substr(slash + 1)));
    settings.split_index = std::stoi(split.substr(0, slash)) % settings.split_count;
  }
  std::stringstream only(environment("VERLINDE_RELIABILITY_CASES"));
  for (std::string name; std::getline(only, name, ',');) {
    if (!name.empty()) settings.only.push_back(name);
  }
  return settings;
}

std::vector<std::int64_t> spread(std::int64_t total, std::optional<std::int64_t> count, std::uint64_t seed) {
  std::vector<std::int64_t> out;
  if (total <= 0) return out;
  if (!count || *count >= total) {
    for (std::int64_t n = 1; n <= total; ++n) out.push_back(n);
    return out;
  }
  const std::int64_t step = total / *count;
  // The shift stays below the step, so the last number is at most count * step and cannot pass
  // total. For total 10, count 3 and seed 4 the step is 3 and the shift 1, which gives 2, 5 and 8.
  for (std::int64_t i = 0; i < *count; ++i) out.push_back(1 + i * step + static_cast<std::int64_t>(seed % step));
  return out;
}

std::vector<std::int64_t> drawn(std::int64_t total, std::int64_t count, std::uint64_t seed, std::uint64_t salt) {
  std::mt19937_64 random(seed * 1000003u + salt);
  std::set<std::int64_t> out;
  if (total <= 0) return {};
  // The set drops repeats, so drawing goes on until there are enough distinct numbers; min() lets
  // the loop end when count exceeds total.
  while (static_cast<std::int64_t>(out.size()) < std::min(count, total))
    out.insert(1 + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(total)));
  return {out.begin(), out.end()};
}

std::vector<std::string> shard_of(const std::vector<std::string>& cases, int shard, int shard_count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (static_cast<int>(i % static_cast<std::size_t>(shard_count)) == shard) out.push_back(cases[i]);
  }
  return out;
}

std::string reproduction(const std::string& case_name, const std::string& test_filter) {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  // The sample and seed choose the mutations, so the command keeps them.
  std::string settings;
  for (const char* name : {"VERLINDE_RELIABILITY_SAMPLE", "VERLINDE_RELIABILITY_SEED"}) {
    if (!environment(name).empty()) settings += std::string(name) + "=" + environment(name) + " ";
  }
  return settings + "VERLINDE_RELIABILITY_CASES='" + case_name + "' VERLINDE_RELIABILITY_KEEP=1 " + self.string() +
         " --gtest_filter='" + test_filter + "'";
}

SweepFolder::SweepFolder(const std::string& prefix) {
  std::random_device random;
  path_ = fs::temp_directory_path() / (prefix + std::to_string(getpid()) + "-" + std::to_string(random()));
  fs::create_directories(path_);
}

SweepFolder::~SweepFolder() {
  if (environment("VERLINDE_RELIABILITY_KEEP") == "1") return;
  // The overload with an error code is used because an exception must not leave a destructor.
  std::error_code error;
  fs::remove_all(path_, error);
}

}  // namespace reliability
