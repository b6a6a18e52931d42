// How each planned change is written so that only literal text changes: typed
// text requests, deferred direct writes, linked captions, accepted stamps, or a
// skip with its reason.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "translation/drawing_plan/dictionary_plan.hpp"

namespace translation::drawing_plan {

inline constexpr std::array<std::string_view, 7> TYPED_TEXT_REPLACEMENT_KINDS{
    "leader_text",     "table_title",      "drawing_text",        "dimension_text",
    "stamp_cell_text", "technical_demand", "drawing_text_literal"};
// The categories of the typed inspection the drawing runner may ask for, in its order.
inline constexpr std::array<std::string_view, 6> TYPED_INSPECTION_CATEGORIES{
    "drawing_text", "dimensions", "leaders", "tables", "technical_demand", "stamp"};
inline constexpr std::int64_t MATERIAL_STAMP_CELL_ID = 3;
inline constexpr std::string_view MATERIAL_D_WRAPPER =
    "^(?<prefix>[^$@\\r\\n]*)\\$d(?<upper>[^;$@\\r\\n]+);(?<lower>[^$@\\r\\n]+)\\$$";

inline constexpr std::string_view NOT_WRITABLE_REASON = "typed-объект нельзя безопасно изменить";
inline constexpr std::string_view LINE_COUNT_REASON = "перевод меняет число строк IText; объект оставлен без изменения";

struct TypedTextRequestBuild {
  Plain requests = Plain::array();                     // each {textRef, expectedSnapshotHash, patches}
  std::vector<std::pair<Plain, std::string>> skipped;  // (replacement, reason)
  Plain deferred_recreations = Plain::array();
  Plain deferred_literal_replacements = Plain::array();
  Plain deferred_structural_patches = Plain::array();
  Plain deferred_linked_replacements = Plain::array();
};

// Case-folded, with everything but a-z and 0-9 removed ("text_on_shelf" equals "TextOnShelf").
std::string _canonical_field(std::string_view text);
// The keys that tie a replacement, its expected change and its stamp replacement together.
Plain _typed_replacement_key(const Plain& replacement);
Plain _expected_change_key(const Plain& change);
Plain _stamp_replacement_key(const Plain& stamp_replacement);
// An item's `font` map as canonical JSON, "{}" without one.
std::string _literal_font_signature(const Plain& item);

// The plan's stamp replacements in the typed form.
Plain _typed_stamp_replacements(const Plain& stamp_replacements);

// What the typed inspection must read for the build over `replacements`: the
// categories whose objects the build can match to one of them, in the
// inspection's order (empty when none needs an object), and the owners it can
// match ({"ownerReferences": [...], "stampCells": [[sheet index, cell id]...]}).
struct TypedInspectionScope {
  std::vector<std::string> categories;
  Plain owners = Plain::object();
};
TypedInspectionScope _typed_inspection_scope(const Plain& replacements);

// The build over the plan's text replacements followed by its typed stamp
// replacements, against the typed snapshot's drawing text objects.
// RuntimeError when the snapshot contradicts the plan; refusals become `skipped`.
TypedTextRequestBuild build_typed_text_requests(const Plain& replacements, const Plain& objects);

// The plan without the skipped replacements, each reported as an unapplied text with an empty locator.
Tb2DictionaryPlan _drop_skipped_typed_replacements(Tb2DictionaryPlan plan,
                                                   const std::vector<std::pair<Plain, std::string>>& skipped);

}  // namespace translation::drawing_plan
