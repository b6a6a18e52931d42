// Structured text snapshots of KOMPAS texts, their projections and the
// stable text locator.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/canonical_json.hpp"
#include "corvane/errors.hpp"
#include "corvane/services/drawing_content/drawing_text_record.hpp"
#include "corvane/services/drawing_text/internal.hpp"

namespace corvane::services::drawing_text {

using ::com::Dispatch;
using ::com::Variant;

namespace {

// Items of this type have their reference parameters read by item_snapshot, and they set
// contains_hypertext instead of contains_special_items.
constexpr std::int64_t HYPERTEXT = drawing::HYPERTEXT_ITEM_TYPE;
using drawing::object_with_room;
using drawing::put;  // members added in order, without operator[]'s search of the ones before

// Has the same nine keys as a text that was read, so callers can use one set of keys for both; a
// non-null error tells them apart. The empty lines array also satisfies is_read_form, so a failed
// read takes the direct comparison and hashing routes like any other snapshot.
Json unresolved_snapshot(Json error) {
  return Json{{"source_interface", "unresolved"},
              {"style", nullptr},
              {"rendered_text", ""},
              {"line_count", 0},
              {"lines", Json::array()},
              {"contains_hypertext", false},
              {"contains_special_items", false},
              {"contains_nested_data", false},
              {"error", std::move(error)}};
}

// What a text-like object answers: an IText's lines or an ITextLine's items,
// read once and handed on, so that the collection is not asked again.
struct TextProbe {
  // Says which member answered, and so how collection is to be read; with none, collection holds
  // nothing of use.
  enum class Kind { none, text, line } kind = Kind::none;
  Variant collection;
};

// The kind is decided by which member can be read without an exception, not by what it returns.
// TextLines is asked first, so an object that answers both counts as a text, and one whose
// collection turns out empty is still a text with no lines.
TextProbe probe_text(const Dispatch& object) {
  if (!object) return {};
  try {
    return {TextProbe::Kind::text, object.get("TextLines")};
  } catch (const std::exception&) {
    // not an IText: tried as a line next
  }
  try {
    return {TextProbe::Kind::line, object.get("TextItems")};
  } catch (const std::exception&) {
    return {};  // neither: the caller names it
  }
}

// Declared early because the reading is mutually recursive: a text reads its lines, a line reads
// its attached data, and that data may itself be a text.
Json probed_text_snapshot(const Dispatch& raw_text, const TextProbe& probe, int depth, LiveItems* live);

// A failed cast leaves an object holding just error in place of the font, so the rest of the item
// is still read. On success there is no error key at all, unlike in hypertext_snapshot, which
// writes a null one.
Json font_snapshot(const Dispatch& item) {
  try {
    auto font = cast(item, "ITextFont");
    Json out = object_with_room(8);
    put(out, "font_name", safe_str(font, "FontName"));
    put(out, "height", safe_float(font, "Height"));
    put(out, "width_factor", safe_float(font, "WidthFactor"));
    put(out, "color", safe_int(font, "Color"));
    put(out, "bold", safe_bool(font, "Bold"));
    put(out, "italic", safe_bool(font, "Italic"));
    put(out, "underline", safe_bool(font, "Underline"));
    put(out, "text_line_step", safe_float(font, "TextLineStep"));
    return out;
  } catch (const std::exception& error) {
    return Json{{"error", error_payload(error)}};
  }
}

// Null stands both for a LinkObject that could not be read and for one that is empty. The id and
// reference serve durable_text_snapshot, which drops the reference once an id is there; the type
// helps is_linked_leader_link recognise its case.
Json link_snapshot(const Dispatch& param) {
  Dispatch linked;
  try {
    linked = object_of(param.get("LinkObject"));
  } catch (const std::exception&) {
    return nullptr;  // a missing LinkObject is no link
  }
  if (!linked) return nullptr;
  Json out = object_with_room(3);
  put(out, "id", object_id(linked));
  put(out, "reference", safe_int(linked, "Reference"));
  put(out, "type", safe_int(linked, "Type"));
  return out;
}

// A failure is kept inside this value: hypertext_type and link become null and error is filled,
// while the item around it stays readable. With its type and link null, such a value cannot pass
// is_linked_leader_link, so projections keep it whole.
Json hypertext_snapshot(const Dispatch& item) {
  try {
    auto param = cast(item, "IHypertextReferenceParam");
    Json out = object_with_room(8);
    put(out, "hypertext_type", safe_int(param, "HypertextType"));
    put(out, "text_line_index", safe_int(param, "TextLineIndex"));
    // Read as a real, and is_linked_leader_link accordingly compares it as a double with 0.0.
    put(out, "property_id", safe_float(param, "PropertyId"));
    put(out, "precision", safe_int(param, "Precission"));
    put(out, "brackets", safe_bool(param, "Brackets"));
    put(out, "link", link_snapshot(param));
    put(out, "mutation_supported", false);
    put(out, "error", nullptr);
    return out;
  } catch (const std::exception& error) {
    return Json{
        {"hypertext_type", nullptr}, {"link", nullptr}, {"mutation_supported", false}, {"error", error_payload(error)}};
  }
}

Json item_snapshot(const Dispatch& item, std::int64_t index) {
  auto type = safe_int(item, "ItemType");
  const auto& names = drawing::text_item_type_names();
  Json name = "unrecognized";
  // The type can come back as something other than an integer; the lookup is then skipped, the
  // name stays "unrecognized", and neither comparison with an item type below holds.
  if (type.is_number_integer()) {
    auto found = names.find(type.get<std::int64_t>());
    if (found != names.end()) name = found->second;
  }
  // Both flags are worked out before type is moved into the object; after the move it no longer
  // holds the value.
  const bool hypertext = type == HYPERTEXT, literal = type == PLAIN_TEXT_ITEM_TYPE;
  Json out = object_with_room(11);
  put(out, "item_index", index);
  put(out, "item_type", std::move(type));
  put(out, "item_type_name", std::move(name));
  put(out, "text", safe_str(item, "Str"));
  put(out, "number", safe_int(item, "Number"));
  put(out, "new_line", safe_bool(item, "NewLine"));
  put(out, "size_factor", safe_float(item, "SizeFactor"));
  put(out, "symbol_font_name", safe_str(item, "SymbolFontName"));
  put(out, "font", font_snapshot(item));
  // The reference parameters are asked for on hypertext items alone; every other item has the key
  // with a null value, so the set of keys does not depend on the type.
  put(out, "hypertext", hypertext ? hypertext_snapshot(item) : Json(nullptr));
  put(out, "mutable_literal", literal);
  return out;
}

// Returns the tab stops and an error side by side, so a failure does not lose what was read. If
// the third entry throws, the array holds the first two and the second value tells why; if the
// collection itself fails, the array is empty.
std::pair<Json, Json> tabulators_snapshot(const Dispatch& line) {
  Json tabulators = Json::array();
  try {
    auto items = collection_items(line.get("Tabulators"), "Item");
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto tab = object_of(items[i]);
      Json entry = object_with_room(4);
      put(entry, "index", i);
      put(entry, "position", safe_int(tab, "Position"));
      put(entry, "align", safe_int(tab, "Align"));
      put(entry, "filling", safe_int(tab, "Filling"));
      tabulators.push_back(std::move(entry));
    }
  } catch (const std::exception& error) {
    return {std::move(tabulators), error_payload(error)};
  }
  return {std::move(tabulators), nullptr};
}

// Looks the cell up by id again and has its own catch, so that a cell without a readable format
// still keeps its text and position. The result then has available false, the counterpart of the
// true that cell_format_snapshot writes.
Json nested_cell_format(const Dispatch& table, std::int64_t id) {
  try {
    auto cell = object_of(table.call("CellById", {Variant::i4(static_cast<std::int32_t>(id))}));
    return cell_format_snapshot(cast(cell, "ICellFormat"));
  } catch (const std::exception& error) {
    return Json{{"available", false}, {"error", error_payload(error)}};
  }
}

// Walks cells by id from 1, not by row and column: 3 rows and 4 columns give ids 1 to 12. The walk
// ends at MAX_NESTED_CELLS, and truncated then says that cells were left out. Cells fail one at a
// time, each leaving an entry with its id and error.
Json nested_table_snapshot(const Dispatch& table, int depth) {
  auto rows = safe_int(table, "RowsCount");
  auto columns = safe_int(table, "ColumnsCount");
  // A count that is not an integer becomes 0, which yields a table with no cells, and the 0 is
  // also what rows or columns reports.
  std::int64_t r = rows.is_number_integer() ? rows.get<std::int64_t>() : 0;
  std::int64_t c = columns.is_number_integer() ? columns.get<std::int64_t>() : 0;
  // A negative product is raised to 0, so the loop does not run and truncated stays false.
  std::int64_t total = std::max<std::int64_t>(0, r * c);
  Json cells = Json::array();
  for (std::int64_t id = 1; id <= std::min(total, MAX_NESTED_CELLS); ++id) {
    try {
      auto cell = object_of(table.call("CellById", {Variant::i4(static_cast<std::int32_t>(id))}));
      // Thrown to reach the catch below, so an empty cell object is recorded as an error entry for
      // this id instead of ending the walk.
      if (!cell) throw RuntimeError("CellById(" + std::to_string(id) + ") вернул null");
      auto cell_id = safe_int(cell, "CellID");
      // A cell that reports no usable id, or 0, is recorded under the id it was asked for by.
      if (!cell_id.is_number_integer() || cell_id == 0) cell_id = id;
      cells.push_back(Json{{"cell_id", cell_id},
                           {"row", safe_int(cell, "Row")},
                           {"column", safe_int(cell, "Column")},
                           {"text", text_snapshot(object_of(cell.get("Text")), depth)},
                           {"format", nested_cell_format(table, id)}});
    } catch (const std::exception& error) {
      cells.push_back(Json{{"cell_id", id}, {"error", error_payload(error)}});
    }
  }
  return Json{{"kind", "table"},
              {"rows", r},
              {"columns", c},
              {"cells", std::move(cells)},
              {"truncated", total > MAX_NESTED_CELLS},
              {"mutation_supported", false}};
}

// Tells what is attached to a line: null for nothing, otherwise an object whose kind is text,
// table, unsupported or unavailable. Text is tried before table, so data that answers TextLines or
// TextItems is read as text even if it also has rows.
Json line_data_snapshot(const Dispatch& line, int depth) {
  // From depth 2 on the data is not asked for and reads as null. A text attached directly to a
  // line of another is read one level deeper, so starting at 0 the texts at depths 0 and 1 have
  // their line data read and the one at depth 2 does not.
  if (depth >= 2) return nullptr;
  Dispatch data;
  try {
    data = object_of(line.get("TextLineData"));
  } catch (const std::exception& error) {
    // A failed read is not null, unlike a line without data, so contains_nested_data becomes true
    // for it.
    return Json{{"kind", "unavailable"}, {"error", error_payload(error)}, {"mutation_supported", false}};
  }
  if (!data) return nullptr;
  // The probe is handed on so the collection is not read twice. No live map is passed: its keys
  // are a line and an item index, so item (0, 0) of the attached text would replace item (0, 0) of
  // the outer one.
  if (auto probe = probe_text(data); probe.kind != TextProbe::Kind::none)
    return Json{{"kind", "text"}, {"value", probed_text_snapshot(data, probe, depth + 1, nullptr)}};
  // CellById takes an argument, so it is accepted either as a method or as a plain member.
  if (has_member(data, "RowsCount") && (data.is_method("CellById") || has_member(data, "CellById")))
    return nested_table_snapshot(data, depth);
  return Json{{"kind", "unsupported"},
              {"type", safe_int(data, "Type")},
              {"reference", safe_int(data, "Reference")},
              {"mutation_supported", false}};
}

// `items_value`, when given, is the line's TextItems read already; `live`, when
// given, gains the line's live items with the type and text read here.
Json line_snapshot(const Dispatch& line, std::int64_t index, int depth, const Variant* items_value, LiveItems* live) {
  // The room matches the 22 members put below, five of them from the reals table; a new key means
  // a new count. The order of the put calls is the order of members in the result, which
  // members_equal profits from when two snapshots are compared.
  Json out = object_with_room(22);
  put(out, "line_index", index);
  put(out, "text", safe_str(line, "Str"));
  put(out, "style", safe_int(line, "Style"));
  put(out, "text_line_type", safe_int(line, "TextLineType"));
  put(out, "numbering", safe_int(line, "Numbering"));
  put(out, "align", safe_int(line, "Align"));
  put(out, "level", safe_int(line, "Level"));
  static constexpr std::pair<const char*, const char*> reals[] = {{"step", "Step"},
                                                                  {"step_before_paragraph", "StepBeforeParagraph"},
                                                                  {"step_after_paragraph", "StepAfterParagraph"},
                                                                  {"left_edge", "LeftEdge"},
                                                                  {"right_edge", "RightEdge"}};
  for (const auto& [key, member] : reals) put(out, key, safe_float(line, member));
  put(out, "indented_line", safe_float(line, "IndentedLine"));
  put(out, "new_page", safe_bool(line, "NewPage"));
  put(out, "new_section", safe_bool(line, "NewSection"));
  put(out, "block_index", safe_int(line, "BlockIndex"));
  put(out, "section_block_index", safe_int(line, "SectionBlockIndex"));
  auto [tabulators, tabulators_error] = tabulators_snapshot(line);
  put(out, "tabulators", std::move(tabulators));
  put(out, "tabulators_error", std::move(tabulators_error));
  Json items = Json::array();
  // For an ITextLine taken as a text these are the items the probe has already fetched; for other
  // lines items_value is null and the line is asked.
  auto raw_items = text_items(line, items_value);
  items.get_ref<Json::array_t&>().reserve(raw_items.size());
  for (std::size_t i = 0; i < raw_items.size(); ++i) {
    auto item = item_snapshot(raw_items[i], i);
    // Must come before item is moved into the array, since type and text are taken from it. The
    // key is the line's index and the item's position, both from 0, the same pair that
    // item_text_map builds from a finished snapshot.
    if (live) {
      const auto& text = item["text"];
      live->insert_or_assign(ItemKey{index, static_cast<std::int64_t>(i)},
                             LiveItem{raw_items[i], item["item_type"], text.get<std::string>()});
    }
    items.push_back(std::move(item));
  }
  put(out, "item_count", items.size());
  put(out, "items", std::move(items));
  // Read after the line's own items. The value is null both when nothing is attached and when the
  // depth limit is reached.
  put(out, "text_line_data", line_data_snapshot(line, depth));
  return out;
}

}  // namespace

// Read for every table cell in every walk: built with its room, member by member.
Json cell_format_snapshot(const Dispatch& format) {
  // available is written as true without a test: the caller must already hold the format object.
  // nested_cell_format writes the false variant when its cast fails.
  Json out = object_with_room(12);
  put(out, "available", true);
  put(out, "text_style", safe_int(format, "TextStyle"));
  put(out, "read_only", safe_bool(format, "ReadOnly"));
  put(out, "one_line", safe_bool(format, "OneLine"));
  put(out, "left_edge", safe_float(format, "LeftEdge"));
  put(out, "right_edge", safe_float(format, "RightEdge"));
  put(out, "space_before", safe_float(format, "SpaceBefore"));
  put(out, "space_after", safe_float(format, "SpaceAfter"));
  put(out, "width", safe_float(format, "Width"));
  put(out, "height", safe_float(format, "Height"));
  put(out, "horizontal_format", safe_int(format, "HFormat"));
  put(out, "vertical_format", safe_bool(format, "VFormat"));
  return out;
}

namespace {

// Turns a probed object into a snapshot and catches every standard exception, so a failure gives
// the unresolved form and the half-built result is dropped. Entries already added to live are not
// taken back, so error has to be looked at before live is relied on.
Json probed_text_snapshot(const Dispatch& raw_text, const TextProbe& probe, int depth, LiveItems* live) {
  try {
    if (!raw_text) throw RuntimeError("Object is neither IText nor ITextLine");
    std::vector<Dispatch> lines;
    const Variant* first_items = nullptr;  // the line's items, when the text is the line itself
    Json out = object_with_room(9);        // the lines are not copied when the last keys come
    // The lines come from the collection the probe holds, while style and text are read from the
    // object cast to IText where that is possible.
    if (probe.kind == TextProbe::Kind::text) {
      auto text = cast_if_possible(raw_text, "IText");
      lines = text_lines(text, &probe.collection);
      put(out, "source_interface", "IText");
      put(out, "style", safe_int(text, "Style"));
      put(out, "rendered_text", safe_str(text, "Str"));
    } else if (probe.kind == TextProbe::Kind::line) {
      // A lone line is presented as a text of one line with index 0, so later code needs no
      // separate case for it. Style is null because the text has none of its own; the line's style
      // is in its entry in lines.
      lines = {raw_text};
      first_items = &probe.collection;
      put(out, "source_interface", "ITextLine");
      put(out, "style", nullptr);
      put(out, "rendered_text", "");  // the line's own text, read once with the line below
    } else {
      return unresolved_snapshot(Json{{"type", "TypeError"}, {"message", "Object is neither IText nor ITextLine"}});
    }
    Json snapshots = Json::array();
    snapshots.get_ref<Json::array_t&>().reserve(lines.size());
    // Summaries gathered over all lines of this text. Items inside attached data do not count
    // towards the first two; they are found through the nested value.
    bool hypertext = false, special = false, nested = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto line = line_snapshot(lines[i], static_cast<std::int64_t>(i), depth, i == 0 ? first_items : nullptr, live);
      for (const auto& item : line["items"]) {
        // Whatever is neither hypertext nor plain text is special, including an item whose type
        // could not be read as an integer. A text of one plain and one hypertext item gives
        // hypertext true and special false.
        if (item.at("item_type") == HYPERTEXT)
          hypertext = true;
        else if (item.at("item_type") != PLAIN_TEXT_ITEM_TYPE)
          special = true;
      }
      // Any value but null counts, so data that is unsupported or could not be read also marks the
      // text as having nested data.
      if (!line["text_line_data"].is_null()) nested = true;
      snapshots.push_back(std::move(line));
    }
    // Replaces the empty placeholder put earlier, so the key keeps its position. It has to run
    // before snapshots is moved into the result.
    if (first_items && !snapshots.empty()) out["rendered_text"] = snapshots[0]["text"];
    put(out, "line_count", snapshots.size());
    put(out, "lines", std::move(snapshots));
    put(out, "contains_hypertext", hypertext);
    put(out, "contains_special_items", special);
    put(out, "contains_nested_data", nested);
    put(out, "error", nullptr);
    return out;
  } catch (const std::exception& error) {
    return unresolved_snapshot(error_payload(error));
  }
}

}  // namespace

// Clears live before anything is read, so that an object which turns out to be no text leaves it
// empty rather than holding the items of an earlier call.
Json text_snapshot(const Dispatch& raw_text, int depth, LiveItems* live) {
  if (live) live->clear();
  return probed_text_snapshot(raw_text, probe_text(raw_text), depth, live);
}

std::string item_key_text(const ItemKey& key) {
  std::string out = "(";
  out += std::to_string(key.first);
  out += ", ";
  out += std::to_string(key.second);
  out += ')';
  return out;
}

// ---- pure projections ------------------------------------------------------------

namespace {

// Recognises the one kind of hypertext whose precision the format-only projection ignores. All
// conditions must hold: type 0, a numeric property id equal to zero (integer 0 and real 0.0 both
// pass), and a link object of LINKED_LEADER_LINK_TYPE. Anything else, including null or an object
// with keys missing, gives false without throwing, because the object and presence checks come
// first.
bool is_linked_leader_link(const Json& hypertext) {
  if (!hypertext.is_object()) return false;
  const auto& link = hypertext.value("link", Json());
  return hypertext.value("hypertext_type", Json()) == 0 && hypertext.contains("property_id") &&
         hypertext.at("property_id").is_number() && hypertext.at("property_id").get<double>() == 0.0 &&
         link.is_object() && link.value("type", Json()) == LINKED_LEADER_LINK_TYPE;
}

// Applies change to every item of a copy and leaves the input alone. Without a lines array the
// copy comes back unchanged, and lines without items are passed over.
template <class ItemChange>
Json map_items(const Json& snapshot, ItemChange change) {
  Json copy = snapshot;
  if (!copy.contains("lines") || !copy["lines"].is_array()) return copy;
  for (auto& line : copy["lines"]) {
    if (!line.contains("items")) continue;
    for (auto& item : line["items"]) change(item);
  }
  return copy;
}

// Whether a snapshot has the shape whose projection `format_only_of_read_form` builds.
bool is_read_form(const Json& snapshot) {
  // The direct routes take arrays and objects by reference and walk them without further checks,
  // so they rely on this test having passed. A line may lack items altogether, but if the key is
  // there it must be an array of objects. An empty lines array passes.
  if (!snapshot.is_object()) return false;
  const auto lines = snapshot.find("lines");
  if (lines == snapshot.end() || !lines->is_array()) return false;
  for (const auto& line : *lines) {
    if (!line.is_object()) return false;
    const auto items = line.find("items");
    if (items == line.end()) continue;
    if (!items->is_array()) return false;
    for (const auto& item : *items)
      if (!item.is_object()) return false;
  }
  return true;
}

// The format-only projection of a snapshot in the form text_snapshot reads, built by copying only what it keeps;
// nullopt for any other shape, which the generic projection below handles.
std::optional<Json> format_only_of_read_form(const Json& snapshot) {
  // What is dropped here (rendered_text, each line's text, each item's text, a linked leader's
  // precision) is dropped in the same way by format_only_snapshot's generic route, by
  // format_only_equal and by narrowing. A change to one has to be made in all, or equality and
  // hashes stop agreeing.
  if (!is_read_form(snapshot)) return std::nullopt;
  // Copies in the original order and leaves the source untouched.
  const auto without = [](const Json& object, std::string_view key) {
    Json out = object_with_room(object.size());
    for (auto it = object.begin(); it != object.end(); ++it)
      if (it.key() != key) put(out, it.key(), it.value());
    return out;
  };
  Json out = object_with_room(snapshot.size());
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    // Only this level's rendered_text is dropped. A text attached to a line lies in
    // text_line_data, which is copied whole, so its texts remain in the projection.
    if (it.key() == "rendered_text") continue;
    if (it.key() != "lines") {
      put(out, it.key(), it.value());
      continue;
    }
    Json projected_lines = Json::array();
    projected_lines.get_ref<Json::array_t&>().reserve(it->size());
    for (const auto& line : *it) {
      Json projected = object_with_room(line.size());
      for (auto member = line.begin(); member != line.end(); ++member) {
        if (member.key() == "text") continue;
        if (member.key() != "items") {
          put(projected, member.key(), member.value());
          continue;
        }
        Json items = Json::array();
        items.get_ref<Json::array_t&>().reserve(member->size());
        for (const auto& item : *member) {
          Json kept = without(item, "text");
          const auto hypertext = kept.find("hypertext");
          // Works on the copy in kept. The test reads the hypertext type, property id and link,
          // not the precision, so erasing it cannot change the outcome.
          if (hypertext != kept.end() && is_linked_leader_link(*hypertext)) hypertext->erase("precision");
          items.push_back(std::move(kept));
        }
        put(projected, "items", std::move(items));
      }
      projected_lines.push_back(std::move(projected));
    }
    put(out, "lines", std::move(projected_lines));
  }
  return out;
}

}  // namespace

Json format_only_snapshot(const Json& snapshot) {
  // The generic route below copies the whole snapshot first and then erases, so it is left for
  // shapes that is_read_form rejects.
  if (auto projected = format_only_of_read_form(snapshot)) return std::move(*projected);
  Json copy = map_items(snapshot, [](Json& item) {
    item.erase("text");
    if (item.contains("hypertext") && is_linked_leader_link(item["hypertext"])) item["hypertext"].erase("precision");
  });
  copy.erase("rendered_text");
  if (copy.contains("lines"))
    for (auto& line : copy["lines"]) line.erase("text");
  return copy;
}

namespace {

// Values whose canonical texts are equal: keys in any order, integers by their decimal value whatever their
// signedness, reals by their shortest form (bit for bit, NaNs alike), and every kind the canonical text writes
// as null alike.
bool canonically_equal(const Json& a, const Json& b);

// These three have different value types, so they must be recognised before types are compared.
bool is_null_like(const Json& value) { return value.is_null() || value.is_binary() || value.is_discarded(); }

// With equal signedness the stored values are compared directly; otherwise the signed one has to
// be non-negative first. Signed 5 equals unsigned 5, but signed -1 cast to 64 bits would be
// 18446744073709551615 and match that unsigned number if the sign were not tested.
bool integers_equal(const Json& a, const Json& b) {
  if (a.is_number_unsigned() == b.is_number_unsigned())
    return a.is_number_unsigned()
               ? a.get_ref<const Json::number_unsigned_t&>() == b.get_ref<const Json::number_unsigned_t&>()
               : a.get_ref<const Json::number_integer_t&>() == b.get_ref<const Json::number_integer_t&>();
  const Json& signed_one = a.is_number_unsigned() ? b : a;
  const Json& unsigned_one = a.is_number_unsigned() ? a : b;
  const auto value = signed_one.get_ref<const Json::number_integer_t&>();
  return value >= 0 && static_cast<std::uint64_t>(value) == unsigned_one.get_ref<const Json::number_unsigned_t&>();
}

// The members of two objects, each without the keys its own `skip` names, are the same keys with values that
// `same` finds equal. The members are walked side by side while their keys agree, which is how both sides of
// one text's readback are built; a key out of step is looked up instead.
template <class SkipA, class SkipB, class Same>
bool members_equal(const Json& a, const Json& b, SkipA skip_a, SkipB skip_b, Same same) {
  // Each kept key on the left must have an equal partner on the right, and the two counts must
  // agree. The counts catch extra keys on the right: {a, b} against {a, b, c} matches on every
  // left key, yet 2 is not 3.
  const auto& left = a.get_ref<const Json::object_t&>();
  const auto& right = b.get_ref<const Json::object_t&>();
  std::size_t left_count = 0, right_count = 0;
  for (const auto& member : right)
    if (!skip_b(member.first, member.second)) ++right_count;
  // Marks the next right member expected to match. It moves only on a match or past skipped
  // members, so a key out of order does not disturb it: with b, a on the left and a, b on the
  // right, b is looked up while the cursor waits at a, and a then matches directly.
  auto cursor = right.begin();
  for (const auto& [key, value] : left) {
    if (skip_a(key, value)) continue;
    ++left_count;
    while (cursor != right.end() && skip_b(cursor->first, cursor->second)) ++cursor;
    const Json* other = nullptr;
    if (cursor != right.end() && cursor->first == key) {
      other = &cursor->second;
      ++cursor;
    } else {
      const auto found = right.find(key);
      // A member that the right side skips counts as absent, even though the lookup finds it.
      if (found == right.end() || skip_b(found->first, found->second)) return false;
      other = &found->second;
    }
    if (!same(key, value, *other)) return false;
  }
  return left_count == right_count;
}

bool canonically_equal(const Json& a, const Json& b) {
  // Null-like values equal one another and nothing else. The integer test follows before the types
  // are compared, because signed and unsigned integers have different types. An integer never
  // equals a real here: 1 and 1.0 differ.
  if (is_null_like(a) || is_null_like(b)) return is_null_like(a) && is_null_like(b);
  if (a.is_number_integer() || b.is_number_integer())
    return a.is_number_integer() && b.is_number_integer() && integers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object:
      // Nothing is skipped at this level, so differing sizes settle the matter before any member
      // is visited.
      return a.size() == b.size() &&
             members_equal(
                 a, b, [](const std::string&, const Json&) { return false; },
                 [](const std::string&, const Json&) { return false; },
                 [](const std::string&, const Json& x, const Json& y) { return canonically_equal(x, y); });
    case Json::value_t::array: {
      const auto& left = a.get_ref<const Json::array_t&>();
      const auto& right = b.get_ref<const Json::array_t&>();
      if (left.size() != right.size()) return false;
      for (std::size_t i = 0; i < left.size(); ++i)
        if (!canonically_equal(left[i], right[i])) return false;
      return true;
    }
    case Json::value_t::number_float: {
      const double x = a.get_ref<const Json::number_float_t&>(), y = b.get_ref<const Json::number_float_t&>();
      // NaNs may differ in their bits, so they are matched first. Comparing bits then keeps 0.0
      // and -0.0 apart, which == would call equal.
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
    }
    default: return a == b;  // strings byte for byte, booleans
  }
}

// Two items of the read form as their projections compare: without their texts, a linked leader's hypertext
// without its precision.
bool items_format_equal(const Json& a, const Json& b) {
  // Both items must be objects, which is_read_form has established for the callers.
  const auto no_text = [](const std::string& key, const Json&) { return key == "text"; };
  return members_equal(a, b, no_text, no_text, [](const std::string& key, const Json& x, const Json& y) {
    if (key != "hypertext") return canonically_equal(x, y);
    // Each side is judged by itself, as the projection would judge it. If only x is linked, x
    // loses its precision and y keeps its own, so a y that has the key makes the counts differ and
    // the items unequal.
    const bool linked_x = is_linked_leader_link(x), linked_y = is_linked_leader_link(y);
    if (!linked_x && !linked_y) return canonically_equal(x, y);
    // Reached when at least one side is a linked leader, which is an object; the other may be
    // null, and members_equal needs objects on both sides.
    if (!x.is_object() || !y.is_object()) return false;
    const auto precision_of = [](bool linked) {
      return [linked](const std::string& member, const Json&) { return linked && member == "precision"; };
    };
    return members_equal(x, y, precision_of(linked_x), precision_of(linked_y),
                         [](const std::string&, const Json& p, const Json& q) { return canonically_equal(p, q); });
  });
}

// Items are matched by position, so the same items in another order are a difference. If just one
// line has an items key, members_equal finds it missing or the counts unequal.
bool lines_format_equal(const Json& a, const Json& b) {
  const auto no_text = [](const std::string& key, const Json&) { return key == "text"; };
  return members_equal(a, b, no_text, no_text, [](const std::string& key, const Json& x, const Json& y) {
    if (key != "items") return canonically_equal(x, y);
    const auto& left = x.get_ref<const Json::array_t&>();
    const auto& right = y.get_ref<const Json::array_t&>();
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i)
      if (!items_format_equal(left[i], right[i])) return false;
    return true;
  });
}

}  // namespace

// Compares two snapshots as their format-only projections, without building them when both have
// the read form. If either lacks it, both go through the projection and the hashes decide. The two
// routes must give the same answer, which is why canonically_equal follows the rules of the
// canonical text so closely.
bool format_only_equal(const Json& a, const Json& b) {
  if (!is_read_form(a) || !is_read_form(b))
    return canonical_hash(format_only_snapshot(a)) == canonical_hash(format_only_snapshot(b));
  const auto no_rendered = [](const std::string& key, const Json&) { return key == "rendered_text"; };
  return members_equal(a, b, no_rendered, no_rendered, [](const std::string& key, const Json& x, const Json& y) {
    if (key != "lines") return canonically_equal(x, y);
    const auto& left = x.get_ref<const Json::array_t&>();
    const auto& right = y.get_ref<const Json::array_t&>();
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i)
      if (!lines_format_equal(left[i], right[i])) return false;
    return true;
  });
}

namespace {

// How a value of the format-only projection is written: whole, or as one of the containers that the projection
// narrows (a text, its lines, a line, its items, an item, a linked leader's hypertext).
enum class Form { whole, text, lines, line, items, item, hypertext };

// What the projection drops of an object in one form, and the form of each member it keeps.
struct Narrowing {
  // The single key left out in this form; the comparison is with the whole key, so text_line_data
  // survives where text is dropped.
  std::string_view dropped;
  Form (*form_of)(std::string_view key);
};

// The default serves the hypertext form. The writers deal with whole, lines and items before they
// call this, and form_of_value has by then turned any hypertext that is not a linked leader into
// whole.
Narrowing narrowing(Form form) {
  switch (form) {
    case Form::text:
      return {"rendered_text", [](std::string_view key) { return key == "lines" ? Form::lines : Form::whole; }};
    case Form::line: return {"text", [](std::string_view key) { return key == "items" ? Form::items : Form::whole; }};
    case Form::item:
      return {"text", [](std::string_view key) { return key == "hypertext" ? Form::hypertext : Form::whole; }};
    default: return {"precision", [](std::string_view) { return Form::whole; }};
  }
}

// Key and value point into the source object, which must stay alive and unchanged while the
// members are in use.
struct ProjectedMember {
  std::string_view key;
  const Json* value;
  Form form;
  bool dropped;
};

// The members of an object in code-point order of their keys, as the canonical text writes them, each with its form
// and whether the projection drops it. A text's objects are small: their members are sorted on the stack.
class SortedMembers {
 public:
  // room_ is declared before members_ because members_ is a view of its storage, and members are
  // initialised in order of declaration.
  SortedMembers(const Json& object, const Narrowing& rule)
      : room_(object.get_ref<const Json::object_t&>().size()), members_(room_.members()) {
    std::size_t i = 0;
    for (const auto& [key, value] : object.get_ref<const Json::object_t&>())
      members_[i++] = ProjectedMember{key, &value, rule.form_of(key), key == rule.dropped};
    // string_view compares bytes as unsigned values, which for UTF-8 is the same as code-point
    // order. Keys within an object are unique, so the lack of a stable order among equals does not
    // matter.
    std::sort(members_.begin(), members_.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  }
  std::span<const ProjectedMember> members() const { return members_; }

 private:
  MemberRoom<ProjectedMember> room_;
  std::span<ProjectedMember> members_;
};

// A linked leader's hypertext is narrowed; any other is written whole.
Form form_of_value(const Json& value, Form form) {
  return form == Form::hypertext && !is_linked_leader_link(value) ? Form::whole : form;
}

void write_projected(const Json& value, Form form, std::string& out);

// Elements keep their order, and all are written in the one form given.
void write_projected_array(const Json& array, Form form, std::string& out) {
  out += '[';
  bool first = true;
  for (const auto& element : array.get_ref<const Json::array_t&>()) {
    if (!first) out += ',';
    first = false;
    write_projected(element, form, out);
  }
  out += ']';
}

// The forms follow format_only_of_read_form: the caller has checked the read form.
void write_projected(const Json& value, Form form, std::string& out) {
  // The form is settled first, since it may turn to whole and end the walk in append_canonical.
  // After the three early returns only a text, a line, an item or a linked leader's hypertext is
  // left, each an object.
  form = form_of_value(value, form);
  if (form == Form::whole) return append_canonical(value, out);
  if (form == Form::lines) return write_projected_array(value, Form::line, out);
  if (form == Form::items) return write_projected_array(value, Form::item, out);
  const SortedMembers sorted(value, narrowing(form));
  out += '{';
  bool first = true;
  for (const auto& member : sorted.members()) {
    // Skipped before the comma is considered, so a dropped first member leaves no comma behind.
    if (member.dropped) continue;
    if (!first) out += ',';
    first = false;
    append_canonical_text(member.key, out);
    out += ':';
    write_projected(*member.value, member.form, out);
  }
  out += '}';
}

// The canonical text of a value into `full` and of its projection into `projected` in one walk: what both keep is
// written once and copied.
void write_both(const Json& value, Form form, std::string& full, std::string& projected);

void write_both_array(const Json& array, Form form, std::string& full, std::string& projected) {
  full += '[';
  projected += '[';
  bool first = true;
  for (const auto& element : array.get_ref<const Json::array_t&>()) {
    if (!first) {
      full += ',';
      projected += ',';
    }
    first = false;
    write_both(element, form, full, projected);
  }
  full += ']';
  projected += ']';
}

void write_both(const Json& value, Form form, std::string& full, std::string& projected) {
  form = form_of_value(value, form);
  if (form == Form::whole) {
    // Marks where this value begins in full, so that exactly its text is copied to projected. The
    // two must be different strings.
    const auto start = full.size();
    append_canonical(value, full);
    projected.append(full, start);
    return;
  }
  // Here the two texts differ inside a small object, so it is simply written twice: whole into
  // full, without precision into projected.
  if (form == Form::hypertext) {
    append_canonical(value, full);
    write_projected(value, form, projected);
    return;
  }
  if (form == Form::lines) return write_both_array(value, Form::line, full, projected);
  if (form == Form::items) return write_both_array(value, Form::item, full, projected);
  const SortedMembers sorted(value, narrowing(form));
  full += '{';
  projected += '{';
  // Each text has its own flag, since a dropped member can be the first one. For
  // {"text":"a","width":1} full becomes just that, while projected becomes {"width":1} with no
  // comma before width.
  bool first_full = true, first_projected = true;
  for (const auto& member : sorted.members()) {
    if (!first_full) full += ',';
    first_full = false;
    // A dropped member goes into full alone; projected and its flag stay as they were.
    if (member.dropped) {
      append_canonical_text(member.key, full);
      full += ':';
      append_canonical(*member.value, full);
      continue;
    }
    if (!first_projected) projected += ',';
    first_projected = false;
    // Taken after the comma, because each text has decided on its own comma already. The key and
    // colon are copied, and the value is written by the recursive call, which may narrow it.
    const auto start = full.size();
    append_canonical_text(member.key, full);
    full += ':';
    projected.append(full, start);
    write_both(*member.value, member.form, full, projected);
  }
  full += '}';
  projected += '}';
}

// The pair's two keys in their canonical order, the cell format and the opening of the text.
constexpr std::string_view PAIR_OPENING = "{\"cell_format\":";
constexpr std::string_view TEXT_KEY = ",\"text\":";

}  // namespace

// Hashes the cell format together with the text's format-only projection. For the read form the
// text {"cell_format":F,"text":P} is written straight into a buffer, P being the projection,
// without building that projection as a value.
std::string format_text_hash(const Json& cell_format, const Json& text) {
  if (!is_read_form(text)) return text_hash(cell_format, format_only_snapshot(text));
  // Appending starts at once, so the code counts on getting an empty buffer.
  auto& buffer = hash_text_buffer();
  buffer += PAIR_OPENING;
  append_canonical(cell_format, buffer);
  buffer += TEXT_KEY;
  write_projected(text, Form::text, buffer);
  buffer += '}';
  return hash_of_buffer(buffer);
}

// Gives the hash of the complete text first and that of its format-only projection second, from a
// single walk when the text has the read form. The second has to match what format_text_hash gives
// for the same arguments.
TextHashes text_hashes(const Json& cell_format, const Json& text) {
  if (!is_read_form(text)) return {text_hash(cell_format, text), text_hash(cell_format, format_only_snapshot(text))};
  // Two separate slots are needed, as write_both appends to both buffers in turn.
  auto& full = hash_text_buffer(0);
  auto& projected = hash_text_buffer(1);
  full += PAIR_OPENING;
  append_canonical(cell_format, full);
  full += TEXT_KEY;
  // The cell format is not narrowed, so both texts share this opening and it is written once.
  projected = full;
  write_both(text, Form::text, full, projected);
  full += '}';
  projected += '}';
  return {hash_of_buffer(full), hash_of_buffer(projected)};
}

// Drops a link's reference when the link has an id to be known by. With an id that is null or
// missing the reference stays, as it is then what identifies the linked object.
Json durable_text_snapshot(const Json& snapshot) {
  return map_items(snapshot, [](Json& item) {
    if (!item.contains("hypertext") || !item["hypertext"].is_object()) return;
    auto& hypertext = item["hypertext"];
    if (hypertext.contains("link") && hypertext["link"].is_object() && !hypertext["link"].value("id", Json()).is_null())
      hypertext["link"].erase("reference");
  });
}

// Keys come from the indices stored in the snapshot, not from positions in the arrays, and a line
// with items but no line_index, or an item without item_index, makes at() throw. A text that is
// missing or not a string becomes an empty string, and of two items with the same indices the
// later one wins.
ItemTextMap item_text_map(const Json& snapshot) {
  ItemTextMap out;
  if (!snapshot.contains("lines")) return out;
  for (const auto& line : snapshot.at("lines")) {
    for (const auto& item : line.value("items", Json::array())) {
      const auto& text = item.value("text", Json());
      out[{line.at("line_index").get<std::int64_t>(), item.at("item_index").get<std::int64_t>()}] =
          text.is_string() ? text.get<std::string>() : std::string();
    }
  }
  return out;
}

namespace {

// A part's JSON text, integers written without a serializer.
void append_part(std::string& out, const Json& value) {
  // Unsigned is tested first because is_number_integer is true for unsigned values too, and
  // reading one above the signed range as int64 would give a negative number. Other values go
  // through dump, so a string appears with its quotes.
  if (value.is_number_unsigned())
    out += std::to_string(value.get<std::uint64_t>());
  else if (value.is_number_integer())
    out += std::to_string(value.get<std::int64_t>());
  else
    out += value.dump();
}

}  // namespace

// With an owner id the locator is built from ids and the passed locator is not used: view 3, kind
// "table", id 17, cell 4 and field "text" give "view:3/table:id:17/cell:4/field:text". A view
// takes precedence over a sheet, and "document" stands when both are null.
std::string stable_text_locator(const std::string& locator, const std::string& owner_kind, const std::string& field,
                                const Json& view_number, const Json& sheet_index, const Json& cell_id,
                                const Json& owner_id) {
  // Without an owner id nothing steadier is at hand, so the given locator is extended by the field
  // and the view, sheet and cell arguments are ignored.
  if (owner_id.is_null()) return locator + "/field:" + field;
  std::string out;
  // Room for the fixed words and numbers, to spare reallocations; a longer result still grows as
  // needed.
  out.reserve(owner_kind.size() + field.size() + 48);
  if (!view_number.is_null()) {
    out += "view:";
    append_part(out, view_number);
  } else if (!sheet_index.is_null()) {
    out += "sheet:";
    append_part(out, sheet_index);
  } else {
    out += "document";
  }
  out += '/';
  out += owner_kind;
  out += ":id:";
  append_part(out, owner_id);
  if (!cell_id.is_null()) {
    out += "/cell:";
    append_part(out, cell_id);
  }
  out += "/field:";
  out += field;
  return out;
}

}  // namespace corvane::services::drawing_text
