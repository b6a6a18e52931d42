// The drawing runner's command line in-process on the simulated KOMPAS-3D:
// the report file and stdout, a dictionary that is no database, a missing option.
#include "translation/tools/translate_drawing_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "platform/os/path_rules.hpp"
#include "translation/drawing/runner_fixture.hpp"

namespace {

using namespace runner_test;

// The command runs in-process: run() builds the argument list, empties both streams and returns
// the exit status, which the tests compare with the streams, the report file and the output
// folder. all_options() gives a complete command line that a test can shorten to make it invalid.
// A finished run, good or bad, leaves a report, while a refused command line leaves only text on
// stderr. The report file keeps non-ASCII text, but stdout carries the same JSON escaped.
class TranslateDrawingCommand : public RunnerTest {
 protected:
  int run(const std::vector<std::string>& arguments) {
    // Takes the place of the program name, so the options start at the second entry.
    QStringList list{"verlinde-translate-drawing"};
    for (const auto& argument : arguments) list << QString::fromUtf8(argument.c_str());
    // Drops the text of an earlier run; a test that calls run() twice would otherwise find the
    // first message at the start of err.
    out.str("");
    err.str("");
    return translation::tools::run_translate_drawing_command(list, out, err);
  }
  // Eight entries, with --report and its path last: the missing-option test cuts from the end and
  // depends on this order.
  std::vector<std::string> all_options(const fs::path& dictionary_path) const {
    return {"--source",     source.string(),          "--output", output.string(),
            "--dictionary", dictionary_path.string(), "--report", report.string()};
  }

  fs::path report = folder / "отчёт" / "перевод.json";
  std::ostringstream out, err;
};

TEST_F(TranslateDrawingCommand, ASuccessWritesTheReportAndPrintsItEscaped) {
  fs::create_directories(output.parent_path());
  ASSERT_EQ(run(all_options(dictionary)), 0) << out.str();
  const std::string file = bytes(report);
  const auto written = Plain::parse(file);
  EXPECT_TRUE(written["success"].get<bool>());
  EXPECT_GT(written["result"]["replacement_count"].get<std::int64_t>(), 0);
  EXPECT_EQ(written["result"]["output_path"], os::path_text(os::resolve_path(output)));
  // Dumping the parsed value again has to give the same bytes, so this also excludes a trailing
  // line break in the file.
  EXPECT_EQ(file, written.dump(2)) << "indented by 2, non-ASCII as it is";
  // Parsing undoes the escapes, so the two texts can differ in bytes and still have to be equal as
  // values.
  EXPECT_EQ(Plain::parse(out.str()), written);
  EXPECT_EQ(out.str().find("Редуктор"), std::string::npos) << "stdout is ASCII";
  EXPECT_TRUE(fs::is_regular_file(output));
}

TEST_F(TranslateDrawingCommand, AFailureIsReportedWithItsTypeAndNothingIsWritten) {
  fs::path not_a_database = folder / "словарь.sqlite3";
  write(not_a_database, "not a database");
  // Made beforehand so that the empty listing at the end speaks of the command: a leftover
  // temporary file would show there even with no output file.
  fs::create_directories(output.parent_path());
  ASSERT_EQ(run(all_options(not_a_database)), 1);
  const auto written = Plain::parse(bytes(report));
  EXPECT_FALSE(written["success"].get<bool>());
  EXPECT_FALSE(written["error_type"].get<std::string>().empty());
  EXPECT_THAT(written["error"].get<std::string>(), testing::HasSubstr("Не удалось прочитать словарь "));
  EXPECT_FALSE(fs::exists(output));
  EXPECT_EQ(entries_below(output.parent_path()), std::vector<std::string>{});
}

TEST_F(TranslateDrawingCommand, AMissingOptionPrintsTheUsageWithStatusTwo) {
  auto options = all_options(dictionary);
  // Six of the eight entries stay, three whole option pairs, and --report goes together with its
  // value.
  options.resize(6);
  EXPECT_EQ(run(options), 2);
  EXPECT_THAT(err.str(), testing::StartsWith("Обязательны параметры --source, --output, --dictionary и --report.\n"));
  EXPECT_THAT(err.str(), testing::HasSubstr("Полный словарный перевод первого ТБ2 в новую копию."));
  EXPECT_FALSE(fs::exists(report));
  // An option without its value is said in Russian too, with the usage.
  options = all_options(dictionary);
  // Seven entries stay, so --report is now the last word with nothing after it, which has a
  // message of its own.
  options.pop_back();
  EXPECT_EQ(run(options), 2);
  EXPECT_THAT(err.str(), testing::StartsWith("Не задано значение параметра --report.\n"));
  EXPECT_THAT(err.str(), testing::HasSubstr("Полный словарный перевод первого ТБ2 в новую копию."));
  EXPECT_FALSE(fs::exists(report));
}

}  // namespace
