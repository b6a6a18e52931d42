// The cost of the read path on the simulated KOMPAS-3D: automation calls per
// extracted item (by member), the CPU per call against a bare simulator get
// measured in the same run (the whole process's, and ours: the whole less the
// simulator's time inside its answers, which real COM spends in KOMPAS; that
// time is taken by a wall clock, so run it on a quiet machine),
// and the growth from one drawing size to the next,
// for the fixture drawings, built drawings of free texts and of a table, and
// the sample project's analysis. Prints the goals beside the figures.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "analysis/analysis_service/analysis_service.hpp"
#include "call_cost.hpp"
#include "gateway/kompas_gateway.hpp"
#include "platform/com/com_runtime.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/kompas_sim/sim_runtime.hpp"
#include "runs.hpp"

namespace {

namespace fs = std::filesystem;
using Plain = gateway::Plain;

constexpr double GOAL_CALLS_PER_TEXT = 120;
constexpr double GOAL_CALLS_PER_CELL = 40;
constexpr double GOAL_CPU_PER_CALL_US = 1.0;
constexpr double GOAL_BARE_GETS_PER_CALL = 4.0;
constexpr double GOAL_FLAT_GROWTH = 1.15;  // time per text, 5,000 against 1,000 texts

using bench::bare_get_us;
using bench::ByMember;
using bench::calls_by_member;

struct Measure {
  std::string name;
  std::int64_t items = 0;
  std::int64_t calls = 0;
  bench::Cost cost;  // µs
  ByMember members;
  std::map<std::string, std::int64_t> kinds;
};

// What timing one simulator answer costs outside it, measured at the start.
double clock_outside_us = 0;

double ours_of(const Measure& m) { return m.cost.ours(clock_outside_us); }

void print_measure(const Measure& m, double bare, int top = 12) {
  const double items = static_cast<double>(std::max<std::int64_t>(m.items, 1));
  const double calls = static_cast<double>(std::max<std::int64_t>(m.calls, 1));
  const double per_call = m.cost.cpu / calls, ours = ours_of(m) / calls;
  std::printf(
      "%s: %lld items, %lld calls, %.1f calls per item; CPU per call %.2f µs = %.1f bare gets (ours and the "
      "simulator's), ours %.2f µs = %.1f bare gets\n",
      m.name.c_str(), static_cast<long long>(m.items), static_cast<long long>(m.calls),
      static_cast<double>(m.calls) / items, per_call, per_call / bare, ours, ours / bare);
  std::string kinds;
  for (const auto& [kind, count] : m.kinds) kinds += " " + kind + "=" + std::to_string(count);
  std::printf("  items:%s\n", kinds.c_str());
  bench::print_members_per_item(m.members, items, top);
}

gateway::SettingsMap settings(const fs::path& folder) {
  return {{"KOMPAS_API_ARTIFACTS_DIR", folder.string()}, {"KOMPAS_API_ALLOW_LAUNCH", "0"}};
}

// One gateway operation on a document opened read-only as analysis opens it:
// the calls and the time of the operation alone (its answer is freed after the
// clock stops: that is the caller's work, done whenever it is done with it).
template <typename Operation>
Measure measure(const std::string& name, const fs::path& path, const fs::path& folder, kompas_sim::Instance& k,
                Operation&& operation) {
  gateway::KompasGateway gw(settings(folder));
  gw.open();
  auto opened = gw.call("document_open", Plain{{"path", path.string()}, {"mode", "read"}});
  const std::string id = opened["document_id"];
  Measure m;
  m.name = name;
  k.calls().reset();
  const bench::CostClock clock;
  Plain answer = operation(gw, id, m);
  m.cost = clock.stop();
  answer = nullptr;
  m.calls = k.calls().object_total();
  m.members = calls_by_member(k);
  gw.call("document_close", Plain{{"document_id", id}, {"keepConnected", true}});
  gw.close();
  return m;
}

// The text extraction, as analysis runs it; its items are the extracted ones.
Measure extract(const std::string& name, const fs::path& path, const fs::path& folder, kompas_sim::Instance& k) {
  return measure(name, path, folder, k, [&](gateway::KompasGateway& gw, const std::string& id, Measure& m) {
    Plain result = gw.call("kompas_extract_text_items", Plain{{"document_id", id}});
    m.items = result["item_count"].get<std::int64_t>();
    for (const auto& [kind, count] : result["category_counts"].items()) m.kinds[kind] = count.get<std::int64_t>();
    if (result["coverage_complete"] != true) std::printf("  (%s: coverage incomplete)\n", name.c_str());
    return result;
  });
}

// The free-text inspection of every text (the extraction stops at 1,000).
Measure inspect_texts(const std::string& name, const fs::path& path, const fs::path& folder, kompas_sim::Instance& k) {
  return measure(name, path, folder, k, [&](gateway::KompasGateway& gw, const std::string&, Measure& m) {
    Plain result = gw.call("inspect_drawing_texts", Plain{{"documentScope", "owned"}, {"maxObjects", 5000}});
    m.items = static_cast<std::int64_t>(result["free_texts"].size());
    m.kinds["drawing_text"] = m.items;
    return result;
  });
}

// A drawing of `count` free texts of three lines each in one view.
fs::path texts_drawing(const fs::path& folder, int count) {
  kompas_sim::DrawingObjectsBuilder drawing;
  drawing.view(1, {{"X", 100.0}, {"Y", 100.0}});
  for (int i = 0; i < count; ++i) {
    kompas_sim::TextBuilder text;
    text.lit("Обработать поверхность " + std::to_string(i))
        .line()
        .lit("Острые кромки притупить")
        .line()
        .lit("Покрытие по ГОСТ 9.306-85");
    drawing.text(text, {{"X", 10.0 + i % 50}, {"Y", 10.0 + i / 50}});
  }
  const fs::path path = folder / ("texts_" + std::to_string(count) + ".cdw");
  drawing.save(path);
  return path;
}

// A drawing of one table of rows x columns cells of one line each.
fs::path table_drawing(const fs::path& folder, int rows, int columns) {
  kompas_sim::DrawingObjectsBuilder drawing;
  drawing.view(1, {{"X", 100.0}, {"Y", 100.0}});
  drawing.table(rows, columns, {{"X", 10.0}, {"Y", 10.0}});
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      kompas_sim::TextBuilder text;
      text.lit("Ячейка " + std::to_string(r) + "-" + std::to_string(c));
      drawing.cell(r, c, text);
    }
  }
  const fs::path path = folder / "table.cdw";
  drawing.save(path);
  return path;
}

Measure analysis_of_sample(const fs::path& folder, kompas_sim::Instance& k) {
  const fs::path project = folder / "sample-project";
  fs::remove_all(project);  // a fresh copy for every run
  fs::copy(fs::path(VERLINDE_SOURCE_DIR) / "examples" / "sample-project", project, fs::copy_options::recursive);
  const std::vector<std::string> files = {(project / "Редуктор цилиндрический СБ.cdw").string(),
                                          (project / "Детали" / "Вал выходной.cdw").string(),
                                          (project / "Редуктор цилиндрический.spw").string()};
  analysis::AnalysisOptions options;
  options.drawing_style_mappings = analysis::StyleTargetMap{{1, 2}, {3, 4}};
  options.spec_style_mappings = analysis::StyleTargetMap{{1, 2}};
  Measure m;
  m.name = "analysis of the sample project (3 documents, per translation item)";
  k.calls().reset();
  const bench::CostClock clock;
  const auto result = analysis::KompasAnalysisService().analyze(files, options);
  m.cost = clock.stop();
  m.calls = k.calls().object_total();
  m.members = calls_by_member(k);
  for (const auto& file : result.files) {
    if (!file.translation_ready()) std::printf("  (%s: not complete)\n", file.file_path.c_str());
    m.items += static_cast<std::int64_t>(file.translation_items.size());
    m.kinds[file.document_type] += static_cast<std::int64_t>(file.translation_items.size());
  }
  return m;
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

int main() {
  std::random_device rd;
  const fs::path folder = fs::temp_directory_path() / ("verlinde-cost-" + std::to_string(rd()));
  fs::create_directories(folder);
  auto& server = kompas_sim::Server::instance();
  server.reset();
  kompas_sim::Instance& k = server.start_running({.visible = true});

  const double bare = bare_get_us();
  clock_outside_us = bench::clock_cost_us();
  std::printf("baseline: a bare simulator get costs %.3f µs of CPU; timing an answer costs %.3f µs outside it\n\n",
              bare, clock_outside_us);

  std::vector<Measure> all;
  for (const char* fixture : {"annotations.cdw", "drawing_texts.cdw", "two_sheets.cdw"}) {
    const fs::path path = folder / fixture;
    fs::copy_file(fs::path(VERLINDE_SOURCE_DIR) / "tests" / "fixtures" / "kompas_sim" / fixture, path);
    all.push_back(extract(std::string("fixture ") + fixture, path, folder, k));
    print_measure(all.back(), bare);
  }
  std::printf("\n");

  std::vector<std::pair<int, Measure>> sizes, inspected;
  for (int count : {10, 100, 1000, 5000}) {
    const fs::path path = texts_drawing(folder, count);
    if (count <= 1000) {
      sizes.emplace_back(
          count, extract("extraction of " + std::to_string(count) + " free texts of three lines", path, folder, k));
      print_measure(sizes.back().second, bare, count == 1000 ? 45 : 6);
    }
    inspected.emplace_back(count,
                           inspect_texts("inspection of " + std::to_string(count) + " free texts", path, folder, k));
    print_measure(inspected.back().second, bare, 0);
  }
  std::printf("growth from one size to the next (per text, the inspection of every text):\n");
  for (std::size_t i = 1; i < inspected.size(); ++i) {
    const auto& [n0, a] = inspected[i - 1];
    const auto& [n1, b] = inspected[i];
    std::printf("  %d -> %d texts: calls per text x%.3f, CPU per text x%.3f (ours x%.3f)\n", n0, n1,
                (static_cast<double>(b.calls) / n1) / (static_cast<double>(a.calls) / n0),
                (b.cost.cpu / n1) / (a.cost.cpu / n0), (ours_of(b) / n1) / (ours_of(a) / n0));
  }
  std::printf("\n");

  Measure table = extract("table of 100 x 20 cells", table_drawing(folder, 100, 20), folder, k);
  print_measure(table, bare, 30);
  std::printf("\n");

  Measure sample = analysis_of_sample(folder, k);
  print_measure(sample, bare);
  std::printf("\n");

  // The per-text and per-cell figures leave out the drawing's fixed part
  // (sheets, stamp, views): the difference between two sizes.
  const auto& [n_small, small] = sizes[1];
  const auto& [n_large, large] = sizes[2];
  const double per_text = static_cast<double>(large.calls - small.calls) / (n_large - n_small);
  const double per_cell = (static_cast<double>(table.calls - sizes[0].second.calls) + 10.0 * per_text) / 2000.0;
  // The CPU goals are judged on the median of five runs of their case: one run
  // moves by a third on a loaded machine. The calls are exact in any run.
  const bench::Runs extraction_ours = bench::repeated([&] {
    const Measure m = extract("extraction of 1000 free texts", folder / "texts_1000.cdw", folder, k);
    return ours_of(m) / static_cast<double>(std::max<std::int64_t>(m.calls, 1));
  });
  const bench::Runs sample_ours = bench::repeated([&] {
    const Measure m = analysis_of_sample(folder, k);
    return ours_of(m) / static_cast<double>(std::max<std::int64_t>(m.calls, 1));
  });
  constexpr double n_thousand = 1000, n_five = 5000;
  const bench::Runs growth_runs = bench::repeated([&] {
    const Measure thousand = inspect_texts("inspection of 1000 free texts", folder / "texts_1000.cdw", folder, k);
    const Measure five = inspect_texts("inspection of 5000 free texts", folder / "texts_5000.cdw", folder, k);
    return (five.cost.cpu / n_five) / (thousand.cost.cpu / n_thousand);
  });
  const double per_call = extraction_ours.median;
  const double growth = growth_runs.median;
  std::printf("goals (calls: this run; CPU: medians of %d runs):\n", bench::RUNS);
  std::printf("  calls per three-line free text: %.1f (goal <= %.0f) %s\n", per_text, GOAL_CALLS_PER_TEXT,
              verdict(per_text <= GOAL_CALLS_PER_TEXT));
  std::printf("  calls per table cell: %.1f (goal <= %.0f) %s\n", per_cell, GOAL_CALLS_PER_CELL,
              verdict(per_cell <= GOAL_CALLS_PER_CELL));
  std::printf(
      "  our CPU per call (extraction of 1,000 texts): median %.2f µs (min %.2f, max %.2f; goal <= %.1f µs) %s\n",
      per_call, extraction_ours.min, extraction_ours.max, GOAL_CPU_PER_CALL_US,
      verdict(per_call <= GOAL_CPU_PER_CALL_US));
  std::printf(
      "  our CPU per call (analysis of the sample project): median %.2f µs (min %.2f, max %.2f; goal <= %.1f µs) "
      "%s\n",
      sample_ours.median, sample_ours.min, sample_ours.max, GOAL_CPU_PER_CALL_US,
      verdict(sample_ours.median <= GOAL_CPU_PER_CALL_US));
  std::printf("  our CPU per call in bare gets: %.1f (goal <= %.0f) %s\n", per_call / bare, GOAL_BARE_GETS_PER_CALL,
              verdict(per_call / bare <= GOAL_BARE_GETS_PER_CALL));
  std::printf(
      "  CPU per text, 5,000 against 1,000 texts: median x%.3f (min x%.3f, max x%.3f; goal flat, <= x%.2f) %s\n",
      growth, growth_runs.min, growth_runs.max, GOAL_FLAT_GROWTH, verdict(growth <= GOAL_FLAT_GROWTH));
  std::printf("  (the ratio to a real COM round trip: com_round_trip_benchmark under Wine)\n");
  if (const char* figures = std::getenv("VERLINDE_BENCH_FIGURES")) {
    if (std::FILE* out = std::fopen(figures, "a")) {
      std::fprintf(out, "our_cpu_per_call_us=%.4f\n", per_call);
      std::fclose(out);
    }
  }

  server.reset();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
