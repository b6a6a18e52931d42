#pragma once

// The style mapping table: Russian layout style numbers to English ones.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace analysis {

struct StyleMappingEntry {
  std::string name;
  std::int64_t source_style_id = 0;
  std::int64_t target_style_id = 0;
};

// Validated rows of a stored value: null, a text (empty or JSON), a map of
// source to target numbers, or a list of row maps. Raises ArgumentError with
// the table's Russian messages.
std::vector<StyleMappingEntry> style_mapping_entries(const nlohmann::ordered_json& value);
// The stored compact JSON text of the validated rows ("[]" for none).
std::string serialize_style_mapping_entries(const nlohmann::ordered_json& value);
// Source to target numbers of a table; names are neither needed nor checked.
std::map<std::int64_t, std::int64_t> style_target_map(const nlohmann::ordered_json& value);

}  // namespace analysis
