/*
 * Lets a test follow a COM runtime's calls across threads: the counters and switches are atomic,
 * so one thread can read or set them while another makes the calls.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/com/com_error.hpp"
#include "platform/com/com_runtime.hpp"

// A test double of the platform's COM runtime: counts the apartment calls
// and can fail initialisation.
class FakeComRuntime : public com::ComRuntime {
 public:
  std::atomic<int> initialised{0};
  std::atomic<int> released{0};
  std::atomic<int> pumped{0};
  std::atomic<int> freed{0};
  std::atomic<bool> fail_initialise{false};
  std::atomic<bool> fail_pump{false};
  std::atomic<std::thread::id> init_thread{};

  void initialise() override {
    // Recorded before the failure check, so a refused call still shows its thread while
    // initialised stays unchanged.
    init_thread = std::this_thread::get_id();
    if (fail_initialise) throw com::ComError(com::RPC_E_CHANGED_MODE_, "ole32", "apartment mode changed");
    ++initialised;
  }
  void release() override { ++released; }
  void free_unused_libraries() override { ++freed; }
  void pump_messages() override {
    // A failing pump is counted too, unlike a failing initialise.
    ++pumped;
    if (fail_pump) throw com::ComError(com::E_FAIL_, "user32", "pump failed");
  }
  // No libraries or servers exist here: this call and the two below throw whatever the arguments.
  std::shared_ptr<com::TypeLibrary> load_type_library(const std::string&, int, int) override {
    throw com::ComError(com::TYPE_E_LIBNOTREGISTERED_, "", "");
  }
  com::Dispatch attach(const std::string&) override { throw com::ComError(com::MK_E_UNAVAILABLE_, "", ""); }
  com::Dispatch start_local_server(const std::string&) override {
    throw com::ComError(com::REGDB_E_CLASSNOTREG_, "", "");
  }
};
