#pragma once

// The project settings record: its keys and defaults, the application-wide
// style keys and the section toggles.

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace app {

using Json = nlohmann::ordered_json;

// The fourteen keys in record order with their defaults; the order is the
// column order of a new project row.
const Json& DEFAULT_SETTINGS();

// The two keys stored once for the whole application.
inline constexpr std::array<std::string_view, 2> GLOBAL_STYLE_SETTINGS = {"drawing_style_mappings",
                                                                          "spec_style_mappings"};
inline constexpr std::array<std::string_view, 4> DRAWING_SECTION_TOGGLES = {"drawing_copy", "drawing_stamp",
                                                                            "drawing_layout", "drawing_text"};
inline constexpr std::array<std::string_view, 3> SPECIFICATION_SECTION_TOGGLES = {"spec_stamp", "spec_layout",
                                                                                  "spec_text"};

bool is_global_style_setting(std::string_view key);

// A switch of the record: a missing or null key is off; numbers and texts count
// as on when they are not 0 or empty.
bool setting_on(const Json& settings, std::string_view key);

// Whether any section toggle of the document type is on; a missing key counts
// as off. Raises ArgumentError for a type other than "drawing" or "specification".
bool section_enabled(const Json& settings, const std::string& document_type);

}  // namespace app
