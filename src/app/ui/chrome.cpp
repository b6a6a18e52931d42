/*
 * Builds the title bar and the navigation sidebar that stand in for the system's window frame. The
 * title bar acts on the window passed to it: its buttons minimize, maximize or close that window,
 * and dragging moves it. The sidebar makes one checkable button per route and reports a click as
 * navigation_requested with the route's key. In the other direction, select() marks a route
 * without emitting that signal.
 */
#include "app/ui/chrome.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "app/paths.hpp"
#include "app/ui/theme.hpp"

namespace app::ui {

namespace {

// The key names the route in navigation_requested and in Sidebar::buttons; the label is UTF-8 text
// for the user.
struct Route {
  const char* key;
  const char* label;
  const char* icon;
};

// The array order is the order of the buttons from the top. The "project" key must stay, since the
// Sidebar constructor checks that button at the start.
constexpr Route TOP_ROUTES[] = {{"project", "Проект", "project"},      {"files", "Файлы", "files"},
                                {"dictionary", "Словарь", "book"},     {"abbreviations", "Сокращения", "abbreviations"},
                                {"settings", "Настройки", "settings"}, {"log", "Лог", "log"}};
constexpr Route BOTTOM_ROUTE = {"about", "О программе", "info"};

}  // namespace

CompassLogo::CompassLogo(QWidget* parent) : QLabel(parent) {
  setFixedSize(56, 56);
  setAlignment(Qt::AlignCenter);
  setPixmap(svg_pixmap("logo", LOGO_COLOR, 52));
}

// The close flag changes only the hover colours; TitleBar connects the action.
WindowButton::WindowButton(const QString& text, bool close_button, QWidget* parent) : QPushButton(text, parent) {
  setFixedSize(48, 42);
  setFlat(true);
  setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; color: %1; font-size: 16px; }"
                               "QPushButton:hover { background: %2; color: %3; }")
                    .arg(TEXT, close_button ? "#E81123" : HOVER, close_button ? "white" : TEXT));
}

TitleBar::TitleBar(QWidget* window, QWidget* parent) : QWidget(parent), window_(window) {
  setFixedHeight(43);
  auto* row = new QHBoxLayout(this);
  row->setSpacing(0);
  // Roughly balances the three buttons of 48 px, 144 px in all, on the right. The title's middle
  // then lies 8 px right of the window's middle, since (160 - 144) / 2 = 8.
  row->setContentsMargins(160, 0, 0, 0);
  auto* title = new QLabel(QString::fromUtf8(APP_NAME.data(), static_cast<qsizetype>(APP_NAME.size())), this);
  title->setStyleSheet(
      QStringLiteral("color: %1; font-family: '%2'; font-size: 15px; font-weight: 600;").arg(TEXT, FONT_FAMILY));
  auto* minimize = new WindowButton(QString::fromUtf8("\u2212"), false, this);
  auto* maximize = new WindowButton(QString::fromUtf8("\u25A1"), false, this);
  auto* close = new WindowButton(QString::fromUtf8("\u00D7"), true, this);
  row->addStretch(1);
  row->addWidget(title);
  row->addStretch(1);
  row->addWidget(minimize);
  row->addWidget(maximize);
  row->addWidget(close);
  connect(minimize, &QPushButton::clicked, window_, &QWidget::showMinimized);
  connect(maximize, &QPushButton::clicked, this, &TitleBar::toggle_maximize);
  // QWidget::close sends a close event first, so the window can still refuse.
  connect(close, &QPushButton::clicked, window_, &QWidget::close);
}

// Asks the window for its state instead of keeping a flag, so it stays right when the system
// maximizes or restores the window.
void TitleBar::toggle_maximize() {
  if (window_->isMaximized())
    window_->showNormal();
  else
    window_->showMaximized();
}

void TitleBar::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) toggle_maximize();
}

// Keeps the distance from the window's corner to the pointer. A press at (500, 300) on a window at
// (420, 290) stores (80, 10); moving to (510, 305) then puts the window at (430, 295).
void TitleBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton)
    drag_offset_ = event->globalPosition().toPoint() - window_->frameGeometry().topLeft();
}

void TitleBar::mouseMoveEvent(QMouseEvent* event) {
  // The offset is not cleared on release, so the held left button is what marks a drag. A
  // maximized window stays in place.
  if (!(event->buttons() & Qt::LeftButton) || !drag_offset_ || window_->isMaximized()) return;
  window_->move(event->globalPosition().toPoint() - *drag_offset_);
}

SidebarButton::SidebarButton(const QString& label, const std::string& icon_name, QWidget* parent)
    : QPushButton(label, parent) {
  setCheckable(true);
  setIcon(svg_icon(icon_name, "#333333", 24));
  setIconSize(QSize(24, 24));
  setMinimumHeight(52);
  setCursor(Qt::PointingHandCursor);
  setStyleSheet(QStringLiteral("QPushButton { border: none; border-radius: 6px; background: transparent; color: %1;"
                               " text-align: left; padding: 0 14px; font-family: '%2'; font-size: 13px;"
                               " font-weight: 500; }"
                               "QPushButton:hover { background: %3; }"
                               "QPushButton:checked { background: %4; font-weight: 600; }")
                    .arg(TEXT, FONT_FAMILY, HOVER, ACTIVE));
}

Sidebar::Sidebar(QWidget* parent) : QWidget(parent), group_(new QButtonGroup(this)) {
  setObjectName("sidebar");
  // A QWidget subclass does not paint a style sheet background without this attribute.
  setAttribute(Qt::WA_StyledBackground, true);
  setFixedWidth(232);
  setStyleSheet(QStringLiteral("QWidget#sidebar { background: %1; border-right: 1px solid %2; }").arg(PANEL, LINE));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(11, 5, 11, 18);
  column->setSpacing(4);

  auto* brand = new QHBoxLayout();
  brand->setContentsMargins(7, 7, 2, 20);
  brand->setSpacing(10);
  brand->addWidget(new CompassLogo(this));
  auto* name = new QLabel(QString::fromUtf8(APP_NAME.data(), static_cast<qsizetype>(APP_NAME.size())), this);
  name->setStyleSheet(
      QStringLiteral("color: %1; font-family: '%2'; font-size: 19px; font-weight: 600;").arg(TEXT, FONT_FAMILY));
  brand->addWidget(name);
  brand->addStretch(1);
  column->addLayout(brand);

  group_->setExclusive(true);
  auto add = [this, column](const Route& route) {
    auto* button = new SidebarButton(QString::fromUtf8(route.label), route.icon, this);
    group_->addButton(button);
    buttons[route.key] = button;
    column->addWidget(button);
    QString key = QString::fromUtf8(route.key);
    // The clicked signal comes from a click, not from setChecked, so select() cannot start a
    // navigation of its own. The lambda holds a copy of the key.
    connect(button, &QPushButton::clicked, this, [this, key] { emit navigation_requested(key); });
  };
  for (const auto& route : TOP_ROUTES) add(route);
  column->addStretch(1);
  add(BOTTOM_ROUTE);
  buttons["project"]->setChecked(true);
}

void Sidebar::select(const std::string& route) {
  auto found = buttons.find(route);
  if (found != buttons.end()) {
    found->second->setChecked(true);
    return;
  }
  // An exclusive group refuses to uncheck its checked button, so exclusivity is lifted while all
  // are cleared and then restored.
  group_->setExclusive(false);
  for (auto& [key, button] : buttons) button->setChecked(false);
  group_->setExclusive(true);
}

}  // namespace app::ui
