#pragma once

// DrawingTextService: changes the words of a drawing's or fragment's texts
// one literal text item at a time, after an inspection that pins every text
// by its snapshot hash and a plan that freezes the exact edits; every write
// is proved by a re-walk and undone as a whole on any failure.

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/audit.hpp"
#include "corvane/canonical_json.hpp"
#include "corvane/com/session.hpp"
#include "corvane/com/worker.hpp"
#include "corvane/services/documents/documents.hpp"

namespace corvane::services {

namespace drawing_text {

using Json = nlohmann::ordered_json;

inline constexpr std::int64_t MAX_TEXT_OBJECTS = 5000;
inline constexpr std::int64_t MAX_PATCHES = 10000;
inline constexpr std::int64_t MAX_TEXT_LENGTH = 100000;  // code points
inline constexpr std::int64_t MAX_NESTED_CELLS = 500;
inline constexpr std::int64_t PLAIN_TEXT_ITEM_TYPE = 0;
inline constexpr std::int64_t LINKED_LEADER_LINK_TYPE = 10021;

// In ascending order.
inline constexpr std::array<std::string_view, 8> SUPPORTED_CATEGORIES{
    "annotations", "building", "dimensions", "drawing_text", "leaders", "stamp", "tables", "technical_demand"};
inline constexpr std::array<std::string_view, 5> AUTO_SORTED_REQUIRED_OWNER_KINDS{"base", "cut_line", "view_pointer",
                                                                                  "leader_simple", "remote_element"};
inline constexpr std::array<std::string_view, 2> TABLE_CELL_OWNER_KINDS{"drawing_table_cell", "tolerance_table_cell"};
inline constexpr std::array<std::string_view, 2> VALID_NOT_REQUIRED_OWNER_KINDS{"stamp_cell", "technical_demand"};
// Stamp cells read by id even when the stamp's enumeration misses them.
inline constexpr std::array<std::int64_t, 11> TRANSLATABLE_DRAWING_STAMP_CELL_IDS{1,   2,   3,   5,   9,  40,
                                                                                  110, 111, 112, 114, 115};

// ---- pure functions of plain snapshots ---------------------------------------
// A text structure snapshot without its display strings (rendered text, line
// and item texts); the precision of a linked-leader link is dropped too.
Json format_only_snapshot(const Json& snapshot);
// Whether the format-only projections of two snapshots have the same canonical
// text (so the same hash), compared in place without building either.
bool format_only_equal(const Json& a, const Json& b);
// A text structure snapshot whose persistent-id links lose their session-local reference.
Json durable_text_snapshot(const Json& snapshot);
using ItemKey = std::pair<std::int64_t, std::int64_t>;  // (line index, item index)
using ItemTextMap = std::map<ItemKey, std::string>;
ItemTextMap item_text_map(const Json& snapshot);
// The name of a text field across calls: by the owner's persistent id when it
// has one, else the positional locator with the field appended.
std::string stable_text_locator(const std::string& locator, const std::string& owner_kind, const std::string& field,
                                const Json& view_number, const Json& sheet_index, const Json& cell_id,
                                const Json& owner_id);

// Line endings unified, every run of whitespace one blank, the ends trimmed.
std::string whitespace_key(std::string_view text);
// The scalar differences of two values from `path`, at most `limit`, depth first.
Json scalar_differences(const Json& expected, const Json& actual, const std::string& path, std::size_t limit);

// ---- caller's side checks (ArgumentError with the Russian text) ---------------
// The categories of an inspection: null gives all eight.
std::vector<std::string> categories(const Json& value);
// Typed text requests normalised to snake_case, lower-cased hashes; a bad
// request or patch is a RequestError naming its key path.
Json replacement_requests(const Json& replacements);

// ---- write proofs --------------------------------------------------------------
// The readback of one written text: format-only hash unchanged
// ("drawing_text_format_changed"), item texts exactly the planned ones
// ("drawing_text_apply_verification_failed").
void verify_patch_result(const Json& before, const Json& after, const Json& patches, const std::string& locator);

// A leader designation linked by a serialized hypertext is written as one
// whole string that keeps the serialized rest: the target string, or nullopt
// when the text is not such a designation. RuntimeError when it is one but the
// patch is not one exact literal prefix.
std::optional<std::string> linked_leader_raw_target(const std::string& owner_kind, const std::string& field,
                                                    const Json& before, const Json& patches);

// A document's saved file as one operation read it: the path and its SHA-256, null when it has none.
struct DocumentFile {
  std::string path;
  Json sha256 = nullptr;
};

struct TextSlot;
// The slots of one walk by their stable locators, which the slots themselves hold: valid while the walk's slots are.
using SlotsByLocator = std::map<std::string_view, const TextSlot*, std::less<>>;

// The owners whose texts an inspection reads: its other slots are walked but
// neither read nor answered. A stamp cell is named by (sheet index, cell id),
// the technical demand always stays, any other slot by its owner's reference
// (a slot without one counts as reference 0).
struct OwnerFilter {
  std::set<std::int64_t> owner_references;
  std::set<std::pair<std::int64_t, std::int64_t>> stamp_cells;
  bool keeps(const TextSlot& slot) const;
};
// {"ownerReferences": [integer...], "stampCells": [[sheet index, cell id]...]}, both optional;
// ArgumentError naming the key for anything else.
OwnerFilter owner_filter(const Json& value);

// What a stored snapshot keeps of a text's payload: what a validation compares, and the hashes that a later read of
// identical content takes. A hash left empty is computed when a read of identical content first needs it.
struct StoredText {
  std::string stable_locator;
  std::string owner_kind;
  Json cell_format;
  Json text;
  std::string snapshot_hash = {};
  std::string format_hash = {};
};

struct PreparedReplacement;
struct WriteLog;
struct LiveItem;
using LiveItems = std::map<ItemKey, LiveItem>;

}  // namespace drawing_text

// The typed drawing-text service. Operations are blocking calls from any
// thread but the COM worker; `_core` steps are worker-side. The references,
// snapshots and plans live until `release_core`.
class DrawingTextService {
 public:
  using Json = nlohmann::ordered_json;

  DrawingTextService(com::KompasSession& session, com::KompasWorker& worker, OperationJournal& journal,
                     DocumentService& documents)
      : session_(session), worker_(worker), journal_(journal), documents_(documents) {}
  DrawingTextService(const DrawingTextService&) = delete;
  DrawingTextService& operator=(const DrawingTextService&) = delete;

  // "inspect_drawing_text_objects".
  // `owners`, when given, narrows the answer to the texts of those owners.
  Json inspect(std::string_view document_scope = "owned", const Json& categories = nullptr,
               const Json& max_objects = 1000, std::optional<drawing_text::OwnerFilter> owners = std::nullopt);
  // "plan_drawing_text_replacements".
  Json plan(const Json& replacements);
  // "apply_drawing_text_replacement_plan".
  Json apply(const Json& plan_id);
  // "validate_drawing_text_snapshot" (in-process only): every difference
  // between the stored snapshot and the document's text fields now.
  Json validate(const Json& snapshot_id, std::string_view document_scope = "owned",
                const Json& expected_file_sha256 = nullptr, bool allow_technical_whitespace_reflow = false,
                const Json& max_differences = 200);
  // "redraw_drawing" (in-process only): RedrawDocument(4) for the dimensions,
  // then RedrawDocument(0) for the whole drawing; never saves.
  Json redraw(bool dimensions = true, bool full = true);
  // Forgets every reference, snapshot and plan. Worker side.
  void release_core();

  // ---- worker side ---------------------------------------------------------
  struct Catalogue;
  Catalogue collect_slots_core(const ::com::Dispatch& document, const std::vector<std::string>& categories,
                               std::int64_t max_objects);
  // `read_only`, when given, keeps the document's ReadOnly for the slots of
  // one operation: read with the first of them, not once per slot.
  // `live`, when given, gains the live items of the slot's text as this read found them.
  Json slot_payload(const drawing_text::TextSlot& slot, const ::com::Dispatch& document,
                    std::string_view document_scope, std::optional<Json>* read_only = nullptr,
                    drawing_text::LiveItems* live = nullptr);
  // The payload of a slot whose text `snapshot` was read already in this operation.
  Json slot_payload_of(const drawing_text::TextSlot& slot, Json snapshot, const ::com::Dispatch& document,
                       std::string_view document_scope, std::optional<Json>* read_only = nullptr);
  // `file`, when given, is the saved file as the operation read it already.
  Json inspect_core(const ::com::Dispatch& document, const std::string& scope,
                    const std::vector<std::string>& categories, std::int64_t max_objects,
                    const drawing_text::DocumentFile* file = nullptr,
                    const drawing_text::OwnerFilter* owners = nullptr);
  Json plan_core(const ::com::Dispatch& document, const Json& requests);
  Json apply_core(const ::com::Dispatch& document, const std::string& plan_id);
  Json validate_core(const ::com::Dispatch& document, const std::string& snapshot_id, const std::string& scope,
                     const Json& expected_file_sha256, bool reflow, std::int64_t max_differences);
  // Problems found when the texts of a rolled-back apply are read again.
  Json rollback_verification_errors(const ::com::Dispatch& document,
                                    const std::vector<drawing_text::PreparedReplacement>& prepared);

  std::size_t reference_count() const { return refs_.size(); }
  std::size_t snapshot_count() const { return snapshots_.size(); }
  std::size_t plan_count() const { return plans_.size(); }

 private:
  struct RefEntry {
    std::string document_id;
    std::string stable_locator;
    std::string snapshot_hash;
    std::optional<std::string> invalid_reason = std::nullopt;
  };
  struct SnapshotEntry {
    std::string snapshot_id;
    Json document_type;
    std::string source_path;
    Json source_sha256;
    std::vector<std::string> categories;
    std::vector<drawing_text::StoredText> objects;
  };
  // What an apply needs of a planned replacement; the plan's answer carries the rest.
  struct PlannedReplacement {
    std::string stable_locator;
    std::string expected_snapshot_hash;
    Json patches;
  };
  struct PlanEntry {
    std::string plan_id;
    std::string document_id;
    std::string document_path;
    std::string document_sha256;
    bool changed_before = false;
    std::vector<PlannedReplacement> replacements;
    bool consumed = false;
  };

  // (stable locator, line index, item index) already named by a plan.
  using PlannedItems = std::set<std::tuple<std::string, std::int64_t, std::int64_t>>;
  // One typed request resolved against the live texts: the plan's replacement.
  // `read_only` is the document's ReadOnly, read with the first request of the plan.
  Json plan_request_core(const ::com::Dispatch& document, const Json& request, const std::string& lease,
                         const drawing_text::SlotsByLocator& located, PlannedItems& named,
                         std::optional<Json>& read_only);
  std::string store_snapshot(const ::com::Dispatch& document, const std::vector<std::string>& categories,
                             std::vector<drawing_text::StoredText> objects,
                             const drawing_text::DocumentFile* file = nullptr);
  void invalidate_document_refs(const std::string& document_id);
  drawing_text::StoredText* stored_payload(const drawing_text::TextSlot& slot) const;
  // The write phase, then its proof; any failure is rolled back newest first. `changed_before` is the
  // document's Changed as the apply's expected-state check read it, with nothing written since.
  Json write_plan_core(const ::com::Dispatch& document, PlanEntry& plan,
                       std::vector<drawing_text::PreparedReplacement>& prepared, Json diagnostics, bool changed_before);
  // Item writes, one Update per distinct owner, linked leaders as whole strings: the owner Update results.
  Json write_core(const ::com::Dispatch& document, std::vector<drawing_text::PreparedReplacement>& prepared,
                  drawing_text::WriteLog& log);
  // The readback of every written text in the walk after the write: the result entries.
  // `read` gains each text read, by its slot in `after`, for the payloads built from the same walk.
  Json verify_core(const std::vector<drawing_text::PreparedReplacement>& prepared, const Catalogue& after,
                   std::map<const drawing_text::TextSlot*, Json>& read);
  // Restores what `log` wrote and rethrows `original`, or fails with "drawing_text_rollback_failed".
  [[noreturn]] void rollback_core(const ::com::Dispatch& document,
                                  const std::vector<drawing_text::PreparedReplacement>& prepared,
                                  const drawing_text::WriteLog& log, const std::exception_ptr& original);

  com::KompasSession& session_;
  com::KompasWorker& worker_;
  OperationJournal& journal_;
  DocumentService& documents_;
  std::map<std::string, RefEntry> refs_;
  std::map<std::string, SnapshotEntry> snapshots_;
  // The newest stored payload of each locator, inside `snapshots_`: a text read again with the same content and
  // cell format takes its hashes.
  std::map<std::string, drawing_text::StoredText*, std::less<>> stored_payloads_;
  std::map<std::string, PlanEntry> plans_;
};

}  // namespace corvane::services
