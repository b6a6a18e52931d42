// Typed text requests and deferred writes: each planned change sorted into the form that changes only literal text.
#include "translation/drawing_plan/typed_requests.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "corvane/canonical_json.hpp"
#include "corvane/errors.hpp"
#include "corvane/quote.hpp"
#include "corvane/text.hpp"
#include "translation/drawing_plan/internal.hpp"
#include "translation/drawing_plan/technical_demand.hpp"

namespace translation::drawing_plan {

using corvane::RuntimeError;
using detail::field;
using detail::int_field;
using detail::split_at_lf;
using detail::text_field;

namespace {

// The refusal of one replacement: the builder catches it and skips the replacement.
class _TypedTextReplacementUnsupported : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A refusal concerns one replacement and is caught in `build_one`. A `RuntimeError` means that the
// plan and the inspection disagree; it isn't caught there and ends the whole build. Choose between
// them with that in mind.
[[noreturn]] void refuse(std::string_view reason) { throw _TypedTextReplacementUnsupported(std::string(reason)); }

// A missing or null field gives one empty line, not none, so line counts can be compared without a
// special case.
std::vector<std::string> lines_of(const Plain& replacement, const char* key) {
  return split_at_lf(_normalized_lines(field(replacement, key)));
}

// An object without a view number fits any view. One with a number must name the replacement's
// view, where a missing `viewNumber` reads as `int_field`'s fallback.
bool view_matches(const Plain& object, const Plain& replacement) {
  const Plain& view = field(object, "view_number");
  return view.is_null() || int_field(object, "view_number") == int_field(replacement, "viewNumber");
}

// A missing field name means the text under the dimension. Both key builders and `is_candidate` go
// through this default, so a replacement without a name still meets its expected change.
std::string canonical_dimension_field(const Plain& map) {
  const std::string name = text_field(map, "field");
  return _canonical_field(name.empty() ? "TextUnder" : name);
}

// Decides by address alone; `typed_text_object` compares the text afterwards. Each kind must match
// the owner kind and every part of its address, and an unknown kind matches nothing.
bool is_candidate(const Plain& object, const Plain& replacement) {
  const std::string kind = text_field(replacement, "kind");
  const std::string owner = text_field(object, "owner_kind");
  const bool same_owner = int_field(object, "owner_reference") == int_field(replacement, "objectRef");
  if (kind == "drawing_text" || kind == "drawing_text_literal")
    return owner == "drawing_text" && view_matches(object, replacement) && same_owner;
  // The replacement doesn't say which sort of leader it means, so any owner starting with
  // "leader_" is accepted. The field then separates the several texts of one leader.
  if (kind == "leader_text")
    return owner.starts_with("leader_") && view_matches(object, replacement) && same_owner &&
           _canonical_field(text_field(object, "field")) == _canonical_field(text_field(replacement, "field"));
  if (kind == "table_title") return owner == "drawing_table_title" && view_matches(object, replacement) && same_owner;
  // Has no address to compare, so a second object of this owner would make the lookup in
  // `typed_text_object` ambiguous.
  if (kind == "technical_demand") return owner == "technical_demand";
  if (kind == "dimension_text")
    return owner == "dimension_" + text_field(replacement, "dimensionKind") && view_matches(object, replacement) &&
           same_owner && _canonical_field(text_field(object, "field")) == canonical_dimension_field(replacement);
  if (kind == "stamp_cell_text")
    return owner == "stamp_cell" && int_field(object, "sheet_index") == int_field(replacement, "sheetIndex") &&
           int_field(object, "cell_id") == int_field(replacement, "cellId");
  return false;
}

}  // namespace

std::string _canonical_field(std::string_view text) {
  std::string out;
  // Case and punctuation are dropped, so "TextUnder" and "text_under" both give "textunder". Bytes
  // outside ASCII letters and digits go too, so a name wholly in Cyrillic gives an empty string.
  for (char c : corvane::text::fold_case(text))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  return out;
}

// Must give the same array as `_expected_change_key` for the same object, in order, number types
// and sheet base. `_drop_skipped_typed_replacements` matches the two by equality, and a difference
// would leave an expected change behind without any error.
Plain _typed_replacement_key(const Plain& r) {
  const std::string kind = text_field(r, "kind");
  // Both kinds write to the same object, so they share one key, and a skip of either form removes
  // the entry of that address.
  if (kind == "drawing_text" || kind == "drawing_text_literal")
    return Plain::array(
        {"drawing_text", int_field(r, "sheetIndex"), int_field(r, "viewNumber"), int_field(r, "objectRef")});
  if (kind == "leader_text")
    return Plain::array({"leader_text", int_field(r, "viewNumber"), int_field(r, "objectRef"),
                         _canonical_field(text_field(r, "field"))});
  if (kind == "table_title")
    return Plain::array({"table_title", int_field(r, "viewNumber"), int_field(r, "objectRef")});
  if (kind == "technical_demand") return Plain::array({"technical_demand"});
  if (kind == "dimension_text")
    return Plain::array({"dimension", int_field(r, "viewNumber"), text_field(r, "dimensionKind"),
                         int_field(r, "objectRef"), canonical_dimension_field(r)});
  // Stamp keys count sheets from one: `sheetIndex` 0 gives 1, equal to a change whose `sheet` is
  // 1. Drawing text keys count from zero.
  if (kind == "stamp_cell_text")
    return Plain::array({"stamp_cell", int_field(r, "sheetIndex") + 1, int_field(r, "cellId")});
  return Plain::array({"record", corvane::canonical_json(r)});  // equal to no key of another kind
}

Plain _expected_change_key(const Plain& c) {
  const std::string probe = text_field(c, "probe_type");
  // The change's `sheet` counts from one and is lowered to the replacement's base: sheet 3 gives
  // 2. A missing or zero sheet stays at 0 and does not become -1.
  if (probe == "drawing_text")
    return Plain::array({"drawing_text", std::max<std::int64_t>(0, int_field(c, "sheet") - 1), int_field(c, "view"),
                         int_field(c, "reference")});
  if (probe == "leader_text")
    return Plain::array(
        {"leader_text", int_field(c, "view"), int_field(c, "reference"), _canonical_field(text_field(c, "field"))});
  if (probe == "table_title") return Plain::array({"table_title", int_field(c, "view"), int_field(c, "reference")});
  if (probe == "technical_demand") return Plain::array({"technical_demand"});
  if (probe == "dimension")
    return Plain::array({"dimension", int_field(c, "view"), text_field(c, "dimension_kind"), int_field(c, "reference"),
                         canonical_dimension_field(c)});
  if (probe == "stamp_cell") return Plain::array({"stamp_cell", int_field(c, "sheet"), int_field(c, "cell_id")});
  // The tag differs from the "record" used for unknown replacements, so two unknown entries never
  // match across the lists, even with the same content.
  return Plain::array({"change", corvane::canonical_json(c)});
}

// Equals the key of the same cell's `stamp_cell_text` form, so a skipped typed stamp also removes
// the plain stamp entry it was made from.
Plain _stamp_replacement_key(const Plain& s) {
  return Plain::array({"stamp_cell", int_field(s, "sheetIndex") + 1, int_field(s, "cellId")});
}

// An item without a font object gets "{}", so two such items count as formatted alike. Canonical
// JSON keeps the comparison free of member order.
std::string _literal_font_signature(const Plain& item) {
  const Plain& font = field(item, "font");
  return font.is_object() ? corvane::canonical_json(font) : std::string("{}");
}

// Gives stamp entries the `kind` that the typed builder dispatches on. Missing texts become empty
// strings and missing numbers the `int_field` fallback, so each output entry has all five members.
Plain _typed_stamp_replacements(const Plain& stamp_replacements) {
  Plain out = Plain::array();
  for (const auto& s : stamp_replacements)
    out.push_back(Plain{{"kind", "stamp_cell_text"},
                        {"sheetIndex", int_field(s, "sheetIndex")},
                        {"cellId", int_field(s, "cellId")},
                        {"expectedText", text_field(s, "expectedText")},
                        {"newText", text_field(s, "newText")}});
  return out;
}

namespace {

// The typed objects by the part of their address every replacement names
// exactly: owner kind (leaders as one), owner reference, or a stamp's sheet and
// cell. A bucket keeps the inspection's order; `is_candidate` still decides, so
// the index only spares the walk over every object for every replacement.
class TypedObjectIndex {
 public:
  // Stores pointers into the caller's JSON, so the objects must outlive the index and must not be
  // changed while it is in use. Entries that aren't JSON objects are left out.
  explicit TypedObjectIndex(const Plain& objects) {
    for (const auto& object : detail::list(objects))
      if (object.is_object()) buckets_[object_address(object)].push_back(&object);
  }

  const std::vector<const Plain*>& bucket(const Plain& replacement) const {
    static const std::vector<const Plain*> none;
    const auto address = replacement_address(replacement);
    // An unknown kind and an address without objects both give the shared empty list. The caller
    // then reports zero candidates through its usual error.
    if (!address) return none;
    const auto found = buckets_.find(*address);
    return found == buckets_.end() ? none : found->second;
  }

 private:
  using Address = std::tuple<std::string, std::int64_t, std::int64_t>;

  // Must agree with `replacement_address`: an object that `is_candidate` would accept but that
  // lies in another bucket is never looked at. Leaders therefore share one owner name, since a
  // replacement doesn't tell which sort it means.
  static Address object_address(const Plain& object) {
    const std::string owner = text_field(object, "owner_kind");
    if (owner == "stamp_cell") return {owner, int_field(object, "sheet_index"), int_field(object, "cell_id")};
    if (owner == "technical_demand") return {owner, 0, 0};
    return {owner.starts_with("leader_") ? std::string("leader_") : owner, int_field(object, "owner_reference"), 0};
  }

  // View, field and text are left out on purpose: an object may lack a view number and still
  // match, which an exact key couldn't express.
  static std::optional<Address> replacement_address(const Plain& replacement) {
    const std::string kind = text_field(replacement, "kind");
    const std::int64_t reference = int_field(replacement, "objectRef");
    if (kind == "drawing_text" || kind == "drawing_text_literal") return Address{"drawing_text", reference, 0};
    if (kind == "leader_text") return Address{"leader_", reference, 0};
    if (kind == "table_title") return Address{"drawing_table_title", reference, 0};
    if (kind == "technical_demand") return Address{"technical_demand", 0, 0};
    if (kind == "dimension_text") return Address{"dimension_" + text_field(replacement, "dimensionKind"), reference, 0};
    if (kind == "stamp_cell_text")
      return Address{"stamp_cell", int_field(replacement, "sheetIndex"), int_field(replacement, "cellId")};
    return std::nullopt;
  }

  std::map<Address, std::vector<const Plain*>> buckets_;
};

const Plain& typed_text_object(const Plain& replacement, const TypedObjectIndex& objects) {
  std::vector<const Plain*> candidates;
  for (const Plain* object : objects.bucket(replacement))
    if (is_candidate(*object, replacement)) candidates.push_back(object);
  // The expected text separates several objects at one address, such as repeated entries. If none
  // has that text, the earlier candidates stay, so a lone object with other text is still returned
  // and its difference is judged by the later steps.
  if (replacement.contains("expectedText")) {
    const std::string expected = _normalized_lines(replacement.at("expectedText"));
    std::vector<const Plain*> narrowed;
    for (const Plain* object : candidates)
      if (_normalized_lines(field(field(*object, "text"), "rendered_text")) == expected) narrowed.push_back(object);
    if (!narrowed.empty()) candidates = std::move(narrowed);
  }
  // Zero and several both throw, since writing to a guessed object could change the wrong text.
  if (candidates.size() != 1)
    throw RuntimeError("Typed-инспекция не смогла однозначно найти текстовый объект для " +
                       printed_address(_typed_replacement_key(replacement)) + ": найдено " +
                       std::to_string(candidates.size()) + ".");
  return *candidates.front();
}

// One writable piece of a line. `item` points into the inspection's JSON, which must outlive it,
// and `start` is a byte offset into the source line, filled in by `placed_literals`.
struct Literal {
  const Plain* item;
  std::string text;        // as it counts in the line
  std::string cut_blanks;  // trailing white space the source line lacks
  std::size_t start = 0;
};

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Trims ASCII white space only, so a no-break space at the end stays part of the text. A text of
// nothing but blanks becomes empty.
std::string right_trimmed(const std::string& text) {
  auto end = text.find_last_not_of(" \t\r\n\v\f");
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// Each literal's new text over one group's target; only changed literals reported.
std::vector<std::pair<std::size_t, std::string>> allocate_group(const std::vector<Literal>& literals,
                                                                const std::string& target) {
  std::string joined;
  for (const auto& literal : literals) joined += literal.text;
  // Equal texts yield no change, so an untouched group produces no patch even if its literals
  // differ in font.
  if (target == joined) return {};
  std::size_t lead = 0;
  std::size_t position = 0;
  // Skips leading literals that the target repeats. The last literal is never skipped, so one is
  // always left to carry new text. With "A", "B", "C" and target "AXC", `lead` stops at "B" with
  // position 1.
  while (lead + 1 < literals.size() && target.compare(position, literals[lead].text.size(), literals[lead].text) == 0) {
    position += literals[lead].text.size();
    ++lead;
  }
  std::size_t trail_begin = literals.size();
  std::string trailing;
  while (trail_begin > lead) {
    const std::string candidate = literals[trail_begin - 1].text + trailing;
    // Matches whole literals from the end, but never into the part already taken from the front.
    // With "a", "a" and target "a", the front takes the one letter, so the second literal isn't
    // counted as kept and is emptied. In the "AXC" example "C" is kept and "B" receives "X".
    if (!ends_with(target, candidate) || target.size() - candidate.size() < position) break;
    trailing = candidate;
    --trail_begin;
  }
  // Happens when every literal was matched and the target still has text left. "A", "B" with
  // target "AXB" leaves "X" between two unchanged literals, and nothing says which should take it.
  if (trail_begin <= lead) refuse("структурная запись не нашла изменяемый literal-компонент");
  // The first changed literal receives all the new text and the others in the range are emptied.
  // That would give their words the first one's look, so differing fonts are refused.
  for (std::size_t i = lead + 1; i < trail_begin; ++i)
    if (_literal_font_signature(*literals[i].item) != _literal_font_signature(*literals[lead].item))
      refuse("структурная запись не распределяет перевод между literal-компонентами с разным оформлением");
  std::vector<std::pair<std::size_t, std::string>> out;
  for (std::size_t i = lead; i < trail_begin; ++i) {
    // The new text is what lies between the kept front and the kept end. Later literals in the
    // range get an empty text, and a literal whose text does not change is left out.
    std::string text = i == lead ? target.substr(position, target.size() - trailing.size() - position) : std::string();
    if (text != literals[i].text) out.emplace_back(i, std::move(text));
  }
  return out;
}

std::vector<Literal> placed_literals(const Plain& line, const std::string& source) {
  std::vector<Literal> literals;
  // Items of other types are not writable here. They show up later as gaps between the literals,
  // and `line_patches` demands that the target repeats those gaps.
  for (const auto& item : detail::list(field(line, "items")))
    if (int_field(item, "item_type") == 0 && !text_field(item, "text").empty())
      literals.push_back({&item, text_field(item, "text"), "", 0});
  if (literals.empty()) return literals;
  Literal& last = literals.back();
  const std::string trimmed = right_trimmed(last.text);
  // The snapshot's last literal may end in blanks that the source line lacks. For "text  " against
  // "text" the literal counts as "text", and the two blanks are kept aside so that the write can
  // restore them.
  if (trimmed != last.text && ends_with(source, trimmed) && !ends_with(source, last.text)) {
    last.cut_blanks = last.text.substr(trimmed.size());
    last.text = trimmed;
  }
  std::size_t cursor = 0;
  for (auto& literal : literals) {
    // Searching from the end of the previous literal keeps the order and tells equal literals
    // apart. If one isn't found, the snapshot and the source line differ, and no offset could be
    // relied on.
    const auto found = source.find(literal.text, cursor);
    if (found == std::string::npos)
      throw RuntimeError("Literal-компоненты typed-снимка не совпадают с исходной строкой.");
    literal.start = found;
    cursor = found + literal.text.size();
  }
  return literals;
}

Plain line_patches(const std::string& source, const std::string& target, const Plain& line) {
  Plain patches = Plain::array();
  auto literals = placed_literals(line, source);
  // A line with no writable text is fine as long as it does not change. If it should change, there
  // is nothing to write into, so the replacement is refused.
  if (literals.empty()) {
    if (source == target) return patches;
    refuse("структурная строка не содержит изменяемого literal-компонента");
  }
  // Literals that touch form one group, because text can move between them. A gap means that fixed
  // content stands there. In "AB#C" with literals "A", "B" and "C", the groups are "AB" and "C",
  // and "#" is the separator.
  std::vector<std::vector<std::size_t>> groups{{0}};
  for (std::size_t i = 1; i < literals.size(); ++i) {
    if (literals[i].start == literals[i - 1].start + literals[i - 1].text.size())
      groups.back().push_back(i);
    else
      groups.push_back({i});
  }
  auto group_start = [&](const std::vector<std::size_t>& g) { return literals[g.front()].start; };
  auto group_end = [&](const std::vector<std::size_t>& g) {
    return literals[g.back()].start + literals[g.back()].text.size();
  };
  const std::string prefix = source.substr(0, group_start(groups.front()));
  const std::string suffix = source.substr(group_end(groups.back()));
  // What lies before the first and after the last literal must reappear unchanged. The length test
  // stops both from claiming the same characters: with "#" as prefix and suffix, the target "#"
  // alone is refused.
  if (!target.starts_with(prefix) || (!suffix.empty() && !ends_with(target, suffix)) ||
      target.size() < prefix.size() + suffix.size())
    refuse("перевод изменяет неизменяемый спецзнак или гипертекст КОМПАС");
  std::size_t position = prefix.size();
  const std::size_t target_end = target.size() - suffix.size();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::string group_target;
    std::size_t next = target_end;
    if (g + 1 < groups.size()) {
      const std::string separator =
          source.substr(group_end(groups[g]), group_start(groups[g + 1]) - group_end(groups[g]));
      // Takes the first occurrence of the separator after the previous group, so separators must
      // appear in the source's order. For target "XY#Z" the groups become "XY" and "Z".
      const auto found = target.find(separator, position);
      if (found == std::string::npos || found > target_end) refuse("перевод изменяет структуру спецзнаков КОМПАС");
      group_target = target.substr(position, found - position);
      next = found + separator.size();
    } else {
      // The last group has no separator after it and takes all that remains before the fixed
      // suffix.
      group_target = target.substr(position, target_end - position);
    }
    std::vector<Literal> members;
    for (std::size_t i : groups[g]) members.push_back(literals[i]);
    for (auto& [index, text] : allocate_group(members, group_target)) {
      const Literal& literal = members[index];
      // `expectedText` is the item's full text, including blanks that were cut for the comparison,
      // and the same blanks are put back behind the new text. A patch thus doesn't strip trailing
      // space that the source line never showed.
      patches.push_back(Plain{{"lineIndex", field(line, "line_index")},
                              {"itemIndex", field(*literal.item, "item_index")},
                              {"expectedItemType", 0},
                              {"expectedText", text_field(*literal.item, "text")},
                              {"newText", text + literal.cut_blanks}});
    }
    // Moves past the separator, so the next search can't find the same one again.
    position = next;
  }
  return patches;
}

const Plain& text_lines(const Plain& object) { return field(field(object, "text"), "lines"); }

Plain whole_text_patches(const Plain& replacement, const Plain& object) {
  const auto source = lines_of(replacement, "expectedText");
  const auto target = lines_of(replacement, "newText");
  const Plain& lines = text_lines(object);
  // The snapshot must have as many lines as the expected text, or the lines can't be paired. This
  // is a disagreement between inspection and plan, hence an error and not a refusal.
  if (!lines.is_array() || lines.size() != source.size())
    throw RuntimeError("Typed-снимок содержит другое число ITextLine, чем активный отчёт.");
  // Items are patched within existing lines, so lines can't be added or removed here. `build_one`
  // recognises this very reason and may choose another kind of write for it.
  if (target.size() != source.size()) refuse(LINE_COUNT_REASON);
  Plain patches = Plain::array();
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (!lines.at(i).is_object()) throw RuntimeError("Typed-снимок содержит некорректную строку IText.");
    for (auto& patch : line_patches(source[i], target[i], lines.at(i))) patches.push_back(std::move(patch));
  }
  // A changed text that yields no patch would otherwise be taken as done without writing anything.
  if (patches.empty() && source != target) refuse("структурная запись не построила изменяющихся literal-компонентов");
  return patches;
}

// The items with text over all lines, in order.
std::vector<std::pair<const Plain*, const Plain*>> flattened_items(const Plain& lines) {
  // The position in this list is the segment number used by `segmentIndex`. It differs from
  // `item_index`: empty items are skipped and counting runs on over lines, so "A", "", "B" gives
  // "B" segment 1.
  std::vector<std::pair<const Plain*, const Plain*>> out;  // (line, item)
  for (const auto& line : lines)
    for (const auto& item : detail::list(field(line, "items")))
      if (!text_field(item, "text").empty()) out.emplace_back(&line, &item);
  return out;
}

Plain literal_patches(const Plain& replacement, const Plain& object) {
  const Plain& lines = text_lines(object);
  if (!lines.is_array()) throw RuntimeError("Typed-снимок не содержит строки IText.");
  const auto items = flattened_items(lines);
  Plain seen = Plain::array();
  for (const auto& [line, item] : items)
    seen.push_back(Plain{{"itemType", int_field(*item, "item_type")}, {"text", text_field(*item, "text")}});
  Plain expected = Plain::array();
  for (const auto& segment : field(replacement, "expectedSegments"))
    expected.push_back(Plain{{"itemType", int_field(segment, "itemType")}, {"text", text_field(segment, "text")}});
  // Types and texts of all segments must agree, not only those to be changed. Otherwise a segment
  // number from the report could point at another item in the snapshot.
  if (seen != expected) throw RuntimeError("Typed-снимок literal-текста не совпадает со структурой активного отчёта.");
  Plain patches = Plain::array();
  for (const auto& change : field(replacement, "literalChanges")) {
    // A missing index reads as -1 and is refused by the range check. The default of 0 would
    // quietly aim at the first segment.
    const auto index = int_field(change, "segmentIndex", -1);
    if (index < 0 || static_cast<std::size_t>(index) >= items.size())
      throw RuntimeError("Typed literalChange указывает за пределы ITextItems.");
    const auto type = int_field(change, "expectedItemType");
    if (type != 0 && type != 18) throw RuntimeError("Typed literalChange содержит неподдерживаемый тип ITextItem.");
    // A change to an item of type 18 must come with the original raw text; other types than 0 and
    // 18 were refused just before.
    if (type == 18 && text_field(replacement, "expectedRawText").empty())
      throw RuntimeError("Typed literalChange служебной команды не содержит исходную raw-строку.");
    const auto& [line, item] = items[static_cast<std::size_t>(index)];
    // Checks the change against the item itself, because its expected text is a separate statement
    // from `expectedSegments` and could contradict it.
    if (int_field(*item, "item_type") != type || text_field(*item, "text") != text_field(change, "expectedText"))
      throw RuntimeError("Typed literalChange не совпадает с literal-компонентом IText.");
    patches.push_back(Plain{{"lineIndex", field(*line, "line_index")},
                            {"itemIndex", field(*item, "item_index")},
                            {"expectedItemType", type},
                            {"expectedText", text_field(change, "expectedText")},
                            {"newText", text_field(change, "newText")}});
  }
  if (patches.empty()) refuse("literal-план не содержит изменяющихся компонентов");
  return patches;
}

// Turns whole-text patches, addressed by line and item, into the segment form that
// `literal_patches` reads. A replacement already in that form goes through unchanged, keeping
// members this function wouldn't copy.
Plain deferred_literal_replacement(const Plain& replacement, const Plain& object, const Plain& patches) {
  if (text_field(replacement, "kind") == "drawing_text_literal") return replacement;
  const Plain& lines = text_lines(object);
  if (!lines.is_array()) throw RuntimeError("Typed-снимок обычного текста не содержит ITextLine.");
  const auto items = flattened_items(lines);
  Plain segments = Plain::array();
  for (const auto& [line, item] : items)
    segments.push_back(Plain{{"itemType", int_field(*item, "item_type")}, {"text", text_field(*item, "text")}});
  Plain changes = Plain::array();
  for (const auto& patch : patches) {
    // Both indexes must match, since `item_index` alone could occur in several lines. The entry
    // found gives the segment number by its distance from the start.
    const auto found = std::find_if(items.begin(), items.end(), [&](const auto& entry) {
      return field(*entry.first, "line_index") == patch.at("lineIndex") &&
             field(*entry.second, "item_index") == patch.at("itemIndex");
    });
    if (found == items.end())
      throw RuntimeError("Typed-патч обычного текста не найден в сегментах: (" + patch.at("lineIndex").dump() + ", " +
                         patch.at("itemIndex").dump() + ").");
    // No `expectedItemType` is written: patches from `whole_text_patches` have type 0, and that is
    // what `int_field` yields for the missing member in `literal_patches`.
    changes.push_back(Plain{{"segmentIndex", found - items.begin()},
                            {"expectedText", patch.at("expectedText")},
                            {"newText", patch.at("newText")}});
  }
  return Plain{{"kind", "drawing_text_literal"},
               {"sheetIndex", field(replacement, "sheetIndex")},
               {"viewNumber", field(replacement, "viewNumber")},
               {"objectRef", field(replacement, "objectRef")},
               {"expectedSegments", std::move(segments)},
               {"literalChanges", std::move(changes)}};
}

// A flag that is missing or not a boolean counts as false, so a snapshot without these members
// looks like one without special content.
bool flag(const Plain& object, const char* key) { return field(field(object, "text"), key) == true; }

bool lines_all_of(const Plain& object, const std::function<bool(const Plain&)>& test) {
  const Plain& lines = text_lines(object);
  // An object without lines fails the test, where `all_of` alone would say true for an empty
  // range. Callers may therefore read the first line after a true result.
  if (!lines.is_array() || lines.empty()) return false;
  return std::all_of(lines.begin(), lines.end(), test);
}

// An item without `item_type` is listed as type 0, like ordinary text, by way of `int_field`.
std::vector<std::int64_t> item_types(const Plain& line) {
  std::vector<std::int64_t> out;
  for (const auto& item : detail::list(field(line, "items"))) out.push_back(int_field(item, "item_type"));
  return out;
}

bool plain_drawing_text(const Plain& object) {
  if (flag(object, "contains_hypertext") || flag(object, "contains_special_items")) return false;
  // Each line must be exactly one literal item. Two literals in a line, or an empty line without
  // items, rule out the recreation that `build_one` would choose.
  return lines_all_of(object, [](const Plain& line) { return item_types(line) == std::vector<std::int64_t>{0}; });
}

bool layout_command_stamp(const Plain& replacement, const Plain& object) {
  if (text_field(object, "owner_kind") != "stamp_cell") return false;
  // For cells other than 2 the texts must hold at least one command, the same commands in the same
  // order, and nothing but "$|". Cell 2 is excused from this comparison but not from the object
  // checks below.
  if (int_field(replacement, "cellId") != 2) {
    const auto source = _commands(_normalized_lines(field(replacement, "expectedText")));
    const auto target = _commands(_normalized_lines(field(replacement, "newText")));
    if (source.empty() || source != target ||
        !std::all_of(source.begin(), source.end(), [](const std::string& c) { return c == "$|"; }))
      return false;
  }
  return !flag(object, "contains_hypertext") && !flag(object, "contains_nested_data") &&
         text_lines(object).is_array() && !text_lines(object).empty();
}

bool material_stamp(const Plain& replacement, const Plain& object) {
  static const QRegularExpression wrapper = corvane::text::unicode_regex(MATERIAL_D_WRAPPER);
  // The cell number is required on both sides, so a replacement and an object that were paired
  // wrongly don't pass as a material cell.
  if (int_field(replacement, "cellId") != MATERIAL_STAMP_CELL_ID || text_field(object, "owner_kind") != "stamp_cell" ||
      int_field(object, "cell_id") != MATERIAL_STAMP_CELL_ID)
    return false;
  // Source and target must both match the wrapper pattern, so a translation that breaks it is not
  // accepted for the whole-cell write.
  for (const char* key : {"expectedText", "newText"})
    if (!wrapper.match(corvane::text::to_qstring(_normalized_lines(field(replacement, key)))).hasMatch()) return false;
  const Plain& lines = text_lines(object);
  if (flag(object, "contains_hypertext") || flag(object, "contains_nested_data") || !lines.is_array() ||
      lines.size() != 1)
    return false;
  const auto types = item_types(lines.at(0));
  auto has = [&](std::int64_t t) { return std::find(types.begin(), types.end(), t) != types.end(); };
  // Types 1 and 2 must both occur and nothing outside 0 to 3. Types 1, 2, 3 pass, while 0, 1 fails
  // for lack of 2.
  return has(1) && has(2) && std::all_of(types.begin(), types.end(), [](std::int64_t t) { return t >= 0 && t <= 3; });
}

// Describes how a line looks, without its texts and positions, so lines with different words can
// compare equal. Each item adds an entry, so a line of two items never equals a line of one, even
// in the same font.
std::string line_format_signature(const Plain& line) {
  Plain signature = Plain::object();
  for (const auto& [key, value] : line.items())
    if (key != "text" && key != "items" && key != "line_index") signature[key] = value;
  Plain items = Plain::array();
  for (const auto& item : field(line, "items")) {
    Plain props = Plain::object();
    for (const auto& [key, value] : item.items())
      if (key != "text" && key != "item_index") props[key] = value;
    items.push_back(std::move(props));
  }
  signature["items"] = std::move(items);
  return corvane::canonical_json(signature);
}

bool plain_stamp_lines(const Plain& object) {
  if (flag(object, "contains_hypertext") || flag(object, "contains_special_items") ||
      flag(object, "contains_nested_data"))
    return false;
  const Plain& lines = text_lines(object);
  if (!lines_all_of(object, [](const Plain& line) {
        const auto types = item_types(line);
        // A line needs at least one item, because an empty one would satisfy `all_of` without
        // giving any format to compare.
        return line.is_object() && !types.empty() &&
               std::all_of(types.begin(), types.end(), [](std::int64_t t) { return t == 0; });
      }))
    return false;
  // When the number of lines changes, a new line can't be tied to one old line. Requiring the same
  // format in all lines makes it irrelevant which of them it follows.
  const std::string first = line_format_signature(lines.at(0));
  return std::all_of(lines.begin(), lines.end(),
                     [&](const Plain& line) { return line_format_signature(line) == first; });
}

Plain technical_demand_rebuild(const Plain& replacement, const Plain& object) {
  const auto source = lines_of(replacement, "expectedText");
  const auto target = lines_of(replacement, "newText");
  Plain mappings = field(replacement, "lineMappings");
  // Missing or miscounted mappings are replaced by one-to-one pairs, but just when source and
  // target have equally many lines. With other counts a guess would attach text to the wrong line,
  // so this throws.
  if (!mappings.is_array() || mappings.size() != target.size()) {
    if (source.size() != target.size())
      throw RuntimeError("План ТТ не содержит соответствие для каждой английской строки.");
    mappings = Plain::array();
    for (std::size_t i = 0; i < source.size(); ++i)
      mappings.push_back(
          Plain{{"templateIndex", i}, {"sourceLineIndexes", Plain::array({i})}, {"continuation", false}});
  }
  // Indexes count from zero over the lines of `expectedText`: with three lines, 0 to 2 are
  // accepted.
  const auto is_source_line = [&](const Plain& value) {
    return detail::is_integer(value) && value.get<std::int64_t>() >= 0 &&
           value.get<std::int64_t>() < static_cast<std::int64_t>(source.size());
  };
  Plain checked = Plain::array();
  for (const auto& mapping : mappings) {
    if (!mapping.is_object()) throw RuntimeError("План ТТ содержит некорректное соответствие строк.");
    // A missing template reads as -1, which the range check then refuses.
    const Plain template_index = mapping.value("templateIndex", Plain(-1));
    if (!is_source_line(template_index)) throw RuntimeError("План ТТ ссылается на отсутствующую исходную строку.");
    Plain indexes = field(mapping, "sourceLineIndexes");
    // A mapping without source lines refers to its template line, the same rule that
    // `append_line_mappings` follows. The template was checked above, so the added index is in
    // range.
    if (!indexes.is_array() || indexes.empty()) indexes = Plain::array({template_index});
    for (const auto& index : indexes)
      if (!is_source_line(index)) throw RuntimeError("План ТТ содержит неверный диапазон исходных строк.");
    const Plain& continuation = field(mapping, "continuation");
    checked.push_back(Plain{{"templateIndex", template_index},
                            {"sourceLineIndexes", std::move(indexes)},
                            {"continuation", continuation.is_boolean() && continuation.get<bool>()}});
  }
  Plain record{{"kind", "technical_demand_rebuild"},
               {"ownerReference", field(object, "owner_reference")},
               {"expectedText", field(replacement, "expectedText")},
               {"newText", field(replacement, "newText")},
               {"lineMappings", std::move(checked)}};
  if (replacement.contains("sourceLines")) {
    const Plain& lines = replacement.at("sourceLines");
    if (!lines.is_array()) throw RuntimeError("План ТТ содержит некорректную карту исходных строк.");
    Plain map = _technical_demand_source_line_map(_normalized_lines(field(replacement, "expectedText")), lines);
    // `_technical_demand_source_line_map` returns an empty list for metadata it can't use. The
    // source always has at least one line, so that case is caught here and does not go on as an
    // empty map.
    if (map.size() != source.size()) throw RuntimeError("План ТТ содержит неполную карту исходных строк.");
    record["sourceLines"] = std::move(map);
  }
  return record;
}

// The typed request of one text reference, made on first use.
void add_typed_request(TypedTextRequestBuild& build, std::map<std::string, std::size_t>& requests, const Plain& object,
                       const Plain& patches) {
  const std::string ref = text_field(object, "text_ref");
  const std::string hash = text_field(object, "snapshot_hash");
  // The reference and the hash tie a patch to one text in one known state. Without both in the
  // expected form a request couldn't be tied to the snapshot it was planned from, so the build
  // stops.
  if (!ref.starts_with("txt2d_") || hash.size() != 64)
    throw RuntimeError("Typed-инспекция не выдала textRef/snapshot hash.");
  // Several replacements may meet in one text and must share a request. The map holds the position
  // in `build.requests`, which stays right because requests are only appended during the build.
  auto [it, inserted] = requests.emplace(ref, build.requests.size());
  if (inserted)
    build.requests.push_back(Plain{{"textRef", ref}, {"expectedSnapshotHash", hash}, {"patches", Plain::array()}});
  Plain& request = build.requests[it->second];
  // Two hashes for one reference would mean two states of the same text, and patches planned on
  // both can't go into one request.
  if (request["expectedSnapshotHash"] != hash) throw RuntimeError("Один textRef получил разные snapshot hash.");
  for (const auto& patch : patches) {
    // Compares with all patches gathered so far, also those of earlier replacements. Two patches
    // for one item would expect the same old text, and the first write would already have changed
    // it.
    for (const auto& earlier : request["patches"])
      if (earlier.at("lineIndex") == patch.at("lineIndex") && earlier.at("itemIndex") == patch.at("itemIndex"))
        throw RuntimeError("Typed-план повторно изменяет ITextItem (" + patch.at("lineIndex").dump() + ", " +
                           patch.at("itemIndex").dump() + ").");
    request["patches"].push_back(patch);
  }
}

std::string blocked_reason(const Plain& object) {
  std::vector<std::string> blockers;
  // Blockers that aren't strings are written as JSON, so none is lost from the reason. Without
  // blockers the general reason stands alone, with no colon.
  for (const auto& blocker : detail::list(field(object, "write_blockers")))
    blockers.push_back(blocker.is_string() ? blocker.get<std::string>() : blocker.dump());
  std::string reason(NOT_WRITABLE_REASON);
  if (!blockers.empty()) reason += ": " + detail::join(blockers, ", ");
  return reason;
}

// One replacement into the build; a refusal leaves it as a skip.
void build_one(TypedTextRequestBuild& build, std::map<std::string, std::size_t>& requests, const Plain& replacement,
               const TypedObjectIndex& objects) {
  const std::string kind = text_field(replacement, "kind");
  // Kinds that this builder does not handle are passed over without a skip entry, so they stay in
  // the plan and aren't reported as unapplied.
  if (std::find(TYPED_TEXT_REPLACEMENT_KINDS.begin(), TYPED_TEXT_REPLACEMENT_KINDS.end(), kind) ==
      TYPED_TEXT_REPLACEMENT_KINDS.end())
    return;
  // Must come before the object lookup. `_typed_inspection_scope` leaves these captions out, so
  // their object may not be among those inspected, and the lookup would throw.
  if (kind == "drawing_text_literal" && field(replacement, "preserveHyperlinks") == true) {
    build.deferred_linked_replacements.push_back(replacement);
    return;
  }
  const Plain& object = typed_text_object(replacement, objects);
  // Writability must be stated as true; a missing member blocks the write. The test comes before
  // any patch is built, so the reported reason is the object's own.
  if (field(object, "writable") != true) {
    build.skipped.emplace_back(replacement, blocked_reason(object));
    return;
  }
  // Requirements may change their number of lines, which item patches can't do. They are therefore
  // handed on as one rebuild record and never reach the patch builders.
  if (kind == "technical_demand") {
    build.deferred_structural_patches.push_back(technical_demand_rebuild(replacement, object));
    return;
  }
  const bool stamp = kind == "stamp_cell_text";
  // Such a cell is left to its entry in the stamp replacements. Returning without a skip is what
  // keeps that entry, because skipped ones are later removed from the plan.
  if (stamp &&
      (int_field(replacement, "cellId") == 2 ||
       text_field(replacement, "expectedText").find("$|") != std::string::npos) &&
      layout_command_stamp(replacement, object))
    return;
  Plain patches;
  try {
    patches =
        kind == "drawing_text_literal" ? literal_patches(replacement, object) : whole_text_patches(replacement, object);
  } catch (const _TypedTextReplacementUnsupported& refusal) {
    // The line-count refusal is told from others by its message, so `LINE_COUNT_REASON` must be
    // passed to `refuse` unaltered. Adding details to the text would send these cases to the
    // skips.
    const bool line_count = refusal.what() == LINE_COUNT_REASON;
    // A plain text whose line count changes is recreated whole. This is limited to one literal per
    // line and no special content, since item formatting inside a line could not be carried over
    // by texts alone.
    if (kind == "drawing_text" && line_count && plain_drawing_text(object)) {
      build.deferred_recreations.push_back(Plain{{"kind", "drawing_text_recreate"},
                                                 {"viewNumber", field(replacement, "viewNumber")},
                                                 {"objectRef", field(replacement, "objectRef")},
                                                 {"expectedText", field(replacement, "expectedText")},
                                                 {"newText", field(replacement, "newText")}});
    } else if (stamp && (material_stamp(replacement, object) || (line_count && plain_stamp_lines(object)))) {
      // accepted: the gateway's stamp operation writes the whole cell
    } else {
      build.skipped.emplace_back(replacement, refusal.what());
    }
    return;
  }
  // Drawing texts go to the literal list instead of a typed request. For stamps the patches merely
  // show that the change fits the cell's structure; they are dropped, and the cell's own entry
  // does the writing. Leaders, titles and dimensions get typed requests.
  if (kind == "drawing_text" || kind == "drawing_text_literal") {
    build.deferred_literal_replacements.push_back(deferred_literal_replacement(replacement, object, patches));
  } else if (!stamp) {
    add_typed_request(build, requests, object, patches);
  }
}

}  // namespace

TypedInspectionScope _typed_inspection_scope(const Plain& replacements) {
  // The category whose objects `is_candidate` can accept for each kind; a linked caption is written without one.
  static const std::array<std::pair<std::string_view, std::string_view>, 7> category_of{{
      {"drawing_text", "drawing_text"},
      {"drawing_text_literal", "drawing_text"},
      {"dimension_text", "dimensions"},
      {"leader_text", "leaders"},
      {"table_title", "tables"},
      {"technical_demand", "technical_demand"},
      {"stamp_cell_text", "stamp"},
  }};
  // Sets remove repeats and put the addresses in ascending order, so the scope does not depend on
  // the order of the replacements.
  std::set<std::string_view> needed;
  std::set<std::int64_t> references;
  std::set<std::pair<std::int64_t, std::int64_t>> cells;
  for (const auto& replacement : detail::list(replacements)) {
    if (!replacement.is_object()) continue;
    const std::string kind = text_field(replacement, "kind");
    if (kind == "drawing_text_literal" && field(replacement, "preserveHyperlinks") == true) continue;
    const auto named =
        std::find_if(category_of.begin(), category_of.end(), [&](const auto& entry) { return entry.first == kind; });
    // A kind without a category asks for no inspection, which fits `build_one` as long as both
    // lists name the same kinds. A kind added there and not here would find no object and throw.
    if (named == category_of.end()) continue;
    needed.insert(named->second);
    // Stamps are addressed by sheet and cell, the technical requirements by their category alone,
    // and the rest by object reference.
    if (kind == "stamp_cell_text")
      cells.insert({int_field(replacement, "sheetIndex"), int_field(replacement, "cellId")});
    else if (kind != "technical_demand")
      references.insert(int_field(replacement, "objectRef"));
  }
  TypedInspectionScope scope;
  // Follows the order of `TYPED_INSPECTION_CATEGORIES`, not the alphabetical order of the set. A
  // category named above but absent from that list would be dropped here without notice.
  for (std::string_view category : TYPED_INSPECTION_CATEGORIES)
    if (needed.contains(category)) scope.categories.emplace_back(category);
  // Both lists are created even when nothing goes into them, so a reader finds an array and not a
  // missing member.
  scope.owners["ownerReferences"] = Plain::array();
  for (const std::int64_t reference : references) scope.owners["ownerReferences"].push_back(reference);
  scope.owners["stampCells"] = Plain::array();
  for (const auto& [sheet, cell] : cells) scope.owners["stampCells"].push_back(Plain::array({sheet, cell}));
  return scope;
}

TypedTextRequestBuild build_typed_text_requests(const Plain& replacements, const Plain& objects) {
  TypedTextRequestBuild build;
  // Lives for one build and belongs to it, because its numbers are positions in `build.requests`.
  // An exception from any replacement discards the build, so a caller never gets half of one.
  std::map<std::string, std::size_t> requests;
  const TypedObjectIndex index(objects);
  for (const auto& replacement : detail::list(replacements))
    if (replacement.is_object()) build_one(build, requests, replacement, index);
  return build;
}

Tb2DictionaryPlan _drop_skipped_typed_replacements(Tb2DictionaryPlan plan,
                                                   const std::vector<std::pair<Plain, std::string>>& skipped) {
  // Takes the skips of `build_typed_text_requests` and turns them into unapplied texts. Without
  // skips the plan is returned as it came.
  if (skipped.empty()) return plan;
  std::set<std::string> keys;
  auto& replacements = plan.replacements;
  for (const auto& [replacement, reason] : skipped) {
    const Plain key = _typed_replacement_key(replacement);
    // The canonical text makes keys from the three lists comparable in one set, and one skipped
    // address can then remove entries from all of them.
    keys.insert(corvane::canonical_json(key));
    const auto& changes = replacements.expected_changes;
    // The expected change holds the probe type and source that the plan reports, so it is
    // preferred; the replacement's own members are used when there is none. This search must run
    // before `expected_changes` is filtered at the end.
    const auto change =
        std::find_if(changes.begin(), changes.end(), [&](const Plain& c) { return _expected_change_key(c) == key; });
    plan.unapplied.push_back(
        Plain{{"locator", ""},
              {"kind", change != changes.end() ? change->at("probe_type") : field(replacement, "kind")},
              {"source", change != changes.end() ? change->at("source") : field(replacement, "expectedText")},
              {"reason", reason}});
  }
  // The kept entries stay where they are: the plan is filtered in place.
  auto keep = [&](Plain& list, Plain (*key_of)(const Plain&)) {
    // A value that isn't an array can't be erased from in place, so its remaining entries are
    // copied to a new array. A null list thereby becomes an empty array.
    if (!list.is_array()) {
      Plain result = Plain::array();
      for (const auto& entry : list)
        if (!keys.contains(corvane::canonical_json(key_of(entry)))) result.push_back(entry);
      list = std::move(result);
      return;
    }
    // Erasing on the underlying vector keeps the order of the remaining entries and avoids copying
    // the whole list.
    std::erase_if(list.get_ref<Plain::array_t&>(),
                  [&](const Plain& entry) { return keys.contains(corvane::canonical_json(key_of(entry))); });
  };
  // Each list has its own key function, because the same object is described with other member
  // names in each. A stamp skip is thus removed from the stamp list and from the expected changes
  // alike.
  keep(replacements.text_replacements, _typed_replacement_key);
  keep(replacements.stamp_replacements, _stamp_replacement_key);
  keep(replacements.expected_changes, _expected_change_key);
  return plan;
}

}  // namespace translation::drawing_plan
