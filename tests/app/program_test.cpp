// The built program: its command line, the screenshots of every page, and a
// database that cannot be opened.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/ui/blocks.hpp"
#include "app/window/main_window.hpp"
#include "helpers/fake_prompts.hpp"
#include "helpers/qt_app.hpp"
#include "helpers/sqlite_test_support.hpp"

namespace {

namespace fs = std::filesystem;

// Drives the built executable as a child process and judges it by its exit code, its two output
// streams and the files it leaves behind. A run is started by launch and collected by finish,
// which are separate so that several runs can overlap; run_program joins them for a single
// blocking run. Screenshots are judged by counting distinct colours inside the page body, with
// margins measured on a MainWindow built in the test process itself. An exit_code of -1 means the
// run gave no code of its own, because it crashed or never finished in time.
struct Outcome {
  int exit_code = -1;
  std::string err;
  std::string out;
};

// Each list element reaches the child as one argument, so paths with spaces need no quoting.
QStringList qt_arguments(const std::vector<std::string>& arguments) {
  QStringList list;
  for (const auto& argument : arguments) list << QString::fromStdString(argument);
  return list;
}

// Returns without waiting for the child. The caller must keep the pointer until finish has run,
// because destroying a QProcess kills a child that is still running.
std::unique_ptr<QProcess> launch(const QString& program, const QStringList& arguments, const fs::path& folder,
                                 const QProcessEnvironment& environment) {
  auto process = std::make_unique<QProcess>();
  // Relative paths on the command line, such as "never.png", resolve in this folder, so stray
  // output lands where a test can see it. Folder and environment only take effect if set before
  // start.
  process->setWorkingDirectory(QString::fromStdString(folder.string()));
  process->setProcessEnvironment(environment);
  process->start(program, arguments);
  return process;
}

Outcome finish(QProcess& process) {
  Outcome outcome;
  // The limit is 60 seconds from this call, not from the launch.
  if (!process.waitForFinished(60000)) {
    process.kill();
    // Waits for the killed child to be gone, so that it no longer holds files in the test's
    // folder.
    process.waitForFinished();
    outcome.err = "timed out";
    return outcome;
  }
  // exitCode means nothing after a crash, so a crash becomes -1 and cannot pass for the 0 or 2 the
  // tests expect.
  outcome.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  outcome.err = process.readAllStandardError().toStdString();
  outcome.out = process.readAllStandardOutput().toStdString();
  return outcome;
}

// A copy of the test's own environment with one value replaced, so the child draws without a
// display while the parent's variables stay as they were.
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

// Where a page's body lies in a picture of the window, as distances from the
// picture's edges: inside the page stack, below the page's own header. The
// title bar, toolbar and sidebar have fixed sizes and the header its own
// fonts, so a window built here frames the body as the program's window does.
struct PageMargins {
  // Being relative to the edges, margins measured on one window can be applied to a picture of
  // another size, as the 1024x680 run does.
  int left = 0, top = 0, right = 0, bottom = 0;
};

PageMargins body_margins(app::MainWindow& window) {
  // Layouts settle only once the window is shown and its events are handled; positions read
  // earlier would not be the final ones.
  window.show();
  QCoreApplication::processEvents();
  const QRect stack(window.pages->mapTo(&window, QPoint(0, 0)), window.pages->size());
  int top = stack.top();
  // A page without a PageHeader keeps the top of the stack, so its whole area counts as body.
  if (auto* header = window.pages->currentWidget()->findChild<app::ui::PageHeader*>())
    top = header->mapTo(&window, QPoint(0, header->height())).y();
  // QRect::right() is left + width - 1, hence the extra -1: in a window 1200 wide, a stack at 200
  // that is 1000 wide has right() 1199 and a right margin of 0.
  return {stack.left(), top, window.width() - stack.right() - 1, window.height() - stack.bottom() - 1};
}

// Each page's body margins, by its key.
std::map<std::string, PageMargins> body_margins() {
  // Declared before the window, so it is destroyed after it.
  test_helpers::PromptLog prompts;
  app::MainWindow window(std::make_unique<app::AppDatabase>(app::MEMORY_DATABASE),
                         std::make_unique<test_helpers::FakePrompts>(prompts));
  std::map<std::string, PageMargins> margins;
  for (auto key : app::PAGE_KEYS) {
    // The key is passed with its length rather than as a terminated string. Navigation comes
    // before measuring, because body_margins reads the page that is current.
    window.navigate(QString::fromLatin1(key.data(), static_cast<qsizetype>(key.size())));
    margins[std::string(key)] = body_margins(window);
  }
  return margins;
}

// The colours of a page's body alone: a body that draws nothing shows only
// its background, whatever the chrome and the page's header draw. The
// window's size grip, chrome too, sits in the body's bottom right corner.
int page_colour_count(const QImage& image, const PageMargins& margins) {
  // A null image counts as no colours, so a picture that was never written fails the same check as
  // a blank page.
  if (image.isNull()) return 0;
  // Turns the margins back into a rectangle with inclusive corners: an image 1200 wide with a
  // right margin of 0 ends at x = 1199.
  const QRect page(QPoint(margins.left, margins.top),
                   QPoint(image.width() - margins.right - 1, image.height() - margins.bottom - 1));
  // Margins that leave less than 100 pixels either way do not fit the picture, and the result is 0
  // instead of a count from a sliver.
  if (page.width() < 100 || page.height() < 100) return 0;
  std::set<QRgb> colours;
  // Both corners are inclusive, so the skipped square is 25 by 25 pixels.
  const QRect grip(page.bottomRight() - QPoint(24, 24), page.bottomRight());
  // Looking at every third pixel in both directions reads about a ninth of the body, which is
  // still dense enough to hit text.
  for (int y = page.top(); y <= page.bottom(); y += 3)
    for (int x = page.left(); x <= page.right(); x += 3)
      if (!grip.contains(x, y)) colours.insert(image.pixel(x, y));
  return static_cast<int>(colours.size());
}

int page_colour_count(const fs::path& picture, const PageMargins& margins) {
  return page_colour_count(QImage(QString::fromStdString(picture.string())), margins);
}

// More than a few colours: text, frames and cards, not a background alone.
constexpr int DRAWN_PAGE_COLOURS = 8;

// GoogleTest builds a new fixture for each test, so each has its own folder. The application must
// exist before any test builds a window to measure.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { qt_test::ensure_application(); }
  sqlite_test::TempFolder folder;
};

TEST_F(ProgramTest, EveryPageOfTheDemonstrationRendersToAPicture) {
  const auto margins = body_margins();
  std::map<std::string, std::unique_ptr<QProcess>> runs;
  // All runs start before the first is awaited, so the pages render side by side. Each needs its
  // own picture name because they share one folder.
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
    // A failed expectation does not stop the loop, so one run reports every blank page. The lookup
    // cannot miss, as both maps are filled from PAGE_KEYS.
    EXPECT_GT(page_colour_count(folder / (page + ".png"), margins.at(page)), DRAWN_PAGE_COLOURS) << "the page is blank";
  }
  // The pictures' folder is also the working directory of the runs, so a database or log written
  // to a relative path would raise this count.
  std::set<std::string> written;
  for (const auto& entry : fs::directory_iterator(folder.path())) written.insert(entry.path().filename().string());
  EXPECT_EQ(written.size(), app::PAGE_KEYS.size()) << "the demonstration writes nothing but the pictures";
}

// The check itself: the chrome and a page's header alone draw many colours,
// so only the body can tell a page that draws nothing from one that draws.
TEST_F(ProgramTest, BlankPageCheckLooksAtThePageBodyOnly) {
  test_helpers::PromptLog prompts;
  app::MainWindow window(std::make_unique<app::AppDatabase>(app::MEMORY_DATABASE),
                         std::make_unique<test_helpers::FakePrompts>(prompts));
  auto* empty = new QWidget(window.pages);
  auto* column = new QVBoxLayout(empty);
  column->addWidget(new app::ui::PageHeader("Пустая страница", "Только заголовок, без содержимого", empty));
  // The stretch takes the spare height and keeps the header at the top. It sits at index 1, which
  // is where the label is inserted later, between the two.
  column->addStretch(1);
  window.pages->addWidget(empty);
  window.pages->setCurrentWidget(empty);
  const PageMargins margins = body_margins(window);
  PageMargins with_header = margins;
  // Moves the top edge up to the page stack, so the same picture can be counted with the header
  // and without it.
  with_header.top = window.pages->mapTo(&window, QPoint(0, 0)).y();
  // Unless the header takes more than 20 pixels, the two counts below would cover nearly the same
  // area and prove nothing.
  ASSERT_GT(margins.top, with_header.top + 20);
  const QImage blank = window.grab().toImage();
  EXPECT_GT(page_colour_count(blank, with_header), DRAWN_PAGE_COLOURS) << "the header alone draws";
  EXPECT_LE(page_colour_count(blank, margins), 2) << "an empty body shows its background only";

  // One line of text is enough to pass the limit, since smoothed glyph edges add many shades
  // between text and background.
  auto* label = new QLabel("Одна строка текста в теле страницы", empty);
  column->insertWidget(1, label);
  QCoreApplication::processEvents();
  EXPECT_GT(page_colour_count(window.grab().toImage(), margins), DRAWN_PAGE_COLOURS);

  window.navigate("project");
  EXPECT_GT(page_colour_count(window.grab().toImage(), body_margins(window)), DRAWN_PAGE_COLOURS);
}

TEST_F(ProgramTest, WrongArgumentsEndWithTheUsageAndCodeTwoBeforeAnyWindow) {
  // A bad value for a known option, an unknown option, and an argument that belongs to no option.
  const std::vector<std::vector<std::string>> cases = {{"--page", "report"}, {"--unknown"}, {"stray"}};
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.front());
    auto with_shot = arguments;
    // The rest of the command line is valid, so a missing never.png shows that the bad argument
    // alone stopped the run.
    with_shot.insert(with_shot.end(), {"--demo", "--screenshot", "never.png"});
    Outcome outcome = run_program(with_shot, folder.path());
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_NE(outcome.err.find("Verlinde UI prototype"), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(folder / "never.png"));
  }
  // Requested help goes to standard output with code 0, while the usage after an error goes to
  // standard error with code 2.
  Outcome help = run_program({"--help"}, folder.path());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Use temporary demo data"), std::string::npos);
  EXPECT_NE(help.out.find("Save a screenshot and exit"), std::string::npos);
}

TEST_F(ProgramTest, ScreenshotCreatesItsFolderOrSaysWhyItCannot) {
  Outcome saved = run_program({"--demo", "--screenshot", "shots/start.png"}, folder.path());
  EXPECT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_GT(page_colour_count(folder / "shots" / "start.png", body_margins().at("project")), DRAWN_PAGE_COLOURS);

  // A plain file takes the name the folder would need, so creating that folder must fail.
  sqlite_test::write_bytes(folder / "blocker", "a file, not a folder");
  Outcome refused = run_program({"--demo", "--screenshot", "blocker/start.png"}, folder.path());
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("Не удалось"), std::string::npos) << refused.err;
}

// The program opens the database beside itself, so a copy of it runs beside a damaged file.
TEST_F(ProgramTest, DatabaseThatCannotBeOpenedEndsTheStartAndKeepsItsBytes) {
  // Placed next to the program rather than in the temporary folder, since a hard link cannot cross
  // file systems. The name is fixed, so leftovers of an interrupted run are cleared first.
  fs::path here = fs::path(VERLINDE_PROGRAM).parent_path() / "program-test-corrupt";
  fs::remove_all(here);
  fs::create_directories(here);
  fs::path copy = here / "verlinde";
  std::error_code linked;
  // The error_code overload reports failure instead of throwing, which leaves room for the full
  // copy below.
  fs::create_hard_link(VERLINDE_PROGRAM, copy, linked);
  if (linked) fs::copy_file(VERLINDE_PROGRAM, copy);
  const std::string garbage = "This is not an SQLite database, only bytes that look like nothing at all.";
  sqlite_test::write_bytes(here / "verlinde.sqlite3", garbage);

  // There is no --demo, so the stored database is opened. The working directory differs from the
  // copy's folder, so the damaged file is found only by the program's own location.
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
    // With this variable set, a missing xvfb-run fails the test instead of skipping it unnoticed.
    if (qEnvironmentVariableIsSet("VERLINDE_REQUIRE_XVFB")) FAIL() << "xvfb-run is not installed";
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.remove("QT_QPA_PLATFORM");
  // Names the X11 plugin outright, so Qt does not pick another platform from the session's
  // variables.
  environment.insert("QT_QPA_PLATFORM", "xcb");
  const auto margins = body_margins();
  for (auto key : app::PAGE_KEYS) {
    std::string page(key);
    SCOPED_TRACE(page);
    fs::path picture = folder / ("xvfb-" + page + ".png");
    // Option -a picks a free server number and -s hands the screen's width, height and colour
    // depth to the server. Each run ends before the next starts.
    auto process = launch(xvfb_run,
                          {"-a", "-s", "-screen 0 1600x1000x24", VERLINDE_PROGRAM, "--demo", "--page",
                           QString::fromStdString(page), "--screenshot", QString::fromStdString(picture.string())},
                          folder.path(), environment);
    Outcome outcome = finish(*process);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_GT(page_colour_count(picture, margins.at(page)), DRAWN_PAGE_COLOURS) << "the page is blank";
  }
  // A small screen: the pages whose columns and cards share the width are drawn there too.
  for (const char* page : {"project", "files", "dictionary", "log"}) {
    SCOPED_TRACE(std::string("1024x680 ") + page);
    fs::path picture = folder / (std::string("xvfb-small-") + page + ".png");
    auto process = launch(xvfb_run,
                          {"-a", "-s", "-screen 0 1024x680x24", VERLINDE_PROGRAM, "--demo", "--page", page,
                           "--screenshot", QString::fromStdString(picture.string())},
                          folder.path(), environment);
    Outcome outcome = finish(*process);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_GT(page_colour_count(picture, margins.at(page)), DRAWN_PAGE_COLOURS) << "the page is blank";
  }
}

}  // namespace
