// A gateway over the simulated KOMPAS with one fixture drawing copied into a temporary folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "gateway/kompas_gateway.hpp"
#include "helpers/fixtures.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/kompas_sim/server.hpp"

namespace test_helpers {

class FixtureGateway {
 public:
  // `fixture` names a file of tests/fixtures/kompas_sim/.
  explicit FixtureGateway(const std::string& fixture) : working_(folder_ / fixture) {
    std::filesystem::copy_file(sim_fixture_path(fixture), working_);
    kompas_sim::Server::instance().reset();
    kompas_sim::Server::instance().start_running({.visible = true});
    gateway_.open();
  }
  ~FixtureGateway() {
    try {
      gateway_.close();
    } catch (const std::exception&) {
      // The test has failed already if the close fails; the folder still goes.
    }
    kompas_sim::Server::instance().reset();
  }
  FixtureGateway(const FixtureGateway&) = delete;
  FixtureGateway& operator=(const FixtureGateway&) = delete;

  gateway::KompasGateway& gateway() { return gateway_; }
  const std::filesystem::path& working() const { return working_; }

  // As analysis does it: open read-only, run `body` with the document id,
  // close keeping the connection (also when `body` throws).
  gateway::Plain with_open_drawing(const std::function<gateway::Plain(const std::string&)>& body) {
    auto opened = gateway_.call("document_open", gateway::Plain{{"path", working_.string()}, {"mode", "read"}});
    const std::string id = opened["document_id"];
    gateway::Plain result;
    try {
      result = body(id);
    } catch (...) {
      gateway_.call("document_close", gateway::Plain{{"document_id", id}, {"keepConnected", true}});
      throw;
    }
    last_close_ = gateway_.call("document_close", gateway::Plain{{"document_id", id}, {"keepConnected", true}});
    last_open_ = opened;
    return result;
  }
  const gateway::Plain& last_open() const { return last_open_; }
  const gateway::Plain& last_close() const { return last_close_; }

 private:
  gateway::SettingsMap settings() const {
    return {{"KOMPAS_API_ARTIFACTS_DIR", folder_.path().string()}, {"KOMPAS_API_ALLOW_LAUNCH", "0"}};
  }

  TempDir folder_{"verlinde-fx-"};  // removed last, after the gateway has closed
  std::filesystem::path working_;
  gateway::KompasGateway gateway_{settings()};
  gateway::Plain last_open_, last_close_;
};

}  // namespace test_helpers
