// The analysis records: one translatable text, the analysis of one document, of one run.
#include "analysis/records/analysis_records.hpp"

#include <filesystem>

#include "corvane/text.hpp"

namespace analysis {

// Builds and queries the in-memory analysis records and turns them into JSON and back. The
// run-level methods walk the files in their stored order and add up or gather what each one holds.
// The JSON functions work in pairs: a file's list of texts goes through the pair for one text, so
// both sides must keep the same key names. Writing emits each key, while reading insists on a few
// identifying keys and fills in defaults for the rest.
std::size_t AnalysisResult::failed_count() const {
  std::size_t count = 0;
  for (const auto& file : files) count += file.translation_ready() ? 0 : 1;
  return count;
}

std::size_t AnalysisResult::occurrence_count() const {
  std::size_t count = 0;
  for (const auto& file : files) count += file.occurrences.size();
  return count;
}

// Order is file, then occurrence, then phrase. Two occurrences with {"a", "b"} and {"b"} give a,
// b, b, so a caller that needs distinct phrases must remove repeats itself.
std::vector<std::string> AnalysisResult::phrases() const {
  std::vector<std::string> out;
  for (const auto& file : files)
    for (const auto& occurrence : file.occurrences)
      out.insert(out.end(), occurrence.phrases.begin(), occurrence.phrases.end());
  return out;
}

// Only the last extension counts: "Plate.CDW" has the suffix ".CDW", which folds to ".cdw" and
// gives "drawing". "Plate.cdw.bak" and a name without a suffix both give "specification", so an
// unknown type is not reported as an error.
std::string document_type_for_path(const std::string& path) {
  const std::string suffix = std::filesystem::path(path).extension().string();
  return corvane::text::fold_case(suffix) == ".cdw" ? "drawing" : "specification";
}

void to_json(Json& out, const TextOccurrence& value) {
  out = Json{{"file_path", value.file_path},
             {"document_type", value.document_type},
             {"locator", value.locator},
             {"sheet", value.sheet},
             {"kind", value.kind},
             {"text", value.text},
             {"writable", value.writable},
             {"linked_to_model", value.linked_to_model},
             {"phrases", value.phrases},
             {"formatting", value.formatting},
             {"format_fingerprint", value.format_fingerprint},
             {"formatting_warnings", value.formatting_warnings}};
}

// The keys read with at() throw when absent. Those read with value() may be absent, but a present
// value of the wrong type, null included, still throws.
void from_json(const Json& in, TextOccurrence& value) {
  value.file_path = in.at("file_path").get<std::string>();
  value.document_type = in.at("document_type").get<std::string>();
  value.locator = in.at("locator").get<std::string>();
  value.sheet = in.at("sheet").get<std::int64_t>();
  value.kind = in.at("kind").get<std::string>();
  value.text = in.at("text").get<std::string>();
  value.writable = in.at("writable").get<bool>();
  value.linked_to_model = in.at("linked_to_model").get<bool>();
  value.phrases = in.value("phrases", std::vector<std::string>{});
  value.formatting = in.value("formatting", std::vector<Json>{});
  value.format_fingerprint = in.value("format_fingerprint", std::string());
  value.formatting_warnings = in.value("formatting_warnings", std::vector<Json>{});
}

// error_details has no key here, so a record read back from this JSON does not carry those texts.
void to_json(Json& out, const FileAnalysis& value) {
  Json occurrences = Json::array();
  for (const auto& occurrence : value.occurrences) occurrences.push_back(occurrence);
  out = Json{{"file_path", value.file_path},
             {"document_type", value.document_type},
             {"occurrences", std::move(occurrences)},
             {"translation_items", value.translation_items},
             {"coverage_complete", value.coverage_complete},
             {"unsupported_categories", value.unsupported_categories},
             {"errors", value.errors},
             {"source_size", value.source_size},
             {"source_mtime_ns", value.source_mtime_ns},
             {"source_sha256", value.source_sha256},
             {"pipeline_metadata", value.pipeline_metadata}};
}

void from_json(const Json& in, FileAnalysis& value) {
  value.file_path = in.at("file_path").get<std::string>();
  value.document_type = in.at("document_type").get<std::string>();
  // Cleared first because the loop appends: reading into a record already in use would otherwise
  // mix old and new texts.
  value.occurrences.clear();
  for (const auto& occurrence : in.value("occurrences", Json::array()))
    value.occurrences.push_back(occurrence.get<TextOccurrence>());
  value.translation_items = in.value("translation_items", std::vector<Json>{});
  // An absent flag reads as false, so translation_ready() is false and the document counts in
  // failed_count().
  value.coverage_complete = in.value("coverage_complete", false);
  value.unsupported_categories = in.value("unsupported_categories", std::vector<std::string>{});
  value.errors = in.value("errors", std::vector<std::string>{});
  value.source_size = in.value("source_size", std::int64_t{0});
  value.source_mtime_ns = in.value("source_mtime_ns", std::int64_t{0});
  value.source_sha256 = in.value("source_sha256", std::string());
  value.pipeline_metadata = in.value("pipeline_metadata", Json::object());
}

}  // namespace analysis
