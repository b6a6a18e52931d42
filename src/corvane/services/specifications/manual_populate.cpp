// Populate of a new specification from a manual specification snapshot,
// proved by capturing the result again.
#include <map>
#include <optional>

#include "corvane/com/hide_message.hpp"
#include "corvane/json_room.hpp"
#include "corvane/quote.hpp"
#include "corvane/request.hpp"
#include "corvane/services/specifications/display.hpp"
#include "corvane/services/specifications/manual_copy.hpp"
#include "corvane/services/specifications/specifications.hpp"
#include "corvane/services/specifications/text_layout.hpp"
#include "corvane/text.hpp"

namespace corvane::services::specification_copy {

using ::com::Dispatch;
using ::com::Variant;

namespace {

Dispatch object_of(const Variant& value) { return value.is_dispatch() ? value.as_dispatch() : Dispatch(); }

constexpr const char* OPERATION = "populate_manual_specification";

// A snapshot value as a member value; the snapshot was checked before the
// first write, so a refusal here only guards against a later change.
Variant variant_of(const Json& value) { return request_variant(OPERATION, "snapshot", value); }

template <std::size_t N>
bool among(const std::string& name, const std::array<const char*, N>& names) {
  for (const char* known : names) {
    if (name == known) return true;
  }
  return false;
}

// A map of member values whose names are written to KOMPAS: only the names the
// capture reads, each value a member value.
template <std::size_t N>
void check_members(const RequestReader& owner, const char* key, const std::array<const char*, N>& names) {
  if (!owner.has(key)) return;
  const auto path = owner.path_of(key);
  for (const auto& [name, value] : owner.map(key).items()) {
    if (!among(name, names)) owner.refuse(key, path + ": неизвестное свойство " + quoted(name) + ".");
    request_variant(OPERATION, path + "." + name, value);
  }
}

// Each element of an optional list of maps, read by `check`.
template <class Check>
void each_map(const RequestReader& owner, const char* key, Check check) {
  if (!owner.has(key)) return;
  const auto& list = owner.list(key);
  for (std::size_t i = 0; i < list.size(); ++i) check(owner.element(key, list, i));
}

void check_optional_integer32(const RequestReader& map, const char* key) {
  if (map.has(key)) map.integer32(key);
}

void check_line_layout(const RequestReader& cell) {
  each_map(cell, "line_layout", [](const RequestReader& entry) {
    for (auto name : specification_text::LINE_PROPERTIES) {
      auto value = entry.raw().find(name);
      if (value == entry.raw().end())
        entry.refuse(name, "Не указан обязательный аргумент " + quoted(entry.path_of(name)) + ".");
      request_variant(OPERATION, entry.path_of(name), *value);
    }
    if (!entry.has("font")) return;
    const auto font = entry.child("font");
    for (const auto& [name, value] : font.raw().items()) {
      bool known = false;
      for (auto property : specification_text::FONT_PROPERTIES) known = known || name == property;
      if (!known) font.refuse(name, font.path_of(name) + ": неизвестное свойство шрифта.");
      request_variant(OPERATION, font.path_of(name), value);
    }
  });
}

void check_row(const RequestReader& row) {
  for (const char* key : {"section", "kind", "comment_block"}) check_optional_integer32(row, key);
  check_members(row, "properties", ROW_PROPERTIES);
  for (const char* key : {"columns", "additional_columns"}) {
    each_map(row, key, [](const RequestReader& cell) {
      for (const char* number : {"type", "type_number", "block", "united_cells", "text_style"})
        check_optional_integer32(cell, number);
    });
  }
}

}  // namespace

// The parts of a snapshot that the populate writes, read strictly before the
// first KOMPAS call: member names only from the sets the capture reads,
// integers within the 32 bits KOMPAS takes, nested lists and maps of their kind.
void check_populate_snapshot(const Json& snapshot) {
  const RequestReader top(OPERATION, snapshot, "snapshot");
  check_members(top, "tuning", TUNING_PROPERTIES);
  check_optional_integer32(top, "performance_count");
  check_optional_integer32(top, "style_id");
  each_map(top, "sections", [](const RequestReader& section) {
    section.integer32("number");
    check_members(section, "properties", SECTION_PROPERTIES);
    each_map(section, "subsections", [](const RequestReader& sub) {
      sub.integer32("number");
      if (sub.has("name")) sub.text("name");
    });
  });
  each_map(top, "objects", check_row);
  each_map(top, "stamp", [](const RequestReader& sheet) {
    each_map(sheet, "cells", [](const RequestReader& cell) {
      cell.integer32("id");
      check_optional_integer32(cell, "style");
      if (cell.has("text")) cell.text("text");
      check_line_layout(cell);
    });
  });
}

namespace {

std::int64_t int_or(const Json& map, const char* key, std::int64_t fallback) {
  auto it = map.find(key);
  return it != map.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

// A member of a map in place, as `value(key, fallback)` gives it (refusing what is no map), but not copied;
// `fallback` outlives the reading.
const Json& member_or(const Json& map, const char* key, const Json& fallback) {
  if (!map.is_object()) static_cast<void>(map.value(key, fallback));  // raises as value() does
  auto it = map.find(key);
  return it == map.end() ? fallback : *it;
}

// A member of a map in place, else an empty map.
const Json& object_member(const Json& map, const char* key) {
  static const Json empty = Json::object();
  return member_or(map, key, empty);
}

// A member of a map in place, else null.
const Json& any_member(const Json& map, const char* key) {
  static const Json none;
  return member_or(map, key, none);
}

const Json& list_at(const Json& map, const char* key) {
  static const Json empty = Json::array();
  auto it = map.find(key);
  return it != map.end() && it->is_array() ? *it : empty;
}

// An Update() whose result is exactly false.
bool refused(const Variant& result) { return result.type() == ::com::VarType::boolean && !result.as_bool(); }

void require_full_snapshot(const Json& snapshot) {
  if (!snapshot.is_object() || snapshot.value("version", Json()) != Json(1) ||
      snapshot.value("api5_verified", Json()) != Json(true))
    throw manual_error("snapshot", "Перенос требует полного снимка с подтверждением API5.");
}

void require_target_style(const Dispatch& description, const Json& prepared) {
  std::string layout = description.get("LayoutName").to_string();
  auto style = description.get("StyleID");
  auto wanted = prepared.value("layout_name", Json());
  bool same_layout = wanted.is_string() && text::fold_case(layout) == text::fold_case(wanted.get<std::string>());
  if (!same_layout || !style.is_numeric() || Json(style.to_i8()) != prepared.value("style_id", Json()))
    throw manual_error("style", "SPW должна быть создана сразу с целевым стилем.");
}

bool description_section_on(const Dispatch& description) {
  auto style = object_of(description.get("SpecificationStyle"));
  auto on = style ? style.get("SectionOn") : Variant::null();
  return on.type() == ::com::VarType::boolean && on.as_bool();
}

// The tuning members in the snapshot's order, then the two calculations off.
void write_tuning(const Dispatch& tuning, const Json& prepared) {
  const Json& values = object_member(prepared, "tuning");
  for (const auto& [name, value] : values.items()) tuning.put(name, variant_of(value));
  tuning.put("CalculatePosition", Variant(false));
  tuning.put("CalculateZone", Variant(false));
}

// The members of a listing found by their Number, each Number read once, when first needed: the writes
// between two searches set other members.
class ByNumber {
 public:
  explicit ByNumber(std::vector<Dispatch> members) : members_(std::move(members)), numbers_(members_.size()) {}
  Dispatch find(const Json& number) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (!numbers_[i]) numbers_[i] = Json(members_[i].get("Number").to_i8());
      if (*numbers_[i] == number) return members_[i];
    }
    return Dispatch();
  }

 private:
  std::vector<Dispatch> members_;
  std::vector<std::optional<Json>> numbers_;
};

void write_sections(const Dispatch& description, const Dispatch& tuning, const Json& prepared) {
  ByNumber sections(strict_sequence(tuning.get("Sections"), "Sections"));
  for (const auto& wanted : list_at(prepared, "sections")) {
    auto number = wanted.value("number", Json());
    Dispatch section = sections.find(number);
    if (!section) {
      bool section_on = description_section_on(description);
      bool names_shown = object_member(prepared, "tuning").value("ShowSectionName", Json()) == Json(true);
      if (!section_on && !names_shown) continue;
      throw manual_error("section_missing", "В стиле нет раздела " + number.dump() + ".");
    }
    const Json& properties = object_member(wanted, "properties");
    for (const auto& [name, value] : properties.items()) section.put(name, variant_of(value));
    section.put("SortObjects", Variant(false));
    section.put("AttachGeometry", Variant(false));
    auto subsections = object_of(section.get("Subsections"));
    ByNumber present(strict_sequence(Variant(subsections), "Subsections"));
    for (const auto& sub : list_at(wanted, "subsections")) {
      Dispatch found = present.find(sub.value("number", Json()));
      auto name = variant_of(sub.value("name", Json("")));
      if (found) {
        found.put("Name", name);
      } else {
        subsections.call("Add", {name, variant_of(sub.value("number", Json(0)))});
      }
    }
  }
}

// The tuning's Update() with KOMPAS's messages answered "no"; HideMessage is
// restored whether or not the update fails, and a failed restore is a failure.
void update_tuning(const Dispatch& application, const Dispatch& tuning) {
  corvane::com::HideMessageScope hidden(application, corvane::com::KOMPAS_HIDE_MESSAGES_NO);
  tuning.call("Update");
  if (auto error = hidden.restore()) std::rethrow_exception(error);
}

// The new row's object for one snapshot row.
Dispatch create_row(SpecificationService& service, const Dispatch& description, const Json& row,
                    const std::map<std::string, Dispatch>& created) {
  auto section = Variant::i4(static_cast<std::int32_t>(int_or(row, "section", 0)));
  Dispatch object;
  if (int_or(row, "kind", 0) == 1) {
    object = object_of(object_of(description.get("BaseObjects")).call("Add", {section, Variant(0.0)}));
  } else if (row.value("parent_id", Json()).is_null()) {
    object = object_of(object_of(description.get("CommentObjects")).call("Add", {section}));
  } else {
    auto parent_id = id_text(row.at("parent_id"));
    auto parent = created.find(parent_id);
    if (parent == created.end())
      throw manual_error("comment_parent", "Не создан родитель вспомогательной строки " +
                                               id_text(row.value("source_id", Json(""))) + ": " + parent_id + ".");
    const Json& properties = object_member(row, "properties");
    auto param = service.create_param(static_cast<int>(int_or(row, "section", 0)),
                                      static_cast<int>(int_or(properties, "Subsection", 0)));
    for (const char* name : {"AdditionalSection", "AdditionalBlock", "NestedSection", "NestedBlock"})
      param.put(name, Variant::i4(static_cast<std::int32_t>(int_or(properties, name, 0))));
    object = object_of(
        object_of(description.get("CommentObjects")).call("AddWithParam", {Variant(param), Variant(parent->second)}));
  }
  if (!object) throw manual_error("add_failed", "КОМПАС не создал строку новой SPW.");
  return object;
}

// The row members of a new row, before its columns.
void write_row_members(const Dispatch& object, const Json& row) {
  bool base = int_or(row, "kind", 0) == 1;
  if (!base) {
    auto comment = object.query("ISpecificationCommentObject");
    if (!comment) throw manual_error("comment_parent", "Строка не даёт ISpecificationCommentObject.");
    comment.put("BlockNumber", Variant::i4(static_cast<std::int32_t>(int_or(row, "comment_block", 0))));
  }
  const Json& properties = object_member(row, "properties");
  for (const char* name : ROW_PROPERTIES) {
    auto value = properties.find(name);
    if (value != properties.end()) object.put(name, variant_of(*value));
  }
  if (base) {
    object.put("SyncronizeWithProperties", Variant(false));
    object.put("EditSourceObject", Variant(false));
    object.put("GroupObject", Variant(false));
    object.put("Draw", Variant(true));
  }
  for (const char* member : {"Columns", "AdditionalColumns"}) {
    for (const auto& column : strict_sequence(object.get(member), member)) column.put("AttributeNumber", Variant(0.0));
  }
}

// The source cells into the new row's columns: with `literal_items` a column
// of one literal item gets its value, every other one its whole text.
void write_columns(const Variant& collection, const std::string& what, const Json& source, bool literal_items) {
  std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, Dispatch> columns;
  for (const auto& column : strict_sequence(collection, what)) {
    columns[{column.get("ColumnType").to_i8(), column.get("ColumnTypeNumber").to_i8(),
             column.get("BlockNumber").to_i8()}] = column;
  }
  for (const auto& cell : source) {
    std::string text = cell_display_text(cell);
    auto found = columns.find(column_key(cell));
    if (found == columns.end()) {
      if (text.empty()) continue;
      throw manual_error("column_missing", "Нет непустой графы " + column_key_text(cell) + ".");
    }
    const auto& column = found->second;
    column.put("CountUniteCells", variant_of(cell.value("united_cells", Json(0))));
    if (literal_items) {
      auto items = strict_sequence(column.get("ColumnItems"), "ColumnItems");
      if (items.size() == 1 && items[0].get("ValueType").to_i8() == 3) {
        items[0].put("Value", Variant(text));
        items[0].put("Visible", Variant(true));
        continue;
      }
    }
    auto column_text = object_of(column.get("Text"));
    column_text.put("Style", Variant::i4(static_cast<std::int32_t>(int_or(cell, "text_style", 0) & 32767)));
    column_text.put("Str", Variant(text));
  }
}

void write_rows(SpecificationService& service, const Dispatch& description, const Json& prepared) {
  std::map<std::string, Dispatch> created;
  for (const auto& row : creation_rows(prepared)) {
    auto object = create_row(service, description, row, created);
    if (int_or(row, "kind", 0) == 1) created[id_text(row.value("source_id", Json("")))] = object;
    write_row_members(object, row);
    if (refused(object.call("Update"))) throw manual_error("update_failed", "Не удалось создать ручную строку SPW.");
    write_columns(object.get("Columns"), "Columns", list_at(row, "columns"), false);
    write_columns(object.get("AdditionalColumns"), "AdditionalColumns", list_at(row, "additional_columns"), true);
    if (refused(object.call("Update"))) throw manual_error("update_failed", "Не удалось записать ручную строку SPW.");
  }
}

// Every snapshot cell (empty ones too) with its style and line layout; the
// flags of the stamps' Update() per sheet.
Json write_stamps(const Dispatch& document, const Json& prepared) {
  auto sheets = strict_sequence(document.get("LayoutSheets"), "LayoutSheets");
  const auto& wanted = list_at(prepared, "stamp");
  if (sheets.size() != wanted.size())
    throw manual_error("page_count", "Число листов изменилось: " + std::to_string(wanted.size()) + " → " +
                                         std::to_string(sheets.size()) + ".");
  Json results = Json::array();
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    auto stamp = object_of(sheets[i].get("Stamp"));
    for (const auto& cell : list_at(wanted.at(i), "cells")) {
      auto id = cell.value("id", Json());
      auto text = object_of(stamp.call("Text", {variant_of(id)}));
      if (!text) throw manual_error("stamp_cell", "Отсутствует графа штампа " + id.dump() + ".");
      auto value = cell.value("text", Json(""));
      specification_text::write_text(text, value.is_string() ? value.get<std::string>() : std::string(),
                                     int_or(cell, "style", 0), any_member(cell, "line_layout"),
                                     specification_model::sequence);
    }
    results.push_back(specification_model::json_safe(stamp.call("Update")));
  }
  return results;
}

}  // namespace

Json ManualSpecificationCopy::populate(const Dispatch& document, Json snapshot) {
  require_full_snapshot(snapshot);
  auto description = SpecificationService::active_description(document);
  if (!strict_sequence(description.get("BaseObjects"), "BaseObjects").empty() ||
      !strict_sequence(description.get("CommentObjects"), "CommentObjects").empty())
    throw manual_error("not_empty", "Перенос разрешён только в пустую новую SPW.");
  // Every later step and the final comparison use the prepared snapshot; the one given is not needed again.
  Json prepared = specification_display::freeze_manual_display(std::move(snapshot));
  require_target_style(description, prepared);
  auto tuning = object_of(description.get("SpecificationTuning"));
  write_tuning(tuning, prepared);
  write_sections(description, tuning, prepared);
  update_tuning(service.session().application(), tuning);
  description.put("PerformanceCount", variant_of(prepared.value("performance_count", Json(1))));
  description.call("Update");
  write_rows(service, description, prepared);
  description.call("Update");
  Json stamp_results = write_stamps(document, prepared);
  Json result = capture(document);
  verify(prepared, result);
  add_room(result, 1);  // a record that grows copies its rows (the capture keeps this room)
  result["stamp_update_results"] = std::move(stamp_results);
  return result;
}

}  // namespace corvane::services::specification_copy

namespace corvane::services {

SpecificationService::Json SpecificationService::populate_manual_copy(Json snapshot) {
  specification_copy::check_populate_snapshot(snapshot);
  FrameCall call{.kind = FrameKind::specification_populate, .name = "populate_manual_specification"};
  // The frame runs the work once: the snapshot is handed on, not copied.
  return run_frame(
      documents_, std::move(call), [this, snapshot = std::move(snapshot)](const ::com::Dispatch& document) mutable {
        // Read strictly: a path that cannot be read must not pass for a new document.
        if (!document.get("PathName").to_string().empty())
          throw CorvaneError("specification_manual_not_new", "Заполнение требует новой несохранённой SPW.");
        auto result = specification_copy::ManualSpecificationCopy(*this).populate(document, std::move(snapshot));
        return Json{{"manual_specification", true}, {"snapshot", std::move(result)}};
      });
}

}  // namespace corvane::services
