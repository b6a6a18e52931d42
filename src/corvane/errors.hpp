#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane {

// ---------------------------------------------------------------------------
// The documented exception types of the back-end (design.md, "Failures").
// Each names itself by a stable type name, the one written as `error_type` in
// journal lines and as `type` in exception records.
// ---------------------------------------------------------------------------

// Mixin of our exception types: the stable type name, and what the journal
// records of a failure (its code and HRESULT) when the type carries them.
class NamedError {
 public:
  virtual ~NamedError() = default;
  virtual std::string_view type_name() const noexcept = 0;
  virtual std::optional<std::string> error_code() const { return std::nullopt; }
  virtual std::optional<std::int32_t> error_hresult() const { return std::nullopt; }
};

// A wrong value (argument errors are refused before any automation call).
class ArgumentError : public std::invalid_argument, public NamedError {
 public:
  explicit ArgumentError(const std::string& message) : std::invalid_argument(message) {}
  std::string_view type_name() const noexcept override { return "ArgumentError"; }
};

// A missing key or item.
class LookupError : public std::out_of_range, public NamedError {
 public:
  explicit LookupError(const std::string& message) : std::out_of_range(message) {}
  std::string_view type_name() const noexcept override { return "LookupError"; }
};

// A failure of the program's own state or flow.
class RuntimeError : public std::runtime_error, public NamedError {
 public:
  explicit RuntimeError(const std::string& message) : std::runtime_error(message) {}
  std::string_view type_name() const noexcept override { return "RuntimeError"; }
};

// A file that could not be read, written, created or moved; `code` is the
// system's error (errno / Win32 code), empty when unknown.
class FileError : public std::runtime_error, public NamedError {
 public:
  FileError(const std::string& message, std::filesystem::path path = {}, std::error_code code = {})
      : std::runtime_error(message), path_(std::move(path)), code_(code) {}
  std::string_view type_name() const noexcept override { return "FileError"; }
  const std::filesystem::path& path() const noexcept { return path_; }
  const std::error_code& code() const noexcept { return code_; }

 private:
  std::filesystem::path path_;
  std::error_code code_;
};

// A queued call cancelled before it started. Deliberately not a
// std::runtime_error: a handler of ordinary failures does not swallow it.
class Cancelled : public std::exception, public NamedError {
 public:
  explicit Cancelled(std::string message = "Операция отменена.") : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  std::string_view type_name() const noexcept override { return "Cancelled"; }

 private:
  std::string message_;
};

// A wait that ran out of time.
class TimeoutError : public std::runtime_error, public NamedError {
 public:
  explicit TimeoutError(const std::string& message) : std::runtime_error(message) {}
  std::string_view type_name() const noexcept override { return "TimeoutError"; }
};

// A stop requested by the user, raised at a document boundary by a run's pause
// checkpoint. The services let it pass their per-document error handling
// unchanged; a run that ends with it is neither completed nor failed.
class OperationStopped : public std::exception, public NamedError {
 public:
  const char* what() const noexcept override { return "Операция остановлена."; }
  std::string_view type_name() const noexcept override { return "OperationStopped"; }
};

// The stable type name of a failure: the NamedError's own name; "ComError" for
// com::ComError; for standard exceptions: filesystem_error "FileError",
// system_error "SystemError", bad_alloc "MemoryError", invalid_argument
// "ArgumentError", out_of_range "LookupError", other logic_error
// "LogicError", other runtime_error "RuntimeError", anything else "Exception".
std::string error_type_name(const std::exception& error);
// The same for any thrown value; "UnknownError" for one that is not a std::exception.
std::string error_type_name(const std::exception_ptr& error);

// ---------------------------------------------------------------------------
// ErrorDetails and CorvaneError.
// ---------------------------------------------------------------------------

struct ErrorDetails {
  std::string operation;
  std::optional<std::int32_t> hresult;
  std::optional<std::string> source;
  std::optional<std::string> description;
  std::optional<std::int64_t> arg_error;
  std::optional<std::int64_t> win32_error;

  // Keys in order: operation, hresult_signed, hresult_hex, source,
  // description, arg_error, win32_error; null values left out.
  nlohmann::ordered_json to_dict() const;
};

class CorvaneError : public std::runtime_error, public NamedError {
 public:
  CorvaneError(std::string code, std::string message, bool retriable = false,
               std::optional<ErrorDetails> details = std::nullopt,
               std::optional<nlohmann::ordered_json> diagnostics = std::nullopt);

  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  bool retriable() const noexcept { return retriable_; }
  const std::optional<ErrorDetails>& details() const noexcept { return details_; }
  const std::optional<nlohmann::ordered_json>& diagnostics() const noexcept { return diagnostics_; }

  // The error text form: "[code] message", then " (HRESULT 0xXXXXXXXX)" when
  // the details hold an HRESULT. Also what what() gives.
  std::string text() const { return what(); }

  // Adds one diagnostic (the diagnostics become a map when they were null).
  void add_diagnostic(const std::string& key, nlohmann::ordered_json value);

  // Keys in order: code, message, retriable, details (map or null), then
  // diagnostics only when given.
  nlohmann::ordered_json to_dict() const;

  // Wraps any failure of a named operation: code "com_error", message
  // "КОМПАС не выполнил операцию «{operation}»: {error's text}", details with
  // the operation and what the failure carries: a com::ComError its HRESULT,
  // source, description (when not empty) and rejected argument index (when
  // named); a std::system_error (filesystem errors included) and a FileError
  // with a system code their error number as `hresult`; anything else nothing.
  static CorvaneError from_com(std::string_view operation, const std::exception& error);

  std::string_view type_name() const noexcept override { return "CorvaneError"; }
  std::optional<std::string> error_code() const override { return code_; }
  std::optional<std::int32_t> error_hresult() const override;

 private:
  std::string code_;
  std::string message_;
  bool retriable_;
  std::optional<ErrorDetails> details_;
  std::optional<nlohmann::ordered_json> diagnostics_;
};

// The error unchanged when it is a CorvaneError, else from_com(operation, error).
CorvaneError ensure_kompas_error(std::string_view operation, const std::exception& error);
// The same for any thrown value (a value that is not a std::exception is
// wrapped with its type name as its text).
CorvaneError ensure_kompas_error(std::string_view operation, const std::exception_ptr& error);

// The text of a failure as rollback messages quote it: a CorvaneError's text
// form, another exception's what(), else its type name.
std::string describe_failure(const std::exception_ptr& error);
// The message a failure leaves for the user: its what(), or its type's name
// where it has no text or is no std::exception.
std::string failure_message(const std::exception_ptr& failure);

// Why a file step failed, in the user's language (the system's own texts are
// English): the usual causes by name, any other as "системная ошибка N".
std::string file_error_reason(const std::error_code& code);

}  // namespace corvane
