// Output path planning: one rule for the suffix, no output equal to its source, no output shared.
#include "translation/batch/output_paths.hpp"

#include "corvane/errors.hpp"
#include "corvane/text.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/translation_core.hpp"

namespace translation {
namespace {

namespace fs = std::filesystem;

// Prefixes of the two refusals raised during planning. The callers of plan_outputs differ only in
// this wording and in which document types they admit; the checks themselves are shared. The path
// text is appended directly, so each prefix has to end with its own separator.
struct PlanningMessages {
  const char* same_as_source;
  const char* shared_output;
};

constexpr PlanningMessages DOCUMENT_MESSAGES{"Выход совпадает с исходным документом: ",
                                             "Два исходных документа дают одинаковый выход: "};
constexpr PlanningMessages DRAWING_MESSAGES{"Выход совпадает с исходным CDW: ",
                                            "Два исходных чертежа дают одинаковый выход: "};

// Paths are compared by this folded text, so spellings that differ only in letter case count as
// one file. Displayed messages use the unfolded text instead.
std::string folded_text(const fs::path& path) { return corvane::text::fold_case(os::path_text(path)); }

// Plans in analysis order and stops at the first conflict by throwing, so a caller gets either the
// complete plan or none of it.
std::vector<PlannedOutput> plan_outputs(const analysis::AnalysisResult& analysis, const fs::path& project_root,
                                        std::string_view suffix, std::string_view output_mode,
                                        const std::optional<fs::path>& output_root, bool preserve_structure,
                                        bool drawings_only, const PlanningMessages& messages) {
  // A stored suffix is refused before any output is computed, also for an analysis without documents.
  check_output_suffix(suffix);
  std::vector<PlannedOutput> planned;
  std::map<std::string, std::string> source_of_output;  // folded output text -> source text
  for (const auto& file : analysis.files) {
    // Documents filtered out here have no paths computed and take no part in the collision check.
    const bool wanted = drawings_only ? file.document_type == "drawing"
                                      : file.document_type == "drawing" || file.document_type == "specification";
    if (!wanted) continue;
    // Source and output are both resolved before comparison, so the two texts compared below have
    // the same form.
    fs::path source = os::resolve_path(os::path_from_text(file.file_path));
    fs::path output =
        os::resolve_path(output_path_for(source, project_root, suffix, output_mode, output_root, preserve_structure));
    const std::string source_text = os::path_text(source);
    const std::string output_key = folded_text(output);
    if (output_key == folded_text(source)) throw corvane::ArgumentError(messages.same_as_source + source_text);
    // emplace keeps the first source when the key is taken, which lets the message name both. If
    // a/P.cdw is planned as out/P_eng.cdw and b/p.cdw as out/p_eng.cdw, the keys fold alike and
    // the second document throws. A source listed twice is refused the same way.
    auto [earlier, inserted] = source_of_output.emplace(output_key, source_text);
    if (!inserted) throw corvane::ArgumentError(messages.shared_output + earlier->second + " и " + source_text + ".");
    // The entry points into analysis.files, so the analysis must outlive the plan and its file
    // list must stay unchanged.
    planned.push_back({&file, std::move(source), std::move(output)});
  }
  return planned;
}

// Keyed by the folded source: no two planned outputs share a folded output, so no two sources share a key.
OutputPathMap output_map(std::vector<PlannedOutput>&& planned) {
  OutputPathMap outputs;
  // Only the output is moved; the source stays intact for building the key.
  for (auto& document : planned) outputs[folded_text(document.source)] = std::move(document.output);
  return outputs;
}

}  // namespace

std::vector<PlannedOutput> planned_translation_outputs(const analysis::AnalysisResult& analysis,
                                                       const fs::path& project_root, std::string_view suffix,
                                                       std::string_view output_mode,
                                                       const std::optional<fs::path>& output_root,
                                                       bool preserve_structure) {
  return plan_outputs(analysis, project_root, suffix, output_mode, output_root, preserve_structure, false,
                      DOCUMENT_MESSAGES);
}

// The map drops the analysis order and the file pointers. A lookup needs the resolved source path,
// folded as in folded_text.
OutputPathMap translation_output_paths(const analysis::AnalysisResult& analysis, const fs::path& project_root,
                                       std::string_view suffix, std::string_view output_mode,
                                       const std::optional<fs::path>& output_root, bool preserve_structure) {
  return output_map(
      planned_translation_outputs(analysis, project_root, suffix, output_mode, output_root, preserve_structure));
}

// With specifications left out of planning, an output shared by a drawing and a specification
// raises nothing here, while translation_output_paths would refuse it.
OutputPathMap drawing_output_paths(const analysis::AnalysisResult& analysis, const fs::path& project_root,
                                   std::string_view suffix, std::string_view output_mode,
                                   const std::optional<fs::path>& output_root, bool preserve_structure) {
  return output_map(plan_outputs(analysis, project_root, suffix, output_mode, output_root, preserve_structure, true,
                                 DRAWING_MESSAGES));
}

}  // namespace translation
