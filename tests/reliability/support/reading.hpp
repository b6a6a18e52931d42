#pragma once

// What an analysis read, in a form two runs can compare: each document's
// report entry without what differs between two equal readings (object
// locators name references that are fresh for every opening; the attempt
// count and attempt folders say how often it was read, not what).

#include <filesystem>

#include "analysis/records/analysis_records.hpp"
#include "reliability/support/child.hpp"

namespace reliability {

// {"items": each document's report entry without its formatting capture,
//  "formatting": per document the formatting capture of each occurrence and
//  of each translation item's text segments}: the
// capture reads fonts best-effort, so a failed font read leaves nulls in a
// reading that is otherwise complete. Paths under the project and the
// temporary folder are written as "<project>" and "<tmp>".
Json analysis_reading(const analysis::AnalysisResult& result, const std::filesystem::path& project);

}  // namespace reliability
