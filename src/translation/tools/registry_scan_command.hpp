// The registry scan's developer command line ("verlinde-registry-scan").
#pragma once

#include <QStringList>
#include <ostream>

namespace translation::tools {

// Runs the command line (`arguments` with the program name first): the
// registry of every --file into --output, a summary on `out`. A missing
// option prints the usage on `err` and gives 2; a failure propagates.
int run_registry_scan(const QStringList& arguments, std::ostream& out, std::ostream& err);

}  // namespace translation::tools
