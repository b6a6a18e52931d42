// Analyses the sample project's drawings on the simulated KOMPAS-3D: the
// automation calls per extracted text, and our time per call against the time
// of a bare simulator call measured in the same run.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "analysis/analysis_service/analysis_service.hpp"
#include "platform/com/com_runtime.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/kompas_sim/sim_runtime.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int ROUNDS = 5;
constexpr int BARE_CALLS = 20000;

template <typename Body>
double milliseconds(Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The time of one bare property read through the bridge, on this thread.
double bare_call_ms() {
  com::ComRuntime& runtime = kompas_sim::sim_runtime();
  runtime.initialise();
  com::Dispatch kompas = runtime.attach("KOMPAS.Application.5");
  com::Dispatch application = kompas.call("ksGetApplication7", {}).as_dispatch();
  const double total = milliseconds([&] {
    for (int i = 0; i < BARE_CALLS; ++i) application.get("Visible");
  });
  application = {};
  kompas = {};
  runtime.release();
  return total / BARE_CALLS;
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

  analysis::AnalysisOptions options;
  options.drawing_style_mappings = analysis::StyleTargetMap{{1, 2}, {3, 4}};
  std::size_t texts = 0;
  std::int64_t calls = 0;
  double analysis_ms = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    k.calls().reset();
    analysis::AnalysisResult result;
    analysis_ms += milliseconds([&] { result = analysis::KompasAnalysisService().analyze(drawings, options); });
    calls += k.calls().object_total();
    for (const auto& file : result.files) {
      if (!file.translation_ready()) {
        std::fprintf(stderr, "%s: %s\n", file.file_path.c_str(), file.errors.empty() ? "" : file.errors[0].c_str());
        return 1;
      }
      texts += file.translation_items.size();
    }
  }
  const double bare_ms = bare_call_ms();
  server.reset();
  std::error_code ignored;
  fs::remove_all(folder, ignored);

  const double per_text = static_cast<double>(calls) / static_cast<double>(texts);
  const double per_call_ms = analysis_ms / static_cast<double>(calls);
  std::printf("analysis of the sample drawings, %d rounds: %zu extracted texts, %lld automation calls\n", ROUNDS,
              texts / ROUNDS, static_cast<long long>(calls / ROUNDS));
  std::printf("  automation calls per extracted text: %.1f\n", per_text);
  std::printf("  time per automation call: %.4f ms, %.1f x a bare simulator call (%.5f ms)\n", per_call_ms,
              per_call_ms / bare_ms, bare_ms);
  return 0;
}
