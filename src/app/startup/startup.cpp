// Start-up of the desktop program.
#include "app/startup/startup.hpp"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImageWriter>
#include <QMessageBox>
#include <QStyleFactory>
#include <QTimer>
#include <cstdio>

#include "app/database/app_database.hpp"
#include "app/paths.hpp"
#include "app/qt_translation.hpp"
#include "app/ui/spelling_highlighter.hpp"
#include "app/ui/theme.hpp"
#include "app/window/main_window.hpp"
#include "corvane/text.hpp"
#include "platform/com/com_runtime.hpp"
#include "platform/os/path_rules.hpp"

namespace app {

namespace {

// The keys are passed with their length, so they need no terminating zero.
QString page_list() {
  QStringList pages;
  for (auto key : PAGE_KEYS) pages << QString::fromLatin1(key.data(), static_cast<int>(key.size()));
  return pages.join(", ");
}

// Writes UTF-8 whatever the locale, and adds a line end only when the text has none, so help text
// that already ends in one gets no blank line.
void print(const QString& text, std::FILE* stream) {
  QByteArray bytes = text.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
  if (!text.endsWith('\n')) std::fputc('\n', stream);
}

// A message box only where someone can see it; stderr always.
void report_start_failure(const QString& text) {
  // Printed before the box because the box blocks until the user closes it. The platform name is
  // known only once the application object exists, so this must not be called before
  // build_application.
  print(text, stderr);
  QString platform = QGuiApplication::platformName();
  if (platform != QStringLiteral("offscreen") && platform != QStringLiteral("minimal"))
    QMessageBox::critical(nullptr, QString::fromLatin1(APP_NAME.data(), static_cast<int>(APP_NAME.size())), text);
}

// Saves a picture of the window; the reason when it cannot.
std::optional<QString> save_screenshot(QWidget& window, const QString& path) {
  // Creates the missing parent folders first, since the image writer does not create them.
  QFileInfo target(path);
  if (!QDir().mkpath(target.absolutePath()))
    return QStringLiteral("Не удалось создать папку снимка экрана: ") + target.absolutePath();
  QImageWriter writer(path);
  if (!writer.write(window.grab().toImage()))
    return QStringLiteral("Не удалось сохранить снимок экрана ") + path + QStringLiteral(": ") + writer.errorString();
  return std::nullopt;
}

}  // namespace

// Uses the parser's parse, which reports errors back instead of ending the process and needs no
// application object. Options are filled only on the last path; on the others they stay empty,
// which tells main to print the output and leave with the exit code.
ParsedCommandLine parse(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription("Verlinde UI prototype");
  auto help = parser.addHelpOption();
  QCommandLineOption screenshot("screenshot", "Save a screenshot and exit", "path");
  QCommandLineOption demo("demo", "Use temporary demo data");
  QCommandLineOption page("page", "Start page: " + page_list(), "page", "project");
  parser.addOptions({screenshot, demo, page});

  ParsedCommandLine parsed;
  if (!parser.parse(arguments)) {
    parsed.output = parser.errorText() + "\n\n" + parser.helpText();
    parsed.exit_code = 2;
    return parsed;
  }
  // Checked before the remaining arguments, so help together with an unknown page still prints the
  // help and ends with 0. An unknown option has already ended with 2 above.
  if (parser.isSet(help)) {
    parsed.output = parser.helpText();
    return parsed;
  }
  if (!parser.positionalArguments().isEmpty()) {
    parsed.output = "Unknown argument: " + parser.positionalArguments().join(' ') + "\n\n" + parser.helpText();
    parsed.exit_code = 2;
    return parsed;
  }
  StartOptions options;
  options.page = parser.value(page);
  // The default "project" passes through the same check as a page given by the user.
  if (!is_page_key(options.page.toStdString())) {
    parsed.output = "Unknown page: " + options.page + " (" + page_list() + ")\n\n" + parser.helpText();
    parsed.exit_code = 2;
    return parsed;
  }
  options.demo = parser.isSet(demo);
  if (parser.isSet(screenshot)) options.screenshot = parser.value(screenshot);
  parsed.options = options;
  return parsed;
}

// The QApplication must come first: the icon, font and style set after it need a running GUI
// application. The application takes ownership of the created style.
std::unique_ptr<QApplication> build_application(int& argc, char** argv) {
  auto application = std::make_unique<QApplication>(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(APP_NAME.data(), static_cast<int>(APP_NAME.size())));
  QApplication::setWindowIcon(ui::application_icon());
  QApplication::setFont(QFont(ui::FONT_FAMILY, 10));
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  return application;
}

int main(int argc, char** argv) {
  // The arguments are read before the application is built, so help and usage errors end the
  // program without starting the GUI.
  QStringList arguments;
  for (int index = 0; index < argc; ++index) arguments << QString::fromLocal8Bit(argv[index]);
  ParsedCommandLine parsed = parse(arguments);
  if (!parsed.options) {
    print(parsed.output, parsed.exit_code == 0 ? stdout : stderr);
    return parsed.exit_code;
  }
  const StartOptions& options = *parsed.options;

  auto application = build_application(argc, argv);
  // Qt's own buttons and dialogs in Russian, before any box or window; without the file the program goes on.
  const QtTranslation qt_russian = install_qt_russian_translation(qt_translation_folders());
  if (!qt_russian.warning.empty()) print(corvane::text::to_qstring(qt_russian.warning), stderr);
  // Where the simulated KOMPAS-3D stands in, it runs as KOMPAS-3D would for the user.
  com::prepare_default_runtime();

  // Opening and seeding both end the program with 1 on failure, before a window exists. Afterwards
  // the window owns the database and this pointer is empty.
  std::unique_ptr<AppDatabase> database;
  try {
    database =
        std::make_unique<AppDatabase>(options.demo ? std::string(MEMORY_DATABASE) : os::path_text(DEFAULT_DB_PATH()));
  } catch (const std::exception& error) {
    report_start_failure(corvane::text::to_qstring(error.what()));
    return 1;
  }
  try {
    if (options.demo) database->seed_demo();
  } catch (const std::exception& error) {
    report_start_failure(corvane::text::to_qstring(error.what()));
    return 1;
  }

  // The dictionary grid marks Russian misspellings; built before the window, whose grid takes the provider.
  ui::install_russian_spelling();
  // Declared after the application and the translator, so it is destroyed before both of them.
  MainWindow window(std::move(database));
  if (options.demo) {
    try {
      window.open_demo_project(APP_DIR() / "Пример проекта");
    } catch (const std::exception& error) {
      report_start_failure(corvane::text::to_qstring(error.what()));
      return 1;
    }
  }
  // Repeated in the window's log, because a program started from the desktop may have no visible
  // stderr.
  if (!qt_russian.warning.empty()) window.add_log("Предупреждение", "Проект", qt_russian.warning);
  window.navigate(options.page);
  window.show();

  int screenshot_failure = 0;
  if (options.screenshot) {
    // Made absolute now, so a later change of the current folder cannot move the target.
    QString path = QFileInfo(*options.screenshot).absoluteFilePath();
    // The timer fires only inside the event loop, which gives the shown window 400 ms to lay out
    // and paint. The references captured stay valid because exec returns before these locals go.
    // Quitting follows a failed save too, so a screenshot run does not hang.
    QTimer::singleShot(400, &window, [&window, &screenshot_failure, path] {
      if (auto failure = save_screenshot(window, path)) {
        print(*failure, stderr);
        screenshot_failure = 1;
      }
      QApplication::quit();
    });
  }
  int code = QApplication::exec();
  // A non-zero code from the event loop wins; otherwise a failed screenshot turns 0 into 1.
  return code != 0 ? code : screenshot_failure;
}

}  // namespace app
