/*
 * Lets another thread pause, resume or stop a worker through atomic flags, which the worker reads
 * in pause_checkpoint, polling every 50 ms while paused.
 */
#include "app/workers/pausable_worker.hpp"

#include <QEventLoop>
#include <QTimer>

#include "corvane/errors.hpp"

namespace app {

namespace {

constexpr int POLL_INTERVAL_MS = 50;

// Sleeps one polling interval while the thread's event loop keeps running.
void wait_one_interval() {
  QEventLoop loop;
  QTimer::singleShot(POLL_INTERVAL_MS, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

PausableWorker::PausableWorker(QObject* parent) : QThread(parent) {}

void PausableWorker::request_pause() { resume_event_.store(false); }

void PausableWorker::resume() { resume_event_.store(true); }

void PausableWorker::request_stop() {
  // The stop flag must be set before the resume flag: a worker woken by the second one then finds
  // the first at its closing check and throws instead of carrying on.
  stop_event_.store(true);
  resume_event_.store(true);
}

void PausableWorker::pause_checkpoint() {
  if (stop_event_.load()) throw corvane::OperationStopped();
  if (resume_event_.load()) return;
  paused_at_checkpoint_.store(true);
  emit pause_state_changed(true);
  while (!resume_event_.load()) wait_one_interval();
  paused_at_checkpoint_.store(false);
  emit pause_state_changed(false);
  if (stop_event_.load()) throw corvane::OperationStopped();
}

}  // namespace app
