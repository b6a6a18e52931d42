// Reading an analysis report back, checked in order, nothing built partially.
#include <fstream>
#include <sstream>

#include "analysis/analysis_report/analysis_report.hpp"
#include "analysis/analysis_report/internal.hpp"
#include "corvane/json_nesting.hpp"
#include "platform/os/path_rules.hpp"

namespace analysis {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

using report_internal::relative_inside;

[[noreturn]] void refuse(const std::string& message) { throw AnalysisReportError(message); }

// Typed reads of one entry: absent or null gives the default, a value of
// another type refuses the whole report with the entry's message.
struct EntryReader {
  // Held by reference, so the JSON object must outlive the reader.
  const Json& entry;
  std::string message;

  const Json* find(const char* key) const {
    const auto found = entry.find(key);
    return found == entry.end() || found->is_null() ? nullptr : &*found;
  }
  // The fallback covers an absent or null value; an empty string that is present comes back empty.
  std::string text(const char* key, const std::string& fallback = "") const {
    const Json* value = find(key);
    if (!value) return fallback;
    if (!value->is_string()) refuse(message);
    return value->get<std::string>();
  }
  bool flag(const char* key) const {
    const Json* value = find(key);
    if (!value) return false;
    if (!value->is_boolean()) refuse(message);
    return value->get<bool>();
  }
  std::int64_t integer(const char* key) const {
    const Json* value = find(key);
    if (!value) return 0;
    // A number written with a fraction, even 12.0, is not an integer to the JSON library and is
    // refused.
    if (!value->is_number_integer()) refuse(message);
    return value->get<std::int64_t>();
  }
  std::vector<std::string> texts(const char* key) const {
    std::vector<std::string> out;
    const Json* value = find(key);
    if (!value) return out;
    if (!value->is_array()) refuse(message);
    for (const auto& element : *value) {
      if (!element.is_string()) refuse(message);
      out.push_back(element.get<std::string>());
    }
    return out;
  }
};

Json read_report_json(const fs::path& path) {
  // Binary mode keeps the bytes as stored, with no line-end translation on Windows.
  std::ifstream in(path, std::ios::binary);
  if (!in) refuse("Не удалось прочитать отчёт анализа: файл не открывается: " + os::path_text(path));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // An empty file gives an empty text, which is not valid JSON, so it also ends in a refusal.
  const std::string text = buffer.str();
  // A report is a file the user may pick: its nesting is bounded before anything is built from it.
  if (!corvane::json_nesting_within_bound(text))
    refuse("Не удалось прочитать отчёт анализа: " + corvane::json_nesting_reason());
  try {
    // Parser exceptions are turned into AnalysisReportError below, so the caller sees one error
    // type for unreadable and malformed reports.
    return Json::parse(text);
  } catch (const Json::exception& error) {
    refuse(std::string("Не удалось прочитать отчёт анализа: ") + error.what());
  }
}

// The format is tested before the version, so a JSON file of another kind is reported as such and
// not as an unsupported version. Passing also guarantees the `files` array that
// load_analysis_report then reads with at().
void check_header(const Json& report) {
  if (!report.is_object()) refuse("Отчёт анализа должен содержать JSON-объект.");
  const auto format = report.find("format");
  if (format == report.end() || *format != REPORT_FORMAT) refuse("Выбран файл другого типа, а не отчёт анализа.");
  // The version is compared as a number, so 25 and 25.0 both pass while 24 or the string "25" is
  // refused; an absent version is shown as null.
  const auto version = report.find("version");
  if (version == report.end() || !version->is_number() || version->is_boolean() ||
      version->get<double>() != REPORT_VERSION)
    refuse("Неподдерживаемая версия отчёта анализа: " +
           (version == report.end() ? std::string("null") : version->dump()) + ".");
  const auto files = report.find("files");
  if (files == report.end() || !files->is_array()) refuse("В отчёте отсутствует список файлов.");
}

// The location is rebuilt from relative_path and the given root; the stored file_path is not read,
// so a report still loads after the project folder has moved.
fs::path document_path(const EntryReader& entry, const fs::path& root) {
  const std::string relative = entry.text("relative_path");
  if (relative.empty()) refuse("В отчёте отсутствует относительный путь файла.");
  // Joining with an absolute right-hand path discards the root, so the inside test has to run on
  // the joined path and not on the report's text.
  const fs::path joined = os::resolve_path(root) / os::path_from_text(relative);
  if (!relative_inside(root, joined)) refuse("Отчёт содержит путь вне выбранного проекта: " + relative);
  return os::resolve_path(joined);
}

// Absent, null and empty lists all give an empty vector. Elements are passed on without a type
// check, unlike in EntryReader::texts.
std::vector<Json> json_list(const EntryReader& entry, const char* key, const std::string& message) {
  const Json* value = entry.find(key);
  if (!value || (value->is_array() && value->empty())) return {};
  if (!value->is_array()) refuse(message);
  return {value->begin(), value->end()};
}

// The file path and document type are taken from `file`, since the writer does not repeat them per
// occurrence; the caller must have set both already.
TextOccurrence read_occurrence(const Json& element, const FileAnalysis& file, const std::string& name) {
  if (!element.is_object()) refuse("Некорректный текстовый объект файла " + name + ".");
  const EntryReader entry{element, "Некорректный текстовый объект файла " + name + "."};
  const std::string formatting_message = "Некорректное форматирование объекта файла " + name + ".";
  TextOccurrence o;
  // Formatting is read before the other fields, so a bad formatting list is reported with its own
  // message even when a later field is wrong too.
  o.formatting = json_list(entry, "formatting", formatting_message);
  o.formatting_warnings = json_list(entry, "formatting_warnings", formatting_message);
  o.file_path = file.file_path;
  o.document_type = file.document_type;
  o.locator = entry.text("locator");
  o.sheet = entry.integer("sheet");
  o.kind = entry.text("kind", "unknown");
  o.text = entry.text("text");
  o.writable = entry.flag("writable");
  o.linked_to_model = entry.flag("linked_to_model");
  o.phrases = entry.texts("phrases");
  o.format_fingerprint = entry.text("format_fingerprint");
  return o;
}

// A missing source block is tolerated and leaves the file's fields untouched. A block without a
// hash gives an empty one, which analysis_delta treats as changed, so the document is analysed
// again.
void read_source(const Json& element, FileAnalysis& file, const std::string& message) {
  const auto source = element.find("source");
  if (source == element.end() || !source->is_object()) return;
  const EntryReader reader{*source, message};
  file.source_size = reader.integer("size");
  file.source_mtime_ns = reader.integer("mtime_ns");
  file.source_sha256 = reader.text("sha256");
}

FileAnalysis read_file_entry(const Json& element, const fs::path& root) {
  const std::string entry_message = "Некорректная запись файла в отчёте.";
  if (!element.is_object()) refuse(entry_message);
  const EntryReader entry{element, entry_message};
  FileAnalysis file;
  const fs::path path = document_path(entry, root);
  file.file_path = os::path_text(path);
  const std::string name = os::path_text(path.filename());
  file.document_type = entry.text("document_type");
  // The text() fallback would not cover an empty string, so the default is applied here for
  // absent, null and empty alike.
  if (file.document_type.empty()) file.document_type = "drawing";
  file.coverage_complete = entry.flag("coverage_complete");
  file.unsupported_categories = entry.texts("unsupported_categories");
  file.errors = entry.texts("errors");
  read_source(element, file, entry_message);
  const Json* metadata = entry.find("pipeline_metadata");
  // Metadata of another type is replaced by an empty object. The delta then sees layout as
  // enabled, the style id as 0 and no style table.
  file.pipeline_metadata = metadata && metadata->is_object() ? *metadata : Json::object();

  // The list must be present, though it may be empty; without it the user is told to run the
  // analysis again.
  const Json* items = entry.find("translation_items");
  if (!items || !items->is_array())
    refuse("В отчёте отсутствует план записи файла " + name + "; выполните повторный анализ.");
  for (const auto& item : *items)
    if (item.is_object()) file.translation_items.push_back(item);
  const Json* occurrences = entry.find("occurrences");
  if (!occurrences || !occurrences->is_array()) refuse("В отчёте отсутствуют текстовые объекты файла " + name + ".");
  // Runs last because read_occurrence copies the path and document type from `file`.
  for (const auto& occurrence : *occurrences) file.occurrences.push_back(read_occurrence(occurrence, file, name));
  return file;
}

}  // namespace

// The first refused entry throws out of the loop, so the caller gets either the complete result or
// none.
AnalysisResult load_analysis_report(const fs::path& path, const fs::path& project_root) {
  const Json report = read_report_json(path);
  check_header(report);
  AnalysisResult result;
  for (const auto& element : report.at("files")) result.files.push_back(read_file_entry(element, project_root));
  return result;
}

}  // namespace analysis
