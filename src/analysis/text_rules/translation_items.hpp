// The translation items of a drawing: explicitly read stamp cells added, technical-requirement lines folded.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace analysis {

// The extraction result with the explicitly read, available stamp cells that
// it lacks appended as "stamp_cell" items, in place in the payload it is given
// (a caller that keeps its own passes a copy). A text payload without an
// `items` list comes back unchanged; a stamp payload without a `sheets` list
// raises corvane::ArgumentError.
nlohmann::ordered_json merge_explicit_drawing_stamp_cells(nlohmann::ordered_json text_payload,
                                                          const std::string& document_id,
                                                          const nlohmann::ordered_json& stamp_payload);

// Deep copies of the map items except "technical_demand_line" ones, then,
// when there were such lines, one folded "technical_demand" item.
nlohmann::ordered_json translation_items_for_payload(const nlohmann::ordered_json& items);
// The same, taking the items of a list the caller no longer needs (moved, never copied).
nlohmann::ordered_json translation_items_for_payload(nlohmann::ordered_json&& items);

}  // namespace analysis
