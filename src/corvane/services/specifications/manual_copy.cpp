/*
 * Compares two specification snapshots by content and throws when they differ; it also holds the
 * cell text rules and the order in which rows are written. verify runs three projections over both
 * snapshots, and each projection builds a fresh JSON value without ids or blank cells that would
 * make equal content look different. The helpers hand out references into the snapshot or to
 * function-local constants, so a snapshot must outlive what is read from it.
 */
#include "corvane/services/specifications/manual_copy.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "corvane/json_room.hpp"
#include "corvane/services/specifications/specifications.hpp"

namespace corvane::services::specification_copy {

namespace {

// A member of another kind (null, a text, a fraction) also gives the fallback, as does a `map`
// that is no object.
std::int64_t int_or(const Json& map, const char* key, std::int64_t fallback) {
  auto it = map.find(key);
  return it != map.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

// `from` must not be empty, since an empty pattern matches everywhere and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // Stepping over the inserted text keeps a replacement from being searched again.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// Code points of a UTF-8 text.
std::vector<std::string> code_points(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    // The lead byte alone decides the length and nothing is validated: 0xD0 gives 2, and substr
    // clips a sequence that the text's end cuts short.
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// The code points of code_points(text) decoded in place: no text per code point, whose list of a long
// text would be one large allocation per cell compared.
std::u32string utf32(const std::string& text) {
  std::u32string out;
  // Room for exactly the code points: every byte but a continuation byte starts one.
  out.reserve(static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; })));
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    const std::size_t size = std::min(n, text.size() - i);  // a sequence cut short by the end, as substr cuts it
    // The lead byte gives its payload bits, each later byte six more: D0 AF gives 0x10, then 0x10
    // << 6 | 0x2F = 0x42F.
    char32_t c = size == 1 ? b : size == 2 ? b & 0x1F : size == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < size; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out += c;
    i += n;
  }
  return out;
}

// A member of a map in place, else `fallback`, as `value` gives it (refusing what is no map) but
// nothing copied to be looked at.
const Json& member_or(const Json& map, const char* key, const Json& fallback) {
  // find() on a non-object just reports "not found", which would pass a malformed value off as an
  // absent member.
  if (!map.is_object()) static_cast<void>(map.value(key, fallback));  // raises as value() does
  auto it = map.find(key);
  // A member that is present but null comes back as null, not as `fallback`; callers that want a
  // default must test for it.
  return it == map.end() ? fallback : *it;
}

// Static because member_or returns its fallback by reference; a temporary would dangle.
const Json& null_json() {
  static const Json none;
  return none;
}

const Json& empty_array() {
  static const Json empty = Json::array();
  return empty;
}

// Cells become [[type, type_number, block], text] pairs in sorted order, so neither the source
// order of the columns nor blank cells affect a comparison. Cells sharing a key are all kept.
Json cell_pairs(const Json& cells) {
  struct Pair {
    std::tuple<std::int64_t, std::int64_t, std::int64_t> key;
    std::u32string order;  // the text's code points, converted once for every comparison
    std::string text;
  };
  std::vector<Pair> pairs;
  if (cells.is_array()) {
    pairs.reserve(cells.size());
    for (const auto& cell : cells) {
      auto text = cell_display_text(cell);
      // Braced initializers run left to right, so utf32 reads the text before it is moved away.
      if (!text.empty()) pairs.push_back(Pair{column_key(cell), utf32(text), std::move(text)});
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.order < b.order;
  });
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(pairs.size());
  for (auto& pair : pairs) {
    auto [type, number, block] = pair.key;
    out.push_back(Json::array({Json::array({type, number, block}), std::move(pair.text)}));
  }
  return out;
}

// A missing or non-list "objects" counts as no rows rather than an error.
const Json& rows_of(const Json& snapshot) {
  static const Json empty = Json::array();
  auto it = snapshot.find("objects");
  return it != snapshot.end() && it->is_array() ? *it : empty;
}

const Json& sheets_of(const Json& snapshot) {
  static const Json empty = Json::array();
  auto it = snapshot.find("stamp");
  return it != snapshot.end() && it->is_array() ? *it : empty;
}

}  // namespace

// The text "5" and the number 5 give the same result, so a parent_id finds its row whichever form
// either one has.
std::string id_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

CorvaneError manual_error(const std::string& code, const std::string& message) {
  return CorvaneError("specification_manual_" + code, message);
}

// An absent part counts as 0, so a record with only type 5 has the key (5, 0, 0).
std::tuple<std::int64_t, std::int64_t, std::int64_t> column_key(const Json& column) {
  return {int_or(column, "type", 0), int_or(column, "type_number", 0), int_or(column, "block", 0)};
}

std::string column_key_text(const Json& column) {
  auto [type, number, block] = column_key(column);
  return "(" + std::to_string(type) + ", " + std::to_string(number) + ", " + std::to_string(block) + ")";
}

std::string column_name(std::int64_t type) {
  const auto& names = specification_model::column_names();
  auto it = names.find(static_cast<int>(type));
  return it == names.end() ? "type_" + std::to_string(type) : it->second;
}

// Presence decides, not content: a `text` that is null or empty gives "" even when `display_text`
// holds something.
std::string cell_display_text(const Json& cell) {
  for (const char* key : {"text", "display_text"}) {
    auto it = cell.find(key);
    if (it != cell.end()) return it->is_string() ? it->get<std::string>() : it->is_null() ? "" : it->dump();
  }
  return {};
}

std::string normalized_api_text(const std::string& value) {
  // "@/" goes first, so a carriage return before it ends up in a CR LF pair and collapses to one
  // line feed. A lone carriage return stays.
  return replace_all(replace_all(value, "@/", "\n"), "\r\n", "\n");
}

std::optional<std::string> literal_stored_item_text(const Json& cell) {
  auto items = cell.find("items");
  if (items == cell.end() || !items->is_array() || items->size() != 1 || !items->at(0).is_object()) return std::nullopt;
  const auto& item = items->at(0);
  // An absent key passes as 0, but an absent value_type or visible fails.
  if (int_or(item, "value_type", 0) != 3 || item.value("visible", Json()) != Json(true) || int_or(item, "key", 0) != 0)
    return std::nullopt;
  auto value = item.find("value");
  if (value == item.end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool display_only_line_breaks_match(const std::string& display, const std::string& stored) {
  // Texts without a line feed are refused even when equal; callers must test equality themselves.
  if (display.find('\n') == std::string::npos) return false;
  auto target = code_points(stored);
  // Holds every position in `stored` that the display read so far can have reached. For "a\nb"
  // against "a b" it goes {0}, {1}, {1, 2}, {3}, and 3 is the stored length, so they match.
  std::set<std::size_t> reachable{0};
  for (const auto& point : code_points(display)) {
    std::set<std::size_t> next;
    if (point == "\n") {
      // Keeping the old positions lets the line feed stand for nothing; the loop adds those where
      // it replaces a blank. A line feed within `stored` is never consumed, so such a text cannot
      // match.
      next = reachable;
      for (auto at : reachable) {
        if (at < target.size() && target[at] == " ") next.insert(at + 1);
      }
    } else {
      for (auto at : reachable) {
        if (at < target.size() && target[at] == point) next.insert(at + 1);
      }
      if (next.empty()) return false;
    }
    reachable = std::move(next);
  }
  // Leftover stored text means no match.
  return reachable.count(target.size()) > 0;
}

Json table_content(const Json& snapshot) {
  const auto& rows = rows_of(snapshot);
  // Positions are gathered before the main loop, so a parent may stand after its comment. With a
  // repeated source_id the first row wins, as emplace does not overwrite.
  std::map<std::string, std::size_t> base_positions;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (int_or(rows.at(i), "kind", 0) == 1 && rows.at(i).contains("source_id") && !rows.at(i).at("source_id").is_null())
      base_positions.emplace(id_text(rows.at(i).at("source_id")), i);
  }
  Json out = Json::array();
  static const Json no_properties = Json::object();
  out.get_ref<Json::array_t&>().reserve(rows.size());
  for (const auto& row : rows) {
    Json parent = nullptr;
    const Json& parent_id = member_or(row, "parent_id", null_json());
    if (!parent_id.is_null()) {
      auto found = base_positions.find(id_text(parent_id));
      if (found == base_positions.end())
        throw manual_error("comment_parent", "Не подтверждён родитель вспомогательной строки " +
                                                 id_text(member_or(row, "source_id", null_json())) + ": " +
                                                 id_text(parent_id) + ".");
      // The parent's row index replaces its id, because a copy has ids of its own: a comment on
      // the first row gets 0 in both snapshots.
      parent = found->second;
    }
    const Json& block = member_or(row, "comment_block", null_json());
    // Seven distinct keys appended in their order: no search among the keys before each.
    Json record = object_with_room(7);
    auto& members = record.get_ref<Json::object_t&>();
    members.emplace_back("kind", member_or(row, "kind", null_json()));
    members.emplace_back("section", member_or(row, "section", null_json()));
    members.emplace_back("properties", member_or(row, "properties", no_properties));
    members.emplace_back("parent", std::move(parent));
    // Null or absent compares equal to an explicit 0.
    members.emplace_back("comment_block", block.is_null() ? Json(0) : block);
    members.emplace_back("columns", cell_pairs(member_or(row, "columns", empty_array())));
    members.emplace_back("additional_columns", cell_pairs(member_or(row, "additional_columns", empty_array())));
    out.push_back(std::move(record));
  }
  return out;
}

Json stamp_content(const Json& snapshot) {
  Json out = Json::array();
  for (const auto& sheet : sheets_of(snapshot)) {
    Json cells = Json::object();
    for (const auto& cell : member_or(sheet, "cells", empty_array())) {
      const Json& text = member_or(cell, "text", null_json());
      // A blank cell equals an absent one. If an id repeats within a sheet, its last non-empty
      // text stays.
      if (text.is_string() && !text.get_ref<const std::string&>().empty())
        cells[id_text(member_or(cell, "id", null_json()))] = text;
    }
    // Pushed even when empty, so sheets keep their positions and a differing sheet count shows up.
    out.push_back(std::move(cells));
  }
  return out;
}

Json stamp_layout(const Json& snapshot) {
  Json out = Json::array();
  for (const auto& sheet : sheets_of(snapshot)) {
    Json cells = Json::object();
    for (const auto& cell : member_or(sheet, "cells", empty_array())) {
      const Json& text = member_or(cell, "text", null_json());
      // A layout counts only beside non-empty text; one present in a single snapshot is a
      // difference.
      if (!text.is_string() || text.get_ref<const std::string&>().empty() || !cell.contains("line_layout")) continue;
      cells[id_text(member_or(cell, "id", null_json()))] = cell.at("line_layout");
    }
    out.push_back(std::move(cells));
  }
  return out;
}

void verify(const Json& expected, const Json& actual) {
  using Projection = Json (*)(const Json&);
  const std::pair<const char*, Projection> projections[] = {
      {"таблица", table_content}, {"штамп", stamp_content}, {"оформление штампа", stamp_layout}};
  for (const auto& [label, project] : projections) {
    // A projection can throw by itself: table_content raises "comment_parent" for an unresolved
    // parent before anything is compared.
    auto a = project(expected);
    auto b = project(actual);
    if (a != b)
      throw manual_error("readback", "Перенос не сохранил содержимое: " +
                                         specification_model::first_structure_difference(a, b, label));
  }
}

// Rows B1, c1, c2, B2, with both comments on B1, come out as B1, c2, c1, B2. Base rows never move,
// and write_rows looks parents up among rows already created, so a parent must precede its
// comments in the snapshot.
Json creation_rows(const Json& snapshot) {
  const auto& rows = rows_of(snapshot);
  Json out = Json::array();
  for (std::size_t i = 0; i < rows.size();) {
    auto parent = rows.at(i).value("parent_id", Json());
    // A comment without a parent is copied alone, in place.
    bool comment = int_or(rows.at(i), "kind", 0) == 2 && !parent.is_null();
    std::size_t end = i + 1;
    if (comment) {
      while (end < rows.size() && int_or(rows.at(end), "kind", 0) == 2 &&
             rows.at(end).value("parent_id", Json()) == parent)
        ++end;
      // The test comes before the decrement, so j runs from end - 1 down to i and the unsigned
      // index stops correctly even at i = 0.
      for (std::size_t j = end; j-- > i;) out.push_back(rows.at(j));
    } else {
      out.push_back(rows.at(i));
    }
    i = end;
  }
  return out;
}

}  // namespace corvane::services::specification_copy
