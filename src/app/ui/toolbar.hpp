#pragma once

// The top toolbar: project choice, the two run buttons, pause and help, with
// the run states and the compact (icons only) form of narrow windows.

#include <QPushButton>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace app::ui {

class ToolbarButton : public QPushButton {
  Q_OBJECT

 public:
  ToolbarButton(const QString& text, const std::string& icon_name, bool primary = false, QWidget* parent = nullptr);

  // A locked button stays enabled: its click reaches the window, which says why the step is not yet possible.
  void set_workflow_available(bool available);
  void set_compact(bool compact);
  // The label shown outside the compact form.
  void set_full_text(const QString& text);
  const QString& full_text() const { return full_text_; }
  bool workflow_available() const { return property("workflowAvailable").toBool(); }

 private:
  QString full_text_;
  bool compact_ = false;
};

class Toolbar : public QWidget {
  Q_OBJECT

 public:
  explicit Toolbar(QWidget* parent = nullptr);

  void set_project(const std::optional<std::filesystem::path>& project);
  void set_workflow_state(bool project_selected, bool analyzed);
  // `operation` is "analysis" or "translation".
  void set_busy(bool busy, bool project_selected, bool analyzed, const std::string& operation = "analysis");
  void set_pause_state(bool requested, bool paused);
  void set_compact(bool compact);
  bool compact() const { return compact_; }

  QPushButton* project_button;
  ToolbarButton* analyze_button;
  ToolbarButton* translate_button;
  ToolbarButton* pause_button;
  ToolbarButton* help_button;

 signals:
  void folder_requested();
  void analyze_requested();
  void translate_requested();
  void pause_requested();
  void help_requested();

 private:
  void set_label(ToolbarButton* button, const QString& text);
  void apply_project_look(bool selected);

  std::vector<ToolbarButton*> compact_buttons_;
  bool busy_ = false;
  bool compact_ = false;
};

}  // namespace app::ui
