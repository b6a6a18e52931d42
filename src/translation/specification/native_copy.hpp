// The native-copy route of the specification module: proves that KOMPAS's own
// copy of a specification (a SaveAs of the source) holds the source's user
// content, and writes back the values KOMPAS rewrote in it. No run of the
// program takes this route; the writer builds its copy by hand instead.
//
// The pure steps (user content, rebinding object ids, planning the restoring
// writes) call nothing; `restore_rewritten_values` sends one gateway batch and
// `restore_native_copy` runs the save, reopen and proof loop.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "translation/specification/checks.hpp"

namespace gateway {
class KompasGateway;
}

namespace translation {

// The fields of an object that its user set and a copy must keep.
inline constexpr std::array<std::string_view, 11> USER_OBJECT_FIELDS = {
    "object_type",  "section_number", "subsection_number", "additional_section", "additional_block",  "nested_section",
    "nested_block", "draw_position",  "performance",       "first_on_sheet",     "increment_position"};

// One object's user content: its USER_OBJECT_FIELDS and `columns`, its
// non-empty columns by name (sorted); a record column (value type 4) as
// {display_text}, any other as {value, items: [{index, value, value_type,
// visible, key}]}.
SpecificationJson user_object_content(const SpecificationJson& object);

// A snapshot's user content: `rows` and `structural_objects` (each object's
// user content) and `row_draw_distribution`. Neighbouring rows equal but for
// their "quantity" column form a run: every row of a run shows, as
// `quantity`, the largest of the run's summary quantities and numeric
// quantity values (an integer when whole; null when there is none), and the
// run's draw flags, sorted, are one group of `row_draw_distribution`. A
// quantity column whose value is no number stays among the row's columns.
SpecificationJson user_specification_content(const SpecificationJson& snapshot);

// The content a native copy must keep: the user content with
// `description_index`, `layout_name`, `style_id`, `sections` and `stamp` of
// the stable snapshot.
SpecificationJson native_copy_content(const SpecificationJson& snapshot);

// A copy of `source` whose objects carry the `object_id` of the live copy's
// object at the same place of the same collection. corvane::RuntimeError
// "Нельзя сопоставить object_id штатной копии: ..." when a collection's
// object count differs, an object is not a map, or a live id is empty.
SpecificationJson rebind_object_ids(const SpecificationJson& source, const SpecificationJson& live);

// The operations of one "update_specification_objects" batch that write the
// source's values back into the live copy: per object that differs, its
// differing item values, plain values and record display texts and, with
// `draw_flags`, the draw flag of an object of type 1, each with the live values
// as its expected state. Nothing (no value) when the two cannot be paired
// safely; an empty list when nothing differs.
std::optional<SpecificationJson> plan_value_restoration(const SpecificationJson& source, const SpecificationJson& live,
                                                        bool draw_flags);

// Sends the planned batch for the owned document `document_id`; false when
// nothing was sent (nothing to write, or no safe pairing).
bool restore_rewritten_values(gateway::KompasGateway& gateway, const std::string& document_id,
                              const SpecificationJson& source, const SpecificationJson& live, bool draw_flags);

// How the restore loop ended.
struct NativeCopyRestoration {
  bool stable = false;      // the copy's content equals the source's, after the link checks
  int passes = 0;           // the passes that wrote values, saved and reread the copy
  std::string document_id;  // the document now held (the copy as last opened for writing)
  SpecificationJson live;   // its last snapshot
};

// The restore loop over the native copy `working_path`, held for writing as
// `document_id` with snapshot `live`: at most two passes, each writing the
// rewritten values (without draw flags, then with them when that writes
// nothing), saving, closing, reopening the copy for writing and reading it
// again with the independence and direct 3D link checks. Stable as soon as the
// native-copy content equals the source's (also before the first pass);
// unstable when a pass has nothing to write or two passes did not reach it.
// A failure raises and closes the document held, discarding its changes.
NativeCopyRestoration restore_native_copy(gateway::KompasGateway& gateway, const std::filesystem::path& working_path,
                                          const std::string& document_id, const SpecificationJson& source,
                                          const SpecificationJson& live);

}  // namespace translation
