#pragma once

// The analysis report lives in its own folder; this name stays for its earlier includers.
#include "analysis/analysis_report/analysis_report.hpp"
