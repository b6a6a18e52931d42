// The drawing runner's developer command line.
#include "translation/tools/translate_drawing_command.hpp"

#include "translation/tools/command_report.hpp"

namespace translation::tools {

// Checks the four required paths, then runs the drawing translation inside run_reported, so an
// exception from the runner becomes a failure report with status 1 instead of reaching the caller.
// Help and usage errors return earlier and write no report file.
int run_translate_drawing_command(const QStringList& arguments, std::ostream& out, std::ostream& err,
                                  const GatewayFactory& gateway_factory) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Полный словарный перевод первого ТБ2 в новую копию."));
  const QCommandLineOption source(QStringLiteral("source"), QStringLiteral("Исходный CDW."), QStringLiteral("PATH"));
  const QCommandLineOption output(QStringLiteral("output"), QStringLiteral("Новый CDW для записи."),
                                  QStringLiteral("PATH"));
  const QCommandLineOption dictionary(QStringLiteral("dictionary"), QStringLiteral("База словаря."),
                                      QStringLiteral("PATH"));
  const QCommandLineOption report(QStringLiteral("report"), QStringLiteral("JSON-отчёт перевода."),
                                  QStringLiteral("PATH"));
  if (const auto status = parse_required_options(parser, arguments, {source, output, dictionary, report}, out, err))
    return *status;
  return run_reported(
      path_value(parser, report), out,
      [&] {
        return run_tb2_full_translation(path_value(parser, source), path_value(parser, output),
                                        path_value(parser, dictionary), std::nullopt, "", std::nullopt, std::nullopt,
                                        {}, gateway_factory)
            .to_json();
      },
      true);
}

}  // namespace translation::tools
