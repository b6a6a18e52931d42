// The main window's analysis start: the checks before a run, the choice of
// the run's session (continue, start anew, or not at all) and the worker.
#include <QStringList>
#include <algorithm>
#include <set>

#include "analysis/sessions/analysis_session_store.hpp"
#include "analysis/style_mappings/style_mappings.hpp"
#include "app/russian_counts.hpp"
#include "app/window/internal.hpp"
#include "app/window/main_window.hpp"

namespace app {

namespace {

namespace fs = std::filesystem;
using window_internal::qtext;

// Takes an analysis from the user's request to a started worker. analyze_project() checks the
// project, rescans the folder and builds the worker's request before any session is touched. With
// a database file, the session store then decides which documents are still to be read; with an
// in-memory one, every current document is read and no session exists. start_analysis_worker()
// narrows the request to that list, records the current, updated and removed files for the
// completion step, and hands the worker over. When no enabled document is left,
// analyze_without_documents() takes the place of a run.
std::vector<fs::path> as_paths(const std::vector<std::string>& texts) {
  std::vector<fs::path> paths;
  for (const auto& text : texts) paths.push_back(os::path_from_text(text));
  return paths;
}

// The key two runs compare documents by: the resolved path text, case-folded.
std::string document_key(const std::string& path) {
  // "D:/Work/A.cdw" and "d:/work/a.CDW" give the same key, so a file whose path changed only in
  // letter case is not taken for a removed one.
  return corvane::text::fold_case(os::path_text(os::resolve_path(os::path_from_text(path))));
}

// A stored style table as its target map; an empty value is the empty table.
analysis::StyleTargetMap style_targets(const Json& settings, const char* key) {
  // An absent key, a null and an empty text all lead to the same empty table. Json("[]") is a JSON
  // text that holds an array, not an array itself. Any other value goes to style_target_map() as
  // stored, and its exception passes through to the caller.
  auto found = settings.find(key);
  if (found == settings.end() || found->is_null() || (found->is_string() && found->get<std::string>().empty()))
    return analysis::style_target_map(Json("[]"));
  return analysis::style_target_map(*found);
}

QString lines(const QStringList& items) { return items.join('\n'); }

}  // namespace

// The same payload is stored with a new session and compared when an old one is to be continued,
// so both uses must take it from here. It covers the term lists as well as the settings, because
// either can change the result.
Json MainWindow::_analysis_parameters() {
  return analysis::analysis_parameters_payload(current_settings, db->technical_abbreviations(),
                                               db->technical_acronyms(), db->rejected_technical_acronyms());
}

// The files field stays empty here; the caller fills it once the session is settled.
AnalysisRunRequest MainWindow::analysis_run_request() const {
  AnalysisRunRequest request;
  request.drawing_style_mappings = style_targets(current_settings, "drawing_style_mappings");
  request.spec_style_mappings = style_targets(current_settings, "spec_style_mappings");
  request.drawing_layout = setting_on(current_settings, "drawing_layout");
  request.spec_layout = setting_on(current_settings, "spec_layout");
  request.technical_abbreviations = db->technical_abbreviations();
  request.technical_acronyms = db->technical_acronyms();
  request.rejected_technical_acronyms = db->rejected_technical_acronyms();
  request.project_path = current_project_path;
  return request;
}

// Each early return leaves without a worker. The session choice comes last among the checks, so a
// run refused earlier neither creates nor supersedes a session.
void MainWindow::analyze_project() {
  if (!current_project_path) {
    add_log("Ошибка", "Анализ", "Сначала выберите проект.");
    prompts_->message(this, ui::MessageLevel::warning, "Проект не выбран", "Сначала выберите проект.");
    return;
  }
  // One run at a time: a worker that exists (running or finishing) refuses the next run.
  if (analysis_worker || _active_pausable_worker() || !current_project_id) return;
  // Any one sign is enough: files in memory, an active report, or an analysis recorded in the
  // database. It only decides whether a rerun has to be confirmed.
  bool has_previous_analysis =
      !active_analysis.files.empty() || active_analysis_report.has_value() || db->has_analysis(*current_project_id);
  translation_progress = 0;
  translation_state = "idle";

  // The folder is read again so that documents added or deleted since the last scan are accounted
  // for.
  scan_files();
  std::vector<std::string> current_files = analysis_source_files();
  if (current_files.empty()) {
    analyze_without_documents();
    return;
  }
  // Read before anything changes: a style table that cannot be used refuses the run here.
  AnalysisRunRequest request = analysis_run_request();

  std::optional<analysis::AnalysisSession> session;
  // The session store opens the database by its path, which an in-memory database cannot offer.
  if (!db->in_memory()) {
    try {
      session = _select_or_create_analysis_session(current_files, has_previous_analysis);
    } catch (const std::exception& error) {
      add_log("Ошибка", "Анализ", std::string("Не удалось подготовить persistent-сессию анализа: ") + error.what());
      navigate("log");
      return;
    }
    // An absent session is the user's refusal, not a failure, so nothing is logged.
    if (!session) return;
  } else {
    // Without a session there is no session dialog, so the rerun is confirmed here.
    if (has_previous_analysis &&
        !prompts_->question(this, "Повторный анализ",
                            "Перезапустить анализ?\n\nДействующий отчёт останется доступен до завершения нового "
                            "анализа."))
      return;
    // An id left from an earlier run would tie this run to a session it does not belong to.
    active_analysis_session_id.clear();
    _analysis_session_resumed = false;
  }
  request.files = current_files;
  start_analysis_worker(std::move(request), session);
}

void MainWindow::start_analysis_worker(AnalysisRunRequest request,
                                       const std::optional<analysis::AnalysisSession>& session) {
  // Copied because request.files is later replaced by the shorter list and the request itself is
  // moved into the worker, while the full list is still needed for counts and comparisons.
  const std::vector<std::string> current_files = request.files;
  std::vector<std::string> files_to_analyse = current_files;
  long ready_count = 0;
  if (session) {
    files_to_analyse.clear();
    // The session's own records replace the full list: pending documents go to the worker and done
    // ones count as progress. A document in another state is in neither group.
    for (const auto& document : analysis::AnalysisSessionStore(os::path_from_text(db->path())).documents(session->id)) {
      if (document.state == "pending") files_to_analyse.push_back(os::path_text(document.source_path));
      if (document.state == "done") ++ready_count;
    }
  }

  std::set<std::string> current_keys;
  for (const auto& file : current_files) current_keys.insert(document_key(file));
  analysis_current_files = current_files;
  analysis_updated_files = files_to_analyse;
  analysis_removed_files.clear();
  // A file of the active analysis that is no longer among the current documents counts as removed.
  // The comparison uses keys, while the list keeps the resolved path with its letter case.
  for (const auto& file : active_analysis.files)
    if (!current_keys.count(document_key(file.file_path)))
      analysis_removed_files.push_back(os::path_text(os::resolve_path(os::path_from_text(file.file_path))));
  analyzed = false;
  // Integer division rounds down: 3 saved of 8 give 300 / 8 = 37. The list must not be empty,
  // which analyze_project() ensures before it calls this method.
  analysis_progress = static_cast<int>(ready_count * 100 / static_cast<long>(current_files.size()));

  std::string count = std::to_string(current_files.size());
  if (session && _analysis_session_resumed) {
    add_log("Информация", "Анализ",
            "Возобновлена сессия " + session->id + ": сохранено " + std::to_string(ready_count) + " из " +
                count_phrase(static_cast<long long>(current_files.size()), CountNoun::document, CountCase::genitive) +
                "; осталось обработать " + std::to_string(files_to_analyse.size()) + ".");
  } else {
    add_log("Информация", "Анализ",
            "Начат полный анализ документов: " + count +
                ". Результат каждого файла сохраняется сразу; действующий отчёт сменится после завершения всего "
                "пакета.");
  }

  request.files = files_to_analyse;
  std::optional<fs::path> database;
  if (session) database = os::path_from_text(db->path());
  // Without a session the worker gets no database path and an empty id.
  auto worker = std::make_unique<AnalysisWorker>(std::move(request), database, session ? session->id : std::string());
  // What the run control handles itself; the window connects the rest.
  connect(worker.get(), &AnalysisWorker::file_completed, this,
          [this](const analysis::FileAnalysis& file, int completed, int total) {
            guarded("Анализ", [&] { analysis_file_completed(file, completed, total); });
          });
  connect(worker.get(), &AnalysisWorker::completed, this,
          [this](const analysis::AnalysisResult& result) { guarded("Анализ", [&] { analysis_completed(result); }); });
  // The signals above are connected before this call starts the worker, so no finished file can go
  // unnoticed. Ownership of the worker passes on with it.
  start_analysis_run(std::move(worker), _analysis_session_resumed);
}

// Tells two cases apart: a folder with no documents at all, which is only reported, and documents
// that exist but are left out of the run, which may still require a new report.
void MainWindow::analyze_without_documents() {
  if (drawings.empty() && specs.empty()) {
    add_log("Предупреждение", "Анализ", "В выбранной папке нет файлов CDW или SPW.");
    navigate("log");
    return;
  }
  QStringList disabled;
  // A section is named only if it is switched off and has files: with four drawings, no
  // specifications and drawings off, the detail reads "Отключены разделы: чертежи."
  if (!drawings.empty() && !section_enabled(current_settings, "drawing")) disabled << "чертежи";
  if (!specs.empty() && !section_enabled(current_settings, "specification")) disabled << "спецификации";
  std::string detail = disabled.isEmpty() ? "В проекте нет исходных документов включённых разделов."
                                          : "Отключены разделы: " + disabled.join(", ").toStdString() + ".";
  // With no current documents, every file of the active analysis counts as removed.
  analysis_removed_files.clear();
  for (const auto& file : active_analysis.files)
    analysis_removed_files.push_back(os::path_text(os::resolve_path(os::path_from_text(file.file_path))));
  analysis_current_files.clear();
  analysis_updated_files.clear();
  analyzed = false;
  analysis_progress = 0;
  analysis_state = "idle";
  set_idle_toolbar(true, false);
  add_log("Информация", "Анализ", "Анализ КОМПАС не запускался: нет включённых типов документов. " + detail);
  if (!analysis_removed_files.empty()) {
    // The empty report records the removed files; no run, so no session is completed by it.
    active_analysis_session_id.clear();
    _analysis_session_resumed = false;
    analysis_completed(analysis::AnalysisResult{});
    // Cleared only after the call, so that analysis_completed() still finds the removed files
    // listed.
    analysis_removed_files.clear();
  } else {
    update_dashboard();
  }
  navigate("log");
}

// An unfinished session leads to a three-way prompt; otherwise only a rerun over an earlier
// analysis is confirmed. Both refusals return nothing and leave the store as it was.
std::optional<analysis::AnalysisSession> MainWindow::_select_or_create_analysis_session(
    const std::vector<std::string>& current_files, bool has_previous_analysis) {
  // Reset first, so that every way out except a successful continuation leaves the flag false.
  _analysis_session_resumed = false;
  Json parameters = _analysis_parameters();
  std::vector<fs::path> files = as_paths(current_files);
  analysis::AnalysisSessionStore store(os::path_from_text(db->path()));
  auto unfinished = store.unfinished_session(current_project_id, *current_project_path);
  std::string choice = "new";
  if (unfinished) {
    choice = _prompt_analysis_session(*unfinished, store.check_compatibility(unfinished->id, parameters, files));
    if (choice == "cancel") return std::nullopt;
  } else if (has_previous_analysis &&
             !prompts_->question(this, "Повторный анализ",
                                 "Перезапустить анализ?\n\nДействующий отчёт останется доступен до завершения "
                                 "нового анализа.")) {
    return std::nullopt;
  }
  if (choice == "continue") {
    // Comes before the flag and the id are set: if it throws, the window does not claim to have
    // resumed anything.
    store.prepare_resume(unfinished->id, parameters, files);
    _analysis_session_resumed = true;
    active_analysis_session_id = unfinished->id;
    return store.session(unfinished->id);
  }
  auto created = store.create_session(current_project_id, *current_project_path, parameters, files);
  // The old session is given up only after the new one exists. Had create_session() thrown, the
  // earlier work could still be continued.
  if (unfinished) store.set_session_state(unfinished->id, "superseded", "Пользователь начал новый анализ.");
  active_analysis_session_id = created.id;
  return created;
}

// Sorts the saved documents into ready ones and problems, and words the dialog accordingly. Of
// five documents, three done and ready, one done but not ready for translation and one failed give
// "3 из 5" and two to repeat. Pending documents count as neither.
std::string MainWindow::_prompt_analysis_session(const analysis::AnalysisSession& session,
                                                 const analysis::AnalysisCompatibility& compatibility) {
  auto documents = analysis::AnalysisSessionStore(os::path_from_text(db->path())).documents(session.id);
  long ready = 0;
  long problems = 0;
  for (const auto& document : documents) {
    // A document without a stored result is not ready, even if its state is "done".
    bool ready_result = document.result && document.result->translation_ready();
    if (document.state == "done" && ready_result) ++ready;
    if (document.state == "error" || (document.state == "done" && !ready_result)) ++problems;
  }
  const QString saved =
      QStringLiteral("Надёжно сохранено: %1 из %2.")
          .arg(ready)
          .arg(qtext(count_phrase(static_cast<long long>(documents.size()), CountNoun::document, CountCase::genitive)));
  QStringList text;
  if (problems > 0) {
    text << "Предыдущий анализ завершён с неполными результатами."
         << "" << saved << QStringLiteral("Требуют повторного анализа: %1.").arg(problems);
  } else {
    text << "Для этого проекта найдена незавершённая сессия анализа."
         << "" << saved;
  }
  ui::ChoiceBox box;
  box.warning = !compatibility.compatible;
  box.title = problems > 0 ? "Повторный анализ ошибок" : "Незавершённый анализ";
  if (compatibility.compatible) {
    if (problems > 0)
      text << ""
           << "Перед запуском программа проверит SHA-256 сохранённых результатов и откроет в КОМПАС только "
              "проблемные или изменившиеся файлы.";
    else
      text << "Продолжить с оставшихся документов?";
    box.accept_label =
        problems > 0 ? QStringLiteral("Повторить проблемные файлы (%1)").arg(problems) : "Продолжить анализ";
  } else {
    text << ""
         << "Продолжение недоступно:";
    QStringList all_reasons;
    for (const auto& reason : compatibility.reasons) all_reasons << "• " + qtext(reason);
    // The text shows at most four reasons, while the detail holds them all: of seven, four are
    // visible at once.
    text << all_reasons.mid(0, 4);
    text << ""
         << "Можно начать новый анализ; действующий отчёт пока сохранится.";
    box.detail = lines(all_reasons);
  }
  box.text = lines(text);
  box.action_label = "Начать анализ заново";
  box.reject_label = "Не запускать";
  switch (prompts_->choose(this, box)) {
    // An incompatible session is never continued, even if the dialog returns accept.
    case ui::Choice::accept: return compatibility.compatible ? "continue" : "cancel";
    case ui::Choice::action: return "new";
    case ui::Choice::reject: break;
  }
  return "cancel";
}

}  // namespace app
