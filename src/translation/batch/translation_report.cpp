// The translation report file: written whole to its ".tmp" sibling, then moved over the target.
#include "translation/batch/translation_report.hpp"

#include "analysis/analysis_report/analysis_report.hpp"
#include "platform/os/file_publish.hpp"
#include "platform/os/path_rules.hpp"

namespace translation {

namespace fs = std::filesystem;

// Counts are taken from the result, and both paths are resolved so that the report does not depend
// on the working directory. The creation time is read on each call, so two calls with the same
// result can differ.
Json translation_report_payload(const DrawingTranslationResult& result, const fs::path& analysis_report,
                                const fs::path& dictionary_path, const std::string& session_id,
                                const std::string& dictionary_sha256) {
  // Starting from an array makes an empty batch give [] rather than null.
  Json files = Json::array();
  for (const auto& file : result.files) files.push_back(file);
  return Json{{"format", TRANSLATION_REPORT_FORMAT},
              {"version", TRANSLATION_REPORT_VERSION},
              {"created_at", analysis::local_time_with_offset()},
              {"analysis_report", os::path_text(os::resolve_path(analysis_report))},
              {"dictionary_path", os::path_text(os::resolve_path(dictionary_path))},
              {"dictionary_sha256", dictionary_sha256},
              {"session_id", session_id},
              {"source_files_modified", false},
              {"summary",
               {{"file_count", result.files.size()},
                {"verified_count", result.translated_count()},
                {"failed_count", result.failed_count()},
                {"replacement_count", result.replacement_count()}}},
              {"files", std::move(files)}};
}

fs::path save_translation_report(const DrawingTranslationResult& result, const fs::path& output_path,
                                 const fs::path& analysis_report, const fs::path& dictionary_path,
                                 const std::string& session_id, const std::string& dictionary_sha256) {
  const fs::path target = os::resolve_path(output_path);
  // The folder must exist before the write, since the temporary file is created beside the target.
  fs::create_directories(target.parent_path());
  // The whole text is built before the target is touched. If dump throws, as it does on text that
  // is not valid UTF-8, the old report stays as it was.
  const std::string text =
      translation_report_payload(result, analysis_report, dictionary_path, session_id, dictionary_sha256).dump(2);
  os::write_file_replacing(target, text);
  return target;
}

}  // namespace translation
