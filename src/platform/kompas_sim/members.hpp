#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/com/com_error.hpp"
#include "platform/com/dispatch.hpp"
#include "platform/kompas_sim/node.hpp"

namespace kompas_sim {

// What a member implementation sees of the call.
struct Ctx {
  Instance& instance;
  Node& self;
  std::thread::id thread;
  std::string interface_name;  // the interface that declares the member
  std::string member;

  // A handle on `node` owned by the calling thread (VT_NULL for no node).
  com::Variant obj(const NodePtr& node) const;
  // The calling thread's handle without the variant wrapper.
  com::Dispatch handle(const NodePtr& node) const;
  // Marks the node's document changed.
  void changed() const;
  // A COM failure raised by this member.
  [[noreturn]] void fail(com::HRESULT hresult, const std::string& reason, int arg_index = -1) const;
  // Argument checks.
  void arg_count(const com::Args& args, std::size_t min, std::size_t max) const;
  std::int32_t int_arg(const com::Args& args, std::size_t index) const;
  double real_arg(const com::Args& args, std::size_t index) const;
  bool bool_arg(const com::Args& args, std::size_t index) const;
  std::string string_arg(const com::Args& args, std::size_t index) const;
  NodePtr node_arg(const com::Args& args, std::size_t index, bool allow_null = false) const;
};

using Getter = std::function<com::Variant(Ctx&)>;
using Setter = std::function<void(Ctx&, const com::Variant&)>;
using Method = std::function<com::Variant(Ctx&, const com::Args&)>;

struct Member {
  enum class Kind { property, method };
  Kind kind = Kind::property;
  bool dual = false;  // presented either as a method or as a property
  ValueKind put_kind = ValueKind::any;
  Getter getter;
  Setter setter;  // empty for read-only properties
  Method method;
};

// The members one interface declares.
class MemberTable {
 public:
  // Read-only computed property.
  MemberTable& prop(const std::string& name, Getter getter);
  // Read-write property with a put converted to `kind` before the setter sees it.
  MemberTable& prop_rw(const std::string& name, ValueKind kind, Getter getter, Setter setter);
  // Stored member read from and written to Node::props, with a default.
  MemberTable& stored(const std::string& name, ValueKind kind, nlohmann::json default_value, bool writable = true);
  MemberTable& method(const std::string& name, Method method);
  // A member KOMPAS presents either way; a method unless a test flips it.
  MemberTable& dual(const std::string& name, Method method);

  const Member* find(const std::string& name) const;
  const std::map<std::string, Member>& members() const { return members_; }

  struct StoredDefault {
    ValueKind kind;
    nlohmann::json value;
  };
  // The declared kind and default of a stored member (file format checks).
  const StoredDefault* stored_default(const std::string& name) const;

 private:
  std::map<std::string, Member> members_;
  std::map<std::string, StoredDefault> stored_defaults_;
};

// The member table of an interface for registration (created empty on first use).
MemberTable& member_table(const std::string& interface_name);
// The registered table of an interface, or null.
const MemberTable* find_table(const std::string& interface_name);
// Whether any member table was registered under the name.
bool has_member_table(const std::string& interface_name);

// Reads a stored member with its default when absent.
nlohmann::json stored_value(const Node& node, const std::string& name, const nlohmann::json& default_value);

}  // namespace kompas_sim
