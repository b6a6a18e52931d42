// What the developer command lines share: required options with the usage on
// a miss, and the JSON report of a run written to a file and printed.
#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>
#include <exception>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <vector>

namespace translation::tools {

using Plain = nlohmann::ordered_json;

// Exit status of a command line whose options are missing or wrong.
inline constexpr int USAGE_STATUS = 2;

// Parses `arguments` (program name first) with the parser's description and
// the given path options, all required. Gives the exit status when the
// command ends here: 0 after printing the help on `out`, USAGE_STATUS after
// printing what is wrong and the usage on `err`; nothing when it may run.
std::optional<int> parse_required_options(QCommandLineParser& parser, const QStringList& arguments,
                                          const std::vector<QCommandLineOption>& required, std::ostream& out,
                                          std::ostream& err);

// A path option's value as a path.
std::filesystem::path path_value(const QCommandLineParser& parser, const QCommandLineOption& option);

// JSON indented by 2, non-ASCII written as it is or escaped.
std::string report_text(const Plain& report, bool escape_non_ascii = false);

// Writes the report as UTF-8 JSON indented by 2 with non-ASCII kept, the
// folders created when missing; the file is replaced in one step. FileError
// "Не удалось записать отчёт: " + path when it cannot be written.
void write_report_file(const std::filesystem::path& path, const Plain& report);

// {"success": false, "error_type", "error"}: the failure's type name, and its
// message, or the type name when the message is empty.
Plain failure_report(const std::exception_ptr& failure);

// Runs `body` for the result record: {"success": true, "result"} and 0, or on
// any failure the failure report and 1. The report goes to `report_path` and,
// the same JSON (non-ASCII escaped on request), to `out`.
int run_reported(const std::filesystem::path& report_path, std::ostream& out, const std::function<Plain()>& body,
                 bool escape_non_ascii_on_out = false);

}  // namespace translation::tools
