#pragma once

// The default technical abbreviations and acronyms that the application
// database seeds into its term tables.

#include <set>
#include <string>

namespace analysis {

// The 138 accepted abbreviations, each with its closing period (one with a slash).
const std::set<std::string>& DEFAULT_TECHNICAL_ABBREVIATIONS();
// The 15 accepted acronyms.
const std::set<std::string>& DEFAULT_TECHNICAL_ACRONYMS();

}  // namespace analysis
