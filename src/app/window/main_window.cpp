// The main window's shell: frame, chrome, page stack, wiring, navigation and closing.
#include "app/window/main_window.hpp"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QScreen>
#include <QSizeGrip>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "app/paths.hpp"
#include "app/window/internal.hpp"

namespace app {

using window_internal::qtext;

// Builds the window in code, joins its pages to the actions that serve them, and takes it through
// navigation, resizing and closing. The constructor's order matters: widgets are made first, then
// wired, and only then filled from the database. User requests arrive as signals, and most run
// inside guarded(), so that an exception becomes a log entry and does not escape into Qt's event
// loop. PAGE_KEYS ties route names to positions in the page stack. Closing is put off while a
// worker is active; otherwise the settings are stored before the database closes, and closed_
// keeps later redraws away from it.
bool is_page_key(std::string_view route) {
  return std::find(PAGE_KEYS.begin(), PAGE_KEYS.end(), route) != PAGE_KEYS.end();
}

// Each guarded step stands alone: if the stored styles cannot be read, the failure is logged, the
// defaults stay in force, and the later steps still run.
MainWindow::MainWindow(std::unique_ptr<AppDatabase> database, std::unique_ptr<ui::Prompts> prompts, QWidget* parent)
    : QWidget(parent), db(std::move(database)), current_settings(DEFAULT_SETTINGS()), prompts_(std::move(prompts)) {
  if (!prompts_) prompts_ = ui::make_dialog_prompts();
  setWindowFlag(Qt::FramelessWindowHint);
  setWindowTitle(qtext(std::string(APP_NAME)));
  setMinimumSize(1120, 720);
  // A frameless window wider or taller than the screen would hide its own
  // buttons: the initial size keeps to the screen's free area, never below
  // the minimum.
  QSize initial(1460, 900);
  if (const QScreen* shown_on = screen()) initial = initial.boundedTo(shown_on->availableGeometry().size());
  // The minimum wins over the screen: on a free area of 1280 by 680 the size is first cut to 1280
  // by 680, then raised to 1280 by 720.
  resize(initial.expandedTo(minimumSize()));
  build_shell();
  wire();
  // The stored style settings are laid over the defaults, so a key they lack keeps its default
  // value.
  guarded("Проект", [this] { current_settings.update(db->global_style_settings()); });
  guarded("Настройки", [this] { show_settings_of_project(); });
  refresh_log();
  guarded("Словарь", [this] {
    refresh_term_lists();
    refresh_dictionary();
  });
  update_dashboard();
}

MainWindow::~MainWindow() {
  // A window destroyed with a run still going (the process ends) waits for
  // the worker's thread, which is asked to stop at its next checkpoint.
  for (PausableWorker* worker :
       {static_cast<PausableWorker*>(analysis_worker), static_cast<PausableWorker*>(translation_worker)}) {
    // A null pointer means that no run of this kind exists.
    if (!worker) continue;
    worker->request_stop();
    // Blocks until the thread has ended; otherwise the worker could outlive the window that its
    // signals are connected to.
    worker->wait();
  }
}

void MainWindow::build_shell() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* root = new QFrame(this);
  root->setObjectName("root");
  // The id selector keeps the border on this frame alone; a bare QFrame rule would also reach the
  // frames nested in it.
  root->setStyleSheet("QFrame#root { background: #FFFFFF; border: 1px solid #AFAFAD; }");
  outer->addWidget(root);

  auto* column = new QVBoxLayout(root);
  // One pixel on each side keeps the children from covering the frame's border.
  column->setContentsMargins(1, 1, 1, 1);
  column->setSpacing(0);
  title_bar = new ui::TitleBar(this, root);
  column->addWidget(title_bar);

  auto* body = new QHBoxLayout();
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);
  sidebar = new ui::Sidebar(root);
  body->addWidget(sidebar);
  auto* work = new QVBoxLayout();
  work->setContentsMargins(0, 0, 0, 0);
  work->setSpacing(0);
  toolbar = new ui::Toolbar(root);
  work->addWidget(toolbar);
  pages = new QStackedWidget(root);
  pages->setObjectName("pages");
  pages->setStyleSheet("QStackedWidget#pages { background: #F7F7F5; }");
  // The stretch of 1 gives the pages all the height that the toolbar leaves.
  work->addWidget(pages, 1);
  body->addLayout(work, 1);
  column->addLayout(body, 1);
  build_pages();

  // The grip floats over the pages outside any layout, so resizeEvent() has to place it, and
  // raise() has to keep it above its siblings.
  size_grip_holder_ = new QWidget(root);
  size_grip_holder_->setFixedSize(18, 18);
  auto* grip = new QSizeGrip(size_grip_holder_);
  grip->setFixedSize(18, 18);
  size_grip_holder_->raise();

  set_idle_toolbar(false, false);
}

// The order of the addWidget() calls must match PAGE_KEYS, because navigate() uses a key's
// position there as the stack index. A page inserted here without its key at the same position
// would make the routes after it open the wrong page.
void MainWindow::build_pages() {
  project_page = new ui::ProjectPage(pages);
  pages->addWidget(project_page);
  files_page = new ui::FilesPage(pages);
  pages->addWidget(files_page);
  dictionary_page = new ui::DictionaryPage({}, pages);
  pages->addWidget(dictionary_page);
  abbreviations_page = new ui::AbbreviationsPage(pages);
  pages->addWidget(abbreviations_page);
  settings_page = new ui::SettingsPage(pages);
  pages->addWidget(settings_page);
  log_page = new ui::LogPage(pages);
  pages->addWidget(log_page);
  help_page =
      new ui::InformationPage("Справка", "Короткая инструкция по работе с программой", ui::help_page_sections(), pages);
  pages->addWidget(help_page);
  about_page = new ui::InformationPage("О программе",
                                       qtext(std::string(APP_NAME)) + " · версия " + qtext(std::string(APP_VERSION)),
                                       ui::about_page_sections(std::string(APP_VERSION)), pages);
  pages->addWidget(about_page);
}

// The category given to guarded() decides where a failure appears in the log. The inner lambdas
// may capture the signal's arguments by reference because guarded() runs them before the slot
// returns.
void MainWindow::wire() {
  connect(sidebar, &ui::Sidebar::navigation_requested, this,
          [this](const QString& route) { guarded("Проект", [&] { navigate(route); }); });
  connect(toolbar, &ui::Toolbar::folder_requested, this, [this] { guarded("Проект", [this] { choose_project(); }); });
  connect(toolbar, &ui::Toolbar::pause_requested, this,
          [this] { guarded("Анализ", [this] { toggle_operation_pause(); }); });
  connect(toolbar, &ui::Toolbar::help_requested, this, [this] { guarded("Проект", [this] { show_help(); }); });
  connect(files_page, &ui::FilesPage::file_activated, this,
          [this](const std::filesystem::path& path) { guarded("Файлы", [&] { open_file_location(path); }); });
  connect(toolbar, &ui::Toolbar::analyze_requested, this, [this] { guarded("Анализ", [this] { analyze_project(); }); });
  connect(toolbar, &ui::Toolbar::translate_requested, this,
          [this] { guarded("Перевод", [this] { translate_project(); }); });
  // Goes directly to the table, past the window and the database; an entry is stored only when the
  // table emits new_entry_requested.
  connect(dictionary_page, &ui::DictionaryPage::add_requested, dictionary_page->table,
          &ui::DictionaryTable::add_empty_row);
  connect(dictionary_page, &ui::DictionaryPage::delete_requested, this,
          [this] { guarded("Словарь", [this] { delete_dictionary_rows(); }); });
  connect(dictionary_page, &ui::DictionaryPage::import_requested, this,
          [this] { guarded("Словарь", [this] { import_dictionary(); }); });
  connect(dictionary_page, &ui::DictionaryPage::export_requested, this,
          [this] { guarded("Словарь", [this] { export_dictionary(); }); });
  connect(dictionary_page, &ui::DictionaryPage::search_changed, this,
          [this](const QString& text) { guarded("Словарь", [&] { refresh_dictionary(text); }); });
  connect(dictionary_page->table, &ui::DictionaryTable::entry_changed, this,
          [this](std::int64_t id, const QString& source, const QString& target, const QString& comment) {
            guarded("Словарь", [&] { update_dictionary_entry(id, source, target, comment); });
          });
  connect(dictionary_page->table, &ui::DictionaryTable::new_entry_requested, this,
          [this](const QString& source, const QString& target, const QString& comment) {
            guarded("Словарь", [&] { add_dictionary_entry(source, target, comment); });
          });
  wire_term_lists();
  connect(settings_page, &ui::SettingsPage::settings_changed, this,
          [this](const Json& values) { guarded("Настройки", [&] { save_settings(values); }); });
  connect(settings_page, &ui::SettingsPage::choose_output_requested, this,
          [this] { guarded("Настройки", [this] { choose_output_folder(); }); });
  connect(settings_page, &ui::SettingsPage::load_analysis_requested, this,
          [this] { guarded("Анализ", [this] { load_saved_analysis(); }); });
  connect(log_page, &ui::LogPage::filter_changed, this, &MainWindow::set_log_filter);
  connect(log_page, &ui::LogPage::view_changed, this, &MainWindow::set_log_view);
  connect(log_page, &ui::LogPage::clear_requested, this, &MainWindow::clear_log);
  connect(log_page, &ui::LogPage::export_requested, this, &MainWindow::export_log);
}

void MainWindow::wire_term_lists() {
  auto* page = abbreviations_page;
  // Makes a guarded slot out of a category and a piece of work, to spare each connection below its
  // own nested lambda. The category is kept as a bare pointer, so it has to be a string literal or
  // something else that outlives the connection.
  auto slot = [this](const char* category, auto work) {
    // Whatever the signal carries is passed on as it is, so the parameters of the work must match
    // those of the signal.
    return [this, category, work](auto&&... arguments) { guarded(category, [&] { work(arguments...); }); };
  };
  connect(page, &ui::AbbreviationsPage::add_requested, this,
          slot("Сокращения", [this](const QString& v) { add_technical_abbreviation(v); }));
  connect(page, &ui::AbbreviationsPage::delete_requested, this,
          slot("Сокращения", [this] { delete_technical_abbreviations(); }));
  connect(page, &ui::AbbreviationsPage::search_changed, this,
          slot("Сокращения", [this](const QString& q) { refresh_abbreviations(q); }));
  connect(page, &ui::AbbreviationsPage::abbreviation_changed, this,
          slot("Сокращения", [this](const QString& o, const QString& n, const QString& f) {
            update_technical_abbreviation(o, n, f);
          }));
  connect(page, &ui::AbbreviationsPage::acronym_add_requested, this,
          slot("Аббревиатуры", [this](const QString& v) { add_technical_acronym(v); }));
  connect(page, &ui::AbbreviationsPage::acronym_delete_requested, this,
          slot("Аббревиатуры", [this] { delete_technical_acronyms(); }));
  connect(page, &ui::AbbreviationsPage::acronym_search_changed, this,
          slot("Аббревиатуры", [this](const QString& q) { refresh_acronyms(q); }));
  connect(page, &ui::AbbreviationsPage::acronym_changed, this,
          slot("Аббревиатуры", [this](const QString& o, const QString& n) { update_technical_acronym(o, n); }));
  connect(page, &ui::AbbreviationsPage::candidate_accept_requested, this,
          slot("Аббревиатуры", [this](const std::vector<QString>& v) { accept_technical_acronym_candidates(v); }));
  connect(page, &ui::AbbreviationsPage::candidate_reject_requested, this,
          slot("Аббревиатуры", [this](const std::vector<QString>& v) { reject_technical_acronym_candidates(v); }));
}

// An unknown route is ignored and leaves the current page in place. The log and both kinds of term
// pages are read anew on every visit, since their contents may have changed while another page was
// shown.
void MainWindow::navigate(const QString& route) {
  std::string key = route.toStdString();
  auto found = std::find(PAGE_KEYS.begin(), PAGE_KEYS.end(), key);
  if (found == PAGE_KEYS.end()) return;
  // The position of the key is the page index: "settings" is the fifth key, so it selects index 4.
  pages->setCurrentIndex(static_cast<int>(found - PAGE_KEYS.begin()));
  sidebar->select(key);
  if (key == "log") refresh_log();
  // Passing the text still in the search field keeps the list in step with the filter the user
  // sees.
  if (key == "dictionary") refresh_dictionary(dictionary_page->search->text());
  if (key == "abbreviations") refresh_term_lists();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The grip exists by now although the constructor calls resize() before build_shell(): Qt holds
  // back a hidden widget's resize event until the widget is about to be shown. An offset of 20 for
  // an 18-pixel grip leaves 2 pixels to the window's edge.
  size_grip_holder_->move(width() - 20, height() - 20);
  size_grip_holder_->raise();
  // What counts is the width left beside the sidebar: with a sidebar of 240, a window of 1120
  // leaves 880 and turns the compact form on.
  toolbar->set_compact(width() - sidebar->width() < 900);
}

void MainWindow::set_idle_toolbar(bool project_selected, bool analyzed_now) {
  toolbar->set_workflow_state(project_selected, analyzed_now);
}

// Collects a full snapshot from the window's fields each time, so callers need not say what has
// changed.
void MainWindow::update_dashboard() {
  ui::DashboardData data;
  data.project_path = current_project_path;
  // Without a project the page gets default-constructed settings, not the window's own.
  if (current_project_path) data.settings = current_settings;
  data.drawings = static_cast<long>(drawings.size());
  data.specs = static_cast<long>(specs.size());
  if (!closed_) {  // after close the database is gone; the page keeps its figures at zero
    auto [total, translated] = db->dictionary_count();
    data.dictionary_total = static_cast<long>(total);
    data.dictionary_translated = static_cast<long>(translated);
  }
  data.analyzed = analyzed;
  data.analysis_progress = analysis_progress;
  data.translation_progress = translation_progress;
  data.analysis_state = analysis_state;
  data.translation_state = translation_state;
  project_page->update_data(data);
}

void MainWindow::show_help() { navigate("help"); }

// With a run active the close is refused, and the worker is asked to stop instead. Once
// _close_when_worker_finishes is set, further attempts are still refused but do not repeat the
// request.
void MainWindow::closeEvent(QCloseEvent* event) {
  if (_active_pausable_worker()) {
    event->ignore();
    if (!_close_when_worker_finishes) guarded("Анализ", [this] { request_stop_for_close(); });
    return;
  }
  finish_close();
  event->accept();
}

// The order is fixed: open edits are handed in, the settings are saved, and only then is the
// database closed. A second call returns at once, so the save never meets a closed database.
void MainWindow::finish_close() {
  if (closed_) return;
  // A project waiting to be loaded after the run is dropped, since the window is going away.
  _pending_project_path.reset();
  // A close that leaves the focus where it is (Alt+F4, the title bar) would
  // drop an edit still open on the settings page, a style-table cell
  // editor's above all: the focus leaves the page and the edit is handed in.
  QWidget* focused = QApplication::focusWidget();
  if (focused && settings_page->isAncestorOf(focused)) {
    focused->clearFocus();
    // Lets events queued by the loss of focus run now, while the database is still open.
    QCoreApplication::processEvents();
  }
  // The page's record once more: an edit whose field has not finished yet is stored too.
  guarded("Настройки", [this] { save_settings(settings_page->values()); });
  // Set before the close, so that update_dashboard() stops querying the database from here on.
  closed_ = true;
  db->close();
}

}  // namespace app
