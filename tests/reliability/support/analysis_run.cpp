/*
 * Runs one analysis session twice and notes in the case's outcome what each run left behind: first
 * with an optional failing automation call, then resumed without it. The simulator's call counter
 * ties the parts together, since the fault's number, the documents' call ranges and the total all
 * count from the reset just before the first run. A wrapper around the analysis service reads that
 * counter as documents start and complete, and is installed for the first run only. Faults and
 * wrapper must both be gone before the resume, and the saved report is what finally completes the
 * session.
 */
#include "reliability/support/analysis_run.hpp"

#include <QCoreApplication>
#include <memory>
#include <stdexcept>

#include "analysis/analysis_report/analysis_report.hpp"
#include "analysis/sessions/analysis_session_store.hpp"
#include "app/database/app_database.hpp"
#include "app/workers/analysis_service.hpp"
#include "app/workers/analysis_worker.hpp"
#include "platform/kompas_sim/faults.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/os/path_rules.hpp"
#include "reliability/support/project.hpp"
#include "reliability/support/reading.hpp"

namespace reliability {

namespace fs = std::filesystem;

namespace {

app::AnalysisRunRequest sample_request(const std::vector<fs::path>& files) {
  app::AnalysisRunRequest request;
  for (const auto& file : files) request.files.push_back(os::path_text(file));
  request.drawing_style_mappings = {{1, 2}, {3, 4}};
  request.spec_style_mappings = {{1, 2}};
  // These two layout flags also appear in sample_parameters, which the session records; change
  // them together.
  request.drawing_layout = true;
  request.spec_layout = true;
  return request;
}

Json sample_parameters() {
  return analysis::analysis_parameters_payload(Json{{"drawing_layout", true}, {"spec_layout", true}}, {}, {}, {});
}

// The default service with each document's first and last automation call noted.
class CallBoundaries : public app::AnalysisService {
 public:
  // Keeps a reference to the caller's array, which must therefore outlive the run; analysis_case
  // owns it and run_worker waits for the worker to end.
  CallBoundaries(app::AnalysisServiceFactory inner, Json& documents)
      : inner_(std::move(inner)), documents_(documents) {}
  analysis::AnalysisResult analyze(const app::AnalysisRunRequest& request,
                                   const app::AnalysisRunCallbacks& callbacks) override {
    app::AnalysisRunCallbacks noted = callbacks;
    noted.file_started = [&](const std::string& path, int position, int total) {
      // The counter holds finished calls, so the document's first call is the next one: after 40
      // calls, first_call is 41.
      documents_.push_back({{"path", path}, {"first_call", calls() + 1}});
      if (callbacks.file_started) callbacks.file_started(path, position, total);
    };
    noted.file_completed = [&](const analysis::FileAnalysis& file, int done, int total) {
      // Completion is credited to the document started last, which relies on documents being
      // analysed one at a time. One that never completes keeps no last_call.
      if (!documents_.empty()) documents_.back()["last_call"] = calls();
      if (callbacks.file_completed) callbacks.file_completed(file, done, total);
    };
    return inner_()->analyze(request, noted);
  }

 private:
  static std::int64_t calls() {
    auto* k = kompas_sim::Server::instance().running();
    return k ? k->calls().object_total() : 0;
  }
  app::AnalysisServiceFactory inner_;
  Json& documents_;
};

// One run of the worker on its own thread; the completed result, or the failure text.
struct RunEnd {
  // After run_worker, either this is set or failure holds a text.
  std::optional<analysis::AnalysisResult> result;
  std::string failure;
};

RunEnd run_worker(const app::AnalysisRunRequest& request, const fs::path& database, const std::string& session_id) {
  RunEnd end;
  app::AnalysisWorker worker(request, database, session_id);
  // Direct connections run these lambdas on the emitting thread. The calling thread is blocked in
  // wait() and runs no event loop, so a queued signal would not arrive before the result is read.
  QObject::connect(
      &worker, &app::AnalysisWorker::completed, &worker,
      [&](const analysis::AnalysisResult& result) { end.result = result; }, Qt::DirectConnection);
  QObject::connect(
      &worker, &app::AnalysisWorker::failed, &worker,
      [&](const QString& message) { end.failure = message.toStdString(); }, Qt::DirectConnection);
  worker.start();
  worker.wait();
  if (!end.result && end.failure.empty()) end.failure = "the worker ended without a result";
  return end;
}

int open_documents() {
  auto* k = kompas_sim::Server::instance().running();
  return k ? static_cast<int>(k->documents().size()) : 0;
}

}  // namespace

void analysis_case(CaseContext& context, const std::optional<CallFault>& fault) {
  // QCoreApplication keeps references to argc and argv, so they need to outlive it; the name is an
  // array because argv takes writable text.
  static int argc = 1;
  static char name[] = "reliability_child";
  static char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  Json& outcome = context.outcome;

  const fs::path project = project_folder(context.folder);
  const fs::path database = database_file(context.folder);
  const auto files = project_documents(project);
  auto& server = kompas_sim::Server::instance();
  server.reset();
  auto* k = &server.start_running({.visible = true});

  app::AppDatabase db(os::path_text(database));
  const std::int64_t project_id = db.ensure_project(project)["id"].get<std::int64_t>();
  const analysis::AnalysisSessionStore store(database);
  const Json parameters = sample_parameters();
  const auto session = store.create_session(project_id, project, parameters, files);
  const auto request = sample_request(files);

  // The first run, with the fault when there is one.
  Json documents = Json::array();
  // Taken before the replacement below: looked up from inside the wrapper, the current factory
  // would be the wrapper's own and would recurse without end.
  const auto inner = app::analysis_service_factory();
  const auto previous =
      app::set_analysis_service_factory([&] { return std::make_unique<CallBoundaries>(inner, documents); });
  // Session setup is over by now, so call 1 is the first call of the run itself.
  k->calls().reset();
  if (fault) k->faults().fail_call_number(fault->call, fault->hresult);
  const RunEnd first = run_worker(request, database, session.id);
  outcome["first"] = first.result ? "completed" : first.failure;
  // Read before the resume, which goes on counting on the same instance.
  outcome["total_calls"] = k->calls().object_total();
  outcome["documents"] = documents;
  int left_open = open_documents();
  outcome["left_open_after_fault"] = left_open;
  Json states = Json::array();
  // The cut at 500 counts bytes and can split a UTF-8 character; child_main replaces such bytes
  // when it writes the outcome.
  for (const auto& document : store.documents(session.id))
    states.push_back({{"state", document.state}, {"error", document.error.substr(0, 500)}});
  outcome["states_after_fault"] = states;
  k->faults().clear();
  // Drops the lambda that refers to the local documents array, so the resumed run adds no entries
  // to it.
  app::set_analysis_service_factory(previous);

  // The session resumed without the fault, then completed by its report.
  const auto recovery = store.prepare_resume(session.id, parameters, files);
  outcome["reset_on_resume"] = recovery.reset_count;
  const RunEnd resumed = run_worker(request, database, session.id);
  // Zero only when both runs closed everything. A document left by the first run and still open
  // now counts twice, giving 2.
  left_open += open_documents();
  outcome["left_open"] = left_open;
  // What was recorded so far stays in the outcome; child_main adds this message as its "failure".
  if (!resumed.result) throw std::runtime_error("the resumed run failed: " + resumed.failure);
  const fs::path report =
      analysis::save_analysis_report(*resumed.result, project, context.folder / "reports" / "analysis.json");
  db.save_analysis(project_id, *resumed.result, report, session.id);
  outcome["session_state"] = store.session(session.id).state;
  // Read back from the saved file rather than from memory, so the reading also covers saving and
  // loading.
  outcome["resumed"] = analysis_reading(analysis::load_analysis_report(report, project), project);
  if (outcome["session_state"] != "completed")
    throw std::runtime_error("the resumed session ended " + outcome["session_state"].get<std::string>() + ": " +
                             store.session(session.id).last_error);
  server.reset();
}

}  // namespace reliability
