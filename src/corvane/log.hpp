#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The process log: diagnostics at information, debug and warning level.
// Lines of information and warning level go to standard error unless another
// sink is installed (tests capture lines with LogCapture).
namespace corvane {

enum class LogLevel { debug, info, warning };

struct LogRecord {
  LogLevel level;
  std::string logger;   // the module, e.g. "corvane.com.worker"
  std::string message;  // Russian text, already formatted
};

using LogSink = std::function<void(const LogRecord&)>;

void log_message(LogLevel level, std::string_view logger, std::string message);
inline void log_debug(std::string_view logger, std::string message) {
  log_message(LogLevel::debug, logger, std::move(message));
}
inline void log_info(std::string_view logger, std::string message) {
  log_message(LogLevel::info, logger, std::move(message));
}
inline void log_warning(std::string_view logger, std::string message) {
  log_message(LogLevel::warning, logger, std::move(message));
}

// The default sink: information and warning lines to standard error, and
// appended to `log_file` as well when one is given.
LogSink default_log_sink(std::optional<std::filesystem::path> log_file = std::nullopt);

// Installs the one sink of the process (an empty sink removes it) and
// returns the one it replaces.
LogSink set_log_sink(LogSink sink);

// Test hook: collects every line logged while it lives (then puts the earlier sink back).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Whether some line of this level contains `part`.
  bool contains(LogLevel level, std::string_view part) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  LogSink previous_;
};

}  // namespace corvane
