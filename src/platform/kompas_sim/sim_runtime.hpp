#pragma once

#include "platform/com/com_runtime.hpp"

namespace kompas_sim {

// The simulated COM runtime: apartments, type libraries, attach and launch
// answered by the process-wide simulated server.
com::ComRuntime& sim_runtime();

}  // namespace kompas_sim
