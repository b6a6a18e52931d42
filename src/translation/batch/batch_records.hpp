// The outcome of one translated document and of one translation batch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/records/analysis_records.hpp"

namespace translation {

using Json = analysis::Json;

inline constexpr const char* FILE_STATUS_VERIFIED = "verified";
inline constexpr const char* FILE_STATUS_FAILED = "failed";

// One document: what the writer made of it, or why it failed. Fields in the
// order of the report's keys.
struct DrawingTranslationFileResult {
  std::string source_path;  // resolved
  std::string output_path;  // resolved, also for a failed document
  std::string status;       // "verified" or "failed"
  std::int64_t replacement_count = 0;
  std::vector<Json> unapplied;  // maps locator, kind, source, reason
  std::string error;            // empty for a verified document
  // Flag name to boolean, in the order the batch or the writer gave them.
  Json verification = Json::object();
  std::vector<Json> link_recoveries;  // maps view, address, cached, evidence
};

// Keys in field order. from_json reads a stored result: absent keys take
// their defaults; a present key of the wrong type raises corvane::RuntimeError.
void to_json(Json& out, const DrawingTranslationFileResult& value);
void from_json(const Json& in, DrawingTranslationFileResult& value);

// One batch: its documents in analysis order.
struct DrawingTranslationResult {
  std::vector<DrawingTranslationFileResult> files;

  std::int64_t translated_count() const;  // status "verified"
  std::int64_t failed_count() const;      // status "failed"
  std::int64_t replacement_count() const;
};

}  // namespace translation
