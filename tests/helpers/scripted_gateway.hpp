// A gateway that answers named operations from a test's script instead of KOMPAS-3D.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gateway/kompas_gateway.hpp"

namespace test_helpers {

// What the gateways of one test share: the log of their calls and the answers.
struct GatewayScript {
  struct Call {
    std::string name;
    gateway::Plain arguments;
  };
  std::vector<Call> calls;  // "open" and "close" of the scope too
  std::function<gateway::Plain(const std::string& name, const gateway::Plain& arguments)> answer;
  std::function<void()> on_open;  // may throw to fail the opening

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& call : calls) out.push_back(call.name);
    return out;
  }
};

class ScriptedGateway : public gateway::KompasGateway {
 public:
  explicit ScriptedGateway(std::shared_ptr<GatewayScript> script) : script_(std::move(script)) {}
  void open() override {
    script_->calls.push_back({"open", nullptr});
    if (script_->on_open) script_->on_open();
  }
  gateway::Plain call(const std::string& name, const gateway::Plain& arguments = nullptr) override {
    script_->calls.push_back({name, arguments});
    return script_->answer ? script_->answer(name, arguments) : gateway::Plain::object();
  }
  void close() override { script_->calls.push_back({"close", nullptr}); }

 private:
  std::shared_ptr<GatewayScript> script_;
};

}  // namespace test_helpers
