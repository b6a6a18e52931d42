// The stored JSON form of formatting records, written in one pass.
#include <charconv>
#include <cmath>
#include <string>

#include "app/database/internal.hpp"

namespace app::db {
namespace {

// The length of the well-formed UTF-8 sequence (no overlong form, surrogate or
// code point above U+10FFFF) that starts at `at` with a byte above 0x7F, or 0.
std::size_t sequence_length(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

void append_string(const std::string& text, std::string& out) {
  static const char* const HEX = "0123456789abcdef";
  const std::size_t start = out.size();
  out += '"';
  // Runs of characters that need no escape go in whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = sequence_length(text, i);
      if (length == 0) {
        // Text that is not well-formed takes the library's replacement characters, as a dump gives them.
        out.resize(start);
        out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
      }
      i += length;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text, run, i - run);
    run = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
    }
  }
  out.append(text, run, std::string::npos);
  out += '"';
}

template <typename Number>
void append_integer(Number value, std::string& out) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

}  // namespace

void append_spaced_json(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_string(it.key(), out);
        out += ": ";
        append_spaced_json(it.value(), out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_spaced_json(item, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: append_string(value.get_ref<const std::string&>(), out); return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: append_integer(value.get<std::int64_t>(), out); return;
    case Json::value_t::number_unsigned: append_integer(value.get<std::uint64_t>(), out); return;
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (!std::isfinite(number)) {
        out += "null";
        return;
      }
      // The library's own shortest form, so that a stored number reads as a dump writes it.
      char buffer[64];
      const char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, number);
      out.append(buffer, static_cast<std::size_t>(end - buffer));
      return;
    }
    case Json::value_t::null: out += "null"; return;
    default: out += value.dump(-1, ' ', false, Json::error_handler_t::replace); return;
  }
}

}  // namespace app::db
