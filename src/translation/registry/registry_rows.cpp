// The rows of a registry: locator fields, raw records, formatting entries,
// classification and dictionary coverage of one translation item each.
#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <string_view>

#include "analysis/text_rules/text_rules.hpp"
#include "corvane/errors.hpp"
#include "corvane/file_digest.hpp"
#include "corvane/json_members.hpp"
#include "corvane/services/drawing_content/drawing_content_values.hpp"
#include "corvane/text.hpp"
#include "translation/registry/internal.hpp"
#include "translation/registry/registry_scan.hpp"

namespace translation::registry {

namespace {

using corvane::object_with_room;
using corvane::services::drawing::put;

const Plain& null_value() {
  static const Plain null = nullptr;
  return null;
}

// A key of an item or else of its `font` sub-map; null when neither has it. Each map is searched once.
Plain item_or_font(const Plain& item, const char* key) {
  // The test is on the pointer and not on the value, so a false or a 0 held by the item itself is
  // returned and the font is not asked.
  if (const Plain* found = corvane::find_member(item, key)) return *found;
  if (const Plain* found = corvane::find_member(member(item, "font"), key)) return *found;
  return nullptr;
}

// The first of the keys present on the item, else `font_key` of its font.
Plain first_present(const Plain& item, std::initializer_list<const char*> keys, const char* font_key) {
  // The order of the keys decides: with "narrowing" and "ksu" both on an item, "narrowing" is
  // returned. The font is searched under `font_key` alone.
  for (const char* key : keys)
    if (const Plain* found = corvane::find_member(item, key)) return *found;
  if (const Plain* found = corvane::find_member(member(item, "font"), font_key)) return *found;
  return nullptr;
}

// Keeps a number that is 0 apart from a number that is absent: view 0 is stored as 0, a locator
// without a view as null. The view test of the assessment below relies on this.
Plain opt(const std::optional<std::int64_t>& value) { return value ? Plain(*value) : Plain(nullptr); }

// Stricter than has_value(): a reference or cell of 0 counts as not given. Views are tested with
// has_value() instead, because view 0 is accepted.
bool set(const std::optional<std::int64_t>& value) { return value && *value != 0; }

// The result points into `index`, so the caller can count down `uses` in place. It is valid only
// until the vector grows, which no longer happens once _raw_indexes has returned.
template <std::size_t N, class Record>
RawIndexes::Entry<N, Record>* find_raw(std::vector<RawIndexes::Entry<N, Record>>& index,
                                       const std::array<std::int64_t, N>& key) {
  for (auto it = index.rbegin(); it != index.rend(); ++it)  // a later record of one key wins
    if (it->key == key) return &*it;
  return nullptr;
}

// A record for a row: taken over by the last row that finds it where the index takes records, else a copy.
Plain handed(Plain& record, std::size_t& uses, bool takes) {
  // With uses at 2, the first call lowers it to 1 and copies, the second lowers it to 0 and moves
  // the record out. The test for uses > 0 comes first so that the unsigned count cannot wrap below
  // 0; a record nobody counted is copied.
  if (takes && uses > 0 && --uses == 0) return std::move(record);
  return record;
}

bool is_ascii(std::string_view text) {
  // The cast is needed where char is signed: a byte such as 0xD0 would be negative there and pass
  // the comparison as ASCII.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Several names share one number: "drawing_text" and "table" both fill `reference`, "cell" and
// "stamp" both fill `cell`. When a locator has two parts for the same field, the later one
// overwrites the earlier.
void set_locator_field(LocatorFields& fields, std::string_view name, std::int64_t number) {
  if (name == "sheet")
    fields.sheet = number;
  else if (name == "view")
    fields.view = number;
  else if (name == "drawing_text" || name == "table")
    fields.reference = number;
  else
    fields.cell = number;  // "cell:" and "stamp:"
}

// LOCATOR_PART's matches of an ASCII locator, left to right, as the expression finds them.
void ascii_locator_fields(std::string_view locator, LocatorFields& fields) {
  static constexpr std::array<std::string_view, 6> names{"sheet", "view", "drawing_text", "table", "cell", "stamp"};
  std::size_t at = locator.find('/');
  while (at != std::string_view::npos) {
    // Without a match the search resumes right after this slash, so an unknown part is passed over
    // and the next slash is still tried.
    std::size_t next = at + 1;
    const std::string_view rest = locator.substr(at + 1);
    for (const std::string_view name : names) {
      // The length must exceed the name's, or there would be no character at rest[name.size()] to
      // compare. Requiring the colon there rejects "/sheets:1", which merely begins with a known
      // name.
      if (rest.size() <= name.size() || rest.substr(0, name.size()) != name || rest[name.size()] != ':') continue;
      // Skips the slash, the name and the colon. For "/sheet:2/view:0" with `at` 0 this is 0 + 1 +
      // 5 + 1 = 7, the digit 2; `end` becomes 8, and the search from 8 finds the slash before
      // "view".
      const std::size_t first = at + 1 + name.size() + 1;
      std::size_t end = first;
      while (end < locator.size() && locator[end] >= '0' && locator[end] <= '9') ++end;
      if (end == first) break;  // the name without a number: no match here
      std::int64_t number = 0;
      const auto [stop, error] = std::from_chars(locator.data() + first, locator.data() + end, number);
      if (error == std::errc() && stop == locator.data() + end) set_locator_field(fields, name, number);
      next = end;  // beyond 64 bits: matched, but no number
      break;
    }
    at = locator.find('/', next);
  }
}

bool is_stamp(const std::string& kind) { return kind == "stamp" || kind == "stamp_cell"; }

// The strings are literals, so the pointers need no owner. The three values go into the row as
// "membership", "stable_locator_candidate" and "locator_strategy".
struct Classification {
  const char* membership;
  bool stable;
  const char* strategy;
};

// A row is a stable candidate only when each number its kind needs is there.
// "/sheet:1/view:0/table:5/cell:3" of a table cell qualifies, view 0 included; with "table:0" it
// does not. The text "not_proven" goes with kinds for which the sheet alone is tested.
Classification classify(const std::string& kind, const LocatorFields& f, const Plain& sheet) {
  // A sheet that is null or a string counts as not set, since the item's own "sheet" may be used
  // here and need not be a number.
  const bool sheet_set = sheet.is_number() ? sheet.get<double>() != 0 : false;
  if (is_stamp(kind)) return {"stamp", sheet_set && set(f.cell), "sheet_number_and_stamp_cell_id"};
  if (kind == "table_cell")
    return {"table", sheet_set && f.view.has_value() && set(f.reference) && set(f.cell),
            "view_table_shape_position_and_cell_id; Reference is session-local"};
  if (kind == "table_title") return {"table", sheet_set, "not_proven"};
  if (kind == "drawing_text")
    return {"ordinary_text", sheet_set && f.view.has_value() && set(f.reference),
            "view_object_type_position_and_text_signature; Reference is session-local"};
  return {"ordinary_text", sheet_set, "not_proven"};
}

// Where a row stands: its kind, its locator, the locator's numbers and its sheet.
struct RowPlace {
  std::string kind, locator;
  // Plain numbers, not views into `locator`, so they can still be read after the row has taken the
  // locator over.
  LocatorFields fields;
  Plain sheet;
};

// Both _count_raw_uses and _registry_row derive their keys through this function, so an item is
// counted under the same key that it is later looked up by.
RowPlace place_of(const Plain& item) {
  const Plain& kind = member(item, "kind");
  RowPlace place{kind.is_string() ? kind.get<std::string>() : "unknown", text_of(member(item, "locator")), {}, {}};
  place.fields = _locator_fields(place.locator);
  // The sheet named in the locator wins; the item's own "sheet" is used only when the locator has
  // none.
  place.sheet = place.fields.sheet ? Plain(*place.fields.sheet) : member(item, "sheet");
  return place;
}

// The keys a row of this place finds its raw record by.
struct RawKeys {
  // The order of the numbers must match the keys built in _raw_indexes: view and reference, sheet
  // and cell, and view, reference and cell.
  std::array<std::int64_t, 2> free_text, stamp_cell;
  std::array<std::int64_t, 3> table_cell;
};

RawKeys raw_keys(const RowPlace& place) {
  const LocatorFields& f = place.fields;
  // A missing number becomes 0, just as int_or reads a missing member of a record as 0, so both
  // sides of the lookup treat absence alike.
  const std::int64_t view = f.view.value_or(0), reference = f.reference.value_or(0), cell = f.cell.value_or(0);
  return {{view, reference}, {int_or(place.sheet), cell}, {view, reference, cell}};
}

// The raw record of a row (null when there is none).
Plain raw_record(const RowPlace& place, RawIndexes& raw) {
  const RawKeys keys = raw_keys(place);
  if (is_stamp(place.kind)) {
    const auto* found = find_raw(raw.stamp_cells, keys.stamp_cell);
    // Copied even when the index takes records: the stamp is indexed through const pointers, and
    // the report keeps the stamp inspection for proofs as well.
    return found ? Plain(*found->record) : Plain(nullptr);
  }
  if (place.kind == "table_cell") {
    auto* found = find_raw(raw.table_cells, keys.table_cell);
    if (!found) return nullptr;
    // The table's record is shared by all its cells and has a count of its own. With three rows on
    // one table, the first two get copies of the table record and the third takes it over, while
    // each cell is counted separately.
    RawIndexes::Table& table = *found->record.table;
    Plain record = object_with_room(2);
    put(record, "table", handed(table.record, table.uses, raw.takes));
    put(record, "cell", handed(*found->record.cell, found->uses, raw.takes));
    return record;
  }
  if (place.kind == "drawing_text") {
    auto* found = find_raw(raw.free_texts, keys.free_text);
    return found ? handed(*found->record, found->uses, raw.takes) : Plain(nullptr);
  }
  return nullptr;
}

// The text record of a row's raw record that its formatting comes from.
const Plain& formatting_source(const std::string& kind, const Plain& record) {
  // A stamp cell's record holds the lines itself; the other two kinds keep them under "text". The
  // result refers into `record`, which must stay alive and unmoved while it is read.
  if (is_stamp(kind)) return record;
  if (kind == "table_cell") return member(member(record, "cell"), "text");
  if (kind == "drawing_text") return member(record, "text");
  return null_value();
}

// The dictionary fields of a text: the cache's own when a cache serves `dictionary`, else computed.
struct RowDictionaryFields {
  // Exactly one of the two members is filled, and a non-null `kept` tells which. Holding the
  // shared pointer keeps the cached fields alive while they are copied.
  std::shared_ptr<const DictionaryFields> kept;
  DictionaryFields computed;

  RowDictionaryFields(const std::string& text, const PreparedDictionary& dictionary, DictionaryFieldsCache* cache) {
    if (cache)
      kept = cache->shared_fields(text, dictionary);
    else
      computed = dictionary_fields(text, dictionary);
  }
};

// `fresh`: the row has none of these keys yet, so they are appended without a search. Kept fields are copied
// into the row, computed ones moved.
void add_dictionary_fields(Plain& row, RowDictionaryFields&& fields, bool fresh) {
  const auto set_field = [&](std::string_view key, Plain value) {
    if (fresh)
      put(row, key, std::move(value));
    else
      slot(row, key) = std::move(value);
  };
  if (fields.kept) {
    const DictionaryFields& kept = *fields.kept;
    set_field("dictionary_normalized_key", kept.normalized_key);
    set_field("dictionary_translation", kept.translation);
    set_field("dictionary_match_complete", kept.complete);
    set_field("dictionary_untranslated_parts", kept.untranslated_parts);
    return;
  }
  DictionaryFields& computed = fields.computed;
  set_field("dictionary_normalized_key", std::move(computed.normalized_key));
  set_field("dictionary_translation", std::move(computed.translation));
  set_field("dictionary_match_complete", computed.complete);
  set_field("dictionary_untranslated_parts", std::move(computed.untranslated_parts));
}

bool analysis_included(const std::string& kind, const std::string& text, bool linked, const std::string& locator,
                       bool russian) {
  // The skip rules are asked only for Russian text; for anything else the answer is false at once.
  return russian && !analysis::should_skip_text_item(kind, text, linked, locator);
}

// Only emptiness counts for strings, so "0" and "false" are true. Null, 0, the empty string, an
// empty array and an empty object are false.
bool truthy(const Plain& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get<std::string>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

}  // namespace

const Plain& member(const Plain& map, const char* key) { return corvane::member_or_null(map, key); }

const Plain& required(const Plain& map, std::string_view key) {
  if (const Plain* found = corvane::find_member(map, key)) return *found;
  // Reached only when the search found nothing; at() is called for the exception it throws.
  return map.at(std::string(key));
}

// An ordered_json object keeps its members in a vector, so adding a missing key can move the
// others. References taken earlier into the same map must not be used after a call that adds one.
Plain& slot(Plain& map, std::string_view key) {
  if (Plain* found = corvane::find_member(map, key)) return *found;
  return map[std::string(key)];
}

// A fraction is cut toward zero, so 2.9 gives 2. Booleans and numeric strings are no JSON numbers
// and give `fallback`.
std::int64_t int_or(const Plain& value, std::int64_t fallback) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  return fallback;
}

std::string text_of(const Plain& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

std::string failure_text(const std::exception_ptr& error) {
  std::string message;
  // The exception is thrown again only to reach its message. Something not derived from
  // std::exception has none, so the result then ends after the colon and space.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "";
  }
  return corvane::error_type_name(error) + ": " + message;
}

bool has_cyrillic(std::string_view text) {
  if (is_ascii(text)) return false;  // most texts of a drawing's layout: no conversion, no match
  // Compiled on the first text that is not ASCII and kept for later calls.
  static const auto pattern = corvane::text::unicode_regex(CYRILLIC);
  return pattern.match(corvane::text::to_qstring(text)).hasMatch();
}

std::string normalize_source(std::string_view text) { return normalized_phrase(text); }

std::string _sha256(const std::filesystem::path& path) { return corvane::file_sha256(path); }

// Two routes to the same numbers: a plain scan for ASCII locators and the regular expression for
// the rest. A change to the accepted part names must be made in both.
LocatorFields _locator_fields(std::string_view locator) {
  LocatorFields fields;
  if (is_ascii(locator)) {  // every locator the extraction makes: read without a regular expression
    ascii_locator_fields(locator, fields);
    return fields;
  }
  static const auto pattern = corvane::text::unicode_regex(LOCATOR_PART);
  auto matches = pattern.globalMatch(corvane::text::to_qstring(locator));
  while (matches.hasNext()) {
    auto match = matches.next();
    const std::string name = match.captured(1).toStdString();
    const std::string digits = match.captured(2).toStdString();
    std::int64_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) continue;  // beyond 64 bits: no number
    set_locator_field(fields, name, number);
  }
  return fields;
}

Plain _text_formatting(const Plain& record) {
  Plain entries = Plain::array();
  const Plain& lines = member(record, "lines");
  if (!lines.is_array()) return entries;
  for (std::size_t li = 0; li < lines.size(); ++li) {
    const Plain& line = lines.at(li);
    if (!line.is_object()) continue;
    const Plain& items = member(line, "items");
    if (!items.is_array() || items.empty()) {
      Plain entry = object_with_room(3);
      put(entry, "line_index", li);
      put(entry, "line_style", member(line, "style"));
      put(entry, "value", text_of(member(line, "value")));
      entries.push_back(std::move(entry));
      continue;
    }
    for (std::size_t ii = 0; ii < items.size(); ++ii) {
      const Plain& item = items.at(ii);
      if (!item.is_object()) continue;
      Plain entry = object_with_room(14);
      put(entry, "line_index", li);
      put(entry, "item_index", ii);
      put(entry, "line_style", member(line, "style"));
      put(entry, "value", text_of(member(item, "value")));
      put(entry, "item_type", member(item, "item_type"));
      put(entry, "font_name", item_or_font(item, "font_name"));
      put(entry, "height", item_or_font(item, "height"));
      put(entry, "narrowing", first_present(item, {"narrowing", "ksu"}, "ksu"));
      put(entry, "color", item_or_font(item, "color"));
      put(entry, "bit_vector", first_present(item, {"bit_vector", "bitVector"}, "bit_vector"));
      put(entry, "italic", item_or_font(item, "italic"));
      put(entry, "bold", item_or_font(item, "bold"));
      put(entry, "underline", item_or_font(item, "underline"));
      put(entry, "hypertext", member(item, "hypertext"));
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

// The indexes point into `texts`, `tables` and `stamp`, so these must neither be moved nor changed
// in size until the last row is built. With `takes`, table members other than "cells" are moved
// out here already, and the rows later empty the records they use.
RawIndexes _raw_indexes(Plain& texts, Plain& tables, const Plain& stamp, bool takes) {
  RawIndexes raw;
  raw.takes = takes;
  Plain* free_texts = corvane::find_member(texts, "free_texts");
  if (free_texts && free_texts->is_array())
    for (auto& record : *free_texts)
      if (record.is_object())
        raw.free_texts.push_back(
            {{int_or(member(record, "view_number")), int_or(member(record, "reference"))}, &record});
  Plain* table_list = corvane::find_member(tables, "tables");
  if (table_list && table_list->is_array())
    for (auto& table : *table_list) {
      if (!table.is_object()) continue;
      Plain* cells = corvane::find_member(table, "cells");
      if (!cells || !cells->is_array()) continue;
      // Read before the loop below, which may move these very members out of the table.
      const std::int64_t view = int_or(member(table, "view_number")), reference = int_or(member(table, "reference"));
      // One record for all cells of the table, owned jointly by their entries. Its uses start at 0
      // and are raised by _count_raw_uses.
      auto without_cells = std::make_shared<RawIndexes::Table>(RawIndexes::Table{object_with_room(table.size()), 0});
      // The cells stay where they are: their index points into them.
      for (auto it = table.begin(); it != table.end(); ++it)
        if (it.key() != "cells") put(without_cells->record, it.key(), takes ? std::move(it.value()) : it.value());
      for (auto& cell : *cells)
        if (cell.is_object())
          raw.table_cells.push_back({{view, reference, int_or(member(cell, "cell_id"))}, {without_cells, &cell}});
    }
  const Plain& sheets = member(stamp, "sheets");
  if (sheets.is_array())
    for (const auto& sheet : sheets) {
      if (!sheet.is_object()) continue;
      const Plain& cells = member(sheet, "cells");
      if (!cells.is_array()) continue;
      // The inspection counts sheets from 0 and the rows from 1, hence the added 1: sheet_index 0
      // with cell_id 2 is stored under 1 and 2, which a stamp row of "/sheet:1/stamp:2" finds.
      for (const auto& cell : cells)
        if (cell.is_object())
          raw.stamp_cells.push_back(
              {{int_or(member(sheet, "sheet_index")) + 1, int_or(member(cell, "cell_id"))}, &cell});
    }
  return raw;
}

// Consumes the item: its raw text, link source and segments move into the row. For an index that
// takes records, _count_raw_uses must have seen all items before the first call, or `handed` would
// only make copies.
Plain _registry_row(Plain&& item, RawIndexes& raw, const PreparedDictionary& dictionary, DictionaryFieldsCache* cache,
                    ScanKeeps keeps) {
  RowPlace place = place_of(item);
  std::string& kind = place.kind;
  std::string& locator = place.locator;
  const LocatorFields& fields = place.fields;
  std::string text = analysis::language_text_for_item(item);
  Plain record = raw_record(place, raw);
  // Must run before `record` is moved into "kompas_raw", because the formatting source refers into
  // it.
  Plain formatting = _text_formatting(formatting_source(kind, record));
  const Classification c = classify(kind, fields, place.sheet);

  // Everything read of the kind, locator and text comes first: the row then takes them over. A proof row has
  // no language or dictionary fields, which nothing of a proof reads.
  const bool language = keeps == ScanKeeps::registry;
  const bool russian = language && has_cyrillic(text);
  const bool linked = truthy(member(item, "linked_to_model"));
  const bool included = language && analysis_included(kind, text, linked, locator, russian);
  std::optional<RowDictionaryFields> dictionary_fields_of_text;
  if (language) dictionary_fields_of_text.emplace(text, dictionary, cache);

  // A registry row gets 24 members here, and "direct_com" makes 25. A proof row lacks the two
  // language and four dictionary members, which leaves 18 and the one added later, 19.
  Plain row = object_with_room(language ? 25 : 19);  // the direct read adds "direct_com"
  put(row, "kind", std::move(kind));
  put(row, "sheet", std::move(place.sheet));
  put(row, "view", opt(fields.view));
  put(row, "locator", std::move(locator));
  put(row, "reference", opt(fields.reference));
  put(row, "cell_id", opt(fields.cell));
  put(row, "text", std::move(text));
  const Plain& raw_text = member(item, "text");
  // The string can be taken over because the language text was derived from the item further up. A
  // raw text that is no string is stored as text: 7 becomes "7", null becomes empty.
  put(row, "kompas_raw_text", raw_text.is_string() ? std::move(slot(item, "text")) : Plain(text_of(raw_text)));
  if (language) {
    put(row, "has_russian", russian);
    put(row, "analysis_included", included);
  }
  put(row, "writable", truthy(member(item, "writable")));
  put(row, "linked_to_model", linked);
  // What the row keeps of the item is taken over, not copied: the item is read no more.
  put(row, "link_source", item.contains("link_source") ? std::move(slot(item, "link_source")) : Plain());
  // Null or missing segments become an empty array, so a row never holds null here.
  put(row, "segments", member(item, "segments").is_null() ? Plain::array() : std::move(slot(item, "segments")));
  put(row, "formatting", std::move(formatting));
  put(row, "membership", c.membership);
  put(row, "stable_locator_candidate", c.stable);
  put(row, "locator_strategy", c.strategy);
  put(row, "safe_write_status", "unproven");
  if (dictionary_fields_of_text) add_dictionary_fields(row, std::move(*dictionary_fields_of_text), true);
  put(row, "kompas_raw", std::move(record));
  return row;
}

// Renews only what depends on the text: the Russian flag, the inclusion flag and the dictionary
// fields. "linked_to_model" must be a boolean, as _registry_row stores it, because get<bool>()
// throws on another type.
void _recount_row(Plain& row, const PreparedDictionary& dictionary, DictionaryFieldsCache* fields) {
  const std::string text = text_of(slot(row, "text"));
  const bool russian = has_cyrillic(text);
  slot(row, "has_russian") = russian;
  slot(row, "analysis_included") =
      analysis_included(text_of(slot(row, "kind")), text, slot(row, "linked_to_model").get<bool>(),
                        text_of(slot(row, "locator")), russian);
  add_dictionary_fields(row, RowDictionaryFields(text, dictionary, fields), false);
}

Plain _category_assessment(const Plain& categories, const Plain& rows) {
  Plain out = Plain::array();
  if (!categories.is_array()) return out;
  for (const auto& category_value : categories) {
    const std::string category = text_of(category_value);
    // The default matches no row, so an unknown category still gets its entry, with empty locator
    // lists and the general note.
    std::function<bool(const Plain&)> affected = [](const Plain&) { return false; };
    const char* note = "Категория возвращена API без специальной классификации диагностики.";
    if (category == "model_property_link_source_resolution") {
      affected = [](const Plain& row) { return required(row, "linked_to_model").get<bool>(); };
      note = "Связанные сегменты; запись блокируется до сохранения связи с моделью.";
    } else if (category == "multi_sheet_view_mapping") {
      affected = [](const Plain& row) {
        return text_of(required(row, "locator")).find("/sheet:0/") != std::string::npos;
      };
      note =
          "Для перечисленных объектов КОМПАС не дал однозначно связать глобальный габарит объекта с рабочей "
          "областью листа.";
    } else if (category == "sheet_layout_text") {
      // A row without a view holds null, which does not equal 0, so only texts whose locator names
      // view 0 are matched.
      affected = [](const Plain& row) { return required(row, "kind") == "drawing_text" && required(row, "view") == 0; };
      note =
          "Два обычных текста находятся в системном виде 0; агрегатор не различает пользовательский текст и текст "
          "оформления листа.";
    }
    Plain locators = Plain::array(), russian = Plain::array();
    for (const auto& row : rows) {
      if (!affected(row)) continue;
      locators.push_back(required(row, "locator"));
      // The Russian locators are a subset of the affected ones. The flag is read from the row, so
      // the rows must be counted before this runs.
      if (required(row, "has_russian").get<bool>()) russian.push_back(required(row, "locator"));
    }
    out.push_back(
        Plain{{"category", category}, {"affected_locators", locators}, {"russian_locators", russian}, {"note", note}});
  }
  return out;
}

// With an empty list of texts no row counts as already done, so each one is counted again.
void _recount_report(Plain& report, const PreparedDictionary& dictionary) { _recount_report(report, dictionary, {}); }

void _recount_report(Plain& report, const PreparedDictionary& dictionary, const std::vector<std::string>& texts,
                     DictionaryFieldsCache* fields) {
  // This reference is used down to the last statement. It stays valid when the report already has
  // the keys assigned below, since adding one could move the members; scan_resolved_file puts them
  // in beforehand.
  Plain& rows = report["registry"];
  std::int64_t russian = 0, included = 0;
  Plain russian_kinds = Plain::object();
  std::size_t index = 0;
  for (auto& row : rows) {
    // Compared by position: if the texts were "A" and "B" and the second row now reads "C", only
    // that row is counted again. Rows past the end of `texts` are counted again too.
    const bool counted = index < texts.size() && slot(row, "text").is_string() &&
                         slot(row, "text").get_ref<const std::string&>() == texts[index];
    ++index;
    if (!counted) _recount_row(row, dictionary, fields);
    // Read after the possible recount, so the totals reflect the final text of the row. The first
    // row of a kind finds no count, reads it as 0 and stores 1.
    if (slot(row, "has_russian").get<bool>()) {
      ++russian;
      const std::string kind = text_of(slot(row, "kind"));
      russian_kinds[kind] = int_or(member(russian_kinds, kind.c_str())) + 1;
    }
    if (slot(row, "analysis_included").get<bool>()) ++included;
  }
  report["russian_item_count"] = russian;
  report["analyzer_russian_item_count"] = included;
  report["russian_kind_counts"] = std::move(russian_kinds);
  report["category_assessment"] = _category_assessment(report["unsupported_categories"], rows);
}

// Must mirror the lookups of raw_record and cover every item that will become a row. A count too
// low would move a record out while a later row still needs it; a count too high only costs a
// copy. Stamp rows are left out because they always copy.
void _count_raw_uses(const Plain& items, RawIndexes& raw) {
  if (!items.is_array()) return;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const RowPlace place = place_of(item);
    const RawKeys keys = raw_keys(place);
    if (place.kind == "table_cell") {
      if (auto* found = find_raw(raw.table_cells, keys.table_cell)) {
        ++found->uses;
        // Counted once for each row on the table, not once for each distinct cell, because every
        // such row asks for the table record.
        ++found->record.table->uses;
      }
    } else if (place.kind == "drawing_text") {
      if (auto* found = find_raw(raw.free_texts, keys.free_text)) ++found->uses;
    }
  }
}

// Remembers the texts the rows were counted with, so that _recount_report can tell which ones
// changed. It stops at the first text that is no string instead of skipping it, which keeps
// positions aligned: "A", 5, "B" gives only "A", and the last two rows are counted again.
std::vector<std::string> _row_texts(const Plain& rows) {
  std::vector<std::string> texts;
  if (!rows.is_array()) return texts;
  texts.reserve(rows.size());
  for (const auto& row : rows) {
    const Plain& text = member(row, "text");
    // A row whose text is no string is always counted again.
    if (!text.is_string()) return texts;
    texts.push_back(text.get<std::string>());
  }
  return texts;
}

}  // namespace translation::registry
