#pragma once

// The one strict reader of request values: the arguments of a gateway
// operation, its nested items and the direct writer's request families. Every
// refusal is a RequestError naming the operation and the key path, raised
// before anything is asked of KOMPAS.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/errors.hpp"
#include "platform/com/variant.hpp"

namespace corvane {

using RequestValue = nlohmann::ordered_json;

// A request value refused: an argument error that carries the code
// "invalid_argument", the operation and the key path ("replacements[0].cellId").
// Its text is the bracketed error text form, like a CorvaneError's.
class RequestError : public ArgumentError {
 public:
  static constexpr const char* CODE = "invalid_argument";
  RequestError(std::string operation, std::string key, const std::string& message);

  std::string code() const { return CODE; }
  const std::string& operation() const noexcept { return operation_; }
  const std::string& key() const noexcept { return key_; }
  // The bare Russian message, without the bracketed code.
  const std::string& message() const noexcept { return message_; }
  std::optional<std::string> error_code() const override { return std::string(CODE); }

 private:
  std::string operation_;
  std::string key_;
  std::string message_;
};

// Where a KOMPAS member takes the integer: a 32-bit member refuses what does
// not fit, everything else must still be exact in 64 bits.
enum class IntegerWidth { bits64, bits32 };

// Single values, each named by its key path for the message.
std::string request_text(std::string_view operation, const std::string& path, const RequestValue& value);
// An integer: a JSON integer, an integral real or an integral decimal text;
// a fraction, a flag, anything beyond the width or any other text refused.
std::int64_t request_integer(std::string_view operation, const std::string& path, const RequestValue& value,
                             IntegerWidth width = IntegerWidth::bits64);
double request_real(std::string_view operation, const std::string& path, const RequestValue& value);
bool request_boolean(std::string_view operation, const std::string& path, const RequestValue& value);
const RequestValue& request_list(std::string_view operation, const std::string& path, const RequestValue& value);
const RequestValue& request_map(std::string_view operation, const std::string& path, const RequestValue& value);

// A request scalar as the value of a KOMPAS member: a flag, an integer (the
// members take 32 bits), a real or a text; null stays null. A list, a map or
// an integer beyond 32 bits is refused.
::com::Variant request_variant(std::string_view operation, const std::string& path, const RequestValue& value);

// A map of request values. It refers to the map it reads: the map must outlive
// the reader. Absent and null count as absent: a required key refuses both, an
// optional one takes its default.
class RequestReader {
 public:
  // Refuses a value that is not a map (`path` names it; empty: the arguments).
  RequestReader(std::string operation, const RequestValue& map, std::string path = {});

  const std::string& operation() const noexcept { return operation_; }
  const RequestValue& raw() const noexcept { return *map_; }
  // The key path of a key of this map.
  std::string path_of(std::string_view key) const;
  // The value of a present, non-null key, else nullptr.
  const RequestValue* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }

  // The value of a required key; missing or null refused.
  const RequestValue& required(std::string_view key) const;

  std::string text(std::string_view key) const;
  std::string text(std::string_view key, const std::string& fallback) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::int64_t integer(std::string_view key, IntegerWidth width = IntegerWidth::bits64) const;
  std::int64_t integer(std::string_view key, std::int64_t fallback, IntegerWidth width = IntegerWidth::bits64) const;
  std::int32_t integer32(std::string_view key) const;
  std::int32_t integer32(std::string_view key, std::int32_t fallback) const;
  double real(std::string_view key) const;
  double real(std::string_view key, double fallback) const;
  bool boolean(std::string_view key) const;
  bool boolean(std::string_view key, bool fallback) const;
  const RequestValue& list(std::string_view key) const;
  // An optional list: absent or null gives an empty one.
  RequestValue list_or_empty(std::string_view key) const;
  const RequestValue& map(std::string_view key) const;
  // A required map, read in turn.
  RequestReader child(std::string_view key) const;
  // Element `index` of a list read from `key`, which must itself be a map.
  RequestReader element(std::string_view key, const RequestValue& list, std::size_t index) const;

  [[noreturn]] void refuse(std::string_view key, const std::string& message) const;

 private:
  std::string operation_;
  const RequestValue* map_;
  std::string path_;
};

}  // namespace corvane
