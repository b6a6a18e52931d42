#pragma once

// The background thread of one analysis or translation run. The window pauses,
// resumes and stops it through two thread-safe events; the run notices them
// only at its pause checkpoint, before each document.

#include <QThread>
#include <atomic>
#include <exception>
#include <string>

#include "corvane/errors.hpp"

namespace app {

// A run's failure as the window shows it: the message, or the type name where
// the failure has none to give.
using corvane::failure_message;

class PausableWorker : public QThread {
  Q_OBJECT

 public:
  explicit PausableWorker(QObject* parent = nullptr);

  // GUI-thread requests; any time, also before the thread runs or after it ended.
  void request_pause();
  void resume();
  // Also sets the resume event, so that a worker waiting at its checkpoint wakes up and stops.
  void request_stop();

  bool pause_requested() const { return !resume_event_.load(); }
  bool paused_at_checkpoint() const { return paused_at_checkpoint_.load(); }
  bool stop_requested() const { return stop_event_.load(); }

  // Worker thread, before each document: waits while a pause is requested,
  // throws corvane::OperationStopped once a stop is requested.
  void pause_checkpoint();

 signals:
  void pause_state_changed(bool paused);

 private:
  // Neither event is ever reset: a worker asked to stop stays stopped.
  std::atomic<bool> resume_event_{true};
  std::atomic<bool> stop_event_{false};
  std::atomic<bool> paused_at_checkpoint_{false};
};

}  // namespace app
