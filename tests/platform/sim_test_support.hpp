#pragma once

#include <filesystem>
#include <random>
#include <string>

#include "platform/com/com_runtime.hpp"
#include "platform/kompas_sim/server.hpp"

namespace sim_test {

// A fresh simulated server and an apartment on the test thread.
class SimFixture {
 public:
  SimFixture() {
    kompas_sim::Server::instance().reset();
    kompas_sim::sim_runtime().initialise();
  }
  ~SimFixture() {
    kompas_sim::Server::instance().reset();
    kompas_sim::sim_runtime().release();
  }
  com::ComRuntime& runtime() { return kompas_sim::sim_runtime(); }
};

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("verlinde-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace sim_test
