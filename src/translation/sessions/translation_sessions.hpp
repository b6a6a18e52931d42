#pragma once

// The translation session journal: one session per batch and one row per
// document in the application database, with a frozen dictionary snapshot, so
// that a batch resumes exactly where it stopped, never writes over a file it
// does not own, and can tell after a crash whether a copy being published is
// complete.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/records/analysis_records.hpp"

namespace translation {

using Json = analysis::Json;

// Creates both tables and both indexes where they are absent.
extern const char* const TRANSLATION_SESSION_SCHEMA;

inline constexpr std::array<std::string_view, 5> SESSION_STATES = {"running", "paused", "failed", "completed",
                                                                   "superseded"};
inline constexpr std::array<std::string_view, 5> DOCUMENT_STATES = {"pending", "processing", "verified_working",
                                                                    "committed", "failed"};

struct TranslationSession {
  std::string id;
  std::optional<std::int64_t> project_id;
  std::filesystem::path project_path;
  std::string state;
  std::string created_at;
  std::string updated_at;
  std::filesystem::path analysis_report_path;
  std::string analysis_report_sha256;
  Json settings = Json::object();
  std::string settings_fingerprint;
  std::filesystem::path dictionary_snapshot_path;
  std::string dictionary_snapshot_sha256;
  std::optional<std::filesystem::path> report_path;
  std::string last_error;
};

struct SessionDocument {
  std::int64_t id = 0;
  std::string session_id;
  std::int64_t position = 0;
  std::string document_type;
  std::filesystem::path source_path;
  std::string source_sha256;
  std::filesystem::path output_path;
  std::filesystem::path working_path;
  std::optional<std::filesystem::path> auxiliary_working_path;
  std::string state;
  std::string working_sha256;
  std::string output_sha256;
  Json result = Json::object();
  std::string error;
  std::int64_t attempts = 0;
};

struct CompatibilityResult {
  bool compatible = true;
  std::vector<std::string> reasons;  // in the order found, repeats dropped
};

struct RecoveryResult {
  std::int64_t committed_count = 0;
  std::int64_t recovered_count = 0;
  std::int64_t reset_count = 0;
  std::vector<std::string> conflicts;
};

void to_json(Json& out, const TranslationSession& value);
void to_json(Json& out, const SessionDocument& value);
void to_json(Json& out, const CompatibilityResult& value);
void to_json(Json& out, const RecoveryResult& value);

// One entry of a session plan.
struct SessionPlanEntry {
  std::filesystem::path source_path;
  std::string source_sha256;
  std::string document_type;
  std::filesystem::path output_path;
};

// Lower-case hexadecimal SHA-256 of a file read in blocks of 1 MiB; raises
// corvane::FileError when it cannot be read.
std::string sha256_file(const std::filesystem::path& path);
// Lower-case hexadecimal SHA-256 of the value's canonical JSON.
std::string fingerprint(const Json& value);
// The 15 settings that shape outputs, null where the settings lack one.
Json translation_settings_payload(const Json& settings);
// The plan of an analysis result: the output of each file found in the map
// under its case-folded resolved source path text; a missing one raises
// corvane::LookupError.
std::vector<SessionPlanEntry> session_documents_payload(const analysis::AnalysisResult& analysis,
                                                        const std::map<std::string, std::filesystem::path>& outputs);

class TranslationSessionStore {
 public:
  // Refuses an in-memory database: "Persistent-сессия требует файловую SQLite-базу.".
  explicit TranslationSessionStore(const std::filesystem::path& database_path);

  const std::filesystem::path& database_path() const { return database_path_; }
  std::filesystem::path sessions_root() const;

  void ensure_schema() const;
  TranslationSession create_session(std::optional<std::int64_t> project_id, const std::filesystem::path& project_path,
                                    const std::filesystem::path& analysis_report_path, const Json& settings,
                                    const std::vector<SessionPlanEntry>& documents) const;
  TranslationSession session(const std::string& session_id) const;
  std::vector<SessionDocument> documents(const std::string& session_id) const;
  SessionDocument document(std::int64_t document_id) const;
  std::optional<TranslationSession> unfinished_session(std::optional<std::int64_t> project_id,
                                                       const std::filesystem::path& project_path) const;
  void set_session_state(const std::string& session_id, const std::string& state, const std::string& error = "") const;
  void set_report_path(const std::string& session_id, const std::filesystem::path& report_path) const;

  void mark_processing(std::int64_t document_id) const;
  void mark_verified_working(std::int64_t document_id, const std::string& working_sha256, const Json& result) const;
  void mark_committed(std::int64_t document_id, const std::string& output_sha256,
                      const std::optional<Json>& result = std::nullopt) const;
  void mark_failed(std::int64_t document_id, const std::string& error) const;
  void reset_pending(std::int64_t document_id) const;

  CompatibilityResult check_compatibility(const std::string& session_id,
                                          const std::filesystem::path& analysis_report_path, const Json& settings,
                                          const std::vector<SessionPlanEntry>& documents) const;
  std::vector<std::string> cleanup_registered_working_files(std::int64_t document_id) const;
  RecoveryResult recover(const std::string& session_id) const;
  bool complete_if_finished(const std::string& session_id) const;
  std::vector<Json> committed_results(const std::string& session_id) const;

 private:
  std::filesystem::path database_path_;
};

}  // namespace translation
