/*
 * Keeps a set of rules that make chosen calls on simulated objects misbehave, and a log that
 * counts the calls made. Chainable setters on Faults append rules, most of them tied to a Selector
 * that decides by document and object whether a node is meant; the query methods then walk those
 * rules in the order they were added. Some queries also advance counters inside the rules, so that
 * a fault can strike on the n-th match, which makes asking twice differ from asking once. CallLog
 * is independent of the rules and guards its counters with a mutex, whereas Faults takes no lock
 * itself.
 */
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
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "?";
}

// Counts start at 1, because callers increment before they ask. With n = 2, `exactly` is true for
// the second match alone and `from` for the second and all later ones.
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
  // The size test has to come first, since the unsigned subtraction would wrap around for a text
  // shorter than the tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct FormEntry {
  std::string prefix;
  SelectorForm form;
};

std::vector<FormEntry>& selector_forms() {
  // A local static is built on first use, so forms can be registered from static initialisers in
  // other source files whatever order those run in.
  static std::vector<FormEntry> forms;
  return forms;
}

// The first registered prefix that fits wins, so a short prefix hides a longer one that begins the
// same way and was registered after it. The pointer leads into the vector and must not be kept
// across a further registration.
const SelectorForm* form_for(const std::string& object_part) {
  for (const auto& entry : selector_forms()) {
    if (object_part.rfind(entry.prefix, 0) == 0) return &entry.form;
  }
  return nullptr;
}
}  // namespace

void register_selector_form(const std::string& prefix, SelectorForm form) {
  selector_forms().push_back({prefix, std::move(form)});
}

// Reads the text as "document#object". An empty text or "any" fits every node; "a.cdw" fits the
// document node itself; "a.cdw#" fits any node belonging to that document; "#part" fits an object
// in whichever document it lives.
bool Selector::matches(const Node& node) const {
  if (text_.empty() || text_ == "any") return true;
  auto* document = node.owner_document();
  auto hash = text_.find('#');
  if (hash == std::string::npos) {
    // Without a '#', registered forms are tried on the whole text before it is taken for a
    // document, so a document whose name begins with a form's prefix has to be written with a '#'.
    if (const auto* form = form_for(text_)) return (*form)(node, text_);
  }
  std::string doc_part = hash == std::string::npos ? text_ : text_.substr(0, hash);
  std::string object_part = hash == std::string::npos ? "" : text_.substr(hash + 1);
  if (!doc_part.empty()) {
    if (!document) return false;
    const std::string& path = document->path_name;
    // The document part may be the full path, the name or the end of the path. Requiring a
    // separator before that end keeps "a.cdw" from fitting "/dir/ba.cdw".
    if (!(path == doc_part || document->name() == doc_part || ends_with(path, "/" + doc_part) ||
          ends_with(path, "\\" + doc_part)))
      return false;
  }
  if (object_part.empty()) return hash == std::string::npos ? &node == document : true;
  if (const auto* form = form_for(object_part)) return (*form)(node, object_part);
  // The document's own name is put in front whichever way the document part was written, so a
  // selector given with a full path still compares correctly.
  return node.selector_name() == (document ? document->name() : std::string()) + "#" + object_part;
}

// Fills the fields shared by all kinds of entry and returns the stored one, so that the caller can
// add what is particular to its kind. Callers do so at once, before another entry is added.
Faults::Entry& Faults::add_entry(Entry::Kind kind, const std::string& key, Access access, Nth nth, Selector selector) {
  Entry e;
  e.kind = kind;
  e.key = key;
  e.access = access;
  e.nth = nth;
  e.selector = std::move(selector);
  entries_.push_back(std::move(e));
  return entries_.back();
}

Faults& Faults::fail(const std::string& key, Access access, Nth nth, com::HRESULT hresult, std::string description,
                     Selector selector) {
  auto& e = add_entry(Entry::Kind::fail, key, access, nth, std::move(selector));
  e.hresult = hresult;
  e.description = std::move(description);
  return *this;
}

Faults& Faults::answer(const std::string& key, Access access, Nth nth, com::Variant value, Selector selector) {
  add_entry(Entry::Kind::answer, key, access, nth, std::move(selector)).answer = std::move(value);
  return *this;
}

Faults& Faults::ignore_put(const std::string& key, Nth nth, Selector selector) {
  add_entry(Entry::Kind::ignore_put, key, Access::put, nth, std::move(selector));
  return *this;
}

Faults& Faults::alter_put(const std::string& key, AlterFn fn, Nth nth, Selector selector) {
  // alter_put() and alter_call() create the same kind of entry; only the access tells them apart,
  // and matching() compares it.
  add_entry(Entry::Kind::alter, key, Access::put, nth, std::move(selector)).alter = std::move(fn);
  return *this;
}

Faults& Faults::alter_call(const std::string& key, AlterFn fn, Nth nth, Selector selector) {
  add_entry(Entry::Kind::alter, key, Access::call, nth, std::move(selector)).alter = std::move(fn);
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
  // No result code marks a plain refusal, while query_error() stores one; query_fault() tells the
  // two apart by this.
  query_faults_.push_back({std::move(selector), interface_name, std::nullopt});
  return *this;
}

Faults& Faults::query_error(Selector selector, const std::string& interface_name, com::HRESULT hresult) {
  query_faults_.push_back({std::move(selector), interface_name, hresult});
  return *this;
}

// Finds or creates: asking again with the same selector text and collection returns the same
// record, so several settings can be gathered on one rule. Selectors are compared as written, so
// two spellings of one document make two records.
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
  // The zero is the number of matching activations seen so far.
  activations_.push_back({std::move(document), nth, 0});
  return *this;
}

Faults& Faults::stamp_quirk(Selector stamp) {
  stamp_quirks_.push_back(std::move(stamp));
  return *this;
}

Faults& Faults::create_style_override(std::string library, int style) {
  // Only one override is held; a later call replaces it.
  style_override_ = std::make_pair(std::move(library), style);
  return *this;
}

Faults& Faults::save_without_file() {
  save_without_file_ = true;
  return *this;
}

Faults& Faults::separator(Selector document, std::string separator) {
  separators_.emplace_back(std::move(document), std::move(separator));
  return *this;
}

Faults& Faults::keep_trailing_blanks(Selector document) {
  trailing_blanks_.push_back(std::move(document));
  return *this;
}

Faults& Faults::reference(Selector selector, std::int32_t value) {
  references_.emplace_back(std::move(selector), value);
  return *this;
}

// When several rules fit the document, the first one added decides; reference_of() and
// tt_wrap_width() work the same way.
std::optional<std::string> Faults::separator_on(const Node& document) const {
  for (const auto& [selector, separator] : separators_)
    if (selector.matches(document)) return separator;
  return std::nullopt;
}

bool Faults::keeps_trailing_blanks_on(const Node& document) const {
  return std::any_of(trailing_blanks_.begin(), trailing_blanks_.end(),
                     [&](const Selector& selector) { return selector.matches(document); });
}

std::optional<std::int32_t> Faults::reference_of(const Node& node) const {
  for (const auto& [selector, value] : references_)
    if (selector.matches(node)) return value;
  return std::nullopt;
}

Faults& Faults::fail_call_number(std::int64_t n, com::HRESULT hresult) {
  // Holds a single call number, so a second call moves the fault instead of adding one.
  failing_call_ = std::make_pair(n, hresult);
  return *this;
}

std::optional<com::HRESULT> Faults::call_number_fault(std::int64_t number) const {
  if (failing_call_ && failing_call_->first == number) return failing_call_->second;
  return std::nullopt;
}

bool Faults::stamp_quirk_on(const Node& stamp) const {
  return std::any_of(stamp_quirks_.begin(), stamp_quirks_.end(),
                     [&](const Selector& selector) { return selector.matches(stamp); });
}

Faults& Faults::api5_line_write_resets_alignment(Selector document) {
  api5_alignment_resets_.push_back(std::move(document));
  return *this;
}

Faults& Faults::api5_line_write_drops_members(Selector document) {
  api5_member_drops_.push_back(std::move(document));
  return *this;
}

bool Faults::api5_line_write_resets_alignment_on(const Node& document) const {
  return std::any_of(api5_alignment_resets_.begin(), api5_alignment_resets_.end(),
                     [&](const Selector& selector) { return selector.matches(document); });
}

bool Faults::api5_line_write_drops_members_on(const Node& document) const {
  return std::any_of(api5_member_drops_.begin(), api5_member_drops_.end(),
                     [&](const Selector& selector) { return selector.matches(document); });
}

// Finds or creates like collection(), for a key that index_base() reads as either
// "Interface.Member" or a bare interface name.
IndexedFault& Faults::indexed(Selector selector, const std::string& key) {
  for (auto& f : indexed_) {
    if (f.selector.text() == selector.text() && f.key == key) return f;
  }
  indexed_.push_back({std::move(selector), key, 0});
  return indexed_.back();
}

int Faults::index_base(const Node& node, const std::string& interface_name, const std::string& member) const {
  const std::string key = interface_name + "." + member;
  for (const auto& f : indexed_) {
    // A rule for a whole interface covers its members too. As the first fit wins, a rule for one
    // member has to be added before the one for its interface to have an effect.
    if ((f.key == key || f.key == interface_name) && f.selector.matches(node)) return f.first;
  }
  return 0;
}

Faults& Faults::reply_shape(const std::string& key, Shape shape, Selector selector) {
  shapes_.push_back({key, shape, std::move(selector)});
  return *this;
}

// Repackages a reply whose first element is treated apart from the rest. For (r, a, b) the shapes
// give (a, b) for four_values and bare_xy, (r, (a, b)) for pair_nested, ((r, a, b)) for
// tuple_wrapped and (r, (a), (b)) for nested_byref. Without a fitting rule the tuple goes back as
// it came.
com::Variant Faults::shaped_reply(const Node& node, const std::string& key, std::vector<com::Variant> tuple) const {
  for (const auto& f : shapes_) {
    // An empty tuple is passed over because the shapes below need a first element to split off.
    if (f.key != key || !f.selector.matches(node) || tuple.empty()) continue;
    std::vector<com::Variant> values(tuple.begin() + 1, tuple.end());
    switch (f.shape) {
      case Shape::four_values:
      case Shape::bare_xy: return com::Variant(std::move(values));
      case Shape::pair_nested: return com::Variant(std::vector<com::Variant>{tuple.front(), com::Variant(values)});
      case Shape::tuple_wrapped: return com::Variant(std::vector<com::Variant>{com::Variant(std::move(tuple))});
      case Shape::nested_byref: {
        std::vector<com::Variant> out{tuple.front()};
        for (auto& value : values) out.push_back(com::Variant(std::vector<com::Variant>{value}));
        return com::Variant(std::move(out));
      }
    }
  }
  return com::Variant(std::move(tuple));
}

// Assigning a fresh object drops the rules together with their counters. Registered selector forms
// live outside this class and stay.
void Faults::clear() { *this = Faults(); }

// Call this once per simulated access, because it advances the counter of every entry that fits,
// whether or not the entry is due. The counter belongs to the entry, not the node: with `exactly`
// and n = 2, one access on each of two fitting nodes triggers it on the second. The pointers lead
// into the stored entries, so use them before rules are added or cleared.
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
    // An error code outranks a refusal even when the refusal was added first, because the loop
    // goes on after noting one. `refuse` may then already be true, so callers should look at the
    // returned code first.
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
    // The loop doesn't stop at the first refusal, so that every fitting rule counts this
    // activation and later ones keep their place.
    if (a.nth.matches(a.seen)) refused = true;
  }
  return refused;
}

Faults& Faults::tt_wrap(Selector document, int width) {
  tt_wraps_.emplace_back(std::move(document), width);
  return *this;
}

Faults& Faults::tt_trailing_empty_line(Selector document) {
  tt_trailing_lines_.push_back(std::move(document));
  return *this;
}

std::optional<int> Faults::tt_wrap_width(const Node& document) const {
  for (const auto& [selector, width] : tt_wraps_) {
    if (selector.matches(document)) return width;
  }
  return std::nullopt;
}

bool Faults::tt_trailing_empty_line_on(const Node& document) const {
  return std::any_of(tt_trailing_lines_.begin(), tt_trailing_lines_.end(),
                     [&](const Selector& s) { return s.matches(document); });
}

Faults& Faults::stable_references(Selector document) {
  stable_references_.push_back(std::move(document));
  return *this;
}

bool Faults::stable_references_on(const Node& document) const {
  return std::any_of(stable_references_.begin(), stable_references_.end(),
                     [&](const Selector& s) { return s.matches(document); });
}

// Calls with a "ComRuntime." key raise the total but not the object total. After one of those, two
// object calls, a lookup and a release, total() is 3, object_total() is 2 and round_trips() is 4.
void CallLog::record(const std::string& key, Access access, std::uint64_t object) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++counts_[{key, access}];
  ++total_;
  if (key.rfind("ComRuntime.", 0) != 0) ++object_total_;
  // The trace runs with the mutex held, which keeps its calls in the order of the counts. It must
  // not call back into this log, as std::mutex can't be locked twice by one thread.
  if (trace_) trace_(key, access, object);
}

void CallLog::record_lookup() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++lookups_;
}

void CallLog::record_release() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++releases_;
}

std::int64_t CallLog::lookups() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lookups_;
}

std::int64_t CallLog::releases() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return releases_;
}

// Adds up under one lock; calling the three getters in turn could mix counts from different
// moments.
std::int64_t CallLog::round_trips() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return object_total_ + lookups_ + releases_;
}

void CallLog::set_trace(Trace trace) {
  std::lock_guard<std::mutex> guard(mutex_);
  trace_ = std::move(trace);
}

// Returns a copy, so the caller can walk it while other threads go on recording.
std::map<std::pair<std::string, Access>, std::int64_t> CallLog::by_member() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return counts_;
}

// Clears the counts but leaves the trace function in place.
void CallLog::reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  counts_.clear();
  total_ = 0;
  object_total_ = 0;
  lookups_ = 0;
  releases_ = 0;
}

std::int64_t CallLog::count(const std::string& key, Access access) const {
  std::lock_guard<std::mutex> guard(mutex_);
  // Uses find() because operator[] would insert an entry and isn't available in a const method; a
  // member never recorded gives 0.
  auto it = counts_.find({key, access});
  return it == counts_.end() ? 0 : it->second;
}

std::int64_t CallLog::object_total() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return object_total_;
}

std::int64_t CallLog::total() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return total_;
}

}  // namespace kompas_sim
