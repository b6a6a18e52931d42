// The analysis batch: every document read from a disposable, English-styled
// copy through one gateway connection into a FileAnalysis.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/records/analysis_records.hpp"
#include "analysis/style_mappings/style_mappings.hpp"
#include "analysis/technical_demand/technical_demand.hpp"

namespace gateway {
class KompasGateway;
}

namespace analysis {

// The English specification style when no table is given (the specification
// pipeline's DEFAULT_SPECIFICATION_STYLE_ID).
inline constexpr std::int64_t ANALYSIS_DEFAULT_SPECIFICATION_STYLE_ID = 2;

// The name prefix of a batch's temporary folder.
inline constexpr const char* ANALYSIS_BATCH_FOLDER_PREFIX = "verlinde_analysis_";

using GatewayFactory = std::function<std::unique_ptr<gateway::KompasGateway>()>;
using ProgressCallback = std::function<void(int completed, int total, const std::string& file_name)>;
using FileStartedCallback = std::function<void(const std::string& path, int position, int total)>;
using FileCompletedCallback = std::function<void(const FileAnalysis& result, int position, int total)>;
// Returns to let the batch go on; what it throws ends the batch.
using PauseCheckpoint = std::function<void()>;

// The arguments of one batch besides its documents.
struct AnalysisOptions {
  ProgressCallback progress;
  std::int64_t drawing_style_id = DEFAULT_DRAWING_STYLE_ID;
  std::int64_t spec_style_id = ANALYSIS_DEFAULT_SPECIFICATION_STYLE_ID;
  std::optional<StyleTargetMap> drawing_style_mappings;  // given: table mode
  std::optional<StyleTargetMap> spec_style_mappings;
  bool drawing_layout = true;
  bool spec_layout = true;
  TermList technical_abbreviations;
  TermList technical_acronyms;
  std::vector<std::string> rejected_technical_acronyms;
  PauseCheckpoint pause_checkpoint;
  // The project folder: a document that cannot be opened is named by its path below it.
  std::optional<std::filesystem::path> project_root;
  FileStartedCallback file_started;
  FileCompletedCallback file_completed;
};

// The term lists every document of a batch uses.
struct AnalysisTerms {
  TermList technical_abbreviations;
  TermList technical_acronyms;
  std::vector<std::string> rejected_technical_acronyms;
};

// The gateway settings of a batch: its folder the artifacts folder and only
// write root, KOMPAS-3D shown, started only when VERLINDE_ALLOW_LAUNCH is "1".
std::map<std::string, std::string> analysis_gateway_settings(const std::filesystem::path& batch_folder);

// The attempt folder name: the position in six digits, "_", the attempt ("000007_2").
std::string attempt_folder_name(int position, int attempt);

// The working copy names in an attempt folder: stem, "_", the first 12 hex
// digits of the SHA-256 of the resolved path, then ".analysis.cdw" or ".working.spw".
std::filesystem::path drawing_working_copy(const std::filesystem::path& attempt_folder,
                                           const std::filesystem::path& source);
std::filesystem::path specification_working_copy(const std::filesystem::path& attempt_folder,
                                                 const std::filesystem::path& source);

class KompasAnalysisService {
 public:
  // Without a factory the batch builds its own KompasGateway on its settings map.
  explicit KompasAnalysisService(GatewayFactory gateway_factory = {}) : _gateway_factory(std::move(gateway_factory)) {}

  // Blocks until the batch has ended. Per-document failures stay in the
  // documents' errors; "controller_busy", a failing callback or checkpoint
  // end the batch with their error.
  AnalysisResult analyze(const std::vector<std::string>& files, const AnalysisOptions& options = {}) const;

  // One attempt at one document in its attempt folder.
  FileAnalysis _analyze_file(gateway::KompasGateway& gateway, const std::filesystem::path& path,
                             const std::filesystem::path& attempt_folder, const AnalysisOptions& options,
                             const AnalysisTerms& terms) const;

  // The readers that turn a gateway payload into occurrences of `result`.
  static void _read_drawing_payload(FileAnalysis& result, const nlohmann::ordered_json& payload,
                                    const AnalysisTerms& terms);
  // The same for a payload the caller no longer needs: its items are moved into the result.
  static void _read_drawing_payload(FileAnalysis& result, nlohmann::ordered_json&& payload, const AnalysisTerms& terms);
  static void _read_specification_semantic_items(FileAnalysis& result, const nlohmann::ordered_json& items);
  static void _read_specification_semantic_items(FileAnalysis& result, nlohmann::ordered_json&& items);
  // Not used by any run; kept as the service's readers of other payloads.
  static void _read_specification_stamp(FileAnalysis& result, const std::string& document_id,
                                        const nlohmann::ordered_json& stamp_payload);
  static void _read_fragment_payload(FileAnalysis& result, const std::string& document_id,
                                     const nlohmann::ordered_json& payload);

 private:
  GatewayFactory _gateway_factory;
};

}  // namespace analysis
