#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/com/com_runtime.hpp"
#include "platform/kompas_sim/instance.hpp"

namespace kompas_sim {

inline constexpr const char* kProgIdFull = "KOMPAS.Application.5";
inline constexpr const char* kProgIdLt = "KOMPASLT.Application.5";
inline constexpr const char* kApi5TypeLibrary = "{0422828C-F174-495E-AC5D-D31014DBBE87}";
inline constexpr const char* kApi7TypeLibrary = "{69AC2981-37C0-4379-84FD-5DD2F3C0A520}";

// The process-wide simulated COM registry and running object table.
class Server {
 public:
  static Server& instance();

  // Stops any instance, registers both ProgIDs and type libraries, allows
  // launching, forgets apartments' counters of calls and launches.
  void reset();

  void unregister_prog_id(const std::string& prog_id);
  void unregister_type_library(const std::string& guid);
  // Removes an interface name from the type-library catalogue; a removed
  // name also makes every query of it answer null.
  void remove_interface(const std::string& interface_name);
  // Not removed by a test: a query of the name may answer.
  bool interface_known(const std::string& interface_name) const;
  // In the type library's interface catalogue (has_interface): known, and one the simulator implements.
  bool in_catalogue(const std::string& interface_name) const;
  void set_launch_allowed(bool allowed);
  int launch_count() const;
  // Runs on every instance that start_local_server launches, before its root
  // is answered (faults for a KOMPAS that the code under test starts itself);
  // reset() removes it.
  void on_launch(std::function<void(Instance&)> configure);

  Instance& start_running(InstanceOptions options = {});
  void stop_running();
  // The running instance, or null.
  Instance* running() const;
  std::shared_ptr<Instance> running_shared() const;

  // Apartment bookkeeping of the simulated COM runtime.
  void initialise_thread();
  void release_thread();
  bool thread_initialised(std::thread::id thread) const;

  // ComRuntime operations.
  com::Dispatch attach(const std::string& prog_id);
  com::Dispatch start_local_server(const std::string& prog_id);
  std::shared_ptr<com::TypeLibrary> load_type_library(const std::string& guid, int major, int minor);
  void count_runtime(const std::string& member);

 private:
  Server();
  mutable std::mutex mutex_;
  std::set<std::string> prog_ids_;
  std::set<std::string> type_libraries_;
  std::set<std::string> removed_interfaces_;
  bool launch_allowed_ = true;
  int launch_count_ = 0;
  std::function<void(Instance&)> on_launch_;
  std::shared_ptr<Instance> running_;
  std::map<std::thread::id, int> apartments_;
};

// The simulated COM runtime (the Linux default).
com::ComRuntime& sim_runtime();

}  // namespace kompas_sim
