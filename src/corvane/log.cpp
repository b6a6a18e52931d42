#include "corvane/log.hpp"

#include <memory>
#include <mutex>

namespace corvane {

namespace {
std::mutex& sink_guard() {
  static std::mutex guard;
  return guard;
}
LogSink& current_sink() {
  static LogSink sink;
  return sink;
}
}  // namespace

void log_message(LogLevel level, std::string_view logger, std::string message) {
  LogSink sink;
  {
    std::lock_guard lock(sink_guard());
    sink = current_sink();
  }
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
