// The specification step of the analysis batch, over the specification pipeline.
#include <QCryptographicHash>

#include "analysis/analysis_service/internal.hpp"
#include "corvane/errors.hpp"

#if __has_include("analysis/specification_pipeline/specification_pipeline.hpp")
#include "analysis/specification_pipeline/specification_pipeline.hpp"
#define VERLINDE_HAS_SPECIFICATION_PIPELINE 1
#elif __has_include("analysis/specification_pipeline.hpp")
#include "analysis/specification_pipeline.hpp"
#define VERLINDE_HAS_SPECIFICATION_PIPELINE 1
#endif

namespace analysis::service_internal {

std::string text_sha256(const std::string& text) {
  return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex().toStdString();
}

#ifdef VERLINDE_HAS_SPECIFICATION_PIPELINE
SpecificationReading read_specification(gateway::KompasGateway& gateway, const std::filesystem::path& source,
                                        const std::filesystem::path& working, const AnalysisOptions& options,
                                        const std::string& document_id) {
  const auto preparation =
      prepare_specification_semantic_snapshot(gateway, source, working, options.spec_layout, "",
                                              options.spec_style_id, options.spec_style_mappings);
  SpecificationReading reading;
  reading.metadata = preparation.report_metadata();
  reading.items = specification_translation_items(preparation.source_snapshot, document_id);
  return reading;
}
#else
// This build has no specification pipeline: the document fails, the batch goes on.
SpecificationReading read_specification(gateway::KompasGateway&, const std::filesystem::path&,
                                        const std::filesystem::path&, const AnalysisOptions&, const std::string&) {
  throw corvane::RuntimeError("Анализ спецификаций недоступен в этой сборке.");
}
#endif

}  // namespace analysis::service_internal
