#pragma once

#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "helpers/failures.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/com/com_error.hpp"
#include "platform/com/com_runtime.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/os/path_rules.hpp"

namespace sim_test {

using test_helpers::hresult_of;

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
using TempDir = test_helpers::TempDir;

}  // namespace sim_test
