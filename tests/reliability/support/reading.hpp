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
//  of each translation item's text segments}, compared apart from the items
// so that a difference names the capture. An item that records field errors
// of its own (members it could not read, said so in the item) has its
// segments and link source in "formatting" whole. Paths under the project and the
// temporary folder are written as "<project>" and "<tmp>".
Json analysis_reading(const analysis::AnalysisResult& result, const std::filesystem::path& project);

// The "items" of `reading` without the segments and link source of every item
// that either reading lists as recording its own field errors ("self_reported").
Json comparable_items(const Json& reading, const Json& other);

}  // namespace reliability
