/*
 * Holds the process-wide state of the simulated COM server: the registered ids, the removed
 * interfaces, the per-thread initialise counts and the single running instance. Calls arrive
 * through the runtime returned by sim_runtime, which forwards them to the Server singleton. A
 * thread has to initialise before it attaches, launches or loads a type library. Attach and launch
 * both end in a handle to the instance's API5 root. mutex_ guards the server's fields, while each
 * instance has its own recursive lock for work on its nodes and call record.
 */
#include "platform/kompas_sim/server.hpp"

#include <set>

#include "platform/com/com_error.hpp"
#include "platform/kompas_sim/handle.hpp"
#include "platform/kompas_sim/members.hpp"

namespace kompas_sim {

namespace {

// Stopped instances stay allocated until the process ends, so that a handle
// kept past a stop or reset answers RPC_E_DISCONNECTED instead of touching
// freed memory.
std::vector<std::shared_ptr<Instance>>& stopped_instances() {
  static std::vector<std::shared_ptr<Instance>> stopped;
  return stopped;
}

// Keeps only its guid and asks the server on each query, so an interface removed after loading
// disappears from libraries already handed out.
class SimTypeLibrary : public com::TypeLibrary {
 public:
  explicit SimTypeLibrary(std::string guid) : guid_(std::move(guid)) {}
  std::string guid() const override { return guid_; }
  bool has_interface(const std::string& name) const override { return Server::instance().in_catalogue(name); }

 private:
  std::string guid_;
};

class SimRuntime : public com::ComRuntime {
 public:
  void initialise() override { Server::instance().initialise_thread(); }
  void release() override { Server::instance().release_thread(); }
  void free_unused_libraries() override { Server::instance().count_runtime("free_unused_libraries"); }
  void pump_messages() override { Server::instance().count_runtime("pump_messages"); }
  std::shared_ptr<com::TypeLibrary> load_type_library(const std::string& guid, int major, int minor) override {
    return Server::instance().load_type_library(guid, major, minor);
  }
  com::Dispatch attach(const std::string& prog_id) override { return Server::instance().attach(prog_id); }
  com::Dispatch start_local_server(const std::string& prog_id) override {
    return Server::instance().start_local_server(prog_id);
  }
};

}  // namespace

Server& Server::instance() {
  static Server server;
  return server;
}

Server::Server() { reset(); }

void Server::reset() {
  // Has to run before the guard is taken: stop_running locks mutex_ itself, and a std::mutex
  // cannot be locked twice by one thread. Apartment counts are not reset, so a thread initialised
  // earlier remains so.
  stop_running();
  std::lock_guard<std::mutex> guard(mutex_);
  prog_ids_ = {kProgIdFull, kProgIdLt};
  type_libraries_ = {kApi5TypeLibrary, kApi7TypeLibrary};
  removed_interfaces_.clear();
  launch_allowed_ = true;
  launch_count_ = 0;
  on_launch_ = nullptr;
}

// Replaces any earlier hook. It runs for launches through start_local_server, not for
// start_running, and reset drops it.
void Server::on_launch(std::function<void(Instance&)> configure) {
  std::lock_guard<std::mutex> guard(mutex_);
  on_launch_ = std::move(configure);
}

void Server::unregister_prog_id(const std::string& prog_id) {
  std::lock_guard<std::mutex> guard(mutex_);
  prog_ids_.erase(prog_id);
}

void Server::unregister_type_library(const std::string& guid) {
  std::lock_guard<std::mutex> guard(mutex_);
  type_libraries_.erase(guid);
}

void Server::remove_interface(const std::string& interface_name) {
  std::lock_guard<std::mutex> guard(mutex_);
  removed_interfaces_.insert(interface_name);
}

bool Server::in_catalogue(const std::string& interface_name) const {
  // The interfaces the simulator implements (those with members) and the
  // collection interfaces, which declare nothing here beyond their items.
  static const std::set<std::string> extra = {
      "IUnknown",      "IViews",          "ILayoutSheets",        "ICutLines",
      "IViewPointers", "IRemoteElements", "IUnitMarkings",        "ICutUnitMarkings",
      "IBrokenLines",  "IWaveLines",      "IBreakLineDimensions", "IBreakRadialDimensions"};
  // Removal wins over both lists below. interface_known takes mutex_ itself, so this function must
  // not be called with it held.
  if (!interface_known(interface_name)) return false;
  return extra.count(interface_name) != 0 || has_member_table(interface_name);
}

// Tests removal only: a name the simulator has never heard of also counts as known here.
bool Server::interface_known(const std::string& interface_name) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return removed_interfaces_.count(interface_name) == 0;
}

void Server::set_launch_allowed(bool allowed) {
  std::lock_guard<std::mutex> guard(mutex_);
  launch_allowed_ = allowed;
}

int Server::launch_count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return launch_count_;
}

// Replaces whatever is running without touching launch_count_ or checking launch_allowed_.
Instance& Server::start_running(InstanceOptions options) {
  stop_running();
  auto instance = std::make_shared<Instance>(std::move(options), false);
  std::lock_guard<std::mutex> guard(mutex_);
  running_ = instance;
  return *instance;
}

void Server::stop_running() {
  std::shared_ptr<Instance> instance;
  std::function<void(Instance&)> configure;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    configure = on_launch_;
    // The instance is detached under the lock but stopped after it is released, so stop() does not
    // run with mutex_ held.
    instance = std::move(running_);
    running_.reset();
  }
  if (instance) {
    instance->stop();
    stopped_instances().push_back(instance);
  }
}

// The raw pointer outlives a stop because stop_running keeps the instance in the stopped list.
Instance* Server::running() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return running_.get();
}

std::shared_ptr<Instance> Server::running_shared() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return running_;
}

void Server::initialise_thread() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Initialise calls nest per thread: after two of them, one release leaves the count at 1 and the
  // thread still initialised; the second erases the entry. A release without an entry changes no
  // count.
  ++apartments_[std::this_thread::get_id()];
  if (running_) running_->calls().record("ComRuntime.initialise", Access::call);
}

void Server::release_thread() {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = apartments_.find(std::this_thread::get_id());
  if (it != apartments_.end() && --it->second <= 0) apartments_.erase(it);
  if (running_) running_->calls().record("ComRuntime.release", Access::call);
}

bool Server::thread_initialised(std::thread::id thread) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return apartments_.count(thread) != 0;
}

void Server::count_runtime(const std::string& member) {
  // The shared pointer keeps the instance alive once mutex_ is released, so the two locks are not
  // held together. With nothing running, the call goes unrecorded.
  auto instance = running_shared();
  if (instance) {
    std::lock_guard<std::recursive_mutex> guard(instance->lock());
    instance->calls().record("ComRuntime." + member, Access::call);
  }
}

namespace {
void require_apartment() {
  if (!Server::instance().thread_initialised(std::this_thread::get_id()))
    throw com::ComError(com::CO_E_NOTINITIALIZED_, "ComRuntime", "CoInitialize has not been called");
}
}  // namespace

com::Dispatch Server::attach(const std::string& prog_id) {
  // Checked before counting, so a call from an uninitialised thread leaves no record.
  require_apartment();
  count_runtime("attach");
  std::shared_ptr<Instance> instance;
  std::function<void(Instance&)> configure;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    configure = on_launch_;
    if (!prog_ids_.count(prog_id))
      throw com::ComError(com::REGDB_E_CLASSNOTREG_, "ComRuntime", "class not registered: " + prog_id);
    instance = running_;
  }
  // A running instance answers to its own edition's id alone: asking for kProgIdFull while an lt
  // instance runs reports unavailable, whereas an unregistered id has already failed above with a
  // different code.
  const char* wanted = instance && instance->edition() == Edition::lt ? kProgIdLt : kProgIdFull;
  if (!instance || prog_id != wanted)
    throw com::ComError(com::MK_E_UNAVAILABLE_, "ComRuntime", "operation unavailable: no running " + prog_id);
  std::lock_guard<std::recursive_mutex> guard(instance->lock());
  return make_handle(instance->api5_root());
}

com::Dispatch Server::start_local_server(const std::string& prog_id) {
  require_apartment();
  count_runtime("start_local_server");
  std::shared_ptr<Instance> instance;
  std::function<void(Instance&)> configure;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    configure = on_launch_;
    if (!prog_ids_.count(prog_id))
      throw com::ComError(com::REGDB_E_CLASSNOTREG_, "ComRuntime", "class not registered: " + prog_id);
    // The check and the assignment of running_ share one lock, so two threads launching together
    // cannot both succeed.
    if (!launch_allowed_ || running_)
      throw com::ComError(com::CO_E_SERVER_EXEC_FAILURE_, "ComRuntime", "server execution failed: " + prog_id);
    InstanceOptions options;
    options.edition = prog_id == kProgIdLt ? Edition::lt : Edition::full;
    options.visible = false;
    instance = std::make_shared<Instance>(options, true);
    running_ = instance;
    ++launch_count_;
  }
  // count_runtime above ran before this instance existed and had nowhere to record, so the launch
  // is entered here as the new instance's own call.
  instance->calls().record("ComRuntime.start_local_server", Access::call);
  std::lock_guard<std::recursive_mutex> guard(instance->lock());
  // Runs after mutex_ is released, so the hook can call Server methods, and before the caller
  // receives its handle, so the first use already sees the configured state.
  if (configure) configure(*instance);
  return make_handle(instance->api5_root());
}

std::shared_ptr<com::TypeLibrary> Server::load_type_library(const std::string& guid, int major, int minor) {
  require_apartment();
  count_runtime("load_type_library");
  std::lock_guard<std::mutex> guard(mutex_);
  // Only version 1.0 exists: a registered guid asked for as 1.1 fails just like an unknown one.
  if (!type_libraries_.count(guid) || major != 1 || minor != 0)
    throw com::ComError(com::TYPE_E_LIBNOTREGISTERED_, "ComRuntime", "library not registered: " + guid);
  return std::make_shared<SimTypeLibrary>(guid);
}

com::ComRuntime& sim_runtime() {
  static SimRuntime runtime;
  return runtime;
}

}  // namespace kompas_sim
