// The specification step of the analysis batch, over the specification pipeline.
#include "analysis/analysis_service/internal.hpp"
#include "analysis/specification_pipeline/specification_pipeline.hpp"
#include "corvane/file_digest.hpp"

namespace analysis::service_internal {

std::string text_sha256(const std::string& text) { return corvane::bytes_sha256(text); }

// Runs the pipeline once and splits its result in two: the items to translate, which carry the
// caller's document id, and the metadata for the report. The caller's digest of the source goes to
// the pipeline as it stands.
SpecificationReading read_specification(gateway::KompasGateway& gateway, const std::filesystem::path& source,
                                        const std::filesystem::path& working, const AnalysisOptions& options,
                                        const std::string& document_id, const std::string& source_sha256) {
  auto preparation =
      prepare_specification_semantic_snapshot(gateway, source, working, options.spec_layout, "", options.spec_style_id,
                                              options.spec_style_mappings, source_sha256);
  SpecificationReading reading;
  // Must come before the metadata line: report_metadata is called on an rvalue preparation, so a
  // later read would find a moved-from snapshot.
  reading.items = specification_translation_items(preparation.source_snapshot, document_id);
  reading.metadata = std::move(preparation).report_metadata();  // the snapshot moves into the metadata
  return reading;
}

}  // namespace analysis::service_internal
