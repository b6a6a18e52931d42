#pragma once

// The manual specification copy's projections and text rules: what two
// manual specification snapshots must share for a copy to count as faithful.
// Pure functions; translation calls the projections directly.

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/errors.hpp"
#include "platform/com/dispatch.hpp"

namespace corvane::services {
class SpecificationService;
namespace specification_model {
struct DisplayReads;
}
}  // namespace corvane::services

namespace corvane::services::specification_copy {

using Json = nlohmann::ordered_json;

// Members of a row, of the description's SpecificationTuning and of a tuning
// section, read and written by name in these orders.
inline constexpr std::array<const char*, 7> ROW_PROPERTIES{"Subsection",       "AdditionalSection", "AdditionalBlock",
                                                           "NestedSection",    "NestedBlock",       "FirstOnSheet",
                                                           "IncrementPosition"};
inline constexpr std::array<const char*, 20> TUNING_PROPERTIES{"BlockOnNewPage",
                                                               "DisableAdditionalBlockEmptyStrings",
                                                               "DisableEmptyBlockString",
                                                               "DisableEmptyString",
                                                               "DisableNestingBlockEmptyStrings",
                                                               "DrawBottomUp",
                                                               "InitialPosition",
                                                               "InsertDash",
                                                               "InsertNull",
                                                               "PositionUp",
                                                               "ShowAdditionalBlockName",
                                                               "ShowEmbodimentWithoutVariables",
                                                               "ShowInfoByObjects",
                                                               "ShowListCountIsSameFormat",
                                                               "ShowNestingBlockName",
                                                               "ShowPerformanceBlockName",
                                                               "ShowPerformanceFull",
                                                               "ShowSectionName",
                                                               "SupportPerformance",
                                                               "UseAdditionalBlocks"};
inline constexpr std::array<const char*, 9> SECTION_PROPERTIES{
    "FirstOnSheet", "IndependentPosition", "Mark", "MarkOn", "PutPosition", "ReserveStringCount", "ShowDocumentCode",
    "SubsectionOn", "UseAdditionalBlocks"};

inline constexpr int FORMAT_COLUMN_TYPE = 1;
inline constexpr int NOTE_COLUMN_TYPE = 7;
inline constexpr const char* FORMAT_FOOTNOTE = "@100~)";

// Refuses (RequestError) a snapshot whose written parts are malformed: a
// member name the capture does not read, an integer beyond 32 bits, a list or
// map of the wrong kind, a line layout entry without its keys.
void check_populate_snapshot(const Json& snapshot);

// A row id as text: a text as it is, any other value (a caller's number) as its JSON form.
std::string id_text(const Json& value);

// A back-end error "specification_manual_{code}".
CorvaneError manual_error(const std::string& code, const std::string& message);

// (type, type_number, block) of a manual column record.
std::tuple<std::int64_t, std::int64_t, std::int64_t> column_key(const Json& column);
// The key as messages show it: "(5, 1, 0)".
std::string column_key_text(const Json& column);
// The column name of a type, "type_{n}" for any other.
std::string column_name(std::int64_t type);
// `text` when the cell has it, else `display_text`, else "".
std::string cell_display_text(const Json& cell);

// "@/" and CR LF read as line feeds.
std::string normalized_api_text(const std::string& value);
// The text of a cell's one visible literal item with key 0, or nullopt.
std::optional<std::string> literal_stored_item_text(const Json& cell);
// Whether `display` holds a line feed and each of its line feeds stands for
// nothing or for one blank of `stored`, every other character matching.
bool display_only_line_breaks_match(const std::string& display, const std::string& stored);

// The projections: rows without ids, stamp texts and stamp layouts per sheet.
Json table_content(const Json& snapshot);
Json stamp_content(const Json& snapshot);
Json stamp_layout(const Json& snapshot);
// "specification_manual_readback" at the first projection that differs.
void verify(const Json& expected, const Json& actual);
// The rows in creation order: each run of comments of one parent reversed.
Json creation_rows(const Json& snapshot);

// The members of a collection that must be readable: absent or null is empty,
// one that exists but cannot be enumerated is "specification_manual_collection",
// since a copy must never be verified with rows missing.
std::vector<::com::Dispatch> strict_sequence(const ::com::Variant& collection, const std::string& what);

// Reads a specification into a manual specification snapshot, every displayed
// cell cross-checked against API5's stored text, and writes one into a new
// specification. Worker side.
class ManualSpecificationCopy {
 public:
  explicit ManualSpecificationCopy(SpecificationService& service) : service(service) {}
  // With `known`, what an inspection of `document` just read (nothing written
  // since) is taken from there instead of being read again.
  Json capture(const ::com::Dispatch& document, const specification_model::DisplayReads* known = nullptr);
  // Writes a snapshot into `document`, a new, empty specification created in
  // the snapshot's style, then proves it by a new capture: that capture with
  // `stamp_update_results`. Undoes nothing on failure.
  Json populate(const ::com::Dispatch& document, Json snapshot);

  SpecificationService& service;
};

}  // namespace corvane::services::specification_copy
