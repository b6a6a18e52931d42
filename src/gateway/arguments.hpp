#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "corvane/request.hpp"

namespace gateway {

using Plain = nlohmann::ordered_json;

// Reading the arguments of a gateway operation through the strict request
// reader: a required key that is absent or null, and a value of the wrong kind,
// are refused with a RequestError (code "invalid_argument") naming the
// operation and the key.
class Arguments {
 public:
  explicit Arguments(Plain map, std::string operation = {})
      : owned_(map.is_object() ? std::move(map) : Plain::object()), map_(&owned_), operation_(std::move(operation)) {}
  // Arguments that read `map` where it stands (no copy of a long list); `map`
  // must outlive them. Anything but an object reads as an empty map.
  static Arguments viewing(const Plain& map, std::string operation);
  Arguments(const Arguments& other)
      : owned_(other.owned_), map_(other.map_ == &other.owned_ ? &owned_ : other.map_), operation_(other.operation_) {}
  Arguments& operator=(const Arguments&) = delete;

  bool has(const std::string& key) const;
  // A value that is absent or null counts as absent for the defaults below.
  // A text; a number is taken as its decimal text.
  std::string text(const std::string& key) const;  // required
  std::string text(const std::string& key, const std::string& fallback) const;
  std::optional<std::string> optional_text(const std::string& key) const;
  // true, false, 1, 0, or a text among "да"/"1"/"on"/"yes"/"true" and
  // "нет"/"0"/"off"/"no"/"false" in any case; anything else is refused.
  bool flag(const std::string& key, bool fallback) const;
  // Exact in 64 bits (or in 32 where KOMPAS takes 32); an integral text is
  // accepted, a fraction refused.
  std::int64_t integer(const std::string& key,
                       corvane::IntegerWidth width = corvane::IntegerWidth::bits64) const;  // required
  std::int64_t integer(const std::string& key, std::int64_t fallback,
                       corvane::IntegerWidth width = corvane::IntegerWidth::bits64) const;
  // Lists and maps given as null or empty are empty ones; the others are the
  // arguments' own values (not copies), valid while the arguments are.
  const Plain& list(const std::string& key) const;
  const Plain& map(const std::string& key) const;
  const Plain& raw() const { return *map_; }
  const std::string& operation() const { return operation_; }
  // The strict reader over these arguments (it refers to them).
  corvane::RequestReader reader() const { return corvane::RequestReader(operation_, *map_); }
  // A RequestError naming this operation and `key`.
  [[noreturn]] void refuse(const std::string& key, const std::string& message) const;

 private:
  const Plain* find(const std::string& key) const;
  struct View {};
  Arguments(View, const Plain& map, std::string operation) : map_(&map), operation_(std::move(operation)) {}
  Plain owned_;       // the map when these arguments hold their own
  const Plain* map_;  // the map read: owned_, or the caller's
  std::string operation_;
};

// The truth of a settings-map flag: true exactly for the true words, trimmed
// and case-folded; every other value is false.
bool settings_flag(const std::string& value);
// The true and false words shared by the settings map and argument flags.
std::optional<bool> flag_word(const std::string& text);

}  // namespace gateway
