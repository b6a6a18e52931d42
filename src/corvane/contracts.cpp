/*
 * Checks a JSON value against the keys a record declares and throws ArgumentError on a non-object
 * or an undeclared key; a declared key that is missing passes.
 */
#include "corvane/contracts.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "corvane/errors.hpp"
#include "corvane/quote.hpp"

namespace corvane {

void require_known_keys(const nlohmann::ordered_json& map, std::span<const std::string_view> declared,
                        std::string_view record_name) {
  // Tested first because items() also walks arrays, giving their indices as keys.
  if (!map.is_object()) {
    throw ArgumentError(std::string(record_name) + ": ожидался словарь, получено " + map.type_name() + ".");
  }
  std::vector<std::string> unknown;
  for (const auto& [key, value] : map.items()) {
    if (std::find(declared.begin(), declared.end(), std::string_view(key)) == declared.end()) unknown.push_back(key);
  }
  if (!unknown.empty()) throw ArgumentError(std::string(record_name) + ": недопустимые поля " + quoted(unknown) + ".");
}

void require_known_keys(const nlohmann::ordered_json& map, std::initializer_list<std::string_view> declared,
                        std::string_view record_name) {
  // The span borrows the list's array, which outlives this call.
  require_known_keys(map, std::span<const std::string_view>(declared.begin(), declared.size()), record_name);
}

}  // namespace corvane
