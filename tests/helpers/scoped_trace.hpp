#pragma once

// A call trace of the simulator for the length of a scope: removed when the scope
// ends, also when the traced call throws, so that it never outlives what it captures.

#include <utility>

#include "platform/kompas_sim/faults.hpp"

namespace test_helpers {

class ScopedTrace {
 public:
  ScopedTrace(kompas_sim::CallLog& calls, kompas_sim::CallLog::Trace trace) : calls_(&calls) {
    calls_->set_trace(std::move(trace));
  }
  ~ScopedTrace() { stop(); }
  ScopedTrace(const ScopedTrace&) = delete;
  ScopedTrace& operator=(const ScopedTrace&) = delete;

  // Ends the trace before the scope does.
  void stop() {
    if (calls_) calls_->set_trace({});
    calls_ = nullptr;
  }

 private:
  kompas_sim::CallLog* calls_;
};

}  // namespace test_helpers
