/*
 * Opens, creates, saves and closes KOMPAS documents while owning at most one of them, the lease.
 * Public calls check what they can and pass the rest to the worker, where the *_core functions
 * talk to COM. open_core and create_core take the lease only for a document that was not in the
 * list read beforehand; close_core gives it up after a proven close. The lease fields are set
 * together and cleared together. Saving first makes the owned document active through
 * OwnedActivation, which returns the user's tab when it goes out of scope.
 */
#include "corvane/services/documents/documents.hpp"

#include <QString>
#include <QUuid>
#include <exception>
#include <system_error>

#include "corvane/contracts.hpp"
#include "corvane/errors.hpp"
#include "corvane/file_digest.hpp"
#include "corvane/log.hpp"
#include "corvane/quote.hpp"
#include "corvane/services/documents/internal.hpp"
#include "corvane/swallow.hpp"
#include "corvane/text.hpp"
#include "platform/os/path_rules.hpp"

namespace corvane::services {

namespace {

// Added to the message of a failed close: clear_lease has not run at that point, so the lease is
// still in place.
constexpr std::string_view kLeaseStillHeld = "Документ остаётся открытым и принадлежит Corvane.";

// Nothing and an empty string both come out as "", so a PathName test with empty() covers both
// forms of "never saved".
std::string text_or_empty(const Variant& value) { return value.is_nothing() ? std::string() : value.to_string(); }

std::string new_document_id() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

// A flag of the document; nothing when KOMPAS cannot give it or gives none.
std::optional<bool> read_flag(const Dispatch& document, const char* member) {
  // A read that fails and an answer of nothing both end as nullopt; false is returned only when
  // KOMPAS really answered it.
  auto flag = value_or_error([&]() -> std::optional<bool> {
    auto value = document.get(member);
    if (value.is_nothing()) return std::nullopt;
    return value.to_bool();
  });
  return flag.ok() ? *flag.value : std::nullopt;
}

// The Changed flag, read a second time when the first read fails: one passing
// fault must not refuse a close and keep the lease for every later document.
std::optional<bool> read_changed_once_more(const Dispatch& document) {
  // The condition tests whether a flag was read, not its value: an answer of false returns here at
  // once, without a second read.
  if (auto changed = read_flag(document, "Changed")) return changed;
  return read_flag(document, "Changed");
}

// Throws rather than guess, for callers that could lose the user's changes if an unreadable flag
// passed for false.
bool read_changed(const Dispatch& document) {
  if (auto changed = read_changed_once_more(document)) return *changed;
  throw refusal("document_state_unknown", "Не удалось определить признак Changed; закрытие запрещено.",
                "document_close");
}

CorvaneError read_only_refusal() {
  return refusal("document_read_only", "Документ открыт только для чтения; изменение запрещено.", "document_ownership");
}

}  // namespace

// ---- Types and records -----------------------------------------------------

std::optional<int> document_type_number(std::string_view name) {
  // Only the caller's name is trimmed and folded; the table's entries are compared as they stand,
  // so an entry with a capital letter would never match.
  auto key = text::fold_case(text::trim(name));
  for (const auto& [accepted, number] : DOCUMENT_TYPES) {
    if (key == accepted) return number;
  }
  return std::nullopt;
}

std::string document_type_name(std::int64_t number) {
  // Type numbers start at 1 and the table at 0: number 1 takes entry 0, while 0 or a number past
  // the table gives text such as "unknown(0)". The range is checked in 64 bits before the cast, so
  // a negative number cannot turn into a huge index.
  if (number >= 1 && number <= static_cast<std::int64_t>(DOCUMENT_TYPE_NAMES.size()))
    return std::string(DOCUMENT_TYPE_NAMES[static_cast<std::size_t>(number - 1)]);
  return "unknown(" + std::to_string(number) + ")";
}

namespace {
template <class T>
nlohmann::ordered_json nullable(const std::optional<T>& value) {
  // An unknown value is written as an explicit null, so its key is still present and a reader can
  // tell "unknown" from false.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}
template <class T>
std::optional<T> optional_of(const nlohmann::ordered_json& json, const char* key) {
  // A missing key and a null mean the same here; a value of the wrong type still throws in get.
  if (!json.contains(key) || json.at(key).is_null()) return std::nullopt;
  return json.at(key).get<T>();
}
}  // namespace

void to_json(nlohmann::ordered_json& json, const DocumentInfo& info) {
  json = nlohmann::ordered_json{{"name", info.name},
                                {"path_name", info.path_name},
                                {"type", info.type},
                                {"changed", nullable(info.changed)},
                                {"owned", info.owned},
                                {"document_id", nullable(info.document_id)},
                                {"read_only", nullable(info.read_only)},
                                {"visible", nullable(info.visible)}};
}

DocumentOpenResult DocumentOpenResult::from_info(const DocumentInfo& info, std::string mode) {
  DocumentOpenResult record;
  // The result has no room for an unknown id, read_only or visible, so gaps are filled with "",
  // false and true. For an owned document to_info_core takes these three from the lease; only
  // changed may still be unknown, and it stays optional.
  record.document_id = info.document_id.value_or("");
  record.name = info.name;
  record.path = info.path_name;
  record.type = info.type;
  record.mode = std::move(mode);
  record.read_only = info.read_only.value_or(false);
  record.visible = info.visible.value_or(true);
  record.owned = info.owned;
  record.changed = info.changed;
  return record;
}

void to_json(nlohmann::ordered_json& json, const DocumentOpenResult& record) {
  json = nlohmann::ordered_json{{"document_id", record.document_id},
                                {"name", record.name},
                                {"path", record.path},
                                {"type", record.type},
                                {"mode", record.mode},
                                {"read_only", record.read_only},
                                {"visible", record.visible},
                                {"owned", record.owned},
                                {"changed", nullable(record.changed)}};
}

void from_json(const nlohmann::ordered_json& json, DocumentOpenResult& record) {
  // Unknown keys are rejected before a field is read. After that, at() throws for a required key
  // that is missing, while owned and changed may be left out.
  require_known_keys(json, std::span<const std::string_view>(DocumentOpenResult::contract_fields),
                     DocumentOpenResult::contract_name);
  record.document_id = json.at("document_id").get<std::string>();
  record.name = json.at("name").get<std::string>();
  record.path = json.at("path").get<std::string>();
  record.type = json.at("type").get<std::string>();
  record.mode = json.at("mode").get<std::string>();
  record.read_only = json.at("read_only").get<bool>();
  record.visible = json.at("visible").get<bool>();
  // A record without this key reads as owned; changed, when absent, reads as unknown rather than
  // false.
  record.owned = json.value("owned", true);
  record.changed = optional_of<bool>(json, "changed");
}

void to_json(nlohmann::ordered_json& json, const DocumentCloseResult& record) {
  json = nlohmann::ordered_json{{"document_id", record.document_id},
                                {"closed", record.closed},
                                {"saved", record.saved},
                                {"discarded_changes", record.discarded_changes},
                                {"changed_before", nullable(record.changed_before)},
                                {"controller_released", record.controller_released}};
}

void from_json(const nlohmann::ordered_json& json, DocumentCloseResult& record) {
  require_known_keys(json, std::span<const std::string_view>(DocumentCloseResult::contract_fields),
                     DocumentCloseResult::contract_name);
  record.document_id = json.at("document_id").get<std::string>();
  // closed and controller_released have defaults for records that lack them: closed reads as true,
  // the release as false. saved and discarded_changes have none and must be present.
  record.closed = json.value("closed", true);
  record.saved = json.at("saved").get<bool>();
  record.discarded_changes = json.at("discarded_changes").get<bool>();
  record.changed_before = optional_of<bool>(json, "changed_before");
  record.controller_released = json.value("controller_released", false);
}

// ---- Activation scope ------------------------------------------------------

OwnedActivation::OwnedActivation(OwnedActivation&& other) noexcept
    : service_(other.service_),
      owned_(std::move(other.owned_)),
      previous_(std::move(other.previous_)),
      active_(std::move(other.active_)),
      switched_(other.switched_) {
  // The moved-from scope must not restore as well: its destructor would give the tab back while
  // the new scope still needs the owned document active.
  other.switched_ = false;
}

// Restoring here covers every way out of the scope, including an exception thrown in the middle of
// a save.
OwnedActivation::~OwnedActivation() { restore(); }

void OwnedActivation::restore() noexcept {
  if (!switched_) return;
  // Cleared before the call, so that an explicit restore followed by the destructor gives the tab
  // back once, not twice.
  switched_ = false;
  // previous_ is null when no document was active before the switch; there is then no tab to go
  // back to.
  if (previous_) service_->give_tab_back_core(owned_, previous_);
}

// ---- Service ---------------------------------------------------------------

DocumentService::DocumentService(com::KompasSession& session, com::KompasWorker& worker,
                                 const safety::PathPolicy& path_policy, OperationJournal& journal)
    : session_(session), worker_(worker), path_policy_(path_policy), journal_(journal) {}

bool DocumentService::same_com_object(const Dispatch& left, const Dispatch& right) {
  // Two null handles also count as the same here, so callers that need a real document must test
  // for null themselves, as owns does.
  if (left.impl() == right.impl()) return true;
  if (!left || !right) return false;
  // Without both IUnknown answers, the handles' own identity decides.
  auto by_unknown = value_or_error([&]() -> std::optional<bool> {
    // COM promises one IUnknown pointer per object, whereas other interface pointers to that
    // object may differ. That makes this the firm test for two handles obtained in different ways.
    auto a = left.cached_query("IUnknown");
    auto b = right.cached_query("IUnknown");
    if (a && b) return a.identity() == b.identity();
    return std::nullopt;
  });
  // The first star reaches the inner optional, the second the answer itself. An answer of
  // "different" is therefore final, and only a missing answer goes on to the fallback below.
  if (by_unknown.ok() && *by_unknown.value) return **by_unknown.value;
  try {
    return left.identity() == right.identity();
  } catch (const std::exception&) {
    // Handles that cannot be compared count as different, so ownership is never assumed from a
    // failed comparison.
    return false;
  }
}

bool DocumentService::owns(const Dispatch& document) const {
  // Both null tests are needed: without them, no lease and no document would compare as the same
  // object and count as owned.
  return owned_document_ && document && same_com_object(owned_document_, document);
}

void DocumentService::set_owned_document_core(Dispatch document, bool read_only, bool visible,
                                              CloseHook close_without_save) {
  // Checks nothing and overwrites whatever lease is there. Callers must first have run
  // require_no_owned_document_core and shown that the document was absent from the list read
  // before the call.
  owned_document_ = std::move(document);
  owned_read_only_ = read_only;
  // A new id for each lease makes ids from earlier leases stale, even when the same file is opened
  // again.
  document_id_ = new_document_id();
  owned_visible_ = visible;
  close_without_save_ = std::move(close_without_save);
}

void DocumentService::clear_lease() noexcept {
  owned_document_ = Dispatch();
  owned_read_only_ = false;
  document_id_.reset();
  owned_visible_.reset();
  // The hook goes with the lease because it captures handles of the document; keeping it would
  // keep those COM references alive after the document is given up.
  close_without_save_ = nullptr;
}

std::vector<Dispatch> DocumentService::snapshot_documents_core() {
  // Returns the complete list or throws, never a partial one. Opening and creating compare against
  // this list to tell a new document from the user's, so a missing entry could lead Corvane to
  // take over a user's document.
  auto documents = object_of(session_.application().get("Documents"));
  // Count is read always: an enumeration that comes up short would hide a
  // user's document from the ownership proofs.
  std::int32_t count = 0;
  try {
    count = documents.get("Count").to_i4();
  } catch (const std::exception&) {
    // A failed read is turned into a negative count, so that it meets the same refusal as a count
    // that makes no sense.
    count = -1;
  }
  if (count < 0)
    throw refusal("document_state_unknown", "Не удалось перечислить уже открытые документы; открытие запрещено.",
                  "document_open");
  // The enumeration first; when it fails, Item below.
  auto enumerated = value_or_error([&] {
    auto items = documents.call("_NewEnum");
    std::vector<Dispatch> listed;
    for (const auto& item : items.as_array()) {
      auto document = object_of(item);
      // Throwing drops the whole enumeration and leads to the Item loop; skipping the entry would
      // leave a list that is silently too short.
      if (!document) throw RuntimeError("элемент перечисления не является объектом");
      listed.push_back(document);
    }
    return listed;
  });
  if (enumerated.ok()) {
    // A mismatch refuses outright and does not try Item: with Count at 3 and two documents
    // enumerated, nothing tells which of the two answers is right.
    if (static_cast<std::int64_t>(enumerated.value->size()) != count)
      throw refusal("document_state_unknown",
                    "Перечисление открытых документов не совпало с их числом (Count); открытие запрещено.",
                    "document_open");
    return std::move(*enumerated.value);
  }
  // Reached only when the enumeration failed; with no documents there is nothing to ask Item for.
  if (count == 0) return {};
  // Item from 0, then from 1: a base that fails is not this collection's.
  for (int base : {0, 1}) {
    auto indexed = value_or_error([&] {
      std::vector<Dispatch> listed;
      for (std::int32_t i = 0; i < count; ++i) {
        // With a count of 3, base 0 asks for items 0, 1, 2 and base 1 for 1, 2, 3. One failing
        // index rejects its base, and the second try starts with a new list, so results of the two
        // are never mixed.
        auto document = object_of(documents.call("Item", {Variant::i4(base + i)}));
        if (!document) throw RuntimeError("элемент коллекции не является объектом");
        listed.push_back(document);
      }
      return listed;
    });
    if (indexed.ok()) return std::move(*indexed.value);
  }
  throw refusal("document_state_unknown",
                "Не удалось получить элементы коллекции открытых документов; открытие запрещено.", "document_open");
}

bool DocumentService::listed_core(const Dispatch& document) {
  // The close functions take false as proof that the document is closed, so false needs a complete
  // list without it. In doubt the answer is true.
  try {
    for (const auto& listed : snapshot_documents_core()) {
      if (same_com_object(listed, document)) return true;
    }
    return false;
  } catch (const std::exception&) {
    return true;  // an unreadable list never proves a document gone
  }
}

// The handle is null when the answer is not an object, which callers treat as "no active
// document".
Dispatch DocumentService::active_document_core() { return object_of(session_.application().get("ActiveDocument")); }

DocumentInfo DocumentService::to_info_core(const Dispatch& document, bool owned) {
  DocumentInfo info;
  // Type, name and path are read without a guard, so a failure there fails the whole record; only
  // the flags may stay unknown.
  info.type = document_type_name(document.get("DocumentType").to_i8());
  // An unreadable flag stays unknown in the record.
  if (auto changed = read_flag(document, "Changed")) info.changed = *changed;
  info.name = text_or_empty(document.get("Name"));
  info.path_name = text_or_empty(document.get("PathName"));
  info.owned = owned;
  // The caller vouches for owned; it is not checked here. Id, read-only state and visibility then
  // come from the lease as recorded at opening or creation, not from KOMPAS.
  if (owned) {
    info.document_id = document_id_;
    info.read_only = owned_read_only_;
    info.visible = owned_visible_;
  } else {
    // For a document that is not owned, document_id and visible stay empty, since the lease says
    // nothing about it.
    if (auto read_only = read_flag(document, "ReadOnly")) info.read_only = *read_only;
  }
  return info;
}

void DocumentService::synchronize_owned_document_core() {
  // The user can close the owned document in KOMPAS without Corvane being told. Comparing the
  // lease with the document list is how that is noticed.
  if (!owned_document_) return;
  std::vector<Dispatch> listed;
  try {
    listed = snapshot_documents_core();
  } catch (const std::exception&) {
    return;  // an unreadable list keeps the lease
  }
  for (const auto& document : listed) {
    if (same_com_object(document, owned_document_)) return;
  }
  // Reached only with a complete list that lacks the document, the one case in which the lease is
  // dropped here.
  clear_lease();
}

void DocumentService::require_no_owned_document_core() {
  // Run first, so that a document the user has already closed does not block the next open or
  // create. If the list cannot be read, the old lease stays and the refusal below follows.
  synchronize_owned_document_core();
  if (owned_document_)
    throw refusal("owned_document_open", "Сначала безопасно закройте документ, которым уже владеет Corvane.",
                  "document_ownership");
}

OwnedState DocumentService::owned_state_core() {
  synchronize_owned_document_core();
  if (!owned_document_) return {};
  // Throws document_state_unknown when Changed cannot be read twice over, so a caller never gets a
  // state with a guessed flag. With no lease the state is empty instead.
  return OwnedState{document_id_, read_changed(owned_document_)};
}

Dispatch DocumentService::require_document_id_core(const std::optional<std::string>& document_id) {
  // The list is read first, so the id of a document the user has closed is refused as stale rather
  // than matched against an outdated lease.
  synchronize_owned_document_core();
  return require_current_document_id_core(document_id);
}

Dispatch DocumentService::require_current_document_id_core(const std::optional<std::string>& document_id) {
  // Does not read the document list; the caller must have synchronized just before, as close_core
  // does. A missing id, an empty one, a wrong one and an absent lease all give the same refusal,
  // and the comparison stands last because it dereferences both optionals.
  if (!document_id || document_id->empty() || !owned_document_ || !document_id_ || *document_id != *document_id_)
    throw refusal("stale_document_id", "document_id не относится к текущему открытому Corvane-документу.",
                  "document_identity");
  return owned_document_;
}

// Accepts a lease that was opened read-only, unlike require_active_owned_core, which also demands
// the right to change the document.
Dispatch DocumentService::require_active_owned_any_core() {
  auto active = active_document_core();
  if (!active) throw CorvaneError("no_active_document", "Нет активного документа.");
  if (!owns(active))
    throw refusal("foreign_active_document", "Закрытие или сохранение чужого активного документа запрещено.",
                  "document_ownership");
  return active;
}

Dispatch DocumentService::require_active_owned_core() {
  auto active = active_document_core();
  if (!active) throw CorvaneError("no_active_document", "Нет активного документа.");
  if (!owns(active))
    throw refusal("foreign_active_document",
                  "Активный документ не создан и не открыт этим Corvane; изменение запрещено.", "document_ownership");
  // Checked after ownership, so that a foreign document is reported as foreign whatever the
  // lease's own read-only state is.
  if (owned_read_only_) throw read_only_refusal();
  return active;
}

Dispatch DocumentService::require_owned_lease_core(const Dispatch& document, bool writable) {
  if (!owns(document))
    throw refusal("foreign_active_document", "Корневой документ не принадлежит текущему Corvane lease.",
                  "document_ownership");
  if (writable && owned_read_only_) throw read_only_refusal();
  // Returns the lease's own handle rather than the argument; the two are the same object but may
  // be different interface pointers.
  return owned_document_;
}

fs::path DocumentService::require_existing_write_path_core(const fs::path& path, std::string_view operation) const {
  return path_policy_.require_existing_write_path(path, operation);
}

OwnedActivation DocumentService::activate_owned_core(bool writable) {
  const auto no_owned = [] {
    return refusal("no_owned_document", "Нет открытого документа, принадлежащего Corvane.", "document_ownership");
  };
  if (!owned_document_) throw no_owned();
  // Refused before any COM call, so that a read-only lease does not make the user's tab change for
  // nothing.
  if (writable && owned_read_only_) throw read_only_refusal();
  // Must be read before the switch below: this is the document the scope gives the tab back to.
  auto previous = active_document_core();
  // Already active: that read is the proof, and nothing has changed it since.
  // KOMPAS's active document is an open one, so the lease needs no reading of
  // the document list either.
  if (previous && same_com_object(previous, owned_document_))
    return OwnedActivation(*this, owned_document_, previous, previous, false);
  // Otherwise the user may have closed it: the list says whether it is still ours.
  synchronize_owned_document_core();
  if (!owned_document_) throw no_owned();
  // A local copy of the handle, used for the switch, for the check after it and for the scope that
  // restores the tab.
  auto owned = owned_document_;
  session_.application().put("ActiveDocument", Variant(owned));
  // A put that raises no error does not show that the switch took place, so the active document is
  // read back and compared.
  auto now = active_document_core();
  if (!now || !same_com_object(now, owned))
    throw refusal("owned_document_activation_failed", "КОМПАС не сделал документ Corvane активным.",
                  "document_ownership");
  // The last argument marks the tab as switched, so this scope restores it; the early return above
  // passes false and leaves the tab alone.
  return OwnedActivation(*this, owned, previous, now, true);
}

Dispatch DocumentService::activated_owned_core(const OwnedActivation& activation, bool writable) {
  // The activation proved the active document the lease's own; the lease may
  // have been given up since only by a step of this worker, which would say so.
  if (!owns(activation.active()))
    throw refusal("foreign_active_document",
                  "Активный документ не создан и не открыт этим Corvane; изменение запрещено.", "document_ownership");
  // Tested again because the scope may have been made with writable=false and then be used for a
  // step that changes the document.
  if (writable && owned_read_only_) throw read_only_refusal();
  return activation.active();
}

void DocumentService::give_tab_back_core(const Dispatch& owned, const Dispatch& previous) noexcept {
  best_effort(kLogger, "Возврат активного документа пользователю", "документ Corvane уже готов, вкладка вторична", [&] {
    auto now = active_document_core();
    // The tab is given back only while Corvane's document is still the active one. If the user has
    // moved to another document in the meantime, that choice stands. Since OwnedActivation's
    // destructor ends up here, no failure may escape.
    if (now && same_com_object(now, owned)) session_.application().put("ActiveDocument", Variant(previous));
  });
}

void DocumentService::abandon_new_document_core(const Dispatch& document, CorvaneError& error) noexcept {
  best_effort(kLogger, "Закрытие нового документа после ошибки", "вызывающий получает исходную ошибку", [&] {
    // The inner try turns a close that fails into a diagnostic on the original error, which
    // remains the one the caller gets. An answer of false and an exception are recorded under the
    // same key.
    try {
      if (!succeeded(document.call("Close", {Variant::i4(KD_DO_NOT_SAVE_CHANGES)})))
        error.add_diagnostic("close_error", "КОМПАС не закрыл документ.");
    } catch (const std::exception& close_error) {
      error.add_diagnostic("close_error", close_error.what());
    }
  });
  // The failure may have come before set_owned_document_core; owns is then false and there is
  // nothing to clear. Otherwise the lease must go, or the next open would be refused because of a
  // document that has been abandoned.
  if (owns(document)) clear_lease();
}

// ---- Close hooks -----------------------------------------------------------

bool DocumentService::close_open_drawing_core(const Dispatch& document, const Dispatch& document2d,
                                              bool allow_api5_fallback, std::optional<bool> known_changed) {
  // Up to three attempts, each judged by the document list: an API5 close of an unchanged drawing,
  // Close without saving, then API5 again. open_core passes read_only as allow_api5_fallback, so a
  // drawing opened for writing gets only the middle attempt.
  if (allow_api5_fallback) {
    // The close has just read the flag; when it could not, once more here. An
    // unreadable flag counts as changed: the API5 close would ask.
    bool changed = known_changed ? *known_changed
                                 : value_or_error([&] { return document.get("Changed").to_bool(); }).value_or(true);
    // For example, known_changed=false goes to API5 at once, true skips it, and an absent value is
    // read again here and counts as true if that fails too.
    if (!changed) {
      best_effort(kLogger, "API5-закрытие неизменённого чертежа", "исход проверяет список документов",
                  [&] { document2d.call("ksCloseDocument"); });
      // Still listed, or the list unreadable: carry on with the ordinary Close instead of
      // reporting a failure.
      if (!listed_core(document)) return true;
    }
  }
  best_effort(kLogger, "Закрытие чертежа без сохранения", "исход проверяет список документов",
              [&] { document.call("Close", {Variant::i4(KD_DO_NOT_SAVE_CHANGES)}); });
  // The answer of Close is not used; only the document's absence from the list ends the attempts
  // with success.
  if (!listed_core(document)) return true;
  if (!allow_api5_fallback) return false;
  try {
    auto active = active_document_core();
    // The attempts above may have left another document active, so this one is made active before
    // API5 is asked to close again.
    if (!active || !same_com_object(active, document)) session_.application().put("ActiveDocument", Variant(document));
    // Here a negative answer ends the matter, while a positive one still has to be confirmed by
    // the list below.
    if (!succeeded(document2d.call("ksCloseDocument"))) return false;
  } catch (const std::exception&) {
    return false;
  }
  return !listed_core(document);
}

bool DocumentService::close_owned_hybrid_core(const Dispatch& document, const Dispatch& api5_document) {
  // A saved, unchanged document closes through API5 first; an unreadable state skips that step.
  auto saved_unchanged = value_or_error(
      [&] { return !text_or_empty(document.get("PathName")).empty() && !document.get("Changed").to_bool(); });
  // A new part without a path gives false and goes straight to Close, as does a changed one or one
  // whose state cannot be read.
  if (saved_unchanged.value_or(false)) {
    best_effort(kLogger, "API5-закрытие неизменённого документа", "исход проверяет список документов",
                [&] { api5_document.call("ksCloseDocument"); });
    // Success is decided by the list, not by the API5 call; a document still listed falls through
    // to Close.
    if (!listed_core(document)) return true;
  }
  try {
    document.call("Close", {Variant::i4(KD_DO_NOT_SAVE_CHANGES)});
  } catch (const std::exception&) {
    // False makes close_core raise document_close_failed and keep the lease.
    return false;
  }
  // The returned flag of Close is left out of account. An unreadable list counts as "still open",
  // so the lease is never given up on a guess.
  return !listed_core(document);
}

// ---- Open ------------------------------------------------------------------

DocumentInfo DocumentService::open(const fs::path& path, bool read_only, bool visible) {
  // A relative path would depend on the current directory of the process, so it is refused before
  // the file system is asked.
  if (!path.is_absolute())
    throw refusal("path_not_absolute", "document_open требует полный путь к файлу.", "document_open");
  std::error_code ec;
  // With the error code overload a failing lookup gives false instead of an exception, so an
  // unreachable file, a missing one and a directory all end as file_not_found.
  if (!fs::is_regular_file(path, ec))
    throw refusal("file_not_found", "Файл не найден: " + path_text(path), "document_open");
  // One resolution serves the write check and the open.
  fs::path resolved;
  try {
    resolved = os::resolve_path(path);
  } catch (const fs::filesystem_error&) {
    if (!read_only) path_policy_.require_existing_write_path(path, "document_open");  // a refusal still comes first
    throw;
  }
  if (!read_only) path_policy_.require_resolved_write_path(resolved, "document_open");
  // Computed before the capture below moves resolved away; open_core compares this key with the
  // paths of the documents already open.
  auto key = os::path_compare_key(resolved);
  return worker_.invoke([this, resolved = std::move(resolved), key = std::move(key), read_only, visible] {
    return open_core(resolved, key, read_only, visible);
  });
}

DocumentInfo DocumentService::open_core(const fs::path& resolved, bool read_only, bool visible) {
  // For callers that have only the resolved path: the comparison key is worked out here.
  return open_core(resolved, canonical_path(resolved), read_only, visible);
}

DocumentInfo DocumentService::open_core(const fs::path& resolved, const fs::path& wanted, bool read_only,
                                        bool visible) {
  // Stands before the journal entry, so an open refused because of an existing lease is not run as
  // a journalled operation.
  require_no_owned_document_core();
  nlohmann::ordered_json fields{{"path", path_text(resolved)}, {"read_only", read_only}};
  return journal_.operation("document_open", false, fields, [&]() -> DocumentInfo {
    Dispatch opened;  // a document that this call made appear
    try {
      // Read before Open, because it serves two checks: by path before the call and by object
      // after it. A list read later would already hold the new document.
      auto listed = snapshot_documents_core();
      for (const auto& document : listed) {
        auto listed_path = text_or_empty(document.get("PathName"));
        // Documents never saved have no path and cannot clash. The others go through the same
        // canonical form as wanted, so spellings that differ only in case match where the file
        // system folds case.
        if (!listed_path.empty() && canonical_path(os::path_from_text(listed_path)) == wanted)
          throw refusal("document_already_open",
                        "Этот файл уже открыт пользователем; Corvane не получает право владения.", "document_open");
      }
      auto application = session_.application();
      const bool specification = detail::folded_suffix(resolved) == ".spw";
      // A specification may ask questions while it opens: answered "no", unseen.
      std::optional<com::HideMessageScope> hidden;
      // The optional keeps the scope alive past this if; for other file types it stays empty and
      // message handling is left untouched.
      if (specification) hidden.emplace(application, KOMPAS_HIDE_MESSAGES_NO);
      Variant result;
      std::exception_ptr open_failure;
      try {
        auto documents = object_of(application.get("Documents"));
        result = documents.call("Open", {Variant(path_text(resolved)), Variant(visible), Variant(read_only)});
      } catch (...) {
        // Held back rather than thrown, so that the message setting is restored first and a
        // failure of that restore does not hide the failed open.
        open_failure = std::current_exception();
      }
      // A failed open is reported before a failed restore; a failed restore
      // only once the document is known to be ours (below).
      std::exception_ptr restore_failure = hidden ? hidden->restore() : nullptr;
      if (open_failure) std::rethrow_exception(open_failure);
      auto document = object_of(result);
      if (!document)
        throw refusal("document_open_failed", "Не удалось открыть документ: " + path_text(resolved), "document_open");
      // The path check can miss a document that KOMPAS itself takes for the same one. opened is
      // still null here, so the handlers below do not close the user's document.
      for (const auto& existing : listed) {
        if (same_com_object(existing, document))
          throw refusal("document_already_open",
                        "КОМПАС вернул уже открытый пользовательский документ; Corvane не получает право владения.",
                        "document_open");
      }
      // From here on a failure closes the document. This must come after the loop above, which
      // shows that the document is not one of the user's.
      opened = document;
      // Thrown only now, when the handlers below can close the document that has just been opened.
      if (restore_failure) std::rethrow_exception(restore_failure);

      CloseHook hook;
      // Without a hook close_core uses the plain Close. The hook is built only for type 1 and only
      // if this document is active, because ActiveDocument2D answers for the active document and
      // could otherwise hand over another drawing to be closed.
      if (document.get("DocumentType").to_i4() == 1) {
        auto active = active_document_core();
        if (active && same_com_object(active, document)) {
          auto document2d = object_of(detail::read_dual(session_.kompas(), "ActiveDocument2D"));
          if (document2d) {
            // The handles are captured by value, so they live as long as the hook does. The flag
            // that close_core has read is passed in to spare a second read.
            hook = [this, document, document2d, read_only](std::optional<bool> changed) {
              return close_open_drawing_core(document, document2d, read_only, changed);
            };
          }
        }
      }
      set_owned_document_core(document, read_only, visible, std::move(hook));
      // If reading the record fails here, the lease is already set; abandon_new_document_core then
      // closes the document and clears it.
      return to_info_core(document, true);
    } catch (CorvaneError& error) {
      // Caught by reference, so a diagnostic added here is part of the exception that the bare
      // throw passes on.
      if (opened) abandon_new_document_core(opened, error);
      throw;
    } catch (const std::exception& error) {
      auto mapped = CorvaneError::from_com("открытие документа", error);
      // The COM failure is mapped first, so that a failed close can be attached to the error that
      // is then thrown.
      if (opened) abandon_new_document_core(opened, mapped);
      throw mapped;
    }
  });
}

// ---- Create ----------------------------------------------------------------

DocumentInfo DocumentService::create(std::string_view document_type, bool visible, bool keep_active,
                                     std::optional<SpecificationStyle> specification_style) {
  // The name is resolved before the worker is involved, so an unknown type fails without touching
  // KOMPAS.
  auto number = document_type_number(document_type);
  if (!number)
    throw ArgumentError("Неизвестный тип документа " + quoted(document_type) +
                        ". Допустимо: part, assembly, drawing, fragment, specification, text.");
  return worker_.invoke([this, type = *number, visible, keep_active, style = std::move(specification_style)] {
    return create_core(type, visible, keep_active, style);
  });
}

DocumentInfo DocumentService::create_core(int type_number, bool visible, bool keep_active,
                                          const std::optional<SpecificationStyle>& style) {
  require_no_owned_document_core();
  const auto type_name = document_type_name(type_number);
  nlohmann::ordered_json fields{{"document_type", type_name}};
  return journal_.operation("document_create", true, fields, [&]() -> DocumentInfo {
    Dispatch created;  // the new document while this call answers for it
    try {
      // The list before creating: unreadable, it refuses; and a "new" document
      // found in it belongs to the user.
      auto listed = snapshot_documents_core();
      auto application = session_.application();
      // Read before creating, since the new document may become active; a hidden creation gives
      // the tab back to this one.
      auto previous = active_document_core();
      Dispatch document;
      if (!style) {
        auto documents = object_of(application.get("Documents"));
        document = object_of(documents.call("Add", {Variant::i4(type_number), Variant(visible)}));
      } else {
        // Raised before any API5 object is created. It applies to the styled path only: without a
        // style, any type number goes through Add.
        if (type_number != 3 || style->style_id <= 0)
          throw RuntimeError("Стиль спецификации допустим только для новой SPW.");
        auto kompas = session_.kompas();
        auto parameters = detail::cast(object_of(kompas.call("GetParamStruct", {Variant::i4(35)})), "ksDocumentParam");
        parameters.call("Init");
        parameters.put("type", Variant::i4(4));
        parameters.put("regime", Variant::i4(visible ? 0 : 1));
        auto sheet = detail::cast(object_of(parameters.call("GetLayoutParam")), "ksSheetPar");
        sheet.put("layoutName", Variant(style->layout_name));
        sheet.put("shtType", Variant::i4(style->style_id));
        auto specification = object_of(kompas.call("SpcDocument"));
        if (!succeeded(specification.call("ksCreateDocument", {Variant(parameters)})))
          throw refusal("specification_create_failed", "API5 не создал SPW с целевым стилем.", "document_create");
        // ksCreateDocument answers only with a success flag, so the new document has to be picked
        // up as the active one. The comparison with the earlier list below catches the case where
        // an older document was still active.
        document = active_document_core();
      }
      const std::string not_created = "КОМПАС не создал документ типа " + type_name + ".";
      if (!document) throw refusal("document_create_failed", not_created, "document_create");
      // A document that was already open is reported as "not created". created is still null at
      // this point, so the handlers do not close it.
      for (const auto& existing : listed) {
        if (same_com_object(existing, document))
          throw refusal("document_create_failed", not_created, "document_create");
      }
      created = document;

      CloseHook hook;
      if (type_number == 4 || type_number == 5) {
        auto document3d = object_of(detail::read_dual(session_.kompas(), "ActiveDocument3D"));
        if (document3d)
          hook = [this, document, document3d](std::optional<bool>) {
            // The flag passed by close_core is ignored, since close_owned_hybrid_core reads path
            // and Changed itself.
            return close_owned_hybrid_core(document, document3d);
          };
      }
      // A new document is always leased as writable; the lease must exist before the style check,
      // whose close_core call needs it.
      set_owned_document_core(document, false, visible, std::move(hook));

      if (style) {
        auto descriptions = object_of(document.get("SpecificationDescriptions"));
        auto active = object_of(descriptions.get("Active"));
        auto library = text_or_empty(active.get("LayoutName"));
        auto style_id = active.get("StyleID").to_i4();
        // KOMPAS reported success, but the style is read back all the same. The library name is
        // compared without regard to case, the style number exactly.
        if (text::fold_case(library) != text::fold_case(style->layout_name) || style_id != style->style_id) {
          // The specification is new and holds no user work, so it is discarded. If this close
          // throws, created is still set and the handler below tries to close the document once
          // more.
          close_core(false, true, std::nullopt);
          // Already closed and the lease cleared; without this reset the handler below would call
          // Close on a document that is gone.
          created = Dispatch();
          throw refusal("specification_create_style", "Стиль созданной SPW не совпал с заданным.", "document_create");
        }
      }
      // The tab goes back only for a hidden document that the caller did not ask to keep active,
      // and only if something was active before.
      if (!visible && !keep_active && previous) give_tab_back_core(document, previous);
      return to_info_core(document, true);
    } catch (CorvaneError& error) {
      if (created) abandon_new_document_core(created, error);
      throw;
    } catch (const std::exception& error) {
      auto mapped = CorvaneError::from_com("создание документа", error);
      if (created) abandon_new_document_core(created, mapped);
      throw mapped;
    }
  });
}

// ---- Owned information, save, save as, close --------------------------------

DocumentInfo DocumentService::get_owned(const std::optional<std::string>& document_id) {
  return worker_.invoke([this, document_id] {
    // The id is checked inside the mapped body, so a COM failure during that check gets a code as
    // well.
    return detail::com_failures_mapped("сведения о документе",
                                       [&] { return to_info_core(require_document_id_core(document_id), true); });
  });
}

void DocumentService::save() {
  worker_.invoke([this] { save_core(); });
}

void DocumentService::save_core() {
  try {
    // Must stay alive until the save is over: its destructor gives the tab back, whether the save
    // succeeds or throws.
    auto activation = activate_owned_core(true);
    auto document = require_active_owned_core();
    auto path = text_or_empty(document.get("PathName"));
    if (path.empty())
      throw refusal("document_has_no_path", "Новый документ сначала нужно сохранить через document_save_as.",
                    "document_save");
    // The path is taken from KOMPAS at this moment and checked against the write policy before
    // Save writes to it.
    auto resolved = path_policy_.require_existing_write_path(os::path_from_text(path), "document_save");
    journal_.operation("document_save", true, {{"path", path_text(resolved)}}, [&] {
      try {
        // An answer of false and a COM exception both end as errors, so a normal return means that
        // KOMPAS reported success.
        if (!succeeded(document.call("Save")))
          throw refusal("document_save_failed", "КОМПАС не сохранил документ.", "document_save");
      } catch (const CorvaneError&) {
        // Passes a refusal on with its own code, instead of letting the handler below map it as a
        // COM failure.
        throw;
      } catch (const std::exception& error) {
        throw CorvaneError::from_com("сохранение документа", error);
      }
    });
  } catch (const CorvaneError&) {
    throw;
  } catch (const std::exception& error) {
    throw CorvaneError::from_com("сохранение документа", error);
  }
}

void DocumentService::save_as(const fs::path& path, bool overwrite) {
  // A first check before the worker is involved, so a target that is not allowed fails without
  // switching the user's tab.
  auto target = path_policy_.require_write_target(path, overwrite, "document_save_as");
  worker_.invoke([this, target, overwrite] { save_as_core(target, overwrite); });
}

void DocumentService::save_as_core(const fs::path& target, bool overwrite) {
  const char* operation = "сохранение документа под новым именем";
  try {
    auto activation = activate_owned_core(true);
    auto document = require_active_owned_core();
    // The file system may have changed since the caller's check.
    auto resolved = path_policy_.require_write_target(target, overwrite, "document_save_as");
    nlohmann::ordered_json fields{{"path", path_text(resolved)}, {"overwrite", overwrite}};
    const auto target_key = canonical_path(resolved);
    for (const auto& listed : snapshot_documents_core()) {
      // The document's own entry is skipped; otherwise saving it under its present path with
      // overwrite would count as a clash with itself.
      if (same_com_object(listed, document)) continue;
      const auto listed_path = text_or_empty(listed.get("PathName"));
      if (listed_path.empty()) continue;
      if (canonical_path(os::path_from_text(listed_path)) == target_key)
        throw refusal("document_already_open",
                      "Путь уже открыт другим документом; замена запрещена: " + path_text(resolved),
                      "document_save_as");
    }
    journal_.operation("document_save_as", true, fields, [&] {
      try {
        std::error_code ec;
        const bool existed = fs::is_regular_file(resolved, ec);
        // The digest must be taken before SaveAs, as afterwards the old content is gone. A target
        // that did not exist has nothing to compare, and existed keeps the empty string out of the
        // test.
        const auto digest_before = existed ? file_sha256(resolved) : std::string();
        if (!succeeded(document.call("SaveAs", {Variant(path_text(resolved))})))
          throw refusal("document_save_failed", "КОМПАС не сохранил документ: " + path_text(resolved),
                        "document_save_as");
        // Proof of the write: the document now names the target, and the file is new or changed.
        const auto named = text_or_empty(document.get("PathName"));
        const bool names_target = !named.empty() && canonical_path(os::path_from_text(named)) == target_key;
        // A target that did not exist only has to be there now; a replaced one must also differ
        // from its earlier SHA-256.
        const bool written = fs::is_regular_file(resolved, ec) && (!existed || file_sha256(resolved) != digest_before);
        // Both proofs are required, and the message names the one that failed; a wrong path is
        // reported first.
        if (!names_target || !written)
          throw refusal("document_save_unverified",
                        names_target ? "После SaveAs файл не записан: " + path_text(resolved)
                                     : "После SaveAs документ не указывает на " + path_text(resolved),
                        "document_save_as");
      } catch (const CorvaneError&) {
        throw;
      } catch (const std::exception& error) {
        throw CorvaneError::from_com(operation, error);
      }
    });
  } catch (const CorvaneError&) {
    throw;
  } catch (const std::exception& error) {
    throw CorvaneError::from_com(operation, error);
  }
}

bool DocumentService::close(bool save, bool discard_changes, const std::optional<std::string>& document_id) {
  // Repeated in close_core, which is also called directly, as create_core does.
  if (save && discard_changes)
    throw refusal("invalid_close_options", "Нельзя одновременно указать save=true и discard_changes=true.",
                  "document_close");
  return worker_.invoke(
      [this, save, discard_changes, document_id] { return close_core(save, discard_changes, document_id); });
}

bool DocumentService::close_core(bool save, bool discard_changes, const std::optional<std::string>& document_id,
                                 std::optional<bool>* changed_before) {
  try {
    // The document list once: nothing between here and the close changes it.
    synchronize_owned_document_core();
    // Without an id the close applies to whatever document is owned. With one, a caller holding
    // the id of an earlier document cannot close the present one.
    if (document_id) require_current_document_id_core(document_id);
    if (save && discard_changes)
      throw refusal("invalid_close_options", "Нельзя одновременно указать save=true и discard_changes=true.",
                    "document_close");
    if (!owned_document_)
      throw refusal("no_owned_document", "Нет открытого документа, принадлежащего Corvane.", "document_close");
    // This handle keeps the document reachable for the rest of the function.
    auto document = owned_document_;
    // A close that discards loses nothing whatever Changed answers: an
    // unreadable flag refuses only a close that must keep or save the changes.
    const std::optional<bool> changed =
        discard_changes ? read_changed_once_more(document) : std::optional<bool>(read_changed(document));
    // Filled in before the refusals below, so the caller learns the flag even when the close is
    // refused.
    if (changed_before) *changed_before = changed;
    // Changed=true with neither option set stops here. An unknown flag can get this far only with
    // discard_changes, since read_changed would have thrown otherwise.
    if (changed.value_or(false) && !save && !discard_changes)
      throw refusal("unsaved_changes", "Документ изменён. Укажите save=true или discard_changes=true.",
                    "document_close");
    if (save) {
      if (owned_read_only_)
        throw refusal("document_read_only", "Нельзя сохранить документ, открытый только для чтения.", "document_close");
      auto path = text_or_empty(document.get("PathName"));
      if (path.empty())
        throw refusal("document_has_no_path", "Перед close(save=true) задайте путь через document_save_as.",
                      "document_close");
      // Called only for its refusal: the save goes to the document's own path, so the resolved
      // path is not needed.
      path_policy_.require_existing_write_path(os::path_from_text(path), "document_close");
    }
    nlohmann::ordered_json fields{{"save", save},
                                  {"discard_changes", discard_changes},
                                  {"changed", changed ? nlohmann::ordered_json(*changed) : nlohmann::ordered_json()}};
    journal_.operation("document_close", true, fields, [&] {
      try {
        bool closed = false;
        // The hook closes without saving, so it must not be used when save is set. If none was
        // stored, the plain Close below does the work.
        if (!save && close_without_save_) {
          closed = close_without_save_(changed);
        } else {
          closed = succeeded(document.call("Close", {Variant::i4(save ? KD_SAVE_CHANGES : KD_DO_NOT_SAVE_CHANGES)}));
        }
        // Throwing skips clear_lease below, so the document stays owned and the close can be tried
        // again.
        if (!closed)
          throw refusal("document_close_failed", "КОМПАС не закрыл документ. " + std::string(kLeaseStillHeld),
                        "document_close");
      } catch (const CorvaneError&) {
        throw;
      } catch (const std::exception& error) {
        // The close itself failed: the caller must know that the document is still ours.
        auto mapped = CorvaneError::from_com("закрытие документа", error);
        // The mapped code is replaced by document_close_failed, so callers meet one code for each
        // kind of failed close, while the COM message and details are kept.
        throw CorvaneError("document_close_failed", mapped.message() + " " + std::string(kLeaseStillHeld), false,
                           mapped.details());
      }
    });
    // Reached only when the journalled close returned without throwing; clearing earlier would
    // orphan a document that is still open.
    clear_lease();
    return true;
  } catch (const CorvaneError&) {
    throw;
  } catch (const std::exception& error) {
    throw CorvaneError::from_com("закрытие документа", error);
  }
}

}  // namespace corvane::services
