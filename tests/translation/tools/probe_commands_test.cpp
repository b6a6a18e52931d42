// The probes' command lines as built programs (exit status, stdout, stderr,
// the report file) and the point probe's command in-process on a simulated
// KOMPAS that keeps the probe text's trailing blank.
#include "translation/tools/probe_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QProcess>
#include <fstream>
#include <sstream>

#include "platform/os/path_rules.hpp"
#include "translation/probes/probe_fixture.hpp"
#include "translation/registry/registry_scan.hpp"

namespace {

using namespace probe_test;

// The tests drive the probes by two routes: most start the built program through run_program,
// which gathers exit status and both streams into one value, while the point probe's success is
// called in-process with string streams. A test first writes its drawings and, for the point
// probe, a dictionary, then runs the command and compares the streams, the report file and what is
// left in the output folder. Statuses are 0 for success, 1 for a failed run and 2 for a bad
// command line. In-process, the fault on k has to be set before the command runs.
struct Finished {
  // Stays -1 unless the program ended normally, so a crash cannot pass for an expected 0, 1 or 2.
  int status = -1;
  std::string out, err;
};

// Runs a built program with UTF-8 arguments; its temporary files go to `temp`.
Finished run_program(const char* program, const std::vector<std::string>& arguments, const fs::path& temp) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Set on a copy of the system environment, so the child still inherits the rest of its
  // variables.
  environment.insert("TMPDIR", QString::fromStdString(temp.string()));
  process.setProcessEnvironment(environment);
  QStringList list;
  // The strings are UTF-8 and some hold Cyrillic paths, so they are decoded explicitly rather than
  // by the locale.
  for (const auto& argument : arguments) list << QString::fromUtf8(argument.c_str());
  process.start(QString::fromUtf8(program), list);
  // Allows two minutes. The check is EXPECT because the ASSERT macros return void and cannot stand
  // in a function that returns a value; after a timeout the test is marked failed and still goes
  // on.
  EXPECT_TRUE(process.waitForFinished(120000));
  // The exit code has a meaning only after a normal exit. Both streams are read after the wait,
  // when the program has written all it will.
  return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
          process.readAllStandardOutput().toStdString(), process.readAllStandardError().toStdString()};
}

// Binary mode keeps every byte, which the comparisons with stdout rely on. A file that cannot be
// opened gives an empty string, not an error.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds paths only: a test creates just those files its case needs, and leaves the others absent
// on purpose. The Cyrillic names carry non-ASCII text through arguments, messages and JSON.
class ProbeCommands : public ProbeTest {
 protected:
  fs::path source = folder / "Вал.cdw";
  fs::path expected = folder / "Shaft.cdw";
  fs::path output = out_folder / "Вал_eng.cdw";
  fs::path dictionary = folder / "verlinde.sqlite3";
  // The tests do not create this file's folder themselves before the probe is run.
  fs::path report = folder / "отчёты" / "проба.json";
};

// The first case lacks --expected, the second gives --source without a value and the third lacks
// --report. The named files are not created, since the command line alone has to be refused.
TEST_F(ProbeCommands, AMissingOptionPrintsTheUsageWithStatusTwo) {
  struct Case {
    const char* program;
    std::vector<std::string> arguments;
    std::string description;
  };
  const std::vector<Case> cases = {
      {VERLINDE_REFERENCE_PROBE,
       {"--source", "a.cdw", "--output", "b.cdw"},
       "Проверка полной записи CDW по заранее известной эталонной паре."},
      {VERLINDE_REFERENCE_PROBE, {"--source"}, "Проверка полной записи CDW по заранее известной эталонной паре."},
      {VERLINDE_POINT_PROBE,
       {"--source", "a.cdw", "--output", "b.cdw", "--dictionary", "d.sqlite3"},
       "Три точечные проверки ТБ2 в новой копии CDW."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const Finished finished = run_program(c.program, c.arguments, temp);
    EXPECT_EQ(finished.status, 2);
    EXPECT_THAT(finished.err, testing::HasSubstr(c.description));
    EXPECT_THAT(finished.err, testing::HasSubstr("--output <PATH>"));
    // The usage belongs to stderr, so a caller that reads the result from stdout gets nothing to
    // misparse.
    EXPECT_TRUE(finished.out.empty());
  }
}

TEST_F(ProbeCommands, TheReferenceProbePrintsItsResult) {
  // The source is saved with false and the expected drawing with true; the probe has to find the
  // three replacements between this pair.
  save_reference_drawing(source, false);
  save_reference_drawing(expected, true);
  const Finished finished =
      run_program(VERLINDE_REFERENCE_PROBE,
                  {"--source", source.string(), "--expected", expected.string(), "--output", output.string()}, temp);
  // Stops here on failure, because parsing stdout below needs a result, and shows stderr as the
  // reason.
  ASSERT_EQ(finished.status, 0) << finished.err;
  const Plain result = Plain::parse(finished.out);
  EXPECT_EQ(result["replacement_count"], 3);
  // The path is resolved in the same way before comparing, so a different spelling of the same
  // folder does not fail the test.
  EXPECT_EQ(result["output_path"], os::path_text(os::resolve_path(output)));
  EXPECT_EQ(result["output_hash"], translation::registry::_sha256(output));
  // Looks at the raw text because parsing would lose the layout: each top-level key starts a line
  // after two blanks.
  EXPECT_THAT(finished.out, testing::HasSubstr("\n  \"source_path\": "));
  EXPECT_THAT(finished.out, testing::HasSubstr("Вал.cdw"));  // non-ASCII as it is
  // An exact list, so a temporary file left beside the output would fail it too.
  EXPECT_THAT(names_in(out_folder), testing::ElementsAre("Вал_eng.cdw"));
}

TEST_F(ProbeCommands, TheReferenceProbeEndsAFailureWithItsTypeAndMessage) {
  save_reference_drawing(source, false);
  save_reference_drawing(expected, true);
  fs::create_directories(out_folder);
  // The unnamed stream closes at the end of this statement, so the byte is on disk before the
  // program starts.
  std::ofstream(output) << "x";
  const Finished finished =
      run_program(VERLINDE_REFERENCE_PROBE,
                  {"--source", source.string(), "--expected", expected.string(), "--output", output.string()}, temp);
  EXPECT_EQ(finished.status, 1);
  EXPECT_EQ(finished.err,
            "RuntimeError: Выходной файл уже существует: " + os::path_text(os::resolve_path(output)) + "\n");
  EXPECT_TRUE(finished.out.empty());
  // The old content proves that the existing file was refused before anything was written over it.
  EXPECT_EQ(file_text(output), "x");
}

// Unlike the reference probe, which puts a failure on stderr, the point probe reports it as JSON:
// in the report file and, with one line break added, on stdout.
TEST_F(ProbeCommands, ThePointProbeReportsADictionaryThatIsNoDatabase) {
  save_point_drawing(source);
  std::ofstream(dictionary) << "это не база SQLite";
  const Finished finished = run_program(VERLINDE_POINT_PROBE,
                                        {"--source", source.string(), "--output", output.string(), "--dictionary",
                                         dictionary.string(), "--report", report.string()},
                                        temp);
  EXPECT_EQ(finished.status, 1) << finished.err;
  const std::string written = file_text(report);
  const Plain parsed = Plain::parse(written);
  EXPECT_EQ(parsed["success"], false);
  EXPECT_EQ(parsed["error_type"], "RuntimeError");
  EXPECT_THAT(parsed["error"].get<std::string>(), testing::StartsWith("Не удалось прочитать словарь "));
  EXPECT_THAT(written, testing::HasSubstr("\n  \"error_type\": \"RuntimeError\""));
  EXPECT_EQ(finished.out, written + "\n");  // printed the same way: non-ASCII as it is
  // The test never creates the output folder, so its absence shows that the unreadable dictionary
  // stopped the probe before it prepared any output.
  EXPECT_FALSE(fs::exists(out_folder));
}

TEST_F(ProbeCommands, ThePointProbeReportsItsResult) {
  save_point_drawing(source);
  registry_test::save_dictionary(dictionary, point_dictionary_entries());
  // Has to come before the command, which then works against a KOMPAS that already behaves this
  // way.
  k->faults().keep_trailing_blanks("any");
  std::ostringstream out, err;
  // The first entry is the program name, as in a real argument list; the options start at the
  // second.
  const QStringList arguments{"verlinde-point-probe",
                              "--source",
                              QString::fromStdString(source.string()),
                              "--output",
                              QString::fromStdString(output.string()),
                              "--dictionary",
                              QString::fromStdString(dictionary.string()),
                              "--report",
                              QString::fromStdString(report.string())};
  // A failure would be described on stdout, hence out and not err in the message.
  ASSERT_EQ(translation::tools::run_point_probe_command(arguments, out, err), 0) << out.str();
  const Plain parsed = Plain::parse(file_text(report));
  EXPECT_EQ(parsed["success"], true);
  EXPECT_EQ(parsed["result"]["replacement_count"], 3);
  EXPECT_EQ(parsed["result"]["stamp_verified"], true);
  EXPECT_EQ(out.str(), file_text(report) + "\n");
  EXPECT_TRUE(err.str().empty());
  EXPECT_TRUE(fs::exists(output));

  // The same command again: the output exists now, a failure report with status 1.
  std::ostringstream again_out, again_err;
  // The arguments are unchanged, so the report of the first run is replaced: the same path held
  // success true above and has to hold false now.
  EXPECT_EQ(translation::tools::run_point_probe_command(arguments, again_out, again_err), 1);
  const Plain failed = Plain::parse(file_text(report));
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["error_type"], "RuntimeError");
  EXPECT_EQ(failed["error"], "Выходной файл уже существует: " + os::path_text(os::resolve_path(output)));
}

}  // namespace
