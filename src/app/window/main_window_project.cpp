// The main window's project operations: opening and choosing a project, the
// scan of its documents and the choice of a run's source documents.
#include <QDesktopServices>
#include <QDir>
#include <QUrl>
#include <algorithm>
#include <system_error>

#include "analysis/sessions/analysis_session_store.hpp"
#include "app/russian_counts.hpp"
#include "app/window/internal.hpp"
#include "app/window/main_window.hpp"
#include "app/window/stored_report.hpp"

namespace app {

namespace {

namespace fs = std::filesystem;
using window_internal::qtext;
using window_internal::setting_text;
using window_internal::strip;

// The settings record of a project row: its values of every settings key.
Json settings_of_row(const Json& row) {
  // The defaults decide which keys exist, so other columns of the row, such as its id and path, do
  // not get into the settings. A missing or null column keeps the default value.
  Json settings = DEFAULT_SETTINGS();
  for (auto& [key, value] : settings.items()) {
    auto found = row.find(key);
    if (found != row.end() && !found->is_null()) value = *found;
  }
  return settings;
}

// Whether `path` lies below `folder`; both resolved.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  // Compared name by name and not as text, so "/a/bc" is not taken to lie below "/a/b", although
  // its text begins the same way.
  auto path_key = os::path_compare_key(path);
  auto folder_key = os::path_compare_key(folder);
  auto path_part = path_key.begin();
  for (auto folder_part = folder_key.begin(); folder_part != folder_key.end(); ++folder_part, ++path_part) {
    if (folder_part->empty()) continue;  // the empty name after a trailing separator
    if (path_part == path_key.end() || *path_part != *folder_part) return false;
  }
  // Something must remain after the folder's own names, so the folder does not lie inside itself.
  return path_part != path_key.end();
}

std::string folded_path_text(const fs::path& path) { return corvane::text::fold_case(os::path_text(path)); }

// Makes the order independent of the directory walk and of letter case; paths that differ only in
// case keep the order they were found in.
void sort_by_folded_path(std::vector<fs::path>& paths) {
  std::stable_sort(paths.begin(), paths.end(),
                   [](const fs::path& a, const fs::path& b) { return folded_path_text(a) < folded_path_text(b); });
}

}  // namespace

// Picks the documents a run should read from the last scan: drawings first, then specifications,
// as resolved paths. It does not look at the disk for new files, so scan_files must have run for
// the current project.
std::vector<std::string> MainWindow::analysis_source_files() const {
  // An empty suffix gives the outputs "_eng", so those copies never become sources.
  std::string suffix = corvane::text::fold_case(setting_text(current_settings, "suffix"));
  if (suffix.empty()) suffix = "_eng";
  std::optional<fs::path> output_root;
  std::string output_path = strip(setting_text(current_settings, "output_path"));
  // An output folder matters only in "separate" mode and with a path that is not blank. Otherwise
  // no folder is excluded, and the suffix and ".working" tests alone tell outputs from sources.
  if (setting_text(current_settings, "output_mode") == "separate" && !output_path.empty())
    output_root = os::resolve_path(os::path_from_text(output_path));

  std::vector<fs::path> candidates;
  if (section_enabled(current_settings, "drawing"))
    candidates.insert(candidates.end(), drawings.begin(), drawings.end());
  if (section_enabled(current_settings, "specification"))
    candidates.insert(candidates.end(), specs.begin(), specs.end());

  std::vector<std::string> sources;
  for (const auto& candidate : candidates) {
    fs::path resolved = os::resolve_path(candidate);
    std::string stem = corvane::text::fold_case(os::path_text(resolved.stem()));
    // With the suffix "_eng", "Plan_ENG.cdw" has the folded stem "plan_eng" and is skipped. The
    // length test comes first because the unsigned subtraction would wrap around for a stem
    // shorter than the suffix.
    if (stem.size() >= suffix.size() && stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) == 0) continue;
    // Matched anywhere in the file name, the extension included, and regardless of case.
    if (corvane::text::fold_case(os::path_text(resolved.filename())).find(".working") != std::string::npos) continue;
    if (output_root && lies_inside(resolved, *output_root)) continue;
    sources.push_back(os::path_text(resolved));
  }
  return sources;
}

// Rebuilds both document lists from the project folder. They are emptied first, so without a
// project the page shows none of the previous project's files.
void MainWindow::scan_files() {
  drawings.clear();
  specs.clear();
  if (!current_project_path) {
    files_page->set_files(drawings, specs);
    return;
  }
  std::error_code error;
  // Linked folders are not followed: a link may lead out of the project or round in a circle.
  fs::recursive_directory_iterator walk(*current_project_path, fs::directory_options::skip_permission_denied, error);
  // A failed step ends the walk, but what was found until then is kept and listed, with a warning
  // below. Folders that deny access are skipped without counting as an error.
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    // Each entry has its own status code, so one file that cannot be examined is passed over and
    // does not end the walk through the shared error.
    std::error_code status;
    if (!walk->is_regular_file(status)) continue;
    // Folded, so "PLAN.CDW" is found as well as "plan.cdw".
    std::string extension = corvane::text::fold_case(os::path_text(walk->path().extension()));
    if (extension == ".cdw") drawings.push_back(walk->path());
    if (extension == ".spw") specs.push_back(walk->path());
  }
  if (error)
    add_log("Предупреждение", "Файлы",
            "Папка проекта прочитана не полностью: " + os::path_text(*current_project_path) + ": " + error.message());
  sort_by_folded_path(drawings);
  sort_by_folded_path(specs);
  files_page->set_files(drawings, specs);
}

// Switches the window to another project. The order matters: identity and settings first, then the
// scan, then the stored report, because each step reads what the one before it set.
void MainWindow::load_project(const fs::path& path) {
  Json row = db->ensure_project(path);
  current_project_id = row.at("id").get<std::int64_t>();
  current_project_path = os::path_from_text(row.at("path").get<std::string>());
  current_settings = settings_of_row(row);
  // Applied last, so the global style settings win over the project's own values for the same
  // keys.
  current_settings.update(db->global_style_settings());

  // Sessions and file lists of the previous project are dropped, so a later completion cannot be
  // checked against, or recorded under, the wrong project.
  active_analysis_session_id.clear();
  _analysis_session_resumed = false;
  analysis_current_files.clear();
  analysis_updated_files.clear();
  analysis_removed_files.clear();
  active_translation_session_id.clear();

  toolbar->set_project(current_project_path);
  scan_files();

  // Cleared before the stored report is tried, because open_stored_report returns early in several
  // cases and would otherwise leave the previous project's results active.
  active_analysis = analysis::AnalysisResult{};
  analyzed = false;
  open_stored_report();
  set_idle_toolbar(true, analyzed);

  auto sources = analysis_source_files();
  if (analyzed) {
    analysis_progress = 100;
  } else if (active_analysis_report && !sources.empty()) {
    // Usable results against present sources, rounded down: 3 of 4 gives 75. The branch requires
    // at least one source, which rules out a division by zero.
    analysis_progress = static_cast<int>(active_analysis.files.size() * 100 / sources.size());
  } else {
    analysis_progress = 0;
  }
  translation_progress = 0;
  // A report that covers only part of the project is "incomplete"; without any active report the
  // state is "idle".
  analysis_state = analyzed ? "completed" : (active_analysis_report ? "incomplete" : "idle");
  translation_state = "idle";

  // The session store is opened by the database's file path, which a database held in memory does
  // not have.
  if (!db->in_memory()) check_unfinished_session();
  add_log("Информация", "Проект",
          "Выбрана папка проекта. Найдено файлов: " + std::to_string(drawings.size() + specs.size()) + ".");
  show_settings_of_project();
  refresh_dictionary(dictionary_page->search->text());  // a stored report may have added entries
  navigate("project");
}

// Tries to restore the analysis recorded for the project. No recorded report, or one whose file is
// gone, is normal and passes without a log line; a report that cannot be read or saved is logged.
// In each of these cases the project opens without an active report.
void MainWindow::open_stored_report() {
  active_analysis_report.reset();
  report_detail_.clear();
  auto stored = db->analysis_report_path(*current_project_id);
  if (!stored || stored->empty()) return;
  fs::path report = os::path_from_text(*stored);
  std::error_code status;
  if (!fs::is_regular_file(report, status)) return;
  StoredReportReader reader = stored_report_reader();
  if (!reader) return;  // no report reader in this build: the project opens without an analysis

  StoredReportOutcome outcome = reader({report, *current_project_path, analysis_source_files(), current_settings});
  if (!outcome.valid) {
    static const std::string unsupported = "Неподдерживаемая версия отчёта анализа:";
    // A prefix test: rfind from position 0 can match only at the start. An unsupported report
    // version calls for a new analysis and is logged as information, any other refusal as an
    // error.
    if (outcome.error.rfind(unsupported, 0) == 0) {
      add_log("Информация", "Анализ", outcome.error + " Требуется повторный анализ.");
    } else {
      add_log("Ошибка", "Анализ", outcome.error);
    }
    return;
  }
  try {
    // Saved before the move below, so the results become active only once the database has
    // accepted them.
    db->save_analysis(*current_project_id, *outcome.valid);
  } catch (const std::exception& error) {
    // A report the database refuses (two results for one path) activates nothing.
    add_log("Ошибка", "Анализ", error.what());
    return;
  }
  active_analysis = std::move(*outcome.valid);
  active_analysis_report = report;
  bool all_ready = std::all_of(active_analysis.files.begin(), active_analysis.files.end(),
                               [](const analysis::FileAnalysis& file) { return file.translation_ready(); });
  // Stale paths, unready files or sources the report does not cover each leave the project not
  // analyzed, and load_project then shows partial progress.
  analyzed = outcome.stale_paths.empty() && all_ready && active_analysis.files.size() == analysis_source_files().size();
  const std::size_t valid = active_analysis.files.size();
  const std::size_t stale = outcome.stale_paths.size();
  report_detail_ = stale == 0 ? QStringLiteral("файлов: %1").arg(valid)
                              : QStringLiteral("актуальных: %1, требуют анализа: %2").arg(valid).arg(stale);
}

// Only announces an interrupted run; nothing is resumed here. A failure becomes a warning, so a
// damaged session store does not keep the project from opening.
void MainWindow::check_unfinished_session() {
  try {
    analysis::AnalysisSessionStore store(os::path_from_text(db->path()));
    auto session = store.unfinished_session(current_project_id, *current_project_path);
    if (!session) return;
    auto documents = store.documents(session->id);
    // Only documents in the state "done" count as saved, so 4 of 10 means that six are still to be
    // finished.
    auto done = std::count_if(documents.begin(), documents.end(),
                              [](const analysis::AnalysisSessionDocument& d) { return d.state == "done"; });
    add_log("Информация", "Анализ",
            "Найдена незавершённая сессия анализа: сохранено " + std::to_string(done) + " из " +
                count_phrase(static_cast<long long>(documents.size()), CountNoun::document, CountCase::genitive) +
                ". Нажмите «Анализ», чтобы продолжить.");
  } catch (const std::exception& error) {
    add_log("Предупреждение", "Анализ", std::string("Не удалось проверить незавершённую сессию: ") + error.what());
  }
}

// A shorter way in than load_project: it neither opens a stored report nor looks for an unfinished
// session, and it leaves the analysis fields as they are. The toolbar is therefore set as not
// analyzed.
void MainWindow::open_demo_project(const fs::path& folder) {
  Json row = db->ensure_project(folder);
  current_project_id = row.at("id").get<std::int64_t>();
  current_project_path = os::path_from_text(row.at("path").get<std::string>());
  current_settings = settings_of_row(row);
  current_settings.update(db->global_style_settings());
  toolbar->set_project(current_project_path);
  set_idle_toolbar(true, false);
  scan_files();
  show_settings_of_project();  // the demonstration's page is in project mode
  update_dashboard();
}

// Returns true when the chosen folder is already open, has been loaded or is waiting for a run to
// stop; false when the dialog is cancelled or a run is not paused at a checkpoint.
bool MainWindow::choose_project() {
  auto run = _active_pausable_worker();
  if (run && !run->worker->paused_at_checkpoint()) return false;
  fs::path start = current_project_path ? *current_project_path : os::path_from_text(QDir::homePath().toStdString());
  auto choice = prompts_->existing_directory(this, "Выберите папку проекта", start);
  if (!choice) return false;
  fs::path resolved = os::resolve_path(*choice);
  // Both sides are resolved before comparing, so another spelling of the open folder is recognized
  // and the project is not reloaded.
  if (current_project_path &&
      os::path_compare_key(resolved) == os::path_compare_key(os::resolve_path(*current_project_path)))
    return true;
  if (run) {
    std::string category = window_internal::run_category(run->kind);
    // A paused run still belongs to the old project, so the new folder is only remembered here and
    // load_project is not called. The buttons are disabled before the stop is requested, so the
    // user cannot resume or choose again meanwhile.
    _pending_project_path = resolved;
    toolbar->project_button->setEnabled(false);
    toolbar->pause_button->setEnabled(false);
    run->worker->request_stop();
    // The session is marked paused and not finished, so the run can be continued when this project
    // is opened again.
    mark_run_session(*run, "paused");
    project_page->header->subtitle->setText(qtext(category + " останавливается перед сменой проекта"));
    add_log("Информация", category, "Запрошено завершение операции в безопасной точке перед сменой проекта.");
    return true;
  }
  load_project(resolved);
  return true;
}

// Opens the containing folder in the system's file manager, not the document itself.
void MainWindow::open_file_location(const fs::path& file_path) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(qtext(file_path.parent_path())));
  std::string name = os::path_text(file_path.filename());
  add_log("Информация", "Файлы", "Открыта папка файла: " + name + ".", name);
}

}  // namespace app
