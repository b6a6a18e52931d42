#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/com/variant.hpp"

namespace kompas_sim {

class Instance;
class DocumentModel;

// Kinds of value a stored member holds; a put converts to the declared kind
// by VARIANT rules, so the stored kind never depends on how a caller passed it.
enum class ValueKind { any, boolean, i4, r8, string, dispatch };

// One simulated automation object. Every handle of a node answers the members
// of all interfaces in `interfaces()`, looked up in that order; the first
// interface that declares a member keys it for faults and call counts.
class Node : public std::enable_shared_from_this<Node> {
 public:
  Node(Instance* instance, std::vector<std::string> interfaces);
  virtual ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::vector<std::string>& interfaces() const { return interfaces_; }
  // Interfaces answered by query (IUnknown always). Defaults to interfaces().
  virtual bool answers_query(const std::string& interface_name) const;
  // The document whose Changed flag a successful change of this node sets.
  virtual DocumentModel* owner_document() const { return owner_; }
  void set_owner(DocumentModel* owner);
  // Whether the document this node belongs to (or that it is) was closed: a
  // closed document's nodes are disconnected.
  virtual bool document_closed() const { return owner_closed_ && *owner_closed_; }
  // How fault selectors name this node: "<document file name>#<persistent id>",
  // or "" when the node has no persistent name.
  virtual std::string selector_name() const;

  // The text that API5 reads and writes for this object's reference
  // (ksGetObjParam / ksSetObjParam): a free text, a table cell, the technical
  // requirements; null for objects without one.
  virtual std::shared_ptr<Node> api5_text() const { return nullptr; }

  Instance* instance() const { return instance_; }
  // Distinct for every node the process makes, never reused (an address may be).
  std::uint64_t serial() const { return serial_; }
  bool alive() const { return alive_; }
  void kill() { alive_ = false; }
  // A node that a write replaced or a Clear/Delete removed: every member fails
  // with E_FAIL and changes nothing.
  bool detached() const { return detached_; }
  void detach() { detached_ = true; }

  // Stored members by KOMPAS member name (file format keys).
  nlohmann::json props = nlohmann::json::object();
  std::int32_t reference = 0;
  std::int64_t persistent_id = 0;
  // The names that the client's bridge has looked up for this node's kind, as
  // its instance keeps them (see Instance::look_up_name); found on first use.
  std::set<std::string, std::less<>>* looked_up_names = nullptr;

 protected:
  void set_interfaces(std::vector<std::string> interfaces) {
    interfaces_ = std::move(interfaces);
    looked_up_names = nullptr;
  }

 private:
  Instance* instance_;
  std::uint64_t serial_;
  DocumentModel* owner_ = nullptr;
  // Shared with the owner, so a node kept past its document's end never reads a freed document.
  std::shared_ptr<const bool> owner_closed_;
  std::vector<std::string> interfaces_;
  bool alive_ = true;
  bool detached_ = false;
};

using NodePtr = std::shared_ptr<Node>;

// A collection node: its members come from its interface's table; by query it
// answers IUnknown only.
class CollectionNode : public Node {
 public:
  using Node::Node;
  bool answers_query(const std::string& interface_name) const override { return interface_name == "IUnknown"; }
};

// Converts a value to a member's declared kind by VARIANT rules: a real with
// a fraction into an integer member is DISP_E_TYPEMISMATCH, NaN or an
// infinity is E_INVALIDARG, a text that is not UTF-8 is E_INVALIDARG.
nlohmann::json convert_put(const com::Variant& value, ValueKind kind, const std::string& source, int arg_index = 0);
// The variant of a stored JSON value: integers VT_I4, reals VT_R8, ...
com::Variant variant_of(const nlohmann::json& value, ValueKind kind);
bool valid_utf8(const std::string& text);
// The JSON of a scalar variant (null for anything else).
nlohmann::json json_of(const com::Variant& value);

}  // namespace kompas_sim
