// Output path planning: the published copy of every document of an analysis.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/records/analysis_records.hpp"

namespace translation {

// Case-folded resolved source path text to resolved output path.
using OutputPathMap = std::map<std::string, std::filesystem::path>;

// The outputs of every drawing and specification of the analysis, in its
// order, through output_path_for. Raises corvane::ArgumentError: a suffix that
// output_suffix_allowed refuses (before any file is looked at), the
// refusals of output_path_for, "Выход совпадает с исходным документом: " and
// "Два исходных документа дают одинаковый выход: {earlier} и {source}.".
OutputPathMap translation_output_paths(const analysis::AnalysisResult& analysis,
                                       const std::filesystem::path& project_root, std::string_view suffix,
                                       std::string_view output_mode,
                                       const std::optional<std::filesystem::path>& output_root,
                                       bool preserve_structure);

// One document of `planned_translation_outputs`: the analysed file with its resolved source and output.
struct PlannedOutput {
  const analysis::FileAnalysis* file = nullptr;  // within the analysis given
  std::filesystem::path source;
  std::filesystem::path output;
};

// `translation_output_paths` as the list of its documents in the analysis's
// order, with the same refusals: for the batch, which goes on to use each
// document's resolved source and would otherwise resolve it a second time.
std::vector<PlannedOutput> planned_translation_outputs(const analysis::AnalysisResult& analysis,
                                                       const std::filesystem::path& project_root,
                                                       std::string_view suffix, std::string_view output_mode,
                                                       const std::optional<std::filesystem::path>& output_root,
                                                       bool preserve_structure);

// The same for the drawings alone, with the drawing messages. No run uses it.
OutputPathMap drawing_output_paths(const analysis::AnalysisResult& analysis, const std::filesystem::path& project_root,
                                   std::string_view suffix, std::string_view output_mode,
                                   const std::optional<std::filesystem::path>& output_root, bool preserve_structure);

}  // namespace translation
