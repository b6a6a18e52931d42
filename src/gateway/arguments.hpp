#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace gateway {

using Plain = nlohmann::ordered_json;

// Reading the arguments of a gateway operation: a required key that is absent
// is a LookupError naming it; a value of the wrong kind is an ArgumentError.
class Arguments {
 public:
  explicit Arguments(Plain map) : map_(map.is_object() ? std::move(map) : Plain::object()) {}

  bool has(const std::string& key) const;
  // A value that is absent or null counts as absent for the defaults below.
  std::string text(const std::string& key) const;  // required
  std::string text(const std::string& key, const std::string& fallback) const;
  std::optional<std::string> optional_text(const std::string& key) const;
  // true, false, 1, 0, or a text among "да"/"1"/"on"/"yes"/"true" and
  // "нет"/"0"/"off"/"no"/"false" in any case; anything else is refused.
  bool flag(const std::string& key, bool fallback) const;
  std::int64_t integer(const std::string& key) const;  // required
  std::int64_t integer(const std::string& key, std::int64_t fallback) const;
  // Lists and maps given as null or empty are empty ones.
  Plain list(const std::string& key) const;
  Plain map(const std::string& key) const;
  const Plain& raw() const { return map_; }

 private:
  const Plain* find(const std::string& key) const;
  Plain map_;
};

// The truth of a settings-map flag: true exactly for the true words, trimmed
// and case-folded; every other value is false.
bool settings_flag(const std::string& value);
// The true and false words shared by the settings map and argument flags.
std::optional<bool> flag_word(const std::string& text);

}  // namespace gateway
