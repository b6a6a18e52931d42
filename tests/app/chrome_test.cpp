// The sidebar's navigation and the title bar's maximise handling.
#include "app/ui/chrome.hpp"

#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QVBoxLayout>
#include <string>

#include "app/ui/blocks.hpp"
#include "helpers/qt_app.hpp"

namespace {

using app::ui::Sidebar;

// Joins every checked route with commas, so two buttons checked at once give something like
// "log,project" and fail the comparison. An empty string means that no button is checked.
std::string checked_route(const Sidebar& sidebar) {
  std::string checked;
  for (const auto& [route, button] : sidebar.buttons)
    if (button->isChecked()) checked += (checked.empty() ? "" : ",") + route;
  return checked;
}

TEST(SidebarTest, SelectChecksOneRouteAndHelpNone) {
  qt_test::ensure_application();
  Sidebar sidebar;
  EXPECT_EQ(sidebar.buttons.size(), 7u);
  EXPECT_EQ(checked_route(sidebar), "project");
  sidebar.select("about");
  EXPECT_EQ(checked_route(sidebar), "about");
  // "help" leaves no button checked, and the check on "about" must go as well. Selecting "log"
  // afterwards shows that the sidebar recovers from having none.
  sidebar.select("help");
  EXPECT_EQ(checked_route(sidebar), "");
  sidebar.select("log");
  EXPECT_EQ(checked_route(sidebar), "log");

  QString requested;
  QObject::connect(&sidebar, &Sidebar::navigation_requested, [&requested](const QString& route) { requested = route; });
  // A click has to do both things: emit the route and move the check mark, without a call to
  // select().
  sidebar.buttons["dictionary"]->click();
  EXPECT_EQ(requested.toStdString(), "dictionary");
  EXPECT_EQ(checked_route(sidebar), "dictionary");
}

// sendEvent delivers synchronously, so the handler has finished on return and the event can live
// on the stack.
void double_click(QWidget& target, Qt::MouseButton button) {
  QPointF at(300, 20);
  QMouseEvent event(QEvent::MouseButtonDblClick, at, target.mapToGlobal(at), button, button, Qt::NoModifier);
  QCoreApplication::sendEvent(&target, &event);
}

TEST(TitleBarTest, LeftDoubleClickTogglesMaximisedRightDoesNothing) {
  qt_test::ensure_application();
  QWidget window;
  window.setWindowFlag(Qt::FramelessWindowHint);
  // The window owns the layout and the bar through Qt's parent links, so neither is deleted here.
  auto* layout = new QVBoxLayout(&window);
  auto* bar = new app::ui::TitleBar(&window, &window);
  layout->addWidget(bar);
  window.resize(800, 600);
  window.show();
  double_click(*bar, Qt::LeftButton);
  EXPECT_TRUE(window.isMaximized());
  // The right button is tried while the window is maximised, where a handler that ignored the
  // button would restore it.
  double_click(*bar, Qt::RightButton);
  EXPECT_TRUE(window.isMaximized());
  double_click(*bar, Qt::LeftButton);
  EXPECT_FALSE(window.isMaximized());
}

TEST(BlocksTest, MiniStatStartsAtZeroAndCardKeepsItsName) {
  qt_test::ensure_application();
  app::ui::MiniStat stat("Файлы");
  EXPECT_EQ(stat.value->text().toStdString(), "0");
  EXPECT_EQ(stat.caption->text().toStdString(), "Файлы");
  EXPECT_EQ(stat.objectName().toStdString(), "card");
  app::ui::PageHeader header("Лог", "Записи работы программы");
  EXPECT_TRUE(header.subtitle->wordWrap());
}

}  // namespace
