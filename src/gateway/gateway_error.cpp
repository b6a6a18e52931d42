/*
 * Turns any caught exception into one error type that carries a message, code, retry flag,
 * diagnostics and the original exception as its cause. The conversion rethrows the exception to
 * sort it by type, then adjusts the message for two particular codes.
 */
#include "gateway/gateway_error.hpp"

#include "corvane/request.hpp"
#include "platform/com/com_error.hpp"

namespace gateway {

// Diagnostics that are not a JSON object are replaced by an empty object, so readers can look up
// keys directly.
KompasGatewayError::KompasGatewayError(const std::string& message, std::string code, bool retriable, Plain diagnostics,
                                       std::exception_ptr cause)
    : std::runtime_error(message),
      code_(std::move(code)),
      retriable_(retriable),
      diagnostics_(diagnostics.is_object() ? std::move(diagnostics) : Plain::object()),
      cause_(std::move(cause)) {}

namespace {

std::string trimmed(const std::string& text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

KompasGatewayError gateway_error(const std::exception_ptr& error, const std::string& allow_launch_text) {
  std::string code;
  std::string message;
  bool retriable = false;
  Plain diagnostics = Plain::object();
  try {
    std::rethrow_exception(error);
  } catch (const KompasGatewayError& e) {
    // Already converted: returned as it is, so the message changes below are not applied twice.
    return e;
  } catch (const corvane::CorvaneError& e) {
    code = e.code();
    message = e.text();
    retriable = e.retriable();
    if (e.diagnostics() && e.diagnostics()->is_object()) diagnostics = *e.diagnostics();
  } catch (const corvane::RequestError& e) {
    code = e.code();
    message = e.what();
    diagnostics = Plain{{"operation", e.operation()}, {"key", e.key()}};
  } catch (const std::exception& e) {
    message = e.what();
    // An empty what() falls back to the type name, so the message still says something.
    if (message.empty()) message = corvane::error_type_name(e);
  } catch (...) {
    message = "UnknownError";
  }
  // The original failure is appended only if its message is more than whitespace.
  if (code == "drawing_text_rollback_failed") {
    auto original = diagnostics.find("original_error");
    if (original != diagnostics.end() && original->is_object()) {
      auto text = original->find("message");
      if (text != original->end() && text->is_string() && !trimmed(text->get<std::string>()).empty())
        message += " Исходная ошибка: " + trimmed(text->get<std::string>());
    }
  }
  // Only the exact text "0" replaces the message; the code stays connection_failed.
  if (code == "connection_failed" && allow_launch_text == "0")
    message = "Не найден активный сеанс КОМПАС-3D. Запустите КОМПАС и повторите операцию.";
  return KompasGatewayError(message, code, retriable, diagnostics, error);
}

}  // namespace gateway
