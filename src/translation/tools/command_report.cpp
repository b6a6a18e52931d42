// The shared parts of the developer command lines.
#include "translation/tools/command_report.hpp"

#include "corvane/errors.hpp"
#include "platform/os/file_publish.hpp"
#include "platform/os/path_rules.hpp"

namespace translation::tools {

namespace {

// "--a", "--a и --b", "--a, --b и --c".
std::string option_list(const std::vector<QCommandLineOption>& options) {
  std::string out;
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i > 0) out += i + 1 == options.size() ? " и " : ", ";
    out += "--" + options[i].names().front().toStdString();
  }
  return out;
}

// What is wrong with a command line that Qt could not parse, in Russian: Qt
// words its own errors in English.
std::string parse_error(const QCommandLineParser& parser, const QStringList& arguments,
                        const std::vector<QCommandLineOption>& options) {
  const QStringList unknown = parser.unknownOptionNames();
  if (!unknown.isEmpty())
    return (unknown.size() == 1 ? "Неизвестный параметр: " : "Неизвестные параметры: ") +
           unknown.join(QStringLiteral(", ")).toStdString() + ".";
  // Qt takes the next argument as an option's value, so only the last one can lack it.
  if (arguments.size() > 1)
    for (const auto& option : options)
      for (const auto& name : option.names())
        if (arguments.back() == QStringLiteral("--") + name)
          return "Не задано значение параметра --" + name.toStdString() + ".";
  return "Неверная командная строка: " + parser.errorText().toStdString();
}

}  // namespace

std::optional<int> parse_required_options(QCommandLineParser& parser, const QStringList& arguments,
                                          const std::vector<QCommandLineOption>& required, std::ostream& out,
                                          std::ostream& err) {
  parser.addHelpOption();
  for (const auto& option : required) parser.addOption(option);
  const bool parsed = parser.parse(arguments);
  if (parsed && parser.isSet(QStringLiteral("help"))) {
    out << parser.helpText().toStdString();
    return 0;
  }
  bool complete = parsed;
  for (const auto& option : required) complete = complete && parser.isSet(option);
  if (complete) return std::nullopt;
  if (!parsed)
    err << parse_error(parser, arguments, required) << "\n";
  else
    err << "Обязательны параметры " << option_list(required) << ".\n";
  err << parser.helpText().toStdString();
  return USAGE_STATUS;
}

std::filesystem::path path_value(const QCommandLineParser& parser, const QCommandLineOption& option) {
  return os::path_from_text(parser.value(option).toStdString());
}

std::string report_text(const Plain& report, bool escape_non_ascii) {
  return report.dump(2, ' ', escape_non_ascii, Plain::error_handler_t::replace);
}

void write_report_file(const std::filesystem::path& path, const Plain& report) {
  const auto target = std::filesystem::absolute(path);
  try {
    std::filesystem::create_directories(target.parent_path());
    os::write_file_replacing(target, report_text(report));
  } catch (const std::filesystem::filesystem_error& error) {
    throw corvane::FileError(
        "Не удалось записать отчёт: " + os::path_text(target) + " (" + error.code().message() + ")", target,
        error.code());
  }
}

Plain failure_report(const std::exception_ptr& failure) {
  const std::string type = corvane::error_type_name(failure);
  std::string message;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    message = error.what();
  } catch (...) {  // a thrown value that is no exception has no message: its type name stands in
  }
  return Plain{{"success", false}, {"error_type", type}, {"error", message.empty() ? type : message}};
}

int run_reported(const std::filesystem::path& report_path, std::ostream& out, const std::function<Plain()>& body,
                 bool escape_non_ascii_on_out) {
  Plain report;
  int status = 0;
  try {
    report = Plain{{"success", true}, {"result", body()}};
  } catch (...) {  // every failure, interruption included, becomes the report
    report = failure_report(std::current_exception());
    status = 1;
  }
  write_report_file(report_path, report);
  out << report_text(report, escape_non_ascii_on_out) << "\n";
  return status;
}

}  // namespace translation::tools
