// The translation report: one JSON file per batch.
#pragma once

#include <filesystem>
#include <string>

#include "translation/batch/batch_records.hpp"

namespace translation {

inline constexpr const char* TRANSLATION_REPORT_FORMAT = "verlinde-document-translation";
inline constexpr int TRANSLATION_REPORT_VERSION = 3;

// The report object, keys in the report's order.
Json translation_report_payload(const DrawingTranslationResult& result, const std::filesystem::path& analysis_report,
                                const std::filesystem::path& dictionary_path, const std::string& session_id = "",
                                const std::string& dictionary_sha256 = "");

// Writes the report to `output_path` (folders created) through its ".tmp"
// sibling, flushed and synced, moved over the target in one replace, and
// returns the resolved path. A failed write raises and leaves the old report.
std::filesystem::path save_translation_report(const DrawingTranslationResult& result,
                                              const std::filesystem::path& output_path,
                                              const std::filesystem::path& analysis_report,
                                              const std::filesystem::path& dictionary_path,
                                              const std::string& session_id = "",
                                              const std::string& dictionary_sha256 = "");

}  // namespace translation
