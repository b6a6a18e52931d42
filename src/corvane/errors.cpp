/*
 * Turns exceptions into one error form, CorvaneError, and into texts and JSON maps for reports. A
 * caught exception goes through ensure_kompas_error, which keeps a CorvaneError as it is and hands
 * anything else to from_com, where the HRESULT, source and description are gathered into
 * ErrorDetails. The exception_ptr overloads rethrow the pointer to reach the object and then use
 * the same paths. Type names serve as the last resort when an exception has no text of its own.
 */
#include "corvane/errors.hpp"

#include <new>

#include "platform/com/com_error.hpp"

namespace corvane {

namespace {

// The HRESULT is appended only when the details hold one, so a message passed in should not
// already contain it.
std::string compose_text(const std::string& code, const std::string& message,
                         const std::optional<ErrorDetails>& details) {
  std::string text = "[" + code + "] " + message;
  if (details && details->hresult) text += " (HRESULT " + com::hresult_hex(*details->hresult) + ")";
  return text;
}

}  // namespace

// The order of the tests matters: filesystem_error is a system_error, system_error is a
// runtime_error, and invalid_argument and out_of_range are logic_errors, so each derived type must
// be tried before its base. An out_of_range gives "LookupError"; moved below the logic_error test
// it would give "LogicError".
std::string error_type_name(const std::exception& error) {
  if (const auto* named = dynamic_cast<const NamedError*>(&error)) return std::string(named->type_name());
  if (dynamic_cast<const com::ComError*>(&error)) return "ComError";
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&error)) return "FileError";
  if (dynamic_cast<const std::system_error*>(&error)) return "SystemError";
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "ArgumentError";
  if (dynamic_cast<const std::out_of_range*>(&error)) return "LookupError";
  if (dynamic_cast<const std::logic_error*>(&error)) return "LogicError";
  if (dynamic_cast<const std::runtime_error*>(&error)) return "RuntimeError";
  return "Exception";
}

std::string error_type_name(const std::exception_ptr& error) {
  if (!error) return "UnknownError";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return error_type_name(e);
  } catch (...) {
    return "UnknownError";
  }
}

// Only the operation is certain to appear; an unset optional leaves its key out instead of writing
// null.
nlohmann::ordered_json ErrorDetails::to_dict() const {
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  map["operation"] = operation;
  if (hresult) {
    map["hresult_signed"] = *hresult;
    map["hresult_hex"] = com::hresult_hex(*hresult);
  }
  if (source) map["source"] = *source;
  if (description) map["description"] = *description;
  if (arg_error) map["arg_error"] = *arg_error;
  if (win32_error) map["win32_error"] = *win32_error;
  return map;
}

// The base class is initialised first, so compose_text reads the arguments before the members
// below move them away.
CorvaneError::CorvaneError(std::string code, std::string message, bool retriable, std::optional<ErrorDetails> details,
                           std::optional<nlohmann::ordered_json> diagnostics)
    : std::runtime_error(compose_text(code, message, details)),
      code_(std::move(code)),
      message_(std::move(message)),
      retriable_(retriable),
      details_(std::move(details)),
      diagnostics_(std::move(diagnostics)) {}

// Diagnostics that are unset or not an object are replaced by an empty object, since a keyed write
// into an array or a text would throw; a repeated key overwrites its earlier value.
void CorvaneError::add_diagnostic(const std::string& key, nlohmann::ordered_json value) {
  if (!diagnostics_ || !diagnostics_->is_object()) diagnostics_ = nlohmann::ordered_json::object();
  (*diagnostics_)[key] = std::move(value);
}

nlohmann::ordered_json CorvaneError::to_dict() const {
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  map["code"] = code_;
  map["message"] = message_;
  map["retriable"] = retriable_;
  // Details are written as null when unset, while the diagnostics key is then left out altogether.
  map["details"] = details_ ? details_->to_dict() : nlohmann::ordered_json(nullptr);
  if (diagnostics_) map["diagnostics"] = *diagnostics_;
  return map;
}

std::optional<std::int32_t> CorvaneError::error_hresult() const {
  if (details_) return details_->hresult;
  return std::nullopt;
}

CorvaneError CorvaneError::from_com(std::string_view operation, const std::exception& error) {
  ErrorDetails details{std::string(operation), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  if (const auto* com_error = dynamic_cast<const com::ComError*>(&error)) {
    details.hresult = com_error->hresult();
    if (!com_error->source().empty()) details.source = com_error->source();
    if (!com_error->description().empty()) details.description = com_error->description();
    // A negative index means that no argument is named; 0 is a valid index and is kept.
    if (com_error->arg_index() >= 0) details.arg_error = com_error->arg_index();
  } else if (const auto* system_error = dynamic_cast<const std::system_error*>(&error)) {
    details.hresult = system_error->code().value();
  } else if (const auto* file_error = dynamic_cast<const FileError*>(&error)) {
    // A zero error code means no system error, so the HRESULT stays unset.
    if (file_error->code()) details.hresult = file_error->code().value();
  }
  std::string text = error.what();
  if (const auto* com_error = dynamic_cast<const com::ComError*>(&error)) {
    // The HRESULT goes into the details, and the text form names it from there: once.
    text = com_error->description().empty() ? std::string("COM error") : com_error->description();
    // With source "App" and description "Bad path" the text becomes "App: Bad path"; without a
    // description it would be "App: COM error".
    if (!com_error->source().empty()) text = com_error->source() + ": " + text;
  }
  // Keeps the message from ending in a bare colon when what() is empty.
  if (text.empty()) text = error_type_name(error);
  return CorvaneError("com_error", "КОМПАС не выполнил операцию «" + std::string(operation) + "»: " + text, false,
                      std::move(details));
}

CorvaneError ensure_kompas_error(std::string_view operation, const std::exception& error) {
  // Returned as a copy with its own code and details, so an error that passes through several
  // layers is wrapped only once.
  if (const auto* corvane_error = dynamic_cast<const CorvaneError*>(&error)) return *corvane_error;
  return CorvaneError::from_com(operation, error);
}

CorvaneError ensure_kompas_error(std::string_view operation, const std::exception_ptr& error) {
  if (!error) return CorvaneError::from_com(operation, RuntimeError("UnknownError"));
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return ensure_kompas_error(operation, e);
  } catch (...) {
    return CorvaneError::from_com(operation, RuntimeError(error_type_name(std::current_exception())));
  }
}

// CorvaneError is caught ahead of std::exception, its base, because the later handler would
// otherwise take it and text() would not be used.
std::string describe_failure(const std::exception_ptr& error) {
  if (!error) return "UnknownError";
  try {
    std::rethrow_exception(error);
  } catch (const CorvaneError& failure) {
    return failure.text();
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return error_type_name(std::current_exception());
  }
}

std::string failure_message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    // An empty what() falls through to the type name below, so the result is not blank.
    if (*error.what() != '\0') return error.what();
  } catch (...) {
    // Not a std::exception: its type name is all there is to say.
  }
  return error_type_name(failure);
}

std::string file_error_reason(const std::error_code& code) {
  // Comparing with a portable condition lets the code's category do the mapping, so a native
  // system code and its POSIX counterpart can both match.
  const auto is = [&](std::errc condition) { return code == std::make_error_condition(condition); };
  if (is(std::errc::no_such_file_or_directory)) return "путь не найден";
  if (is(std::errc::permission_denied) || is(std::errc::operation_not_permitted)) return "нет доступа";
  if (is(std::errc::no_space_on_device)) return "на диске нет места";
  if (is(std::errc::read_only_file_system)) return "файловая система только для чтения";
  if (is(std::errc::file_exists)) return "файл уже существует";
  if (is(std::errc::is_a_directory) || is(std::errc::directory_not_empty)) return "на месте файла стоит папка";
  if (is(std::errc::device_or_resource_busy) || is(std::errc::text_file_busy)) return "файл занят другой программой";
  if (is(std::errc::cross_device_link)) return "пути на разных файловых системах";
  // A code that matches no condition above keeps its number: value 1234 gives "системная ошибка
  // 1234".
  return "системная ошибка " + std::to_string(code.value());
}

}  // namespace corvane
