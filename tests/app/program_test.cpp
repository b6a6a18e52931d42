// The built program: its command line, the screenshots of every page, and a
// database that cannot be opened.
#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/window/main_window.hpp"
#include "helpers/qt_app.hpp"
#include "helpers/sqlite_test_support.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;
  std::string err;
  std::string out;
};

QStringList qt_arguments(const std::vector<std::string>& arguments) {
  QStringList list;
  for (const auto& argument : arguments) list << QString::fromStdString(argument);
  return list;
}

std::unique_ptr<QProcess> launch(const QString& program, const QStringList& arguments, const fs::path& folder,
                                 const QProcessEnvironment& environment) {
  auto process = std::make_unique<QProcess>();
  process->setWorkingDirectory(QString::fromStdString(folder.string()));
  process->setProcessEnvironment(environment);
  process->start(program, arguments);
  return process;
}

Outcome finish(QProcess& process) {
  Outcome outcome;
  if (!process.waitForFinished(60000)) {
    process.kill();
    process.waitForFinished();
    outcome.err = "timed out";
    return outcome;
  }
  outcome.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  outcome.err = process.readAllStandardError().toStdString();
  outcome.out = process.readAllStandardOutput().toStdString();
  return outcome;
}

QProcessEnvironment offscreen() {
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  return environment;
}

Outcome run_program(const std::vector<std::string>& arguments, const fs::path& folder,
                    const QString& program = VERLINDE_PROGRAM) {
  auto process = launch(program, qt_arguments(arguments), folder, offscreen());
  return finish(*process);
}

// A picture with one colour, or none, is blank.
int colour_count(const fs::path& picture) {
  QImage image(QString::fromStdString(picture.string()));
  if (image.isNull()) return 0;
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 3)
    for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
  return static_cast<int>(colours.size());
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { qt_test::ensure_application(); }
  sqlite_test::TempFolder folder;
};

TEST_F(ProgramTest, EveryPageOfTheDemonstrationRendersToAPicture) {
  std::map<std::string, std::unique_ptr<QProcess>> runs;
  for (auto key : app::PAGE_KEYS) {
    std::string page(key);
    runs[page] = launch(VERLINDE_PROGRAM,
                        qt_arguments({"--demo", "--page", page, "--screenshot", (folder / (page + ".png")).string()}),
                        folder.path(), offscreen());
  }
  for (auto& [page, process] : runs) {
    SCOPED_TRACE(page);
    Outcome outcome = finish(*process);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_GT(colour_count(folder / (page + ".png")), 8) << "the picture is blank";
  }
  std::set<std::string> written;
  for (const auto& entry : fs::directory_iterator(folder.path())) written.insert(entry.path().filename().string());
  EXPECT_EQ(written.size(), app::PAGE_KEYS.size()) << "the demonstration writes nothing but the pictures";
}

TEST_F(ProgramTest, WrongArgumentsEndWithTheUsageAndCodeTwoBeforeAnyWindow) {
  const std::vector<std::vector<std::string>> cases = {{"--page", "report"}, {"--unknown"}, {"stray"}};
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.front());
    auto with_shot = arguments;
    with_shot.insert(with_shot.end(), {"--demo", "--screenshot", "never.png"});
    Outcome outcome = run_program(with_shot, folder.path());
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_NE(outcome.err.find("Verlinde UI prototype"), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(folder / "never.png"));
  }
  Outcome help = run_program({"--help"}, folder.path());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Use temporary demo data"), std::string::npos);
  EXPECT_NE(help.out.find("Save a screenshot and exit"), std::string::npos);
}

TEST_F(ProgramTest, ScreenshotCreatesItsFolderOrSaysWhyItCannot) {
  Outcome saved = run_program({"--demo", "--screenshot", "shots/start.png"}, folder.path());
  EXPECT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_GT(colour_count(folder / "shots" / "start.png"), 8);

  sqlite_test::write_bytes(folder / "blocker", "a file, not a folder");
  Outcome refused = run_program({"--demo", "--screenshot", "blocker/start.png"}, folder.path());
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("Не удалось"), std::string::npos) << refused.err;
}

// The program opens the database beside itself, so a copy of it runs beside a damaged file.
TEST_F(ProgramTest, DatabaseThatCannotBeOpenedEndsTheStartAndKeepsItsBytes) {
  fs::path here = fs::path(VERLINDE_PROGRAM).parent_path() / "program-test-corrupt";
  fs::remove_all(here);
  fs::create_directories(here);
  fs::path copy = here / "verlinde";
  std::error_code linked;
  fs::create_hard_link(VERLINDE_PROGRAM, copy, linked);
  if (linked) fs::copy_file(VERLINDE_PROGRAM, copy);
  const std::string garbage = "This is not an SQLite database, only bytes that look like nothing at all.";
  sqlite_test::write_bytes(here / "verlinde.sqlite3", garbage);

  Outcome outcome = run_program({"--screenshot", (folder / "none.png").string()}, folder.path(),
                                QString::fromStdString(copy.string()));
  EXPECT_NE(outcome.exit_code, 0);
  EXPECT_NE(outcome.err.find("Не удалось открыть базу данных приложения"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find((here / "verlinde.sqlite3").string()), std::string::npos) << outcome.err;
  EXPECT_EQ(sqlite_test::read_bytes(here / "verlinde.sqlite3"), garbage);
  EXPECT_FALSE(fs::exists(folder / "none.png")) << "no window was shown";
  fs::remove_all(here);
}

// Under a real X server (Xvfb), as CI runs it: every page is drawn.
TEST_F(ProgramTest, XvfbScreenshotsOfEveryPageAreNotBlank) {
  QString xvfb_run = QStandardPaths::findExecutable("xvfb-run");
  if (xvfb_run.isEmpty()) {
    if (qEnvironmentVariableIsSet("VERLINDE_REQUIRE_XVFB")) FAIL() << "xvfb-run is not installed";
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.remove("QT_QPA_PLATFORM");
  environment.insert("QT_QPA_PLATFORM", "xcb");
  for (auto key : app::PAGE_KEYS) {
    std::string page(key);
    SCOPED_TRACE(page);
    fs::path picture = folder / ("xvfb-" + page + ".png");
    auto process = launch(xvfb_run,
                          {"-a", "-s", "-screen 0 1600x1000x24", VERLINDE_PROGRAM, "--demo", "--page",
                           QString::fromStdString(page), "--screenshot", QString::fromStdString(picture.string())},
                          folder.path(), environment);
    Outcome outcome = finish(*process);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_GT(colour_count(picture), 8) << "the picture is blank";
  }
}

}  // namespace
