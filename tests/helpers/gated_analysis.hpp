#pragma once

// An analysis service whose documents wait at a gate that the test opens one
// document at a time, so that a test acts "while document N runs".

#include <QCoreApplication>
#include <QElapsedTimer>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "analysis/records/analysis_records.hpp"
#include "app/workers/analysis_service.hpp"
#include "platform/os/path_rules.hpp"

namespace test_helpers {

class Gate {
 public:
  // Lets documents up to `position` (1-based) finish.
  void allow(int position) {
    std::lock_guard lock(mutex_);
    if (position > permits_) permits_ = position;
    changed_.notify_all();
  }
  void open_all() { allow(1 << 30); }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  void pass(int position) {
    std::unique_lock lock(mutex_);
    entered_ = position;
    changed_.wait(lock, [&] { return permits_ >= position; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int permits_ = 0;
  int entered_ = 0;
};

class GatedAnalysisService : public app::AnalysisService {
 public:
  explicit GatedAnalysisService(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

  analysis::AnalysisResult analyze(const app::AnalysisRunRequest& request,
                                   const app::AnalysisRunCallbacks& callbacks) override {
    analysis::AnalysisResult result;
    int total = static_cast<int>(request.files.size());
    for (int index = 0; index < total; ++index) {
      const std::string& path = request.files[index];
      callbacks.pause_checkpoint();
      callbacks.progress(index, total, os::path_text(os::path_from_text(path).filename()));
      callbacks.file_started(path, index + 1, total);
      gate_->pass(index + 1);
      analysis::FileAnalysis file;
      file.file_path = path;
      file.document_type = analysis::document_type_for_path(path);
      file.coverage_complete = true;
      callbacks.file_completed(file, index + 1, total);
      callbacks.progress(index + 1, total, os::path_text(os::path_from_text(path).filename()));
      result.files.push_back(file);
    }
    return result;
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// Pumps the event loop until `done` holds or the time is up; whether it held.
inline bool wait_until(const std::function<bool()>& done, int milliseconds = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > milliseconds) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

}  // namespace test_helpers
