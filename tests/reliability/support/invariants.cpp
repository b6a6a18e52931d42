/*
 * Judges what a finished child left behind, in its status and on disk, and tallies the verdicts
 * over a sweep. check_invariants runs four checks that append to one vector; none of them stops
 * the next, so one run can yield several findings. The file checks compare fresh listings of path
 * and digest with the listings in the Expectation, which must therefore be taken before the child
 * starts. SweepCounts then counts a kind of finding at most once per run and keeps its first case
 * for the summary.
 */
#include "reliability/support/invariants.hpp"

#include <csignal>
#include <sstream>

#include "platform/os/path_rules.hpp"
#include "reliability/support/reading.hpp"

namespace reliability {

namespace fs = std::filesystem;

// These strings become the keys of the summary line. A new enumerator needs a case here and a
// larger FINDING_KINDS, because summary() walks the values from 0 to FINDING_KINDS - 1.
const char* finding_name(Finding finding) {
  switch (finding) {
    case Finding::crash: return "crashes";
    case Finding::sanitizer_report: return "sanitizer_reports";
    case Finding::hang: return "hangs";
    case Finding::kill_missing: return "kills_missing";
    case Finding::source_changed: return "sources_changed";
    case Finding::output_unverified: return "outputs_unverified";
    case Finding::stray_file: return "stray_files";
    case Finding::left_open: return "left_open";
    case Finding::resume_mismatch: return "resume_mismatches";
    case Finding::error_not_russian: return "errors_not_russian";
  }
  return "?";
}

namespace {

void check_end(const Expectation& expected, const ChildStatus& status, std::vector<Violation>& out) {
  if (status.hung) out.push_back({Finding::hang, "the child was still running at the time limit"});
  if (status.sanitizer_report) out.push_back({Finding::sanitizer_report, "the child's log holds a sanitizer report"});
  // A hung child has no end of its own to judge; going on would count the same hang again as a
  // missing kill or a crash.
  if (status.hung) return;
  if (expected.kill_signal) {
    // With a kill asked for, even a clean exit with code 0 is a violation. The return below keeps
    // the asked signal from being counted as a crash.
    if (status.signal != *expected.kill_signal)
      out.push_back({Finding::kill_missing, status.exited ? "the child exited with " + std::to_string(status.exit_code)
                                                          : "the child died of signal " + std::to_string(status.signal)});
    return;
  }
  if (status.signal != 0) {
    out.push_back({Finding::crash, "the child died of signal " + std::to_string(status.signal)});
  } else if (status.exit_code != 0) {
    out.push_back({Finding::crash, "the child exited with " + std::to_string(status.exit_code) + ": " +
                                       status.outcome.value("failure", std::string("no outcome"))});
  }
}

bool is_stray_name(const std::string& name) {
  // The length test wants something before the suffix, so a file named just ".bak" does not match.
  // rfind with position 0 is a prefix test.
  return (name.size() > 4 && name.compare(name.size() - 4, 4, ".bak") == 0) || name.rfind(".spw-source-", 0) == 0;
}

void check_files(const fs::path& case_folder, const Expectation& expected, std::vector<Violation>& out) {
  const Listing now = listing_of(project_folder(case_folder));
  // Folders are listed with a trailing slash, so a file replaced by a folder of the same name
  // shows up as gone here and as new in the next loop.
  for (const auto& [relative, digest] : expected.sources) {
    auto found = now.find(relative);
    if (found == now.end()) {
      out.push_back({Finding::source_changed, relative + " is gone"});
    } else if (found->second != digest) {
      out.push_back({Finding::source_changed, relative + " changed"});
    }
  }
  for (const auto& [relative, digest] : now) {
    if (!expected.sources.count(relative)) out.push_back({Finding::stray_file, "new in the project: " + relative});
  }
  std::error_code error;
  // This walk covers the project folder too, so a new ".bak" there is reported twice;
  // SweepCounts::add still counts it once for the run.
  for (auto it = fs::recursive_directory_iterator(case_folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string name = os::path_text(it->path().filename());
    if (is_stray_name(name)) out.push_back({Finding::stray_file, os::path_text(fs::relative(it->path(), case_folder))});
  }
  // If "tmp" does not exist, the error code form yields an empty range instead of throwing.
  for (const auto& entry : fs::directory_iterator(case_folder / "tmp", error)) {
    const std::string name = os::path_text(entry.path().filename());
    if (name.rfind("verlinde_analysis_", 0) == 0) out.push_back({Finding::stray_file, "tmp/" + name});
  }
}

// Cyrillic letters (U+0400..U+04FF) in UTF-8 start with the bytes D0..D3.
bool has_cyrillic(const std::string& text) {
  // Stopping one byte early keeps the look-ahead in range. "Ф" is D0 A4 and matches; "é" is C3 A9
  // and does not.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (lead >= 0xd0 && lead <= 0xd3 && (next & 0xc0) == 0x80) return true;
  }
  return false;
}

void check_inputs(const fs::path& case_folder, const Expectation& expected, const ChildStatus& status,
                  std::vector<Violation>& out) {
  // An empty input listing also skips the check of the error's language at the end.
  if (expected.inputs.empty()) return;
  const Listing now = listing_of(case_folder / "input");
  // A child can refuse its input and still exit with 0, so the outcome must also be free of
  // "error" before a rewritten input is accepted.
  const bool read_well = status.exited && status.exit_code == 0 && !status.outcome.contains("error");
  for (const auto& [relative, digest] : expected.inputs) {
    auto found = now.find(relative);
    if (found == now.end()) {
      out.push_back({Finding::source_changed, "input " + relative + " is gone"});
    } else if (found->second != digest && !(read_well && expected.valid_read_may_write)) {
      out.push_back({Finding::source_changed, "input " + relative + " changed"});
    }
  }
  for (const auto& [relative, digest] : now) {
    if (!expected.inputs.count(relative)) out.push_back({Finding::stray_file, "beside the input: " + relative});
  }
  // A database error is passed on to the caller, which words it for the user.
  if (status.outcome.contains("error") && !status.outcome.value("database_error", false) &&
      !has_cyrillic(status.outcome["error"].get<std::string>()))
    out.push_back({Finding::error_not_russian, status.outcome["error"].get<std::string>()});
}

void check_outcome(const Expectation& expected, const ChildStatus& status, std::vector<Violation>& out) {
  const Json& outcome = status.outcome;
  if (outcome.value("left_open", 0) > 0)
    out.push_back({Finding::left_open, std::to_string(outcome.value("left_open", 0)) + " document(s) left open"});
  if (outcome.contains("unverified_outputs") && !outcome["unverified_outputs"].empty())
    out.push_back({Finding::output_unverified, outcome["unverified_outputs"].dump()});
  // A child that was killed or failed is judged by check_end alone; only a clean exit owes a
  // resumed reading.
  if (expected.reference && !expected.kill_signal && status.exited && status.exit_code == 0) {
    if (!outcome.contains("resumed")) {
      out.push_back({Finding::resume_mismatch, "no resumed run"});
    } else if (comparable_items(outcome["resumed"], *expected.reference) !=
               comparable_items(*expected.reference, outcome["resumed"])) {
      // The first differences, as JSON patch operations from the clean run to the resumed one.
      const auto patch = nlohmann::json::diff(nlohmann::json(comparable_items(*expected.reference, outcome["resumed"])),
                                              nlohmann::json(comparable_items(outcome["resumed"], *expected.reference)));
      std::string detail;
      // Three operations of at most 300 bytes each keep the detail short however far the readings
      // diverge.
      for (std::size_t i = 0; i < patch.size() && i < 3; ++i) detail += " " + patch[i].dump().substr(0, 300);
      out.push_back({Finding::resume_mismatch, "the resumed run differs from the clean run:" + detail});
    }
  }
}

}  // namespace

// The order matters for reports: add() keeps the first detail of a kind, so a changed project
// source takes precedence over a changed input.
std::vector<Violation> check_invariants(const fs::path& case_folder, const Expectation& expected,
                                        const ChildStatus& status) {
  std::vector<Violation> out;
  check_end(expected, status, out);
  check_files(case_folder, expected, out);
  check_outcome(expected, status, out);
  check_inputs(case_folder, expected, status, out);
  return out;
}

void SweepCounts::add(const std::string& case_name, const std::string& reproduction,
                      const std::vector<Violation>& violations) {
  // Counts calls, so add() must also be called for a run without violations.
  ++runs_;
  std::map<Finding, bool> seen;
  for (const auto& violation : violations) {
    // Three stray files in one run raise stray_file by 1, not by 3.
    if (seen[violation.finding]) continue;
    seen[violation.finding] = true;
    ++counts_[violation.finding];
    if (!first_.count(violation.finding))
      first_[violation.finding] = case_name + " (" + violation.detail + ")\n    reproduce: " + reproduction;
  }
}

std::int64_t SweepCounts::count(Finding finding) const {
  auto found = counts_.find(finding);
  return found == counts_.end() ? 0 : found->second;
}

std::int64_t SweepCounts::faults() const {
  std::int64_t total = 0;
  // A run with two kinds of finding adds 2, so the total can exceed the number of failed runs.
  // Notes are left out.
  for (const auto& [finding, count] : counts_) total += count;
  return total;
}

std::string SweepCounts::summary(const std::string& kind) const {
  std::ostringstream out;
  out << "RELIABILITY kind=" << kind << " runs=" << runs_;
  // Kinds that never occurred are printed as 0, which keeps the set of finding keys the same for
  // every sweep.
  for (int i = 0; i < FINDING_KINDS; ++i) out << " " << finding_name(Finding(i)) << "=" << count(Finding(i));
  for (const auto& [name, count] : notes_) out << " " << name << "=" << count;
  out << "\n";
  for (const auto& [finding, first] : first_) out << "FIRST " << kind << " " << finding_name(finding) << ": " << first << "\n";
  return out.str();
}

}  // namespace reliability
