// The value-free forms of the verification as token lists: format signatures,
// visible runs and table text signatures, read from the registry rows in place.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json_room.hpp"
#include "translation/verification/format_signatures.hpp"
#include "translation/verification/internal.hpp"

namespace translation::verification::detail {

namespace {

// The view points into the JSON string itself, so it lives no longer than `value`. A null or a
// number gives an empty view, which callers treat like an empty text.
std::string_view text_view(const Plain& value) {
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

// A float is cut toward zero (3.9 gives 3). Null, strings and booleans give 0, so an item without
// `bit_vector` leaves the style state as it was.
std::int64_t int_or_zero(const Plain& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  return 0;
}

bool listed(std::initializer_list<std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The value-free members of `map` without the `skip` keys, then the `set` keys as operator[] sets them on such a
// copy: in the place of a member the copy keeps, else after the members. `emit(i, out)` gives set[i]'s value.
template <std::size_t N, class Emit>
void members_setting(const Plain& map, std::initializer_list<std::string_view> skip,
                     const std::array<std::string_view, N>& set, Emit&& emit, Tokens& out) {
  // Marks the set keys already written in a member's place, so that the closing loop adds just the
  // rest and no set key comes twice.
  std::array<bool, N> done{};
  if (map.is_object())
    for (auto it = map.begin(); it != map.end(); ++it) {
      const std::string& key = it.key();
      // The skip test comes before the look-up in `set`: a key named in both is dropped here and
      // added after the members.
      if (is_value_key(key) || listed(skip, key)) continue;
      out.key(key);
      const auto found = std::find(set.begin(), set.end(), std::string_view(key));
      if (found == set.end()) {
        value_free(it.value(), out);
        continue;
      }
      const auto index = static_cast<std::size_t>(found - set.begin());
      emit(index, out);
      done[index] = true;
    }
  for (std::size_t i = 0; i < N; ++i)
    if (!done[i]) {
      out.key(set[i]);
      emit(i, out);
    }
}

// With an empty `set` the look-up finds nothing and the closing loop does not run, which leaves
// the filtered members alone. No object is opened or closed here; the caller does that around the
// call.
void members_except(const Plain& map, std::initializer_list<std::string_view> skip, Tokens& out) {
  members_setting(
      map, skip, std::array<std::string_view, 0>{}, [](std::size_t, Tokens&) {}, out);
}

// The value-free form of a text shaped {lines: [{items: [...]}, ...]} whose items arrays `runs(items, out)`
// gives as the runs of that line.
template <class Runs>
void with_line_runs(const Plain& text, Runs&& runs, Tokens& out) {
  // Callers have already made sure that `text` is an object whose `lines` is an array; it is not
  // checked again here.
  out.open_object();
  for (auto it = text.begin(); it != text.end(); ++it) {
    const std::string& key = it.key();
    if (is_value_key(key)) continue;
    out.key(key);
    if (key != "lines") {
      value_free(it.value(), out);
      continue;
    }
    out.open_array();
    for (const auto& line : it.value()) {
      // A line that is no object or has no items array cannot be handed to `runs`. It goes in
      // value-free, so it still takes its place in the comparison.
      if (!line.is_object() || !at(line, "items").is_array()) {
        value_free(line, out);
        continue;
      }
      out.open_object();
      for (auto member = line.begin(); member != line.end(); ++member) {
        if (is_value_key(member.key())) continue;
        out.key(member.key());
        if (member.key() == "items")
          runs(member.value(), out);
        else
          value_free(member.value(), out);
      }
      out.end();
    }
    out.end();
  }
  out.end();
}

// The visible runs of items that carry `bit_vector`, the style state carried on from the items before; `skip`
// names the keys a run leaves out. A run equal to the one before it is left out.
void visible_item_runs(const std::vector<const Plain*>& items, StyleState& state,
                       std::initializer_list<std::string_view> skip, Tokens& out) {
  static constexpr std::array<std::string_view, 4> style_keys{StyleState::KEYS[0], StyleState::KEYS[1],
                                                              StyleState::KEYS[2], StyleState::KEYS[3]};
  out.open_array();
  std::size_t previous = 0;
  bool have_previous = false;
  for (const Plain* each : items) {
    const Plain& item = *each;
    // Bits 257 are 256 + 1: bold is switched on and `other_bit_vector` becomes 1. If the next item
    // carries 0, its run is still bold but has `other_bit_vector` 0, so the two stay separate
    // runs.
    const std::int64_t bits = int_or_zero(at(item, "bit_vector"));
    state.apply(bits);
    if (text_view(at(item, "value")).empty()) continue;  // an empty item only moves the state
    const std::size_t start = out.size();
    out.open_object();
    members_setting(
        item, skip, style_keys, [&](std::size_t i, Tokens& to) { to.leaf(state.value(i, bits)); }, out);
    out.end();
    // The run is written to the output first and compared there. Because a dropped run is cut off
    // again, the last kept run always ends exactly at `start`, which is what makes [previous,
    // start) its whole span.
    if (have_previous && out.equal(previous, start, start, out.size())) {
      out.truncate(start);
      continue;
    }
    previous = start;
    have_previous = true;
  }
  out.end();
}

// The visible runs of a text shaped {lines: [{items: [...]}, ...]}.
void visible_runs(const Plain& text, Tokens& out) {
  if (!text.is_object()) {
    verbatim(text, out);
    return;
  }
  if (!at(text, "lines").is_array()) {
    value_free(text, out);
    return;
  }
  StyleState state;
  std::vector<const Plain*> items;
  with_line_runs(
      text,
      [&](const Plain& line_items, Tokens& to) {
        items.clear();
        for (const auto& item : line_items) items.push_back(&item);
        visible_item_runs(items, state, {"value", "bit_vector", "item_index"}, to);
      },
      out);
}

// The visible runs of a row's formatting entries, read as a text of lines:
// consecutive entries of one line index make one line.
void entries_visible_runs(const Plain& entries, Tokens& out) {
  out.open_object();
  out.key("lines");
  out.open_array();
  // Anything but an array, a missing `formatting` included, gives an object with an empty `lines`
  // list.
  if (entries.is_array()) {
    StyleState state;
    const Plain* line_index = nullptr;  // of the line being gathered
    std::vector<const Plain*> items;    // the line's entries, read in place
    // Finishes the object that the loop below left open after its `items` key. It does nothing
    // before the first line, and has to run once more after the loop or the last line would stay
    // without runs and end.
    auto close_line = [&] {
      if (!line_index) return;
      visible_item_runs(items, state, {"line_index", "line_style", "value", "bit_vector", "item_index"}, out);
      out.end();
      items.clear();
    };
    for (const auto& entry : entries) {
      // Entries without `item_index` are passed over before their line index is read, so they
      // neither open nor close a line.
      if (!entry.is_object() || !corvane::find_member(entry, "item_index")) continue;
      const Plain& index = at(entry, "line_index");
      // The index is compared with that of the open line alone: 0, 0, 1, 0 makes three lines, the
      // last one separate from the first.
      if (!line_index || *line_index != index) {
        close_line();
        line_index = &index;
        out.open_object();
        out.key("line_index");
        value_free(index, out);
        out.key("style");
        value_free(at(entry, "line_style"), out);
        out.key("items");  // its runs follow when the line is closed
      }
      items.push_back(&entry);
    }
    close_line();
  }
  out.end();
  out.end();
}

// The runs of one line of a cell text: adjacent plain items of one format make one run.
void table_line_runs(const Plain& items, bool preserve_ranges, Tokens& out) {
  struct Run {
    const Plain* first;  // the run's first item, whose form the run has
    bool plain;
    std::size_t start, end;  // its form in `forms`
    std::string value;       // the texts of its items, kept only for `preserve_ranges`
  };
  // Kept per thread so that their memory is reused from line to line. Both are cleared on entry,
  // because tokens left from the last call may point to JSON that is gone by now.
  static thread_local Tokens forms;
  static thread_local std::vector<Run> runs;
  forms.clear();
  runs.clear();
  bool previous_plain = false;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const Plain& type = at(item, "item_type");
    // A missing or null `item_type` counts as plain, just like 0.
    const bool plain = type.is_null() || (type.is_number() && type.get<double>() == 0);
    const std::string_view value = text_view(at(item, "value"));
    // An empty plain item is dropped without touching `previous_plain`, so the plain items on both
    // sides of it can still merge. An item that is not plain stays even when its value is empty.
    if (plain && value.empty()) continue;
    const std::size_t start = forms.size();
    forms.open_object();
    // `new_line` is left out for plain items, so a difference in it alone does not split a run.
    members_except(item,
                   plain ? std::initializer_list<std::string_view>{"item_index", "new_line"}
                         : std::initializer_list<std::string_view>{"item_index"},
                   forms);
    forms.end();
    // Plain "ab" followed by plain "cd" of the same form makes one run, with the text "abcd" if
    // ranges are preserved. `runs` cannot be empty here, since `previous_plain` turns true only
    // after a push.
    if (plain && previous_plain && forms.equal(runs.back().start, runs.back().end, start, forms.size())) {
      if (preserve_ranges) runs.back().value += value;
      forms.truncate(start);
      continue;
    }
    runs.push_back(Run{&item, plain, start, forms.size(), preserve_ranges ? std::string(value) : std::string()});
    previous_plain = plain;
  }
  out.open_array();
  for (auto& run : runs) {
    if (!preserve_ranges) {
      out.append(forms, run.start, run.end);
      continue;
    }
    out.open_object();
    // The form is read again from the run's first item instead of copied from `forms`, so that
    // `visible_text` lands in the place members_setting gives it. The text may be moved out
    // because each run is written once.
    members_setting(
        *run.first,
        run.plain ? std::initializer_list<std::string_view>{"item_index", "new_line"}
                  : std::initializer_list<std::string_view>{"item_index"},
        std::array<std::string_view, 1>{"visible_text"},
        [&](std::size_t, Tokens& to) { to.leaf(Plain(std::move(run.value))); }, out);
    out.end();
  }
  out.end();
}

}  // namespace

// Switching on the length leaves at most two string comparisons per key. A new key has to go under
// the case of its own length: `cell_reference` has 14 characters and would not match under any
// other.
bool is_value_key(std::string_view key) {
  switch (key.size()) {
    case 5: return key == "value";
    case 9: return key == "reference";
    case 10: return key == "item_count";
    case 11: return key == "plain_value";
    case 14: return key == "cell_reference" || key == "scan_reference";
    case 15: return key == "reference_delta";
    case 17: return key == "source_char_count";
    case 18: return key == "reopened_reference";
    case 19: return key == "returned_char_count" || key == "returned_item_count";
    case 20: return key == "scan_table_reference";
    case 24: return key == "reopened_table_reference";
    default: return false;
  }
}

// ---- the token list ------------------------------------------------------------

void Tokens::push(Token::Kind kind) {
  tokens_.emplace_back();
  tokens_.back().kind = kind;
}

void Tokens::key(std::string_view key) {
  push(Token::KEY);
  tokens_.back().key = key;
}

// Stores the address, not a copy, so the value has to outlive the list and must not move while the
// list is in use.
void Tokens::leaf_in_place(const Plain& value) {
  push(Token::LEAF);
  tokens_.back().value = &value;
}

// The token owns this value; `value` stays null, which makes Token::leaf() return `made`.
void Tokens::leaf(Plain value) {
  push(Token::LEAF);
  tokens_.back().made = std::move(value);
}

bool Tokens::equal(std::size_t a, std::size_t b, std::size_t c, std::size_t d) const {
  return equal(a, b, c, d, *this);
}

// Lengths are compared first, then tokens pairwise. Members are compared in document order, so {a,
// b} and {b, a} differ, while the leaves 1 and 1.0 are equal because json compares numbers by
// value.
bool Tokens::equal(std::size_t a, std::size_t b, std::size_t c, std::size_t d, const Tokens& other) const {
  if (b - a != d - c) return false;
  for (; a < b; ++a, ++c) {
    const Token& x = tokens_[a];
    const Token& y = other.tokens_[c];
    if (x.kind != y.kind) return false;
    if (x.kind == Token::KEY && x.key != y.key) return false;
    if (x.kind == Token::LEAF && x.leaf() != y.leaf()) return false;
  }
  return true;
}

// `from` has to be another list than this one, since a vector's range insert does not allow
// iterators into itself.
void Tokens::append(const Tokens& from, std::size_t a, std::size_t b) {
  tokens_.insert(tokens_.end(), from.tokens_.begin() + static_cast<std::ptrdiff_t>(a),
                 from.tokens_.begin() + static_cast<std::ptrdiff_t>(b));
}

// Each call consumes one whole value, its END included, and leaves `at` on the next token. A list
// that breaks off early makes the checked tokens_.at throw.
Plain Tokens::build(std::size_t& at) const {
  const Token& token = tokens_.at(at++);
  if (token.kind == Token::LEAF) return token.leaf();
  // The members or elements directly inside, so that the value is built with its room reserved.
  std::size_t count = 0;
  // Looks ahead to the END that matches this opening, counting at depth 0 only. For ARRAY OBJECT
  // KEY LEAF END LEAF END the count is 2: the object as it opens, then the second leaf.
  for (std::size_t i = at, depth = 0; tokens_.at(i).kind != Token::END || depth > 0; ++i) {
    const Token::Kind kind = tokens_[i].kind;
    if (depth == 0 && (token.kind == Token::OBJECT ? kind == Token::KEY : kind != Token::END)) ++count;
    if (kind == Token::OBJECT || kind == Token::ARRAY) ++depth;
    if (kind == Token::END) --depth;
  }
  if (token.kind == Token::OBJECT) {
    Plain out = corvane::object_with_room(count);
    while (tokens_.at(at).kind != Token::END) {
      // The key is taken in its own statement because build(at) moves `at`, and the order in which
      // call arguments are evaluated is not fixed.
      const std::string_view key = tokens_[at++].key;
      corvane::append_member(out, key, build(at));
    }
    ++at;
    return out;
  }
  Plain out = Plain::array();
  out.get_ref<Plain::array_t&>().reserve(count);
  while (tokens_.at(at).kind != Token::END) out.push_back(build(at));
  ++at;
  return out;
}

// ---- the forms -----------------------------------------------------------------

void value_free(const Plain& value, Tokens& out) {
  if (value.is_object()) {
    out.open_object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_value_key(it.key())) continue;
      out.key(it.key());
      value_free(it.value(), out);
    }
    out.end();
  } else if (value.is_array()) {
    out.open_array();
    for (const auto& element : value) value_free(element, out);
    out.end();
  } else if (value.is_number_float()) {
    // Rounding makes 2.500000001 and 2.5 the same leaf. The result is a new value, so the token
    // has to own it.
    out.leaf(_round_float(value.get<double>()));
  } else {
    out.leaf_in_place(value);
  }
}

void verbatim(const Plain& value, Tokens& out) {
  if (value.is_object()) {
    out.open_object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out.key(it.key());
      verbatim(it.value(), out);
    }
    out.end();
  } else if (value.is_array()) {
    out.open_array();
    for (const auto& element : value) verbatim(element, out);
    out.end();
  } else {
    out.leaf_in_place(value);
  }
}

// A text without a `lines` array has no runs to merge and falls back to its value-free form, which
// ignores `preserve_ranges`.
void table_text_signature(const Plain& text, bool preserve_ranges, Tokens& out) {
  if (!text.is_object() || !at(text, "lines").is_array()) {
    value_free(text, out);
    return;
  }
  with_line_runs(
      text, [&](const Plain& items, Tokens& to) { table_line_runs(items, preserve_ranges, to); }, out);
}

void format_signature(const Plain& item, bool use_api5, Tokens& out) {
  const std::string_view kind = text_view(at(item, "kind"));
  const Plain& raw = at(item, "kompas_raw");
  if (kind == "drawing_text") {
    out.open_object();
    out.key("object");
    out.open_object();
    for (const char* key : {"drawing_object_type", "layer_number", "valid", "height", "allocation", "horizontal_format",
                            "vertical_format", "mirror_symmetry", "is_text_mark"}) {
      out.key(key);
      // A member missing from `raw` becomes a null leaf under its key, so absent and null compare
      // equal and the object keeps the same keys for all rows of this kind.
      value_free(at(raw, key), out);
    }
    out.end();
    out.key("text");
    if (use_api5 && has_api5_text(item))
      visible_runs(at(at(item, "direct_com"), "api5_text"), out);
    else
      entries_visible_runs(at(item, "formatting"), out);
    out.end();
    return;
  }
  if (kind == "table_cell") {
    static const Plain no_text = Plain::object();
    const Plain& cell = at(raw, "cell");
    const Plain& nested = at(cell, "nested_text");
    const Plain& own = at(cell, "text");
    const Plain& effective = at(at(item, "direct_com"), "effective_text");
    out.open_object();
    out.key("row");
    verbatim(at(cell, "row"), out);
    out.key("column");
    verbatim(at(cell, "column"), out);
    out.key("text");
    // `nested_text` wins over `text`; a cell with neither gives an empty object.
    table_text_signature(nested.is_object() ? nested : own.is_object() ? own : no_text, false, out);
    out.key("effective_text");
    if (effective.is_object())
      table_text_signature(effective, false, out);
    else
      out.leaf(nullptr);
    out.end();
    return;
  }
  if (kind == "stamp" || kind == "stamp_cell") {
    // The stamp write proves text only: the cell's own IText shows lost fonts.
    const Plain& stamp_text = at(at(item, "direct_com"), "stamp_text");
    out.open_object();
    // The inspected text, or null without one, replaces any `stamp_text` of `raw` in its place, so
    // what `raw` itself holds there does not count.
    members_setting(
        raw, {}, std::array<std::string_view, 1>{"stamp_text"},
        [&](std::size_t, Tokens& to) {
          if (stamp_text.is_object())
            table_text_signature(stamp_text, false, to);
          else
            to.leaf(nullptr);
        },
        out);
    out.end();
    return;
  }
  const Plain& formatting = at(item, "formatting");
  // Missing formatting is written as an empty array and therefore compares equal to a row whose
  // formatting is [].
  if (formatting.is_null()) {
    out.open_array();
    out.end();
    return;
  }
  value_free(formatting, out);
}

}  // namespace translation::verification::detail
