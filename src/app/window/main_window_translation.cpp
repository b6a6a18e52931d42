// The main window's translation run control: the pre-flight checks, the
// choice between continuing an unfinished session and a new batch, the run on
// a TranslationWorker, its per-document log lines, and the report at the end.
#include <QDateTime>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "analysis/analysis_report/analysis_report.hpp"
#include "analysis/style_mappings/style_mappings.hpp"
#include "app/database/settings_record.hpp"
#include "app/paths.hpp"
#include "app/russian_counts.hpp"
#include "app/window/internal.hpp"
#include "app/window/main_window.hpp"
#include "app/window/translation_run.hpp"
#include "corvane/text.hpp"
#include "translation/batch/output_paths.hpp"
#include "translation/batch/translation_report.hpp"
#include "translation/sessions/translation_sessions.hpp"

namespace app {

namespace {

namespace fs = std::filesystem;
using translation::SessionPlanEntry;
using translation::TranslationSession;
using translation::TranslationSessionStore;
using window_internal::qtext;
using window_internal::setting_text;
using window_internal::strip;

// Pairs the fixed beginning of a reason with the label used when several reasons of that group are
// summed up. The views point at string literals, so nothing has to own the text.
struct ReasonGroup {
  std::string_view prefix;
  std::string_view label;
};

// Each prefix must match the beginning of a reason exactly, with its colon and space; otherwise
// the reason is treated as ungrouped. Keep the array size equal to the number of entries: a
// leftover entry would have an empty prefix, which matches every reason.
constexpr std::array<ReasonGroup, 6> REASON_GROUPS = {{
    {"отсутствует выпущенный результат: ", "отсутствуют ранее выпущенные результаты"},
    {"изменён выпущенный результат: ", "изменены ранее выпущенные результаты"},
    {"изменён исходный документ: ", "изменены исходные документы"},
    {"существует незарегистрированный результат: ", "существуют незарегистрированные результаты"},
    {"недоступна выходная папка: ", "недоступны выходные папки"},
    {"изменились состав, порядок или выходной путь: ", "изменились состав, порядок или выходные пути"},
}};

// rfind() with position 0 tests only the beginning of the text. The index returned also addresses
// the counts and shown arrays in the preview; nullopt means that the reason stands for itself.
std::optional<std::size_t> reason_group(const std::string& reason) {
  for (std::size_t index = 0; index < REASON_GROUPS.size(); ++index)
    if (reason.rfind(REASON_GROUPS[index].prefix, 0) == 0) return index;
  return std::nullopt;
}

// The separator goes in only when there is already text before it: "a" and "b" with ", " give "a,
// b", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

std::string bulleted(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += "\n";
    text += "• " + line;
  }
  return text;
}

// The overload with an error code is used so that a path which cannot be queried counts as absent
// instead of throwing.
bool file_exists(const fs::path& path) {
  std::error_code status;
  return fs::exists(path, status);
}

// The fallback covers a missing key and a null, but not an empty string, which is returned as it
// is. Other values become their JSON text, so the number 3 gives "3".
std::string json_text(const Json& record, const char* key, const std::string& fallback) {
  auto found = record.find(key);
  if (found == record.end() || found->is_null()) return fallback;
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// "translation_" + local date and time to the microsecond + ".json".
std::string translation_report_name() {
  // Both parts of the name come from this one clock reading, so the seconds and the fraction
  // cannot belong to different moments.
  const auto now = std::chrono::system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // The remainder keeps only the part below one second. It is padded to six digits, so 1234
  // microseconds become "001234" and names from the same second sort in time order.
  const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count() % 1000000;
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, "%06lld", static_cast<long long>(microseconds));
  QString stamp = QDateTime::fromMSecsSinceEpoch(milliseconds).toString("yyyyMMdd_HHmmss");
  return "translation_" + stamp.toStdString() + "_" + fraction + ".json";
}

// Folding the case makes ".SPW" and ".spw" equal for the caller's comparison.
std::string case_folded_suffix(const fs::path& path) {
  return corvane::text::fold_case(os::path_text(path.extension()));
}

}  // namespace

// Shortens the reasons for the prompt in two passes: the first counts each group, the second
// writes the lines in the order in which reasons first appear. The counts must be complete before
// the second pass, since the first reason of a group already decides between its own text and the
// summed line. Empty reasons are dropped.
std::vector<std::string> translation_compatibility_reason_preview(const std::vector<std::string>& reasons, int limit) {
  std::vector<std::string> kept;
  for (const auto& reason : reasons)
    if (!reason.empty()) kept.push_back(reason);
  std::array<int, REASON_GROUPS.size()> counts{};
  for (const auto& reason : kept)
    if (auto group = reason_group(reason)) ++counts[*group];

  std::vector<std::string> preview;
  std::array<bool, REASON_GROUPS.size()> shown{};
  for (const auto& reason : kept) {
    auto group = reason_group(reason);
    // A group with one member keeps its full text, which names the item concerned. From two
    // members on, the group gives one line at the place of its first member: three changed sources
    // and one ungrouped reason make two lines.
    if (!group || counts[*group] == 1) {
      preview.push_back(reason);
    } else if (!shown[*group]) {
      shown[*group] = true;
      preview.push_back(std::string(REASON_GROUPS[*group].label) + ": " +
                        count_phrase(counts[*group], CountNoun::file));
    }
  }
  // At least two lines are allowed, so that a shortened list can hold one real reason beside the
  // closing note.
  const std::size_t visible = static_cast<std::size_t>(std::max(2, limit));
  if (preview.size() <= visible) return preview;
  // The note takes one of the visible places, hence the 1 added. With 7 lines and a limit of 4,
  // three lines are kept and the note says 4. It counts preview lines, so a summed group counts as
  // one.
  const std::size_t hidden = preview.size() - visible + 1;
  preview.resize(visible - 1);
  preview.push_back("ещё причин: " + std::to_string(hidden) + " — см. подробности");
  return preview;
}

// Builds the list of documents and their output paths from the active analysis and the current
// settings. The same plan is used to check an old session, to look for occupied outputs and to
// create a new session, so all three judge the same paths.
std::vector<SessionPlanEntry> MainWindow::_translation_session_plan() {
  if (!current_project_path) return {};
  std::string suffix = setting_text(current_settings, "suffix");
  // An empty suffix or mode takes a default here. find_flat_output_conflicts() repeats the suffix
  // default and must stay in step with this one.
  if (suffix.empty()) suffix = "_eng";
  std::string mode = setting_text(current_settings, "output_mode");
  if (mode.empty()) mode = "alongside";
  std::optional<fs::path> output_root;
  std::string output_path = strip(setting_text(current_settings, "output_path"));
  // A path of blanks counts as no path and leaves output_root empty. Otherwise it is resolved, as
  // the project path is.
  if (!output_path.empty()) output_root = os::resolve_path(os::path_from_text(output_path));
  auto outputs =
      translation::translation_output_paths(active_analysis, os::resolve_path(*current_project_path), suffix, mode,
                                            output_root, setting_on(current_settings, "preserve_structure"));
  return translation::session_documents_payload(active_analysis, outputs);
}

translation::CompatibilityResult MainWindow::_translation_session_compatibility(
    const TranslationSessionStore& store, const TranslationSession& session,
    const std::vector<SessionPlanEntry>& documents) {
  // Without a report there is nothing to compare with, so the session is refused with a reason the
  // prompt can show, and the store is not asked.
  if (!active_analysis_report) return {false, {"нет активного отчёта анализа"}};
  return store.check_compatibility(session.id, *active_analysis_report, current_settings, documents);
}

// Returns "continue", "new" or "cancel", the words that _select_or_create_translation_session()
// acts on. The box takes one of two forms: a compatible session offers to continue, an
// incompatible one lists the obstacles. A new start is offered in both.
std::string MainWindow::_prompt_translation_session(const TranslationSessionStore& store,
                                                    const TranslationSession& session,
                                                    const translation::CompatibilityResult& compatibility) {
  auto documents = store.documents(session.id);
  // Both states count as done for the user. The log line of a resumed run counts "committed"
  // alone, so its number can be lower than the one shown here.
  auto verified = std::count_if(documents.begin(), documents.end(), [](const translation::SessionDocument& d) {
    return d.state == "committed" || d.state == "verified_working";
  });
  std::string text = "Для этого проекта найден незавершённый пакет перевода.\n\nВ нём уже переведено и проверено: " +
                     std::to_string(verified) + " из " +
                     count_phrase(static_cast<long long>(documents.size()), CountNoun::document, CountCase::genitive) +
                     ".";
  ui::ChoiceBox box;
  box.warning = !compatibility.compatible;
  box.title = "Незавершённый перевод";
  if (compatibility.compatible) {
    text += "\nПродолжить с оставшихся документов?";
    box.accept_label = "Продолжить перевод";
  } else {
    text += "\n\nПродолжение недоступно:\n" +
            bulleted(translation_compatibility_reason_preview(compatibility.reasons)) +
            "\n\nДля текущего анализа можно начать перевод заново.";
    // The text shows the shortened preview, while the detail keeps every reason in full.
    if (!compatibility.reasons.empty()) box.detail = qtext(bulleted(compatibility.reasons));
  }
  box.text = qtext(text);
  box.action_label = "Начать перевод заново";
  box.reject_label = "Не запускать";
  switch (prompts_->choose(this, box)) {
    // An incompatible session sets no label for accepting, and should that answer still arrive, it
    // is taken as a cancel so that the session cannot be continued.
    case ui::Choice::accept: return compatibility.compatible ? "continue" : "cancel";
    case ui::Choice::action: return "new";
    case ui::Choice::reject: break;
  }
  return "cancel";
}

// The id chooses the way. An empty one asks the user if an unfinished session exists and otherwise
// starts a new batch; NEW_TRANSLATION_BATCH starts a new one without asking; any other value names
// the session to continue. nullopt means that no run is to be started. The project path and the
// report must be set, which translation_preflight_refused() checks beforehand.
std::optional<TranslationSession> MainWindow::_select_or_create_translation_session(
    const std::string& requested_session_id) {
  // Cleared first, so that no way out leaves the value of an earlier run. It becomes true only
  // once the compatibility check has passed.
  _translation_session_resumed = false;
  auto plan = _translation_session_plan();
  TranslationSessionStore store(os::path_from_text(db->path()));
  auto unfinished = store.unfinished_session(current_project_id, os::resolve_path(*current_project_path));
  std::string action = "new";
  std::optional<TranslationSession> selected = unfinished;

  if (!requested_session_id.empty() && requested_session_id != NEW_TRANSLATION_BATCH) {
    selected = store.session(requested_session_id);
    action = "continue";
  } else if (requested_session_id.empty() && unfinished) {
    action =
        _prompt_translation_session(store, *unfinished, _translation_session_compatibility(store, *unfinished, plan));
    if (action == "cancel") return std::nullopt;
  }

  if (action == "continue") {
    if (!selected) return std::nullopt;
    // For a session named by the caller this is the first check. After the prompt it is a second
    // one, because files and settings can change while the prompt is open.
    auto compatibility = _translation_session_compatibility(store, *selected, plan);
    if (!compatibility.compatible) {
      // Every reason here, not the preview: the session changed since the prompt.
      prompts_->message(this, ui::MessageLevel::warning, "Продолжение невозможно",
                        qtext("Сессия несовместима с текущим проектом:\n" + bulleted(compatibility.reasons)));
      return std::nullopt;
    }
    _translation_session_resumed = true;
    return selected;
  }

  // A new batch does not start over existing files. The whole plan is checked before
  // create_session(), so a refusal leaves no new session behind, and an older unfinished one stays
  // as it was.
  std::vector<std::string> occupied;
  for (const auto& entry : plan)
    if (file_exists(entry.output_path)) occupied.push_back(os::path_text(entry.output_path));
  if (!occupied.empty()) {
    // The message names at most six paths; the test itself has covered all of them.
    if (occupied.size() > 6) occupied.resize(6);
    prompts_->message(this, ui::MessageLevel::warning, "Новый пакет не запущен",
                      qtext("Нельзя начать новый пакет поверх существующих результатов:\n" + joined(occupied, "\n") +
                            "\n\nВыберите другую выходную папку или разрешите конфликт вручную."));
    navigate("settings");
    return std::nullopt;
  }
  // The older session is marked as superseded only after this call has succeeded. If the creation
  // throws, the unfinished session can still be continued.
  auto session = store.create_session(current_project_id, os::resolve_path(*current_project_path),
                                      *active_analysis_report, current_settings, plan);
  if (unfinished) store.set_session_state(unfinished->id, "superseded", "Пользователь начал новый пакет.");
  return session;
}

// Names can clash only when outputs from different folders land in one folder. Writing beside the
// sources or keeping the folder structure therefore returns an empty list at once.
std::vector<std::string> MainWindow::find_flat_output_conflicts() const {
  if (setting_text(current_settings, "output_mode") != "separate" || setting_on(current_settings, "preserve_structure"))
    return {};
  // The suffix as the plan reads it: an empty one gives "_eng" outputs.
  std::string suffix = setting_text(current_settings, "suffix");
  if (suffix.empty()) suffix = "_eng";
  std::vector<std::string> names;
  std::map<std::string, int> counts;
  for (const auto& source : analysis_source_files()) {
    fs::path path = os::path_from_text(source);
    // The full output name is compared with its case folded: a/Plan.cdw and b/PLAN.cdw both give
    // "plan_eng.cdw" and clash. The extension takes part, so Plan.cdw and Plan.spw do not.
    std::string name = corvane::text::fold_case(os::path_text(path.stem()) + suffix + os::path_text(path.extension()));
    // The post-increment yields 0 at the first sighting, so each name enters the list once. The
    // list keeps the order of the sources, which the map would not.
    if (counts[name]++ == 0) names.push_back(name);
  }
  std::vector<std::string> conflicts;
  for (const auto& name : names)
    if (counts[name] > 1) conflicts.push_back(name);
  return conflicts;
}

// True means that the translation must not start. The checks stop at the first refusal, which is
// logged and opens the page that goes with it; a run already in progress refuses without a
// message. Later checks rely on earlier ones, for example on the project path and a non-empty
// analysis.
bool MainWindow::translation_preflight_refused() {
  // Returns true in every case, so a check can log, navigate and refuse in one return statement.
  auto refuse = [this](const std::string& level, const std::string& message, const char* page) {
    add_log(level, "Перевод", message);
    navigate(page);
    return true;
  };
  if (!current_project_path) return refuse("Предупреждение", "Сначала выберите папку проекта.", "log");
  if (!section_enabled(current_settings, "drawing") && !section_enabled(current_settings, "specification"))
    return refuse("Информация", "Перевод не запущен: все переключатели чертежей и спецификаций выключены.", "settings");
  if (!active_analysis_report || active_analysis.files.empty())
    return refuse("Предупреждение",
                  "Нет активного отчёта анализа. Выполните анализ или загрузите JSON-отчёт в настройках.", "settings");
  if (_active_pausable_worker()) return true;  // one run at a time, of either kind

  // Scanned before the sources are read, so that the comparison does not rest on an older list.
  scan_files();
  auto sources = analysis_source_files();
  auto unready = std::count_if(active_analysis.files.begin(), active_analysis.files.end(),
                               [](const analysis::FileAnalysis& file) { return !file.translation_ready(); });
  // Both sizes are made signed before the subtraction; unsigned, 3 - 5 would wrap to a huge
  // number.
  auto difference = static_cast<long>(active_analysis.files.size()) - static_cast<long>(sources.size());
  if (difference != 0 || unready > 0) {
    // The larger of the two numbers is reported, not their sum. With 10 analysed files, 12 sources
    // and 1 unready file the message says 2.
    long count = std::max({std::labs(difference), static_cast<long>(unready), 1L});
    return refuse("Предупреждение",
                  "Перевод не запущен: требуют повторного анализа документов: " + std::to_string(count) +
                      ". Нажмите «Анализ», чтобы повторить только проблемные или изменившиеся файлы.",
                  "log");
  }

  // The delta is taken under the current layout and style settings, so an analysis made with other
  // style tables is reported as changed even if its files are the same.
  analysis::AnalysisDeltaOptions options;
  options.drawing_style_mappings = settings_style_table(current_settings, "drawing_style_mappings");
  options.spec_style_mappings = settings_style_table(current_settings, "spec_style_mappings");
  options.drawing_layout = setting_on(current_settings, "drawing_layout");
  options.spec_layout = setting_on(current_settings, "spec_layout");
  analysis::PathList current;
  for (const auto& source : sources) current.push_back(os::path_from_text(source));
  // Finds what the count above cannot. If one file was added and another removed, the difference
  // is 0, but the delta still names both.
  auto [changed, removed] = analysis::analysis_delta(active_analysis, current, options);
  if (!changed.empty() || !removed.empty()) {
    std::vector<std::string> names;
    for (const auto* list : {&changed, &removed})
      for (const auto& path : *list) names.push_back(os::path_text(path.filename()));
    // Decided before the list is cut to six names; afterwards the size could no longer tell that
    // some were left out.
    std::string more = names.size() > 6 ? "…" : "";
    if (names.size() > 6) names.resize(6);
    return refuse("Предупреждение",
                  "Исходные документы или настройки стиля не совпадают с активным отчётом анализа: " +
                      joined(names, ", ") + more +
                      ". Перезапустите анализ; после подтверждения предыдущий снимок будет удалён, а включённые "
                      "файлы прочитаны заново.",
                  "log");
  }

  if (setting_text(current_settings, "output_mode") == "separate" &&
      strip(setting_text(current_settings, "output_path")).empty())
    return refuse("Предупреждение", "Не выбрана отдельная папка для сохранения.", "settings");
  // The drawing settings are enforced only when the analysis holds a drawing, so a project of
  // specifications alone passes with them off.
  bool has_drawing = std::any_of(active_analysis.files.begin(), active_analysis.files.end(),
                                 [](const analysis::FileAnalysis& file) { return file.document_type == "drawing"; });
  if (has_drawing && !setting_on(current_settings, "drawing_copy"))
    return refuse("Предупреждение", "Включите «Создавать копию чертежа»: исходные CDW не перезаписываются.",
                  "settings");
  if (has_drawing && !setting_on(current_settings, "drawing_stamp") &&
      !setting_on(current_settings, "drawing_layout") && !setting_on(current_settings, "drawing_text"))
    return refuse("Предупреждение", "В настройках отключены все разделы перевода чертежа.", "settings");
  // Looked for before any session exists, so two sources cannot be planned onto one output file.
  // The log line names at most four of the clashes.
  auto conflicts = find_flat_output_conflicts();
  if (!conflicts.empty()) {
    if (conflicts.size() > 4) conflicts.resize(4);
    return refuse(
        "Ошибка",
        "Обнаружены совпадающие имена файлов: " + joined(conflicts, ", ") + ". Включите сохранение структуры.", "log");
  }
  // The session store opens the database by its path, separately from db, and an in-memory
  // database has no file to open.
  if (db->in_memory()) return refuse("Ошибка", "Перевод недоступен для демонстрационной базы в памяти.", "log");
  return false;
}

// Runs the checks, settles the session, sets the window's state and then starts the worker. Every
// early return comes before the state is touched, so a refused or cancelled start leaves the
// display as it was.
void MainWindow::translate_project(const std::string& resume_session_id) {
  if (translation_preflight_refused()) return;
  std::optional<TranslationSession> session;
  try {
    // Opening the store, reading sessions and creating one can all throw. The error is logged here
    // and no run begins.
    session = _select_or_create_translation_session(resume_session_id);
  } catch (const std::exception& error) {
    add_log("Ошибка", "Перевод", std::string("Не удалось подготовить persistent-сессию: ") + error.what());
    navigate("log");
    return;
  }
  if (!session) return;

  // Set before the worker starts, since the handlers for pause, completion and failure find the
  // stored session through this id.
  active_translation_session_id = session->id;
  translation_progress = 0;
  translation_state = "loading";
  toolbar->set_busy(true, true, false, "translation");
  if (_translation_session_resumed) {
    // Read back from the store, so the log line shows how much of the resumed session is already
    // committed. The total comes from the active analysis.
    TranslationSessionStore store(os::path_from_text(db->path()));
    auto documents = store.documents(session->id);
    auto committed = std::count_if(documents.begin(), documents.end(),
                                   [](const translation::SessionDocument& d) { return d.state == "committed"; });
    add_log("Информация", "Перевод",
            "Возобновлена сессия " + session->id + ": подтверждено " + std::to_string(committed) + " из " +
                count_phrase(static_cast<long long>(active_analysis.files.size()), CountNoun::document,
                             CountCase::genitive) +
                ".");
  } else {
    add_log("Информация", "Перевод",
            "Начат перевод " +
                count_phrase(static_cast<long long>(active_analysis.files.size()), CountNoun::document,
                             CountCase::genitive) +
                " CDW/SPW в новые независимые копии; исходные файлы не перезаписываются.");
  }

  // The session id and database path travel in the request, so the worker can work on the session
  // settled above. The project path is resolved as it was for the plan.
  TranslationRunRequest request{active_analysis, os::resolve_path(*current_project_path),
                                os::path_from_text(db->path()), current_settings, session->id};
  start_translation_run(translation_worker_factory()(std::move(request)));
}

// Takes ownership as start_analysis_run() does: the window becomes the parent and
// translation_thread_finished() schedules the deletion. The signals are connected before start(),
// so none from the beginning of the run is missed.
void MainWindow::start_translation_run(std::unique_ptr<TranslationWorker> worker) {
  translation_worker = worker.release();
  translation_worker->setParent(this);
  auto* run = translation_worker;
  connect(run, &TranslationWorker::progress_changed, this, [this](int completed, int total, const QString& name) {
    guarded("Перевод", [&] { translation_progress_changed(completed, total, name); });
  });
  connect(run, &PausableWorker::pause_state_changed, this,
          [this](bool paused) { guarded("Перевод", [&] { translation_pause_state_changed(paused); }); });
  connect(run, &TranslationWorker::file_completed, this,
          [this](const translation::DrawingTranslationFileResult& item, int completed, int total) {
            guarded("Перевод", [&] { translation_file_completed(item, completed, total); });
          });
  // The completion brings the result and writes the report, but does not release the worker. That
  // waits for the thread's finished signal below, which also follows a failure or a stop.
  connect(run, &TranslationWorker::completed, this, [this](const translation::DrawingTranslationResult& result) {
    guarded("Перевод", [&] { translation_completed(result); });
  });
  connect(run, &TranslationWorker::failed, this,
          [this](const QString& message) { guarded("Перевод", [&] { translation_failed(message); }); });
  connect(run, &QThread::finished, this, [this] { guarded("Перевод", [this] { translation_thread_finished(); }); });
  run->start();
  update_dashboard();
}

void MainWindow::translation_progress_changed(int completed, int total, const QString& file_name) {
  if (!translation_worker) return;
  // A pending pause changes the state and the subtitle; the progress goes on, as the analysis's does.
  bool pause_pending = translation_worker->pause_requested() && !translation_worker->paused_at_checkpoint();
  const QString pause_subtitle = QStringLiteral("Пауза запрошена — завершается текущий документ");
  if (completed > 0 && total > 0) {
    // Raised to at least 1, as for the analysis: 1 of 300 is 0 in integer division, and 0 would
    // read as still loading when a pause ends.
    translation_progress = std::clamp(completed * 100 / total, 1, 100);
    translation_state = pause_pending ? "pausing" : "running";
    // A pending pause has the first claim on the subtitle. An empty file name beside a count above
    // 0 is progress restored from a session, so the text then names no document.
    project_page->header->subtitle->setText(
        pause_pending ? pause_subtitle
        : file_name.isEmpty() ? QStringLiteral("Восстановлена сессия · %1 из %2").arg(completed).arg(total)
                              : QStringLiteral("Перевод: %1 · %2 из %3").arg(file_name).arg(completed).arg(total));
  } else {
    translation_progress = 0;
    translation_state = pause_pending ? "pausing" : "loading";
    project_page->header->subtitle->setText(pause_pending ? pause_subtitle
                                                          : QStringLiteral("Перевод: загрузка %1").arg(file_name));
  }
  update_dashboard();
}

// Receives both ends of a pause. The stored session, the window's state and the toolbar are
// changed together, so a paused run is shown and recorded alike.
void MainWindow::translation_pause_state_changed(bool paused) {
  if (!translation_worker) return;
  ActiveRun run{"translation", translation_worker};
  if (paused) {
    mark_run_session(run, "paused");
    translation_state = "paused";
    toolbar->set_pause_state(true, true);
    project_page->header->subtitle->setText("Перевод приостановлен перед следующим документом");
    add_log("Информация", "Перевод", "Перевод приостановлен после сохранения и проверки текущего документа.");
  } else {
    // A requested stop also means that the run is not going on, so the "paused" stored for a close
    // must not be replaced by "running".
    if (translation_worker->stop_requested()) return;
    mark_run_session(run, "running");
    // Progress above 0 means that at least one document is finished, so the run returns to
    // "running"; otherwise it is still loading.
    translation_state = translation_progress > 0 ? "running" : "loading";
    toolbar->set_pause_state(false, false);
  }
  update_dashboard();
}

void MainWindow::translation_file_completed(const translation::DrawingTranslationFileResult& item, int completed,
                                            int total) {
  fs::path source = os::path_from_text(item.source_path);
  // The log category follows the extension of the source, whatever its case: .spw is a
  // specification, anything else is logged as a drawing.
  std::string category = case_folded_suffix(source) == ".spw" ? "Спецификация" : "Чертёж";
  std::string file_name = os::path_text(source.filename());
  std::string position = "Документ " + std::to_string(completed) + " из " + std::to_string(total) + ". ";
  // A document without the verified status gets one error line with its position. The details
  // below describe a verified copy and do not apply to it.
  if (item.status != translation::FILE_STATUS_VERIFIED) {
    add_log("Ошибка", category, position + item.error, file_name);
    return;
  }
  std::string message = position + "Создана и повторно проверена копия: " + item.output_path +
                        ". Замен: " + std::to_string(item.replacement_count) +
                        "; неприменённых выражений: " + std::to_string(item.unapplied.size()) + ".";
  // Each text that was not applied is listed with its reason. A record without a reason gets the
  // general wording, so the line does not end in an empty explanation.
  if (!item.unapplied.empty()) {
    std::vector<std::string> parts;
    for (const auto& record : item.unapplied)
      parts.push_back("«" + json_text(record, "source", "") + "» — " +
                      json_text(record, "reason", "нет подтверждённого перевода"));
    message += " Неприменённые надписи: " + joined(parts, "; ") + ".";
  }
  // Recovered links are told in the message but do not raise its level.
  if (!item.link_recoveries.empty()) {
    std::vector<std::string> parts;
    for (const auto& record : item.link_recoveries)
      parts.push_back("вид " + json_text(record, "view", "") + ": «" + json_text(record, "cached", "") + "»");
    message += " Текст подтверждённо разорванных ссылок сохранён обычным текстом: " + joined(parts, "; ") + ".";
  }
  // A verified copy is still logged as a warning when some texts were not applied, so that it
  // stands out from the fully translated ones.
  add_log(item.unapplied.empty() ? "Информация" : "Предупреждение", category, message, file_name);
}

// Each project has a folder of its own, named by its id, with "0" when there is none. The name
// contains the current time, so two calls give different paths; take the path once and keep it.
fs::path MainWindow::translation_report_path() const {
  std::string project = current_project_id ? std::to_string(*current_project_id) : "0";
  return APP_DIR() / "data" / "translation_reports" / project / os::path_from_text(translation_report_name());
}

// Writes the report first and then shows the run as completed. A report that fails is logged and
// noted in the session, but the run still ends as completed in the window, because the translated
// copies do not depend on it.
void MainWindow::translation_completed(const translation::DrawingTranslationResult& result) {
  fs::path report = translation_report_path();
  bool report_written = false;
  std::optional<TranslationSession> session;
  // The session is declared outside the try block, so the handler can tell whether it had been
  // loaded before the error.
  try {
    std::optional<TranslationSessionStore> store;
    if (!active_translation_session_id.empty()) {
      store.emplace(os::path_from_text(db->path()));
      session = store->session(active_translation_session_id);
    }
    fs::path analysis_report = active_analysis_report ? *active_analysis_report : fs::path();
    // With a session, the report refers to the dictionary snapshot of that session; without one,
    // it refers to the database itself.
    fs::path dictionary = session ? session->dictionary_snapshot_path : os::path_from_text(db->path());
    // The returned path replaces the proposed one, and both the session and the log line use what
    // was returned.
    report =
        translation::save_translation_report(result, report, analysis_report, dictionary, session ? session->id : "",
                                             session ? session->dictionary_snapshot_sha256 : "");
    // Set as soon as the file is saved. If storing its path in the session then throws, the
    // closing log line still names the report that exists.
    report_written = true;
    if (store) store->set_report_path(session->id, report);
  } catch (const std::exception& error) {
    // The session can be marked only if it was loaded. The write has its own try block, because
    // the database itself may have caused the first error, and a second one must not skip the rest
    // of this method.
    if (session) {
      try {
        TranslationSessionStore(os::path_from_text(db->path()))
            .set_session_state(session->id, "failed",
                               std::string("Не удалось сохранить итоговый JSON-отчёт: ") + error.what());
      } catch (const std::exception& mark_error) {
        add_log("Предупреждение", "Перевод",
                std::string("Не удалось записать состояние сессии «failed»: ") + mark_error.what());
      }
    }
    add_log("Ошибка", "Перевод", std::string("Не удалось сохранить отчёт перевода: ") + error.what());
  }

  translation_progress = 100;
  translation_state = "completed";
  toolbar->set_busy(false, true, analyzed);
  project_page->header->subtitle->setText("Состояние выбранной рабочей папки");
  // A report that could not be written is not named as if it existed.
  std::string ending = report_written ? "Отчёт: " + os::path_text(report) + "." : std::string("Отчёт не сохранён.");
  // One failed document is enough to make the closing line a warning, although the run as a whole
  // counts as completed.
  add_log(result.failed_count() == 0 ? "Информация" : "Предупреждение", "Перевод",
          "Перевод завершён. Проверено копий: " + std::to_string(result.translated_count()) +
              "; ошибок: " + std::to_string(result.failed_count()) +
              "; замен: " + std::to_string(result.replacement_count()) + ". " + ending);
  update_dashboard();
  navigate("log");
}

// Unlike a failed analysis, this leaves analyzed and the analysis state alone, so the translation
// can be started again from the same analysis. The session id is cleared later, when the thread
// finishes.
void MainWindow::translation_failed(const QString& message) {
  if (!active_translation_session_id.empty()) {
    try {
      // The message is stored with the state, so the session keeps the reason for its failure. An
      // error here is only logged, and the window is still reset below.
      TranslationSessionStore(os::path_from_text(db->path()))
          .set_session_state(active_translation_session_id, "failed", message.toStdString());
    } catch (const std::exception& error) {
      // The failure below is what the user must see; the stored state only lags behind.
      add_log("Предупреждение", "Перевод",
              std::string("Не удалось записать состояние сессии «failed»: ") + error.what());
    }
  }
  translation_progress = 0;
  translation_state = "failed";
  // The toolbar is freed with analyzed passed on unchanged, matching an analysis that is still
  // valid after the failure.
  toolbar->set_busy(false, current_project_path.has_value(), analyzed);
  project_page->header->subtitle->setText("Состояние выбранной рабочей папки");
  add_log("Ошибка", "Перевод", message.toStdString());
  update_dashboard();
  navigate("log");
}

// The last step of every translation run. The worker is released and its pointer cleared before a
// waiting close or project load is carried out, since both depend on the window having no active
// run.
void MainWindow::translation_thread_finished() {
  if (translation_worker) {
    // The worker sent the signal being handled, so its deletion is left to the event loop; the
    // null pointer makes later handlers return early.
    translation_worker->deleteLater();
    translation_worker = nullptr;
  }
  active_translation_session_id.clear();  // the run is over, whatever ended it
  _translation_session_resumed = false;
  // As after an analysis, a waiting close comes first and drops through to the pending project
  // only when there is none.
  if (!_finish_pending_close()) _load_pending_project();
}

}  // namespace app
