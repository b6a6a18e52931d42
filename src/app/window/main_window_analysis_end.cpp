// The main window's analysis results: the per-document log lines, the
// completion that writes and activates a new report, and loading a saved one.
#include <QDateTime>
#include <QLocale>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "analysis/analysis_report/analysis_report.hpp"
#include "app/paths.hpp"
#include "app/russian_counts.hpp"
#include "app/window/internal.hpp"
#include "app/window/main_window.hpp"
#include "app/window/stored_report.hpp"

namespace app {

namespace {

namespace fs = std::filesystem;
using window_internal::qtext;

// Turns the outcome of an analysis into the window's current state, from three directions: log
// lines as each document finishes, the completion of a whole run, and a report picked from disk.
// Completion checks the result, merges it with the active analysis, writes a report file, records
// it in the database, and only then replaces the active fields. Loading a saved report follows the
// same order, so a failure on either path leaves the previous analysis active. Both paths then
// derive the analyzed flag, the progress and the states from how many documents are usable, and
// refresh the dictionary, which the save may have extended.
std::string document_category(const analysis::FileAnalysis& file) {
  return file.document_type == "drawing" ? "Чертёж" : "Спецификация";
}

std::string file_name_of(const std::string& path) { return os::path_text(os::path_from_text(path).filename()); }

// Resolved and case-folded, so two spellings of one document compare equal. Meant for comparison
// only; the text shown to the user keeps its case.
std::string document_key(const std::string& path) {
  return corvane::text::fold_case(os::path_text(os::resolve_path(os::path_from_text(path))));
}

// The separator goes in only once something has been written, so empty items at the start leave no
// stray separator: {"", "a", "b"} with "; " gives "a; b". An empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

analysis::PathList as_paths(const std::vector<std::string>& texts) {
  analysis::PathList paths;
  for (const auto& text : texts) paths.push_back(os::path_from_text(text));
  return paths;
}

// A missing key or a value that is not a number reads as 0, so an incomplete warning record still
// produces a log line instead of throwing.
double number_of(const analysis::Json& record, const char* key) {
  auto found = record.find(key);
  return found != record.end() && found->is_number() ? found->get<double>() : 0.0;
}

// The shortest general form: 100, 12.5, 33.33.
std::string percent_text(double value) {
  return QString::number(value, 'g', QLocale::FloatingPointShortest).toStdString();
}

// "analysis_" + local date and time with microseconds + ".json", in the project's report folder.
fs::path new_report_path(std::int64_t project_id) {
  auto now = std::chrono::system_clock::now();
  // One clock reading serves both parts of the name, so the fraction belongs to the second in the
  // stamp. For 1700000000123456 microseconds the date comes from 1700000000123 milliseconds and
  // the fraction is 123456.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  QString stamp = QDateTime::fromMSecsSinceEpoch(micros / 1000).toString("yyyyMMdd_HHmmss");
  char fraction[8];
  // Padded to six digits, so names from the same second sort by time: 42 becomes "000042". Six
  // digits and the terminator fit the eight-byte buffer.
  std::snprintf(fraction, sizeof fraction, "%06lld", static_cast<long long>(micros % 1000000));
  return APP_DATA_DIR() / "analysis_reports" / std::to_string(project_id) /
         os::path_from_text("analysis_" + stamp.toStdString() + "_" + fraction + ".json");
}

std::size_t unready_count(const analysis::AnalysisResult& result) {
  return static_cast<std::size_t>(
      std::count_if(result.files.begin(), result.files.end(),
                    [](const analysis::FileAnalysis& f) { return !f.translation_ready(); }));
}

// Counts warnings, not occurrences: one text with two warnings adds 2.
std::size_t warning_count(const std::vector<analysis::FileAnalysis>& files) {
  std::size_t count = 0;
  for (const auto& file : files)
    for (const auto& occurrence : file.occurrences) count += occurrence.formatting_warnings.size();
  return count;
}

}  // namespace

// Logs one finished document and changes no analysis state; that waits for analysis_completed.
// Reading, coverage, attempts and formatting are judged separately, so one document may leave
// several lines.
void MainWindow::analysis_file_completed(const analysis::FileAnalysis& file_result, int, int) {
  const std::string category = document_category(file_result);
  const std::string name = file_name_of(file_result.file_path);
  if (!file_result.errors.empty()) {
    // Errors alongside some text mean a partial read and rank as a warning; errors with no text at
    // all rank as an error.
    add_log(file_result.occurrences.empty() ? "Ошибка" : "Предупреждение", category, joined(file_result.errors, "; "),
            name);
    // What the failure itself said (the disposable copy's path among it) goes to the detailed log only.
    if (!file_result.error_details.empty()) {
      // With a project open the detailed log gets the path relative to its folder; otherwise the
      // path stays as the result gives it.
      const std::string relative =
          current_project_path ? project_relative_file_path(file_result.file_path, os::path_text(*current_project_path))
                               : file_result.file_path;
      for (const auto& detail : file_result.error_details)
        db->add_detailed_log(current_project_id, file_result.document_type, relative, detail,
                             "Ошибка чтения документа");
      // The details went straight to the database, past add_log and the refresh it makes, so the
      // page is reloaded here once for the whole batch.
      refresh_log();
    }
  } else {
    add_log("Информация", category,
            "Считано текстовых объектов: " + std::to_string(file_result.occurrences.size()) + ".", name);
  }
  // Named categories explain the gap even when there are errors. The fallback line below appears
  // only without errors, because a failed read has already been reported as the cause.
  if (!file_result.unsupported_categories.empty()) {
    add_log("Предупреждение", category,
            "Неполное покрытие документа: " + joined(file_result.unsupported_categories, ", "), name);
  } else if (!file_result.coverage_complete && file_result.errors.empty()) {
    add_log("Предупреждение", category, "Неполное покрытие документа: причина не указана.", name);
  }
  // One attempt is assumed when the metadata is missing, is not an integer or is 0, and a single
  // attempt is not worth a line. A value of 3 is logged, as information if the document ended up
  // ready and as a warning if not.
  long attempts = 1;
  auto found = file_result.pipeline_metadata.find("analysis_attempts");
  if (found != file_result.pipeline_metadata.end() && found->is_number_integer() && found->get<long>() != 0)
    attempts = found->get<long>();
  if (attempts > 1)
    add_log(file_result.translation_ready() ? "Информация" : "Предупреждение", category,
            "Автоматических попыток анализа документа: " + std::to_string(attempts) + ".", name);
  // Wrapped in a one-element list so the same routine serves a single document here and a whole
  // loaded report in load_saved_analysis.
  log_formatting_warnings({file_result});
}

// Writes one log line per warning, so a text with several warnings appears several times, each
// with its own detail.
void MainWindow::log_formatting_warnings(const std::vector<analysis::FileAnalysis>& results) {
  for (const auto& file : results) {
    const std::string category = document_category(file);
    const std::string name = file_name_of(file.file_path);
    for (const auto& occurrence : file.occurrences) {
      for (const auto& warning : occurrence.formatting_warnings) {
        std::string detail;
        auto whitespace = warning.find("whitespace_only");
        // The type is checked before the value is read, because the JSON library throws when asked
        // for a bool from another type. Anything but a true flag falls through to the character
        // counts.
        if (whitespace != warning.end() && whitespace->is_boolean() && whitespace->get<bool>()) {
          detail = "различается только оформление пробелов или пустых компонентов";
        } else {
          // The counts are cut to whole numbers while the percentage keeps its fraction: 3, 9 and
          // 33.33 give "3 из 9" and "33.33%". Absent numbers print as 0.
          detail = "отличается оформление " +
                   std::to_string(static_cast<long long>(number_of(warning, "differing_visible_characters"))) + " из " +
                   std::to_string(static_cast<long long>(number_of(warning, "total_visible_characters"))) +
                   " видимых символов (" + percent_text(number_of(warning, "difference_percent")) + "%)";
        }
        // Line breaks become visible marks so that a multi-line text stays on one line of the log.
        std::string preview = qtext(occurrence.text).replace('\n', QStringLiteral(" ↵ ")).toStdString();
        add_log("Предупреждение", category,
                "Смешанное оформление надписи «" + preview + "»: " + detail +
                    ". Полные параметры сохранены в отчёте анализа; до исправления или явного сопоставления "
                    "форматирования эта надпись не должна изменяться.",
                name);
      }
    }
  }
}

// Returns the reason a result must not be activated, or an empty string when it may be. It changes
// nothing, and its first check is what lets analysis_completed dereference the project id and path
// afterwards.
std::string MainWindow::analysis_completion_refusal(const analysis::AnalysisResult& result,
                                                    const std::vector<std::string>& current) const {
  if (!current_project_id || !current_project_path) return "Во время анализа был закрыт текущий проект.";
  // all_of is true for an empty list, so the emptiness test comes first: a result without files is
  // not taken for one where every read failed. A single document without errors is enough to pass.
  if (!result.files.empty() &&
      std::all_of(result.files.begin(), result.files.end(), [](const auto& f) { return !f.errors.empty(); })) {
    std::string first = "КОМПАС не вернул данные документов.";
    for (const auto& file : result.files) {
      // Blank error texts are skipped, so the message ends with the first one that says something;
      // if none does, the general sentence above stays.
      auto error = std::find_if(file.errors.begin(), file.errors.end(), [](const auto& e) { return !e.empty(); });
      if (error != file.errors.end()) {
        first = *error;
        break;
      }
    }
    return "Анализ не прочитал ни одного документа; новый снимок анализа не сохранён. " + first;
  }
  if (!active_analysis_session_id.empty()) {
    // Compared as sets of document keys, so order, repeats and letter case do not matter, but one
    // missing or one extra document refuses the result. Runs without a session skip this check.
    std::set<std::string> result_keys, current_keys;
    for (const auto& file : result.files) result_keys.insert(document_key(file.file_path));
    for (const auto& file : current) current_keys.insert(document_key(file));
    if (result_keys != current_keys)
      return "Сессия анализа не содержит результат для каждого текущего документа; активный отчёт не изменён.";
  }
  return "";
}

// Activates a finished run. Every step that can refuse comes before the first change to the active
// fields, and each refusal ends in analysis_failed and an early return.
void MainWindow::analysis_completed(const analysis::AnalysisResult& result) {
  // The list fixed for the run is preferred, since the folder may have changed meanwhile; the
  // project's present sources stand in when that list is empty.
  std::vector<std::string> current = analysis_current_files;
  if (current.empty() && current_project_path) current = analysis_source_files();
  std::string refusal = analysis_completion_refusal(result, current);
  if (!refusal.empty()) {
    analysis_failed(qtext(refusal));
    return;
  }
  // The merge takes the active analysis as its base, so results of documents this run did not
  // reread can carry over. It goes into a separate object because either save below may still
  // fail.
  analysis::AnalysisResult merged = analysis::merge_analysis_results(active_analysis, result, as_paths(current));

  fs::path report;
  try {
    // The file is written before the database is told of it, so the project is never pointed at a
    // report that failed to save. The previous report's path goes along, or an empty text if there
    // was none.
    report = analysis::save_analysis_report(merged, *current_project_path, new_report_path(*current_project_id),
                                            active_analysis_report ? os::path_text(*active_analysis_report) : "",
                                            as_paths(analysis_updated_files), as_paths(analysis_removed_files));
  } catch (const std::exception& error) {
    analysis_failed(qtext(std::string("Не удалось сохранить отчёт анализа: ") + error.what()));
    return;
  }
  std::int64_t new_entries = 0;
  try {
    new_entries = db->save_analysis(*current_project_id, merged, report, active_analysis_session_id);
  } catch (const std::exception& error) {
    // The report just written stays on disk, inactive.
    analysis_failed(qtext(std::string("Не удалось атомарно активировать отчёт анализа; предыдущий отчёт сохранён: ") +
                          error.what()));
    return;
  }

  // Counted before the move below, which leaves merged unusable for counting.
  const std::size_t unready = unready_count(merged);
  const std::size_t ready = merged.files.size() - unready;
  active_analysis = std::move(merged);
  active_analysis_report = report;
  translation_progress = 0;
  translation_state = "idle";
  // All three conditions are needed: there are documents, none is unready, and the snapshot has as
  // many files as the project. An empty project therefore never counts as analyzed.
  analyzed = !current.empty() && unready == 0 && active_analysis.files.size() == current.size();
  // Only ready documents count, in whole percent rounded down: 7 ready of 9 gives 700 / 9 = 77.
  // The check for an empty list also prevents a division by zero.
  analysis_progress = analyzed ? 100 : (current.empty() ? 0 : static_cast<int>(ready * 100 / current.size()));
  analysis_state = analyzed ? "completed" : "incomplete";
  toolbar->set_busy(false, true, analyzed);
  report_detail_ = analyzed ? QStringLiteral("файлов: %1").arg(active_analysis.files.size())
                            : QStringLiteral("готово: %1 из %2").arg(ready).arg(current.size());
  settings_page->set_analysis_report(active_analysis_report, report_detail_);
  project_page->header->subtitle->setText("Состояние выбранной рабочей папки");
  // Reloads the table with the search text still in force, so entries added by the save show up
  // without losing the user's filter.
  refresh_dictionary(dictionary_page->search->text());
  refresh_acronym_candidates();

  std::string line = "Анализ завершён. Обновлено файлов: " + std::to_string(analysis_updated_files.size()) +
                     "; в снимке: " + std::to_string(active_analysis.files.size()) +
                     "; текстовых объектов: " + std::to_string(active_analysis.occurrence_count()) +
                     "; новых записей словаря: " + std::to_string(new_entries) +
                     "; ошибок файлов: " + std::to_string(unready) + ". ";
  if (analyzed) {
    line += "Все документы готовы к переводу. ";
  } else {
    line += "Надёжно сохранено: " + std::to_string(ready) + " из " + std::to_string(current.size()) +
            "; нажмите «Анализ», чтобы повторить только проблемные или изменившиеся файлы. ";
  }
  line += "Отчёт: " + os::path_text(report) + ".";
  // An empty project is never analyzed, yet there is nothing to repeat, so its line is information
  // and not a warning.
  add_log(analyzed || current.empty() ? "Информация" : "Предупреждение", "Анализ", line);
  // The session is let go only here, after the database save that needed its id has succeeded.
  active_analysis_session_id.clear();
  _analysis_session_resumed = false;
  update_dashboard();
}

// Activates a report file chosen by the user. Refusals are logged and the log page is opened,
// while cancelling the dialog returns silently; in both cases the active analysis stays as it was.
void MainWindow::load_saved_analysis() {
  if (!current_project_id || !current_project_path) {
    add_log("Предупреждение", "Анализ", "Сначала выберите папку проекта.");
    navigate("log");
    return;
  }
  // One run at a time: the run's own report activates when it ends.
  if (analysis_worker || _active_pausable_worker()) {
    add_log("Предупреждение", "Анализ", "Отчёт анализа нельзя загрузить, пока выполняется операция.");
    navigate("log");
    return;
  }
  // Opens beside the active report when there is one, otherwise in the common reports folder,
  // which has a subfolder per project.
  fs::path start = active_analysis_report ? active_analysis_report->parent_path() : APP_DATA_DIR() / "analysis_reports";
  auto chosen =
      prompts_->open_file_name(this, "Загрузить анализ", start, "KOMPAS analysis (*.json);;JSON files (*.json)");
  if (!chosen) return;
  fs::path report = os::resolve_path(*chosen);
  const std::string report_name = os::path_text(report.filename());

  // The folder is rescanned first, because the source list is built from the scanned drawings and
  // specifications and the report is judged against that list.
  scan_files();
  std::vector<std::string> current = analysis_source_files();
  // The outcome separates the usable results from the paths that no longer match. Without usable
  // results the error text is logged and nothing is activated.
  StoredReportOutcome outcome = read_analysis_report({report, *current_project_path, current, current_settings});
  if (!outcome.valid) {
    add_log("Ошибка", "Анализ", outcome.error, report_name);
    navigate("log");
    return;
  }
  std::int64_t new_entries = 0;
  try {
    // The files, the new entries and the project's report in one transaction: a refusal changes nothing.
    new_entries = db->save_analysis(*current_project_id, *outcome.valid, report);
  } catch (const std::exception& error) {
    add_log("Ошибка", "Анализ", error.what(), report_name);
    navigate("log");
    return;
  }

  const std::size_t stale = outcome.stale_paths.size();
  active_analysis = std::move(*outcome.valid);
  active_analysis_report = report;
  translation_progress = 0;
  // A stale path, an unready file or a count that differs from the project's sources each keep the
  // project from counting as analyzed.
  analyzed = stale == 0 && unready_count(active_analysis) == 0 && active_analysis.files.size() == current.size();
  const std::size_t valid = active_analysis.files.size();
  // Counts every usable result, ready or not, unlike analysis_completed: 5 results for 8 sources
  // give 500 / 8 = 62.
  analysis_progress = analyzed ? 100 : (current.empty() ? 0 : static_cast<int>(valid * 100 / current.size()));
  analysis_state = analyzed ? "completed" : "incomplete";
  translation_state = "idle";
  report_detail_ = stale == 0 ? QStringLiteral("файлов: %1").arg(valid)
                              : QStringLiteral("актуальных: %1, требуют анализа: %2").arg(valid).arg(stale);
  settings_page->set_analysis_report(report, report_detail_);
  set_idle_toolbar(true, analyzed);
  refresh_dictionary(dictionary_page->search->text());
  refresh_acronym_candidates();

  // Repeated for the whole report, because these files did not pass through
  // analysis_file_completed in this run.
  log_formatting_warnings(active_analysis.files);
  add_log(stale == 0 ? "Информация" : "Предупреждение", "Анализ",
          "Загружен отчёт " + report_name + ". Актуальных файлов: " + std::to_string(valid) +
              "; новых записей словаря: " + std::to_string(new_entries) +
              "; предупреждений оформления: " + std::to_string(warning_count(active_analysis.files)) + ".",
          report_name);
  if (stale > 0) {
    std::vector<std::string> names;
    // At most six names are listed, and an ellipsis marks the rest: 8 stale files give six names
    // and "…", while exactly 6 give no ellipsis.
    for (std::size_t index = 0; index < stale && index < 6; ++index)
      names.push_back(file_name_of(outcome.stale_paths[index]));
    add_log("Предупреждение", "Анализ",
            "Отчёт не совпадает с текущим состоянием " +
                count_phrase(static_cast<long long>(stale), CountNoun::file, CountCase::genitive) + ": " +
                joined(names, ", ") + (stale > 6 ? "…" : "") + ". Запустите анализ — будут перечитаны только они.");
  }
  update_dashboard();
}

}  // namespace app
