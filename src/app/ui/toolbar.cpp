/*
 * Builds the row of toolbar buttons, forwards their clicks as signals and keeps enabled states,
 * labels and tooltips in step with the run. set_workflow_state describes an idle toolbar and
 * set_busy the start or end of a run; both store busy_ and then call set_pause_state, which reads
 * it. Label changes during a run go through set_label, so they keep the compact form.
 */
#include "app/ui/toolbar.hpp"

#include <QHBoxLayout>
#include <QStyle>

#include "app/ui/theme.hpp"
#include "platform/os/path_rules.hpp"

namespace app::ui {

namespace {

// A locked button shares the look of a disabled one through the workflowAvailable property,
// although it still takes clicks. Its hover state is listed too, so it doesn't light up under the
// pointer.
QString toolbar_button_style(bool primary) {
  return QStringLiteral(
             "QPushButton { border: none; border-radius: 6px; color: %1; padding: 0 12px; font-family: '%2';"
             " font-size: 13px; font-weight: %3; background: %4; }"
             "QPushButton:hover { background: %5; }"
             "QPushButton:pressed { background: #DCDCD9; }"
             "QPushButton:disabled, QPushButton[workflowAvailable=\"false\"],"
             " QPushButton[workflowAvailable=\"false\"]:hover { color: #A8A8A5; background: transparent; }")
      .arg(TEXT, FONT_FAMILY, primary ? "600" : "500", primary ? "#ECECEA" : "transparent", ACTIVE);
}

QString project_button_style(bool selected) {
  return QStringLiteral(
             "QPushButton { border: 1px solid %1; border-radius: 6px; color: %2; padding: 0 12px; font-family: '%3';"
             " font-size: 12px; font-weight: 500; background: %4; }"
             "QPushButton:hover { background: %5; border-color: #C6C6C3; }"
             "QPushButton:pressed { background: #CECECB; }")
      .arg(LINE, TEXT, FONT_FAMILY, selected ? "#E4E4E1" : "#FAFAF8", selected ? "#D8D8D5" : HOVER);
}

}  // namespace

ToolbarButton::ToolbarButton(const QString& text, const std::string& icon_name, bool primary, QWidget* parent)
    : QPushButton(text, parent), full_text_(text) {
  setIcon(svg_icon(icon_name, "#292929", 24));
  setIconSize(QSize(24, 24));
  setMinimumHeight(44);
  setStyleSheet(toolbar_button_style(primary));
  // Gives the property its first value; workflow_available() would read an unset property as
  // false.
  set_workflow_available(true);
}

void ToolbarButton::set_workflow_available(bool available) {
  setProperty("workflowAvailable", available);
  setCursor(available ? Qt::PointingHandCursor : Qt::ForbiddenCursor);
  // Qt doesn't re-evaluate property selectors when a dynamic property changes, so the style is
  // removed and applied again; otherwise the old colours would stay.
  style()->unpolish(this);
  style()->polish(this);
}

void ToolbarButton::set_compact(bool compact) {
  compact_ = compact;
  if (compact) {
    setText(QString());
    setFixedWidth(46);
  } else {
    // setFixedWidth set both the minimum and the maximum to 46, so both must be released or the
    // button would stay narrow with its text cut off.
    setMinimumWidth(0);
    setMaximumWidth(QWIDGETSIZE_MAX);
    setText(full_text_);
  }
}

void ToolbarButton::set_full_text(const QString& text) {
  full_text_ = text;
  // Reapplies the current form: a compact button stores the new text but stays without it until it
  // is widened again.
  set_compact(compact_);
}

Toolbar::Toolbar(QWidget* parent) : QWidget(parent) {
  setObjectName("toolbar");
  // A QWidget subclass doesn't paint a style sheet background without this attribute. The selector
  // below matches the object name, which keeps the background and border off the child buttons.
  setAttribute(Qt::WA_StyledBackground, true);
  setFixedHeight(76);
  setStyleSheet(QStringLiteral("QWidget#toolbar { background: %1; border-bottom: 1px solid %2; }").arg(PANEL, LINE));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(22, 11, 17, 11);
  row->setSpacing(6);

  project_button = new QPushButton("Выбрать проект", this);
  project_button->setIcon(svg_icon("folder", "#4A4A4A", 20));
  project_button->setIconSize(QSize(20, 20));
  project_button->setFixedSize(158, 44);
  project_button->setCursor(Qt::PointingHandCursor);
  analyze_button = new ToolbarButton("Анализ", "analyze", false, this);
  translate_button = new ToolbarButton("Перевод", "translate", false, this);
  pause_button = new ToolbarButton("Пауза", "pause", false, this);
  help_button = new ToolbarButton("Справка", "help", false, this);
  help_button->setToolTip("Справка");
  // The project button is left out, so it keeps its text and fixed width in the compact form.
  compact_buttons_ = {analyze_button, translate_button, pause_button, help_button};

  row->addWidget(project_button);
  row->addWidget(analyze_button);
  row->addWidget(translate_button);
  row->addStretch(1);
  row->addWidget(pause_button);
  row->addWidget(help_button);

  connect(project_button, &QPushButton::clicked, this, &Toolbar::folder_requested);
  // Also fires with no project selected, because the button is then locked in look but still
  // enabled; the receiver has to handle that case.
  connect(analyze_button, &QPushButton::clicked, this, &Toolbar::analyze_requested);
  connect(translate_button, &QPushButton::clicked, this, &Toolbar::translate_requested);
  connect(pause_button, &QPushButton::clicked, this, &Toolbar::pause_requested);
  connect(help_button, &QPushButton::clicked, this, &Toolbar::help_requested);

  // These calls use the buttons, so they come after all of them have been created.
  set_project(std::nullopt);
  set_workflow_state(false, false);
}

void Toolbar::set_label(ToolbarButton* button, const QString& text) {
  button->set_full_text(text);
  button->set_compact(compact_);
}

void Toolbar::apply_project_look(bool selected) { project_button->setStyleSheet(project_button_style(selected)); }

// The path appears in the tooltip alone; the button's label doesn't change with the project.
void Toolbar::set_project(const std::optional<std::filesystem::path>& project) {
  project_button->setToolTip(project ? QString::fromStdString(os::path_text(*project)) : "Выберите рабочую папку");
  apply_project_look(project.has_value());
}

void Toolbar::set_workflow_state(bool project_selected, bool analyzed) {
  // Cleared before set_pause_state, which derives the project and pause buttons' states from it.
  busy_ = false;
  project_button->setEnabled(true);
  analyze_button->setEnabled(true);
  analyze_button->set_workflow_available(project_selected);
  analyze_button->setToolTip(project_selected ? "Анализ" : "Сначала выберите проект");
  // Unlike analysis, translation is really disabled until a project is selected and analyzed, so
  // its click emits nothing before then.
  translate_button->setEnabled(project_selected && analyzed);
  translate_button->setToolTip(translate_button->full_text());
  set_pause_state(false, false);
}

void Toolbar::set_busy(bool busy, bool project_selected, bool analyzed, const std::string& operation) {
  busy_ = busy;
  project_button->setEnabled(!busy);
  analyze_button->setEnabled(!busy);
  analyze_button->set_workflow_available(project_selected);
  translate_button->setEnabled(!busy && project_selected && analyzed);
  // For example, busy with "translation" gives "Анализ" and "Перевод…"; with busy false both
  // labels lose the ellipsis. The labels are set before the tooltips, which copy full_text().
  set_label(analyze_button, busy && operation == "analysis" ? "Анализ…" : "Анализ");
  set_label(translate_button, busy && operation == "translation" ? "Перевод…" : "Перевод");
  analyze_button->setToolTip(project_selected ? analyze_button->full_text() : "Сначала выберите проект");
  translate_button->setToolTip(translate_button->full_text());
  // Drops a pause left from an earlier run, returning the button to its pause icon and label.
  set_pause_state(false, false);
  pause_button->setEnabled(busy);
  pause_button->setToolTip(busy ? "Завершить текущий документ и остановиться перед следующим"
                                : "Пауза станет доступна во время анализа или перевода");
}

// Paused takes precedence over requested when both are true. busy_ is left alone, so leaving the
// pause restores the states of the run in progress.
void Toolbar::set_pause_state(bool requested, bool paused) {
  if (paused) {
    // A paused run lets the user reach the project button although busy_ may still be true; the
    // other branches tie it to busy_ again.
    project_button->setEnabled(true);
    pause_button->setEnabled(true);
    set_label(pause_button, "Продолжить");
    pause_button->setIcon(svg_icon("play", "#292929", 24));
    pause_button->setToolTip("Продолжить обработку со следующего документа");
  } else if (requested) {
    project_button->setEnabled(!busy_);
    // Disabled until the pause takes effect, so the request can't be clicked a second time.
    pause_button->setEnabled(false);
    set_label(pause_button, "Ожидание…");
    pause_button->setIcon(svg_icon("pause", "#292929", 24));
    pause_button->setToolTip("Текущий документ завершается; пауза начнётся перед следующим");
  } else {
    project_button->setEnabled(!busy_);
    pause_button->setEnabled(busy_);
    set_label(pause_button, "Пауза");
    pause_button->setIcon(svg_icon("pause", "#292929", 24));
    pause_button->setToolTip(busy_ ? "Завершить текущий документ и остановиться перед следующим"
                                   : "Пауза станет доступна во время анализа или перевода");
  }
}

void Toolbar::set_compact(bool compact) {
  // Remembered for set_label, which applies it to later text changes.
  compact_ = compact;
  for (auto* button : compact_buttons_) button->set_compact(compact);
}

}  // namespace app::ui
