#pragma once

// Text item locators: the path that names one extracted text of a drawing,
// and its stable form, which holds across reopenings and copies.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace corvane::services {

// The locator without its "doc:" part and with the KOMPAS reference numbers of
// free texts, tables, leaders, roughness signs, cut lines, tolerances and
// dimensions replaced by "*"; sheet, view, cell, field, block and line
// numbers stay. An empty locator gives an empty path.
std::string stable_locator_path(std::string_view locator);

namespace extraction {

// "doc:{document_id}/sheet:{sheet}/"
std::string locator_prefix(std::string_view document_id, std::int64_t sheet);
// A record's view number as a decimal: 0 when it is missing, null or 0.
std::string view_part(const nlohmann::ordered_json& record);

}  // namespace extraction

}  // namespace corvane::services
