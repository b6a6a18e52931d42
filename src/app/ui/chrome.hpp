#pragma once

// The frameless window's own chrome: title bar with window buttons, the
// navigation sidebar and the compass logo.

#include <QButtonGroup>
#include <QLabel>
#include <QPoint>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <map>
#include <optional>
#include <string>

namespace app::ui {

class CompassLogo : public QLabel {
  Q_OBJECT

 public:
  explicit CompassLogo(QWidget* parent = nullptr);
};

class WindowButton : public QPushButton {
  Q_OBJECT

 public:
  WindowButton(const QString& text, bool close_button = false, QWidget* parent = nullptr);
};

class TitleBar : public QWidget {
  Q_OBJECT

 public:
  explicit TitleBar(QWidget* window, QWidget* parent = nullptr);

  void toggle_maximize();

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  QWidget* window_;
  std::optional<QPoint> drag_offset_;
};

class SidebarButton : public QPushButton {
  Q_OBJECT

 public:
  SidebarButton(const QString& label, const std::string& icon_name, QWidget* parent = nullptr);
};

class Sidebar : public QWidget {
  Q_OBJECT

 public:
  explicit Sidebar(QWidget* parent = nullptr);

  // Checks the route's button; a route without one (help) leaves none checked.
  void select(const std::string& route);

  std::map<std::string, SidebarButton*> buttons;

 signals:
  void navigation_requested(const QString& route);

 private:
  QButtonGroup* group_;
};

}  // namespace app::ui
