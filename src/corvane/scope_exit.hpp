#pragma once

// A scope guard: runs its step when the scope ends, unless dismissed first
// (the step of a temporary state that the success path keeps).

#include <utility>

namespace corvane {

template <class Step>
class ScopeExit {
 public:
  explicit ScopeExit(Step step) : step_(std::move(step)) {}
  ~ScopeExit() {
    if (active_) step_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The scope ends as it is: the step does not run.
  void dismiss() noexcept { active_ = false; }

 private:
  Step step_;
  bool active_ = true;
};

}  // namespace corvane
