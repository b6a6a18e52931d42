// The cost of translation on the simulated KOMPAS-3D: the sample project
// analysed, then translated with its dictionary (the batch, both writers,
// without a journal): automation calls per translated text (by member) for
// each document and for the whole batch, and the CPU per call against a bare
// simulator get measured in the same run: the process's, and ours (less the
// simulator's time inside its answers, by a wall clock: run it on a quiet
// machine).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "analysis/analysis_service/analysis_service.hpp"
#include "app/database/app_database.hpp"
#include "call_cost.hpp"
#include "platform/kompas_sim/server.hpp"
#include "translation/batch/batch_translation.hpp"

namespace {

namespace fs = std::filesystem;

// The dictionary fixture of the sample project in an application database.
fs::path load_dictionary(const fs::path& database_path) {
  std::ifstream in(fs::path(VERLINDE_SOURCE_DIR) / "tests" / "fixtures" / "sample_project_dictionary.json",
                   std::ios::binary);
  const auto fixture = nlohmann::json::parse(in);
  app::AppDatabase database(database_path.string());
  for (const auto& entry : fixture["entries"])
    database.add_dictionary(entry["source"].get<std::string>(), entry["target"].get<std::string>());
  database.close();
  return database_path;
}

std::vector<std::string> documents_of(const fs::path& project) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(project))
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// One document's (or the batch's) share of the run.
struct Share {
  std::string name;
  std::int64_t texts = 0;  // replacements made: whole texts, stamp cells, specification objects
  std::int64_t items = 0;  // the analysis's translation items
  std::int64_t calls = 0;
  bench::Cost cost;  // µs
  bench::ByMember members;
};

// What timing one simulator answer costs outside it, measured at the start.
double clock_outside_us = 0;

void print_share(const Share& s, double bare, int top) {
  const double texts = static_cast<double>(std::max<std::int64_t>(s.texts, 1));
  const double calls = static_cast<double>(std::max<std::int64_t>(s.calls, 1));
  const double per_call = s.cost.cpu / calls, ours = s.cost.ours(clock_outside_us) / calls;
  std::printf(
      "%s: %lld translated texts (%lld translation items), %lld calls, %.1f calls per translated text; "
      "CPU per call %.2f µs = %.1f bare gets (ours and the simulator's), ours %.2f µs = %.1f bare gets\n",
      s.name.c_str(), static_cast<long long>(s.texts), static_cast<long long>(s.items), static_cast<long long>(s.calls),
      static_cast<double>(s.calls) / texts, per_call, per_call / bare, ours, ours / bare);
  bench::print_members_per_item(s.members, texts, top);
}

}  // namespace

int main() {
  std::random_device rd;
  const fs::path folder = fs::temp_directory_path() / ("verlinde-translation-cost-" + std::to_string(rd()));
  const fs::path project = folder / "sample-project";
  fs::create_directories(folder);
  fs::copy(fs::path(VERLINDE_SOURCE_DIR) / "examples" / "sample-project", project, fs::copy_options::recursive);
  const fs::path dictionary = load_dictionary(folder / "verlinde.sqlite3");

  auto& server = kompas_sim::Server::instance();
  server.reset();
  kompas_sim::Instance& k = server.start_running({.visible = true});
  const double bare = bench::bare_get_us();
  clock_outside_us = bench::clock_cost_us();
  std::printf("baseline: a bare simulator get costs %.3f µs of CPU; timing an answer costs %.3f µs outside it\n\n",
              bare, clock_outside_us);

  // The analysis as the window makes it: both style tables given (empty).
  analysis::AnalysisOptions analysis_options;
  analysis_options.drawing_style_mappings = analysis::StyleTargetMap{};
  analysis_options.spec_style_mappings = analysis::StyleTargetMap{};
  const auto analysis = analysis::KompasAnalysisService().analyze(documents_of(project), analysis_options);

  translation::TranslationBatchOptions options;
  options.drawing_style_mappings = analysis::StyleTargetMap{};
  options.spec_style_mappings = analysis::StyleTargetMap{};
  // Each document's share: the calls and the CPU time up to its record (the
  // first one's with the batch's opening).
  std::vector<Share> shares;
  bench::ByMember members_before;
  std::int64_t calls_before = 0;
  std::optional<bench::CostClock> clock;
  bench::Cost cost_before;
  options.file_completed = [&](const translation::DrawingTranslationFileResult& record, int, int) {
    const auto members = bench::calls_by_member(k);
    const std::int64_t calls = k.calls().object_total();
    const bench::Cost cost = clock->stop();
    Share share;
    share.name = fs::path(record.source_path).filename().string() + " (" + record.status + ")";
    share.texts = record.replacement_count;
    for (const auto& file : analysis.files) {
      if (fs::path(file.file_path).filename() == fs::path(record.source_path).filename())
        share.items = static_cast<std::int64_t>(file.translation_items.size());
    }
    share.calls = calls - calls_before;
    share.cost = cost - cost_before;
    share.members = bench::difference(members, members_before);
    shares.push_back(std::move(share));
    members_before = members;
    calls_before = calls;
    cost_before = cost;
  };
  k.calls().reset();
  clock.emplace();
  const auto batch = translation::translate_drawings(analysis, project, dictionary, options);
  Share whole;
  whole.name = "translation of the sample project (" + std::to_string(batch.files.size()) + " documents)";
  whole.cost = clock->stop();
  whole.calls = k.calls().object_total();
  whole.members = bench::calls_by_member(k);
  whole.texts = batch.replacement_count();
  for (const auto& file : analysis.files) whole.items += static_cast<std::int64_t>(file.translation_items.size());

  for (const auto& share : shares) {
    print_share(share, bare, 8);
    std::printf("\n");
  }
  print_share(whole, bare, 40);
  if (batch.failed_count() > 0)
    std::printf("  (%lld documents failed)\n", static_cast<long long>(batch.failed_count()));

  server.reset();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
