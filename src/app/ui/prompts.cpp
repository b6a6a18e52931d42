// The interactive prompts: Qt message boxes and file dialogs.
#include "app/ui/prompts.hpp"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

#include "platform/os/path_rules.hpp"

namespace app::ui {

namespace {

// fromStdString decodes its input as UTF-8, so the text coming from os::path_text has to be UTF-8
// for non-Latin folder names to show correctly.
QString path_qtext(const std::filesystem::path& path) { return QString::fromStdString(os::path_text(path)); }

// Qt's file dialogs report a cancel as an empty string; here that becomes nullopt, so an empty
// path never reaches the caller as a choice.
std::optional<std::filesystem::path> chosen(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  return os::path_from_text(text.toStdString());
}

// Holds no state: every call opens a modal dialog and returns once the user has closed it.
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
    // Comparing with Yes makes every other way out of the box, Escape included, count as No.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
  }

  Choice choose(QWidget* parent, const ChoiceBox& box) override {
    // NoButton keeps Qt from adding a standard button, so the box shows just the ones added below.
    QMessageBox dialog(box.warning ? QMessageBox::Warning : QMessageBox::Question, box.title, box.text,
                       QMessageBox::NoButton, parent);
    if (!box.detail.isEmpty()) dialog.setDetailedText(box.detail);
    // Stays null when the accept button is left out. The null test after exec() keeps a missing
    // button from matching a null clickedButton().
    QAbstractButton* accept = nullptr;
    if (!box.accept_label.isEmpty()) accept = dialog.addButton(box.accept_label, QMessageBox::AcceptRole);
    QAbstractButton* action = dialog.addButton(box.action_label, QMessageBox::ActionRole);
    QPushButton* reject = dialog.addButton(box.reject_label, QMessageBox::RejectRole);
    dialog.setDefaultButton(reject);
    // Escape and the window's close button act as a press of this button, so dismissing the box
    // ends in Choice::reject.
    dialog.setEscapeButton(reject);
    dialog.exec();
    if (accept && dialog.clickedButton() == accept) return Choice::accept;
    if (dialog.clickedButton() == action) return Choice::action;
    return Choice::reject;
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
                                                      const std::filesystem::path& proposed, const QString& filter,
                                                      const QString& default_suffix) override {
    // A dialog object is needed because the static getSaveFileName takes no default suffix. With
    // the suffix "json", a typed "report" comes back as "report.json".
    QFileDialog dialog(parent, title, path_qtext(proposed), filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // AnyFile accepts the name of a file that does not exist yet.
    dialog.setFileMode(QFileDialog::AnyFile);
    if (!default_suffix.isEmpty()) dialog.setDefaultSuffix(default_suffix);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return chosen(dialog.selectedFiles().front());
  }
};

}  // namespace

std::unique_ptr<Prompts> make_dialog_prompts() { return std::make_unique<DialogPrompts>(); }

}  // namespace app::ui
