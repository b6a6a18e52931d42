#include "platform/kompas_sim/faults.hpp"

#include <algorithm>

#include "platform/kompas_sim/document.hpp"

namespace kompas_sim {

const char* access_name(Access access) {
  switch (access) {
    case Access::get: return "get";
    case Access::put: return "put";
    case Access::call: return "call";
  }
  return "?";
}

bool Nth::matches(std::int64_t count) const {
  switch (mode) {
    case Mode::exactly: return count == n;
    case Mode::from: return count >= n;
    case Mode::all: return true;
  }
  return false;
}

namespace {
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

bool Selector::matches(const Node& node) const {
  if (text_.empty() || text_ == "any") return true;
  auto* document = node.owner_document();
  auto hash = text_.find('#');
  std::string doc_part = hash == std::string::npos ? text_ : text_.substr(0, hash);
  std::string object_part = hash == std::string::npos ? "" : text_.substr(hash + 1);
  if (!doc_part.empty()) {
    if (!document) return false;
    const std::string& path = document->path_name;
    if (!(path == doc_part || document->name() == doc_part || ends_with(path, "/" + doc_part) ||
          ends_with(path, "\\" + doc_part)))
      return false;
  }
  if (object_part.empty()) return hash == std::string::npos ? &node == document : true;
  return node.selector_name() == (document ? document->name() : std::string()) + "#" + object_part;
}

Faults& Faults::fail(const std::string& key, Access access, Nth nth, com::HRESULT hresult, std::string description,
                     Selector selector) {
  Entry e;
  e.kind = Entry::Kind::fail;
  e.key = key;
  e.access = access;
  e.nth = nth;
  e.hresult = hresult;
  e.description = std::move(description);
  e.selector = std::move(selector);
  entries_.push_back(std::move(e));
  return *this;
}

Faults& Faults::answer(const std::string& key, Access access, Nth nth, com::Variant value, Selector selector) {
  Entry e;
  e.kind = Entry::Kind::answer;
  e.key = key;
  e.access = access;
  e.nth = nth;
  e.answer = std::move(value);
  e.selector = std::move(selector);
  entries_.push_back(std::move(e));
  return *this;
}

Faults& Faults::ignore_put(const std::string& key, Nth nth, Selector selector) {
  Entry e;
  e.kind = Entry::Kind::ignore_put;
  e.key = key;
  e.access = Access::put;
  e.nth = nth;
  e.selector = std::move(selector);
  entries_.push_back(std::move(e));
  return *this;
}

Faults& Faults::alter_put(const std::string& key, AlterFn fn, Nth nth, Selector selector) {
  Entry e;
  e.kind = Entry::Kind::alter;
  e.key = key;
  e.access = Access::put;
  e.nth = nth;
  e.alter = std::move(fn);
  e.selector = std::move(selector);
  entries_.push_back(std::move(e));
  return *this;
}

Faults& Faults::alter_call(const std::string& key, AlterFn fn, Nth nth, Selector selector) {
  Entry e;
  e.kind = Entry::Kind::alter;
  e.key = key;
  e.access = Access::call;
  e.nth = nth;
  e.alter = std::move(fn);
  e.selector = std::move(selector);
  entries_.push_back(std::move(e));
  return *this;
}

Faults& Faults::absent(const std::string& key) {
  absent_.insert(key);
  return *this;
}

Faults& Faults::present_as_property(const std::string& key) {
  as_property_.insert(key);
  return *this;
}

Faults& Faults::refuse_query(Selector selector, const std::string& interface_name) {
  query_faults_.push_back({std::move(selector), interface_name, std::nullopt});
  return *this;
}

Faults& Faults::query_error(Selector selector, const std::string& interface_name, com::HRESULT hresult) {
  query_faults_.push_back({std::move(selector), interface_name, hresult});
  return *this;
}

CollectionFault& Faults::collection(Selector selector, const std::string& collection) {
  for (auto& c : collections_) {
    if (c.selector.text() == selector.text() && c.collection == collection) return c;
  }
  CollectionFault fault;
  fault.selector = std::move(selector);
  fault.collection = collection;
  collections_.push_back(std::move(fault));
  return collections_.back();
}

Faults& Faults::activation_refused(Selector document, Nth nth) {
  activations_.push_back({std::move(document), nth, 0});
  return *this;
}

void Faults::clear() { *this = Faults(); }

std::vector<Faults::Entry*> Faults::matching(const std::string& key, Access access, const Node& node) {
  std::vector<Entry*> out;
  for (auto& e : entries_) {
    if (e.key != key || e.access != access || !e.selector.matches(node)) continue;
    ++e.seen;
    if (e.nth.matches(e.seen)) out.push_back(&e);
  }
  return out;
}

std::optional<com::HRESULT> Faults::query_fault(const Node& node, const std::string& interface_name,
                                                bool& refuse) const {
  refuse = false;
  for (const auto& q : query_faults_) {
    if (q.interface_name != interface_name || !q.selector.matches(node)) continue;
    if (q.hresult) return q.hresult;
    refuse = true;
  }
  return std::nullopt;
}

const CollectionFault* Faults::collection_fault(const Node& owner, const std::string& collection) const {
  for (const auto& c : collections_) {
    if (c.collection == collection && c.selector.matches(owner)) return &c;
  }
  return nullptr;
}

bool Faults::activation_refused_now(const Node& document) {
  bool refused = false;
  for (auto& a : activations_) {
    if (!a.selector.matches(document)) continue;
    ++a.seen;
    if (a.nth.matches(a.seen)) refused = true;
  }
  return refused;
}

void CallLog::record(const std::string& key, Access access) { ++counts_[{key, access}]; }

std::int64_t CallLog::count(const std::string& key, Access access) const {
  auto it = counts_.find({key, access});
  return it == counts_.end() ? 0 : it->second;
}

std::int64_t CallLog::total() const {
  std::int64_t sum = 0;
  for (const auto& [key, n] : counts_) sum += n;
  return sum;
}

}  // namespace kompas_sim
