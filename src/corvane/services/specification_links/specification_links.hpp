#pragma once

// Link detaching and manual-row stabilisation of specifications: the pure
// row signatures that prove a detach kept what the rows show, and the
// caller-side check of a stabilisation request list. The operations
// themselves are members of SpecificationService.

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

namespace corvane::services::specification_links {

using Json = nlohmann::ordered_json;

// The base-row properties copied from a source row to its independent
// replacement, in this order.
inline constexpr std::array<std::string_view, 11> MATERIALIZED_BASE_PROPERTIES{
    "AdditionalSection", "AdditionalBlock", "NestedSection", "NestedBlock", "Draw",
    "DrawPosition",      "Performance",     "FirstOnSheet",  "GroupObject", "IncrementPosition",
    "FillNameByMaterial"};
// The usage kinds of SpcUsed/SetSpcUsed that these operations read and set.
inline constexpr std::array<int, 2> SPC_USED_TYPES{0, 1};

// The independent row signature of one display row of the specification
// inspection: its place and flags, and per map-valued cell the record text of
// a record column (value type 4), else the value and items.
Json independent_row_signature(const Json& row);
// The signatures of consecutive rows, each run of rows equal but for the
// quantity given the run's greatest quantity (summary or cell value), so that
// a linked group shown as one row with its total compares equal to
// independent rows whose displayed member carries that total.
Json independent_row_signatures(const Json& rows);
// Writes a quantity into a signature's "quantity" cell (its value when the
// cell has one, and its first item's value when it has items).
void set_signature_quantity(Json& signature, const Json& value);
// Per run of rows equal but for the quantity: {signature, draw (sorted flags)}.
Json independent_draw_distribution(const Json& rows);

// The stabilisation requests of "stabilize_specification_manual_rows", built
// from the caller's list: objectId as text, draw as a boolean, quantity as it
// is, recordColumns as a map. RequestError "rows должен содержать objectId
// каждой ручной строки." for an empty list or a request without an id.
Json stabilization_requests(const Json& rows);

}  // namespace corvane::services::specification_links
