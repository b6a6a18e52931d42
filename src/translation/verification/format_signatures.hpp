// Format signatures and line-change tolerance: a registry row's formatting
// without texts, references and counts, floats rounded, so that one object
// read before and after writing compares equal exactly when its look is unchanged.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>

namespace translation::verification {

using Plain = nlohmann::ordered_json;

// The float rounded to 8 decimals from its exact binary value, ties to even.
double _round_float(double value);
// The copy without the value, reference and count keys, every float rounded.
Plain _without_values(const Plain& value);
// `_without_values` of a map that leaves out the `skip` keys as well (of a value that is no map, `_without_values`).
Plain _without_values_except(const Plain& value, std::initializer_list<std::string_view> skip);
// Whether `_without_values(a) == _without_values(b)`, made without either copy.
bool _equal_without_values(const Plain& a, const Plain& b);
// A cell text record with each line's items replaced by runs (value-free);
// `preserve_ranges` keeps each run's text as `visible_text`.
Plain _table_text_signature(const Plain& text, bool preserve_ranges = false);
// Whether `_table_text_signature(a, preserve_ranges) == _table_text_signature(b, preserve_ranges)`, made without
// either signature.
bool _table_text_signatures_equal(const Plain& a, const Plain& b, bool preserve_ranges = false);
// The format signature of a registry row by its kind. A free text takes its
// API5 runs when `use_api5` and its signature is available, else the visible
// runs of its formatting entries.
Plain _format_signature(const Plain& item, bool use_api5 = true);
// Whether `_format_signature(before, use_api5) == _format_signature(after, use_api5)`, made without either signature.
bool _format_signatures_equal(const Plain& before, const Plain& after, bool use_api5 = true);
// Whether a free text's API5 signature was read.
bool has_api5_text(const Plain& item);

// Whether a changed line count keeps one format, for the rows of one registry
// key before and after writing.
bool _drawing_line_change_format_compatible(const Plain& before, const Plain& after);
bool _stamp_line_change_format_compatible(const Plain& before, const Plain& after);
bool _table_line_change_format_compatible(const Plain& before, const Plain& after);
// Whether two table text signatures share one line format.
bool _uniform_table_text_format(const Plain& before_text, const Plain& after_text);

}  // namespace translation::verification
