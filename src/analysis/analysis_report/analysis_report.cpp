// Writing the analysis report: the report object and its replacing write.
#include "analysis/analysis_report/analysis_report.hpp"

#include <QDateTime>

#include "analysis/analysis_report/internal.hpp"
#include "corvane/text.hpp"
#include "platform/os/file_publish.hpp"
#include "platform/os/path_rules.hpp"

namespace analysis {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace report_internal {

fs::path resolved(const fs::path& path) { return os::resolve_path(path); }

std::string path_key(const fs::path& path) { return os::path_text(os::path_compare_key(resolved(path))); }

std::optional<std::string> relative_inside(const fs::path& root, const fs::path& path) {
  const fs::path root_key = os::path_compare_key(resolved(root));
  const fs::path path_resolved = resolved(path);
  const fs::path key = os::path_compare_key(path_resolved);
  auto p = key.begin();
  std::size_t matched = 0;
  for (const auto& part : root_key) {
    if (part.empty()) continue;  // a trailing separator of the root
    // Reaching the end of the key first means the path is shorter than the root, such as one of
    // its parent folders.
    if (p == key.end() || part != *p) return std::nullopt;
    ++p;
    ++matched;
  }
  // The remaining components of the resolved path keep the file's own spelling.
  std::string relative;
  // The count comes from the compare key but is applied to the resolved path, so both forms must
  // split into the same number of components.
  std::size_t index = 0;
  for (const auto& part : path_resolved) {
    if (index++ < matched || part.empty()) continue;
    if (!relative.empty()) relative += '/';
    relative += os::path_text(part);
  }
  // A path equal to the root leaves no components and counts as not inside, so a returned text is
  // never empty.
  if (relative.empty()) return std::nullopt;
  return relative;
}

}  // namespace report_internal

namespace {

using report_internal::relative_inside;
using report_internal::resolved;

// Turns the empty result of relative_inside into an exception, so one outside path stops the whole
// report from being built.
std::string relative_or_fail(const fs::path& root, const fs::path& path) {
  auto relative = relative_inside(root, path);
  if (!relative)
    throw AnalysisReportError("Файл анализа находится вне выбранного проекта: " + os::path_text(resolved(path)));
  return *relative;
}

Json occurrence_entry(const TextOccurrence& o) {
  return Json{{"locator", o.locator},
              {"sheet", o.sheet},
              {"kind", o.kind},
              {"text", o.text},
              {"writable", o.writable},
              {"linked_to_model", o.linked_to_model},
              {"phrases", o.phrases},
              {"formatting", o.formatting},
              {"format_fingerprint", o.format_fingerprint},
              {"formatting_warnings", o.formatting_warnings}};
}

// Adds to `warnings` and does not reset it: the caller passes one counter through all files to get
// the report's total. Two occurrences with 2 and 1 formatting warnings raise it by 3.
Json file_entry(const FileAnalysis& file, const fs::path& root, std::size_t& warnings) {
  Json occurrences = Json::array();
  for (const auto& occurrence : file.occurrences) {
    warnings += occurrence.formatting_warnings.size();
    occurrences.push_back(occurrence_entry(occurrence));
  }
  const fs::path path = os::path_from_text(file.file_path);
  return Json{
      {"file_path", os::path_text(resolved(path))},
      {"relative_path", relative_or_fail(root, path)},
      {"document_type", file.document_type},
      {"source", {{"size", file.source_size}, {"mtime_ns", file.source_mtime_ns}, {"sha256", file.source_sha256}}},
      {"coverage_complete", file.coverage_complete},
      {"unsupported_categories", file.unsupported_categories},
      {"errors", file.errors},
      {"translation_items", file.translation_items},
      {"pipeline_metadata", file.pipeline_metadata},
      {"occurrences", std::move(occurrences)}};
}

Json relative_list(const fs::path& root, const PathList& paths) {
  Json out = Json::array();
  for (const auto& path : paths) out.push_back(relative_or_fail(root, path));
  return out;
}

// A text that is not valid UTF-8 (a file name that is not, on Linux) cannot stand in a JSON report; the refusal
// names the file entry that holds it, with its invalid bytes shown as U+FFFD.
[[noreturn]] void refuse_invalid_utf8(const Json& payload) {
  std::string place;
  // The exception from dumping the full payload is not tied to a file entry, so each entry is
  // dumped alone until one fails. If none fails, the bad text is elsewhere, for instance in
  // base_report, and the message names no file.
  for (const auto& entry : payload.at("files")) {
    try {
      (void)entry.dump();
    } catch (const Json::type_error&) {
      // The `replace` handler is needed here because the path itself may hold the invalid bytes,
      // and a strict dump would throw again.
      const std::string quoted = entry.at("relative_path").dump(-1, ' ', false, Json::error_handler_t::replace);
      // Cuts off the two JSON quotes: a dumped "a.cdw" has 7 characters, and substr(1, 5) leaves
      // a.cdw. JSON escapes inside the name stay as they are.
      place = " (файл " + quoted.substr(1, quoted.size() - 2) + ")";
      break;
    }
  }
  throw AnalysisReportError("Отчёт анализа не записан: текст не в кодировке UTF-8" + place + ".");
}

std::string report_text(const Json& payload) {
  try {
    return payload.dump(2);
  } catch (const Json::type_error&) {
    // This call never returns, which is why the function needs no return value after the catch.
    refuse_invalid_utf8(payload);
  }
}

}  // namespace

Json analysis_report_payload(const AnalysisResult& result, const fs::path& project_root, const std::string& base_report,
                             const PathList& updated_files, const PathList& removed_files) {
  // Filled as a side effect of the file_entry calls below, so that loop must finish before the
  // summary is built.
  std::size_t warnings = 0;
  Json files = Json::array();
  for (const auto& file : result.files) files.push_back(file_entry(file, project_root, warnings));
  Json updated = relative_list(project_root, updated_files);
  Json removed = relative_list(project_root, removed_files);
  // The ordered JSON type keeps insertion order, so the written file starts with the format and
  // version and ends with the long file list.
  return Json{{"format", REPORT_FORMAT},
              {"version", REPORT_VERSION},
              {"created_at", local_time_with_offset()},
              {"project_root", os::path_text(resolved(project_root))},
              {"write_performed", false},
              {"base_report", base_report},
              {"updated_files", std::move(updated)},
              {"removed_files", std::move(removed)},
              {"summary",
               {{"file_count", result.files.size()},
                {"occurrence_count", result.occurrence_count()},
                {"failed_file_count", result.failed_count()},
                {"formatting_warning_count", warnings}}},
              {"files", std::move(files)}};
}

fs::path save_analysis_report(const AnalysisResult& result, const fs::path& project_root, const fs::path& output_path,
                              const std::string& base_report, const PathList& updated_files,
                              const PathList& removed_files) {
  const Json payload = analysis_report_payload(result, project_root, base_report, updated_files, removed_files);
  const std::string text = report_text(payload);  // before any file is touched
  const fs::path output = resolved(output_path);
  // The target folder may not exist yet; folders that are already there are not an error.
  fs::create_directories(output.parent_path());
  os::write_file_replacing(output, text);
  return output;
}

// Local time with its UTC offset, to the second: 2026-03-05T14:07:09+03:00.
std::string local_time_with_offset() {
  // The clock is read once, so the time and the offset belong to the same moment even around a
  // daylight-saving change.
  const QDateTime now = QDateTime::currentDateTime();
  const int offset = now.offsetFromUtc();
  // The sign is written separately, so the division works on the absolute value. An offset of
  // -12600 seconds gives 210 minutes, then 3 and 30, written as "-03:30".
  const int minutes = std::abs(offset) / 60;
  const QString zone = QString("%1%2:%3")
                           .arg(offset < 0 ? '-' : '+')
                           .arg(minutes / 60, 2, 10, QChar('0'))
                           .arg(minutes % 60, 2, 10, QChar('0'));
  return corvane::text::from_qstring(now.toString("yyyy-MM-ddTHH:mm:ss") + zone);
}

}  // namespace analysis
