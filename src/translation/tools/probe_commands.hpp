// The probes' developer command lines ("verlinde-reference-probe",
// "verlinde-point-probe").
#pragma once

#include <QStringList>
#include <ostream>

#include "translation/probes/point_probe.hpp"
#include "translation/probes/reference_pair_probe.hpp"

namespace translation::tools {

// --source, --expected, --output: the result record as JSON on `out` and 0.
// A missing option prints the usage on `err` and gives 2; a failure of the
// probe propagates to the caller.
int run_reference_probe_command(const QStringList& arguments, std::ostream& out, std::ostream& err,
                                const probes::GatewayFactory& gateway_factory = probes::default_gateway_factory());

// --source, --output, --dictionary, --report: the report written to --report
// and printed; 0 on success, 1 on any failure of the probe, 2 for a missing option.
int run_point_probe_command(const QStringList& arguments, std::ostream& out, std::ostream& err,
                            const probes::GatewayFactory& gateway_factory = probes::default_gateway_factory());

}  // namespace translation::tools
