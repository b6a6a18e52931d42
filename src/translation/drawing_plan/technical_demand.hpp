// The technical requirements of a drawing translated point by point for the
// dictionary plan, with the English lines mapped onto the source lines.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "analysis/technical_demand/technical_demand.hpp"
#include "translation/translation_core.hpp"

namespace translation::drawing_plan {

using Plain = nlohmann::ordered_json;

inline constexpr std::string_view TT_LINE_INDEX_MESSAGE = "Карта ТТ содержит неверный физический индекс строки.";
inline constexpr std::string_view TT_LINE_TEXT_MESSAGE = "Карта ТТ не совпадает с физическим текстом строки.";
inline constexpr std::string_view TT_LINE_MAPPING_MESSAGE = "Не построено соответствие строк технических требований.";

struct TechnicalDemandTranslation {
  std::string target;
  std::vector<std::string> missing;  // points or sentences kept in Russian, each once
  // One {templateIndex, sourceLineIndexes, continuation} per line of the target.
  Plain line_mappings = Plain::array();
};

// The three term lists that decide where points and sentences end.
struct TechnicalSentenceBoundaries {
  std::vector<std::string> abbreviations;
  std::vector<std::string> acronyms;
  std::vector<std::string> rejected_acronyms;
};

// The value as text (empty when null) with CR LF, then every remaining CR, turned into LF.
std::string _normalized_lines(const Plain& value);

// One entry per source line, or an empty list when the metadata does not
// describe every line; RuntimeError with the line-map messages when an entry
// names another index or another text than its line.
Plain _technical_demand_source_line_map(const std::string& source, const Plain& line_metadata);

// The point's sentence targets joined as the point separates its sentences.
std::string _join_technical_sentence_targets(const std::string& point, const std::vector<std::string>& parts,
                                             const std::vector<std::string>& targets);

// RuntimeError with TT_LINE_MAPPING_MESSAGE when the mappings do not number the target's lines.
TechnicalDemandTranslation _translate_technical_demand(const std::string& source, const Dictionary& dictionary,
                                                       const analysis::TermList& abbreviations = std::nullopt,
                                                       const analysis::TermList& acronyms = std::nullopt,
                                                       const std::vector<std::string>& rejected_acronyms = {},
                                                       const std::optional<Plain>& line_metadata = std::nullopt);

// The term lists of the dictionary database, each ordered by value; the
// database is opened read-only. RuntimeError when it cannot be read.
TechnicalSentenceBoundaries _technical_sentence_boundaries(const std::filesystem::path& dictionary_path);

}  // namespace translation::drawing_plan
