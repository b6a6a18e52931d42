// DrawingTextService: inspect under the read-only guard, plan, and apply
// with verification and rollback.
#include <QUuid>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <set>
#include <span>

#include "corvane/errors.hpp"
#include "corvane/file_digest.hpp"
#include "corvane/services/drawing_content/drawing_content_values.hpp"
#include "corvane/services/drawing_text/internal.hpp"
#include "corvane/services/service_frame.hpp"
#include "corvane/text.hpp"

namespace corvane::services {

using ::com::Dispatch;
using ::com::Variant;
using namespace drawing_text;
using drawing::object_with_room;
using drawing::put;

namespace {

bool among(std::string_view value, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

}  // namespace

// Id128 prints the UUID as 32 hex digits without braces or dashes, so "dts_" yields an id of 36
// characters.
std::string drawing_text::fresh_id(const std::string& prefix) {
  return prefix + QUuid::createUuid().toString(QUuid::Id128).toStdString();
}

// Type 3 is tested first so that it gets its own error with a way round it; otherwise it would
// fall under the general refusal below. Code after this call can count on type 1 or 2.
void drawing_text::require_drawing_document(const Dispatch& document) {
  auto type = safe_int(document, "DocumentType");
  if (type == 3)
    throw CorvaneError("specification_structured_text_unsupported_v21",
                       "Нативный SPW structured-text writer не подтверждён для v21. Используйте task-owned "
                       "decompose_specification_to_fragment, затем этот API на FRW.");
  if (type != 1 && type != 2)
    throw CorvaneError("drawing_document_required", "Структурный текст поддерживается только для CDW/FRW.");
}

namespace {

// The content is constant and does not depend on the open document, so each inspection answer
// carries the same block.
Json compatibility_payload() {
  return Json{
      {"target", "KOMPAS-3D v21 x64"},
      {"confirmed_interfaces",
       {"IText", "ITextLine", "ITextItem", "ITextFont", "ITabulators", "IHypertextReferenceParam", "IDrawingObject1.Id",
        "IDimensionText", "IDrawingTable/ITable/ITableCell/ICellFormat", "IStamp", "ITechnicalDemand", "IRoughParams",
        "IToleranceParam"}},
      {"unsupported_fail_closed",
       {"IText.Str mutation", "ITextLine.Str mutation", "IText.Replace/ReplaceStr/Assign/Clear",
        "hypertext mutation or recreation", "special-symbol mutation or recreation", "AutoSorted disable/restore",
        "read-only table-cell toggle/restore", "native SPW structured-text mutation", "nested TextLineData mutation"}},
      {"spw_route", "task-owned SPW -> decompose_specification_to_fragment -> FRW structured text"}};
}

}  // namespace

// ---- drawing text object --------------------------------------------------------

Json DrawingTextService::slot_payload(const TextSlot& slot, const Dispatch& document, std::string_view document_scope,
                                      std::optional<Json>* read_only, LiveItems* live) {
  // Takes the snapshot first and passes it on by value; `live` goes only to text_snapshot and
  // plays no part in the hashes or blockers.
  return slot_payload_of(slot, text_snapshot(slot.raw_text, 0, live), document, document_scope, read_only);
}

// The cell format is hashed along with the text, so a change to the format alone also gives a
// different snapshot hash.
std::string drawing_text::text_hash(const Json& cell_format, const Json& text) {
  return canonical_object_hash({{"text", text}, {"cell_format", cell_format}});
}

// Stricter than `==`, because a match lets stored hashes be reused: the JSON types must agree at
// every level, so the integer 1 and the float 1.0 differ although `==` calls them equal.
bool drawing_text::identical(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // The sizes were compared just above, so `y` cannot run past the end while `x` is still
      // valid. Keys are matched position by position, not looked up.
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (x.key() != y.key() || !identical(x.value(), y.value())) return false;
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!identical(a[i], b[i])) return false;
      return true;
    }
    case Json::value_t::number_float:
      // Comparing the bits separates 0.0 from -0.0 and lets a NaN match a NaN with the same bits;
      // `==` would do the opposite in both cases.
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default: return a == b;
  }
}

namespace {

// The stored payload when its text and cell format are identical to these.
StoredText* same_as_stored(StoredText* stored, const Json& text, const Json& cell_format) {
  // Null means "compute the hashes afresh", whether nothing was stored or the content has changed
  // since.
  if (!stored || !identical(stored->cell_format, cell_format) || !identical(stored->text, text)) return nullptr;
  return stored;
}

// The payload of a slot as its read found it, the keys in the order of the answer: `text` before the hashes.
Json payload_of(const TextSlot& slot, SlotRead read) {
  // `read` is taken by value and emptied on the way, so callers must finish everything that needs
  // its text or hashes before this call.
  Json out = object_with_room(21);  // one more for the caller's text_ref
  put(out, "stable_locator", slot.stable_locator);
  put(out, "owner_kind", slot.owner_kind);
  put(out, "field", slot.field);
  put(out, "view_index", slot.view_index);
  put(out, "view_number", slot.view_number);
  put(out, "owner_index", slot.owner_index);
  put(out, "owner_id", slot.owner_id);
  put(out, "owner_reference", slot.owner_reference);
  put(out, "drawing_object_type", slot.drawing_object_type);
  put(out, "sheet_index", slot.sheet_index);
  put(out, "cell_id", slot.cell_id);
  put(out, "auto_sorted", slot.auto_sorted);
  put(out, "valid", slot.valid);
  put(out, "cell_read_only", slot.cell_read_only);
  put(out, "cell_format", slot.cell_format);
  // Asked before the next line moves the blockers out of `read`, while the object is still
  // complete.
  put(out, "writable", read.writable());
  put(out, "write_blockers", std::move(read.write_blockers));
  put(out, "text", std::move(read.text));
  put(out, "snapshot_hash", std::move(read.snapshot_hash));
  put(out, "format_hash", std::move(read.format_hash));
  return out;
}

}  // namespace

// Collects every reason against writing instead of stopping at the first, so the caller sees them
// all at once. `hash` asks for the snapshot hash; `format` only allows the format hash to be
// computed in the same walk, and a caller that needs it for certain calls format_hash_of
// afterwards.
SlotRead drawing_text::read_slot(const TextSlot& slot, Json snapshot, const Dispatch& document,
                                 std::string_view document_scope, std::optional<Json>* read_only, StoredText* stored,
                                 bool hash, bool format) {
  SlotRead read;
  auto& blockers = read.write_blockers;
  if (document_scope != "owned") blockers.push_back("active_readonly_scope");
  // The caller may pass one optional for many slots: the first read fills it from the document and
  // later reads reuse the value. Without one, the local `own` serves this slot alone.
  std::optional<Json> own;
  if (!read_only) read_only = &own;
  if (!*read_only) *read_only = safe_bool(document, "ReadOnly");
  if (**read_only == true) blockers.push_back("document_read_only");
  // The flag has three states. False blocks, null blocks unless the owner kind is listed as not
  // needing it, and true adds nothing.
  if (slot.valid == false)
    blockers.push_back("owner_invalid");
  else if (slot.valid.is_null() && !among(slot.owner_kind, VALID_NOT_REQUIRED_OWNER_KINDS))
    blockers.push_back("owner_valid_state_unknown");
  // An unknown sorting state blocks only dimensions and the listed kinds; for other owners null is
  // accepted.
  if (slot.auto_sorted == true)
    blockers.push_back("owner_auto_sorted");
  else if (slot.auto_sorted.is_null() &&
           (slot.owner_kind.starts_with("dimension_") || among(slot.owner_kind, AUTO_SORTED_REQUIRED_OWNER_KINDS)))
    blockers.push_back("owner_auto_sorted_state_unknown");
  // A null state matters only for table cells, so other owners are not blocked for lacking this
  // property.
  if (slot.cell_read_only == true)
    blockers.push_back("table_cell_read_only");
  else if (slot.cell_read_only.is_null() && among(slot.owner_kind, TABLE_CELL_OWNER_KINDS))
    blockers.push_back("table_cell_read_only_state_unknown");
  bool updatable = false;
  // The owner is only asked whether it has Update; the method is not called. A null owner stops at
  // the first operand and ends up with the same blocker.
  try {
    updatable = slot.owner && slot.owner.is_method("Update");
  } catch (const std::exception&) {
    updatable = false;  // an owner that cannot say cannot be trusted to commit
  }
  if (!updatable) blockers.push_back("owner_update_unavailable");
  if (!snapshot["error"].is_null()) blockers.push_back("structured_text_read_error");
  // Patches may target only plain items, so a text without a single one offers nothing to replace
  // and is reported as not writable.
  bool literal = false;
  for (const auto& line : snapshot["lines"])
    for (const auto& item : line.at("items"))
      if (item.at("item_type") == PLAIN_TEXT_ITEM_TYPE) literal = true;
  if (!literal) blockers.push_back("no_literal_items");
  if (hash) {
    read.same = same_as_stored(stored, snapshot, slot.cell_format);
    // A stored payload can match and still lack its format hash, so a match alone does not show
    // that the hash is known.
    const bool format_known = read.same && !read.same->format_hash.empty();
    if (read.same && !read.same->snapshot_hash.empty()) {
      // Only the snapshot hash is taken here; format_hash_of fetches or computes the other one
      // when it is asked for.
      read.snapshot_hash = read.same->snapshot_hash;
    } else if (format && !format_known) {
      // Both hashes are wanted and neither is known: one walk of the text writes both.
      auto both = text_hashes(slot.cell_format, snapshot);
      read.snapshot_hash = std::move(both.snapshot_hash);
      read.format_hash = std::move(both.format_hash);
      // The fresh hashes are written back to the stored payload, so the next read of the same
      // content takes the branch above.
      if (read.same) {
        read.same->snapshot_hash = read.snapshot_hash;
        read.same->format_hash = read.format_hash;
      }
    } else {
      // Reached when the format hash is either not wanted or already stored, so walking the text
      // for both would be wasted.
      read.snapshot_hash = text_hash(slot.cell_format, snapshot);
      if (read.same) read.same->snapshot_hash = read.snapshot_hash;
    }
  }
  // The snapshot is moved last, because the comparison and the hashing above still read it.
  read.text = std::move(snapshot);
  return read;
}

// Looks in the read itself, then in the matching stored payload, and computes only as a last
// resort, keeping the result in both. It needs `read.text`, so it must run before payload_of moves
// the text away. The returned reference points into `read` and lives no longer than it does.
const std::string& drawing_text::format_hash_of(SlotRead& read, const Json& cell_format) {
  if (!read.format_hash.empty()) return read.format_hash;
  if (read.same && !read.same->format_hash.empty()) return read.format_hash = read.same->format_hash;
  read.format_hash = format_text_hash(cell_format, read.text);
  if (read.same) read.same->format_hash = read.format_hash;
  return read.format_hash;
}

// format_hash_of has to come between the two other calls: read_slot may leave the format hash
// empty when only the snapshot hash was reused, and payload_of consumes the text.
Json DrawingTextService::slot_payload_of(const TextSlot& slot, Json snapshot, const Dispatch& document,
                                         std::string_view document_scope, std::optional<Json>* read_only) {
  auto read =
      read_slot(slot, std::move(snapshot), document, document_scope, read_only, stored_payload(slot), true, true);
  format_hash_of(read, slot.cell_format);
  return payload_of(slot, std::move(read));
}

// ---- inspect --------------------------------------------------------------------------

bool OwnerFilter::keeps(const TextSlot& slot) const {
  // Technical demands are kept whatever the filter contains; the other kinds must be named by
  // stamp cell or by owner reference.
  if (slot.owner_kind == "technical_demand") return true;
  // A value that is not an integer is looked up as 0, so the lookup does not throw on a null
  // reference.
  auto integer = [](const Json& value) { return value.is_number_integer() ? value.get<std::int64_t>() : 0; };
  if (slot.owner_kind == "stamp_cell") return stamp_cells.contains({integer(slot.sheet_index), integer(slot.cell_id)});
  return owner_references.contains(integer(slot.owner_reference));
}

// A missing key gives an empty set, so an empty object builds a filter that keeps technical
// demands and nothing else.
OwnerFilter drawing_text::owner_filter(const Json& value) {
  if (!value.is_object()) throw ArgumentError("owners должен быть объектом.");
  OwnerFilter filter;
  auto list = [&](const char* key) -> const Json& {
    // Static because the lambda returns a reference: the empty array has to outlive the call.
    static const Json none = Json::array();
    const auto found = value.find(key);
    if (found == value.end()) return none;
    if (!found->is_array()) throw ArgumentError(std::string("owners.") + key + " должен быть списком.");
    return *found;
  };
  for (const auto& reference : list("ownerReferences")) {
    if (!reference.is_number_integer())
      throw ArgumentError("owners.ownerReferences должен содержать только целые числа.");
    filter.owner_references.insert(reference.get<std::int64_t>());
  }
  for (const auto& cell : list("stampCells")) {
    // The size is tested before the elements are indexed, so a short pair is refused rather than
    // read past its end.
    if (!cell.is_array() || cell.size() != 2 || !cell[0].is_number_integer() || !cell[1].is_number_integer())
      throw ArgumentError("owners.stampCells должен содержать пары целых чисел [лист, ячейка].");
    filter.stamp_cells.insert({cell[0].get<std::int64_t>(), cell[1].get<std::int64_t>()});
  }
  return filter;
}

// All arguments are checked before run_frame, so a wrong category, limit or scope throws without
// opening a frame. The document type is checked inside it, since that needs the document.
Json DrawingTextService::inspect(std::string_view document_scope, const Json& categories_value, const Json& max_objects,
                                 std::optional<OwnerFilter> owners) {
  auto categories = drawing_text::categories(categories_value);
  if (!max_objects.is_number_integer() || max_objects.get<std::int64_t>() < 1 ||
      max_objects.get<std::int64_t>() > MAX_TEXT_OBJECTS)
    throw ArgumentError("maxObjects должен быть в диапазоне 1.." + std::to_string(MAX_TEXT_OBJECTS) + ".");
  auto limit = max_objects.get<std::int64_t>();
  auto scope = parse_document_scope(document_scope);
  FrameCall call{.kind = FrameKind::inspection, .name = "inspect_drawing_text_objects", .scope = scope};
  return run_frame(
      documents_, std::move(call),
      [this, categories = std::move(categories), limit, scope, owners = std::move(owners)](const Dispatch& document) {
        require_drawing_document(document);
        return with_read_only_text_guard(document, std::string(document_scope_name(scope)),
                                         [&](const DocumentFile& file) {
                                           return inspect_core(document, std::string(document_scope_name(scope)),
                                                               categories, limit, &file, owners ? &*owners : nullptr);
                                         });
      });
}

// The order inside the loop matters: hashes first, then the copy for the snapshot store, then the
// reference, and last payload_of, which empties `read`.
Json DrawingTextService::inspect_core(const Dispatch& document, const std::string& scope,
                                      const std::vector<std::string>& categories, std::int64_t max_objects,
                                      const DocumentFile* file, const OwnerFilter* owners) {
  auto catalogue = collect_slots_core(document, categories, max_objects);
  const auto lease = documents_.owned_document_id();
  Json objects = Json::array();
  objects.get_ref<Json::array_t&>().reserve(catalogue.text_slots.size());
  std::vector<StoredText> stored;
  stored.reserve(catalogue.text_slots.size());
  Json counts = Json::object();
  // Shared by the whole loop, so the document's read-only state is asked for once and not for each
  // slot.
  std::optional<Json> read_only;
  for (auto& slot : catalogue.text_slots) {
    if (owners && !owners->keeps(slot)) continue;
    auto read =
        read_slot(slot, text_snapshot(slot.raw_text), document, scope, &read_only, stored_payload(slot), true, true);
    format_hash_of(read, slot.cell_format);
    // The stored text takes the slot's cell format once the answer has copied it: the slot is read no more.
    stored.push_back(
        StoredText{slot.stable_locator, slot.owner_kind, nullptr, read.text, read.snapshot_hash, read.format_hash});
    Json ref = nullptr;
    // References are handed out only for the owned document with a known id; in other scopes
    // `text_ref` stays null.
    if (scope == "owned" && lease) {
      ref = fresh_id("txt2d_");
      // The reference is tied to the document id, the locator and the hash seen now, which is what
      // a later comparison with the current text needs.
      refs_.insert_or_assign(ref.get<std::string>(), RefEntry{*lease, slot.stable_locator, read.snapshot_hash});
    }
    auto object = payload_of(slot, std::move(read));
    stored.back().cell_format = std::move(slot.cell_format);
    put(object, "text_ref", std::move(ref));
    auto& count = counts[slot.owner_kind];  // one search of the kind, not two
    // Indexing creates a null entry for a new kind, so the first slot of a kind sets 1 and the
    // second makes it 2.
    count = count.is_null() ? 1 : count.get<std::int64_t>() + 1;
    objects.push_back(std::move(object));
  }
  // Unlike the references, the snapshot is stored for every scope.
  auto snapshot_id = store_snapshot(document, categories, std::move(stored), file);
  // Built in the order of the answer, with room for the guard's two keys.
  Json result = object_with_room(13);
  put(result, "document", document_payload(document));
  put(result, "document_sha256", file ? file->sha256 : file_sha256_or_null(safe_str(document, "PathName")));
  put(result, "snapshot_id", snapshot_id);
  // Taken before the next line moves the array away.
  const auto object_count = objects.size();
  put(result, "objects", std::move(objects));
  put(result, "object_count", object_count);
  put(result, "owner_kind_counts", std::move(counts));
  put(result, "categories", categories);
  put(result, "diagnostics", std::move(catalogue.diagnostics));
  put(result, "truncated", catalogue.truncated);
  put(result, "mutation_performed", false);
  put(result, "compatibility", compatibility_payload());
  return result;
}

std::string DrawingTextService::store_snapshot(const Dispatch& document, const std::vector<std::string>& categories,
                                               std::vector<StoredText> objects, const DocumentFile* file) {
  SnapshotEntry entry;
  entry.snapshot_id = fresh_id("dts_");
  entry.document_type = safe_int(document, "DocumentType");
  // Path and digest come from the guard's file record when there is one; otherwise they are read
  // from the document and its file.
  entry.source_path = file ? file->path : safe_str(document, "PathName");
  entry.source_sha256 = file ? file->sha256 : file_sha256_or_null(entry.source_path);
  entry.categories = categories;
  entry.objects = std::move(objects);
  auto id = entry.snapshot_id;
  // Pointers are taken only after the entry has been moved into the map, from `kept` and not from
  // the emptied local. For a locator seen in an earlier snapshot, the newest payload replaces the
  // old pointer.
  auto& kept = (snapshots_[id] = std::move(entry));
  // The entry's objects stay where they are until the release: later reads of the same content take their hashes.
  for (auto& object : kept.objects) stored_payloads_.insert_or_assign(object.stable_locator, &object);
  return id;
}

// The pointer is borrowed from an entry of `snapshots_` and must not be kept past release_core.
// Null means that no stored snapshot holds this locator.
StoredText* DrawingTextService::stored_payload(const TextSlot& slot) const {
  const auto found = stored_payloads_.find(slot.stable_locator);
  return found == stored_payloads_.end() ? nullptr : found->second;
}

// Entries are marked, not erased, so a stale reference can still be told apart from an unknown
// one. References to other documents are left alone.
void DrawingTextService::invalidate_document_refs(const std::string& document_id) {
  for (auto& [ref, entry] : refs_)
    if (entry.document_id == document_id) entry.invalid_reason = "document_text_mutated";
}

// `stored_payloads_` holds raw pointers into `snapshots_`, so it is cleared first and at no moment
// points at destroyed objects.
void DrawingTextService::release_core() {
  refs_.clear();
  plans_.clear();
  stored_payloads_.clear();
  snapshots_.clear();
}

}  // namespace corvane::services
