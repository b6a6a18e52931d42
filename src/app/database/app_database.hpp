#pragma once

// The application database: one SQLite file with the dictionary, the term
// lists, the projects and their settings, the logs and the analysis snapshot,
// plus the session tables of analysis and translation.

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/database/dictionary_rows.hpp"
#include "app/database/settings_record.hpp"

namespace analysis {
struct AnalysisResult;
}

namespace app {

inline constexpr const char* MEMORY_DATABASE = ":memory:";

// The dictionary key of a text; every key column and key comparison uses it.
std::string normalize_source(const std::string& value);

// The Russian place of an occurrence, for entry comments and the detailed log.
std::string dictionary_occurrence_location(const std::string& kind, std::int64_t sheet, const std::string& locator);

// The file's resolved path relative to the resolved project folder; the file's
// name when it does not lie below the folder (the whole text without a name).
std::string project_relative_file_path(const std::string& file_path, const std::string& project_path);

class AppDatabase {
 public:
  // Opens (creating when absent) the file, or an in-memory database for
  // MEMORY_DATABASE, and creates or upgrades the schema in one transaction.
  // A file that cannot be opened or upgraded raises FileError "Не удалось
  // открыть базу данных приложения <path>: <reason>" and is left as it was.
  explicit AppDatabase(const std::string& path);
  AppDatabase();  // the default database path of this run
  ~AppDatabase();
  AppDatabase(const AppDatabase&) = delete;
  AppDatabase& operator=(const AppDatabase&) = delete;

  // The resolved file path, or ":memory:".
  const std::string& path() const { return path_; }
  bool in_memory() const { return path_ == MEMORY_DATABASE; }
  SQLite::Database& connection();
  void close();

  // ---- projects and settings ----
  Json ensure_project(const std::filesystem::path& folder);
  std::optional<Json> project_by_id(std::int64_t project_id);
  Json global_style_settings();
  void save_global_style_settings(const Json& settings);
  void save_project_settings(std::int64_t project_id, const Json& settings);
  void set_project_analysis_report(std::int64_t project_id, const std::filesystem::path& report_path);
  std::optional<std::string> analysis_report_path(std::int64_t project_id);
  bool has_analysis(std::int64_t project_id);
  void clear_analysis(std::int64_t project_id);
  Json formatting_warning_rows(std::int64_t project_id);
  void seed_demo();

  // ---- logs ----
  void add_log(std::optional<std::int64_t> project_id, const std::string& level, const std::string& category,
               const std::string& message, const std::string& file_name = "");
  Json logs(std::optional<std::int64_t> project_id, const std::string& mode = "all");
  Json detailed_logs(std::optional<std::int64_t> project_id, const std::string& mode = "all");
  // One detailed row besides those an analysis's storage writes: `file_path` relative to the project.
  void add_detailed_log(std::optional<std::int64_t> project_id, const std::string& document_type,
                        const std::string& file_path, const std::string& source_text, const std::string& location);
  void clear_logs(std::optional<std::int64_t> project_id);

  // ---- dictionary ----
  Json dictionary_rows(const std::string& search = "", bool include_drafts = false);
  // The page's rows (drafts in place of the stored texts) that a search finds,
  // as positions into rows shared while the database is unchanged.
  DictionaryView dictionary_view(const std::string& search = "");
  std::pair<std::int64_t, std::int64_t> dictionary_count();
  std::int64_t add_dictionary(const std::string& source, const std::string& target = "",
                              const std::string& comment = "", const std::string& source_file = "");
  void update_dictionary(std::int64_t entry_id, const std::string& source, const std::string& target,
                         const std::string& comment, const std::optional<std::string>& source_file = std::nullopt);
  void save_dictionary_draft(std::int64_t entry_id, const std::string& source, const std::string& target,
                             const std::string& comment, const std::string& error);
  std::optional<Json> dictionary_by_normalized(const std::string& text);
  std::int64_t unresolved_dictionary_count();
  void delete_dictionary(const std::vector<std::int64_t>& entry_ids);
  Json aliases();
  std::vector<std::pair<std::string, std::string>> translation_dictionary();
  bool add_alias(std::int64_t entry_id, const std::string& variant);
  std::int64_t save_analysis(std::int64_t project_id, const analysis::AnalysisResult& result,
                             const std::optional<std::filesystem::path>& report_path = std::nullopt,
                             const std::string& analysis_session_id = "");

  // ---- term lists ----
  std::vector<std::string> technical_abbreviations(const std::string& search = "");
  Json technical_abbreviation_rows(const std::string& search = "");
  void add_technical_abbreviation(const std::string& value, const std::string& full_form = "");
  void update_technical_abbreviation(const std::string& old_value, const std::string& new_value,
                                     const std::string& full_form = "");
  void delete_technical_abbreviations(const std::vector<std::string>& values);
  std::vector<std::string> technical_acronyms(const std::string& search = "");
  std::vector<std::string> rejected_technical_acronyms();
  Json technical_acronym_candidate_rows();
  void accept_technical_acronym_candidates(const std::vector<std::string>& values);
  void reject_technical_acronym_candidates(const std::vector<std::string>& values);
  void add_technical_acronym(const std::string& value);
  void update_technical_acronym(const std::string& old_value, const std::string& new_value);
  void delete_technical_acronyms(const std::vector<std::string>& values);

 private:
  struct DictionaryCache;
  // The page's dictionary rows with their folded search keys and the counts,
  // read once per state of the database, so that a keystroke of the
  // dictionary page does not read and fold every entry again.
  DictionaryCache& dictionary_cache();

  std::string path_;
  std::unique_ptr<SQLite::Database> connection_;
  std::unique_ptr<DictionaryCache> dictionary_cache_;
};

}  // namespace app
