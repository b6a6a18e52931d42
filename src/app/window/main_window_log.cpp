// The main window's log operations: records, the log page's views and filters,
// clearing and the text export.
#include <QFile>
#include <QTextStream>
#include <cstdio>
#include <system_error>

#include "app/window/internal.hpp"
#include "app/window/main_window.hpp"

namespace app {

namespace {

namespace fs = std::filesystem;

std::string field(const Json& row, const char* key) {
  auto found = row.find(key);
  if (found == row.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

std::string export_line(const Json& row, bool detailed) {
  if (detailed)
    return field(row, "timestamp") + " | " + ui::document_type_label(field(row, "document_type")).toStdString() +
           " | " + field(row, "file_path") + " | " + field(row, "source_text") + " | " + field(row, "location");
  return field(row, "timestamp") + " | " + field(row, "level") + " | " + field(row, "category") + " | " +
         field(row, "file_name") + " | " + field(row, "message");
}

// Writes the text to the ".tmp" sibling and moves it over the target in one
// step, so that a failed export leaves an existing file as it was.
void write_replacing(const fs::path& target, const std::string& text) {
  fs::path temporary = target;
  temporary += ".tmp";
  QFile file(window_internal::qtext(temporary));
  // Text mode: each line feed becomes the platform's line end.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
    throw corvane::FileError(
        "Не удалось записать файл " + os::path_text(temporary) + ": " + file.errorString().toStdString(), temporary,
        std::make_error_code(std::errc::io_error));
  QByteArray bytes = QByteArray::fromStdString(text);
  bool written = file.write(bytes) == bytes.size();
  file.close();
  if (!written || file.error() != QFileDevice::NoError) {
    std::string reason = file.errorString().toStdString();
    std::error_code ignored;
    fs::remove(temporary, ignored);  // the partial copy is of no use; the target is untouched
    throw corvane::FileError("Не удалось записать файл " + os::path_text(temporary) + ": " + reason, temporary,
                             std::make_error_code(std::errc::io_error));
  }
  std::error_code error;
  fs::rename(temporary, target, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);  // the move failed; the target keeps its content
    throw corvane::FileError("Не удалось заменить файл " + os::path_text(target) + ": " + error.message(), target,
                             error);
  }
}

}  // namespace

void MainWindow::add_log(const std::string& level, const std::string& category, const std::string& message,
                         const std::string& file_name) {
  try {
    db->add_log(current_project_id, level, category, message, file_name);
    refresh_log();
  } catch (const std::exception& error) {
    // The log itself cannot be written (the database is closed or refuses):
    // the line still reaches the developer's console.
    std::fprintf(stderr, "%s | %s | %s (не записано в журнал: %s)\n", level.c_str(), category.c_str(), message.c_str(),
                 error.what());
  }
}

void MainWindow::set_log_filter(const QString& mode) {
  log_filter = mode;
  guarded("Проект", [this] { refresh_log(); });
}

void MainWindow::set_log_view(bool detailed) {
  log_detailed = detailed;
  guarded("Проект", [this] { refresh_log(); });
}

void MainWindow::refresh_log() {
  if (!current_project_id) {
    log_page->set_project(std::nullopt);
    log_page->load_rows(Json::array(), log_detailed);
    return;
  }
  log_page->set_project(current_project_path);
  std::string mode = log_filter.toStdString();
  Json rows = log_detailed ? db->detailed_logs(current_project_id, mode) : db->logs(current_project_id, mode);
  log_page->load_rows(rows, log_detailed);
}

void MainWindow::clear_log() {
  if (!current_project_id) return;
  guarded("Проект", [this] {
    db->clear_logs(current_project_id);
    refresh_log();
  });
}

void MainWindow::export_log() {
  if (!current_project_id) return;
  guarded("Проект", [this] {
    fs::path proposed = *current_project_path / (log_detailed ? "verlinde_detailed_log.txt" : "verlinde_log.txt");
    auto chosen = prompts_->save_file_name(this, "Экспорт лога", proposed, "Text file (*.txt)", "txt");
    if (!chosen) return;
    std::string mode = log_filter.toStdString();
    Json rows = log_detailed ? db->detailed_logs(current_project_id, mode) : db->logs(current_project_id, mode);
    std::string text;
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
      if (row != rows.rbegin()) text += "\n";
      text += export_line(*row, log_detailed);
    }
    try {
      write_replacing(*chosen, text);
    } catch (const std::exception& error) {
      add_log("Ошибка", "Проект", std::string("Не удалось экспортировать лог: ") + error.what(),
              os::path_text(chosen->filename()));
    }
  });
}

}  // namespace app
