#pragma once

// Which cases a sweep runs: VERLINDE_RELIABILITY_SAMPLE ("all", or how many
// evenly spread cases of a kind), VERLINDE_RELIABILITY_SEED (shifts the spread
// and draws the seeded samples), VERLINDE_RELIABILITY_CASES (the named cases
// only, for a reproduction), and the shard a CTest test takes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace reliability {

struct SweepSettings {
  std::optional<std::int64_t> sample;  // none: every case
  std::uint64_t seed = 1;
  std::vector<std::string> only;       // named cases, empty: all that the sample takes
  // VERLINDE_RELIABILITY_SPLIT "k/m": this process takes every m-th case of
  // its shard from the k-th, so that the sweep script spreads a shard over cores.
  int split_index = 0;
  int split_count = 1;
  bool takes(std::size_t case_index) const {
    return static_cast<int>(case_index % static_cast<std::size_t>(split_count)) == split_index;
  }
};

// Reads the environment; `default_sample` applies when the sample is not set.
SweepSettings sweep_settings(std::int64_t default_sample);

// `count` indices spread evenly over 1..total, shifted by the seed inside each
// step; all of 1..total when `count` is none or not below total.
std::vector<std::int64_t> spread(std::int64_t total, std::optional<std::int64_t> count, std::uint64_t seed);

// `count` indices of 1..total drawn by the seed (`salt` tells two draws apart).
std::vector<std::int64_t> drawn(std::int64_t total, std::int64_t count, std::uint64_t seed, std::uint64_t salt);

// The cases of one shard: every shard_count-th name from the shard's index.
std::vector<std::string> shard_of(const std::vector<std::string>& cases, int shard, int shard_count);

// The command that runs one named case of a test again.
std::string reproduction(const std::string& case_name, const std::string& test_filter);

// A fresh folder for the cases of one test, removed when the test ends unless
// VERLINDE_RELIABILITY_KEEP is "1".
class SweepFolder {
 public:
  explicit SweepFolder(const std::string& prefix);
  ~SweepFolder();
  SweepFolder(const SweepFolder&) = delete;
  SweepFolder& operator=(const SweepFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace reliability
