#pragma once

#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "platform/com/com_error.hpp"
#include "platform/com/com_runtime.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/os/path_rules.hpp"

namespace sim_test {

// The HRESULT of the COM failure that `action` raises, 0 when it raises none.
inline com::HRESULT hresult_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const com::ComError& error) {
    return error.hresult();
  }
  return 0;
}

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
  // `name` is UTF-8 text, as the tests' literals are.
  std::filesystem::path operator/(const std::string& name) const { return path_ / os::path_from_text(name); }

 private:
  std::filesystem::path path_;
};

}  // namespace sim_test
