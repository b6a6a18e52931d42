// DrawingTextService: planning typed requests against the live texts, and
// applying a plan item by item with readback, validation snapshot and
// rollback newest first.
#include <algorithm>
#include <set>
#include <tuple>

#include "corvane/errors.hpp"
#include "corvane/quote.hpp"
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

// Maps each stable locator to the address of its slot inside the given vector. The map owns
// nothing: the vector must outlive it and must not be resized or reordered while the map is in
// use, which is why callers keep the whole catalogue in a local next to it.
SlotsByLocator by_locator(const std::vector<TextSlot>& located) {
  SlotsByLocator out;
  for (const auto& slot : located) out[slot.stable_locator] = &slot;  // a later slot takes the place
  return out;
}

// Built once, on first use, and handed out by reference, so every full walk of the document asks
// for the same set of categories. A plan and its apply must look in the same categories, or a
// locator found by one could be missing for the other.
const std::vector<std::string>& all_categories() {
  static const std::vector<std::string> names(SUPPORTED_CATEGORIES.begin(), SUPPORTED_CATEGORIES.end());
  return names;
}

// Both indexes are required: a patch without one of them, or with a value that is not a number,
// throws here instead of falling back to item 0.
ItemKey key_of(const Json& patch) {
  return {patch.at("line_index").get<std::int64_t>(), patch.at("item_index").get<std::int64_t>()};
}

Json key_payload(const ItemKey& key) { return Json::array({key.first, key.second}); }

// An explicit false of a success flag.
bool returned_false(const Variant& value) { return value.type() == ::com::VarType::boolean && !value.as_bool(); }

// Pushing `more` itself would nest it as a single array element, so its elements are added one by
// one.
void append(Json& list, const Json& more) {
  for (const auto& element : more) list.push_back(element);
}

// Keeps three answers apart for the report: null when the call returned nothing, otherwise true or
// false.
Json update_returned(const Variant& value) {
  if (value.is_nothing()) return nullptr;
  return value.to_bool();
}

// The live item of a patch with its checks; `messages` are the plan's or the apply's wording.
struct ItemMessages {
  // Must contain the text {key}, because checked_item replaces those five characters without
  // testing that they were found.
  const char* not_found;  // with {key}
  const char* type_unsupported;
  const char* changed;
};

// The type and text are those the snapshot of the same operation read: no write comes between.
const LiveItem& checked_item(const LiveItems& items, const Json& patch, const ItemMessages& messages,
                             bool type_diagnostics) {
  // The checks run from existence to type to text, so the first failure names the most basic
  // cause. The returned reference points into `items` and is valid only as long as that map lives;
  // a caller that needs the item for longer copies it.
  auto key = key_of(patch);
  auto found = items.find(key);
  if (found == items.end()) {
    std::string text = messages.not_found;
    text.replace(text.find("{key}"), 5, item_key_text(key));
    throw CorvaneError("drawing_text_item_not_found", text);
  }
  const auto& type = found->second.item_type;
  // Only plain text items pass. Other types are refused before their text is even compared, so a
  // matching expected_text cannot let one through.
  if (type != PLAIN_TEXT_ITEM_TYPE) {
    std::optional<Json> diagnostics;
    if (type_diagnostics) diagnostics = Json{{"item_type", type}, {"target", key_payload(key)}};
    throw CorvaneError("drawing_text_item_type_unsupported", messages.type_unsupported, false, std::nullopt,
                       diagnostics);
  }
  // The comparison is exact, with no trimming or case folding: an expected "10 mm" does not match
  // a live "10  mm" with two spaces.
  if (found->second.text != patch.at("expected_text").get_ref<const std::string&>())
    throw CorvaneError("drawing_text_item_changed", messages.changed);
  return found->second;
}

}  // namespace

// ---- plan -------------------------------------------------------------------------------

Json DrawingTextService::plan(const Json& replacements) {
  // Requests are parsed before the frame is opened, so malformed input fails without the document
  // being touched.
  auto requests = replacement_requests(replacements);
  // The request count is taken here, before `requests` is moved into the lambda below; building
  // the call after that move would report a wrong count.
  FrameCall call{.kind = FrameKind::owned_read,
                 .name = "plan_drawing_text_replacements",
                 .mutation = false,
                 .fields = Json{{"replacement_count", requests.size()}}};
  return run_frame(documents_, std::move(call), [this, requests = std::move(requests)](const Dispatch& document) {
    return plan_core(document, requests);
  });
}

// Checks one request in widening steps: the ref itself, its document, its owner in the live walk,
// the snapshot hash, writability and finally each patch. The result holds what plan_core keeps for
// the apply plus the before snapshot for the answer. `named` and `read_only` belong to plan_core
// and are shared by the requests of one plan.
Json DrawingTextService::plan_request_core(const Dispatch& document, const Json& request, const std::string& lease,
                                           const SlotsByLocator& located, PlannedItems& named,
                                           std::optional<Json>& read_only) {
  static const ItemMessages messages{"ITextItem {key} больше не найден.",
                                     "Разрешено менять только literal ITextItem.ItemType=0; спецзнаки и гипертексты "
                                     "fail-closed.",
                                     "ITextItem.Str отличается от expectedText."};
  const auto ref_id = request.at("text_ref").get<std::string>();
  auto ref = refs_.find(ref_id);
  if (ref == refs_.end()) throw CorvaneError("drawing_text_ref_unknown", "Неизвестный textRef: " + ref_id + ".");
  // An invalidated ref stays in refs_ with its reason, so the caller learns why it no longer works
  // instead of being told that it is unknown.
  if (ref->second.invalid_reason)
    throw CorvaneError("drawing_text_ref_stale", "textRef недействителен: " + *ref->second.invalid_reason + ".");
  if (ref->second.document_id != lease)
    throw CorvaneError("drawing_text_ref_wrong_document", "textRef принадлежит другому document lease.");
  // The ref holds only a locator, not a live object, so its owner is looked up again in the
  // current walk. An owner that has gone or whose locator has changed is refused here.
  auto found = located.find(ref->second.stable_locator);
  if (found == located.end())
    throw CorvaneError("drawing_text_locator_stale",
                       "Владелец текста больше не найден: " + ref->second.stable_locator + ".");
  const TextSlot& slot = *found->second;
  // Filled by text_snapshot as a side product of the snapshot. The patches are then checked
  // against the same read that the hash was made from, so both describe one state.
  LiveItems items;
  auto current =
      read_slot(slot, text_snapshot(slot.raw_text, 0, &items), document, "owned", &read_only, stored_payload(slot));
  const auto expected = request.at("expected_snapshot_hash").get<std::string>();
  // Two different mistakes are told apart. If the ref was issued with hash A and the request says
  // B, the request does not belong to the ref and fails here, whatever the document holds. If both
  // say A but the live text now hashes to C, the next check reports that the document has moved
  // on.
  if (expected != ref->second.snapshot_hash)
    throw CorvaneError("drawing_text_ref_snapshot_mismatch", "expectedSnapshotHash не принадлежит выданному textRef.",
                       false, std::nullopt,
                       Json{{"text_ref", ref_id},
                            {"ref_snapshot_hash", ref->second.snapshot_hash},
                            {"requested_snapshot_hash", expected}});
  if (current.snapshot_hash != expected)
    throw CorvaneError("drawing_text_expected_state_mismatch",
                       "Текст/структура/оформление уже отличаются от expectedSnapshotHash.", false, std::nullopt,
                       Json{{"text_ref", ref_id}, {"expected", expected}, {"actual", current.snapshot_hash}});
  // Tested after the hash, so the blockers describe the state the caller believes in and not a
  // text that has changed since. They can be moved out because the throw ends the use of
  // `current`.
  if (!current.writable())
    throw CorvaneError("drawing_text_not_safely_writable",
                       "Этот владелец текста нельзя безопасно менять структурным API.", false, std::nullopt,
                       Json{{"blockers", std::move(current.write_blockers)}});
  for (const auto& patch : request.at("patches")) {
    checked_item(items, patch, messages, true);
    auto key = key_of(patch);
    if (!named.insert({slot.stable_locator, key.first, key.second}).second)
      throw ArgumentError("Один ITextItem указан более одного раза: (" + quoted(slot.stable_locator) + ", " +
                          std::to_string(key.first) + ", " + std::to_string(key.second) + ").");
  }
  Json out = object_with_room(5);
  put(out, "text_ref", ref_id);
  put(out, "stable_locator", slot.stable_locator);
  put(out, "expected_snapshot_hash", expected);
  put(out, "before_snapshot", std::move(current.text));
  put(out, "patches", request.at("patches"));
  return out;
}

// Writes nothing. It pins down the state that a later apply must find again: the document lease,
// the path, the file hash, an unset Changed flag and a snapshot hash for each replacement. The
// entry goes into plans_ only when every request has passed, so a refused request leaves no
// partial plan behind.
Json DrawingTextService::plan_core(const Dispatch& document, const Json& requests) {
  require_drawing_document(document);
  const auto lease = documents_.owned_document_id();
  if (!lease) throw CorvaneError("owned_document_required", "Нет активного owned-документа.");
  const auto path = safe_str(document, "PathName");
  // The hash is null for an empty path as well as for an unreadable file, so a document that was
  // never saved is refused by the check below.
  const auto sha = file_sha256_or_null(path);
  if (sha.is_null())
    throw CorvaneError("drawing_text_file_sha_required",
                       "Структурный plan/apply требует сохранённую task-owned CDW/FRW копию с доступным SHA-256.");
  // With Changed unset, the file hash taken above stands for the document in memory too. Unsaved
  // edits would make the two differ, and the hash would then prove nothing at apply time.
  if (read_required_changed(document))
    throw CorvaneError("drawing_text_clean_document_required",
                       "Структурный plan требует сохранённый owned CDW/FRW с Changed=false.");
  // The walk covers all categories because a request names only a ref, and the ref's locator may
  // belong to any of them. `located` points into this catalogue, so the text slots have to stay in
  // place until the loop is done.
  auto catalogue = collect_slots_core(document, all_categories(), MAX_TEXT_OBJECTS);
  auto located = by_locator(catalogue.text_slots);
  PlannedItems named;
  Json planned = Json::array();
  std::size_t patch_count = 0;
  std::optional<Json> read_only;  // a plan writes nothing: read once for every request
  for (const auto& request : requests) {
    planned.push_back(plan_request_core(document, request, *lease, located, named, read_only));
    // Counts patches, not requests: two requests with 2 and 3 patches give 5, while
    // replacement_count is 2.
    patch_count += request.at("patches").size();
  }
  // The prefix is the one that apply tests before it looks up an id.
  const auto plan_id = fresh_id("dtp_");
  std::vector<PlannedReplacement> kept;  // the answer carries the before snapshots; an apply reads its own
  kept.reserve(planned.size());
  for (const auto& replacement : planned)
    kept.push_back(PlannedReplacement{replacement.at("stable_locator").get<std::string>(),
                                      replacement.at("expected_snapshot_hash").get<std::string>(),
                                      replacement.at("patches")});
  // From here the plan can be applied by its id. The kept replacements are copies, so moving
  // `planned` into the answer below does not affect them.
  plans_[plan_id] = PlanEntry{plan_id, *lease, path, sha.get<std::string>(), false, std::move(kept)};
  Json result = object_with_room(11);
  put(result, "plan_id", plan_id);
  put(result, "document_id", *lease);
  put(result, "document_path", path);
  put(result, "document_sha256", sha);
  // A constant is enough, since a document with Changed set was refused above.
  put(result, "document_changed", false);
  // Must be read before `planned` is moved into the result two lines below.
  put(result, "replacement_count", planned.size());
  put(result, "patch_count", patch_count);
  put(result, "replacements", std::move(planned));
  put(result, "diagnostics", std::move(catalogue.diagnostics));
  put(result, "mutation_performed", false);
  put(result, "safety",
      Json{{"item_type", 0},
           {"whole_string_setters_used", false},
           {"hypertext_mutation", "unsupported_fail_closed"},
           {"special_symbol_mutation", "unsupported_fail_closed"},
           {"auto_sorted_mutation", "unsupported_fail_closed"},
           {"read_only_cell_toggle", "unsupported_fail_closed"}});
  return result;
}

// ---- apply ------------------------------------------------------------------------------

Json DrawingTextService::apply(const Json& plan_id) {
  // The type test comes first, because get_ref on a value that is not a string would throw a JSON
  // type error instead of this argument error. The prefix is checked without a lookup, so an id of
  // another kind is reported as a bad argument and not as an unknown plan.
  if (!plan_id.is_string() || !plan_id.get_ref<const std::string&>().starts_with("dtp_"))
    throw ArgumentError("planId должен быть opaque dtp_* идентификатором.");
  auto id = plan_id.get<std::string>();
  FrameCall call{
      .kind = FrameKind::guarded_write, .name = "apply_drawing_text_replacement_plan", .fields = Json{{"plan_id", id}}};
  return run_frame(documents_, std::move(call),
                   [this, id](const Dispatch& document) { return apply_core(document, id); });
}

// Repeats the plan's checks against the document as it is now and resolves every replacement to
// live items before write_plan_core makes the first write. If the third of five replacements fails
// its check, none of the five has been written and no rollback is needed.
Json DrawingTextService::apply_core(const Dispatch& document, const std::string& plan_id) {
  require_drawing_document(document);
  auto found = plans_.find(plan_id);
  if (found == plans_.end()) throw CorvaneError("drawing_text_plan_unknown", "Неизвестный planId: " + plan_id + ".");
  // A reference into plans_, not a copy: write_plan_core sets `consumed` through it, and that is
  // what makes a second apply of the same plan fail.
  PlanEntry& plan = found->second;
  if (plan.consumed) throw CorvaneError("drawing_text_plan_consumed", "План уже был успешно применён.");
  const auto lease = documents_.owned_document_id();
  if (!lease || plan.document_id != *lease)
    throw CorvaneError("drawing_text_plan_wrong_document", "План принадлежит другому document lease.");
  // The comparison ignores case, so C:\Work\A.cdw and c:\work\a.CDW count as the same path.
  if (text::fold_case(safe_str(document, "PathName")) != text::fold_case(plan.document_path))
    throw CorvaneError("drawing_text_document_path_changed", "Путь owned-документа изменился после планирования.");
  // An unreadable file gives null, which differs from any stored hash string, so it is refused as
  // well and shows as a null "actual" in the diagnostics.
  auto sha = file_sha256_or_null(plan.document_path);
  if (sha != plan.document_sha256)
    throw CorvaneError("drawing_text_file_sha_changed",
                       "Файл CDW/FRW изменился после планирования; применение отменено.", false, std::nullopt,
                       Json{{"expected", plan.document_sha256}, {"actual", sha}});
  // Kept for the answer as well, because the writes that follow may set the flag.
  const bool changed_before = read_required_changed(document);
  if (changed_before != plan.changed_before)
    throw CorvaneError("drawing_text_document_changed_state_mismatch",
                       "document.Changed отличается от состояния планирования.");

  // The plan stored locators and no live objects, so the owners are found again in a fresh walk.
  auto catalogue = collect_slots_core(document, all_categories(), MAX_TEXT_OBJECTS);
  auto located = by_locator(catalogue.text_slots);
  const ItemMessages messages{"ITextItem {key} исчез.", "ItemType перестал быть literal type=0.",
                              "ITextItem.Str изменился после планирования."};
  std::vector<PreparedReplacement> prepared;
  std::optional<Json> read_only;  // nothing is written while the replacements are prepared
  prepared.reserve(plan.replacements.size());
  for (const auto& replacement : plan.replacements) {
    const auto& locator = replacement.stable_locator;
    auto slot = located.find(locator);
    if (slot == located.end())
      throw CorvaneError("drawing_text_locator_stale", "Владелец текста исчез: " + locator + ".");
    LiveItems items;
    auto current = read_slot(*slot->second, text_snapshot(slot->second->raw_text, 0, &items), document, "owned",
                             &read_only, stored_payload(*slot->second));
    // The hash is compared before current.text is moved into the prepared replacement, where it
    // becomes the reference for verification and rollback.
    if (replacement.expected_snapshot_hash != current.snapshot_hash)
      throw CorvaneError("drawing_text_expected_state_mismatch", "Состояние текста изменилось после планирования.",
                         false, std::nullopt, Json{{"stable_locator", locator}});
    // Slot, before text and patches are held by value, so the prepared replacement does not depend
    // on the walk or on the plan entry while the writes run.
    PreparedReplacement ready{*slot->second, std::move(current.text), replacement.patches, {}, {}};
    // `items` and `item_texts` run parallel to `patches`: index p in each belongs to the same
    // patch, and write_items relies on that.
    ready.items.reserve(replacement.patches.size());
    ready.item_texts.reserve(replacement.patches.size());
    for (const auto& patch : replacement.patches) {
      // `live` refers into `items`, which ends with this pass of the loop, so the item handle and
      // its text are copied out at once.
      const auto& live = checked_item(items, patch, messages, false);
      ready.items.push_back(live.item);
      ready.item_texts.push_back(live.text);
    }
    prepared.push_back(std::move(ready));
  }
  return write_plan_core(document, plan, prepared, std::move(catalogue.diagnostics), changed_before);
}

namespace {

// The distinct owners of the prepared replacements, by COM identity, each
// with the locator of its first replacement.
std::vector<std::pair<Dispatch, std::string>> distinct_owners(const std::vector<PreparedReplacement>& prepared) {
  // Order follows the first appearance. If three replacements have owners X, X and Y, the result
  // is X with the first locator and Y with the third, so each owner gets one Update however many
  // of its texts were patched.
  std::vector<std::pair<Dispatch, std::string>> owners;
  for (const auto& ready : prepared) {
    // Identity is asked of COM because two separate handles can stand for the same object.
    bool seen = std::any_of(owners.begin(), owners.end(),
                            [&](const auto& owner) { return Dispatch::same_object(owner.first, ready.slot.owner); });
    if (!seen) owners.emplace_back(ready.slot.owner, ready.slot.stable_locator);
  }
  return owners;
}

// Writes the items of one replacement in patch order and logs each for the rollback. It stops at
// the first failure by throwing; what was logged up to then is what rollback_core restores.
void write_items(PreparedReplacement& ready, WriteLog& log) {
  for (std::size_t p = 0; p < ready.items.size(); ++p) {
    const auto& patch = ready.patches[p];
    const auto& item = ready.items[p];
    // What the rollback restores is the text that the expected-state check read, not a second read of it.
    WriteLog::Item entry{item, ready.item_texts[p]};
    item.put("Str", Variant(patch.at("new_text").get<std::string>()));
    // The entry is logged once Str has been set but before Update runs. An Update that throws or
    // returns false therefore still leaves its item in the log, and the rollback puts the old text
    // back.
    log.items.push_back(std::move(entry));
    if (returned_false(item.call("Update")))
      throw CorvaneError("drawing_text_item_update_failed",
                         "ITextItem.Update вернул FALSE для " + item_key_text(key_of(patch)) + ".");
  }
}

// One restore step of a rollback; its failure is recorded and the next step runs.
template <class Step>
void restore_step(Json& errors, Step step) {
  // The exception must not escape: leaving the rollback at the first failed step would keep the
  // remaining items in their new state.
  try {
    step();
  } catch (const std::exception& error) {
    errors.push_back(error_payload(error));
  }
}

}  // namespace

// Writes in three stages: single items first, then one Update for each distinct owner, then the
// linked leaders, which are set as whole strings. What it writes goes into `log`, which the caller
// owns, so the log survives an exception thrown here.
Json DrawingTextService::write_core(const Dispatch& document, std::vector<PreparedReplacement>& prepared,
                                    WriteLog& log) {
  std::vector<PreparedReplacement*> linked;
  for (auto& ready : prepared) {
    // A value here marks the replacement as a linked leader: its items are not written one by one,
    // and the value is the full string to set later. It stays in `ready` because verify_core
    // compares the readback with it.
    ready.linked_target =
        linked_leader_raw_target(ready.slot.owner_kind, ready.slot.field, ready.before, ready.patches);
    if (ready.linked_target)
      linked.push_back(&ready);
    else
      write_items(ready, log);
  }
  // A false owner Update is recorded, not refused: the readback decides.
  Json owner_results = Json::array();
  // Covers the owners of all prepared replacements, including the linked ones whose text is still
  // to be written.
  for (const auto& [owner, locator] : distinct_owners(prepared))
    owner_results.push_back(
        Json{{"stable_locator", locator}, {"update_returned", update_returned(owner.call("Update"))}});
  for (auto* ready : linked) {
    // Walked again for each linked replacement, so the text comes from the state after the owner
    // updates and after any earlier leader write, not from the slot found during preparation.
    auto leaders = collect_slots_core(document, {"leaders"}, MAX_TEXT_OBJECTS);
    auto located = by_locator(leaders.text_slots);
    auto slot = located.find(ready->slot.stable_locator);
    if (slot == located.end()) throw RuntimeError("Связанная выноска не найдена: " + ready->slot.stable_locator + ".");
    auto text = cast_if_possible(slot->second->raw_text, "IText");
    // Logged before the write, so even a put that fails halfway is followed by a restore. The old
    // value is the rendered text of the whole leader, matching the whole string that is set next.
    log.leaders.push_back(
        WriteLog::Leader{text, ready->before["rendered_text"].get<std::string>(), slot->second->owner});
    text.put("Str", Variant(*ready->linked_target));
    if (returned_false(slot->second->owner.call("Update")))
      throw RuntimeError("Update связанной выноски вернул FALSE.");
  }
  // Tells the caller whether this apply had to set a complete string and not just single items.
  log.whole_string_setters_used = !linked.empty();
  return owner_results;
}

// Judges the writes by a fresh walk of the document, not by what the setters returned. Each
// written text is read once, and the snapshot is kept in `read` under its slot's address so the
// caller need not read it again.
Json DrawingTextService::verify_core(const std::vector<PreparedReplacement>& prepared, const Catalogue& after,
                                     std::map<const TextSlot*, Json>& read) {
  auto located = by_locator(after.text_slots);
  Json results = Json::array();
  for (const auto& ready : prepared) {
    const auto& locator = ready.slot.stable_locator;
    auto slot = located.find(locator);
    if (slot == located.end())
      throw CorvaneError("drawing_text_apply_verification_failed", "Владелец исчез после Update: " + locator + ".");
    auto after_text = text_snapshot(slot->second->raw_text);
    read.insert_or_assign(slot->second, after_text);
    // Compares before and after in the light of the patches and throws on a mismatch, which sends
    // write_plan_core into the rollback.
    verify_patch_result(ready.before, after_text, ready.patches, locator);
    // A linked leader was written as one string, so the whole rendered text has to match the
    // target, including the parts that no patch named.
    if (ready.linked_target && after_text["rendered_text"] != *ready.linked_target)
      throw RuntimeError("Изменился сериализованный хвост связанной выноски.");
    // The braces evaluate from left to right, so the after hash is taken before after_text is
    // moved into the last field. Swapping those two fields would hash an emptied value.
    results.push_back(Json{{"stable_locator", locator},
                           {"before_snapshot_hash", canonical_hash(ready.before)},
                           {"after_snapshot_hash", canonical_hash(after_text)},
                           {"after_text", std::move(after_text)}});
  }
  return results;
}

// Never returns normally. It throws either drawing_text_rollback_failed, carrying the first
// failure and all rollback errors, or the original exception once the old state is confirmed. The
// restore mirrors write_core's stages: items, owners, then leaders.
void DrawingTextService::rollback_core(const Dispatch& document, const std::vector<PreparedReplacement>& prepared,
                                       const WriteLog& log, const std::exception_ptr& original) {
  Json errors = Json::array();
  // Newest first, so the steps are undone in the reverse of the order in which they were made.
  for (auto it = log.items.rbegin(); it != log.items.rend(); ++it) {
    restore_step(errors, [&] {
      it->item.put("Str", Variant(it->before));
      if (returned_false(it->item.call("Update"))) throw RuntimeError("ITextItem.Update вернул FALSE при rollback.");
    });
  }
  // The returned value is ignored, as only a throw counts as an error in this step; whether the
  // old state is really back is decided by the readback below.
  for (const auto& owner : distinct_owners(prepared)) restore_step(errors, [&] { owner.first.call("Update"); });
  for (auto it = log.leaders.rbegin(); it != log.leaders.rend(); ++it) {
    restore_step(errors, [&] {
      it->text.put("Str", Variant(it->before));
      if (returned_false(it->owner.call("Update")))
        throw RuntimeError("Update связанной выноски вернул FALSE при rollback.");
    });
  }
  // Runs even when restore steps have failed, so the report holds both the failed calls and the
  // texts that are still different.
  append(errors, rollback_verification_errors(document, prepared));
  if (!errors.empty())
    throw CorvaneError("drawing_text_rollback_failed",
                       "Применение завершилось ошибкой, и полный rollback не подтверждён.", false, std::nullopt,
                       Json{{"original_error", error_payload(original)}, {"rollback_errors", std::move(errors)}});
  // A confirmed rollback reports the first failure; the frame maps what is
  // not a back-end, argument or lookup error to "com_error".
  std::rethrow_exception(original);
}

// Everything that can still reject the result lies inside the try: writing, reading back,
// verifying and storing the validation snapshot. A failure in any of them undoes the writes. The
// catch ends in rollback_core, which always throws, so the code after it runs only for a
// successful apply, and a failed one leaves the plan unconsumed.
Json DrawingTextService::write_plan_core(const Dispatch& document, PlanEntry& plan,
                                         std::vector<PreparedReplacement>& prepared, Json diagnostics,
                                         bool changed_before) {
  WriteLog log;
  Json owner_results, results;
  std::string validation_id;
  DocumentFile after_file;  // the saved file after the writes; nothing saves it before the answer
  try {
    owner_results = write_core(document, prepared, log);
    auto after = collect_slots_core(document, all_categories(), MAX_TEXT_OBJECTS);
    // The keys are addresses of elements of after.text_slots, so that vector must not be resized
    // or reordered before the loop below has used them.
    std::map<const TextSlot*, Json> read;  // the written texts that the readback read after the writes
    results = verify_core(prepared, after, read);
    // The validation snapshot keeps what a validation compares; its hashes wait for a read that needs them.
    std::vector<StoredText> objects;
    objects.reserve(after.text_slots.size());
    std::optional<Json> read_only_after;  // read after the writes, once for every slot
    // The walk after the writes is read no more once its slot is kept: its members are taken, not copied.
    for (auto& slot : after.text_slots) {
      auto known = read.find(&slot);
      // Written slots reuse the snapshot that verify_core took; the others are read here for the
      // first time.
      auto text = known == read.end() ? text_snapshot(slot.raw_text) : std::move(known->second);
      // Needs the complete slot, so it has to come before the members are moved out of it in the
      // next statement.
      auto slot_read = read_slot(slot, std::move(text), document, "owned", &read_only_after, nullptr, false);
      objects.push_back(StoredText{std::move(slot.stable_locator), std::move(slot.owner_kind),
                                   std::move(slot.cell_format), std::move(slot_read.text)});
    }
    after_file.path = safe_str(document, "PathName");
    after_file.sha256 = file_sha256_or_null(after_file.path);
    validation_id = store_snapshot(document, all_categories(), std::move(objects), &after_file);
    // Still intact, because only the slots of this walk were emptied.
    append(diagnostics, after.diagnostics);
  } catch (...) {
    rollback_core(document, prepared, log, std::current_exception());
  }

  // Set only now, after verification, so the plan is used up by success and not by an attempt.
  plan.consumed = true;
  // Issued refs carry hashes of the text before these writes, so a caller has to obtain new ones
  // before planning again.
  invalidate_document_refs(plan.document_id);
  std::size_t patch_count = 0;
  for (const auto& ready : prepared) patch_count += ready.patches.size();
  Json result = object_with_room(17);
  put(result, "plan_id", plan.plan_id);
  put(result, "document_id", plan.document_id);
  put(result, "applied", true);
  // The changes live only in the open document; nothing here writes them to the file.
  put(result, "saved", false);
  put(result, "validation_snapshot_id", validation_id);
  put(result, "document_sha256_before", plan.document_sha256);
  put(result, "document_sha256_after", after_file.sha256);
  put(result, "document_changed_before", changed_before);
  // A tolerant read: the writes already stand, so an unreadable flag gives null here instead of
  // failing the call.
  put(result, "document_changed_after", safe_bool(document, "Changed"));
  put(result, "replacement_count", prepared.size());
  put(result, "patch_count", patch_count);
  put(result, "owner_update_results", std::move(owner_results));
  put(result, "results", std::move(results));
  put(result, "diagnostics", std::move(diagnostics));
  put(result, "rollback_performed", false);
  put(result, "whole_string_setters_used", log.whole_string_setters_used);
  put(result, "mutation_performed", true);
  return result;
}

// Reads the document again after a rollback and compares each prepared replacement with its before
// snapshot. An empty array means that the old state is confirmed; any entry makes rollback_core
// report a failed rollback.
Json DrawingTextService::rollback_verification_errors(const Dispatch& document,
                                                      const std::vector<PreparedReplacement>& prepared) {
  Json problems = Json::array();
  try {
    auto catalogue = collect_slots_core(document, all_categories(), MAX_TEXT_OBJECTS);
    auto located = by_locator(catalogue.text_slots);
    for (const auto& ready : prepared) {
      const auto& locator = ready.slot.stable_locator;
      auto slot = located.find(locator);
      if (slot == located.end()) {
        problems.push_back(Json{{"type", "missing_owner"}, {"message", locator}});
        // A missing owner does not end the check, so one answer names all affected locators.
        continue;
      }
      auto now = text_snapshot(slot->second->raw_text);
      // Three views are compared because each can differ alone: equal rendered text may be split
      // differently into items, and equal items may have lost their formatting.
      if (now["rendered_text"] != ready.before.at("rendered_text") ||
          item_text_map(now) != item_text_map(ready.before) || !format_only_equal(now, ready.before))
        problems.push_back(Json{{"type", "rollback_mismatch"}, {"message", locator}});
    }
  } catch (const std::exception& error) {
    // A failed check takes the place of any mismatches found so far. The array is not empty either
    // way, so an unverifiable state never counts as restored.
    return Json::array({error_payload(error)});
  }
  return problems;
}

}  // namespace corvane::services
