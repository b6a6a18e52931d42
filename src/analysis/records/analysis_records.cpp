// The analysis records: derived values.
#include "analysis/records/analysis_records.hpp"

#include "corvane/text.hpp"

namespace analysis {

std::size_t AnalysisResult::failed_count() const {
  std::size_t count = 0;
  for (const auto& file : files)
    if (!file.translation_ready()) ++count;
  return count;
}

std::size_t AnalysisResult::occurrence_count() const {
  std::size_t count = 0;
  for (const auto& file : files) count += file.occurrences.size();
  return count;
}

std::vector<std::string> AnalysisResult::phrases() const {
  std::vector<std::string> all;
  for (const auto& file : files)
    for (const auto& occurrence : file.occurrences)
      all.insert(all.end(), occurrence.phrases.begin(), occurrence.phrases.end());
  return all;
}

std::string document_type_for_path(const std::string& path) {
  auto dot = path.find_last_of("./\\");
  if (dot == std::string::npos || path[dot] != '.') return "specification";
  return corvane::text::fold_case(path.substr(dot)) == ".cdw" ? "drawing" : "specification";
}

}  // namespace analysis
