#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/hresult.hpp"
#include "platform/com/variant.hpp"
#include "platform/kompas_sim/node.hpp"

namespace kompas_sim {

enum class Access { get, put, call };
const char* access_name(Access access);

// Which matching accesses a fault or an action applies to, counted from 1.
struct Nth {
  enum class Mode { exactly, from, all };
  std::int64_t n = 1;
  Mode mode = Mode::exactly;
  Nth() = default;
  explicit Nth(std::int64_t value) : n(value) {}
  static Nth from_on(std::int64_t value) {
    Nth nth(value);
    nth.mode = Mode::from;
    return nth;
  }
  static Nth every() {
    Nth nth(1);
    nth.mode = Mode::all;
    return nth;
  }
  bool matches(std::int64_t count) const;
};

class DocumentModel;

// Names objects for faults: "any", "<file name or path>" for a document,
// "<file>#<id>" for an object with a persistent id, and the forms that the
// node kinds add (see README).
class Selector {
 public:
  Selector() = default;
  Selector(const char* text) : text_(text) {}
  Selector(std::string text) : text_(std::move(text)) {}
  bool matches(const Node& node) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_ = "any";
};

using AlterFn = std::function<void(DocumentModel&, Node&, const com::Variant&)>;

// An object form of selectors beyond "#<id>" (such as "sheet:1/stamp/cell:2"),
// supplied by the node kinds that have such objects: does `node` match the
// object part? A selector whose text starts with a registered prefix names
// that object in any document.
using SelectorForm = std::function<bool(const Node& node, const std::string& object_part)>;
void register_selector_form(const std::string& prefix, SelectorForm form);

// Enumeration faults of a collection.
enum class EnumFault { none, absent, short_by_one, raises };

struct CollectionFault {
  Selector selector;
  std::string collection;  // member name that answers the collection, e.g. "Documents"
  int base = 0;
  EnumFault enumerator = EnumFault::none;
  bool count_fails = false;
  std::optional<std::int32_t> failing_index;
};

// The first index of an indexed member bounded by a count (IBranchs members,
// ICutViewParam.GetCutParams, ...) on the objects a selector names. The key is
// "Interface.Member", or "Interface" for all its indexed members.
struct IndexedFault {
  Selector selector;
  std::string key;
  int first = 0;
  IndexedFault& base(int value) {
    first = value;
    return *this;
  }
};

// Other reply shapes of a tuple member [result, out-values...] that the
// program's decoders accept.
enum class Shape {
  four_values,    // the out-values only, without the result
  pair_nested,    // [result, [out-values...]]
  bare_xy,        // the out-values only (an xy member answers (x, y))
  tuple_wrapped,  // [[result, out-values...]]
  nested_byref,   // [result, [v1], [v2], ...]: each out-value in its own wrapper
};

// The fault table of an instance; see README "Faults".
class Faults {
 public:
  struct Entry {
    enum class Kind { fail, answer, ignore_put, alter };
    Kind kind = Kind::fail;
    std::string key;
    Access access = Access::call;
    Nth nth;
    Selector selector;
    com::HRESULT hresult = com::E_FAIL_;
    std::string description;
    com::Variant answer;
    AlterFn alter;
    std::int64_t seen = 0;
  };

  Faults& fail(const std::string& key, Access access, Nth nth = Nth::every(), com::HRESULT hresult = com::E_FAIL_,
               std::string description = "injected failure", Selector selector = {});
  Faults& answer(const std::string& key, Access access, Nth nth, com::Variant value, Selector selector = {});
  Faults& ignore_put(const std::string& key, Nth nth = Nth::every(), Selector selector = {});
  Faults& alter_put(const std::string& key, AlterFn fn, Nth nth = Nth::every(), Selector selector = {});
  Faults& alter_call(const std::string& key, AlterFn fn, Nth nth = Nth::every(), Selector selector = {});
  Faults& absent(const std::string& key);
  Faults& present_as_property(const std::string& key);
  Faults& refuse_query(Selector selector, const std::string& interface_name);
  Faults& query_error(Selector selector, const std::string& interface_name, com::HRESULT hresult);
  CollectionFault& collection(Selector selector, const std::string& collection);
  // The document whose Nth activation (ActiveDocument put, Activate) is refused.
  Faults& activation_refused(Selector document, Nth nth);
  // Stamps whose GetNextColumnId(0) answers 0 while their cells stay readable.
  Faults& stamp_quirk(Selector stamp);
  // Documents whose API5 line writes (ksSetObjParam) reset the text's
  // alignment to 0, or give every item the defaults of ITextLine.Add() for the
  // members API5 does not carry.
  Faults& api5_line_write_resets_alignment(Selector document);
  Faults& api5_line_write_drops_members(Selector document);
  // A specification that ksCreateDocument creates reads back this style pair
  // instead of the requested one.
  Faults& create_style_override(std::string library, int style);
  // SaveAs answers true and writes nothing.
  Faults& save_without_file();
  // IText.Str of the documents a selector names joins lines with `separator`
  // ("\n" by default), or keeps the trailing blanks of each line's last literal item.
  Faults& separator(Selector document, std::string separator);
  Faults& keep_trailing_blanks(Selector document);
  // The objects a selector names answer `value` for Reference (0: a missing reference).
  Faults& reference(Selector selector, std::int32_t value);
  // Fails the n-th automation call of the instance (as CallLog::object_total
  // counts them, from 1), whatever its member, so that a test can loop a
  // failure over every call of a run.
  Faults& fail_call_number(std::int64_t n, com::HRESULT hresult = com::E_FAIL_);
  // The failure injected into the object call with this number, if any.
  std::optional<com::HRESULT> call_number_fault(std::int64_t number) const;
  // Re-flow of the technical requirements by ITechnicalDemand.Update(): lines
  // wider than `width` code points wrap at their last blank before it; and a
  // trailing empty line is appended when the last line is not empty.
  Faults& tt_wrap(Selector document, int width);
  Faults& tt_trailing_empty_line(Selector document);
  // Reopening a selected document's file draws the references of its first opening in this instance.
  Faults& stable_references(Selector document);
  IndexedFault& indexed(Selector selector, const std::string& key);
  Faults& reply_shape(const std::string& key, Shape shape, Selector selector = {});
  void clear();

  // Used by the dispatcher.
  bool is_absent(const std::string& key) const { return absent_.count(key) != 0; }
  bool is_property(const std::string& key) const { return as_property_.count(key) != 0; }
  std::vector<Entry*> matching(const std::string& key, Access access, const Node& node);
  // nullopt: query goes on as usual; true: answer null; the HRESULT: raise.
  std::optional<com::HRESULT> query_fault(const Node& node, const std::string& interface_name, bool& refuse) const;
  const CollectionFault* collection_fault(const Node& owner, const std::string& collection) const;
  bool activation_refused_now(const Node& document);
  bool stamp_quirk_on(const Node& stamp) const;
  bool api5_line_write_resets_alignment_on(const Node& document) const;
  bool api5_line_write_drops_members_on(const Node& document) const;
  const std::optional<std::pair<std::string, int>>& style_override() const { return style_override_; }
  bool saves_without_file() const { return save_without_file_; }
  std::optional<std::string> separator_on(const Node& document) const;
  bool keeps_trailing_blanks_on(const Node& document) const;
  std::optional<std::int32_t> reference_of(const Node& node) const;
  std::optional<int> tt_wrap_width(const Node& document) const;
  bool tt_trailing_empty_line_on(const Node& document) const;
  bool stable_references_on(const Node& document) const;
  // First index of an indexed member on a node (0 unless a test set another).
  int index_base(const Node& node, const std::string& interface_name, const std::string& member) const;
  // A tuple reply [result, out-values...] in the shape a test asked for.
  com::Variant shaped_reply(const Node& node, const std::string& key, std::vector<com::Variant> tuple) const;

 private:
  Entry& add_entry(Entry::Kind kind, const std::string& key, Access access, Nth nth, Selector selector);
  std::vector<Entry> entries_;
  std::optional<std::pair<std::int64_t, com::HRESULT>> failing_call_;
  std::set<std::string> absent_;
  std::set<std::string> as_property_;
  struct QueryFault {
    Selector selector;
    std::string interface_name;
    std::optional<com::HRESULT> hresult;  // none: refuse
  };
  std::vector<QueryFault> query_faults_;
  std::vector<CollectionFault> collections_;
  struct ActivationFault {
    Selector selector;
    Nth nth;
    std::int64_t seen = 0;
  };
  std::vector<ActivationFault> activations_;
  std::vector<Selector> stamp_quirks_;
  std::vector<Selector> api5_alignment_resets_;
  std::vector<Selector> api5_member_drops_;
  std::optional<std::pair<std::string, int>> style_override_;
  bool save_without_file_ = false;
  std::vector<std::pair<Selector, std::string>> separators_;
  std::vector<Selector> trailing_blanks_;
  std::vector<std::pair<Selector, std::int32_t>> references_;
  std::vector<std::pair<Selector, int>> tt_wraps_;
  std::vector<Selector> tt_trailing_lines_;
  std::vector<Selector> stable_references_;
  std::vector<IndexedFault> indexed_;
  struct ShapeFault {
    std::string key;
    Shape shape;
    Selector selector;
  };
  std::vector<ShapeFault> shapes_;
};

// Per-member call counts of an instance. An idle worker records its message
// pumps while a test reads or resets the counts from its own thread, so every
// access holds the log's own lock. Beside the calls it counts the other round
// trips a client makes to KOMPAS: name lookups that its bridge did not have
// cached, and releases of handles.
class CallLog {
 public:
  // Sees every recorded call with the serial of the node it was made on (0 for
  // the runtime's own); runs under the log's lock, so it must not call the simulator.
  using Trace = std::function<void(const std::string& key, Access access, std::uint64_t object)>;

  void record(const std::string& key, Access access, std::uint64_t object = 0);
  void record_lookup();
  void record_release();
  std::int64_t count(const std::string& key, Access access) const;
  std::map<std::pair<std::string, Access>, std::int64_t> by_member() const;
  std::int64_t total() const;
  // Accesses of KOMPAS objects only, leaving out the runtime's own counts
  // ("ComRuntime.*": the worker pumps messages whenever it is idle).
  std::int64_t object_total() const;
  // Name lookups that went to the server (a cached one is no round trip).
  std::int64_t lookups() const;
  // Releases of handles.
  std::int64_t releases() const;
  // Calls of KOMPAS objects, lookups and releases together.
  std::int64_t round_trips() const;
  void set_trace(Trace trace);
  // Clears the counts (not the trace).
  void reset();

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, Access>, std::int64_t> counts_;
  // Kept as calls are recorded: every call consults the object total.
  std::int64_t total_ = 0;
  std::int64_t object_total_ = 0;
  std::int64_t lookups_ = 0;
  std::int64_t releases_ = 0;
  Trace trace_;
};

}  // namespace kompas_sim
