/*
 * Builds the one-line text of a failed COM call, with the HRESULT in hexadecimal at its end, and
 * keeps the parts beside it for callers that branch on them.
 */
#include "platform/com/com_error.hpp"

#include <cstdio>

namespace com {

namespace {
std::string compose(HRESULT hresult, const std::string& source, const std::string& description) {
  std::string text = description.empty() ? std::string("COM error") : description;
  if (!source.empty()) text = source + ": " + text;
  return text + " (HRESULT " + hresult_hex(hresult) + ")";
}
}  // namespace

// The base is initialised first, so compose reads both strings before they are moved into the
// members.
ComError::ComError(HRESULT hresult, std::string source, std::string description, int arg_index)
    : std::runtime_error(compose(hresult, source, description)),
      hresult_(hresult),
      source_(std::move(source)),
      description_(std::move(description)),
      arg_index_(arg_index) {}

std::string hresult_hex(HRESULT hresult) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(static_cast<std::uint32_t>(hresult)));
  return buffer;
}

}  // namespace com
