#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/com/hresult.hpp"

namespace com {

// A failed automation call as COM reports it: the HRESULT, the source and
// description of the error information, and the 0-based index of a rejected
// argument (-1 when none was named).
class ComError : public std::runtime_error {
 public:
  ComError(HRESULT hresult, std::string source, std::string description, int arg_index = -1);

  HRESULT hresult() const noexcept { return hresult_; }
  const std::string& source() const noexcept { return source_; }
  const std::string& description() const noexcept { return description_; }
  int arg_index() const noexcept { return arg_index_; }

 private:
  HRESULT hresult_;
  std::string source_;
  std::string description_;
  int arg_index_;
};

// "0x80020006": the HRESULT as eight upper-case hexadecimal digits.
std::string hresult_hex(HRESULT hresult);

}  // namespace com
