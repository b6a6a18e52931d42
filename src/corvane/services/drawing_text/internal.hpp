#pragma once

// Internals of the typed drawing-text service: the text slot, the prepared
// replacement, the catalogue result and the service's own COM value readers.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/services/drawing_text/drawing_text.hpp"
#include "platform/com/com_error.hpp"
#include "platform/com/dispatch.hpp"
#include "platform/com/variant.hpp"

namespace corvane::services::drawing_text {

// One text field of one drawing owner.
struct TextSlot {
  std::string stable_locator;
  std::string owner_kind;
  std::string field;
  ::com::Dispatch raw_text;
  ::com::Dispatch owner;
  Json view_index = nullptr;
  Json view_number = nullptr;
  std::int64_t owner_index = 0;
  Json owner_id = nullptr;
  Json owner_reference = nullptr;
  Json drawing_object_type = nullptr;
  Json auto_sorted = nullptr;
  Json valid = nullptr;
  Json cell_read_only = nullptr;
  Json cell_format = nullptr;
  Json sheet_index = nullptr;
  Json cell_id = nullptr;
};

// One replacement of a plan made ready for writing.
struct PreparedReplacement {
  TextSlot slot;
  Json before;                          // text structure snapshot before the write
  Json patches;                         // normalised patches
  std::vector<::com::Dispatch> items;   // the live item of each patch
  std::vector<std::string> item_texts;  // the text of each patch's item as `before` read it
  std::optional<std::string> linked_target = std::nullopt;
};

// What an apply wrote, for its rollback.
struct WriteLog {
  struct Item {
    ::com::Dispatch item;
    std::string before;
  };
  struct Leader {
    ::com::Dispatch text;
    std::string before;  // the rendered text before the whole-string write
    ::com::Dispatch owner;
  };
  std::vector<Item> items;
  std::vector<Leader> leaders;
  bool whole_string_setters_used = false;
};

// What an operation reads of a slot once: its text, what keeps it from being
// written, and the hashes of the text with the slot's cell format.
struct SlotRead {
  Json text;
  Json write_blockers = Json::array();
  std::string snapshot_hash;
  std::string format_hash;     // empty until computed, or given by a stored payload of the same content
  StoredText* same = nullptr;  // the stored payload of identical content, which takes the hashes computed here
  bool writable() const { return write_blockers.empty(); }
};
// `snapshot` is the slot's text as this operation read it; `read_only`, when
// given, keeps the document's ReadOnly for the slots of one operation.
// `stored`, when given, is a payload stored earlier for the slot's locator: when its text and cell format are
// identical to these, its hashes are theirs and are not computed again (one it lacks is computed and kept).
// `hash` false leaves the snapshot hash uncomputed, for a payload that only a stored snapshot keeps; `format` true
// computes the format hash with it, for a payload that answers both.
SlotRead read_slot(const TextSlot& slot, Json snapshot, const ::com::Dispatch& document,
                   std::string_view document_scope, std::optional<Json>* read_only, StoredText* stored = nullptr,
                   bool hash = true, bool format = false);
// The format hash of a read: the stored payload's of identical content when it has one, else computed (and kept
// there).
const std::string& format_hash_of(SlotRead& read, const Json& cell_format);
// The canonical hash of {"text": text, "cell_format": cell_format}, written without building the pair.
std::string text_hash(const Json& cell_format, const Json& text);
// text_hash(cell_format, format_only_snapshot(text)), the projection written straight from the text without being
// built when the text has the form text_snapshot reads.
std::string format_text_hash(const Json& cell_format, const Json& text);
// The snapshot hash and the format hash of a text with its cell format, written in one walk of the text.
struct TextHashes {
  std::string snapshot_hash;
  std::string format_hash;
};
TextHashes text_hashes(const Json& cell_format, const Json& text);
// Equal values of equal types at every level, keys in the same order, reals bit for bit: values whose
// canonical texts are therefore equal.
bool identical(const Json& a, const Json& b);

// ---- COM value readers ---------------------------------------------------------
// The failure's record: a CorvaneError's error record, else {type, message}.
Json error_payload(const std::exception& error);
Json error_payload(const std::exception_ptr& error);
::com::Dispatch cast(const ::com::Dispatch& object, std::string_view interface_name);
// As cast, but a refusal (a null object, an interface it does not offer) is handed back in `refusal`, not thrown;
// the typed object is null then. Any other failure of the query still propagates.
::com::Dispatch cast_or_refusal(const ::com::Dispatch& object, std::string_view interface_name,
                                std::optional<::com::ComError>& refusal);
// The object itself when it refuses the interface (no failure is raised for that).
::com::Dispatch cast_if_possible(const ::com::Dispatch& object, std::string_view interface_name);
// Reading the member succeeds, whatever its value.
bool has_member(const ::com::Dispatch& object, std::string_view name);
// CorvaneError "collection_enumeration_failed" when both index bases fail.
std::vector<::com::Variant> collection_items(const ::com::Variant& collection, const std::string& accessor);
// `lines` or `items`, when given, is the collection member read already: not asked again.
std::vector<::com::Dispatch> text_lines(const ::com::Dispatch& text, const ::com::Variant* lines = nullptr);
std::vector<::com::Dispatch> text_items(const ::com::Dispatch& line, const ::com::Variant* items = nullptr);
std::vector<::com::Variant> variant_items(const ::com::Variant& value);
// The persistent IDrawingObject1.Id when above 0, else null.
Json object_id(const ::com::Dispatch& object);
std::string safe_str(const ::com::Dispatch& object, std::string_view member);
Json safe_int(const ::com::Dispatch& object, std::string_view member);
Json safe_float(const ::com::Dispatch& object, std::string_view member);
Json safe_bool(const ::com::Dispatch& object, std::string_view member);
// The saved file's SHA-256, or null (no path, no regular file, unreadable).
Json file_sha256_or_null(const std::string& path);
// CorvaneError "document_changed_unavailable" when unreadable.
bool read_required_changed(const ::com::Dispatch& document);
// Runs a read-only text inspection and proves it left document.Changed and the saved file alone; the result gains
// "document_scope" and "read_only_verification".
Json with_read_only_text_guard(const ::com::Dispatch& document, const std::string& scope_name,
                               const std::function<Json()>& inspect);
// As above; `inspect` is given the saved file as the guard read it before the inspection, which the guard's
// closing read proves unchanged whenever a result is returned.
Json with_read_only_text_guard(const ::com::Dispatch& document, const std::string& scope_name,
                               const std::function<Json(const DocumentFile&)>& inspect);
Json document_payload(const ::com::Dispatch& document);
::com::Dispatch object_of(const ::com::Variant& value);

// A fresh opaque id: the prefix and 32 lower-case hexadecimal digits.
std::string fresh_id(const std::string& prefix);
// CorvaneError for a specification and for any type but drawings and fragments.
void require_drawing_document(const ::com::Dispatch& document);

// ---- snapshots -------------------------------------------------------------------
// A live item of the outermost text, with the type and text its snapshot read.
struct LiveItem {
  ::com::Dispatch item;
  Json item_type;
  std::string text;
};
// `live`, when given, is filled with the live items of the outermost text,
// keyed as in the snapshot: read with it, never asked again.
Json text_snapshot(const ::com::Dispatch& raw_text, int depth = 0, LiveItems* live = nullptr);
Json cell_format_snapshot(const ::com::Dispatch& cell_format);
std::string item_key_text(const ItemKey& key);

}  // namespace corvane::services::drawing_text

namespace corvane::services {

struct DrawingTextService::Catalogue {
  std::vector<drawing_text::TextSlot> text_slots;  // not "slots": a Qt keyword
  Json diagnostics = Json::array();
  bool truncated = false;
};

}  // namespace corvane::services
