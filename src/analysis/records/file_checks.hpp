// The source fingerprint of a document and the test for a transient analysis failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "analysis/records/analysis_records.hpp"

namespace analysis {

struct FileFingerprint {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string sha256;  // empty: the file could not be read

  bool operator==(const FileFingerprint&) const = default;
};

// Size, modification time in nanoseconds and the SHA-256 of the content (read
// in blocks of 1 MiB); (0, 0, "") on any failure. Never raises.
FileFingerprint file_fingerprint(const std::filesystem::path& path);

// The code of a stored failure message: the first "[code]" of ASCII letters,
// digits and "_" anywhere in it, or empty.
std::string error_code_of_message(const std::string& message);

// True when the document has errors and every one carries a transient code.
bool transient_analysis_failure(const FileAnalysis& file_analysis);

}  // namespace analysis
