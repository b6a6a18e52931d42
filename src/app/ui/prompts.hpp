#pragma once

// The one way the window asks the user anything: message boxes, Yes/No
// questions and file dialogs. Tests install their own answers, so every page
// runs headless.

#include <QString>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <optional>

namespace app::ui {

enum class MessageLevel { information, warning, error };

// A box with up to three buttons: an accept button (left out when its label is
// empty), an action button and a reject button, which is the default.
struct ChoiceBox {
  bool warning = false;  // the warning icon, else the question icon
  QString title;
  QString text;
  QString detail;  // the box's detail text; none when empty
  QString accept_label;
  QString action_label;
  QString reject_label;
};

// What the user pressed; closing the box is `reject`.
enum class Choice { accept, action, reject };

class Prompts {
 public:
  virtual ~Prompts() = default;

  virtual void message(QWidget* parent, MessageLevel level, const QString& title, const QString& text) = 0;
  // Yes/No with No as the default button; true for Yes.
  virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual Choice choose(QWidget* parent, const ChoiceBox& box) = 0;
  // Absent when the user cancels.
  virtual std::optional<std::filesystem::path> existing_directory(QWidget* parent, const QString& title,
                                                                  const std::filesystem::path& start) = 0;
  virtual std::optional<std::filesystem::path> open_file_name(QWidget* parent, const QString& title,
                                                              const std::filesystem::path& start,
                                                              const QString& filter) = 0;
  // A name without a suffix gets `default_suffix` (without its dot) from the
  // dialog itself, so that the name the user confirmed is the one written.
  virtual std::optional<std::filesystem::path> save_file_name(QWidget* parent, const QString& title,
                                                              const std::filesystem::path& proposed,
                                                              const QString& filter, const QString& default_suffix) = 0;
};

// Qt's own message boxes and file dialogs.
std::unique_ptr<Prompts> make_dialog_prompts();

}  // namespace app::ui
