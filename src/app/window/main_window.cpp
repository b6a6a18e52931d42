// The main window's shell: frame, chrome, page stack, wiring, navigation and closing.
#include "app/window/main_window.hpp"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QSizeGrip>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "app/paths.hpp"
#include "app/window/internal.hpp"

namespace app {

namespace window_internal {

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    if (*error.what() != '\0') return error.what();
  } catch (...) {
    // Not a std::exception: its type name is all there is to say.
  }
  return corvane::error_type_name(failure);
}

}  // namespace window_internal

using window_internal::qtext;

bool is_page_key(std::string_view route) {
  return std::find(PAGE_KEYS.begin(), PAGE_KEYS.end(), route) != PAGE_KEYS.end();
}

MainWindow::MainWindow(std::unique_ptr<AppDatabase> database, std::unique_ptr<ui::Prompts> prompts, QWidget* parent)
    : QWidget(parent), db(std::move(database)), current_settings(DEFAULT_SETTINGS()), prompts_(std::move(prompts)) {
  if (!prompts_) prompts_ = ui::make_dialog_prompts();
  setWindowFlag(Qt::FramelessWindowHint);
  setWindowTitle(qtext(std::string(APP_NAME)));
  setMinimumSize(1120, 720);
  resize(1460, 900);
  build_shell();
  wire();
  guarded("Проект", [this] { current_settings.update(db->global_style_settings()); });
  refresh_log();
  update_dashboard();
}

MainWindow::~MainWindow() {
  // A window destroyed with a run still going (the process ends) waits for
  // the worker's thread, which is asked to stop at its next checkpoint.
  if (analysis_worker) {
    analysis_worker->request_stop();
    analysis_worker->wait();
  }
}

void MainWindow::build_shell() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* root = new QFrame(this);
  root->setObjectName("root");
  root->setStyleSheet("QFrame#root { background: #FFFFFF; border: 1px solid #AFAFAD; }");
  outer->addWidget(root);

  auto* column = new QVBoxLayout(root);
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
  work->addWidget(pages, 1);
  body->addLayout(work, 1);
  column->addLayout(body, 1);
  build_pages();

  size_grip_holder_ = new QWidget(root);
  size_grip_holder_->setFixedSize(18, 18);
  auto* grip = new QSizeGrip(size_grip_holder_);
  grip->setFixedSize(18, 18);
  size_grip_holder_->raise();

  set_idle_toolbar(false, false);
}

void MainWindow::build_pages() {
  // The pages of the project, files, dictionary, abbreviations, settings and
  // information routes take these slots when they are built.
  project_page = new RoutePage("Проект", "Состояние выбранной рабочей папки", pages);
  pages->addWidget(project_page);
  pages->addWidget(new RoutePage("Файлы", "Документы, найденные в папке проекта и её подпапках", pages));
  pages->addWidget(new RoutePage("Словарь", "Слова, технические выражения и целые фразы", pages));
  pages->addWidget(new RoutePage("Сокращения и аббревиатуры",
                                 "Справочники для определения границ предложений в технических требованиях", pages));
  pages->addWidget(new RoutePage("Настройки", "Параметры текущего проекта", pages));
  log_page = new ui::LogPage(pages);
  pages->addWidget(log_page);
  pages->addWidget(new RoutePage("Справка", "Короткая инструкция по работе с программой", pages));
  pages->addWidget(new RoutePage("О программе",
                                 qtext(std::string(APP_NAME)) + " · версия " + qtext(std::string(APP_VERSION)), pages));
}

void MainWindow::wire() {
  connect(sidebar, &ui::Sidebar::navigation_requested, this,
          [this](const QString& route) { guarded("Проект", [&] { navigate(route); }); });
  connect(toolbar, &ui::Toolbar::folder_requested, this, [this] { guarded("Проект", [this] { choose_project(); }); });
  connect(toolbar, &ui::Toolbar::pause_requested, this,
          [this] { guarded("Анализ", [this] { toggle_operation_pause(); }); });
  connect(toolbar, &ui::Toolbar::help_requested, this, [this] { guarded("Проект", [this] { navigate("help"); }); });
  // "Анализ" is wired by the analysis run control; "Перевод" stays without a
  // handler until translation is part of the program.
  connect(log_page, &ui::LogPage::filter_changed, this, &MainWindow::set_log_filter);
  connect(log_page, &ui::LogPage::view_changed, this, &MainWindow::set_log_view);
  connect(log_page, &ui::LogPage::clear_requested, this, &MainWindow::clear_log);
  connect(log_page, &ui::LogPage::export_requested, this, &MainWindow::export_log);
}

void MainWindow::navigate(const QString& route) {
  std::string key = route.toStdString();
  auto found = std::find(PAGE_KEYS.begin(), PAGE_KEYS.end(), key);
  if (found == PAGE_KEYS.end()) return;
  pages->setCurrentIndex(static_cast<int>(found - PAGE_KEYS.begin()));
  sidebar->select(key);
  if (key == "log") refresh_log();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  size_grip_holder_->move(width() - 20, height() - 20);
  size_grip_holder_->raise();
  toolbar->set_compact(width() - sidebar->width() < 900);
}

void MainWindow::set_idle_toolbar(bool project_selected, bool analyzed_now) {
  toolbar->set_workflow_state(project_selected, analyzed_now);
  // No translation in this build yet: its button stays disabled.
  toolbar->translate_button->setEnabled(false);
}

void MainWindow::update_dashboard() {}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (_active_pausable_worker()) {
    event->ignore();
    if (!_close_when_worker_finishes) guarded("Анализ", [this] { request_stop_for_close(); });
    return;
  }
  finish_close();
  event->accept();
}

void MainWindow::finish_close() {
  if (closed_) return;
  _pending_project_path.reset();
  guarded("Проект", [this] {
    if (current_project_id) {
      db->save_project_settings(*current_project_id, current_settings);
    } else {
      db->save_global_style_settings(current_settings);
    }
  });
  closed_ = true;
  db->close();
}

}  // namespace app
