// The source fingerprint of a document and the test for a transient analysis failure.
#include "analysis/records/file_checks.hpp"

#include <algorithm>
#include <chrono>

#include "analysis/text_rules/constants.hpp"
#include "corvane/file_digest.hpp"
#include "corvane/text.hpp"

namespace analysis {

namespace fs = std::filesystem;

namespace {

// Takes the fingerprint of a source file and judges from stored error messages whether a failed
// analysis is transient. The fingerprint turns exceptions into an empty value instead of passing
// them on. The judgement pulls a bracketed code out of each message and looks it up, case-folded,
// in a fixed list.
bool is_code_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Any failure to read the file gives the empty fingerprint: callers treat it as unreadable.
FileFingerprint read_fingerprint(const fs::path& path) {
  const auto size = fs::file_size(path);
  const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(path));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count();
  return {static_cast<std::int64_t>(size), static_cast<std::int64_t>(ns), corvane::file_sha256(path)};
}

}  // namespace

FileFingerprint file_fingerprint(const fs::path& path) {
  try {
    return read_fingerprint(path);
  } catch (const std::exception&) {
    return {};
  }
}

std::string error_code_of_message(const std::string& message) {
  for (std::size_t open = message.find('['); open != std::string::npos; open = message.find('[', open + 1)) {
    std::size_t end = open + 1;
    while (end < message.size() && is_code_char(message[end])) ++end;
    // Empty or broken brackets are passed over: in "a [] b [io_1]" the first pair holds nothing,
    // so the search goes on and returns "io_1".
    if (end > open + 1 && end < message.size() && message[end] == ']') return message.substr(open + 1, end - open - 1);
  }
  return {};
}

bool transient_analysis_failure(const FileAnalysis& file_analysis) {
  if (file_analysis.errors.empty()) return false;
  for (const auto& message : file_analysis.errors) {
    const std::string code = corvane::text::fold_case(error_code_of_message(message));
    // One message without a code settles the matter, since nothing shows that this error is
    // transient.
    if (code.empty()) return false;
    if (std::find(TRANSIENT_ANALYSIS_ERROR_CODES.begin(), TRANSIENT_ANALYSIS_ERROR_CODES.end(), code) ==
        TRANSIENT_ANALYSIS_ERROR_CODES.end())
      return false;
  }
  return true;
}

}  // namespace analysis
