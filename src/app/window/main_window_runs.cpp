// The main window's run protocol: the one background run, its pause and
// resume, and stopping it for a close or a project switch.
#include <QTimer>

#include "analysis/sessions/analysis_session_store.hpp"
#include "app/window/internal.hpp"
#include "app/window/main_window.hpp"

namespace app {

namespace {

using window_internal::qtext;
using window_internal::run_category;

}  // namespace

// Analysis is asked first, so it would be the one returned if both threads ran. A worker pointer
// that is set while its thread is not running counts as no run. The ActiveRun holds a plain
// pointer to a worker the window owns, so use it within the current handler and do not keep it.
std::optional<ActiveRun> MainWindow::_active_pausable_worker() const {
  if (analysis_worker && analysis_worker->isRunning()) return ActiveRun{"analysis", analysis_worker};
  if (translation_worker && translation_worker->isRunning()) return ActiveRun{"translation", translation_worker};
  return std::nullopt;
}

// release() gives up the unique_ptr and setParent(this) makes the window the owner, until
// analysis_thread_finished() schedules the deletion. The connections are made before start(), so a
// signal sent early in the run still finds its handler.
void MainWindow::start_analysis_run(std::unique_ptr<AnalysisWorker> worker, bool session_resumed) {
  analysis_worker = worker.release();
  analysis_worker->setParent(this);
  // Set before the thread starts, because mark_run_session() and analysis_failed() need the id to
  // know which stored session to write to.
  active_analysis_session_id = analysis_worker->session_id();
  _analysis_session_resumed = session_resumed;
  // The run control connects what it handles itself (file results, the
  // completion) before it hands the worker in; these belong to the window.
  connect(analysis_worker, &AnalysisWorker::progress_changed, this,
          [this](int completed, int total, const QString& file_name) {
            guarded("Анализ", [&] { analysis_progress_changed(completed, total, file_name); });
          });
  connect(analysis_worker, &PausableWorker::pause_state_changed, this,
          [this](bool paused) { guarded("Анализ", [&] { analysis_pause_state_changed(paused); }); });
  connect(analysis_worker, &AnalysisWorker::failed, this,
          [this](const QString& message) { guarded("Анализ", [&] { analysis_failed(message); }); });
  // The thread's own finished signal drives the cleanup, so the worker is released after a failure
  // or a stop as well as after a success.
  connect(analysis_worker, &QThread::finished, this,
          [this] { guarded("Анализ", [this] { analysis_thread_finished(); }); });
  analysis_state = "loading";
  toolbar->set_busy(true, current_project_id.has_value(), false, "analysis");
  analysis_worker->start();
  update_dashboard();
}

// A kind other than "translation" is read as analysis, here and in run_state() and run_progress().
// An empty id means that there is no session to write to.
const std::string& MainWindow::run_session_id(const ActiveRun& run) const {
  return run.kind == "translation" ? active_translation_session_id : active_analysis_session_id;
}

// Returns a reference, so that toggle_operation_pause() can assign the state of whichever run is
// active.
std::string& MainWindow::run_state(const ActiveRun& run) {
  return run.kind == "translation" ? translation_state : analysis_state;
}

int MainWindow::run_progress(const ActiveRun& run) const {
  return run.kind == "translation" ? translation_progress : analysis_progress;
}

// Writes the state to the session of the given run and does nothing for an empty session id. A
// failed write becomes a log warning, so callers can go on to change the window's state.
void MainWindow::mark_run_session(const ActiveRun& run, const std::string& state) {
  const std::string& session_id = run_session_id(run);
  if (session_id.empty()) return;
  try {
    std::optional<std::filesystem::path> database;
    // An analysis worker may name its own session database, and that one goes before the window's.
    // With such a path the state is stored even when the window's database is in memory.
    if (run.kind == "analysis" && analysis_worker && analysis_worker->session_database_path())
      database = analysis_worker->session_database_path();
    else if (!db->in_memory())
      database = os::path_from_text(db->path());
    if (!database) return;  // an in-memory database keeps no sessions
    // The kind picks the store just as it picked the id in run_session_id(); the two must agree,
    // or an id would be looked up in the wrong store.
    if (run.kind == "translation")
      translation::TranslationSessionStore(*database).set_session_state(session_id, state);
    else
      analysis::AnalysisSessionStore(*database).set_session_state(session_id, state);
  } catch (...) {
    // The run pauses, resumes or stops as asked; only its stored state lags behind.
    add_log("Предупреждение", run_category(run.kind),
            "Не удалось записать состояние сессии «" + state + "»: " + failure_message(std::current_exception()));
  }
}

// One control both pauses and resumes. The choice follows pause_requested(), not the pause being
// reached, so a second click while the current document is still being finished withdraws the
// request.
void MainWindow::toggle_operation_pause() {
  auto run = _active_pausable_worker();
  if (!run) return;
  std::string category = run_category(run->kind);
  if (run->worker->pause_requested()) {
    run->worker->resume();
    toolbar->set_pause_state(false, false);
    // The state to return to is taken from the progress: 0 gives "loading", 35 gives "running".
    run_state(*run) = run_progress(*run) > 0 ? "running" : "loading";
    mark_run_session(*run, "running");
    project_page->header->subtitle->setText(qtext(category + " продолжается со следующего документа"));
    add_log("Информация", category, "Обработка продолжена.");
  } else {
    run->worker->request_pause();
    toolbar->set_pause_state(true, false);
    // "pausing" lasts until the worker reaches its checkpoint. The session is not marked here;
    // analysis_pause_state_changed() or its translation counterpart stores "paused" once the pause
    // has really begun.
    run_state(*run) = "pausing";
    project_page->header->subtitle->setText("Пауза запрошена — завершается текущий документ");
    add_log("Информация", category, "Пауза запрошена. Текущий документ будет завершён и закрыт.");
  }
  update_dashboard();
}

void MainWindow::analysis_pause_state_changed(bool paused) {
  ActiveRun run{"analysis", analysis_worker};
  if (!analysis_worker) return;
  if (paused) {
    mark_run_session(run, "paused");
    analysis_state = "paused";
    toolbar->set_pause_state(true, true);
    project_page->header->subtitle->setText("Анализ приостановлен перед следующим документом");
    add_log("Информация", "Анализ", "Анализ приостановлен после завершения текущего документа.");
  } else {
    // After a stop request, leaving the pause is not a resume. Going on would overwrite the
    // "paused" that request_stop_for_close() stored with "running".
    if (analysis_worker->stop_requested()) return;
    mark_run_session(run, "running");
    analysis_state = analysis_progress > 0 ? "running" : "loading";
    toolbar->set_pause_state(false, false);
  }
  update_dashboard();
}

void MainWindow::analysis_progress_changed(int completed, int total, const QString& file_name) {
  if (!analysis_worker) return;
  // Pending means requested but not yet reached. Progress that arrives from the document being
  // finished must not turn "pausing" back into "running".
  bool pause_pending = analysis_worker->pause_requested() && !analysis_worker->paused_at_checkpoint();
  const QString pause_subtitle = QStringLiteral("Пауза запрошена — завершается текущий документ");
  if (completed > 0 && total > 0) {
    // The lower bound of 1 keeps a run with a finished document apart from one still loading: 1 of
    // 250 gives 0 in integer division and is raised to 1. The resume code relies on this when it
    // tests for progress above 0.
    analysis_progress = std::clamp(completed * 100 / total, 1, 100);
    analysis_state = pause_pending ? "pausing" : "running";
    project_page->header->subtitle->setText(
        pause_pending ? pause_subtitle
                      : QStringLiteral("Анализ: %1 · %2 из %3").arg(file_name).arg(completed).arg(total));
  } else {
    // Reached when no document is finished or the total is 0, which also keeps the division above
    // from dividing by zero.
    analysis_progress = 0;
    analysis_state = pause_pending ? "pausing" : "loading";
    project_page->header->subtitle->setText(pause_pending ? pause_subtitle
                                                          : QStringLiteral("Анализ: загрузка %1").arg(file_name));
  }
  update_dashboard();
}

void MainWindow::analysis_failed(const QString& message) {
  if (!active_analysis_session_id.empty()) {
    try {
      std::optional<std::filesystem::path> database;
      // Same choice of database as in mark_run_session(), written out here because the failure
      // message is stored together with the state.
      if (analysis_worker && analysis_worker->session_database_path())
        database = analysis_worker->session_database_path();
      else if (!db->in_memory())
        database = os::path_from_text(db->path());
      if (database)
        analysis::AnalysisSessionStore(*database).set_session_state(active_analysis_session_id, "failed",
                                                                    message.toStdString());
    } catch (const std::exception& error) {
      // The failure below is what the user must see; the session's stored state only lags behind.
      add_log("Предупреждение", "Анализ",
              std::string("Не удалось записать состояние сессии «failed»: ") + error.what());
    }
    // A failed run's session is not the window's any more; the next run chooses its own.
    active_analysis_session_id.clear();
  }
  analysis_progress = 0;
  // The translation is reset along with the analysis: with analyzed set to false and the translate
  // button disabled, no earlier translation state may stay on show.
  translation_progress = 0;
  analysis_state = "failed";
  translation_state = "idle";
  analyzed = false;
  toolbar->set_busy(false, current_project_id.has_value(), false);
  toolbar->translate_button->setEnabled(false);
  project_page->header->subtitle->setText("Состояние выбранной рабочей папки");
  add_log("Ошибка", "Анализ", message.toStdString());
  update_dashboard();
  navigate("log");
}

// Ends every analysis run, after the completion or failure handler has had its say. The order
// matters: the worker is let go first, so that _finish_pending_close() and a project load find the
// window without this run.
void MainWindow::analysis_thread_finished() {
  if (analysis_worker) {
    // deleteLater() leaves the deletion to the event loop, since this code answers a signal of
    // that same object. The pointer is cleared at once, so handlers that test it return early.
    analysis_worker->deleteLater();
    analysis_worker = nullptr;
  }
  analysis_current_files.clear();
  analysis_updated_files.clear();
  analysis_removed_files.clear();
  active_analysis_session_id.clear();  // the run is over, whatever ended it
  // A waiting close goes before a waiting project switch: the project is loaded only if no close
  // is pending.
  if (!_finish_pending_close()) _load_pending_project();
}

// The result tells whether a close is waiting, not whether the window has closed. If the other
// worker still runs, the flag stays set and the end of that run calls this again.
bool MainWindow::_finish_pending_close() {
  if (!_close_when_worker_finishes) return false;
  if (_active_pausable_worker()) return true;
  _close_when_worker_finishes = false;
  // close() is queued, so the finish handler that led here returns before the window starts to
  // close.
  QTimer::singleShot(0, this, [this] { close(); });
  return true;
}

void MainWindow::_load_pending_project() {
  // The path is taken out before load_project() runs, so one request is loaded once, even if the
  // load throws or comes back to this method.
  auto pending = std::exchange(_pending_project_path, std::nullopt);
  if (pending) load_project(*pending);
}

// Closes nothing itself. It sets the flag and asks the worker to stop; when the thread ends, its
// finish handler closes the window through _finish_pending_close(). The flag is set before
// request_stop(), so the end of the run cannot miss it. Without a run nothing is changed.
void MainWindow::request_stop_for_close() {
  auto run = _active_pausable_worker();
  if (!run) return;
  std::string category = run_category(run->kind);
  _close_when_worker_finishes = true;
  // The close replaces a project switch that was waiting for the same run to end.
  _pending_project_path.reset();
  run->worker->request_stop();
  toolbar->project_button->setEnabled(false);
  toolbar->pause_button->setEnabled(false);
  mark_run_session(*run, "paused");
  project_page->header->subtitle->setText(qtext(category + " останавливается перед закрытием программы"));
  add_log("Информация", category,
          "Запрошено закрытие программы. Текущий документ будет завершён в безопасной точке, после чего окно "
          "закроется.");
}

}  // namespace app
