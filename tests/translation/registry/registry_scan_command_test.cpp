// The registry scan's command line: usage on a missing option, the report file and the summary.
#include "translation/tools/registry_scan_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "translation/registry/registry_fixture.hpp"

namespace {

using namespace registry_test;
using translation::tools::run_registry_scan;

// Adds nothing to the shared fixture except a suite name; folder, drawing and dictionary come from
// RegistryTest.
class RegistryScanCommand : public RegistryTest {};

TEST_F(RegistryScanCommand, AMissingOptionOrValuePrintsARussianErrorAndTheUsageWithStatusTwo) {
  const QString file = QString::fromStdString(drawing.string());
  const QString dict = QString::fromStdString(dictionary.string());
  const QString out = QString::fromStdString((folder / "out.json").string());
  // The first three rows each leave out one required option and expect the same message. The
  // fourth puts --file last, so no argument follows that could be its value. The fifth has all
  // three options and still fails, because of the misspelt --fiel.
  const std::pair<QStringList, std::string> cases[] = {
      {{"verlinde-registry-scan", "--dictionary", dict, "--output", out},
       "Обязательны параметры --file, --dictionary и --output.\n"},
      {{"verlinde-registry-scan", "--file", file, "--output", out},
       "Обязательны параметры --file, --dictionary и --output.\n"},
      {{"verlinde-registry-scan", "--file", file, "--dictionary", dict},
       "Обязательны параметры --file, --dictionary и --output.\n"},
      {{"verlinde-registry-scan", "--dictionary", dict, "--output", out, "--file"},
       "Не задано значение параметра --file.\n"},
      {{"verlinde-registry-scan", "--file", file, "--dictionary", dict, "--output", out, "--fiel", file},
       "Неизвестный параметр: fiel.\n"},
  };
  for (const auto& [arguments, error_line] : cases) {
    SCOPED_TRACE(arguments.join(' ').toStdString());
    std::ostringstream stdout_text, stderr_text;
    // Both streams are created anew for each case, so text from one case cannot satisfy the checks
    // of the next.
    EXPECT_EQ(run_registry_scan(arguments, stdout_text, stderr_text), 2);
    // The error line, then the usage.
    EXPECT_THAT(stderr_text.str(), testing::StartsWith(error_line + "Usage: "));
    EXPECT_THAT(stderr_text.str(), testing::HasSubstr("Read-only реестр текстовых объектов ТБ2."));
    EXPECT_THAT(stderr_text.str(), testing::HasSubstr("--file <PATH>"));
    EXPECT_EQ(stdout_text.str(), "");
    // A refused command line must not leave a report behind, even in the cases that name a valid
    // output path.
    EXPECT_FALSE(fs::exists(folder / "out.json"));
  }
}

TEST_F(RegistryScanCommand, WritesTheRegistryAndPrintsItsSummary) {
  // Nothing in this test creates the subfolder, so the command has to make it. The Cyrillic names
  // also cover path conversion.
  const fs::path output = folder / "отчёт" / "реестр.json";
  std::ostringstream stdout_text, stderr_text;
  const QStringList arguments{"verlinde-registry-scan",
                              "--file",
                              QString::fromStdString(drawing.string()),
                              "--dictionary",
                              QString::fromStdString(dictionary.string()),
                              "--output",
                              QString::fromStdString(output.string())};
  // An assertion rather than an expectation, since everything below reads the written file. On
  // failure the command's own error text is shown.
  ASSERT_EQ(run_registry_scan(arguments, stdout_text, stderr_text), 0) << stderr_text.str();
  std::ifstream in(output);
  const Plain report = Plain::parse(in);
  EXPECT_EQ(report["format"], "kompas-tb2-diagnostic-registry");
  EXPECT_EQ(report["files"][0]["direct_com_inspection"]["available"], true);
  // Standard output is parsed as a whole, so the summary has to be the only thing printed there.
  const Plain summary = Plain::parse(stdout_text.str());
  EXPECT_EQ(summary["write_performed"], false);
  // ElementsAre checks the order as well as the set of keys, so a new, dropped or moved key fails
  // here. The bulky parts of the report, such as the rows and raw inspections, stay out of the
  // summary.
  EXPECT_THAT(
      keys_of(summary["files"][0]),
      testing::ElementsAre("file", "item_count", "russian_item_count", "analyzer_russian_item_count", "kind_counts",
                           "russian_kind_counts", "coverage_complete", "unsupported_categories", "source_unchanged"));
  EXPECT_EQ(summary["files"][0]["item_count"], report["files"][0]["item_count"]);
  // Non-ASCII written as it is, indented by 2.
  std::ifstream raw(output);
  // The file is read again as plain text because parsing hides what is checked here: an escaped
  // Cyrillic letter and a literal one parse to the same value, and indentation is lost.
  std::stringstream text;
  text << raw.rdbuf();
  EXPECT_THAT(text.str(), testing::HasSubstr("\n  \"version\": 1"));
  EXPECT_THAT(text.str(), testing::HasSubstr("Покрыть эмалью"));
}

}  // namespace
