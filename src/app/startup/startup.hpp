#pragma once

// Start-up of the desktop program: the command line, the Qt application, the
// database, the main window and the event loop.

#include <QApplication>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <string>

namespace app {

struct StartOptions {
  std::optional<QString> screenshot;
  bool demo = false;
  QString page = QStringLiteral("project");
};

// The command line read, or the text to print and the exit code when the
// program ends before any window (usage error 2, help 0).
struct ParsedCommandLine {
  std::optional<StartOptions> options;
  QString output;
  int exit_code = 0;
};

ParsedCommandLine parse(const QStringList& arguments);

// `argc` and `argv` must outlive the application.
std::unique_ptr<QApplication> build_application(int& argc, char** argv);

// The whole program; returns the process's exit code.
int main(int argc, char** argv);

}  // namespace app
