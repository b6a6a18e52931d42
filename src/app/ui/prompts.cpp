// The interactive prompts: Qt message boxes and file dialogs.
#include "app/ui/prompts.hpp"

#include <QFileDialog>
#include <QMessageBox>

#include "platform/os/path_rules.hpp"

namespace app::ui {

namespace {

QString path_qtext(const std::filesystem::path& path) { return QString::fromStdString(os::path_text(path)); }

std::optional<std::filesystem::path> chosen(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  return os::path_from_text(text.toStdString());
}

class DialogPrompts : public Prompts {
 public:
  void message(QWidget* parent, MessageLevel level, const QString& title, const QString& text) override {
    switch (level) {
      case MessageLevel::information: QMessageBox::information(parent, title, text); break;
      case MessageLevel::warning: QMessageBox::warning(parent, title, text); break;
      case MessageLevel::error: QMessageBox::critical(parent, title, text); break;
    }
  }

  bool question(QWidget* parent, const QString& title, const QString& text) override {
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
  }

  std::optional<std::filesystem::path> existing_directory(QWidget* parent, const QString& title,
                                                          const std::filesystem::path& start) override {
    return chosen(QFileDialog::getExistingDirectory(parent, title, path_qtext(start)));
  }

  std::optional<std::filesystem::path> open_file_name(QWidget* parent, const QString& title,
                                                      const std::filesystem::path& start,
                                                      const QString& filter) override {
    return chosen(QFileDialog::getOpenFileName(parent, title, path_qtext(start), filter));
  }

  std::optional<std::filesystem::path> save_file_name(QWidget* parent, const QString& title,
                                                      const std::filesystem::path& proposed,
                                                      const QString& filter) override {
    return chosen(QFileDialog::getSaveFileName(parent, title, path_qtext(proposed), filter));
  }
};

}  // namespace

std::unique_ptr<Prompts> make_dialog_prompts() { return std::make_unique<DialogPrompts>(); }

}  // namespace app::ui
