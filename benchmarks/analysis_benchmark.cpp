// Analyses the sample project's drawings on the simulated KOMPAS-3D: the
// automation calls per extracted text, and our time per call against the time
// of a bare simulator call measured in the same run; then the growth of the
// extraction path with the size of a drawing (250, 500 and 1,000 free texts).
// Every case is the median of five runs.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "analysis/analysis_service/analysis_service.hpp"
#include "platform/com/com_runtime.hpp"
#include "platform/kompas_sim/builder.hpp"
#include "platform/kompas_sim/drawing_objects_builder.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/kompas_sim/sim_runtime.hpp"
#include "runs.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int BARE_CALLS = 20000;
// Time per text, 1,000 against 250 texts: the extraction's work is linear in a drawing's texts.
constexpr double GOAL_FLAT_GROWTH = 1.15;

// The time of one bare property read through the bridge, on this thread (ms).
double bare_call_ms() {
  com::ComRuntime& runtime = kompas_sim::sim_runtime();
  runtime.initialise();
  com::Dispatch kompas = runtime.attach("KOMPAS.Application.5");
  com::Dispatch application = kompas.call("ksGetApplication7", {}).as_dispatch();
  const bench::Runs total = bench::timed([&] {
    for (int i = 0; i < BARE_CALLS; ++i) application.get("Visible");
  });
  application = {};
  kompas = {};
  runtime.release();
  return total.median * 1000.0 / BARE_CALLS;
}

// A drawing of `count` free texts of two lines each in one view.
fs::path texts_drawing(const fs::path& folder, int count) {
  kompas_sim::DrawingObjectsBuilder drawing;
  drawing.view(1, {{"X", 100.0}, {"Y", 100.0}});
  for (int i = 0; i < count; ++i) {
    kompas_sim::TextBuilder text;
    text.lit("Обработать поверхность " + std::to_string(i)).line().lit("Острые кромки притупить");
    drawing.text(text, {{"X", 10.0 + i % 50}, {"Y", 10.0 + i / 50}});
  }
  const fs::path path = folder / ("texts_" + std::to_string(count) + ".cdw");
  drawing.save(path);
  return path;
}

struct Analysed {
  bench::Runs time;
  std::size_t texts = 0;
  std::int64_t calls = 0;
  bool ready = true;
};

// The analysis of `drawings`, five times; the texts and calls of one run.
Analysed analyse(const std::vector<std::string>& drawings, kompas_sim::Instance& k) {
  analysis::AnalysisOptions options;
  options.drawing_style_mappings = analysis::StyleTargetMap{{1, 2}, {3, 4}};
  Analysed out;
  out.time = bench::repeated([&] {
    k.calls().reset();
    analysis::AnalysisResult result;
    const auto start = std::chrono::steady_clock::now();
    result = analysis::KompasAnalysisService().analyze(drawings, options);
    const double seconds = bench::seconds_since(start);
    out.calls = k.calls().object_total();
    out.texts = 0;
    for (const auto& file : result.files) {
      if (!file.translation_ready()) {
        std::fprintf(stderr, "%s: %s\n", file.file_path.c_str(), file.errors.empty() ? "" : file.errors[0].c_str());
        out.ready = false;
      }
      out.texts += file.translation_items.size();
    }
    return seconds;
  });
  return out;
}

}  // namespace

int main() {
  std::random_device rd;
  const fs::path folder = fs::temp_directory_path() / ("verlinde-bench-" + std::to_string(rd()));
  fs::copy(fs::path(VERLINDE_SOURCE_DIR) / "examples" / "sample-project", folder, fs::copy_options::recursive);
  const std::vector<std::string> drawings = {(folder / "Редуктор цилиндрический СБ.cdw").string(),
                                             (folder / "Детали" / "Вал выходной.cdw").string()};
  auto& server = kompas_sim::Server::instance();
  server.reset();
  kompas_sim::Instance& k = server.start_running({.visible = true});

  const Analysed sample = analyse(drawings, k);
  std::vector<std::pair<int, Analysed>> sizes;
  for (const int count : {250, 500, 1000})
    sizes.emplace_back(count, analyse({texts_drawing(folder, count).string()}, k));
  const double bare_ms = bare_call_ms();
  server.reset();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  bool ready = sample.ready;
  for (const auto& [count, size] : sizes) ready = ready && size.ready;
  if (!ready) return 1;

  const double per_call_ms = sample.time.median * 1000.0 / static_cast<double>(sample.calls);
  std::printf("analysis of the sample drawings: %zu extracted texts, %lld automation calls; %s\n", sample.texts,
              static_cast<long long>(sample.calls), sample.time.text().c_str());
  std::printf("  automation calls per extracted text: %.1f\n",
              static_cast<double>(sample.calls) / static_cast<double>(sample.texts));
  std::printf("  time per automation call (median): %.4f ms, %.1f x a bare simulator call (%.5f ms)\n", per_call_ms,
              per_call_ms / bare_ms, bare_ms);
  std::printf("extraction path by the size of a drawing:\n");
  for (const auto& [count, size] : sizes)
    std::printf("  %4d free texts: %zu texts, %.1f calls per text; %s; %.3f ms per text\n", count, size.texts,
                static_cast<double>(size.calls) / static_cast<double>(size.texts), size.time.text().c_str(),
                size.time.median * 1000.0 / static_cast<double>(size.texts));
  const auto per_text = [](const Analysed& size) { return size.time.median / static_cast<double>(size.texts); };
  for (std::size_t i = 1; i < sizes.size(); ++i)
    std::printf("  %d -> %d texts: time per text x%.3f\n", sizes[i - 1].first, sizes[i].first,
                per_text(sizes[i].second) / per_text(sizes[i - 1].second));
  const double growth = per_text(sizes.back().second) / per_text(sizes.front().second);
  std::printf("  time per text, 1,000 against 250 texts (medians): x%.3f; goal flat, <= x%.2f: %s\n", growth,
              GOAL_FLAT_GROWTH, bench::verdict(growth <= GOAL_FLAT_GROWTH));
  return 0;
}
