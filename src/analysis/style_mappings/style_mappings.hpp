// The user's table of Russian to English layout style numbers: validation,
// the stored text, the lookup map, the canonical payload and its fingerprint.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace analysis {

// The English style number used when no table is given.
inline constexpr std::int64_t DEFAULT_DRAWING_STYLE_ID = 2;
// The stamp cells requested whenever the sheets' layout is read.
inline constexpr std::array<int, 3> DRAWING_STAMP_STYLE_CELL_IDS = {2, 3, 5};

inline constexpr std::string_view SOURCE_STYLE_LABEL = "Русский номер стиля";
inline constexpr std::string_view TARGET_STYLE_LABEL = "Английский номер стиля";

struct StyleMappingEntry {
  std::string name;
  std::int64_t source_style_id = 0;
  std::int64_t target_style_id = 0;

  bool operator==(const StyleMappingEntry&) const = default;
};

// Keys in the order name, source_style_id, target_style_id.
void to_json(nlohmann::ordered_json& out, const StyleMappingEntry& entry);

// Source style number to target style number; a source absent from it keeps its number.
using StyleTargetMap = std::map<std::int64_t, std::int64_t>;

// A style number of the field `label`: no true/false value; the text with outer
// blanks removed all digits, above zero and within 64 bits. Raises
// corvane::ArgumentError "<label> должен быть положительным целым числом.".
std::int64_t _positive_style_id(const nlohmann::ordered_json& value, std::string_view label);

// Refuses a table with a source or target number below 1, with the message of
// `_positive_style_id` for its label.
void check_style_target_map(const StyleTargetMap& table);

// The stored value (null for absent, a text, a map of source to target, or a
// list of row maps; binary values are refused) as validated rows in order.
std::vector<StyleMappingEntry> style_mapping_entries(const nlohmann::ordered_json& stored);

// The stored JSON text of the validated rows: compact, non-ASCII kept; "[]" when empty.
std::string serialize_style_mapping_entries(const nlohmann::ordered_json& stored);

// The target map; row names are neither needed nor checked.
StyleTargetMap style_target_map(const nlohmann::ordered_json& stored);

// The pairs {source_style_id, target_style_id} sorted by source.
nlohmann::ordered_json style_mapping_payload(const nlohmann::ordered_json& stored);
nlohmann::ordered_json style_mapping_payload(const StyleTargetMap& map);

// The SHA-256 of the canonical JSON of the payload.
std::string style_mapping_fingerprint(const nlohmann::ordered_json& stored);
std::string style_mapping_fingerprint(const StyleTargetMap& map);

}  // namespace analysis
