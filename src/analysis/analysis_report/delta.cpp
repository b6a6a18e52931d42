// Which documents a new run must analyse again, and the merge of a partial run.
#include <map>
#include <set>

#include "analysis/analysis_report/analysis_report.hpp"
#include "analysis/analysis_report/internal.hpp"
#include "analysis/records/file_checks.hpp"
#include "platform/os/path_rules.hpp"

namespace analysis {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using report_internal::path_key;
using report_internal::resolved;

namespace {

// The map points into result.files, so the result must outlive the map and its file list must not
// change meanwhile. If two entries share a key, the later one wins.
std::map<std::string, const FileAnalysis*> index_by_key(const AnalysisResult& result) {
  std::map<std::string, const FileAnalysis*> index;
  for (const auto& file : result.files) index[path_key(os::path_from_text(file.file_path))] = &file;
  return index;
}

bool table_differs(const FileAnalysis& entry, const StyleTargetMap& expected) {
  // An entry without a stored table counts as different, so it is analysed again and not assumed
  // to match.
  const auto stored = entry.pipeline_metadata.find("style_mappings");
  if (stored == entry.pipeline_metadata.end()) return true;
  try {
    return style_mapping_fingerprint(*stored) != style_mapping_fingerprint(expected);
  } catch (const std::exception&) {
    return true;  // a table the entry cannot show is not the expected one
  }
}

bool style_differs(const FileAnalysis& entry, bool drawing, const AnalysisDeltaOptions& options) {
  const std::optional<bool>& layout = drawing ? options.drawing_layout : options.spec_layout;
  const std::optional<StyleTargetMap>& table = drawing ? options.drawing_style_mappings : options.spec_style_mappings;
  // A style table takes precedence over a single style id unless layout is explicitly off. An
  // unset layout is not equal to false, so the table is still compared then.
  if (layout != false && table) return table_differs(entry, *table);
  // Reached without a table or with layout off. A drawing is still checked against its style id
  // when layout is off, whereas any other document then has no expected style and passes.
  std::optional<std::int64_t> expected;
  if (drawing)
    expected = options.drawing_style_id;
  else if (options.spec_layout != false)
    expected = options.spec_style_id;
  if (!expected) return false;
  const auto stored = entry.pipeline_metadata.find("target_style_id");
  // A missing or non-integer id reads as 0, so an expected id of 0 matches an entry that stores
  // none.
  const std::int64_t target =
      stored != entry.pipeline_metadata.end() && stored->is_number_integer() ? stored->get<std::int64_t>() : 0;
  return target != *expected;
}

bool layout_differs(const FileAnalysis& entry, bool drawing, const AnalysisDeltaOptions& options) {
  const std::optional<bool>& expected = drawing ? options.drawing_layout : options.spec_layout;
  if (!expected) return false;
  const auto stored = entry.pipeline_metadata.find("layout_enabled");
  // Layout counts as enabled unless the entry stores a boolean false. An entry without the field
  // therefore passes when true is expected and is changed when false is expected.
  const bool enabled = stored == entry.pipeline_metadata.end() || !stored->is_boolean() || stored->get<bool>();
  return enabled != *expected;
}

// The stored entry and the settings are tested first, so the file on disk is fingerprinted only
// when they leave the question open. A null entry means the document has no previous analysis.
bool is_changed(const FileAnalysis* entry, const fs::path& path, const AnalysisDeltaOptions& options) {
  if (!entry || !entry->translation_ready() || entry->source_sha256.empty()) return true;
  // Any other document type is judged by the spec settings.
  const bool drawing = entry->document_type == "drawing";
  if (style_differs(*entry, drawing, options)) return true;
  if (layout_differs(*entry, drawing, options)) return true;
  const FileFingerprint now = file_fingerprint(path);
  // An empty hash of the current file counts as a change. The modification time is not compared,
  // so a file rewritten with identical content keeps its analysis.
  return now.sha256.empty() || now.size != entry->source_size || now.sha256 != entry->source_sha256;
}

}  // namespace

// Changed paths follow the order of current_files and removed ones the order of previous.files;
// both are returned in resolved form.
std::pair<PathList, PathList> analysis_delta(const AnalysisResult& previous, const PathList& current_files,
                                             const AnalysisDeltaOptions& options) {
  const auto index = index_by_key(previous);
  PathList changed;
  std::set<std::string> current_keys;
  for (const auto& file : current_files) {
    const fs::path path = resolved(file);
    const std::string key = path_key(path);
    // Recorded for unchanged files too, since the second loop treats a missing key as a removal.
    current_keys.insert(key);
    const auto found = index.find(key);
    if (is_changed(found == index.end() ? nullptr : found->second, path, options)) changed.push_back(path);
  }
  PathList removed;
  for (const auto& file : previous.files) {
    const fs::path path = resolved(os::path_from_text(file.file_path));
    if (!current_keys.count(path_key(path))) removed.push_back(path);
  }
  return {changed, removed};
}

// With previous entries a, b, c, an update for b and current files b, c, d, the result is the new
// b and the old c. File a is dropped because it is no longer current, and d is left out because
// neither run has it.
AnalysisResult merge_analysis_results(const AnalysisResult& previous, const AnalysisResult& updates,
                                      const PathList& current_files) {
  const auto old_index = index_by_key(previous);
  const auto new_index = index_by_key(updates);
  AnalysisResult merged;
  for (const auto& file : current_files) {
    const std::string key = path_key(file);
    if (auto found = new_index.find(key); found != new_index.end())
      merged.files.push_back(*found->second);
    else if (auto old = old_index.find(key); old != old_index.end())
      merged.files.push_back(*old->second);
  }
  return merged;
}

std::pair<AnalysisResult, PathList> current_analysis_subset(const AnalysisResult& result, const PathList& current_files,
                                                            const AnalysisDeltaOptions& options) {
  auto [changed, removed] = analysis_delta(result, current_files, options);
  std::set<std::string> invalid;
  for (const auto& path : changed) invalid.insert(path_key(path));
  // Removed documents still have entries in `result`, so their keys must be excluded as well as
  // the changed ones.
  for (const auto& path : removed) invalid.insert(path_key(path));
  AnalysisResult valid;
  // The surviving entries are copied in their original order.
  for (const auto& file : result.files)
    if (!invalid.count(path_key(os::path_from_text(file.file_path)))) valid.files.push_back(file);
  PathList paths = changed;
  paths.insert(paths.end(), removed.begin(), removed.end());
  return {valid, paths};
}

}  // namespace analysis
