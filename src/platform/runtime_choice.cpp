// The one place that chooses the COM runtime of this build: Windows COM on
// Windows, the simulated KOMPAS-3D everywhere else.
#include "platform/com/com_runtime.hpp"

#ifdef _WIN32
#include "platform/win32/win_runtime.hpp"
#else
#include "platform/kompas_sim/server.hpp"
#include "platform/kompas_sim/sim_runtime.hpp"
#endif

namespace com {

ComRuntime& default_runtime() {
#ifdef _WIN32
  return win32::win_runtime();
#else
  return kompas_sim::sim_runtime();
#endif
}

void prepare_default_runtime() {
#ifndef _WIN32
  auto& server = kompas_sim::Server::instance();
  if (!server.running()) server.start_running();
#endif
}

}  // namespace com
