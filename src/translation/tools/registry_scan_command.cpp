// The registry scan's developer command line.
#include "translation/tools/registry_scan_command.hpp"

#include <QCommandLineParser>
#include <filesystem>

#include "platform/os/path_rules.hpp"
#include "translation/registry/registry_scan.hpp"
#include "translation/tools/command_report.hpp"

namespace translation::tools {

namespace {

using registry::Plain;

// Copies a fixed choice of fields from each file's record, leaving the rest to the full report. A
// key absent from the scan's report makes at() throw instead of giving a silent gap, so a field
// renamed in the scan must be renamed here too.
Plain summary(const Plain& report) {
  Plain files = Plain::array();
  for (const auto& file : report.at("files")) {
    Plain entry = Plain::object();
    for (const char* key : {"file", "item_count", "russian_item_count", "analyzer_russian_item_count", "kind_counts",
                            "russian_kind_counts", "coverage_complete", "unsupported_categories", "source_unchanged"})
      entry[key] = file.at(key);
    files.push_back(std::move(entry));
  }
  return Plain{{"write_performed", report.at("write_performed")}, {"files", std::move(files)}};
}

std::filesystem::path path_of(const QString& text) { return os::path_from_text(text.toStdString()); }

}  // namespace

// The scan finishes before anything is written, so a failure in it leaves no output file from this
// run and propagates to the caller.
int run_registry_scan(const QStringList& arguments, std::ostream& out, std::ostream& err) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Read-only реестр текстовых объектов ТБ2."));
  const QCommandLineOption file_option(QStringLiteral("file"), QStringLiteral("CDW для чтения (повторяемый)."),
                                       QStringLiteral("PATH"));
  const QCommandLineOption dictionary_option(QStringLiteral("dictionary"), QStringLiteral("База словаря."),
                                             QStringLiteral("PATH"));
  const QCommandLineOption output_option(QStringLiteral("output"), QStringLiteral("JSON реестра."),
                                         QStringLiteral("PATH"));
  if (const auto status =
          parse_required_options(parser, arguments, {file_option, dictionary_option, output_option}, out, err))
    return *status;

  std::vector<std::filesystem::path> files;
  // values() gives one entry per occurrence in command-line order, so "--file a.cdw --file b.cdw"
  // scans two paths; a path given twice is passed on twice.
  for (const auto& file : parser.values(file_option)) files.push_back(path_of(file));
  const Plain report = registry::scan(files, path_of(parser.value(dictionary_option)));

  // The full report is stored before the summary is built, so it is already on disk if the summary
  // fails.
  write_report_file(path_of(parser.value(output_option)), report);
  out << summary(report).dump(2) << "\n";
  return 0;
}

}  // namespace translation::tools
