// The analysis records: one translatable text, the analysis of one document, of one run.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace analysis {

using Json = nlohmann::ordered_json;

// One translatable text of a document.
struct TextOccurrence {
  std::string file_path;
  std::string document_type;  // "drawing" or "specification"
  std::string locator;
  std::int64_t sheet = 0;
  std::string kind;
  std::string text;  // the dictionary text
  bool writable = false;
  bool linked_to_model = false;
  std::vector<std::string> phrases;
  std::vector<Json> formatting;
  std::string format_fingerprint;
  std::vector<Json> formatting_warnings;
};

// The analysis of one document.
struct FileAnalysis {
  std::string file_path;
  std::string document_type;
  std::vector<TextOccurrence> occurrences;
  std::vector<Json> translation_items;
  bool coverage_complete = false;
  std::vector<std::string> unsupported_categories;
  std::vector<std::string> errors;
  std::int64_t source_size = 0;
  std::int64_t source_mtime_ns = 0;
  std::string source_sha256;
  Json pipeline_metadata = Json::object();
  // The technical text behind an error whose message is worded for the user
  // (the disposable copy's path, a gateway code). Not stored: it means
  // nothing once the batch's temporary folder is gone.
  std::vector<std::string> error_details;

  // Complete coverage and no errors: only such a document counts as analysed.
  bool translation_ready() const { return coverage_complete && errors.empty(); }
};

// The analysis of one run, files in the order of the run's document list.
struct AnalysisResult {
  std::vector<FileAnalysis> files;

  std::size_t failed_count() const;
  std::size_t occurrence_count() const;
  // Every phrase of every occurrence, file by file, repeats kept.
  std::vector<std::string> phrases() const;
};

// "drawing" for a ".cdw" suffix (compared case-folded), "specification" otherwise.
std::string document_type_for_path(const std::string& path);

// Keys in field order. from_json takes absent keys as their defaults; the
// required texts must be present.
void to_json(Json& out, const TextOccurrence& value);
void from_json(const Json& in, TextOccurrence& value);
void to_json(Json& out, const FileAnalysis& value);
void from_json(const Json& in, FileAnalysis& value);

}  // namespace analysis
