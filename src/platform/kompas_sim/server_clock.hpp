// The time the simulated KOMPAS-3D spends answering calls (inside the
// simulator's entry points, by a wall clock: on a busy machine a thread that
// waits for a processor inside an answer makes it look longer). On real COM that work runs in
// KOMPAS's own process; a benchmark subtracts it from the process's CPU time to
// see the client's own share. Off unless a benchmark turns it on, so that no
// call pays for the clock; the scopes are counted so that a benchmark can take
// the clock's own cost out again.
#pragma once

#include <cstdint>

namespace kompas_sim::server_clock {

void enable(bool on);
bool enabled();
// Nanoseconds spent inside the simulator's answers since the last reset.
std::int64_t elapsed_ns();
// The timed scopes since the last reset.
std::int64_t scopes();
void reset();

// Counts the time of its scope as the server's; nested scopes count once.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::int64_t start_ = -1;
};

}  // namespace kompas_sim::server_clock
