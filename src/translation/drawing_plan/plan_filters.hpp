// What the dictionary plan cannot see in the items alone (nested table
// blocks), what it cannot write without damage (mixed formats, command table
// cells), and the table geometry by which the direct writer finds each table again.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "translation/drawing_plan/dictionary_plan.hpp"

namespace translation::drawing_plan {

// A project document designation; a nested cell holding only one is never translated.
inline constexpr std::string_view TB2_DESIGNATION = "^ЖУ-[\\d.]+(?:\\s+ТБ2)?$";

inline constexpr std::string_view NESTED_TEXT_LINE_COUNT_MISMATCH = "nested_text_line_count_mismatch";
inline constexpr std::string_view MIXED_TEXT_FORMATTING = "whole_write_would_change_mixed_text_formatting";
inline constexpr std::string_view COMMAND_TABLE_CELL = "command_table_cell_update_not_supported";
inline constexpr std::string_view COMPLEX_TABLE_CELL = "complex_table_cell_update_not_supported";

// The table cells whose text is one nested block, planned from the before snapshot's registry rows.
Tb2DictionaryPlan build_tb2_nested_dictionary_plan(const Plain& rows, const Dictionary& dictionary);
Tb2DictionaryPlan build_tb2_nested_dictionary_plan(const Plain& rows, const detail::PlanDictionary& dictionary);

// The primary plan with the nested plan's decision for every cell the nested plan covers.
Tb2DictionaryPlan _merge_dictionary_plans(Tb2DictionaryPlan primary, const Tb2DictionaryPlan& nested);

// Whole-text drawing-text writes that would collapse mixed formatting moved to the unapplied texts.
Tb2DictionaryPlan _filter_mixed_format_drawing_texts(Tb2DictionaryPlan plan, const Plain& rows);

// Table-cell writes whose special symbols or components a component-wise write cannot keep, moved likewise.
Tb2DictionaryPlan _filter_command_table_cells(Tb2DictionaryPlan plan, const Plain& rows);

// Each replacement with its table's `tableGeometry` from the one matching
// registry row; RuntimeError "Не подтверждён адрес таблицы: ..." otherwise.
Plain _address_table_replacements(const Plain& replacements, const Plain& registry_rows);

}  // namespace translation::drawing_plan
