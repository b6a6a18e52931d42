// The batch translation service: every analysed drawing and specification
// turned into a verified English copy over one shared gateway, published in
// two phases (the writer reports its verified working copy, renames it, and
// the batch re-reads the output's hash before it records the publication),
// with the session journal for resuming after a stop or a crash.
//
// The two writers are seams: `runner` and `spec_runner` take request records
// of this service and answer with a WriterOutcome; the defaults are the
// drawing runner and the specification writer.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/records/analysis_records.hpp"
#include "analysis/style_mappings/style_mappings.hpp"
#include "translation/batch/batch_records.hpp"
#include "translation/batch/output_paths.hpp"
#include "translation/drawing/verified_working.hpp"
#include "translation/drawing_plan/dictionary_plan.hpp"
#include "translation/drawing_plan/technical_demand.hpp"
#include "translation/registry/dictionary_reader.hpp"
#include "translation/sessions/translation_sessions.hpp"

namespace gateway {
class KompasGateway;
}

namespace translation {

// Item kinds that are designations, and locator parts of cut lines, view
// pointers and remote elements.
inline constexpr std::array<std::string_view, 2> DRAWING_DESIGNATION_KINDS = {"tolerance_text", "tolerance_table_cell"};
inline constexpr std::array<std::string_view, 3> DRAWING_DESIGNATION_LOCATOR_PARTS = {
    "/cut_line:", "/view_pointer:", "/remote_element:"};

// The name prefix of a batch's temporary artifacts folder.
inline constexpr const char* BATCH_FOLDER_PREFIX = "verlinde_batch_";
inline constexpr std::int64_t DEFAULT_ENGLISH_DRAWING_STYLE_ID = 2;
inline constexpr std::int64_t DEFAULT_ENGLISH_SPECIFICATION_STYLE_ID = 2;

// True when a translation item (a map with kind, locator, linked_to_model,
// link_source, segments) is a tolerance or an automatically formed view
// designation.
bool is_drawing_designation_item(const Json& item);

// What the batch hands the drawing writer for one drawing.
struct DrawingRunRequest {
  std::filesystem::path source_path;
  std::filesystem::path output_path;
  std::filesystem::path dictionary_path;  // the session's snapshot in a journalled batch
  std::vector<Json> analysis_items;       // the selected translation items, in analysis order
  std::string expected_source_sha256;
  Json drawing_style_metadata = Json::object();       // the document's whole pipeline_metadata
  gateway::KompasGateway* gateway = nullptr;          // the shared gateway, or none
  std::optional<std::filesystem::path> working_path;  // the registered one, with a journal
  VerifiedWorkingCallback verified_working_callback;  // with a journal
  // The dictionary and term lists of `dictionary_path`, read once per batch
  // for the default writer; none: the writer reads them.
  std::shared_ptr<const registry::DictionarySnapshot> dictionary;
  std::shared_ptr<const drawing_plan::TechnicalSentenceBoundaries> terms;
  // `dictionary`'s pairs prepared for planning, shared likewise; used only with `dictionary`.
  std::shared_ptr<const drawing_plan::detail::PlanDictionary> plan_dictionary;
};

// What the batch hands the specification writer for one specification.
struct SpecificationRunRequest {
  std::filesystem::path source_path;
  std::filesystem::path output_path;
  std::filesystem::path dictionary_path;
  // The batch's own analysis of the source, which outlives every request the
  // batch makes: read where it stands, never copied per document.
  const analysis::FileAnalysis* analysis_file = nullptr;
  std::string expected_source_sha256;
  gateway::KompasGateway* gateway = nullptr;
  bool translate_stamp = true;
  bool translate_texts = true;
  bool apply_layout = true;
  std::optional<std::filesystem::path> working_spw_path;
  VerifiedWorkingCallback verified_working_callback;
  std::shared_ptr<const registry::DictionarySnapshot> dictionary;  // as in DrawingRunRequest
};

// What the batch reads of a writer's result. `link_recoveries` and the
// table-grid and stamp flags are read for drawings only (a specification's
// are always true).
struct WriterOutcome {
  std::int64_t replacement_count = 0;
  std::vector<Json> unapplied;
  std::vector<Json> link_recoveries;
  bool source_unchanged = false;
  bool all_text_readback_verified = false;
  bool formatting_verified = false;
  bool table_grid_verified = false;
  bool stamp_verified = false;
  bool reopened_and_verified = false;
};

using DrawingRunner = std::function<WriterOutcome(const DrawingRunRequest&)>;
using SpecificationRunner = std::function<WriterOutcome(const SpecificationRunRequest&)>;

// The defaults the batch uses when no writer is injected: the drawing runner
// (`run_tb2_full_translation`) and the specification writer
// (`translate_specification_spw`, which needs the shared gateway).
WriterOutcome default_drawing_runner(const DrawingRunRequest& request);
// The same over a request of the caller's own: its analysis items are moved into the run, not copied.
WriterOutcome default_drawing_runner(DrawingRunRequest&& request);
WriterOutcome default_specification_runner(const SpecificationRunRequest& request);

using BatchProgressCallback = std::function<void(int done, int total, const std::string& file_name)>;
using BatchFileCompletedCallback =
    std::function<void(const DrawingTranslationFileResult& record, int position, int total)>;
// Returns to let the batch go on; what it raises (OperationStopped) ends the batch unchanged.
using BatchPauseCheckpoint = std::function<void()>;
using BatchGatewayFactory =
    std::function<std::unique_ptr<gateway::KompasGateway>(const std::map<std::string, std::string>& settings)>;

// Everything of one batch besides the analysis, the project and the dictionary.
struct TranslationBatchOptions {
  std::string suffix = "_eng";
  std::string output_mode = "alongside";
  std::optional<std::filesystem::path> output_root;
  bool preserve_structure = true;
  bool drawing_stamp = true;
  bool drawing_layout = true;
  bool drawing_text = true;
  bool skip_drawing_designations = true;
  std::int64_t drawing_style_id = DEFAULT_ENGLISH_DRAWING_STYLE_ID;
  std::optional<analysis::StyleTargetMap> drawing_style_mappings;  // given: table mode
  bool spec_layout = true;
  bool spec_stamp = true;
  bool spec_text = true;
  std::int64_t spec_style_id = DEFAULT_ENGLISH_SPECIFICATION_STYLE_ID;
  std::optional<analysis::StyleTargetMap> spec_style_mappings;
  BatchProgressCallback progress;
  BatchFileCompletedCallback file_completed;
  BatchPauseCheckpoint pause_checkpoint;
  // Both or neither: with both the batch journals.
  std::optional<TranslationSessionStore> session_store;
  std::string session_id;
  DrawingRunner runner;                 // empty: default_drawing_runner
  SpecificationRunner spec_runner;      // empty: default_specification_runner
  BatchGatewayFactory gateway_factory;  // empty: a KompasGateway on the settings
};

// The settings of the shared gateway: the artifacts folder, the distinct
// parent folders of the outputs (resolved, as the batch plans them) sorted by
// text and joined by the path-list separator as write roots, a visible window,
// launching only when VERLINDE_ALLOW_LAUNCH is exactly "1".
std::map<std::string, std::string> batch_gateway_settings(const std::filesystem::path& artifacts_folder,
                                                          const std::vector<std::filesystem::path>& outputs);

// Translates the drawings and specifications of the analysis one after the
// other. Refusals before the first document raise (corvane::ArgumentError,
// RuntimeError or FileError); a per-document failure is that document's
// "failed" record; a failed gateway opening, a journal error outside a
// document's failure handling and the pause checkpoint's exception end the
// batch, the gateway closed and the temporary folder removed.
DrawingTranslationResult translate_drawings(const analysis::AnalysisResult& analysis,
                                            const std::filesystem::path& project_root,
                                            const std::filesystem::path& dictionary_path,
                                            const TranslationBatchOptions& options = {});

}  // namespace translation
