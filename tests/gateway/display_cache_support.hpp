#pragma once

// Shared checks of the direct COM writer's tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/kompas_gateway.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"

namespace display_cache_test {

// Runs `action` on a thread of its own (as translation's batch thread calls
// the writer) and passes its failure on.
inline void on_second_thread(const std::function<void()>& action) {
  std::exception_ptr failure;
  std::thread thread([&] {
    try {
      action();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

// A gateway attached to the running KOMPAS for the length of a scope, as a
// translation batch keeps one while the writer works on a closed file.
class AttachedGateway {
 public:
  explicit AttachedGateway(const std::filesystem::path& artifacts)
      : gateway_({{"KOMPAS_API_ARTIFACTS_DIR", artifacts.string()}, {"KOMPAS_API_ALLOW_LAUNCH", "0"}}) {
    gateway_.open();
  }
  ~AttachedGateway() {
    try {
      gateway_.close();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the gateway did not close: " << error.what();
    }
  }
  gateway::KompasGateway& gateway() { return gateway_; }

 private:
  gateway::KompasGateway gateway_;
};

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The message of the failure that `action` raises, "(no failure)" when none.
inline std::string failure(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no failure)";
}

// Runs `write` once cleanly, then once per automation call of that run with
// that call failing: every run either fails and leaves the file as it was, or
// succeeds and writes the same content as the clean run. Only failed
// enumerations (which fall back to Count and the accessor), the clean-up
// steps (close, giving the active document back) and the calls whose keys
// begin with one of `tolerated` (reads whose failure leaves a value
// unresolved) may pass unnoticed.
inline void expect_whole_or_nothing(const std::filesystem::path& path, const std::function<void()>& write,
                                    const std::vector<std::string>& tolerated = {}) {
  auto& server = kompas_sim::Server::instance();
  const auto before = file_bytes(path);
  server.reset();
  server.start_running({});
  write();
  const auto total = server.running()->calls().object_total();
  std::int64_t enumerations = 0;
  for (const auto& [key, count] : server.running()->calls().by_member()) {
    if (key.first.ends_with("._NewEnum")) enumerations += count;
    for (const auto& prefix : tolerated) {
      if (key.first.starts_with(prefix)) enumerations += count;
    }
  }
  const auto written = nlohmann::json::parse(file_bytes(path))["content"];
  std::int64_t failed = 0;
  for (std::int64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE(n);
    server.reset();
    std::ofstream(path, std::ios::binary) << before;
    server.start_running({}).faults().fail_call_number(n);
    bool ok = true;
    try {
      write();
    } catch (const std::exception&) {
      ok = false;
    }
    if (ok) {
      EXPECT_EQ(nlohmann::json::parse(file_bytes(path))["content"], written);
    } else {
      ++failed;
      EXPECT_EQ(file_bytes(path), before);
    }
  }
  EXPECT_LE(total - failed, enumerations + 2);
}

}  // namespace display_cache_test
