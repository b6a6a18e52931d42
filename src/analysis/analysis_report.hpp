#pragma once

// The analysis report file: its format name and version.

namespace analysis {

inline constexpr const char* REPORT_FORMAT = "verlinde-analysis";
// Also the engine version of the analysis session parameters: a new version
// invalidates old reports and unfinished sessions alike.
inline constexpr int REPORT_VERSION = 25;

}  // namespace analysis
