// The specification semantic snapshot, its stable form and signature, and its translation items.
#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <type_traits>
#include <vector>

#include "analysis/specification_pipeline/internal.hpp"
#include "analysis/specification_pipeline/specification_pipeline.hpp"
#include "corvane/canonical_json.hpp"
#include "corvane/errors.hpp"
#include "corvane/file_digest.hpp"
#include "corvane/json_members.hpp"
#include "corvane/json_room.hpp"
#include "corvane/text.hpp"

namespace analysis {

using Json = nlohmann::ordered_json;
using namespace specification_internal;

namespace specification_internal {

void fail(const std::string& message) { throw corvane::RuntimeError(message); }

std::int64_t integer_or(const Json& value, std::int64_t fallback) {
  return value.is_number_integer() ? value.get<std::int64_t>() : fallback;
}

std::string text_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

}  // namespace specification_internal

SpecificationDescription select_specification_description(const Json& inspection) {
  if (!inspection.is_object()) fail("Чтение структуры SPW вернуло неподдерживаемый формат.");
  // Read in place: the inspection holds every row, and only one description is kept.
  const auto found = inspection.find("descriptions");
  if (found == inspection.end() || !found->is_array() || found->empty())
    fail("В SPW не найдено описание спецификации.");
  std::vector<const Json*> entries;
  for (const auto& entry : *found) {
    if (entry.is_object()) entries.push_back(&entry);
  }
  if (entries.empty()) fail("Описания SPW не удалось прочитать.");
  std::optional<std::size_t> active;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto flag = entries[i]->find("active");
    if (flag == entries[i]->end() || !flag->is_boolean() || !flag->get<bool>()) continue;
    if (active) fail("В SPW найдено несколько активных описаний спецификации.");
    active = i;
  }
  const std::size_t index = active.value_or(0);
  return {static_cast<std::int64_t>(index), *entries[index]};
}

std::string SpecificationDescription::layout_name() const { return text_or_empty(entry.value("layoutName", Json())); }

std::int64_t SpecificationDescription::style_id() const { return integer_or(entry.value("styleId", Json()), 0); }

namespace {

// A list as it stands, else an empty one: walked in place, never copied.
const Json& list_of(const Json& value) {
  static const Json empty = Json::array();
  return value.is_array() ? value : empty;
}

// A member of a map as it stands, null when absent: read in place, never copied.
const Json& at(const Json& map, const char* key) { return corvane::member_or_null(map, key); }

// A key of a record built with its room reserved: its keys are distinct, so no earlier one is searched for.
void add(Json& record, const char* key, Json value) {
  record.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
}

bool is_automatic(std::int64_t object_type) {
  const auto& types = SPECIFICATION_AUTOMATIC_OBJECT_TYPES;
  return std::find(types.begin(), types.end(), object_type) != types.end();
}

Json attachments_of(const Json& list) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (const auto& attachment : list) {
    if (!attachment.is_object()) continue;
    // The back-end's attachment record carries no fillText or embodimentMarking yet; they stay false and "".
    out.push_back(Json{{"name", text_or_empty(at(attachment, "name"))},
                       {"transmit", at(attachment, "transmit") == Json(true)},
                       {"fill_text", at(attachment, "fillText") == Json(true)},
                       {"embodiment_marking", text_or_empty(at(attachment, "embodimentMarking"))}});
  }
  return out;
}

Json sections_of(const Json& list) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (const auto& section : list) {
    if (!section.is_object()) continue;
    Json subsections = Json::array();
    const Json& read = at(section, "subsections");
    for (const auto& sub : list_of(read)) {
      if (!sub.is_object()) continue;
      subsections.push_back(
          Json{{"number", integer_or(at(sub, "number"), 0)}, {"name", text_or_empty(at(sub, "name"))}});
    }
    out.push_back(Json{{"number", integer_or(at(section, "number"), 0)},
                       {"name", text_or_empty(at(section, "name"))},
                       {"subsections", std::move(subsections)}});
  }
  return out;
}

// A member of a record: moved out of a row the snapshot owns (each is taken
// once), copied from a record it only reads; null when absent.
template <class Source>
Json take(Source& map, const char* key) {
  if (!map.is_object()) return Json();
  const auto found = map.find(key);
  if (found == map.end()) return Json();
  if constexpr (std::is_const_v<Source>) {
    return *found;
  } else {
    return std::move(*found);
  }
}

// The whole value, moved or copied as take() takes a member.
template <class Source>
Json take_whole(Source& value) {
  if constexpr (std::is_const_v<Source>) {
    return value;
  } else {
    return std::move(value);
  }
}

// A text member taken as take() takes it, else "".
template <class Source>
std::string take_text(Source& map, const char* key) {
  Json value = take(map, key);
  return value.is_string() ? std::move(value.template get_ref<std::string&>()) : std::string();
}

template <class Source>
Json column_snapshot(Source& column) {
  if (!column.is_object()) {
    Json out = corvane::object_with_room(1);
    add(out, "value", take_whole(column));
    return out;
  }
  Json items = Json::array();
  const auto read = column.find("items");
  if (read != column.end() && read->is_array()) {
    items.get_ref<Json::array_t&>().reserve(read->size());
    for (auto& item : *read) {
      if (!item.is_object()) continue;
      Json record = corvane::object_with_room(5);
      add(record, "index", integer_or(at(item, "index"), 0));
      add(record, "value", take(item, "value"));
      add(record, "value_type", take(item, "valueType"));
      add(record, "visible", take(item, "visible"));
      add(record, "key", take(item, "key"));
      items.push_back(std::move(record));
    }
  }
  Json out = corvane::object_with_room(8);
  add(out, "value", take(column, "value"));
  add(out, "display_text", take_text(column, "displayText"));
  add(out, "stored_text", take_text(column, "storedText"));
  add(out, "items", std::move(items));
  add(out, "value_type", take(column, "valueType"));
  add(out, "column_number", take(column, "columnNumber"));
  add(out, "column_type_number", take(column, "columnTypeNumber"));
  add(out, "block_number", take(column, "blockNumber"));
  return out;
}

template <class Source>
Json object_snapshot(Source& object) {
  static constexpr std::pair<const char*, const char*> integers[] = {
      {"section_number", "sectionNumber"},         {"subsection_number", "subsectionNumber"},
      {"additional_section", "additionalSection"}, {"additional_block", "additionalBlock"},
      {"nested_section", "nestedSection"},         {"nested_block", "nestedBlock"}};
  static constexpr std::pair<const char*, const char*> as_read[] = {
      {"attribute_number", "attributeNumber"},     {"draw", "draw"},
      {"draw_position", "drawPosition"},           {"performance", "performance"},
      {"first_on_sheet", "firstOnSheet"},          {"group_object", "groupObject"},
      {"increment_position", "incrementPosition"}, {"summary_quantity", "summaryQuantity"}};
  Json out = corvane::object_with_room(2 + std::size(integers) + std::size(as_read) + 3);
  add(out, "object_id", text_or_empty(at(object, "objectId")));
  add(out, "object_type", integer_or(at(object, "objectType"), 0));
  for (const auto& [key, source] : integers) add(out, key, integer_or(at(object, source), 0));
  for (const auto& [key, source] : as_read) add(out, key, take(object, source));
  const auto read = object.is_object() ? object.find("columns") : object.end();
  const bool has_columns = read != object.end() && read->is_object();
  Json columns = corvane::object_with_room(has_columns ? read->size() : 0);
  if (has_columns) {
    // The inspection's column names are its map's keys: distinct.
    auto& members = columns.get_ref<Json::object_t&>();
    for (auto it = read->begin(); it != read->end(); ++it) members.emplace_back(it.key(), column_snapshot(it.value()));
  }
  add(out, "columns", std::move(columns));
  add(out, "linked",
      at(at(object, "linkState"), "linked") == Json(true) ||
          at(at(at(object, "baseObject"), "linkState"), "linked") == Json(true));
  add(out, "attached_documents", attachments_of(at(object, "attachedDocuments")));
  return out;
}

Json stamp_format(const Json& lines) {
  Json out = Json::array();
  for (const auto& line : list_of(lines)) {
    if (!line.is_object()) continue;
    Json items = Json::array();
    const Json& read = at(line, "items");
    for (const auto& item : list_of(read)) {
      if (item.is_object())
        items.push_back(Json{{"type", at(item, "type")}, {"special_number", at(item, "special_number")}});
    }
    out.push_back(Json{{"style", at(line, "style")}, {"items", std::move(items)}});
  }
  return out;
}

Json stamp_snapshot(const Json& inspection) {
  if (!inspection.is_object()) fail("Чтение штампа SPW вернуло неподдерживаемый формат.");
  const Json& read = at(inspection, "sheets");
  if (!read.is_array()) fail("В чтении штампа SPW отсутствует список листов.");
  Json sheets = Json::array();
  for (const auto& sheet : read) {
    if (!sheet.is_object()) continue;
    Json cells = Json::array();
    const Json& cells_read = at(sheet, "cells");
    for (const auto& cell : list_of(cells_read)) {
      if (!cell.is_object()) continue;
      // A cell that KOMPAS could not read is no empty cell: its text would be lost unseen.
      if (!at(cell, "error").is_null()) {
        fail("Не удалось прочитать графу " + std::to_string(integer_or(at(cell, "cell_id"), 0)) +
             " штампа SPW на листе " + std::to_string(integer_or(at(sheet, "sheet_number"), 0)) + ".");
      }
      cells.push_back(Json{{"cell_id", integer_or(at(cell, "cell_id"), 0)},
                           {"available", at(cell, "available") == Json(true)},
                           {"value", text_or_empty(at(cell, "value"))},
                           {"format", stamp_format(at(cell, "lines"))}});
    }
    sheets.push_back(Json{{"sheet_number", integer_or(at(sheet, "sheet_number"), 0)}, {"cells", std::move(cells)}});
  }
  std::int64_t pages = integer_or(at(inspection, "page_count"), 0);
  if (pages == 0) pages = static_cast<std::int64_t>(sheets.size());
  return Json{{"page_count", pages}, {"sheets", std::move(sheets)}};
}

std::vector<std::string> split_windows_path(const std::string& rest) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start <= rest.size()) {
    const std::size_t end = std::min(rest.find('\\', start), rest.size());
    const std::string part = rest.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    kept.push_back(part);
  }
  return kept;
}

// A layout library name as Windows resolves a path textually: "/" as "\",
// repeated separators, "." and ".." parts resolved, drive and UNC prefix
// kept, then lower-cased; "" stays "".
std::string windows_path_form(const std::string& name) {
  if (name.empty()) return name;
  std::string path = name;
  std::replace(path.begin(), path.end(), '/', '\\');
  std::string prefix;
  std::size_t rest_at = 0;
  if (path.size() > 2 && path[0] == '\\' && path[1] == '\\' && path[2] != '\\') {
    const std::size_t server_end = path.find('\\', 2);
    const std::size_t share_end = server_end == std::string::npos ? std::string::npos : path.find('\\', server_end + 1);
    rest_at = std::min(share_end, path.size());
    prefix = path.substr(0, rest_at);
  } else if (path.size() >= 2 && path[1] == ':') {
    prefix = path.substr(0, 2);
    rest_at = 2;
  }
  const bool rooted = rest_at < path.size() && path[rest_at] == '\\';
  std::vector<std::string> parts;
  for (auto& part : split_windows_path(path.substr(rest_at))) {
    if (part != "..") {
      parts.push_back(std::move(part));
    } else if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!rooted) {
      parts.push_back(std::move(part));  // a relative path may climb; a rooted one stops at its root
    }
  }
  std::string out = prefix + (rooted ? "\\" : "");
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\\" : "") + parts[i];
  if (out.empty()) out = ".";
  return corvane::text::from_qstring(corvane::text::to_qstring(out).toLower());
}

// The six members every item starts with, with room for `more` after them.
Json translation_item(const std::string& kind, std::string locator, std::int64_t sheet, const std::string& text,
                      bool linked, std::size_t more) {
  Json item = corvane::object_with_room(6 + more);
  add(item, "kind", kind);
  add(item, "locator", std::move(locator));
  add(item, "sheet", sheet);
  add(item, "text", text);
  add(item, "writable", true);
  add(item, "linked_to_model", linked);
  return item;
}

void object_items(const Json& objects, const std::string& collection, const std::string& kind,
                  const std::string& document_id, Json& out) {
  if (!objects.is_array()) return;
  for (std::size_t index = 0; index < objects.size(); ++index) {
    const Json& object = objects.at(index);
    if (!object.is_object() || is_automatic(integer_or(at(object, "object_type"), 0))) continue;
    const Json& columns = at(object, "columns");
    if (!columns.is_object()) continue;
    for (const auto& [name, column] : columns.items()) {
      if (!column.is_object()) continue;
      const Json& items = at(column, "items");
      const bool typed = items.is_array() && !items.empty();
      const Json& offered = typed ? at(column, "display_text") : at(column, "value");
      if (!offered.is_string() || offered.get_ref<const std::string&>().empty()) continue;
      std::string locator =
          "doc:" + document_id + "/specification/" + collection + ":" + std::to_string(index) + "/column:" + name;
      Json item = translation_item(kind, std::move(locator), 0, offered.get_ref<const std::string&>(),
                                   at(object, "linked") == Json(true), typed ? 8 : 7);
      add(item, "snapshot_collection", collection);
      add(item, "snapshot_index", index);
      add(item, "object_id", at(object, "object_id"));
      add(item, "object_type", at(object, "object_type"));
      add(item, "section_number", at(object, "section_number"));
      add(item, "subsection_number", at(object, "subsection_number"));
      add(item, "column", name);
      if (typed) add(item, "column_display_text", true);
      out.push_back(std::move(item));
    }
  }
}

}  // namespace

namespace {

// What every snapshot of an inspection is built on, checked and proved once: the
// chosen description, the rows proved against the API5 readback (their stored
// texts written in), the structural objects and the stamp's snapshot.
struct ProvedInspection {
  SpecificationDescription description;
  const Json* rows = nullptr;
  const Json* structural = nullptr;
  Json stamp;
};

// The checks and the API5 proof of `inspection`, whose `rows` are proved in place.
ProvedInspection prove(const Json& inspection, Json& rows, const Json& stamp_inspection) {
  if (!inspection.is_object()) fail("Чтение структуры SPW вернуло неподдерживаемый формат.");
  ProvedInspection proved{select_specification_description(inspection), nullptr, nullptr, Json()};
  const Json& diagnostics = at(inspection, "diagnostics");
  if (!diagnostics.is_null() && !diagnostics.empty()) fail("Не все семантические объекты SPW удалось прочитать.");
  const Json& readback = at(inspection, "api5Readback");
  if (!readback.is_object() || readback.value("available", Json()) != Json(true)) {
    fail("Независимое чтение строк SPW через API5 недоступно.");
  }
  const Json& structural = at(inspection, "structuralObjects");
  if (!rows.is_array() || !structural.is_array()) fail("Чтение SPW не вернуло строки и структурные объекты.");
  check_api5_readback(rows, readback);
  proved.stamp = stamp_snapshot(stamp_inspection);
  const Json pages = readback.value("pageCount", Json());
  if (!pages.is_null() && pages != proved.stamp["page_count"]) fail("API5 и штамп SPW вернули разное число листов.");
  proved.rows = &rows;
  proved.structural = &structural;
  return proved;
}

// The snapshot of a proved inspection; `rows` are its proved rows, their values moved in.
Json snapshot_of(const Json& inspection, Json& rows, ProvedInspection&& proved) {
  Json snapshot = {{"description_index", proved.description.index},
                   {"layout_name", proved.description.layout_name()},
                   {"style_id", proved.description.style_id()},
                   {"sections", sections_of(at(inspection, "sections"))}};
  corvane::add_room(snapshot, 4);
  Json row_snapshots = Json::array();
  row_snapshots.get_ref<Json::array_t&>().reserve(rows.size());
  // The rows are this snapshot's own (a copy, or the inspection given up): their values are moved in.
  for (auto& row : rows) {
    if (row.is_object()) row_snapshots.push_back(object_snapshot(row));
  }
  Json structural_snapshots = Json::array();
  for (const auto& object : *proved.structural) {
    if (object.is_object() && !is_automatic(integer_or(at(object, "objectType"), 0))) {
      structural_snapshots.push_back(object_snapshot(object));
    }
  }
  add(snapshot, "rows", std::move(row_snapshots));
  add(snapshot, "structural_objects", std::move(structural_snapshots));
  add(snapshot, "document_attachments", attachments_of(at(inspection, "attachedDocuments")));
  add(snapshot, "stamp", std::move(proved.stamp));
  return snapshot;
}

// The snapshot of `inspection`; `own_rows`, when given, is the inspection's
// rows list that the caller gives up, so that the proof writes its stored
// texts into it in place of a copy.
Json semantic_snapshot(const Json& inspection, Json* own_rows, const Json& stamp_inspection) {
  if (!inspection.is_object()) fail("Чтение структуры SPW вернуло неподдерживаемый формат.");
  Json rows = own_rows != nullptr ? std::move(*own_rows) : at(inspection, "rows");
  ProvedInspection proved = prove(inspection, rows, stamp_inspection);
  return snapshot_of(inspection, rows, std::move(proved));
}

}  // namespace

Json specification_semantic_snapshot(const Json& inspection, const Json& stamp_inspection) {
  return semantic_snapshot(inspection, nullptr, stamp_inspection);
}

Json specification_semantic_snapshot(Json&& inspection, const Json& stamp_inspection) {
  Json* rows = nullptr;
  if (inspection.is_object()) {
    const auto found = inspection.find("rows");
    if (found != inspection.end()) rows = &*found;
  }
  return semantic_snapshot(inspection, rows, stamp_inspection);
}
namespace {

// The members of the stable form that are left out: of the snapshot, and of each object of its two collections.
bool left_out_of_snapshot(std::string_view key) { return key == "document_attachments"; }

bool left_out_of_object(std::string_view key) {
  return key == "object_id" || key == "linked" || key == "attached_documents" || key == "summary_quantity";
}

bool stable_collection(std::string_view key) { return key == "rows" || key == "structural_objects"; }

}  // namespace

Json stable_specification_semantic_snapshot(const Json& snapshot) {
  if (!snapshot.is_object()) return snapshot;
  Json stable = Json::object();
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    const std::string& key = it.key();
    if (left_out_of_snapshot(key)) continue;
    if (key == "layout_name" && it->is_string()) {
      stable[key] = windows_path_form(it->get_ref<const std::string&>());
    } else if (stable_collection(key) && it->is_array()) {
      Json& collection = stable[key] = Json::array();
      for (const auto& object : *it) {
        if (!object.is_object()) {
          collection.push_back(object);
          continue;
        }
        Json& kept = collection.emplace_back(Json::object());
        for (auto member = object.begin(); member != object.end(); ++member)
          if (!left_out_of_object(member.key())) kept[member.key()] = member.value();
      }
    } else {
      stable[key] = it.value();
    }
  }
  return stable;
}

namespace {

// One member of an object written in canonical form: its key, and its value
// as it stands or as the stable form writes it.
struct StableMember {
  std::string_view key;
  const Json* value;
  std::string written;  // the canonical text of a value the stable form replaces ("": the value as it stands)
};

using corvane::append_canonical_text;

using corvane::append_canonical;

// A key as canonical_json quotes it: as it stands when it holds nothing to escape.
void append_key(std::string_view key, std::string& out) {
  const bool plain = std::all_of(key.begin(), key.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && c != '"' && c != '\\';
  });
  if (!plain) {
    append_canonical_text(key, out);
    return;
  }
  out += '"';
  out += key;
  out += '"';
}

// The canonical text of an object of these members, keys in code-point order,
// as canonical_json writes the object built.
void append_object(std::vector<StableMember>& members, std::string& out) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    append_key(members[i].key, out);
    out += ':';
    if (members[i].written.empty()) {
      append_canonical(*members[i].value, out);
    } else {
      out += members[i].written;
    }
  }
  out += '}';
}

// The members of a record as one builder writes them (`keys`, in building order), and the positions of
// those keys in code-point order, the order canonical_json writes them in.
template <std::size_t N>
struct BuiltRecord {
  std::array<std::string_view, N> keys;
  std::array<std::size_t, N> sorted;

  constexpr bool sorted_right() const {
    for (std::size_t i = 1; i < N; ++i)
      if (!(keys[sorted[i - 1]] < keys[sorted[i]])) return false;
    return true;
  }
};

// column_snapshot's record, and one of its items.
constexpr BuiltRecord<8> SNAPSHOT_COLUMN{{"value", "display_text", "stored_text", "items", "value_type",
                                          "column_number", "column_type_number", "block_number"},
                                         {7, 5, 6, 1, 3, 2, 0, 4}};
constexpr BuiltRecord<5> SNAPSHOT_ITEM{{"index", "value", "value_type", "visible", "key"}, {0, 4, 1, 2, 3}};
static_assert(SNAPSHOT_COLUMN.sorted_right() && SNAPSHOT_ITEM.sorted_right());

// The members of `record` by building position when it has exactly the builder's keys in its order.
template <std::size_t N>
std::optional<std::array<const Json*, N>> as_built(const Json& record, const BuiltRecord<N>& built) {
  if (!record.is_object() || record.size() != N) return std::nullopt;
  std::array<const Json*, N> members{};
  std::size_t i = 0;
  for (const auto& [key, value] : record.get_ref<const Json::object_t&>()) {
    if (key != built.keys[i]) return std::nullopt;
    members[i++] = &value;
  }
  return members;
}

// The canonical text of a built record, its members in sorted order, each written by `write`.
template <std::size_t N, class Write>
void append_built(const std::array<const Json*, N>& members, const BuiltRecord<N>& built, Write write,
                  std::string& out) {
  out += '{';
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t at = built.sorted[i];
    if (i) out += ',';
    out += '"';
    out += built.keys[at];
    out += "\":";
    write(built.keys[at], *members[at], out);
  }
  out += '}';
}

// The canonical text of a snapshot's column, written without sorting a record whose shape is the
// builder's; any other value as canonical_json writes it.
void append_snapshot_column(const Json& column, std::string& out) {
  const auto members = as_built(column, SNAPSHOT_COLUMN);
  if (!members) {
    append_canonical(column, out);
    return;
  }
  const auto item_member = [](std::string_view, const Json& value, std::string& text) {
    append_canonical(value, text);
  };
  const auto column_member = [&item_member](std::string_view key, const Json& value, std::string& text) {
    if (key != "items" || !value.is_array()) {
      append_canonical(value, text);
      return;
    }
    text += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) text += ',';
      const auto item = as_built(value[i], SNAPSHOT_ITEM);
      if (item) {
        append_built(*item, SNAPSHOT_ITEM, item_member, text);
      } else {
        append_canonical(value[i], text);
      }
    }
    text += ']';
  };
  append_built(*members, SNAPSHOT_COLUMN, column_member, out);
}

// The canonical text of a snapshot object's columns: cells in name order, each as above.
std::string snapshot_columns_text(const Json& columns) {
  std::string out;
  std::vector<const std::pair<const std::string, Json>*> cells;
  cells.reserve(columns.size());
  for (const auto& member : columns.get_ref<const Json::object_t&>()) cells.push_back(&member);
  std::sort(cells.begin(), cells.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  out += '{';
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    append_key(cells[i]->first, out);
    out += ':';
    append_snapshot_column(cells[i]->second, out);
  }
  out += '}';
  return out;
}

// A collection of the stable form: each object without the members that differ between readings of one document.
void append_stable_collection(const Json& list, std::string& out) {
  out += '[';
  bool first = true;
  std::vector<StableMember> members;
  for (const auto& object : list) {
    if (!first) out += ',';
    first = false;
    if (!object.is_object()) {
      append_canonical(object, out);
      continue;
    }
    members.clear();
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (left_out_of_object(it.key())) continue;
      StableMember& member = members.emplace_back(StableMember{it.key(), &it.value(), {}});
      if (it.key() == "columns" && it->is_object()) member.written = snapshot_columns_text(*it);
    }
    append_object(members, out);
  }
  out += ']';
}

}  // namespace

// The canonical text of the stable form written from the snapshot itself: the
// same digits as the stable form built, without a copy of the snapshot.
std::string specification_semantic_signature(const Json& snapshot) {
  if (!snapshot.is_object()) return corvane::canonical_hash(snapshot);
  std::vector<StableMember> members;
  members.reserve(snapshot.size());
  std::vector<std::pair<std::size_t, const Json*>> collections;
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    const std::string& key = it.key();
    if (left_out_of_snapshot(key)) continue;
    StableMember member{key, &it.value(), {}};
    if (key == "layout_name" && it->is_string()) {
      append_canonical_text(windows_path_form(it->get_ref<const std::string&>()), member.written);
    } else if (stable_collection(key) && it->is_array()) {
      append_stable_collection(*it, member.written);
    }
    members.push_back(std::move(member));
  }
  std::string text;
  append_object(members, text);
  return corvane::bytes_sha256(text);
}

namespace {

// The canonical text of a value computed while writing, the same as of the value built.
void append_integer(std::int64_t value, std::string& out) { out += std::to_string(value); }
void append_text(const std::string& text, std::string& out) { append_canonical_text(text, out); }
void append_value(const Json& value, std::string& out) { append_canonical(value, out); }

// A member of a record as take() takes it, null when absent: read in place.
const Json& as_taken(const Json& map, const char* key) { return at(map, key); }

// The canonical text of column_snapshot(column), written from the column in place.
void append_column(const Json& column, std::string& out) {
  if (!column.is_object()) {
    out += "{\"value\":";
    append_value(column, out);
    out += '}';
    return;
  }
  // Keys in code-point order: block_number, column_number, column_type_number, display_text, items,
  // stored_text, value, value_type.
  out += "{\"block_number\":";
  append_value(as_taken(column, "blockNumber"), out);
  out += ",\"column_number\":";
  append_value(as_taken(column, "columnNumber"), out);
  out += ",\"column_type_number\":";
  append_value(as_taken(column, "columnTypeNumber"), out);
  out += ",\"display_text\":";
  append_text(text_or_empty(at(column, "displayText")), out);
  out += ",\"items\":[";
  bool first = true;
  for (const auto& item : list_of(at(column, "items"))) {
    if (!item.is_object()) continue;
    if (!first) out += ',';
    first = false;
    // index, key, value, value_type, visible
    out += "{\"index\":";
    append_integer(integer_or(at(item, "index"), 0), out);
    out += ",\"key\":";
    append_value(at(item, "key"), out);
    out += ",\"value\":";
    append_value(at(item, "value"), out);
    out += ",\"value_type\":";
    append_value(at(item, "valueType"), out);
    out += ",\"visible\":";
    append_value(at(item, "visible"), out);
    out += '}';
  }
  out += "],\"stored_text\":";
  append_text(text_or_empty(at(column, "storedText")), out);
  out += ",\"value\":";
  append_value(as_taken(column, "value"), out);
  out += ",\"value_type\":";
  append_value(as_taken(column, "valueType"), out);
  out += '}';
}

// How the stable form writes a member of an object: an integer (0 for any other value), the value
// as read, or the columns.
enum class StableValue { integer, as_read, columns };

struct StableField {
  std::string_view key;
  const char* source;
  StableValue kind;
};

// The stable form's members of object_snapshot(object) in code-point order, as canonical_json sorts
// them; summary_quantity is left out of the stable form.
constexpr StableField STABLE_FIELDS[] = {{"additional_block", "additionalBlock", StableValue::integer},
                                         {"additional_section", "additionalSection", StableValue::integer},
                                         {"attribute_number", "attributeNumber", StableValue::as_read},
                                         {"columns", "columns", StableValue::columns},
                                         {"draw", "draw", StableValue::as_read},
                                         {"draw_position", "drawPosition", StableValue::as_read},
                                         {"first_on_sheet", "firstOnSheet", StableValue::as_read},
                                         {"group_object", "groupObject", StableValue::as_read},
                                         {"increment_position", "incrementPosition", StableValue::as_read},
                                         {"nested_block", "nestedBlock", StableValue::integer},
                                         {"nested_section", "nestedSection", StableValue::integer},
                                         {"object_type", "objectType", StableValue::integer},
                                         {"performance", "performance", StableValue::as_read},
                                         {"section_number", "sectionNumber", StableValue::integer},
                                         {"subsection_number", "subsectionNumber", StableValue::integer}};
static_assert(std::is_sorted(std::begin(STABLE_FIELDS), std::end(STABLE_FIELDS),
                             [](const StableField& a, const StableField& b) { return a.key < b.key; }));

// The canonical text of an object's columns as object_snapshot builds them, cells in name order.
void append_columns(const Json& read, std::string& out) {
  out += '{';
  if (read.is_object()) {
    std::vector<const std::pair<const std::string, Json>*> cells;
    cells.reserve(read.size());
    for (const auto& member : read.get_ref<const Json::object_t&>()) cells.push_back(&member);
    std::sort(cells.begin(), cells.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i) out += ',';
      append_key(cells[i]->first, out);
      out += ':';
      append_column(cells[i]->second, out);
    }
  }
  out += '}';
}

// The canonical text of the stable form of object_snapshot(object), written from the object in place,
// member after member in their sorted order.
void append_stable_object(const Json& object, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& field : STABLE_FIELDS) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += field.key;
    out += "\":";
    switch (field.kind) {
      case StableValue::integer: append_integer(integer_or(at(object, field.source), 0), out); break;
      case StableValue::as_read: append_canonical(at(object, field.source), out); break;
      case StableValue::columns: append_columns(at(object, field.source), out); break;
    }
  }
  out += '}';
}

bool transmits(const Json& attachments) {
  for (const auto& attachment : list_of(attachments))
    if (attachment.is_object() && at(attachment, "transmit") == Json(true)) return true;
  return false;
}

// Whether the snapshot's object of `object` shows a link: linked, or an attachment that transmits.
bool object_linked(const Json& object) {
  return at(at(object, "linkState"), "linked") == Json(true) ||
         at(at(at(object, "baseObject"), "linkState"), "linked") == Json(true) ||
         transmits(at(object, "attachedDocuments"));
}

}  // namespace

SpecificationSemanticReading::SpecificationSemanticReading(Json inspection, const Json& stamp_inspection)
    : inspection_(std::move(inspection)) {
  if (!inspection_.is_object()) fail("Чтение структуры SPW вернуло неподдерживаемый формат.");
  Json& rows = inspection_["rows"];
  ProvedInspection proved = prove(inspection_, rows, stamp_inspection);
  // The stable form's members in code-point order: description_index, layout_name, rows, sections,
  // stamp, structural_objects, style_id.
  std::string text = "{\"description_index\":";
  append_integer(proved.description.index, text);
  text += ",\"layout_name\":";
  append_text(windows_path_form(proved.description.layout_name()), text);
  text += ",\"rows\":[";
  bool first = true;
  linked_ = transmits(at(inspection_, "attachedDocuments"));
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    if (!first) text += ',';
    first = false;
    append_stable_object(row, text);
    linked_ = linked_ || object_linked(row);
    rows_.push_back(&row);
  }
  text += "],\"sections\":";
  append_value(sections_of(at(inspection_, "sections")), text);
  text += ",\"stamp\":";
  append_value(proved.stamp, text);
  text += ",\"structural_objects\":[";
  first = true;
  for (const auto& object : *proved.structural) {
    if (!object.is_object() || is_automatic(integer_or(at(object, "objectType"), 0))) continue;
    if (!first) text += ',';
    first = false;
    append_stable_object(object, text);
    linked_ = linked_ || object_linked(object);
    structural_.push_back(&object);
  }
  text += "],\"style_id\":";
  append_integer(proved.description.style_id(), text);
  text += '}';
  signature_ = corvane::bytes_sha256(text);
  stamp_ = std::move(proved.stamp);
  description_ = std::move(proved.description);
}

Json SpecificationSemanticReading::column(std::string_view collection, std::size_t index,
                                          const std::string& name) const {
  const auto& objects = collection == "rows" ? rows_ : structural_;
  if ((collection != "rows" && collection != "structural_objects") || index >= objects.size()) return Json();
  const Json& columns = at(*objects[index], "columns");
  if (!columns.is_object()) return Json();
  const auto found = columns.find(name);
  return found == columns.end() ? Json() : column_snapshot(*found);
}

Json SpecificationSemanticReading::snapshot() && {
  rows_.clear();
  structural_.clear();
  Json& rows = inspection_["rows"];
  const Json& structural = at(inspection_, "structuralObjects");
  ProvedInspection proved{std::move(description_), &rows, &structural, std::move(stamp_)};
  return snapshot_of(inspection_, rows, std::move(proved));
}

Json specification_translation_items(const Json& snapshot, const std::string& document_id) {
  Json items = Json::array();
  object_items(at(snapshot, "rows"), "rows", "specification_row", document_id, items);
  object_items(at(snapshot, "structural_objects"), "structural_objects", "specification_structural", document_id,
               items);
  const Json& sheets = at(at(snapshot, "stamp"), "sheets");
  for (const auto& sheet : list_of(sheets)) {
    const std::int64_t number = integer_or(at(sheet, "sheet_number"), 0);
    const Json& cells = at(sheet, "cells");
    for (const auto& cell : list_of(cells)) {
      const Json& value = at(cell, "value");
      if (at(cell, "available") != Json(true) || !value.is_string() || value.get<std::string>().empty()) continue;
      const std::int64_t cell_id = integer_or(at(cell, "cell_id"), 0);
      const std::string locator =
          "doc:" + document_id + "/sheet:" + std::to_string(number) + "/specification_stamp:" + std::to_string(cell_id);
      Json item =
          translation_item("specification_stamp", locator, number, value.get_ref<const std::string&>(), false, 1);
      add(item, "cell_id", cell_id);
      items.push_back(std::move(item));
    }
  }
  return items;
}

}  // namespace analysis
