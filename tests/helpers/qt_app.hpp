#pragma once

// One QApplication for a test process (widget tests need it; the workers need
// an event loop for their queued signals). QT_QPA_PLATFORM=offscreen in tests.

#include <QApplication>

namespace qt_test {

inline void ensure_application() {
  static int argc = 1;
  static char name[] = "verlinde_tests";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QApplication(argc, argv);
}

}  // namespace qt_test
