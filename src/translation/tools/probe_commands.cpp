// The probes' developer command lines.
#include "translation/tools/probe_commands.hpp"

#include "translation/tools/command_report.hpp"

namespace translation::tools {

namespace {

// The two probe commands declare their path options, let parse_required_options settle help and
// usage errors, and only then turn the values into paths and start a probe. They differ in what a
// failure does: the reference command prints its result directly and lets an exception reach the
// caller, while the point command runs inside run_reported, which turns an exception into a
// written report and status 1.
QCommandLineOption path_option(const char* name, const char* description) {
  // The value name PATH makes the option take a value; without one Qt treats it as a bare flag.
  // The description is decoded as UTF-8 because the texts are Russian.
  return QCommandLineOption(QString::fromLatin1(name), QString::fromUtf8(description), QStringLiteral("PATH"));
}

}  // namespace

int run_reference_probe_command(const QStringList& arguments, std::ostream& out, std::ostream& err,
                                const probes::GatewayFactory& gateway_factory) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Проверка полной записи CDW по заранее известной эталонной паре."));
  const auto source = path_option("source", "Исходный русский CDW.");
  const auto expected = path_option("expected", "Эталонный английский CDW тех же объектов.");
  const auto output = path_option("output", "Новый CDW для записи.");
  // The test is on the presence of a status, not on its value, so the 0 that follows the printed
  // help also ends the command here.
  if (const auto status = parse_required_options(parser, arguments, {source, expected, output}, out, err))
    return *status;
  const auto result = probes::run_reference_pair_probe(path_value(parser, source), path_value(parser, expected),
                                                       path_value(parser, output), gateway_factory);
  out << report_text(result.to_json()) << "\n";
  return 0;
}

int run_point_probe_command(const QStringList& arguments, std::ostream& out, std::ostream& err,
                            const probes::GatewayFactory& gateway_factory) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Три точечные проверки ТБ2 в новой копии CDW."));
  const auto source = path_option("source", "Исходный CDW.");
  const auto output = path_option("output", "Новый CDW для записи.");
  const auto dictionary = path_option("dictionary", "База словаря.");
  const auto report = path_option("report", "JSON-отчёт проверки.");
  if (const auto status = parse_required_options(parser, arguments, {source, output, dictionary, report}, out, err))
    return *status;
  // The report path is converted before run_reported starts, so a failure there propagates; the
  // other paths are converted inside the body, where a failure becomes the report.
  return run_reported(path_value(parser, report), out, [&] {
    return probes::run_tb2_point_probe(path_value(parser, source), path_value(parser, output),
                                       path_value(parser, dictionary), gateway_factory)
        .to_json();
  });
}

}  // namespace translation::tools
