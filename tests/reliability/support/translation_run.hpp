#pragma once

// A translation of the sample project as the desktop program runs it: the
// analysed project, its dictionary in the case's application database, a
// journalled batch over the simulated KOMPAS-3D into an output folder beside
// the project, then the session resumed without the fault. Runs inside a case child.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "helpers/sample_dictionary.hpp"
#include "reliability/support/analysis_run.hpp"
#include "reliability/support/child.hpp"

namespace reliability {

// "<case>/English": the batch's output folder (outside the project, so the
// project folder stays as it was); "<case>/reports/analysis.json": the
// analysis the batch translates. A case whose report the parent placed there
// translates it; otherwise the case analyses the project first (the clean case).
std::filesystem::path translation_output_folder(const std::filesystem::path& case_folder);
std::filesystem::path translation_analysis_report(const std::filesystem::path& case_folder);

// The body of a translation case. Writes into the outcome:
// - "first": "completed" or the batch's failure text; "first_items": the
//   first run's records (see "resumed"); "total_calls": the instance's object
//   calls of the batch; "documents": per document its "first_call" and "last_call";
// - "unverified_outputs": outputs on disk (after either run) without a
//   committed journal row of equal SHA-256; "stray_outputs": any other file
//   in the output folder (a working copy, a ".bak", a writer's folder);
// - "left_open": documents open in KOMPAS-3D after either run;
// - "resumed": {"items": each document's record with its output's SHA-256,
//   paths relative to the project or output folder}, and "session_state".
// `dictionary` chooses the sample project's dictionary: the fixture that leaves
// a few texts without a target, or the shipped one that gives every offered text its English.
void translation_case(CaseContext& context, const std::optional<CallFault>& fault,
                      test_helpers::SampleDictionary dictionary = test_helpers::SampleDictionary::partial);

// How a translation reading ("items" as above) stands against the clean one.
struct TranslationComparison {
  std::vector<std::string> mismatches;  // a lost, failed or otherwise different document
  std::vector<std::string> degraded;    // per extra unapplied text: "<document>: <kind> «<source>» (<reason>)"
};

// Equal, or degraded: a verified document whose extra unapplied texts (none of
// the clean run's missing) account for each replacement fewer, with another
// output. Anything else (a replacement lost without an unapplied entry, a
// failed document, another output with the same texts) is a mismatch.
TranslationComparison compare_translation(const Json& items, const Json& clean_items);

}  // namespace reliability
