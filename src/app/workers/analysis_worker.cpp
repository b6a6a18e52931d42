/*
 * Runs one batch of document analysis, either over the request's plain file list or over the
 * pending documents of a stored session. session_plan first fixes the files, the document ids and
 * the counts; the service then does the work and calls back as it goes. Those callbacks turn paths
 * back into ids to write checkpoints to the store, and add earlier progress to the emitted counts.
 * A run ends with completed or failed, or with neither on a stop.
 */
#include "app/workers/analysis_worker.hpp"

#include <QString>
#include <exception>
#include <map>
#include <utility>

#include "analysis/sessions/analysis_session_store.hpp"
#include "corvane/errors.hpp"
#include "platform/os/path_rules.hpp"

namespace app {

namespace {

namespace fs = std::filesystem;
using analysis::AnalysisResult;
using analysis::AnalysisSessionStore;
using analysis::FileAnalysis;

// The key of a document: its resolved path text, case-folded.
std::string document_key(const std::string& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(fs::absolute(os::path_from_text(path)), error);
  // Resolving can fail with an error code; the key then rests on the path's text alone, with dot
  // segments removed but links not followed.
  if (error) resolved = fs::absolute(os::path_from_text(path)).lexically_normal();
  return QString::fromStdString(os::path_text(resolved)).toCaseFolded().toStdString();
}

// What one run works on: the whole plain list, or a session's pending documents.
struct RunPlan {
  std::vector<std::string> files;
  std::map<std::string, std::int64_t> document_ids;  // by document_key
  int done_before = 0;
  int total = 0;
};

// With 10 documents of which 6 are done, 1 is in error and 3 are pending, files gets 3 entries,
// done_before is 7 and total is 10. A document in another state counts in total only.
RunPlan session_plan(const AnalysisSessionStore& store, const std::string& session_id) {
  RunPlan plan;
  auto documents = store.documents(session_id);
  plan.total = static_cast<int>(documents.size());
  for (const auto& document : documents) {
    if (document.state == "pending") {
      std::string path = os::path_text(document.source_path);
      plan.files.push_back(path);
      plan.document_ids[document_key(path)] = document.id;
    } else if (document.state == "done" || document.state == "error") {
      ++plan.done_before;
    }
  }
  store.set_session_state(session_id, "running");
  return plan;
}

// Builds the key just as session_plan did, so another letter case or a dot segment still finds the
// id. An unknown path throws instead of touching some other document.
std::int64_t document_id_for(const RunPlan& plan, const std::string& path) {
  auto found = plan.document_ids.find(document_key(path));
  if (found == plan.document_ids.end())
    throw corvane::LookupError("Документ не ожидает анализа в этой сессии: " + path);
  return found->second;
}

}  // namespace

void register_worker_meta_types() {
  qRegisterMetaType<analysis::FileAnalysis>();
  qRegisterMetaType<analysis::AnalysisResult>();
}

AnalysisWorker::AnalysisWorker(AnalysisRunRequest request, std::optional<fs::path> session_database_path,
                               std::string session_id, QObject* parent)
    : PausableWorker(parent),
      request_(std::move(request)),
      session_database_path_(std::move(session_database_path)),
      session_id_(std::move(session_id)),
      factory_(analysis_service_factory()) {
  register_worker_meta_types();
}

void AnalysisWorker::run() {
  // Declared outside the try block so that the catch below can still record the failure in it.
  std::optional<AnalysisSessionStore> store;
  try {
    RunPlan plan;
    if (session_database_path_ && !session_id_.empty()) {
      store.emplace(*session_database_path_);
      plan = session_plan(*store, session_id_);
    } else {
      plan.files = request_.files;
      plan.total = static_cast<int>(plan.files.size());
    }

    AnalysisResult result;
    // Nothing to do means no service is made: progress goes straight to its end, such as 7 of 7,
    // and completed still follows.
    if (plan.files.empty()) {
      emit progress_changed(plan.total, plan.total, QString());
    } else {
      AnalysisRunRequest request = request_;
      request.files = plan.files;
      AnalysisRunCallbacks callbacks;
      // The service counts this run's files only, so its own total is ignored: after 7 earlier
      // documents its first one is reported as 8 of 10.
      callbacks.progress = [&](int done, int, const std::string& file_name) {
        emit progress_changed(plan.done_before + done, plan.total, QString::fromStdString(file_name));
      };
      callbacks.pause_checkpoint = [this] { pause_checkpoint(); };
      callbacks.file_started = [&](const std::string& path, int, int) {
        if (store) store->mark_processing(document_id_for(plan, path));
      };
      callbacks.file_completed = [&](const FileAnalysis& file, int done, int) {
        if (store) store->save_file_result(document_id_for(plan, file.file_path), file);
        emit file_completed(file, plan.done_before + done, plan.total);
      };
      auto service = factory_();
      result = service->analyze(request, callbacks);
    }
    // A session run reports what the store holds for the session, since the service saw only the
    // pending files.
    if (store) result = store->result(session_id_);
    emit completed(result);
  } catch (const corvane::OperationStopped&) {
    // The window marks the session "paused" when it asks for the stop.
    return;
  } catch (...) {
    // Taken before the nested try, because inside its handler current_exception would be the
    // store's error.
    std::string message = failure_message(std::current_exception());
    if (store) {
      try {
        store->set_session_state(session_id_, "failed", message);
      } catch (...) {
        message += "; не удалось сохранить состояние сессии: " + failure_message(std::current_exception());
      }
    }
    emit failed(QString::fromStdString(message));
  }
}

}  // namespace app
