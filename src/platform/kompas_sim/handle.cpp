/*
 * Turns gets, puts and calls made through a handle into runs of the node's member functions, with
 * a test's faults applied on the way. The three share one path: check thread and liveness, take
 * the instance lock, resolve the name, record the call, apply before-actions and faults, run the
 * member, then alterations and after-actions. Interface queries and method probes take the same
 * lock but follow shorter paths. Order matters, because recording a call advances the number that
 * numbered faults compare with. Handles are bound to one thread, so objects inside injected
 * answers are wrapped anew for the caller.
 */
#include "platform/kompas_sim/handle.hpp"

#include <mutex>

#include "platform/com/com_error.hpp"
#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/members.hpp"
#include "platform/kompas_sim/server.hpp"
#include "platform/kompas_sim/server_clock.hpp"

namespace kompas_sim {

namespace {

// Gives errors and fallback keys an interface name even when the node lists none.
std::string first_interface(const Node& node) {
  return node.interfaces().empty() ? std::string("IUnknown") : node.interfaces().front();
}

// Re-issues sim handles inside an injected answer for the calling thread, as
// if the server had returned them now.
com::Variant rewrap(const com::Variant& value) {
  // A handle in an answer belongs to the thread it was made for, and check_thread would refuse it
  // on another. A dispatch value that is null or no simulator handle passes through unchanged.
  if (value.is_dispatch()) {
    auto node = node_of(value.as_dispatch());
    return node ? com::Variant(make_handle(node)) : value;
  }
  // Arrays are rebuilt item by item at any depth, so an object nested in a tuple reply is
  // re-issued too.
  if (value.is_array()) {
    std::vector<com::Variant> items;
    for (const auto& item : value.as_array()) items.push_back(rewrap(item));
    return com::Variant(std::move(items));
  }
  return value;
}

struct Resolved {
  const Member* member = nullptr;
  std::string interface_name;
  std::string key;
};

// Searches the interfaces in listed order, and the first table that has the name wins. With
// interfaces A and B and the name only in B, the key is "B.Name"; if neither has it, member stays
// null and the key falls back to "A.Name", so the failed access can still be recorded.
Resolved resolve(const Node& node, const std::string& name) {
  Resolved r;
  for (const auto& iface : node.interfaces()) {
    const auto* table = find_table(iface);
    if (!table) continue;
    if (const auto* member = table->find(name)) {
      r.member = member;
      r.interface_name = iface;
      break;
    }
  }
  if (r.interface_name.empty()) r.interface_name = first_interface(node);
  r.key = r.interface_name + "." + name;
  return r;
}

}  // namespace

Handle::~Handle() {
  // The release, and the node's end when it was the last handle, are the server's work.
  server_clock::Scope server_time;
  // The instance is reached through the node, so the release is counted before the node reference
  // is dropped.
  if (auto* instance = node_->instance()) instance->calls().record_release();
  node_.reset();
}

// Tests COM initialisation first, then ownership, then liveness, so a call that breaks several
// rules reports the first of them. It runs before the instance lock is taken, which is why
// dispatch and is_method repeat the liveness test under the lock.
void Handle::check_thread() const {
  auto here = std::this_thread::get_id();
  if (!Server::instance().thread_initialised(here))
    throw com::ComError(com::CO_E_NOTINITIALIZED_, first_interface(*node_), "CoInitialize has not been called");
  if (here != owner_)
    throw com::ComError(com::RPC_E_WRONG_THREAD_, first_interface(*node_), "the object was obtained on another thread");
  auto* instance = node_->instance();
  if (!node_->alive() || (instance && !instance->running()))
    throw com::ComError(com::RPC_E_DISCONNECTED_, first_interface(*node_),
                        "the object has disconnected from its clients");
}

com::Variant Handle::dispatch(Access access, std::string_view name_view, const com::Variant* value,
                              const com::Args* args) {
  server_clock::Scope server_time;
  // The server's own copy of the name: its work, as on the far side of a real call.
  const std::string name(name_view);
  check_thread();
  Instance& instance = *node_->instance();
  // Held until the reply is ready. The mutex is recursive, so an action or member that calls the
  // simulator again on this thread does not deadlock.
  std::lock_guard<std::recursive_mutex> guard(instance.lock());
  // The instance may have been stopped while this call waited for the lock.
  if (!instance.running() || !node_->alive())
    throw com::ComError(com::RPC_E_DISCONNECTED_, first_interface(*node_),
                        "the object has disconnected from its clients");

  instance.look_up_name(*node_, name);
  Resolved r = resolve(*node_, name);
  // Recorded ahead of the refusals below, so an access that fails on a closed document or an
  // unknown name still takes a call number.
  instance.calls().record(r.key, access, node_->serial());
  if (node_->document_closed()) {
    // A closed document is gone: only its own Valid still answers, false.
    if (access == Access::get && name == "Valid" && dynamic_cast<DocumentModel*>(node_.get()))
      return com::Variant(false);
    throw com::ComError(com::RPC_E_DISCONNECTED_, r.interface_name, "the document of this object is closed");
  }
  if (node_->detached())
    throw com::ComError(com::E_FAIL_, r.interface_name, "the object was replaced or removed from its text");
  Faults& faults = instance.faults();
  // The total already includes this access: on the fifth object access it is 5 here, and a fault
  // set for number 5 hits it.
  if (auto hresult = faults.call_number_fault(instance.calls().object_total()))
    throw com::ComError(*hresult, r.interface_name,
                        "injected failure of call " + std::to_string(instance.calls().object_total()), -1);
  if (!r.member || faults.is_absent(r.key))
    throw com::ComError(com::DISP_E_UNKNOWNNAME_, r.interface_name, "unknown name '" + name + "'");

  Ctx ctx{instance, *node_, std::this_thread::get_id(), r.interface_name, name};
  // Before-actions run ahead of the fault lookup, so a fault that such an action adds can hit this
  // same access. An exception thrown from here on skips the after-actions.
  instance.run_actions(r.key, access, When::before);

  bool answered = false, ignored = false;
  com::Variant result;
  std::vector<AlterFn> alters;
  // A fail entry ends the access at once, even if an earlier entry supplied an answer. Of several
  // answers the last one stands, and alterations gather in the order matching() returns them.
  for (auto* entry : faults.matching(r.key, access, *node_)) {
    switch (entry->kind) {
      case Faults::Entry::Kind::fail: throw com::ComError(entry->hresult, r.interface_name, entry->description, -1);
      case Faults::Entry::Kind::answer:
        answered = true;
        result = rewrap(entry->answer);
        break;
      case Faults::Entry::Kind::ignore_put: ignored = true; break;
      case Faults::Entry::Kind::alter: alters.push_back(entry->alter); break;
    }
  }

  // An answer injected for this member outranks a Reference value set by selector.
  if (access == Access::get && name == "Reference" && !answered) {
    if (auto reference = faults.reference_of(*node_)) {
      answered = true;
      result = com::Variant::i4(*reference);
    }
  }
  const Member& member = *r.member;
  // Only a dual member can be switched to property form. A get then runs its method with no
  // arguments, and a call is refused.
  bool as_property = member.dual && faults.is_property(r.key);
  bool is_method = member.kind == Member::Kind::method && !as_property;
  com::Variant argument;
  // The kind checks apply even when an answer was injected, so an answer does not make a method
  // readable or a property callable.
  switch (access) {
    case Access::get:
      if (is_method) ctx.fail(com::DISP_E_MEMBERNOTFOUND_, "is a method, not a property");
      if (!answered) result = as_property ? member.method(ctx, {}) : member.getter(ctx);
      break;
    case Access::put: {
      if (is_method || !member.setter) ctx.fail(com::DISP_E_MEMBERNOTFOUND_, "is read-only");
      // Other kinds are converted first, so setters and alterations see the declared kind.
      // Conversion also runs for an ignored or answered put, so whatever it raises still reaches
      // the caller.
      if (member.put_kind == ValueKind::any || member.put_kind == ValueKind::dispatch) {
        argument = *value;
      } else {
        argument = variant_of(convert_put(*value, member.put_kind, r.interface_name, 0), member.put_kind);
      }
      if (!answered && !ignored) member.setter(ctx, argument);
      break;
    }
    case Access::call:
      if (!is_method) ctx.fail(com::DISP_E_MEMBERNOTFOUND_, "is a property, not a method");
      argument = com::Variant(*args);
      if (!answered) result = member.method(ctx, *args);
      break;
  }
  // Alterations follow the member, so they work on its finished state. They get the converted
  // value of a put, the argument list of a call as one variant, or an empty variant for a get. On
  // a node without an owner document they are skipped.
  if (!alters.empty()) {
    auto* document = node_->owner_document();
    for (auto& alter : alters) {
      if (document) alter(*document, *node_, argument);
    }
    // An alteration may change anything in the model.
    if (document) document->reference_index.clear();
  }
  instance.run_actions(r.key, access, When::after);
  return result;
}

com::Variant Handle::get(std::string_view name) { return dispatch(Access::get, name, nullptr, nullptr); }

void Handle::put(std::string_view name, const com::Variant& value) { dispatch(Access::put, name, &value, nullptr); }

com::Variant Handle::call(std::string_view name, const com::Args& args) {
  return dispatch(Access::call, name, nullptr, &args);
}

com::Dispatch Handle::query(std::string_view interface_view) {
  server_clock::Scope server_time;
  const std::string interface_name(interface_view);
  check_thread();
  Instance& instance = *node_->instance();
  std::lock_guard<std::recursive_mutex> guard(instance.lock());
  // One fixed key serves whatever interface is asked for, so a fault on it counts queries for
  // different interfaces together.
  instance.calls().record("IUnknown.QueryInterface", Access::call, node_->serial());
  // QueryInterface can be failed by Nth like any member.
  for (auto* entry : instance.faults().matching("IUnknown.QueryInterface", Access::call, *node_)) {
    // Answer, ignore_put and alter entries on this key have no effect here.
    if (entry->kind == Faults::Entry::Kind::fail)
      throw com::ComError(entry->hresult, first_interface(*node_), entry->description, -1);
  }
  if (auto hresult = instance.faults().call_number_fault(instance.calls().object_total()))
    throw com::ComError(*hresult, first_interface(*node_), "injected failure of QueryInterface");
  bool refuse = false;
  if (auto hresult = instance.faults().query_fault(*node_, interface_name, refuse))
    throw com::ComError(*hresult, first_interface(*node_), "QueryInterface(" + interface_name + ") failed");
  // A refusal and an interface the node lacks both give a null dispatch, not an error.
  if (refuse || !node_->answers_query(interface_name)) return com::Dispatch();
  return make_handle(node_);
}

// Answers without recording a call, so a probe does not itself shift the numbers that
// fail_call_number counts; at most it adds a lookup.
bool Handle::is_method(std::string_view name_view) {
  // GetIDsOfNames is a call like any other: the same thread, apartment and liveness rules hold.
  server_clock::Scope server_time;
  const std::string name(name_view);
  check_thread();
  Instance& instance = *node_->instance();
  std::lock_guard<std::recursive_mutex> guard(instance.lock());
  if (!instance.running() || !node_->alive())
    throw com::ComError(com::RPC_E_DISCONNECTED_, first_interface(*node_),
                        "the object has disconnected from its clients");
  if (node_->document_closed())
    throw com::ComError(com::RPC_E_DISCONNECTED_, first_interface(*node_), "the document of this object is closed");
  // The member's description comes with its DISPID: a kind's name is looked up once.
  instance.look_up_name(*node_, name);
  Resolved r = resolve(*node_, name);
  if (!r.member || instance.faults().is_absent(r.key)) return false;
  // Mirrors the choice in dispatch, so a probe and the later access agree on the member's form.
  if (r.member->dual && instance.faults().is_property(r.key)) return false;
  if (r.member->kind != Member::Kind::method) return false;
  if (name == "_NewEnum") {
    // A collection whose enumerator a test removed has no _NewEnum to find.
    Ctx ctx{instance, *node_, std::this_thread::get_id(), r.interface_name, name};
    // The enumerator is really requested and its result dropped. Only an unknown-name error means
    // it is missing; after another error the name still counts as a method.
    try {
      r.member->method(ctx, {});
    } catch (const com::ComError& error) {
      if (error.hresult() == com::DISP_E_UNKNOWNNAME_) return false;
    }
  }
  return true;
}

NodePtr node_of(const com::Dispatch& dispatch) {
  auto* handle = dynamic_cast<Handle*>(dispatch.impl().get());
  return handle ? handle->node() : nullptr;
}

com::Dispatch make_handle(const NodePtr& node) {
  if (!node) return com::Dispatch();
  // A fresh handle is made even for a node that already has one, and its destruction is counted as
  // a release of its own.
  return com::Dispatch(std::make_shared<Handle>(node, std::this_thread::get_id()));
}

}  // namespace kompas_sim
