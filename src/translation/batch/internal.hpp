#pragma once

// Shared by the batch's source files: the planned documents, the checks
// before the first document, publishing and the journal's side of failures.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "translation/batch/batch_translation.hpp"

namespace translation::batch_internal {

// One document of the batch, in analysis order.
struct BatchDocument {
  const analysis::FileAnalysis* file = nullptr;
  int position = 0;                    // 1-based among the batch's documents
  std::filesystem::path source;        // resolved
  std::filesystem::path output;        // planned, resolved
  std::optional<SessionDocument> row;  // its journal row, with a journal

  bool is_drawing() const { return file->document_type == "drawing"; }
};

// What the checks before the first document leave for the run.
struct BatchPlan {
  std::vector<BatchDocument> documents;
  std::filesystem::path dictionary_path;  // the session's snapshot with a journal
  bool journal = false;
};

// Every refusal before KOMPAS is reached, in order; with a journal the
// session is recovered, paired with the analysis and set "running".
BatchPlan prepare_batch(const analysis::AnalysisResult& analysis, const std::filesystem::path& project_root,
                        const std::filesystem::path& dictionary_path, const TranslationBatchOptions& options);

// The SHA-256 of a regular file, or none when it is none or cannot be read.
std::optional<std::string> file_hash(const std::filesystem::path& path);
bool same_path(const std::filesystem::path& left, const std::filesystem::path& right);
std::string joined(const std::vector<std::string>& texts, const std::string& separator);

DrawingTranslationFileResult failed_record(const BatchDocument& document, const std::string& error);
DrawingTranslationFileResult verified_record(const BatchDocument& document, const WriterOutcome& outcome);

// The callback bound to one journalled document: refuses another working
// path, records "verified_working" with the hash and the verified result.
VerifiedWorkingCallback verified_working_callback(const TranslationSessionStore& store, const BatchDocument& document);
// The second phase: the row verified, the output present with the verified
// hash, then "committed" with the whole record.
void publish(const TranslationSessionStore& store, const BatchDocument& document,
             const DrawingTranslationFileResult& record);
// The record of a writer failure; with a journal the document ends
// "committed" when the output holds the verified hash, else "failed" with its
// registered working files deleted.
DrawingTranslationFileResult record_failure(const std::optional<TranslationSessionStore>& store,
                                            const BatchDocument& document, const std::string& error);
// The batch's result from the journal in position order.
DrawingTranslationResult result_from_journal(const TranslationSessionStore& store, const std::string& session_id);

}  // namespace translation::batch_internal
