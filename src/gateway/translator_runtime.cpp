/*
 * Builds the back-end around one COM worker and takes it down again. The parts live in a shared
 * `RuntimeParts`, and `TranslatorRuntime` exposes them by reference. COM release is sent to the
 * worker as a closure that shares ownership of the parts. `closed_`, guarded by `guard_`, lets
 * only the first closing call do the release; the destructor closes too if nobody has.
 */
#include "gateway/translator_runtime.hpp"

#include "corvane/log.hpp"
#include "corvane/swallow.hpp"

namespace gateway {

namespace {
constexpr std::string_view kLogger = "gateway.runtime";

corvane::com::KompasSessionOptions session_options(const corvane::Settings& settings,
                                                   corvane::safety::ControllerLock& lock) {
  corvane::com::KompasSessionOptions options;
  options.allow_launch = settings.allow_launch;
  options.visible_on_connect = settings.visible_on_connect;
  // Only the address is stored, so the lock must outlive the session; `RuntimeParts` ensures this
  // by declaring the lock first.
  options.controller_lock = &lock;
  return options;
}
}  // namespace

// Fields are built in the order the header declares them, whatever this list says. Moving `worker`
// below `session` there would hand the session an unbuilt worker.
RuntimeParts::RuntimeParts(const corvane::Settings& settings, ::com::ComRuntime& runtime)
    : controller_lock(settings.controller_lock_name),
      journal(settings.audit_log_path()),
      path_policy(settings.effective_write_roots()),
      worker(settings.com_poll_ms, runtime),
      session(worker, session_options(settings, controller_lock), runtime),
      documents(session, worker, path_policy, journal),
      drawing_content(session, worker, journal, documents),
      drawing_text(session, worker, journal, documents),
      stamp(session, worker, journal, documents, &path_policy),
      specifications(session, worker, journal, documents),
      text_extraction(documents, drawing_content, stamp) {}

void RuntimeParts::release_com_core() {
  // The typed plans go first; a failure there must not keep the lease.
  try {
    drawing_text.release_core();
  } catch (const std::exception& error) {
    corvane::log_debug(kLogger, std::string("Ошибка освобождения typed-планов: ") + error.what());
  }
  try {
    documents.release_core();
  } catch (...) {
    // The session is released even when the documents fail, and the caller still gets the document
    // error.
    session.release_core();
    throw;
  }
  session.release_core();
}

TranslatorRuntime::TranslatorRuntime(const corvane::Settings& settings, ::com::ComRuntime& runtime)
    : parts_(std::make_shared<RuntimeParts>(settings, runtime)),
      controller_lock(parts_->controller_lock),
      journal(parts_->journal),
      path_policy(parts_->path_policy),
      worker(parts_->worker),
      session(parts_->session),
      documents(parts_->documents),
      drawing_content(parts_->drawing_content),
      drawing_text(parts_->drawing_text),
      stamp(parts_->stamp),
      specifications(parts_->specifications),
      text_extraction(parts_->text_extraction) {}

TranslatorRuntime::~TranslatorRuntime() { close_sync(); }

bool TranslatorRuntime::closed() const {
  std::lock_guard lock(guard_);
  return closed_;
}

bool TranslatorRuntime::disconnect_if_idle() {
  if (closed()) return false;
  // The ownership test and the release run as one worker task, so no other worker task can come
  // between them.
  return worker.invoke([parts = parts_] {
    if (parts->documents.owned_state_core().document_id) return false;
    if (parts->session.is_connected() || parts->controller_lock.is_owned()) {
      parts->release_com_core();
      return true;
    }
    return false;
  });
}

void TranslatorRuntime::aclose() {
  {
    std::lock_guard lock(guard_);
    if (closed_) return;
    // Set before the release, so a failed release is not retried and a second caller returns
    // without waiting.
    closed_ = true;
  }
  try {
    worker.invoke([parts = parts_] { parts->release_com_core(); });
  } catch (...) {
    worker.shutdown(std::chrono::seconds(10));
    throw;
  }
  worker.shutdown(std::chrono::seconds(10));
}

void TranslatorRuntime::close_sync(std::chrono::milliseconds release_limit, std::chrono::milliseconds stop_limit) {
  {
    std::lock_guard lock(guard_);
    if (closed_) return;
    closed_ = true;
  }
  try {
    // The closure owns the parts: after the limit it may still run, or finish, when KOMPAS answers late.
    worker.invoke_sync([parts = parts_] { parts->release_com_core(); }, release_limit);
  } catch (const std::exception& error) {
    corvane::log_debug(kLogger, std::string("Ошибка освобождения COM: ") + error.what());
  } catch (...) {
    corvane::log_debug(kLogger, "Ошибка освобождения COM: неизвестная ошибка");
  }
  // The two limits add up: by default 5 s for the release and then 10 s for the stop.
  worker.shutdown(stop_limit);
}

void close_runtime_from_atexit(TranslatorRuntime& runtime) {
  // `close_sync` catches release failures itself; this also covers the worker's shutdown, which
  // stands outside its try.
  corvane::best_effort(kLogger, "Освобождение среды при выходе из процесса", "процесс всё равно завершается",
                       [&] { runtime.close_sync(); });
}

}  // namespace gateway
