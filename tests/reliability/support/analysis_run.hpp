#pragma once

// An analysis of the sample project as the desktop program runs it: a session
// in the case's application database file, the analysis worker over the
// simulated KOMPAS-3D, a resume of the session without the fault, and the
// report that completes it. Runs inside a case child.

#include <cstdint>
#include <optional>

#include "platform/com/hresult.hpp"
#include "reliability/support/child.hpp"

namespace reliability {

struct CallFault {
  std::int64_t call = 0;  // as the instance's object_total counts them, from 1
  com::HRESULT hresult = com::E_FAIL_;
};

// The body of an analysis case. Writes into the outcome:
// - "first": "completed" or the worker's failure text; "total_calls": the
//   instance's object calls of that run; "documents": per document its
//   "first_call" and "last_call";
// - "left_open": documents open in KOMPAS-3D after either run;
// - "resumed": the reading of the completed session (see `analysis_reading`),
//   and "session_state" after the report completed it.
void analysis_case(CaseContext& context, const std::optional<CallFault>& fault);

}  // namespace reliability
