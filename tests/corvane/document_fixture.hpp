/*
 * Builds a whole document service over the simulator for each test: the constructor starts a
 * simulated instance, SetUp connects the session to it, and TearDown closes the session before the
 * destructor stops the worker and resets the simulator. The simulator server is one shared
 * instance, so it is reset on both sides of a test. The helpers let a test look at the results in
 * the simulator, on disk, in the journal and in the last error raised.
 */
#pragma once

// A document service connected to a freshly started simulated KOMPAS-3D:
// the fixture of every service test that drives documents.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/audit.hpp"
#include "corvane/com/session.hpp"
#include "corvane/com/worker.hpp"
#include "corvane/errors.hpp"
#include "corvane/safety/controller_lock.hpp"
#include "corvane/safety/paths.hpp"
#include "corvane/services/documents/documents.hpp"
#include "helpers/failures.hpp"
#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/kompas_sim/sim_runtime.hpp"
#include "platform/sim_test_support.hpp"

namespace corvane_test {

namespace fs = std::filesystem;

inline std::string unique_lock_name() {
  std::random_device rd;
  return "Local\\Verlinde.Test." + std::to_string(rd()) + std::to_string(rd());
}

// Binary mode keeps line endings as stored; a file that cannot be opened gives an empty string.
inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class DocumentFixture : public ::testing::Test {
 protected:
  DocumentFixture() {
    kompas_sim::Server::instance().reset();
    // The session is made with allow_launch false, so an instance must be running before SetUp
    // connects.
    k = &kompas_sim::Server::instance().start_running({.visible = true});
    fs::create_directories(out());
    fs::create_directories(outside());
  }
  ~DocumentFixture() override {
    // The worker is stopped first, so that it runs no call against a simulator being reset.
    worker.shutdown();
    kompas_sim::Server::instance().reset();
  }

  void SetUp() override { session.connect(); }
  // An exception from close() is dropped, so that it does not count as a failure of the test.
  void TearDown() override {
    try {
      session.close();
    } catch (...) {
    }
  }

  // Inside the write roots, and outside them.
  fs::path out() const { return dir.path() / "out"; }
  fs::path outside() const { return dir.path() / "elsewhere"; }

  // A simulator document file of the kind its suffix names.
  fs::path make_file(const fs::path& path) {
    auto kind = kompas_sim::kind_from_suffix(path);
    auto document = kompas_sim::DocumentModel::create(k, kind.value());
    EXPECT_TRUE(document->write_file(path)) << path;
    return path;
  }

  // Paths are compared as written, without touching the disk, so another spelling of the same file
  // gives nullptr.
  kompas_sim::DocumentPtr open_in_kompas(const fs::path& path) const {
    for (const auto& document : k->documents()) {
      if (fs::path(document->path_name) == path) return document;
    }
    return nullptr;
  }

  // The code of the CorvaneError that `action` raises ("" when none).
  std::string code_of(const std::function<void()>& action) {
    // When nothing is raised, last_error and last_text keep what an earlier call left in them.
    auto error = test_helpers::failure_of<corvane::CorvaneError>(action);
    if (!error) return "";
    last_error = error->to_dict();
    last_text = error->text();
    return error->code();
  }

  std::vector<nlohmann::json> journal_lines() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(journal.path());
    std::string line;
    while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  // Runs `body` on the COM worker.
  template <class Body>
  auto on_worker(Body body) {
    return worker.invoke(std::move(body));
  }

  // The order matters: members are built top down and destroyed bottom up, so the directory, lock
  // and worker outlive the session and the service that refer to them.
  sim_test::TempDir dir;
  kompas_sim::Instance* k = nullptr;
  corvane::safety::ControllerLock lock{unique_lock_name()};
  corvane::OperationJournal journal{dir.path() / "logs" / "operations.jsonl"};
  corvane::safety::PathPolicy policy{{dir.path() / "out"}};
  corvane::com::KompasWorker worker{25, kompas_sim::sim_runtime()};
  corvane::com::KompasSession session{
      worker,
      corvane::com::KompasSessionOptions{.allow_launch = false, .visible_on_connect = true, .controller_lock = &lock},
      kompas_sim::sim_runtime()};
  corvane::services::DocumentService documents{session, worker, policy, journal};
  nlohmann::ordered_json last_error;
  std::string last_text;
};

}  // namespace corvane_test
