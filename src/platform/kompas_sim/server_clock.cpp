#include "platform/kompas_sim/server_clock.hpp"

#include <atomic>
#include <chrono>

namespace kompas_sim::server_clock {

namespace {

std::atomic<bool> on{false};
std::atomic<std::int64_t> total{0};
std::atomic<std::int64_t> count{0};
thread_local int depth = 0;

// A wall clock: cheap enough to read twice per call, where a thread CPU
// clock costs a system call. An answer never waits, so on a quiet machine its
// wall time is its CPU time.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void enable(bool value) { on.store(value, std::memory_order_relaxed); }
bool enabled() { return on.load(std::memory_order_relaxed); }
std::int64_t elapsed_ns() { return total.load(std::memory_order_relaxed); }
std::int64_t scopes() { return count.load(std::memory_order_relaxed); }
void reset() {
  total.store(0, std::memory_order_relaxed);
  count.store(0, std::memory_order_relaxed);
}

Scope::Scope() {
  if (depth++ == 0 && enabled()) start_ = now_ns();
}

Scope::~Scope() {
  --depth;
  if (start_ < 0) return;
  total.fetch_add(now_ns() - start_, std::memory_order_relaxed);
  count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kompas_sim::server_clock
