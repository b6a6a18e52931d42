/*
 * Keeps one table of members per interface name and gives member implementations the helpers they
 * use to check arguments, build replies and fail. Registration code fetches tables through
 * member_table and fills them with the chaining declarators, while lookups go through find_table
 * or has_member_table, which first run the whole registration once. The tables hold only closures.
 * Values live in each node's props or in the model, and reach a closure through the Ctx of the
 * current call. Failures leave as com::ComError exceptions.
 */
#include "platform/kompas_sim/members.hpp"

#include <mutex>

#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/handle.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/members/registry.hpp"

namespace kompas_sim {

namespace {
// References handed out by member_table stay valid while further tables are added, because
// std::map does not move its elements.
std::map<std::string, MemberTable>& registry() {
  static std::map<std::string, MemberTable> tables;
  return tables;
}
std::once_flag registered;
// If registration throws, the flag stays unset and the next lookup tries again.
void ensure_registered() {
  std::call_once(registered, [] { register_all_members(); });
}
}  // namespace

// Must not call ensure_registered: registration itself comes through here, and re-entering the
// same call_once would deadlock.
MemberTable& member_table(const std::string& interface_name) { return registry()[interface_name]; }

bool has_member_table(const std::string& interface_name) {
  ensure_registered();
  return registry().count(interface_name) != 0;
}

// Uses find rather than operator[], so asking for an unknown interface leaves no empty table
// behind.
const MemberTable* find_table(const std::string& interface_name) {
  ensure_registered();
  auto it = registry().find(interface_name);
  return it == registry().end() ? nullptr : &it->second;
}

// Replaces the whole entry, so the last declaration of a name wins, and its empty setter makes the
// property read-only.
MemberTable& MemberTable::prop(const std::string& name, Getter getter) {
  Member m;
  m.kind = Member::Kind::property;
  m.getter = std::move(getter);
  members_[name] = std::move(m);
  return *this;
}

MemberTable& MemberTable::prop_rw(const std::string& name, ValueKind kind, Getter getter, Setter setter) {
  Member m;
  m.kind = Member::Kind::property;
  m.put_kind = kind;
  m.getter = std::move(getter);
  m.setter = std::move(setter);
  members_[name] = std::move(m);
  return *this;
}

// The getter holds its own copy of the default, which is why default_value can still be moved into
// stored_defaults_ at the end. Reading an absent value returns the default without writing it to
// props.
MemberTable& MemberTable::stored(const std::string& name, ValueKind kind, nlohmann::json default_value, bool writable) {
  Getter getter = [name, kind, default_value](Ctx& ctx) {
    return variant_of(stored_value(ctx.self, name, default_value), kind);
  };
  Setter setter;
  if (writable) {
    setter = [name](Ctx& ctx, const com::Variant& value) {
      // The dispatcher has already converted the value to the member's kind.
      ctx.self.props[name] = json_of(value);
      ctx.changed();
    };
  }
  Member m;
  m.kind = Member::Kind::property;
  m.put_kind = kind;
  m.getter = std::move(getter);
  m.setter = std::move(setter);
  members_[name] = std::move(m);
  stored_defaults_[name] = {kind, std::move(default_value)};
  return *this;
}

MemberTable& MemberTable::method(const std::string& name, Method method) {
  Member m;
  m.kind = Member::Kind::method;
  m.method = std::move(method);
  members_[name] = std::move(m);
  return *this;
}

MemberTable& MemberTable::dual(const std::string& name, Method method) {
  Member m;
  m.kind = Member::Kind::method;
  m.dual = true;
  m.method = std::move(method);
  members_[name] = std::move(m);
  return *this;
}

const Member* MemberTable::find(const std::string& name) const {
  auto it = members_.find(name);
  return it == members_.end() ? nullptr : &it->second;
}

const MemberTable::StoredDefault* MemberTable::stored_default(const std::string& name) const {
  auto it = stored_defaults_.find(name);
  return it == stored_defaults_.end() ? nullptr : &it->second;
}

nlohmann::json stored_value(const Node& node, const std::string& name, const nlohmann::json& default_value) {
  auto it = node.props.find(name);
  return it == node.props.end() ? default_value : *it;
}

// Absent nodes give VT_NULL here but an empty Dispatch from handle(). Each call wraps the node in
// a new Handle, so compare objects by node, not by handle.
com::Variant Ctx::obj(const NodePtr& node) const {
  if (!node) return com::Variant::null();
  return com::Variant(handle(node));
}

com::Dispatch Ctx::handle(const NodePtr& node) const {
  if (!node) return com::Dispatch();
  return com::Dispatch(std::make_shared<Handle>(node, thread));
}

void Ctx::changed() const {
  if (auto* document = self.owner_document()) document->mark_changed();
}

void Ctx::fail(com::HRESULT hresult, const std::string& reason, int arg_index) const {
  // IDispatch names the rejected argument only for these two failures; the
  // simulator does not tell more than real COM would.
  bool names_argument = hresult == com::DISP_E_TYPEMISMATCH_ || hresult == com::DISP_E_PARAMNOTFOUND_;
  // For example, E_INVALIDARG raised with arg_index 2 reaches the caller with -1.
  throw com::ComError(hresult, interface_name, member + ": " + reason, names_argument ? arg_index : -1);
}

void Ctx::arg_count(const com::Args& args, std::size_t min, std::size_t max) const {
  if (args.size() < min || args.size() > max)
    fail(com::DISP_E_BADPARAMCOUNT_, "wrong number of arguments (" + std::to_string(args.size()) + ")");
}

// Check arg_count first: at() throws std::out_of_range for a missing argument, not a COM failure.
std::int32_t Ctx::int_arg(const com::Args& args, std::size_t index) const {
  auto value = convert_put(args.at(index), ValueKind::i4, interface_name, static_cast<int>(index));
  return value.get<std::int32_t>();
}

double Ctx::real_arg(const com::Args& args, std::size_t index) const {
  return convert_put(args.at(index), ValueKind::r8, interface_name, static_cast<int>(index)).get<double>();
}

bool Ctx::bool_arg(const com::Args& args, std::size_t index) const {
  return convert_put(args.at(index), ValueKind::boolean, interface_name, static_cast<int>(index)).get<bool>();
}

// Takes a BSTR only, with no conversion, so a number is a type mismatch rather than its text.
std::string Ctx::string_arg(const com::Args& args, std::size_t index) const {
  const auto& value = args.at(index);
  if (value.type() != com::VarType::bstr)
    fail(com::DISP_E_TYPEMISMATCH_, "a text is expected", static_cast<int>(index));
  if (!valid_utf8(value.as_string())) fail(com::E_INVALIDARG_, "text is not valid UTF-8", static_cast<int>(index));
  return value.as_string();
}

NodePtr Ctx::node_arg(const com::Args& args, std::size_t index, bool allow_null) const {
  const auto& value = args.at(index);
  if (allow_null && value.is_nothing()) return nullptr;
  if (!value.is_dispatch()) fail(com::DISP_E_TYPEMISMATCH_, "an object is expected", static_cast<int>(index));
  auto node = node_of(value.as_dispatch());
  if (!node) {
    // A null dispatch pointer also counts as no object when allow_null is set; a foreign object is
    // still rejected.
    if (allow_null && value.as_dispatch().is_null()) return nullptr;
    fail(com::E_INVALIDARG_, "not an object of this server", static_cast<int>(index));
  }
  return node;
}

}  // namespace kompas_sim
