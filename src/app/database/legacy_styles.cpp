// Start-up passes over the style tables: the legacy migration from single
// style numbers and the application-wide tables.
#include <QString>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "analysis/style_mappings.hpp"
#include "app/database/internal.hpp"
#include "corvane/json_nesting.hpp"
#include "platform/os/path_rules.hpp"

namespace app::db {
namespace {

namespace fs = std::filesystem;

// Fills the style tables of projects that have only a single target style number, and picks the
// application-wide tables from the projects' own. For each project and document type the migration
// searches analysis reports for source styles that were mapped to that target, and writes one
// table row per source. Marks in the metadata keep a finished type from being migrated again. Both
// passes judge stored tables with readable_style_table, which tells a refused table from an empty
// one.
struct DocumentColumns {
  const char* type;
  const char* style_id;
  const char* mappings;
};

constexpr DocumentColumns DOCUMENT_COLUMNS[] = {
    {"drawing", "drawing_style_id", "drawing_style_mappings"},
    {"specification", "spec_style_id", "spec_style_mappings"},
};

// An integer from a JSON value: missing or empty is 0, anything unreadable nothing.
std::optional<std::int64_t> report_integer(const Json& map, const char* key) {
  // Three outcomes matter to the callers: " 12 " gives 12, a missing, null or blank value gives 0,
  // and "abc", 1.5 or true gives nothing.
  auto found = map.find(key);
  if (found == map.end() || found->is_null()) return 0;
  if (found->is_number_integer()) return found->get<std::int64_t>();
  if (found->is_string()) {
    QString text = QString::fromStdString(found->get<std::string>()).trimmed();
    if (text.isEmpty()) return 0;
    bool ok = false;
    auto number = text.toLongLong(&ok);
    if (ok) return number;
  }
  return std::nullopt;
}

// Gathers the recorded report, then the "analysis_*.json" files in its folder and in the project's
// folder beside the database: for "/data/app.db" and project 7 that is "/data/analysis_reports/7".
// A report may be listed twice, which does no harm because the numbers found go into a set.
std::vector<fs::path> candidate_reports(const std::string& report_path, std::int64_t project_id,
                                        const std::string& database_path) {
  std::vector<fs::path> candidates;
  std::vector<fs::path> folders;
  if (!report_path.empty()) {
    fs::path stored = os::path_from_text(report_path);
    candidates.push_back(stored);
    folders.push_back(stored.parent_path());
  }
  if (database_path != ":memory:")
    folders.push_back(os::path_from_text(database_path).parent_path() / "analysis_reports" /
                      std::to_string(project_id));
  for (const auto& folder : folders) {
    // The error code keeps a missing or unreadable folder from throwing: it is skipped, or its
    // listing ends with the files found so far.
    std::error_code error;
    if (!fs::is_directory(folder, error)) continue;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      auto name = os::path_text(it->path().filename());
      if (name.rfind("analysis_", 0) == 0 && name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0)
        candidates.push_back(it->path());
    }
  }
  return candidates;
}

// The report as JSON, or null when it cannot be read or parsed: a bad report
// never stops the start.
Json read_report(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return nullptr;
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The nesting is checked on the raw bytes, so a report nested too deeply is turned away before
  // the parser sees it.
  if (!corvane::json_nesting_within_bound(bytes)) return nullptr;
  // With exceptions turned off, a failed parse gives a discarded value, not null. The caller's
  // is_object test turns away both.
  return Json::parse(bytes, nullptr, false);
}

// For target 5 a pair 12 to 5 adds 12, while 5 to 5 maps nothing and 12 to 6 belongs to another
// target. A missing source reads as 0 and is dropped.
void collect_pair(const Json& map, const char* source_key, const char* target_key, std::int64_t target,
                  std::set<std::int64_t>& sources) {
  auto source_number = report_integer(map, source_key);
  auto target_number = report_integer(map, target_key);
  if (!source_number || !target_number) return;
  if (*source_number > 0 && *source_number != *target_number && *target_number == target)
    sources.insert(*source_number);
}

// Joins the sources from all candidate reports, without duplicates and in ascending order. Parts
// of a report with an unexpected shape are passed over, so one odd file does not hide the others.
std::set<std::int64_t> legacy_source_numbers(std::int64_t project_id, const std::string& report_path,
                                             const std::string& type, std::int64_t target,
                                             const std::string& database_path) {
  std::set<std::int64_t> sources;
  for (const auto& candidate : candidate_reports(report_path, project_id, database_path)) {
    Json report = read_report(candidate);
    if (!report.is_object() || !report.contains("files") || !report["files"].is_array()) continue;
    for (const auto& file : report["files"]) {
      if (!file.is_object() || file.value("document_type", Json()) != Json(type)) continue;
      auto metadata_it = file.find("pipeline_metadata");
      if (metadata_it == file.end() || !metadata_it->is_object()) continue;
      // Within this loop the name hides the function metadata that reads the stored settings.
      const Json& metadata = *metadata_it;
      // A drawing names its styles on each sheet, the other type once for the whole file.
      if (type == "drawing") {
        auto sheets = metadata.find("sheets");
        if (sheets == metadata.end() || !sheets->is_array()) continue;
        for (const auto& sheet : *sheets)
          if (sheet.is_object())
            collect_pair(sheet, "source_layout_style_number", "target_layout_style_number", target, sources);
      } else {
        collect_pair(metadata, "source_style_id", "target_style_id", target, sources);
      }
    }
  }
  return sources;
}

// For project 7 and drawings this gives "style_mappings_migrated:7:drawing". The text is stored,
// so changing it would make finished migrations run again.
std::string migrated_key(std::int64_t project_id, const char* type) {
  return "style_mappings_migrated:" + std::to_string(project_id) + ":" + type;
}

void migrate_project(SQLite::Database& db, const Json& project, const std::string& database_path) {
  std::int64_t id = project.at("id").get<std::int64_t>();
  std::map<std::string, std::string> changed;
  std::vector<std::string> recorded;
  for (const auto& columns : DOCUMENT_COLUMNS) {
    auto key = migrated_key(id, columns.type);
    if (metadata(db, key)) continue;
    bool has_rows = false;
    auto table = readable_style_table(project.at(columns.mappings).get<std::string>(), has_rows);
    // A table that is refused or already has rows is left as it is and only marked. The mark also
    // means that a table emptied later is not filled again from old reports.
    if (!table || has_rows) {
      recorded.push_back(key);
      continue;
    }
    auto target = report_integer(project, columns.style_id).value_or(0);
    // No mark is set here, nor when no source is found below, so this type is tried again at the
    // next run.
    if (target <= 0) continue;
    auto sources = legacy_source_numbers(id, project.at("analysis_report_path").get<std::string>(), columns.type,
                                         target, database_path);
    if (sources.empty()) continue;
    // Target 5 with sources 3 and 12 gives two rows, 3 to 5 and 12 to 5, named after their source
    // numbers.
    Json rows = Json::array();
    for (auto source : sources)
      rows.push_back(
          {{"name", "Стиль " + std::to_string(source)}, {"source_style_id", source}, {"target_style_id", target}});
    changed[columns.mappings] = analysis::serialize_style_mapping_entries(rows);
    recorded.push_back(key);
  }
  for (const auto& [column, value] : changed) {
    // Column names come from the fixed table above.
    SQLite::Statement update(db, "UPDATE projects SET " + column + " = ? WHERE id = ?");
    update.bind(1, value);
    update.bind(2, id);
    update.exec();
  }
  // Marks follow the updates, so an exception while a table is written leaves its type unmarked.
  for (const auto& key : recorded)
    if (!metadata(db, key)) set_metadata(db, key, "1");
}

}  // namespace

std::optional<std::string> readable_style_table(const std::string& value, bool& has_rows) {
  try {
    // The text is passed on as a JSON string, not parsed here. An empty table is still returned as
    // text with has_rows false; a refused one returns nothing. Exceptions other than
    // invalid_argument pass through to the caller.
    auto rows = analysis::style_mapping_entries(Json(value));
    has_rows = !rows.empty();
    return analysis::serialize_style_mapping_entries(Json(value));
  } catch (const std::invalid_argument&) {
    has_rows = false;
    return std::nullopt;
  }
}

void migrate_legacy_styles(SQLite::Database& db, const std::string& database_path) {
  SQLite::Statement query(db,
                          "SELECT id, drawing_style_id, drawing_style_mappings, spec_style_id, spec_style_mappings, "
                          "analysis_report_path FROM projects ORDER BY id");
  // The rows are read in full first, so the projects table is not updated while this query is
  // still stepping through it.
  Json projects = all_rows(query);
  for (const auto& project : projects) migrate_project(db, project, database_path);
}

// For each setting without a global value, the most recently opened project with a readable table
// that has rows supplies it; equal times go to the higher id. If no project qualifies, nothing is
// stored and a later run looks again.
void store_global_style_tables(SQLite::Database& db) {
  for (const auto& key : GLOBAL_STYLE_SETTINGS) {
    std::string global_key = "global_" + std::string(key);
    if (metadata(db, global_key)) continue;
    // Column names come from the fixed list of global keys.
    SQLite::Statement query(
        db, "SELECT " + std::string(key) + " AS value FROM projects ORDER BY last_opened DESC, id DESC");
    while (query.executeStep()) {
      bool has_rows = false;
      auto table = readable_style_table(query.getColumn("value").getString(), has_rows);
      if (!table || !has_rows) continue;
      set_metadata(db, global_key, *table);
      break;
    }
  }
}

}  // namespace app::db
