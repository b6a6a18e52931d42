// The cost of translation on the simulated KOMPAS-3D: the sample project
// analysed, then translated with its dictionary (the batch, both writers,
// without a journal): automation calls per translated text (by member) for
// each document and for the whole batch, and the CPU per call against a bare
// simulator get measured in the same run: the process's, and ours (less the
// simulator's time inside its answers, by a wall clock: run it on a quiet
// machine). Then the batch by phase of a document's translation (the phases
// the translation names, with "outside the phases" for the batch's own and
// the specification writer's work): calls, name lookups, releases and round
// trips, for the batch, per document and per translated text, with the member
// reads (gets) that repeat a read of the same member of the same object
// within one phase of one document, and the members most repeated.
#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/analysis_service/analysis_service.hpp"
#include "app/database/app_database.hpp"
#include "call_cost.hpp"
#include "corvane/cost_phase.hpp"
#include "platform/kompas_sim/server.hpp"
#include "runs.hpp"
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

// ---- the run by phase ----------------------------------------------------------------

namespace phase = corvane::cost_phase;

constexpr std::array<std::string_view, 10> PHASES{"",
                                                  phase::OPEN_AND_STYLE,
                                                  phase::BEFORE_REGISTRY,
                                                  phase::PLAN,
                                                  phase::WRITES,
                                                  phase::SAVE_AND_REOPEN,
                                                  phase::AFTER_REGISTRY,
                                                  phase::DIRECT_READ,
                                                  phase::VERIFICATION,
                                                  phase::CLOSE};

std::size_t phase_index(std::string_view name) {
  for (std::size_t i = 0; i < PHASES.size(); ++i)
    if (PHASES[i] == name) return i;
  return 0;
}

struct PhaseCounts {
  std::int64_t calls = 0, lookups = 0, releases = 0, reads = 0, repeats = 0;
  bench::ByMember repeated;  // repeated reads by member
};

// What the trace and the phase observer share. The trace runs on the thread
// that makes the call (the COM worker) under the call log's lock; the observer
// on the translation's thread, which waits for every call it makes.
struct ByPhase {
  kompas_sim::Instance* instance = nullptr;
  std::mutex mutex;
  std::size_t current = 0;
  std::int64_t lookups_mark = 0, releases_mark = 0;
  std::array<PhaseCounts, PHASES.size()> counts;
  // The (phase, object, member) reads of the document in work.
  std::set<std::tuple<std::size_t, std::uint64_t, std::string>> seen;
};
ByPhase by_phase;

// Books the lookups and releases since the last change to the phase that ends.
void change_phase(std::string_view name) {
  // Read before taking the lock: the trace takes the two locks the other way round.
  const std::int64_t lookups = by_phase.instance->calls().lookups();
  const std::int64_t releases = by_phase.instance->calls().releases();
  std::lock_guard lock(by_phase.mutex);
  auto& counts = by_phase.counts[by_phase.current];
  counts.lookups += lookups - by_phase.lookups_mark;
  counts.releases += releases - by_phase.releases_mark;
  by_phase.lookups_mark = lookups;
  by_phase.releases_mark = releases;
  by_phase.current = phase_index(name);
}

void trace_call(const std::string& key, kompas_sim::Access access, std::uint64_t object) {
  if (object == 0) return;  // the runtime's own
  std::lock_guard lock(by_phase.mutex);
  auto& counts = by_phase.counts[by_phase.current];
  ++counts.calls;
  if (access != kompas_sim::Access::get) return;
  ++counts.reads;
  if (!by_phase.seen.emplace(by_phase.current, object, key).second) {
    ++counts.repeats;
    ++counts.repeated[key];
  }
}

void print_by_phase(std::int64_t documents, std::int64_t texts) {
  change_phase("");  // books the last phase's lookups and releases
  const double per_document = static_cast<double>(std::max<std::int64_t>(documents, 1));
  const double per_text = static_cast<double>(std::max<std::int64_t>(texts, 1));
  std::printf(
      "\nthe batch by phase (%lld documents, %lld translated texts): round trips = calls + lookups + releases\n",
      static_cast<long long>(documents), static_cast<long long>(texts));
  std::printf("  %-20s %8s %8s %8s %8s %10s %10s %8s %8s\n", "phase", "calls", "lookups", "releases", "trips",
              "per doc", "per text", "reads", "repeats");
  PhaseCounts total;
  auto row = [&](const char* name, const PhaseCounts& c) {
    const std::int64_t trips = c.calls + c.lookups + c.releases;
    std::printf("  %-20s %8lld %8lld %8lld %8lld %10.1f %10.1f %8lld %8lld\n", name, static_cast<long long>(c.calls),
                static_cast<long long>(c.lookups), static_cast<long long>(c.releases), static_cast<long long>(trips),
                static_cast<double>(trips) / per_document, static_cast<double>(trips) / per_text,
                static_cast<long long>(c.reads), static_cast<long long>(c.repeats));
  };
  for (std::size_t i = 1; i <= PHASES.size(); ++i) {
    const std::size_t index = i % PHASES.size();  // "outside the phases" last
    const auto& c = by_phase.counts[index];
    row(index == 0 ? "outside the phases" : std::string(PHASES[index]).c_str(), c);
    total.calls += c.calls;
    total.lookups += c.lookups;
    total.releases += c.releases;
    total.reads += c.reads;
    total.repeats += c.repeats;
  }
  row("whole batch", total);
  for (std::size_t i = 0; i < PHASES.size(); ++i) {
    const auto& c = by_phase.counts[i];
    if (c.repeats == 0) continue;
    std::printf("  repeated reads in %s, per translated text:\n",
                i == 0 ? "outside the phases" : std::string(PHASES[i]).c_str());
    bench::print_members_per_item(c.repeated, per_text, 8);
  }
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
    {
      // Repeats are counted within one document's phases.
      std::lock_guard lock(by_phase.mutex);
      by_phase.seen.clear();
    }
    members_before = members;
    calls_before = calls;
    cost_before = cost;
  };
  k.calls().reset();
  by_phase.instance = &k;
  k.calls().set_trace(trace_call);
  phase::set_observer(change_phase);
  clock.emplace();
  const auto batch = translation::translate_drawings(analysis, project, dictionary, options);
  const bench::Cost batch_cost = clock->stop();
  phase::set_observer(nullptr);
  k.calls().set_trace({});
  Share whole;
  whole.name = "translation of the sample project (" + std::to_string(batch.files.size()) + " documents)";
  whole.cost = batch_cost;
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
  std::printf(
      "  round trips: %lld calls, %lld name lookups, %lld releases: %lld, %.1f per translated text\n",
      static_cast<long long>(k.calls().object_total()), static_cast<long long>(k.calls().lookups()),
      static_cast<long long>(k.calls().releases()), static_cast<long long>(k.calls().round_trips()),
      static_cast<double>(k.calls().round_trips()) / static_cast<double>(std::max<std::int64_t>(whole.texts, 1)));
  print_by_phase(static_cast<std::int64_t>(batch.files.size()), whole.texts);

  // The CPU per call again, untraced, over five runs of the batch on fresh
  // copies of the project (the analysis stays valid: the same bytes at the same paths).
  options.file_completed = {};
  std::int64_t runs_calls = 0;
  const bench::Runs ours = bench::repeated([&] {
    fs::remove_all(project);
    fs::copy(fs::path(VERLINDE_SOURCE_DIR) / "examples" / "sample-project", project, fs::copy_options::recursive);
    k.calls().reset();
    const bench::CostClock run_clock;
    const auto run = translation::translate_drawings(analysis, project, dictionary, options);
    const bench::Cost cost = run_clock.stop();
    runs_calls = k.calls().object_total();
    if (run.failed_count() > 0)
      std::printf("  (a timed run had %lld failed documents)\n", static_cast<long long>(run.failed_count()));
    return cost.ours(clock_outside_us) / static_cast<double>(std::max<std::int64_t>(runs_calls, 1));
  });
  std::printf(
      "\nour CPU per call, translation of the sample project (%lld calls a run, %d runs): median %.2f µs "
      "(min %.2f, max %.2f) = %.1f bare gets; goal <= 1.0 µs: %s\n",
      static_cast<long long>(runs_calls), bench::RUNS, ours.median, ours.min, ours.max, ours.median / bare,
      bench::verdict(ours.median <= 1.0));

  server.reset();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
