// One real IDispatch round trip through the Windows bridge (run under Wine by
// scripts/bench): a property get on the simulator's application exposed as a
// COM automation object, from the same apartment and from another one (its
// server thread's, reached through a marshalled proxy), against a bare
// simulator get measured in the same run, and the first get of a new handle
// (of a kind of object the bridge has met, and of one it has not: its name
// lookups). Prints "cross_apartment_us=" for scripts/bench, which sets it
// against our CPU per call.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/com/com_runtime.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/kompas_sim/sim_runtime.hpp"
#include "platform/win32/com_adapter.hpp"
#include "platform/win32/com_host.hpp"
#include "platform/win32/win_dispatch.hpp"
#include "platform/win32/win_runtime.hpp"

namespace {

const CLSID kBenchClass = win32_test::make_clsid("{3E5F8A10-6C2D-4F7B-8E91-0B4D2C6A7F91}");
const char* kBenchProgId = "Verlinde.BenchKompas";

// The best of three rounds of `count` gets of "Visible", in µs per get.
double per_get_us(const com::Dispatch& application, int count) {
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) application.get("Visible");
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, us / count);
  }
  return best;
}

com::Dispatch application_of(const com::Dispatch& kompas) { return kompas.call("ksGetApplication7").as_dispatch(); }

// The best of three rounds of the first get of "Visible" on `count` new
// handles of the application, in µs per get. `unmet` wraps each anew, as a
// kind of object the bridge has not met (what every new handle cost before
// lookups were kept per kind).
double first_get_us(const com::Dispatch& kompas, int count, bool unmet) {
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    double us = 0;
    for (int i = 0; i < count; ++i) {
      com::Dispatch handle = application_of(kompas);
      if (unmet) handle = win32::wrap_dispatch(win32::dispatch_pointer(handle));
      const auto start = std::chrono::steady_clock::now();
      handle.get("Visible");
      us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }
    best = std::min(best, us / count);
  }
  return best;
}

}  // namespace

int main() {
  auto& server = kompas_sim::Server::instance();
  server.reset();
  server.start_running();
  auto& sim = kompas_sim::sim_runtime();
  auto& windows = win32::win_runtime();

  double bare = 0, same = 0, other = 0, first_met = 0, first_unmet = 0;
  {
    com::ApartmentScope simulated(sim);
    com::ApartmentScope apartment(windows);
    com::Dispatch application = application_of(sim.attach(kompas_sim::kProgIdFull));
    bare = per_get_us(application, 100000);
    // The same object as a COM object of this apartment: Invoke is a direct call.
    IDispatch* exposed = win32_test::expose(application, {});
    com::Dispatch direct = win32::wrap_dispatch(exposed);
    exposed->Release();
    same = per_get_us(direct, 50000);
  }
  {
    win32_test::ProgIdRegistration prog_id(kBenchProgId, kBenchClass);
    win32_test::ServerThread served(kBenchClass,
                                    [&sim] {
                                      sim.initialise();
                                      return sim.attach(kompas_sim::kProgIdFull);
                                    },
                                    {});
    {
      com::ApartmentScope apartment(windows);
      com::Dispatch kompas = windows.attach(kBenchProgId);
      com::Dispatch application = application_of(kompas);
      other = per_get_us(application, 5000);
      first_met = first_get_us(kompas, 500, false);
      first_unmet = first_get_us(kompas, 500, true);
    }
    served.run([&sim] { sim.release(); });
  }
  server.reset();

  std::printf("a bare simulator get: %.3f µs\n", bare);
  std::printf("through the Windows bridge, same apartment: %.3f µs (%.1f bare gets)\n", same, same / bare);
  std::printf("through the Windows bridge, another apartment: %.3f µs (%.1f bare gets)\n", other, other / bare);
  std::printf("first get of a new handle, another apartment, kind met before: %.3f µs (%.1f round trips)\n", first_met,
              first_met / other);
  std::printf("first get of a new handle, another apartment, kind not met (its lookups): %.3f µs (%.1f round trips)\n",
              first_unmet, first_unmet / other);
  std::printf("cross_apartment_us=%.3f\n", other);
  return 0;
}
