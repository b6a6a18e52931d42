#pragma once

// The program's one top-level window: the frameless shell with its eight
// pages, the open project, the choice of a run's source documents, the one
// background run with its pause, resume and stop protocol, and the log.

#include <QCloseEvent>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/records/analysis_records.hpp"
#include "analysis/sessions/analysis_session_store.hpp"
#include "app/database/app_database.hpp"
#include "app/ui/abbreviations_page.hpp"
#include "app/ui/chrome.hpp"
#include "app/ui/dictionary_page.hpp"
#include "app/ui/files_page.hpp"
#include "app/ui/information_page.hpp"
#include "app/ui/log_page.hpp"
#include "app/ui/project_page.hpp"
#include "app/ui/prompts.hpp"
#include "app/ui/settings_page.hpp"
#include "app/ui/toolbar.hpp"
#include "app/workers/analysis_worker.hpp"
#include "app/workers/translation_worker.hpp"
#include "translation/sessions/translation_sessions.hpp"

namespace app {

// The routes in page stack order.
inline constexpr std::array<std::string_view, 8> PAGE_KEYS = {"project",  "files", "dictionary", "abbreviations",
                                                              "settings", "log",   "help",       "about"};

bool is_page_key(std::string_view route);

// The worker of the one background run and its kind ("analysis" or "translation").
struct ActiveRun {
  std::string kind;
  PausableWorker* worker = nullptr;
};

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  // Owns the database and closes it when the window closes; without prompts
  // the window asks through Qt's own dialogs.
  explicit MainWindow(std::unique_ptr<AppDatabase> database, std::unique_ptr<ui::Prompts> prompts = nullptr,
                      QWidget* parent = nullptr);
  ~MainWindow() override;

  void navigate(const QString& route);
  bool choose_project();
  void load_project(const std::filesystem::path& path);
  // The demonstration project: its row and settings, no stored report; the
  // document lists are the documents the folder holds.
  void open_demo_project(const std::filesystem::path& folder);
  void scan_files();
  std::vector<std::string> analysis_source_files() const;
  void open_file_location(const std::filesystem::path& file_path);
  // Feeds the project page with the project, its documents, the dictionary's
  // counts and both runs; called after every change of any of them.
  void update_dashboard();
  void show_help();

  // The one entry through which an analysis run starts: the window takes the
  // worker, follows its progress, pause state and thread end, and starts it.
  void start_analysis_run(std::unique_ptr<AnalysisWorker> worker, bool session_resumed = false);
  std::optional<ActiveRun> _active_pausable_worker() const;

  // ---- analysis run control ----
  // Checks, the session choice and the start of the worker; refused while a run exists.
  void analyze_project();
  Json _analysis_parameters();
  // "continue", "new" or "cancel".
  std::string _prompt_analysis_session(const analysis::AnalysisSession& session,
                                       const analysis::AnalysisCompatibility& compatibility);
  // The session to run, or absent when the user declines.
  std::optional<analysis::AnalysisSession> _select_or_create_analysis_session(
      const std::vector<std::string>& current_files, bool has_previous_analysis);
  void analysis_file_completed(const analysis::FileAnalysis& file_result, int completed, int total);
  void log_formatting_warnings(const std::vector<analysis::FileAnalysis>& results);
  // Merges the run's result, writes a new report and activates it with the session's completion.
  void analysis_completed(const analysis::AnalysisResult& result);
  // Makes a chosen report file the active analysis; refused while a run exists.
  void load_saved_analysis();

  void toggle_operation_pause();
  void analysis_pause_state_changed(bool paused);
  void analysis_progress_changed(int completed, int total, const QString& file_name);
  void analysis_failed(const QString& message);
  void analysis_thread_finished();
  bool _finish_pending_close();
  void _load_pending_project();

  // ---- translation run control ----
  // An empty request asks about an unfinished session; NEW_TRANSLATION_BATCH
  // starts a new batch; a session id continues that session.
  void translate_project(const std::string& resume_session_id = "");
  void start_translation_run(std::unique_ptr<TranslationWorker> worker);
  std::vector<translation::SessionPlanEntry> _translation_session_plan();
  translation::CompatibilityResult _translation_session_compatibility(
      const translation::TranslationSessionStore& store, const translation::TranslationSession& session,
      const std::vector<translation::SessionPlanEntry>& documents);
  // "continue", "new" or "cancel".
  std::string _prompt_translation_session(const translation::TranslationSessionStore& store,
                                          const translation::TranslationSession& session,
                                          const translation::CompatibilityResult& compatibility);
  std::optional<translation::TranslationSession> _select_or_create_translation_session(
      const std::string& requested_session_id = "");
  std::vector<std::string> find_flat_output_conflicts() const;
  // APP_DIR / "data" / "translation_reports" / project id / a time-stamped name.
  std::filesystem::path translation_report_path() const;
  void translation_progress_changed(int completed, int total, const QString& file_name);
  void translation_pause_state_changed(bool paused);
  void translation_file_completed(const translation::DrawingTranslationFileResult& item, int completed, int total);
  void translation_completed(const translation::DrawingTranslationResult& result);
  void translation_failed(const QString& message);
  void translation_thread_finished();

  // ---- dictionary ----
  void refresh_dictionary(const QString& query = QString());
  // The dictionary workbook: a box and an "Ошибка" when the file cannot be written or read.
  void export_dictionary();
  void import_dictionary();

  // ---- term lists ----
  // All three lists with their panels' search texts.
  void refresh_term_lists();
  void refresh_abbreviations(const QString& query = QString());
  void refresh_acronyms(const QString& query = QString());
  void refresh_acronym_candidates();
  void add_technical_abbreviation(const QString& value);
  void delete_technical_abbreviations();
  void update_technical_abbreviation(const QString& old_value, const QString& new_value, const QString& full_form);
  void add_technical_acronym(const QString& value);
  void delete_technical_acronyms();
  void update_technical_acronym(const QString& old_value, const QString& new_value);
  void accept_technical_acronym_candidates(const std::vector<QString>& values);
  void reject_technical_acronym_candidates(const std::vector<QString>& values);
  void add_dictionary_entry(const QString& source, const QString& target, const QString& comment);
  void update_dictionary_entry(std::int64_t entry_id, const QString& source, const QString& target,
                               const QString& comment);
  void delete_dictionary_rows();

  // ---- settings ----
  void save_settings(const Json& values);
  void choose_output_folder();
  // Fills the settings page from the window's record and report.
  void show_settings_of_project();

  // ---- log ----
  void add_log(const std::string& level, const std::string& category, const std::string& message,
               const std::string& file_name = "");
  void set_log_filter(const QString& mode);
  void set_log_view(bool detailed);
  void refresh_log();
  void clear_log();
  void export_log();

  // ---- state ----
  std::unique_ptr<AppDatabase> db;
  std::optional<std::int64_t> current_project_id;
  std::optional<std::filesystem::path> current_project_path;
  Json current_settings;
  std::vector<std::filesystem::path> drawings;
  std::vector<std::filesystem::path> specs;
  bool analyzed = false;
  analysis::AnalysisResult active_analysis;
  std::optional<std::filesystem::path> active_analysis_report;
  std::vector<std::string> analysis_current_files;
  std::vector<std::string> analysis_updated_files;
  std::vector<std::string> analysis_removed_files;
  AnalysisWorker* analysis_worker = nullptr;
  std::string active_analysis_session_id;
  bool _analysis_session_resumed = false;
  TranslationWorker* translation_worker = nullptr;
  std::string active_translation_session_id;
  bool _translation_session_resumed = false;
  std::optional<std::filesystem::path> _pending_project_path;
  bool _close_when_worker_finishes = false;
  int analysis_progress = 0;
  int translation_progress = 0;
  std::string analysis_state = "idle";
  std::string translation_state = "idle";
  QString log_filter = QStringLiteral("all");
  bool log_detailed = false;

  // ---- shell ----
  ui::TitleBar* title_bar;
  ui::Sidebar* sidebar;
  ui::Toolbar* toolbar;
  QStackedWidget* pages;
  ui::ProjectPage* project_page;
  ui::FilesPage* files_page;
  ui::DictionaryPage* dictionary_page;
  ui::AbbreviationsPage* abbreviations_page;
  ui::SettingsPage* settings_page;
  ui::InformationPage* help_page;
  ui::InformationPage* about_page;
  ui::LogPage* log_page;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void build_shell();
  void build_pages();
  void wire();
  void wire_term_lists();
  void open_stored_report();
  void check_unfinished_session();
  void request_stop_for_close();
  void finish_close();
  // The session mark of a run; a refused mark is a warning and the run goes on.
  void mark_run_session(const ActiveRun& run, const std::string& state);
  const std::string& run_session_id(const ActiveRun& run) const;
  std::string& run_state(const ActiveRun& run);
  int run_progress(const ActiveRun& run) const;
  void set_idle_toolbar(bool project_selected, bool analyzed_now);
  // Where the workbook dialogs start: the project folder, else the program's folder.
  std::filesystem::path workbook_folder() const;
  // The analysis start without current source documents; no worker starts.
  void analyze_without_documents();
  // The worker's request besides its files: style tables, layout switches, term lists.
  AnalysisRunRequest analysis_run_request() const;
  void start_analysis_worker(AnalysisRunRequest request, const std::optional<analysis::AnalysisSession>& session);
  // Why a run's result cannot be activated ("" when it can): no project, nothing read, or a session short of documents.
  std::string analysis_completion_refusal(const analysis::AnalysisResult& result,
                                          const std::vector<std::string>& current) const;
  // The pre-flight checks of a translation; true when one refused (and said why).
  bool translation_preflight_refused();
  // Runs a slot's work; a failure that nothing else handles is logged as "Ошибка".
  template <class Work>
  void guarded(const std::string& category, Work&& work);

  std::unique_ptr<ui::Prompts> prompts_;
  QWidget* size_grip_holder_ = nullptr;
  bool closed_ = false;
  // What the settings page shows after the active report's name ("файлов: 3").
  QString report_detail_;
};

}  // namespace app
