// The formatting record of a drawing occurrence, its fingerprint, and the
// warning when the visible text of one label mixes formatting.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace analysis {

// One formatting component per map segment of the item, in segment order;
// empty when the item's `segments` is not a list.
std::vector<nlohmann::ordered_json> formatting_for_item(const nlohmann::ordered_json& item);

// The same components as one JSON list, built in place: a reader that keeps
// them moves them out of it after hashing the list as it stands.
nlohmann::ordered_json formatting_components(const nlohmann::ordered_json& item);

// formatting_fingerprint of the components of such a list.
std::string formatting_list_fingerprint(const nlohmann::ordered_json& components);

// "" for no components; else the SHA-256 of the components' canonical JSON.
std::string formatting_fingerprint(const std::vector<nlohmann::ordered_json>& formatting);

// None, or the one "mixed_text_formatting" warning of the components.
std::vector<nlohmann::ordered_json> mixed_formatting_warnings(const std::vector<nlohmann::ordered_json>& formatting);

}  // namespace analysis
