/*
 * Passes log records to one process-wide sink, held in a static behind a mutex. A call copies the
 * sink under the lock and runs the copy after releasing it, so a slow sink does not block others
 * from fetching it, and a sink may itself log or replace the sink. A capture swaps its own sink in
 * and puts the earlier one back at its end, so nested captures must end in reverse order.
 */
#include "corvane/log.hpp"

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>

namespace corvane {

namespace {
std::mutex& sink_guard() {
  static std::mutex guard;
  return guard;
}
LogSink& current_sink() {
  static LogSink sink = default_log_sink();
  return sink;
}

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
  }
  return "INFO";
}
}  // namespace

LogSink default_log_sink(std::optional<std::filesystem::path> log_file) {
  // std::function needs a copyable callable and a mutex is not one; shared, it also makes every
  // copy of this sink take the same lock.
  auto file_guard = std::make_shared<std::mutex>();
  return [log_file = std::move(log_file), file_guard](const LogRecord& record) {
    if (record.level == LogLevel::debug) return;
    const std::string line = std::string(level_name(record.level)) + " " + record.logger + ": " + record.message + "\n";
    std::fputs(line.c_str(), stderr);
    if (!log_file) return;
    std::lock_guard lock(*file_guard);
    // Opened and closed for each line; if opening fails, the line is missing from the file and
    // nothing is thrown.
    std::ofstream out(*log_file, std::ios::binary | std::ios::app);
    out << line;
  };
}

void log_message(LogLevel level, std::string_view logger, std::string message) {
  LogSink sink;
  {
    std::lock_guard lock(sink_guard());
    sink = current_sink();
  }
  // Calling an empty std::function would throw.
  if (!sink) return;
  try {
    sink(LogRecord{level, std::string(logger), std::move(message)});
  } catch (...) {
    // The process log never fails its caller.
  }
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_guard());
  LogSink previous = std::move(current_sink());
  current_sink() = std::move(sink);
  return previous;
}

struct LogCapture::Shared {
  mutable std::mutex guard;
  std::vector<LogRecord> records;
};

LogCapture::LogCapture() : shared_(std::make_shared<Shared>()) {
  // The sink owns the records too: a copy still running in another thread after the capture ends
  // writes into live memory.
  auto shared = shared_;
  previous_ = set_log_sink([shared](const LogRecord& record) {
    std::lock_guard lock(shared->guard);
    shared->records.push_back(record);
  });
}

LogCapture::~LogCapture() { set_log_sink(std::move(previous_)); }

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(shared_->guard);
  return shared_->records;
}

bool LogCapture::contains(LogLevel level, std::string_view part) const {
  std::lock_guard lock(shared_->guard);
  for (const auto& record : shared_->records) {
    if (record.level == level && record.message.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace corvane
