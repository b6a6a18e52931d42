// The pausable analysis worker: pause, resume and stop at document
// boundaries, the order of its queued signals, and its session checkpoints.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analysis/sessions/analysis_session_store.hpp"
#include "app/database/app_database.hpp"
#include "app/workers/analysis_worker.hpp"
#include "corvane/errors.hpp"
#include "helpers/qt_app.hpp"
#include "helpers/sqlite_test_support.hpp"
#include "platform/os/path_rules.hpp"

namespace {

using analysis::AnalysisResult;
using analysis::FileAnalysis;
using app::AnalysisRunCallbacks;
using app::AnalysisRunRequest;
using app::AnalysisWorker;
namespace fs = std::filesystem;

// Analyses every document in order like the batch service: checkpoint,
// progress, started, the hook (the test's moment "while the document runs"),
// completed; then a last progress.
class FakeAnalysisService : public app::AnalysisService {
 public:
  using Hook = std::function<void(int position)>;
  // Either argument may be empty: the hook and the list are checked before use. The list is not
  // owned and must outlive the service.
  explicit FakeAnalysisService(Hook hook, std::vector<std::string>* analysed)
      : hook_(std::move(hook)), analysed_(analysed) {}

  // For two files the calls give progress 0/2, file 1/2, progress 1/2, file 2/2 and progress 2/2
  // with an empty name. Progress counts finished documents, while started and completed use the
  // position from 1.
  AnalysisResult analyze(const AnalysisRunRequest& request, const AnalysisRunCallbacks& callbacks) override {
    AnalysisResult result;
    int total = static_cast<int>(request.files.size());
    for (int index = 0; index < total; ++index) {
      const std::string& path = request.files[index];
      // A pause or stop asked for while a document runs takes hold here, before the next
      // document's progress. The loop checks no return value, so a stop has to leave it by an
      // exception, and the result is then never returned.
      callbacks.pause_checkpoint();
      callbacks.progress(index, total, os::path_text(os::path_from_text(path).filename()));
      callbacks.file_started(path, index + 1, total);
      // Runs on the worker thread. Tests read the list only after run_to_end has waited for the
      // thread, so it needs no lock.
      if (analysed_) analysed_->push_back(path);
      if (hook_) hook_(index + 1);
      FileAnalysis file;
      file.file_path = path;
      file.document_type = analysis::document_type_for_path(path);
      file.coverage_complete = true;
      callbacks.file_completed(file, index + 1, total);
      result.files.push_back(file);
    }
    callbacks.progress(total, total, "");
    return result;
  }

 private:
  Hook hook_;
  std::vector<std::string>* analysed_;
};

// The worker's signals are sent from its own thread to `receiver`, which lives on the test's
// thread, so Qt queues them and the recorded events are touched by the test's thread alone. A test
// first sets the service, then makes the worker, then calls run_to_end.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_test::ensure_application();
    // Kept for TearDown because the factories set here capture the fixture and must not stay
    // installed after it is gone.
    previous_ = app::analysis_service_factory();
  }
  void TearDown() override { app::set_analysis_service_factory(previous_); }

  // The service of the next worker; `hook` runs on the worker thread in each document.
  void use_service(FakeAnalysisService::Hook hook = {}) {
    // The hook is copied into the factory, so it lives past this call, but whatever it captures by
    // reference must last until the worker has ended. Each service made adds to the same
    // `analysed` list.
    app::set_analysis_service_factory([this, hook] { return std::make_unique<FakeAnalysisService>(hook, &analysed); });
  }

  // A plain run passes the files; a session run passes no files but a database and a session id.
  // All signals are connected before the worker is returned, so none is missed once it starts.
  std::unique_ptr<AnalysisWorker> make_worker(std::vector<std::string> files,
                                              std::optional<fs::path> database = std::nullopt,
                                              std::string session_id = "") {
    AnalysisRunRequest request;
    request.files = std::move(files);
    auto worker = std::make_unique<AnalysisWorker>(request, std::move(database), std::move(session_id));
    // The handlers hold the plain pointer because the unique_ptr moves out to the caller; the
    // worker's address stays the same.
    AnalysisWorker* raw = worker.get();
    QObject::connect(raw, &AnalysisWorker::progress_changed, &receiver, [this](int done, int total, QString name) {
      events.push_back("progress " + std::to_string(done) + "/" + std::to_string(total) + " " + name.toStdString());
    });
    QObject::connect(raw, &AnalysisWorker::file_completed, &receiver,
                     [this](const FileAnalysis& file, int done, int total) {
                       events.push_back("file " + os::path_text(os::path_from_text(file.file_path).filename()) + " " +
                                        std::to_string(done) + "/" + std::to_string(total));
                     });
    // The event is recorded before the hook runs, so whatever the hook triggers comes after it.
    // `on_paused` is looked up when the signal arrives, so a test may set it after making the
    // worker.
    QObject::connect(raw, &AnalysisWorker::pause_state_changed, &receiver, [this, raw](bool paused) {
      events.push_back(paused ? "paused" : "unpaused");
      if (on_paused && paused) on_paused(*raw);
    });
    QObject::connect(raw, &AnalysisWorker::completed, &receiver, [this](const AnalysisResult& result) {
      events.push_back("completed " + std::to_string(result.files.size()));
      completed_result = result;
    });
    QObject::connect(raw, &AnalysisWorker::failed, &receiver,
                     [this](QString message) { events.push_back("failed " + message.toStdString()); });
    // Signals queued to one receiver arrive in the order they were sent, so once this one is
    // handled every earlier signal is already in `events`.
    QObject::connect(raw, &QThread::finished, &receiver, [this] {
      events.push_back("finished");
      finished = true;
    });
    return worker;
  }

  // Events must be processed while waiting: the signals are queued to this thread, and a paused
  // worker is resumed from a handler that runs here. Blocking in wait() alone would leave it
  // paused for good. After ten seconds the run counts as hung.
  void run_to_end(AnalysisWorker& worker) {
    worker.start();
    QElapsedTimer timer;
    timer.start();
    while (!finished && timer.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(finished) << "the worker did not end";
    // The finished signal is sent shortly before the thread really ends. Waiting for the end makes
    // it sound to read what the worker thread wrote, such as `analysed`.
    worker.wait();
  }

  // The fake service uses only the names and extensions, so these files need not exist.
  static std::vector<std::string> five_files() {
    return {"/p/a1.cdw", "/p/a2.cdw", "/p/a3.cdw", "/p/a4.cdw", "/p/a5.spw"};
  }

  // Its thread decides where the handlers run; it has to be created on the thread that calls
  // run_to_end.
  QObject receiver;
  std::vector<std::string> events;
  std::vector<std::string> analysed;
  // Stays empty unless the completed signal arrived, which tells a stopped or failed run from one
  // with an empty result.
  std::optional<AnalysisResult> completed_result;
  std::function<void(AnalysisWorker&)> on_paused;
  // Never reset, so a fixture runs one worker.
  bool finished = false;

 private:
  app::AnalysisServiceFactory previous_;
};

// The request comes during document 2, which still completes. The worker then waits at the
// checkpoint before document 3, so "paused" stands between "file a2.cdw 2/5" and "progress 2/5
// a3.cdw".
TEST_F(WorkerTest, PauseInSecondDocumentWaitsAfterItThenResumes) {
  // The hook is needed before the worker exists, so it captures this pointer by reference. It is
  // filled in before the thread starts, and so before the hook can read it.
  AnalysisWorker* target = nullptr;
  use_service([&target](int position) {
    if (position == 2) target->request_pause();
  });
  auto worker = make_worker(five_files());
  target = worker.get();
  on_paused = [](AnalysisWorker& paused) {
    EXPECT_TRUE(paused.paused_at_checkpoint());
    EXPECT_TRUE(paused.pause_requested());
    // The delay keeps the worker waiting for a while instead of resuming at once. The timer fires
    // in run_to_end's event loop, and since the worker is its context object it is dropped if the
    // worker is destroyed first.
    QTimer::singleShot(200, &paused, [&paused] { paused.resume(); });
  };
  run_to_end(*worker);
  std::vector<std::string> expected = {"progress 0/5 a1.cdw",
                                       "file a1.cdw 1/5",
                                       "progress 1/5 a2.cdw",
                                       "file a2.cdw 2/5",
                                       "paused",
                                       "unpaused",
                                       "progress 2/5 a3.cdw",
                                       "file a3.cdw 3/5",
                                       "progress 3/5 a4.cdw",
                                       "file a4.cdw 4/5",
                                       "progress 4/5 a5.spw",
                                       "file a5.spw 5/5",
                                       "progress 5/5 ",
                                       "completed 5",
                                       "finished"};
  EXPECT_EQ(events, expected);
  EXPECT_FALSE(worker->paused_at_checkpoint());
}

// Both requests fall inside document 1, so the pause is already withdrawn when the next checkpoint
// looks at it, and the worker neither waits nor signals.
TEST_F(WorkerTest, PauseAndResumeBeforeACheckpointSendNoPauseSignal) {
  AnalysisWorker* target = nullptr;
  use_service([&target](int position) {
    if (position == 1) {
      target->request_pause();
      target->resume();
    }
  });
  auto worker = make_worker(five_files());
  target = worker.get();
  run_to_end(*worker);
  // Searching backwards from position 0 can match only at the start, so 0 means that the event
  // begins with "paused".
  for (const auto& event : events) EXPECT_NE(event.rfind("paused", 0), 0u) << event;
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "completed 5");
}

// A stop has to wake the waiting worker, hence "unpaused" before the end. Neither completed nor
// failed follows: a stop is not an error and gives no partial result.
TEST_F(WorkerTest, StopWhilePausedEndsWithoutResultSignal) {
  AnalysisWorker* target = nullptr;
  use_service([&target](int position) {
    if (position == 2) target->request_pause();
  });
  auto worker = make_worker(five_files());
  target = worker.get();
  on_paused = [](AnalysisWorker& paused) { paused.request_stop(); };
  run_to_end(*worker);
  std::vector<std::string> expected = {"progress 0/5 a1.cdw",
                                       "file a1.cdw 1/5",
                                       "progress 1/5 a2.cdw",
                                       "file a2.cdw 2/5",
                                       "paused",
                                       "unpaused",
                                       "finished"};
  EXPECT_EQ(events, expected);
  // The worker was waiting at the checkpoint before document 3, so the service never reached that
  // document.
  EXPECT_EQ(analysed.size(), 2u);
  EXPECT_TRUE(worker->stop_requested());
}

TEST_F(WorkerTest, StopWhileADocumentRunsFinishesItAndStartsNoOther) {
  AnalysisWorker* target = nullptr;
  use_service([&target](int position) {
    if (position == 3) target->request_stop();
  });
  auto worker = make_worker(five_files());
  target = worker.get();
  run_to_end(*worker);
  ASSERT_GE(events.size(), 2u);
  // Not even "progress 3/5" is sent, because the stop takes hold at the checkpoint before it.
  EXPECT_EQ(events[events.size() - 2], "file a3.cdw 3/5");
  EXPECT_EQ(events.back(), "finished");
  EXPECT_EQ(analysed.size(), 3u);
}

// Starting the thread must not clear an earlier request. The stop holds before the first document,
// so there is not even a "progress 0/5".
TEST_F(WorkerTest, RequestsBeforeTheThreadRunsHoldForTheRun) {
  use_service();
  auto worker = make_worker(five_files());
  worker->request_stop();
  EXPECT_TRUE(worker->stop_requested());
  EXPECT_FALSE(worker->pause_requested());  // a stop also sets the resume event
  run_to_end(*worker);
  EXPECT_EQ(events, std::vector<std::string>{"finished"});
  EXPECT_TRUE(analysed.empty());
}

TEST_F(WorkerTest, ServiceFailureIsReportedOnceThenFinished) {
  app::set_analysis_service_factory([] {
    struct Failing : app::AnalysisService {
      AnalysisResult analyze(const AnalysisRunRequest&, const AnalysisRunCallbacks&) override {
        // Thrown on the worker thread, where the test could not catch it. The worker has to turn
        // it into the failed signal with this text, and still finish.
        throw corvane::RuntimeError("Не удалось открыть KOMPAS-3D.");
      }
    };
    return std::make_unique<Failing>();
  });
  auto worker = make_worker(five_files());
  run_to_end(*worker);
  EXPECT_EQ(events, (std::vector<std::string>{"failed Не удалось открыть KOMPAS-3D.", "finished"}));
}

// A session of ten documents in a real application database.
class SessionWorkerTest : public WorkerTest {
 protected:
  sqlite_test::TempFolder folder;
  fs::path database_path = folder / "verlinde.sqlite3";
  app::AppDatabase db{database_path.string()};
  analysis::AnalysisSessionStore store{database_path};
  std::vector<analysis::AnalysisSessionDocument> documents;
  std::string session_id;

  // `finished` documents are done (the last of them with an error), the rest pending.
  void make_session(int finished_count) {
    std::vector<fs::path> files;
    // Odd numbers become drawings and even ones specifications, so the sixth document, at index 5,
    // is d6.spw.
    for (int index = 1; index <= 10; ++index) {
      fs::path path = folder / ("project/d" + std::to_string(index) + (index % 2 ? ".cdw" : ".spw"));
      sqlite_test::write_bytes(path, "document " + std::to_string(index));
      files.push_back(path);
    }
    session_id = store.create_session(std::nullopt, folder / "project", Json::object(), files).id;
    documents = store.documents(session_id);
    for (int index = 0; index < finished_count; ++index) {
      FileAnalysis file;
      file.file_path = os::path_text(documents[index].source_path);
      file.document_type = documents[index].document_type;
      file.coverage_complete = true;
      // With a count of 5 this is index 4, the document d5.cdw. With a count of 0 the loop does
      // not run and no document has an error.
      if (index == finished_count - 1) file.errors.push_back("Документ не прочитан.");
      // Taken first and saved second, as a document passes through a run: it leaves the pending
      // state before its result is stored.
      store.mark_processing(documents[index].id);
      store.save_file_result(documents[index].id, file);
    }
  }
  using Json = analysis::Json;
};

TEST_F(SessionWorkerTest, ResumedSessionAnalysesOnlyPendingDocuments) {
  make_session(5);
  use_service();
  // The file list is empty on purpose: the worker has to take the pending documents from the
  // session.
  auto worker = make_worker({}, database_path, session_id);
  run_to_end(*worker);
  ASSERT_EQ(analysed.size(), 5u);
  EXPECT_EQ(analysed.front(), os::path_text(documents[5].source_path));
  // The service sees only five files and reports 0 of 5. The worker adds the five already finished
  // and sends 5 of 10, and in the same way the closing 5 of 5 becomes 10 of 10.
  EXPECT_EQ(events.front(), "progress 5/10 d6.spw");
  EXPECT_EQ(events[1], "file d6.spw 6/10");
  EXPECT_EQ(events[events.size() - 3], "progress 10/10 ");
  EXPECT_EQ(events[events.size() - 2], "completed 10");
  ASSERT_TRUE(completed_result);
  // The result joins the stored documents with the new ones in the session's order, not just those
  // of this run.
  for (std::size_t index = 0; index < documents.size(); ++index)
    EXPECT_EQ(completed_result->files[index].file_path, os::path_text(documents[index].source_path));
  // The one failure is the error stored with d5 before the run, so stored errors survive the
  // resume.
  EXPECT_EQ(completed_result->failed_count(), 1u);
  for (const auto& document : store.documents(session_id))
    EXPECT_TRUE(document.state == "done" || document.state == "error") << document.state;
}

TEST_F(SessionWorkerTest, FinishedSessionDoesNotRunTheService) {
  make_session(10);
  // Reaching this factory is itself the failure. ADD_FAILURE does not return, so a null service is
  // handed back after it.
  app::set_analysis_service_factory([]() -> std::unique_ptr<app::AnalysisService> {
    ADD_FAILURE() << "the service ran";
    return nullptr;
  });
  auto worker = make_worker({}, database_path, session_id);
  run_to_end(*worker);
  // The result is built from the store alone, and the signals still end like those of a normal
  // run.
  EXPECT_EQ(events, (std::vector<std::string>{"progress 10/10 ", "completed 10", "finished"}));
}

TEST_F(SessionWorkerTest, RefusedCheckpointEndsTheRunAndMarksTheSessionFailed) {
  make_session(0);
  // Someone else takes the second document first: its checkpoint is refused.
  use_service([this](int position) {
    // Runs on the worker thread during document 1, so document 2 is no longer pending when the
    // worker comes to take it.
    if (position == 1) store.mark_processing(documents[1].id);
  });
  auto worker = make_worker({}, database_path, session_id);
  run_to_end(*worker);
  const std::string message = "Файл сессии анализа не ожидает обработки.";
  // The progress for d2.spw is sent before the refusal, so it appears although the document never
  // completes. The refusal then ends the run as a failure, and the third document is not tried.
  EXPECT_EQ(events, (std::vector<std::string>{"progress 0/10 d1.cdw", "file d1.cdw 1/10", "progress 1/10 d2.spw",
                                              "failed " + message, "finished"}));
  // Read back from the store, to show that the failure and its text were saved and not just
  // signalled.
  auto session = store.session(session_id);
  EXPECT_EQ(session.state, "failed");
  EXPECT_EQ(session.last_error, message);
}

}  // namespace
