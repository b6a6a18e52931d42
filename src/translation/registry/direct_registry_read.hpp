// The direct COM registry read: the closed drawing opened a second time,
// read-only and invisible, over a COM connection of its own on the calling
// thread, for what the gateway reads do not show (table grids, nested cell
// texts, references after reopening, API5 fonts, text styles).
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/com/com_runtime.hpp"
#include "platform/com/dispatch.hpp"
#include "platform/com/variant.hpp"

namespace translation::registry {

using Plain = nlohmann::ordered_json;

// The direct COM inspection of the closed drawing at `path`; amends the rows
// of `registry` in place (also those amended before a failure). KOMPAS's
// documents and active document are as they were found when it returns or fails.
Plain _direct_com_details(const std::filesystem::path& path, Plain& registry,
                          ::com::ComRuntime& runtime = ::com::default_runtime());

// The API5 per-item font of one text object by its reference.
Plain _api5_text_signature(const ::com::Dispatch& doc2d, const ::com::Dispatch& api5, std::int64_t reference);
// The API5 parameters of one text style.
Plain _api5_text_style_signature(const ::com::Dispatch& doc2d, const ::com::Dispatch& api5, std::int64_t style_id);
// The direct text payload of one IText. `first_line_type`, when given, is the
// TextLineType of the text's first line as this read found it already.
Plain _api7_text_payload(const ::com::Dispatch& text, const std::optional<::com::Variant>& first_line_type = {});
// The nested IText of a cell text that is one nested block, else a null handle.
// `first_line_type`, when given, gains the TextLineType of the text's one line
// when it was read.
::com::Dispatch _nested_table_text(const ::com::Dispatch& text,
                                   std::optional<::com::Variant>* first_line_type = nullptr);
// The grid of a table (rows, columns, heights, widths, positions) without identity and cells.
Plain _table_structure(const ::com::Dispatch& table);
// A property's plain value, or {error} when it cannot be read.
Plain _safe_property(const ::com::Dispatch& object, const std::string& name);

}  // namespace translation::registry
