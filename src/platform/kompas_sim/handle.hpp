#pragma once

#include <string_view>
#include <thread>

#include "platform/com/dispatch.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/node.hpp"

namespace kompas_sim {

// A handle on a node, usable only from the thread that obtained it.
class Handle : public com::DispatchImpl {
 public:
  Handle(NodePtr node, std::thread::id owner) : node_(std::move(node)), owner_(owner) {}
  ~Handle() override;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  com::Variant get(std::string_view name) override;
  void put(std::string_view name, const com::Variant& value) override;
  com::Variant call(std::string_view name, const com::Args& args) override;
  com::Dispatch query(std::string_view interface_name) override;
  bool is_method(std::string_view name) override;
  const void* identity() const override { return node_.get(); }

  const NodePtr& node() const { return node_; }

 private:
  com::Variant dispatch(Access access, std::string_view name_view, const com::Variant* value, const com::Args* args);
  void check_thread() const;

  NodePtr node_;
  std::thread::id owner_;
};

// The node behind a simulator handle (null for a null or foreign handle).
NodePtr node_of(const com::Dispatch& dispatch);
// A handle for the calling thread.
com::Dispatch make_handle(const NodePtr& node);

}  // namespace kompas_sim
