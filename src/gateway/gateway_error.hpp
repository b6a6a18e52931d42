#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "corvane/errors.hpp"

namespace gateway {

using Plain = nlohmann::ordered_json;

// The one failure of the gateway: the back-end's code (empty for any other
// failure), whether a retry may succeed, and plain diagnostics.
class KompasGatewayError : public std::runtime_error, public corvane::NamedError {
 public:
  explicit KompasGatewayError(const std::string& message, std::string code = "", bool retriable = false,
                              Plain diagnostics = Plain::object(), std::exception_ptr cause = nullptr);

  const std::string& code() const noexcept { return code_; }
  bool retriable() const noexcept { return retriable_; }
  const Plain& diagnostics() const noexcept { return diagnostics_; }
  // The failure it was mapped from (null when raised by the gateway itself).
  const std::exception_ptr& cause() const noexcept { return cause_; }

  std::string_view type_name() const noexcept override { return "KompasGatewayError"; }
  std::optional<std::string> error_code() const override {
    return code_.empty() ? std::nullopt : std::optional<std::string>(code_);
  }

 private:
  std::string code_;
  bool retriable_;
  Plain diagnostics_;
  std::exception_ptr cause_;
};

// Maps any failure to a KompasGatewayError; `allow_launch_text` is the
// settings map's "KOMPAS_API_ALLOW_LAUNCH" value as given.
KompasGatewayError gateway_error(const std::exception_ptr& error, const std::string& allow_launch_text);

}  // namespace gateway
