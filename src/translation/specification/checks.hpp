// The pure checks of the specification writer: KOMPAS text commands, the split
// of a translated display column over its items, the stored text KOMPAS gives a
// format column linked to a note, the resolution of a translation item in a
// snapshot, the independence check and the difference message of a failed
// comparison. Nothing here calls KOMPAS. The dictionary is read by the
// registry's one reader (translation/registry/dictionary_reader.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace translation {

using SpecificationJson = nlohmann::ordered_json;

// A KOMPAS text command, matched case-insensitively: a special symbol "@N~",
// a "$(...)$" block, any "$d...$" block, or the invisible line command "$|".
// (The drawing plan keeps its own, narrower "$dIT...$" form.)
inline constexpr std::string_view KOMPAS_COMMAND = "@\\d+~|\\$\\([^$\\r\\n]*\\)\\$|\\$d[^$\\r\\n]*\\$|\\$\\|";

// The KOMPAS_COMMAND matches of a text, in order, not overlapping.
std::vector<std::string> command_list(std::string_view text);

// The source and target value of one changed column item.
struct ColumnItemChange {
  std::string source;
  std::string target;
  friend bool operator==(const ColumnItemChange&, const ColumnItemChange&) = default;
};

// Splits `translation` of a display column (a snapshot column with
// `display_text` and `items`) over its visible string items holding a
// Cyrillic letter, keeping the text between them literally. Returns the
// changed items by their `index`; empty when the translation equals the
// source. Raises corvane::ArgumentError (a Russian reason) to refuse, after
// which the writer writes the whole column instead.
std::map<std::int64_t, ColumnItemChange> split_display_column(const SpecificationJson& column,
                                                              const std::string& source_text,
                                                              const std::string& translation);

// The format column's name and the stored text KOMPAS gives it once the
// linked note is written.
struct FormatStoragePrediction {
  std::string format_column;
  std::string stored_text;
  friend bool operator==(const FormatStoragePrediction&, const FormatStoragePrediction&) = default;
};

// For a note column whose format column is shown as the footnote marker
// "@100~)": the format column's stored text after writing `translation`.
// Nothing when the pair is not such a linked pair. Raises corvane::RuntimeError
// (the document fails) when the translation drops the marker or the formats.
std::optional<FormatStoragePrediction> predict_linked_format_storage(const SpecificationJson& columns,
                                                                     const std::string& note_column,
                                                                     const std::string& source_text,
                                                                     const std::string& translation);

// The object a row or structural translation item addresses, and its index in
// the item's `snapshot_collection`. corvane::RuntimeError when the collection
// is missing or the object is not found exactly once.
struct ResolvedSpecificationObject {
  std::size_t index = 0;
  SpecificationJson object;
};
ResolvedSpecificationObject resolve_specification_object(const SpecificationJson& snapshot,
                                                         const SpecificationJson& item);

// The available stamp cell a stamp translation item addresses, with the
// positions of its sheet in `stamp.sheets` and of the cell in that sheet's
// `cells`. corvane::RuntimeError when there is none.
struct ResolvedStampCell {
  std::size_t sheet_position = 0;
  std::size_t cell_position = 0;
  SpecificationJson cell;
};
ResolvedStampCell resolve_specification_stamp_cell(const SpecificationJson& snapshot, const SpecificationJson& item);

// corvane::RuntimeError when an object is still linked to the model or
// transmits an attached document, or the document transmits an attachment.
void check_specification_independence(const SpecificationJson& snapshot);
// The same judgement already made: `linked` is what the reading's snapshot shows.
void check_specification_independence(bool linked);

// The first place where two plain values differ, as
// "{path}: ожидалось {expected}, прочитано {actual}" (paths from "$", ".keys"
// and ".length" for differing key sets and lengths), cut to 1,000 code
// points; "различие не локализовано" when none is found.
std::string difference_message(const SpecificationJson& expected, const SpecificationJson& actual);

}  // namespace translation
