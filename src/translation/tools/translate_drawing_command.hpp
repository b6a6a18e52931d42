// The drawing runner's developer command line ("verlinde-translate-drawing").
#pragma once

#include <QStringList>
#include <ostream>

#include "translation/drawing/runner.hpp"

namespace translation::tools {

// --source, --output, --dictionary, --report: the runner on the source with no
// analysis items, style pass or expected hash, over gateways of its own. The
// report ({"success", "result"} or {"success", "error_type", "error"}) goes to
// --report and, non-ASCII escaped, to `out`; 0 on success, 1 on any failure,
// 2 for a missing option (the usage on `err`).
int run_translate_drawing_command(const QStringList& arguments, std::ostream& out, std::ostream& err,
                                  const GatewayFactory& gateway_factory = {});

}  // namespace translation::tools
