#include "app/workers/analysis_service.hpp"

#include <mutex>
#include <utility>

#include "corvane/errors.hpp"

namespace app {

namespace {

// Until the KOMPAS-3D analysis service is linked in, a run fails with a clear message.
class UnavailableAnalysisService : public AnalysisService {
 public:
  analysis::AnalysisResult analyze(const AnalysisRunRequest&, const AnalysisRunCallbacks&) override {
    throw corvane::RuntimeError("Сервис анализа KOMPAS-3D недоступен в этой сборке.");
  }
};

AnalysisServiceFactory default_factory() {
  return [] { return std::make_unique<UnavailableAnalysisService>(); };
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
  current_factory() = factory ? std::move(factory) : default_factory();
  return previous;
}

}  // namespace app
