#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "corvane/errors.hpp"

namespace corvane {

// The operation journal, one compact JSON line per event in
// "operations.jsonl" (keys: timestamp, event, operation, session_id, pid,
// then the event's and the operation's own fields).
//
// Deliberately (and tested): a journal line
// that cannot be written never hides or invents an outcome of the body.
// - a "start" line that cannot be written fails the operation before its body
//   (with the FileError);
// - an "error" line that cannot be written leaves the body's own failure to
//   reach the caller; when that failure is a CorvaneError its diagnostics gain
//   "journal_error" (the journal failure's text); the journal failure is
//   logged as a warning in the process log;
// - a "success" line that cannot be written leaves the result to the caller
//   and logs a warning.
class OperationJournal {
 public:
  explicit OperationJournal(std::filesystem::path path);

  const std::filesystem::path& path() const noexcept { return path_; }
  // 32 lower-case hexadecimal digits of a random UUID, fixed for this journal.
  const std::string& session_id() const noexcept { return session_id_; }

  // Appends one line; `fields` (an object, or null for none) follow the base
  // keys. Creates the parent folders when missing; one open, write, flush and
  // close of the file per line, under the journal's lock. Raises FileError
  // when the line cannot be written.
  void record(std::string_view event, std::string_view operation,
              const nlohmann::ordered_json& fields = nlohmann::ordered_json::object());

  // The scope around one operation: a "start" line for a mutation, the body,
  // then a "success" or an "error" line (see above); returns the body's
  // result or lets its failure, unchanged, reach the caller.
  template <class Body>
  std::invoke_result_t<Body&> operation(std::string_view name, bool mutation, const nlohmann::ordered_json& fields,
                                        Body&& body);

  template <class Body>
  std::invoke_result_t<Body&> operation(std::string_view name, bool mutation, Body&& body) {
    return operation(name, mutation, nlohmann::ordered_json::object(), std::forward<Body>(body));
  }

  // "2025-03-01T09:15:02.123456+00:00": UTC, microseconds, the fraction left
  // out when they are zero.
  static std::string format_timestamp(std::chrono::system_clock::time_point time);

 private:
  using Clock = std::chrono::steady_clock;

  // One of the keys an event puts between the base keys and the operation's fields.
  struct Member {
    std::string_view key;
    const nlohmann::ordered_json* value;
  };
  // The fields of one operation, with their journal text (`,"key":value`
  // each) made once for all its lines. Without the text (a field repeats a
  // key that a line writes itself, or the text could not be made) each line
  // merges the fields on its own.
  struct Fields {
    const nlohmann::ordered_json& json;
    std::optional<std::string> text;
  };
  static Fields prepare(const nlohmann::ordered_json& fields) noexcept;
  std::string line_text(std::string_view event, std::string_view operation, std::initializer_list<Member> members,
                        const Fields& fields) const;
  void write_line(std::string_view event, std::string_view operation, std::initializer_list<Member> members,
                  const Fields& fields);
  void record_start(std::string_view name, bool mutation, const Fields& fields);
  void record_success(std::string_view name, bool mutation, const Fields& fields, Clock::time_point started) noexcept;
  // Writes the error line for the body's failure; never throws. Returns the
  // journal failure's text when the line could not be written, else empty.
  std::string record_failure(std::string_view name, bool mutation, const Fields& fields, Clock::time_point started,
                             const std::string& error_type, const std::optional<std::string>& error_code,
                             const std::optional<std::int32_t>& hresult) noexcept;
  void record_failure_of(std::string_view name, bool mutation, const Fields& fields, Clock::time_point started,
                         CorvaneError& error) noexcept;
  void record_failure_of(std::string_view name, bool mutation, const Fields& fields, Clock::time_point started,
                         const std::exception& error) noexcept;
  void record_failure_of_unknown(std::string_view name, bool mutation, const Fields& fields,
                                 Clock::time_point started) noexcept;

  std::filesystem::path path_;
  std::string session_id_;
  // The process's id, read once: each line carries it, and a read of it is a system call.
  long pid_;
  std::string pid_text_;
  std::mutex lock_;
};

template <class Body>
std::invoke_result_t<Body&> OperationJournal::operation(std::string_view name, bool mutation,
                                                        const nlohmann::ordered_json& fields, Body&& body) {
  using Result = std::invoke_result_t<Body&>;
  const auto started = Clock::now();
  const Fields prepared = prepare(fields);
  if (mutation) record_start(name, mutation, prepared);
  auto run = [&]() -> Result {
    try {
      return body();
    } catch (CorvaneError& error) {
      record_failure_of(name, mutation, prepared, started, error);
      throw;
    } catch (const std::exception& error) {
      record_failure_of(name, mutation, prepared, started, error);
      throw;
    } catch (...) {
      record_failure_of_unknown(name, mutation, prepared, started);
      throw;
    }
  };
  if constexpr (std::is_void_v<Result>) {
    run();
    record_success(name, mutation, prepared, started);
  } else {
    Result result = run();
    record_success(name, mutation, prepared, started);
    return result;
  }
}

}  // namespace corvane
