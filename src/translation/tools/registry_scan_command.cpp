// The registry scan's developer command line.
#include "translation/tools/registry_scan_command.hpp"

#include <QCommandLineParser>
#include <filesystem>
#include <fstream>

#include "corvane/errors.hpp"
#include "platform/os/path_rules.hpp"
#include "translation/registry/registry_scan.hpp"

namespace translation::tools {

namespace {

using registry::Plain;

Plain summary(const Plain& report) {
  Plain files = Plain::array();
  for (const auto& file : report["files"]) {
    Plain entry = Plain::object();
    for (const char* key : {"file", "item_count", "russian_item_count", "analyzer_russian_item_count", "kind_counts",
                            "russian_kind_counts", "coverage_complete", "unsupported_categories", "source_unchanged"})
      entry[key] = file[key];
    files.push_back(std::move(entry));
  }
  return Plain{{"write_performed", report["write_performed"]}, {"files", std::move(files)}};
}

std::filesystem::path path_of(const QString& text) { return os::path_from_text(text.toStdString()); }

}  // namespace

int run_registry_scan(const QStringList& arguments, std::ostream& out, std::ostream& err) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Read-only реестр текстовых объектов ТБ2."));
  parser.addHelpOption();
  const QCommandLineOption file_option(QStringLiteral("file"), QStringLiteral("CDW для чтения (повторяемый)."),
                                       QStringLiteral("PATH"));
  const QCommandLineOption dictionary_option(QStringLiteral("dictionary"), QStringLiteral("База словаря."),
                                             QStringLiteral("PATH"));
  const QCommandLineOption output_option(QStringLiteral("output"), QStringLiteral("JSON реестра."),
                                         QStringLiteral("PATH"));
  parser.addOptions({file_option, dictionary_option, output_option});

  const bool parsed = parser.parse(arguments);
  if (parsed && parser.isSet(QStringLiteral("help"))) {
    out << parser.helpText().toStdString();
    return 0;
  }
  if (!parsed || !parser.isSet(file_option) || !parser.isSet(dictionary_option) || !parser.isSet(output_option)) {
    if (!parsed)
      err << parser.errorText().toStdString() << "\n";
    else
      err << "Обязательны параметры --file, --dictionary и --output.\n";
    err << parser.helpText().toStdString();
    return 2;
  }

  std::vector<std::filesystem::path> files;
  for (const auto& file : parser.values(file_option)) files.push_back(path_of(file));
  const Plain report = registry::scan(files, path_of(parser.value(dictionary_option)));

  const auto output = std::filesystem::absolute(path_of(parser.value(output_option)));
  std::filesystem::create_directories(output.parent_path());
  {
    std::ofstream stream(output, std::ios::binary | std::ios::trunc);
    stream << report.dump(2);
    if (!stream.flush()) throw corvane::FileError("Не удалось записать реестр: " + os::path_text(output), output);
  }
  out << summary(report).dump(2) << "\n";
  return 0;
}

}  // namespace translation::tools
