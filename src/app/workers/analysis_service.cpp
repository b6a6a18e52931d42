/*
 * Adapts a run request to the KOMPAS batch analysis and keeps the process-wide factory that makes
 * such adapters. An analyze call copies the tables, switches, term lists and callbacks into fresh
 * options, then runs a temporary service over the files and returns its result. The factory sits
 * in one static slot behind a mutex, and both reading and replacing it take that lock. A reader
 * gets a copy, so the factory itself runs outside the lock.
 */
#include "app/workers/analysis_service.hpp"

#include <mutex>
#include <utility>

#include "analysis/analysis_service/analysis_service.hpp"

namespace app {

namespace {

// The batch analysis over KOMPAS-3D: the run's tables, switches and term lists as the service's options.
class KompasAnalysis : public AnalysisService {
 public:
  analysis::AnalysisResult analyze(const AnalysisRunRequest& request, const AnalysisRunCallbacks& callbacks) override {
    analysis::AnalysisOptions options;
    options.drawing_style_mappings = request.drawing_style_mappings;
    options.spec_style_mappings = request.spec_style_mappings;
    options.drawing_layout = request.drawing_layout;
    options.spec_layout = request.spec_layout;
    options.technical_abbreviations = request.technical_abbreviations;
    options.technical_acronyms = request.technical_acronyms;
    options.rejected_technical_acronyms = request.rejected_technical_acronyms;
    options.project_root = request.project_path;
    options.progress = callbacks.progress;
    options.pause_checkpoint = callbacks.pause_checkpoint;
    options.file_started = callbacks.file_started;
    options.file_completed = callbacks.file_completed;
    return analysis::KompasAnalysisService().analyze(request.files, options);
  }
};

AnalysisServiceFactory default_factory() {
  return [] { return std::make_unique<KompasAnalysis>(); };
}

std::mutex& factory_mutex() {
  static std::mutex mutex;
  return mutex;
}

AnalysisServiceFactory& current_factory() {
  static AnalysisServiceFactory factory = default_factory();
  return factory;
}

}  // namespace

AnalysisServiceFactory analysis_service_factory() {
  std::lock_guard lock(factory_mutex());
  return current_factory();
}

AnalysisServiceFactory set_analysis_service_factory(AnalysisServiceFactory factory) {
  std::lock_guard lock(factory_mutex());
  AnalysisServiceFactory previous = std::move(current_factory());
  // The slot was just moved from, so both branches must assign it. Passing an empty function
  // stores default_factory() instead, which keeps the slot callable for the next worker.
  current_factory() = factory ? std::move(factory) : default_factory();
  return previous;
}

}  // namespace app
