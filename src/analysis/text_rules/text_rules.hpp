// What is translatable in a KOMPAS text item, its dictionary text and its phrases.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/technical_demand/technical_demand.hpp"

namespace analysis {

// The dictionary phrases of one text of the given item kind, in order.
std::vector<std::string> extract_russian_phrases(
    const std::string& text, std::string_view kind = "", const TermList& technical_abbreviations = std::nullopt,
    const TermList& technical_acronyms = std::nullopt, const std::vector<std::string>& rejected_technical_acronyms = {},
    const std::optional<nlohmann::ordered_json>& technical_demand_lines = std::nullopt);

// True when the item is not to be translated.
bool should_skip_text_item(std::string_view kind, const std::string& text, bool linked_to_model,
                           std::string_view locator = "");

// The dictionary text of one extracted item (a map).
std::string language_text_for_item(const nlohmann::ordered_json& item);

}  // namespace analysis
