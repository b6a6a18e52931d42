// Internals of the analysis batch shared by its source files.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "analysis/analysis_service/analysis_service.hpp"

namespace analysis::service_internal {

// What the specification route gives the batch: the clone's report form and
// the translation items of its source snapshot.
struct SpecificationReading {
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
};

// Clones, reads and styles the specification as the specification pipeline
// does; the clone is closed by it. `document_id` names the items' locators;
// `source_sha256` is the source's digest read just before ("": none).
SpecificationReading read_specification(gateway::KompasGateway& gateway, const std::filesystem::path& source,
                                        const std::filesystem::path& working, const AnalysisOptions& options,
                                        const std::string& document_id, const std::string& source_sha256);

// The lower-case hexadecimal SHA-256 of a UTF-8 text.
std::string text_sha256(const std::string& text);

}  // namespace analysis::service_internal
