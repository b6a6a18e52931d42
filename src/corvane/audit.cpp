#include "corvane/audit.hpp"

#include <QUuid>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "corvane/log.hpp"
#include "corvane/swallow.hpp"
#include "platform/os/path_rules.hpp"
#include "platform/os/process.hpp"

namespace corvane {

namespace {

constexpr std::string_view kLogger = "corvane.audit";

std::string new_session_id() { return QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString(); }

double duration_ms(std::chrono::steady_clock::time_point started) {
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  return std::round(elapsed.count() * 1000.0) / 1000.0;
}

void append_fields(nlohmann::ordered_json& line, const nlohmann::ordered_json& fields) {
  if (!fields.is_object()) return;
  for (const auto& [key, value] : fields.items()) line[key] = value;
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optional_json(const std::optional<std::int32_t>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

OperationJournal::OperationJournal(std::filesystem::path path)
    : path_(std::move(path)), session_id_(new_session_id()) {}

std::string OperationJournal::format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  std::string text = buffer;
  const auto fraction = clock.subseconds().count();
  if (fraction != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(fraction));
    text += buffer;
  }
  return text + "+00:00";
}

void OperationJournal::record(std::string_view event, std::string_view operation,
                              const nlohmann::ordered_json& fields) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["timestamp"] = format_timestamp(std::chrono::system_clock::now());
  line["event"] = event;
  line["operation"] = operation;
  line["session_id"] = session_id_;
  line["pid"] = os::process_id();
  append_fields(line, fields);
  const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";

  const auto parent = path_.parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) {
      throw FileError("Не удалось создать каталог журнала операций " + os::path_text(parent) + ": " + error.message(),
                      parent, error);
    }
  }
  std::lock_guard guard(lock_);
  errno = 0;
  std::ofstream file(path_, std::ios::out | std::ios::app | std::ios::binary);
  if (!file.is_open()) {
    const std::error_code error(errno != 0 ? errno : EIO, std::generic_category());
    throw FileError("Не удалось открыть журнал операций " + os::path_text(path_) + ": " + error.message(), path_,
                    error);
  }
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.flush();
  file.close();
  if (file.fail()) {
    const std::error_code error(errno != 0 ? errno : EIO, std::generic_category());
    throw FileError("Не удалось записать журнал операций " + os::path_text(path_) + ": " + error.message(), path_,
                    error);
  }
}

nlohmann::ordered_json OperationJournal::start_fields(bool mutation, const nlohmann::ordered_json& fields) const {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["mutation"] = mutation;
  append_fields(line, fields);
  return line;
}

void OperationJournal::record_success(std::string_view name, bool mutation, const nlohmann::ordered_json& fields,
                                      Clock::time_point started) noexcept {
  try {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["mutation"] = mutation;
    line["duration_ms"] = duration_ms(started);
    append_fields(line, fields);
    record("success", name, line);
  } catch (const std::exception& error) {
    log_warning(kLogger,
                "Не удалось записать в журнал операций успех операции «" + std::string(name) + "»: " + error.what());
  } catch (...) {
    log_warning(kLogger, "Не удалось записать в журнал операций успех операции «" + std::string(name) + "».");
  }
}

std::string OperationJournal::record_failure(std::string_view name, bool mutation, const nlohmann::ordered_json& fields,
                                             Clock::time_point started, const std::string& error_type,
                                             const std::optional<std::string>& error_code,
                                             const std::optional<std::int32_t>& hresult) noexcept {
  std::string failure;
  try {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["mutation"] = mutation;
    line["duration_ms"] = duration_ms(started);
    line["error_type"] = error_type;
    line["error_code"] = optional_json(error_code);
    line["hresult"] = optional_json(hresult);
    append_fields(line, fields);
    record("error", name, line);
    return {};
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = error_type_name(std::current_exception());
  }
  try {
    log_warning(kLogger,
                "Не удалось записать в журнал операций ошибку операции «" + std::string(name) + "»: " + failure);
  } catch (...) {  // not even the log line could be built: the caller still gets the text
  }
  return failure;
}

void OperationJournal::record_failure_of(std::string_view name, bool mutation, const nlohmann::ordered_json& fields,
                                         Clock::time_point started, CorvaneError& error) noexcept {
  const std::string failure =
      record_failure(name, mutation, fields, started, "CorvaneError", error.code(), error.error_hresult());
  if (failure.empty()) return;
  best_effort(kLogger, "Запись ошибки журнала в диагностику", "исходная ошибка важнее",
              [&] { error.add_diagnostic("journal_error", failure); });
}

void OperationJournal::record_failure_of(std::string_view name, bool mutation, const nlohmann::ordered_json& fields,
                                         Clock::time_point started, const std::exception& error) noexcept {
  std::string type;
  std::optional<std::string> code;
  std::optional<std::int32_t> hresult;
  // What cannot be read of the failure stays empty; the journal line is written all the same.
  best_effort(kLogger, "Чтение типа и кода ошибки для журнала", "строка журнала пишется с тем, что известно", [&] {
    type = error_type_name(error);
    if (const auto* named = dynamic_cast<const NamedError*>(&error)) {
      code = named->error_code();
      hresult = named->error_hresult();
    }
  });
  record_failure(name, mutation, fields, started, type, code, hresult);
}

void OperationJournal::record_failure_of_unknown(std::string_view name, bool mutation,
                                                 const nlohmann::ordered_json& fields,
                                                 Clock::time_point started) noexcept {
  record_failure(name, mutation, fields, started, "UnknownError", std::nullopt, std::nullopt);
}

}  // namespace corvane
