#include "corvane/canonical_json.hpp"

#include <QByteArray>
#include <QCryptographicHash>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace corvane {

namespace {

using Json = nlohmann::ordered_json;

// The shortest text that reads back, in Python's repr form (1e-05, 25.0, 1e+16), written without temporaries.
void real_text(double value, std::string& out) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "Infinity" : "-Infinity";
    return;
  }
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buffer[64];
  const char* const end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const char* p = buffer;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  const char* const e = std::find(p, end, 'e');
  char digit_buffer[32];
  std::size_t count = 0;
  for (const char* q = p; q < e; ++q)
    if (*q != '.') digit_buffer[count++] = *q;
  const std::string_view digits(digit_buffer, count);
  int exponent = 0;
  const char* exponent_start = e + 1;
  if (exponent_start < end && *exponent_start == '+') ++exponent_start;
  std::from_chars(exponent_start, end, exponent);
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    char text[16];
    std::snprintf(text, sizeof text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += text;
    return;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
    return;
  }
  const auto whole = static_cast<std::size_t>(exponent + 1);
  if (count <= whole) {
    out.append(digits);
    out.append(whole - count, '0');
    out += ".0";
    return;
  }
  out.append(digits.substr(0, whole));
  out += '.';
  out.append(digits.substr(whole));
}

template <class Integer>
void integer_text(Integer value, std::string& out) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

void string_text(const std::string& text, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  // Runs that need no escape are copied whole.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(text, plain, text.size() - plain);
  out += '"';
}

void canonical(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
      // Byte order of UTF-8 is code-point order.
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        string_text(*members[i].first, out);
        out += ':';
        canonical(*members[i].second, out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        canonical(element, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: string_text(value.get_ref<const std::string&>(), out); return;
    case Json::value_t::number_float: real_text(value.get<double>(), out); return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: integer_text(value.get<std::int64_t>(), out); return;
    case Json::value_t::number_unsigned: integer_text(value.get<std::uint64_t>(), out); return;
    default: out += "null"; return;
  }
}

}  // namespace

std::string canonical_json(const Json& value) {
  std::string out;
  out.reserve(256);
  canonical(value, out);
  return out;
}

std::string canonical_hash(const Json& value) {
  auto text = canonical_json(value);
  return QCryptographicHash::hash(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())),
                                  QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

}  // namespace corvane
