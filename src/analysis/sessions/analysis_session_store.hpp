#pragma once

// Per-document checkpoints of an analysis run in the application database, so
// that a paused, stopped or crashed run resumes with only what is missing,
// failed or changed.

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/records/analysis_records.hpp"

namespace analysis {

// Creates the two session tables and their indexes where they are absent.
extern const char* const ANALYSIS_SESSION_SCHEMA;

inline constexpr std::array<std::string_view, 5> SESSION_STATES = {"running", "paused", "failed", "completed",
                                                                   "superseded"};
inline constexpr std::array<std::string_view, 4> DOCUMENT_STATES = {"pending", "processing", "done", "error"};

struct AnalysisSession {
  std::string id;
  std::optional<std::int64_t> project_id;
  std::filesystem::path project_path;
  std::string state;
  std::string created_at;
  std::string updated_at;
  Json parameters = Json::object();
  std::string parameters_fingerprint;
  std::optional<std::filesystem::path> report_path;
  std::string last_error;
};

struct AnalysisSessionDocument {
  std::int64_t id = 0;
  std::string session_id;
  std::int64_t position = 0;
  std::string document_type;
  std::filesystem::path source_path;
  std::int64_t source_size = 0;
  std::int64_t source_mtime_ns = 0;
  std::string source_sha256;
  std::string state;
  std::optional<FileAnalysis> result;  // only for "done" and "error" with a stored result
  std::string error;
  std::int64_t attempts = 0;
};

struct AnalysisCompatibility {
  bool compatible = true;
  std::vector<std::string> reasons;
};

struct AnalysisRecovery {
  std::int64_t ready_count = 0;
  std::int64_t reset_count = 0;
};

// Everything that changes a document's analysis: the engine version, the
// layout switches, the style tables as target maps and the three term lists
// (without exact repeats, ordered by their case-folded form, equal forms by
// their bytes).
Json analysis_parameters_payload(const Json& settings, const std::vector<std::string>& technical_abbreviations,
                                 const std::vector<std::string>& technical_acronyms,
                                 const std::vector<std::string>& rejected_technical_acronyms);
// The stored form of a document's analysis, field by field.
Json file_analysis_payload(const FileAnalysis& analysis);
// A stored result read back; refuses a malformed one with a Russian message.
FileAnalysis file_analysis_from_payload(const Json& payload);

class AnalysisSessionStore {
 public:
  // Refuses an in-memory database: "Persistent-сессия требует файловую SQLite-базу.".
  explicit AnalysisSessionStore(const std::filesystem::path& database_path);

  const std::filesystem::path& database_path() const { return database_path_; }

  void ensure_schema() const;
  AnalysisSession create_session(std::optional<std::int64_t> project_id, const std::filesystem::path& project_path,
                                 const Json& parameters, const std::vector<std::filesystem::path>& files) const;
  AnalysisSession session(const std::string& session_id) const;
  std::vector<AnalysisSessionDocument> documents(const std::string& session_id) const;
  std::optional<AnalysisSession> unfinished_session(std::optional<std::int64_t> project_id,
                                                    const std::filesystem::path& project_path) const;
  AnalysisCompatibility check_compatibility(const std::string& session_id, const Json& parameters,
                                            const std::vector<std::filesystem::path>& files) const;
  AnalysisRecovery prepare_resume(const std::string& session_id, const Json& parameters,
                                  const std::vector<std::filesystem::path>& files) const;
  std::vector<AnalysisSessionDocument> pending_documents(const std::string& session_id) const;
  AnalysisResult result(const std::string& session_id, bool require_complete = true) const;
  void mark_processing(std::int64_t document_id) const;
  void save_file_result(std::int64_t document_id, const FileAnalysis& analysis) const;
  void set_session_state(const std::string& session_id, const std::string& state, const std::string& error = "") const;
  void complete(const std::string& session_id, const std::filesystem::path& report_path) const;

 private:
  std::filesystem::path database_path_;
};

}  // namespace analysis
