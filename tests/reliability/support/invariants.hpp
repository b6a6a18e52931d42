#pragma once

// What every reliability case must keep, checked by one function, and the
// counts a sweep prints.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reliability/support/child.hpp"
#include "reliability/support/project.hpp"

namespace reliability {

enum class Finding {
  crash,             // ended by a signal it was not asked to die of, or a body that threw
  sanitizer_report,
  hang,
  kill_missing,      // a kill was asked and the child ended otherwise
  source_changed,
  output_unverified, // an output on disk without its verified journal record
  stray_file,        // a ".bak", a ".spw-source-" folder, a working copy or any other new file
  left_open,         // a document still open in KOMPAS-3D after the run
  resume_mismatch,   // the resumed run differs from the clean run
  error_not_russian, // a reader's refusal without a Russian message for the user
};
inline constexpr int FINDING_KINDS = 10;
const char* finding_name(Finding finding);

// What a case expects of its child.
struct Expectation {
  std::optional<int> kill_signal;  // the signal the child was asked to die of
  Listing sources;                 // the project folder before the run
  // The clean run's reading; its "items" are compared with those of the outcome's "resumed".
  std::optional<Json> reference;
  Listing inputs;                  // the case's "input" folder before a reader ran on it
  bool valid_read_may_write = false;  // a reader that upgrades what it reads (the application database)
};

struct Violation {
  Finding finding;
  std::string detail;
};

// Every invariant over a finished child of the case in `case_folder`:
// - the child's end: no crash, sanitizer report or hang, the asked kill;
// - the project folder: every source byte-identical, nothing new in it, and no
//   ".bak" file or ".spw-source-" folder anywhere in the case folder, nor a
//   batch folder left in its temporary folder;
// - the outcome: no document left open ("left_open" > 0), no output recorded
//   unverified ("unverified_outputs"), the resumed reading equal to the reference;
// - a reader's input: its "input" folder as it was (a successful upgrade may
//   rewrite the file itself, never add one), and a refusal ("error") in Russian
//   unless it is a database error passed on to the caller ("database_error").
std::vector<Violation> check_invariants(const std::filesystem::path& case_folder, const Expectation& expected,
                                        const ChildStatus& status);

// The counts of one sweep: runs and each finding, with the first case of each.
class SweepCounts {
 public:
  void add(const std::string& case_name, const std::string& reproduction, const std::vector<Violation>& violations);
  std::int64_t runs() const { return runs_; }
  std::int64_t count(Finding finding) const;
  std::int64_t faults() const;
  // Extra counters a sweep keeps besides the findings (such as "degraded").
  void note(const std::string& name) { ++notes_[name]; }
  // One line "RELIABILITY kind=<kind> runs=N crashes=N ..." for the sweep script,
  // then the first case of each finding with its reproduction command.
  std::string summary(const std::string& kind) const;

 private:
  std::int64_t runs_ = 0;
  std::map<Finding, std::int64_t> counts_;
  std::map<Finding, std::string> first_;
  std::map<std::string, std::int64_t> notes_;
};

}  // namespace reliability
