// The strict reader of request values and its one refusal type.
#include "corvane/request.hpp"

#include <cmath>
#include <limits>

#include "corvane/quote.hpp"
#include "corvane/text.hpp"

namespace corvane {

namespace {

std::string bracketed(const std::string& message) { return std::string("[") + RequestError::CODE + "] " + message; }

// Shared by the request_ functions, so each refusal of a value names its path, what was expected
// and what was received.
[[noreturn]] void refuse_value(std::string_view operation, const std::string& path, const std::string& expected,
                               const RequestValue& value) {
  throw RequestError(std::string(operation), path, path + ": " + expected + ", получено " + quoted(value));
}

// An integral decimal text: optional sign, digits only, blanks around allowed.
std::optional<std::int64_t> integral_text(const std::string& raw, bool& overflow) {
  // The name before :: is looked up among namespaces and types only, so the variable of the same
  // name does not hide the namespace.
  std::string text = text::trim(raw);
  std::size_t start = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  // Stops an empty text and a lone sign, which also makes reading text[0] below valid.
  if (start == text.size()) return std::nullopt;
  // All characters are checked before any arithmetic, so a long text with a stray letter counts as
  // no integer rather than as an overflow.
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const bool negative = text[0] == '-';
  // Accumulated negatively, so that the lowest 64-bit value is reachable.
  std::int64_t value = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const int digit = text[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. At value -922337203685477580
    // the digit 8 still fits and gives the lowest 64-bit value; the digit 9 makes the bound
    // -922337203685477579 and is refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
      overflow = true;
      return std::nullopt;
    }
    value = value * 10 - digit;
  }
  if (!negative) {
    // The lowest value has no positive counterpart: 9223372036854775808 is accepted with a minus
    // sign and refused without one.
    if (value == std::numeric_limits<std::int64_t>::min()) {
      overflow = true;
      return std::nullopt;
    }
    value = -value;
  }
  return value;
}

}  // namespace

// The base class gets the text with the code in front, for what(); message_ keeps the plain text.
RequestError::RequestError(std::string operation, std::string key, const std::string& message)
    : ArgumentError(bracketed(message)), operation_(std::move(operation)), key_(std::move(key)), message_(message) {}

std::string request_text(std::string_view operation, const std::string& path, const RequestValue& value) {
  if (!value.is_string()) refuse_value(operation, path, "ожидался текст", value);
  return value.get<std::string>();
}

// Accepts integers, reals without a fraction and decimal texts, so 5, 5.0 and " 5 " all give 5.
// The overflow flag separates a whole number that is too large from a value that is no integer,
// and each gets its own refusal.
std::int64_t request_integer(std::string_view operation, const std::string& path, const RequestValue& value,
                             IntegerWidth width) {
  std::optional<std::int64_t> number;
  bool overflow = false;
  // Must come before is_number_integer(), which is true for unsigned values as well: reading 2^63
  // as signed would wrap to a negative number.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      overflow = true;
    else
      number = static_cast<std::int64_t>(u);
  } else if (value.is_number_integer()) {
    number = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^63 is the first real outside; a real that large cannot hold a fraction.
    if (std::isfinite(d) && std::trunc(d) == d) {
      // The upper bound is strict because the largest 64-bit integer is no double and would round
      // up to 2^63; casting a double outside the range is undefined.
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        number = static_cast<std::int64_t>(d);
      else
        overflow = true;
    }
  } else if (value.is_string()) {
    number = integral_text(value.get<std::string>(), overflow);
  }
  // Checked first, because an overflow leaves the number empty too and would otherwise be reported
  // as no integer.
  if (overflow) refuse_value(operation, path, "ожидалось целое число в пределах 64 бит", value);
  if (!number) refuse_value(operation, path, "ожидалось целое число", value);
  if (width == IntegerWidth::bits32 &&
      (*number < std::numeric_limits<std::int32_t>::min() || *number > std::numeric_limits<std::int32_t>::max()))
    refuse_value(operation, path, "ожидалось 32-битное целое число", value);
  return *number;
}

double request_real(std::string_view operation, const std::string& path, const RequestValue& value) {
  // Integers pass as well and are converted, rounding beyond 2^53; numeric texts are refused,
  // unlike in request_integer().
  if (value.is_number() && std::isfinite(value.get<double>())) return value.get<double>();
  refuse_value(operation, path, "ожидалось число", value);
}

bool request_boolean(std::string_view operation, const std::string& path, const RequestValue& value) {
  if (!value.is_boolean()) refuse_value(operation, path, "ожидалось true или false", value);
  return value.get<bool>();
}

// Returns the very reference it was given, so the result lives only as long as the caller's value.
const RequestValue& request_list(std::string_view operation, const std::string& path, const RequestValue& value) {
  if (!value.is_array()) refuse_value(operation, path, "ожидался список", value);
  return value;
}

const RequestValue& request_map(std::string_view operation, const std::string& path, const RequestValue& value) {
  if (!value.is_object()) refuse_value(operation, path, "ожидался словарь", value);
  return value;
}

::com::Variant request_variant(std::string_view operation, const std::string& path, const RequestValue& value) {
  if (value.is_null()) return ::com::Variant::null();
  if (value.is_boolean()) return ::com::Variant(value.get<bool>());
  // Covers signed and unsigned integers. One beyond 32 bits, such as 3000000000, is refused rather
  // than passed on as a real.
  if (value.is_number_integer())
    return ::com::Variant::i4(static_cast<std::int32_t>(request_integer(operation, path, value, IntegerWidth::bits32)));
  // Only reals are left here, so 2.0 stays a real and does not become an integer.
  if (value.is_number()) return ::com::Variant::r8(request_real(operation, path, value));
  if (value.is_string()) return ::com::Variant(value.get<std::string>());
  refuse_value(operation, path, "ожидалось значение свойства (флаг, число или текст)", value);
}

// Keeps the address of the map, not a copy: the map must outlive the reader and the references it
// hands out.
RequestReader::RequestReader(std::string operation, const RequestValue& map, std::string path)
    : operation_(std::move(operation)), map_(&map), path_(std::move(path)) {
  // Reads path_ and operation_, as the parameters have been moved from by now. An empty path marks
  // the top level, which has no key to name.
  if (!map.is_object())
    refuse_value(operation_, path_.empty() ? std::string("аргументы") : path_, "ожидался словарь", map);
}

// Paths grow with nesting: the key "b" under the path "a" gives "a.b", and under an element "a[2]"
// it gives "a[2].b".
std::string RequestReader::path_of(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

const RequestValue* RequestReader::find(std::string_view key) const {
  auto it = map_->find(key);
  // An explicit null counts as absent.
  if (it == map_->end() || it->is_null()) return nullptr;
  return &*it;
}

void RequestReader::refuse(std::string_view key, const std::string& message) const {
  throw RequestError(operation_, path_of(key), message);
}

const RequestValue& RequestReader::required(std::string_view key) const {
  if (const auto* value = find(key)) return *value;
  const std::string path = path_of(key);
  // find() gives null in both cases; contains() tells a key that is present with a null value from
  // one that is missing.
  if (map_->contains(key)) refuse(key, path + ": обязательное значение не может быть None.");
  refuse(key, "Не указан обязательный аргумент " + quoted(path) + ".");
}

std::string RequestReader::text(std::string_view key) const {
  return request_text(operation_, path_of(key), required(key));
}

std::string RequestReader::text(std::string_view key, const std::string& fallback) const {
  // The fallback does not cover a value of the wrong type: text(key) still refuses that.
  return has(key) ? text(key) : fallback;
}

std::optional<std::string> RequestReader::optional_text(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return text(key);
}

std::int64_t RequestReader::integer(std::string_view key, IntegerWidth width) const {
  return request_integer(operation_, path_of(key), required(key), width);
}

std::int64_t RequestReader::integer(std::string_view key, std::int64_t fallback, IntegerWidth width) const {
  // The fallback is returned as given, without a check against the width.
  return has(key) ? integer(key, width) : fallback;
}

std::int32_t RequestReader::integer32(std::string_view key) const {
  // The cast loses nothing, since bits32 has already refused values outside the range.
  return static_cast<std::int32_t>(integer(key, IntegerWidth::bits32));
}

std::int32_t RequestReader::integer32(std::string_view key, std::int32_t fallback) const {
  return has(key) ? integer32(key) : fallback;
}

double RequestReader::real(std::string_view key) const { return request_real(operation_, path_of(key), required(key)); }

double RequestReader::real(std::string_view key, double fallback) const { return has(key) ? real(key) : fallback; }

bool RequestReader::boolean(std::string_view key) const {
  return request_boolean(operation_, path_of(key), required(key));
}

bool RequestReader::boolean(std::string_view key, bool fallback) const { return has(key) ? boolean(key) : fallback; }

const RequestValue& RequestReader::list(std::string_view key) const {
  return request_list(operation_, path_of(key), required(key));
}

RequestValue RequestReader::list_or_empty(std::string_view key) const {
  // Returns a copy, because the empty list has no place in the map to refer to; list() refers to
  // the map's own value.
  return has(key) ? list(key) : RequestValue::array();
}

const RequestValue& RequestReader::map(std::string_view key) const {
  return request_map(operation_, path_of(key), required(key));
}

RequestReader RequestReader::child(std::string_view key) const {
  // The child points into the same map, so it has the same lifetime limit as its parent.
  return RequestReader(operation_, map(key), path_of(key));
}

RequestReader RequestReader::element(std::string_view key, const RequestValue& list, std::size_t index) const {
  // The key only names the list in the path, as in "rows[0]"; the elements come from the list
  // passed in. An index past its end throws the JSON library's out_of_range, not a RequestError,
  // while an element that is no object is refused by the constructor.
  return RequestReader(operation_, list.at(index), path_of(key) + "[" + std::to_string(index) + "]");
}

}  // namespace corvane
