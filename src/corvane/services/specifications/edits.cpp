// Guarded row edits and whole-cell rewrites of the owned specification.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <set>

#include "corvane/errors.hpp"
#include "corvane/request.hpp"
#include "corvane/services/specifications/specifications.hpp"
#include "corvane/services/specifications/text_layout.hpp"
#include "platform/os/path_rules.hpp"

namespace corvane::services {

using namespace specification_model;
using ::com::Dispatch;
using ::com::Variant;
using Json = nlohmann::ordered_json;

namespace {

// A value that holds no object gives an empty Dispatch rather than an error, so callers test the
// result with a plain if and choose their own message.
Dispatch object_of(const Variant& value) { return value.is_dispatch() ? value.as_dispatch() : Dispatch(); }

// The KOMPAS interface number of ISpecificationObjectCreateParam for GetInterface.
constexpr std::int32_t CREATE_PARAM_INTERFACE = 10128;

// Accepts "0" and digit strings without a leading zero; "", "07", "+1" and "-1" are refused. With
// one spelling per index, two different JSON keys such as "1" and "01" cannot address the same
// item.
bool canonical_index(const std::string& text) {
  return !text.empty() && (text == "0" || text[0] != '0') &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the text reads as a (possibly signed) integer.
bool integer_text(const std::string& text) {
  // A single leading sign is skipped, and the size test below then refuses "", "+" and "-", which
  // have no digit left.
  std::size_t start = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  return text.size() > start &&
         std::all_of(text.begin() + static_cast<long>(start), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The position an item index names: a negative one or one too large for any
// cell names none (the largest position).
std::size_t item_position(const std::string& text) {
  // std::from_chars does not take a leading plus, so it is stepped over here. A minus is left in
  // place: for an unsigned target it is no valid start, which makes "-1" end as the largest
  // position.
  const char* begin = text.data() + (text.starts_with('+') ? 1 : 0);
  const char* last = text.data() + text.size();
  std::size_t position = 0;
  const auto [end, error] = std::from_chars(begin, last, position);
  // Overflow arrives as an error code and trailing characters as an end short of the last one.
  // Both give the largest position, which validate_columns refuses and which fails the bounds
  // checks of write_columns and assert_expected.
  if (error != std::errc() || end != last) return std::numeric_limits<std::size_t>::max();
  return position;
}

// A column value as the member takes it; the values were checked before the
// first write (validate_columns), so nothing is cut to 32 bits here.
Variant variant_of(const Json& value) { return request_variant("update_specification_object", "columns", value); }

// A cell value of a column write: a scalar, integers within the 32 bits the
// member takes.
void check_cell_value(const std::string& operation, const std::string& path, const Json& value) {
  // The converted value is thrown away; the call is made for its refusal. It is the same
  // conversion that variant_of runs at write time, so a value that passes here meets no new rule
  // once writing has begun.
  request_variant(operation, path, value);
}

// True for an object whose single key is "items" and holds an object, such as {"items": {"0":
// "A"}}. One more key makes it false. An empty items object still counts, so validate_columns
// tests for that separately.
bool structural(const Json& value) {
  return value.is_object() && value.size() == 1 && value.contains("items") && value.at("items").is_object();
}

// A false result counts as failure (null or anything else passes) or, with
// `strict`, anything but true.
bool failed(const Variant& result, bool strict) {
  // A boolean answer is judged by its value in both modes; the modes differ on everything else. An
  // empty answer, for example, fails with strict and passes without it. Callers that pass false
  // read the written text back as their proof.
  if (result.type() == ::com::VarType::boolean) return !result.as_bool();
  if (strict) return true;
  return false;
}

// The columns of a row by (type, type number, block); a later one replaces an earlier one.
std::map<std::tuple<int, int, int>, Dispatch> columns_by_address(const Dispatch& object) {
  // Builds the keys that write_columns looks up with the address from column_address, so the
  // defaults below decide whether a named column is found.
  std::map<std::tuple<int, int, int>, Dispatch> out;
  for (const auto& column : sequence(safe_value(object, "Columns"))) {
    auto type = safe_int(column, "ColumnType");
    auto number = safe_int(column, "ColumnTypeNumber");
    auto block = safe_int(column, "BlockNumber");
    // A type number that is 0 or cannot be read becomes 1, and an unreadable block or type becomes
    // 0. A column with type 5, number 0 and no readable block is therefore filed under (5, 1, 0).
    int n = number.is_number_integer() && number != Json(0) ? number.get<int>() : 1;
    int b = block.is_number_integer() ? block.get<int>() : 0;
    out[{type.is_number_integer() ? type.get<int>() : 0, n, b}] = column;
  }
  return out;
}

// Clean-up of a row the operation created: its own failure would hide the
// failure that made the clean-up necessary, so it is dropped.
void delete_quietly(const Dispatch& object) noexcept {
  try {
    object.call("Delete");
  } catch (const std::exception&) {
    // the failure being reported matters more
  }
}

// Whether a whole-cell write would cut a row off something: a model row linked
// to the model (Geometry or Documents), or an attachment transmitted; read as
// the row record reads them.
bool row_has_links(const Dispatch& object, bool base) {
  // Geometry and Documents are read for base rows alone, while attachments are checked for both
  // kinds of row. The link tests come first, so a linked model row is settled without listing its
  // attachments.
  if (base && (has_link_value(json_safe(safe_value(object, "Geometry"))) ||
               has_link_value(json_safe(safe_value(object, "Documents")))))
    return true;
  for (const auto& attachment : sequence(safe_value(object, "AttachedDocuments")))
    if (safe_bool(attachment, "Transmit") == Json(true)) return true;
  return false;
}

// The text a restore is proved by: a read that fails is a failed proof, never "".
std::string strict_str(const Dispatch& text) {
  // A missing text object raises, and so does a failing read, because get is used here in place of
  // the safe_ readers. A Str that is read but holds nothing still counts as empty text.
  if (!text) throw RuntimeError("Текст графы недоступен для проверки отката.");
  auto value = text.get("Str");
  return value.is_nothing() ? std::string() : value.to_string();
}

// Joins the failure of a change with the failure of its undo, so that neither hides the other:
// both messages go into the text and both payloads into the diagnostics. Callers must take the
// first pointer before they start the undo, since inside the inner handler
// std::current_exception() already names the second failure.
CorvaneError rollback_failure(const std::exception_ptr& first, const std::exception_ptr& undo) {
  auto text = [](const std::exception_ptr& error) { return error_payload("", error)["message"].get<std::string>(); };
  CorvaneError error("specification_rollback_failed",
                     "Ошибка изменения: " + text(first) + "; ошибка отката: " + text(undo));
  error.add_diagnostic("original_error", error_payload("change", first));
  error.add_diagnostic("rollback_error", error_payload("rollback", undo));
  return error;
}

}  // namespace

namespace specification_model {

// Checks names, shapes, indexes and values without touching a document and returns the columns
// unchanged. Callers run it ahead of their first COM call, and write_columns repeats it for
// columns that come by another way, such as a restore. The path grows with the depth, so a bad
// item 2 of column X is reported at path.X.items.2.
Json validate_columns(const Json& columns, const std::string& operation, const std::string& path) {
  if (!columns.is_object() || columns.empty())
    throw RequestError(operation, path, "columns должен быть непустым объектом.");
  for (const auto& [name, value] : columns.items()) {
    const std::string at = path + "." + name;
    // column_address does the name check by throwing. Its ArgumentError is turned into a
    // RequestError here so that the caller also learns which key was at fault.
    try {
      column_address(name);
    } catch (const ArgumentError& unknown) {
      throw RequestError(operation, at, unknown.what());
    }
    // A value that is not an object stands for the whole cell; column_item_changes later directs
    // it to item 0.
    if (!value.is_object()) {
      check_cell_value(operation, at, value);
      continue;
    }
    std::string prefix = "Колонка '" + name + "': ";
    if (!structural(value))
      throw RequestError(operation, at, prefix + "структурная запись должна содержать только непустой объект items.");
    if (value.at("items").empty())
      throw RequestError(operation, at + ".items", prefix + "items не должен быть пустым.");
    for (const auto& [index, item] : value.at("items").items()) {
      const std::string item_at = at + ".items." + index;
      // The three index tests run from coarse to fine so that each bad key gets its own message:
      // "x" is no integer, "-1" and "01" are integers but not canonical, and a canonical number
      // too large for std::size_t fails the last test.
      if (!integer_text(index)) throw RequestError(operation, item_at, prefix + "индекс элемента должен быть целым.");
      if (!canonical_index(index))
        throw RequestError(operation, item_at,
                           prefix + "индекс элемента должен быть неотрицательной канонической строкой.");
      if (item_position(index) == std::numeric_limits<std::size_t>::max())
        throw RequestError(operation, item_at, prefix + "индекс элемента слишком велик.");
      check_cell_value(operation, item_at, item);
    }
  }
  return columns;
}

// Checks a whole set of changes before a row is looked up. The unknown keys are dealt with first,
// then the type of each known member; the set is returned as it came.
Json validate_changes(const Json& changes, const std::string& operation, const std::string& path) {
  if (!changes.is_object() || changes.empty())
    throw RequestError(operation, path, "changes должен быть непустым объектом.");
  std::vector<std::string> unknown;
  for (const auto& [key, value] : changes.items()) {
    if (key != "draw" && key != "columns" && key != "sectionNumber" && key != "subsectionNumber")
      unknown.push_back(key);
  }
  if (!unknown.empty()) {
    // Sorting makes the report independent of the order in the request. With unknown keys zeta and
    // alpha, the message lists "alpha, zeta" and the path ends in .alpha.
    std::sort(unknown.begin(), unknown.end());
    std::string text;
    for (const auto& key : unknown) text += (text.empty() ? "" : ", ") + key;
    throw RequestError(operation, path + "." + unknown.front(), "Неизвестные изменения: " + text);
  }
  if (changes.contains("draw") && !changes.at("draw").is_boolean())
    throw RequestError(operation, path + ".draw", "changes.draw должен быть логическим значением.");
  // The numbers read here are discarded; the reader is used for its refusal. apply_changes later
  // casts the same members to 32 bits, which loses nothing because of this check.
  const RequestReader reader(operation, changes, path);
  for (const char* key : {"sectionNumber", "subsectionNumber"}) {
    if (changes.contains(key)) reader.integer32(key);
  }
  if (auto columns = changes.find("columns"); columns != changes.end())
    validate_columns(*columns, operation, path + ".columns");
  return changes;
}

// Brings both forms of a cell value to one list of (position, value), so write_columns needs a
// single loop. The plain value "A" becomes (0, "A"). The indexes must have passed
// validate_columns, as item_position gives the largest position for a bad one.
std::vector<std::pair<std::size_t, Json>> column_item_changes(const Json& value) {
  if (!structural(value)) return {{0, value}};
  std::vector<std::pair<std::size_t, Json>> out;
  for (const auto& [index, item] : value.at("items").items()) out.emplace_back(item_position(index), item);
  // Sorted by number, not by key text or request order: keys "10" and "2" are written as 2, then
  // 10.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace specification_model

// Chooses the description to work on. With a style it looks for that description and adds it to
// the document when there is none, so this branch can change the document. Without a style it
// takes the active description or, failing that, the first one listed.
Dispatch SpecificationService::select_description(const Dispatch& document,
                                                  const std::optional<std::string>& style_library,
                                                  const std::optional<int>& style_id) {
  if (style_library || style_id) {
    // Half a style is refused: a library without an id, an id without a library, or an id with an
    // empty library name.
    if (!style_library || style_library->empty() || !style_id)
      throw ArgumentError("styleLibrary и styleId должны задаваться вместе.");
    auto descriptions = object_of(document.get("SpecificationDescriptions"));
    Variant library(*style_library);
    auto style = Variant::i4(*style_id);
    auto found = object_of(descriptions.call("Description", {library, style}));
    // Add is tried after the lookup has come back empty, so a style that is already present is
    // reused and not added a second time.
    if (!found) found = object_of(descriptions.call("Add", {library, style, Variant(std::string())}));
    if (!found) throw CorvaneError("specification_style_unavailable", "Не удалось выбрать стиль спецификации.");
    return found;
  }
  auto descriptions = object_of(document.get("SpecificationDescriptions"));
  // Active is read through safe_value and object_of, so an answer that is no object leads on to
  // the list below instead of ending the call.
  auto active = object_of(safe_value(descriptions, "Active"));
  if (active) return active;
  auto all = sequence(Variant(descriptions));
  if (all.empty())
    throw CorvaneError("specification_description_missing", "В SPW нет активного описания спецификации.");
  return all.front();
}

// Passing no style keeps the row edits out of the branch that can add a description.
Dispatch SpecificationService::active_description(const Dispatch& document) {
  return select_description(document, std::nullopt, std::nullopt);
}

// Builds the parameter object from the application's ActiveDocument, not from a document handed
// in, so the intended document must be active when this is called. It uses session_ and so cannot
// be static like the row helpers.
Dispatch SpecificationService::create_param(int section_number, int subsection_number) {
  Dispatch param;
  try {
    auto active = object_of(session_.application().get("ActiveDocument"));
    auto typed = active ? active.query("IKompasDocument1") : Dispatch();
    if (!typed) throw RuntimeError("IKompasDocument1 недоступен.");
    auto answer = object_of(typed.call("GetInterface", {Variant::i4(CREATE_PARAM_INTERFACE)}));
    param = answer ? answer.query("ISpecificationObjectCreateParam") : Dispatch();
    if (!param) throw RuntimeError("GetInterface не дал ISpecificationObjectCreateParam.");
  } catch (const std::exception& error) {
    // Failures on the way to the parameter object are reported under its interface name, including
    // the two raised just above. The puts that follow lie outside the try and pass their errors on
    // as they are.
    throw CorvaneError::from_com("ISpecificationObjectCreateParam", error);
  }
  param.put("Section", Variant::i4(section_number));
  param.put("Subsection", Variant::i4(subsection_number));
  param.put("AttributeNumber", Variant(0.0));
  param.put("FillNameByMaterial", Variant(false));
  return param;
}

// Walks BaseObjects before Objects, so a base row wins when both collections show the same id.
// Returns an empty Dispatch when there is no match, which delete_object uses as its proof that the
// row is gone.
Dispatch SpecificationService::try_find_row(const Dispatch& description, const std::string& object_id) {
  for (const char* member : {"BaseObjects", "Objects"}) {
    for (const auto& object : sequence(safe_value(description, member))) {
      if (row_object_id(object) == object_id) return object;
    }
  }
  return {};
}

// The form for callers that cannot go on without the row: an empty result becomes an error naming
// the id.
Dispatch SpecificationService::find_row(const Dispatch& description, const std::string& object_id) {
  auto object = try_find_row(description, object_id);
  if (!object) throw CorvaneError("specification_object_not_found", "Строка '" + object_id + "' не найдена.");
  return object;
}

// Puts values into the column items but does not call Update; that is left to the caller. With
// `read`, the columns and items gathered with the row record are used again; without it they are
// listed from the object here. A failure part-way leaves the earlier puts in place, so callers
// must be ready to restore or delete the row.
void SpecificationService::write_columns(const Dispatch& object, const Json& columns, const RowColumns* read) {
  validate_columns(columns);
  RowColumns fresh;
  if (!read) {
    // Freshly read columns go into the same structure as those passed in, so the lookup below
    // serves both. Their items stay empty here and are listed later, just for the columns that are
    // written.
    for (auto& [address, column] : columns_by_address(object)) fresh.by_address[address].column = std::move(column);
  }
  const auto& by_address = read ? read->by_address : fresh.by_address;
  for (const auto& [name, value] : columns.items()) {
    auto address = column_address(name);
    auto found = by_address.find({address.type, address.type_number, address.block});
    if (found == by_address.end())
      throw CorvaneError("specification_column_unavailable",
                         "Колонка '" + name + "' отсутствует в выбранном стиле/разделе.");
    std::vector<Dispatch> listed;
    if (!read) listed = sequence(safe_value(found->second.column, "ColumnItems"));
    const auto& items = read ? found->second.items : listed;
    if (items.empty())
      throw CorvaneError("specification_column_item_missing", "У колонки '" + name + "' нет элемента.");
    for (const auto& [index, item_value] : column_item_changes(value)) {
      // The positions arrive in ascending order, so with two items and changes for 0 and 2, item 0
      // is already written when 2 is refused. The caller's clean-up has to cover that.
      if (index >= items.size())
        throw CorvaneError("specification_column_item_missing",
                           "У колонки '" + name + "' нет элемента с индексом " + std::to_string(index) + ".");
      items[index].put("Value", variant_of(item_value));
    }
  }
}

// Applies the members in a fixed order: draw, section, subsection, columns. It expects changes
// already validated and leaves Update to the caller. Both the forward edit and restore_row come
// through here, so a new kind of change also needs its old value in snapshot_row, or it cannot be
// undone.
void SpecificationService::apply_changes(const Dispatch& object, const Json& changes, const RowColumns* read) {
  if (changes.contains("draw")) {
    // An ObjectType that cannot be read is not equal to 1 either, so Draw is refused in that case
    // too.
    if (safe_int(object, "ObjectType") != Json(1))
      throw CorvaneError("specification_draw_change_unavailable", "Draw можно изменить только у базовой строки SPW.");
    object.put("Draw", Variant(changes.at("draw").get<bool>()));
  }
  if (changes.contains("sectionNumber")) {
    if (!object.has_member("SetSection"))
      throw CorvaneError("specification_section_change_unavailable", "SetSection недоступен.");
    auto result = object.call(
        "SetSection",
        {Variant::i4(static_cast<std::int32_t>(request_integer("update_specification_object", "sectionNumber",
                                                               changes.at("sectionNumber"), IntegerWidth::bits32)))});
    // Judged strictly: an empty answer from SetSection counts as a failure just as FALSE does.
    if (failed(result, true)) throw CorvaneError("specification_section_change_failed", "SetSection вернул FALSE.");
  }
  if (changes.contains("subsectionNumber"))
    object.put(
        "Subsection",
        Variant::i4(static_cast<std::int32_t>(request_integer("update_specification_object", "subsectionNumber",
                                                              changes.at("subsectionNumber"), IntegerWidth::bits32))));
  if (changes.contains("columns")) write_columns(object, changes.at("columns"), read);
}

// Turns a row record into the shape that apply_changes takes, so undo can run through the same
// code as the edit. A cell with items [{index 0, value "A"}, {index 1, value "B"}] becomes
// {"items": {"0": "A", "1": "B"}}.
Json SpecificationService::snapshot_row(const Json& row, bool base) {
  Json snapshot = Json::object();
  snapshot["sectionNumber"] = row.at("sectionNumber");
  snapshot["subsectionNumber"] = row.at("subsectionNumber");
  Json columns = Json::object();
  // Cells without items are left out as well: validate_columns refuses an empty items object, and
  // a single one would stop the restore of the whole row.
  for (const auto& [name, cell] : row.at("columns").items()) {
    // Cells of types outside the column table cannot be addressed, so no change touched them.
    if (name.rfind("column_", 0) == 0 || cell.at("items").empty()) continue;
    Json items = Json::object();
    for (const auto& item : cell.at("items"))
      items[std::to_string(item.at("index").get<std::size_t>())] = item.at("value");
    columns[name] = Json{{"items", std::move(items)}};
  }
  snapshot["columns"] = std::move(columns);
  // Draw is recorded for base rows alone, because apply_changes refuses it on others and the
  // restore would fail with it.
  if (base) snapshot["draw"] = row.at("draw");
  return snapshot;
}

// Puts a snapshot back and commits it with Update. No RowColumns are passed, so columns and items
// are listed anew from the object and not taken from the reading made before the failed write.
void SpecificationService::restore_row(const Dispatch& object, const Json& snapshot) {
  Json changes = Json::object();
  // Nulls must be dropped here: a section number that was unreadable would otherwise reach
  // request_integer as null. An empty columns object is skipped because validate_columns refuses
  // it.
  for (const auto& [key, value] : snapshot.items()) {
    // An unreadable member has nothing to put back.
    if (value.is_null() || (key == "columns" && value.empty())) continue;
    changes[key] = value;
  }
  apply_changes(object, changes);
  if (failed(object.call("Update"), true))
    throw CorvaneError("specification_rollback_failed", "Rollback Update вернул FALSE.");
}

namespace {

// An item's value as a mutable copy's item["value"] reads it: null when absent, a refusal for an item that
// is neither a map nor null.
const Json& item_value(const Json& item) {
  static const Json none;
  if (!item.is_object() && !item.is_null()) {
    Json copy = item;
    static_cast<void>(copy["value"]);  // raises as the mutable lookup does
  }
  if (!item.is_object()) return none;
  auto found = item.find("value");
  // Returns a reference into the given item or to the static null, so no value is copied; the
  // result must not outlive the item.
  return found == item.end() ? none : *found;
}

}  // namespace

// Compares just the members that the expected state names, so the caller may send a part of the
// record. A member absent from the row reads as null and thus matches an expected null. The first
// differing key throws, with the key, the expected value and the actual one as diagnostics.
void SpecificationService::assert_expected(const Json& current, const Json& expected) {
  static const Json none;
  static const Json no_cell = Json::object();
  // Members are looked at in place; only what a mismatch reports is copied.
  const auto member = [](const Json& map, const std::string& key) -> const Json& {
    if (!map.is_object()) return none;
    auto found = map.find(key);
    return found == map.end() ? none : *found;
  };
  for (const auto& [key, value] : expected.items()) {
    const Json* actual = &member(current, key);
    Json mismatches;
    // Columns are compared cell by cell, and the differences are gathered before throwing. If A
    // matches and B holds "z" where "y" was expected, the reported actual is {"B": {"expected":
    // "y", "actual": "z"}}.
    if (key == "columns" && value.is_object()) {
      mismatches = Json::object();
      const Json& columns = member(current, "columns");
      for (const auto& [name, want] : value.items()) {
        const Json* found = &member(columns, name);
        const Json& cell = columns.is_object() && columns.contains(name) ? *found : no_cell;
        if (structural(want)) {
          Json items = Json::object();
          const Json& listed = member(cell, "items");
          for (const auto& [index, item] : want.at("items").items()) {
            std::size_t i = integer_text(index) ? item_position(index) : 0;
            // A position past the end of the list counts as null, so expecting "A" at index 5 of a
            // two-item cell is a mismatch, while expecting null there passes.
            const Json& have = cell.contains("items") && i < listed.size() ? item_value(listed[i]) : none;
            if (have != item) items[index] = Json{{"expected", item}, {"actual", have}};
          }
          if (!items.empty()) mismatches[name] = Json{{"items", std::move(items)}};
        } else {
          // A plain expected value is held against the cell's "value" member, not against its
          // items.
          const Json& have = member(cell, "value");
          if (have != want) mismatches[name] = Json{{"expected", want}, {"actual", have}};
        }
      }
      if (mismatches.empty()) continue;
      // Points at a local of this loop pass; it stays valid because the diagnostics below copy it
      // before the pass ends.
      actual = &mismatches;
    }
    if (*actual == value) continue;
    CorvaneError error("expected_state_mismatch", "expectedState." + key + " не совпадает с readback.");
    error.add_diagnostic("field", key);
    error.add_diagnostic("expected", value);
    error.add_diagnostic("actual", *actual);
    throw error;
  }
}

// Edits one row in the order check, read, compare, write, read back. The request is validated
// before run_frame, so a malformed one never reaches the document. Any failure while writing puts
// the row back and then passes the original error on.
Json SpecificationService::update_object(const std::string& document_id, const std::string& object_id,
                                         const Json& changes, const Json& expected_state) {
  if (!expected_state.is_object() || expected_state.empty())
    throw RequestError("update_specification_object", "expectedState", "expectedState обязателен для update.");
  Json validated = validate_changes(changes);
  FrameCall call{.kind = FrameKind::specification_object_update,
                 .name = "update_specification_object",
                 .scope = DocumentScope::owned,
                 .document_id = document_id,
                 .fields = Json{{"document_id", document_id}}};
  // The callback owns copies of its inputs and captures no `this`, so the service members it calls
  // must remain static.
  return run_frame(
      documents_, std::move(call),
      [validated = std::move(validated), expected_state, object_id](const Dispatch& document) {
        auto description = active_description(document);
        auto object = find_row(description, object_id);
        // The row's own ObjectType read tells whether it is a model row: read once, and the
        // record built once in its final shape.
        RowColumns read;
        // One reading serves three uses: the comparison with the expected state, the `before` part
        // of the answer and, through `read`, the columns that are written.
        Json before = typed_row_payload(object, &read);
        bool base = before.at("objectType") == Json(1);
        // Stands before the try on purpose of order: a mismatch is found while nothing has been
        // written, so it needs no restore.
        assert_expected(before, expected_state);
        try {
          apply_changes(object, validated, &read);
          if (failed(object.call("Update"), true))
            throw CorvaneError("specification_update_failed", "Update вернул FALSE.");
        } catch (...) {
          // Kept before the restore starts, because a failing restore replaces the current
          // exception. When the restore succeeds, the bare throw below sends the original error
          // on.
          auto first = std::current_exception();
          try {
            // The row as read before the write, shaped as changes only when they are to be put back.
            restore_row(object, snapshot_row(before, base));
          } catch (...) {
            throw rollback_failure(first, std::current_exception());
          }
          throw;
        }
        // The row is looked up again by id, so `after` shows what the description now holds under
        // that id and not what was asked for.
        Json after = row_payload(find_row(description, object_id), base);
        return Json{{"updated", true}, {"saved", false}, {"before", std::move(before)}, {"after", std::move(after)}};
      });
}

// Creates a base row, fills it and commits it with Update. Here undo means deleting the new row,
// so no snapshot is taken.
Json SpecificationService::add_object(const std::string& document_id, int section_number, const Json& columns,
                                      int subsection_number) {
  Json validated = validate_columns(columns, "add_specification_object");
  FrameCall call{.kind = FrameKind::specification_object_update,
                 .name = "add_specification_object",
                 .scope = DocumentScope::owned,
                 .document_id = document_id,
                 .fields = Json{{"document_id", document_id}}};
  return run_frame(
      documents_, std::move(call), [validated, section_number, subsection_number](const Dispatch& document) {
        auto description = active_description(document);
        auto object = object_of(
            object_of(description.get("BaseObjects")).call("Add", {Variant::i4(section_number), Variant(0.0)}));
        // Checked outside the try because without a row there is nothing to delete.
        if (!object) throw CorvaneError("specification_add_failed", "BaseObjects.Add вернул null.");
        try {
          // Zero means that no subsection was asked for, and the member is then left as Add made
          // it.
          if (subsection_number != 0) object.put("Subsection", Variant::i4(subsection_number));
          // No earlier reading exists for a new row, so its columns are listed from the object. A
          // column missing from the style or section is discovered here, and the handler below
          // then removes the row.
          write_columns(object, validated);
          if (failed(object.call("Update"), true))
            throw CorvaneError("specification_update_failed", "Update новой строки вернул FALSE.");
        } catch (...) {
          delete_quietly(object);
          throw;
        }
        return Json{{"added", true}, {"saved", false}, {"row", row_payload(object, true)}};
      });
}

// Deletes a row after checking that it still looks as the caller last saw it, so a row changed in
// the meantime is kept. The full record is read first because it can no longer be read once Delete
// has run.
Json SpecificationService::delete_object(const std::string& document_id, const std::string& object_id,
                                         const Json& expected_state) {
  if (!expected_state.is_object() || expected_state.empty())
    throw ArgumentError("expectedState обязателен для delete.");
  FrameCall call{.kind = FrameKind::specification_object_update,
                 .name = "delete_specification_object",
                 .scope = DocumentScope::owned,
                 .document_id = document_id,
                 .fields = Json{{"document_id", document_id}}};
  return run_frame(documents_, std::move(call), [expected_state, object_id](const Dispatch& document) {
    auto description = active_description(document);
    auto object = find_row(description, object_id);
    // Read as a model row, display objects too.
    Json before = row_payload(object, true);
    assert_expected(before, expected_state);
    if (failed(object.call("Delete"), true)) throw CorvaneError("specification_delete_failed", "Delete вернул FALSE.");
    // A TRUE from Delete is not taken as enough: the id must also have stopped resolving in both
    // collections.
    if (try_find_row(description, object_id))
      throw CorvaneError("specification_delete_readback_failed",
                         "Удалённая строка всё ещё разрешается по идентификатору.");
    return Json{{"deleted", true}, {"saved", false}, {"before", before}};
  });
}

namespace {

// Every object of the description by object id, base objects first; the first met keeps an id.
std::map<std::string, std::pair<Dispatch, bool>> index_rows(const Dispatch& description) {
  // Lets a batch find its rows with one walk over the description instead of one walk per id. The
  // flag beside each object tells which collection it came from and so how row_payload is to read
  // it.
  std::map<std::string, std::pair<Dispatch, bool>> index;
  for (const auto& [member, base] : {std::pair{"BaseObjects", true}, std::pair{"Objects", false}}) {
    for (const auto& object : sequence(safe_value(description, member)))
      index.emplace(SpecificationService::row_object_id(object), std::pair{object, base});
  }
  return index;
}

// Checks a batch without touching the document and returns it reduced to three members per
// operation. The order is kept, and update_objects depends on that when it pairs checked[i] with
// targets[i].
Json validate_operations(const Json& operations) {
  const char* name = "update_specification_objects";
  if (!operations.is_array() || operations.empty())
    throw RequestError(name, "operations", "operations должен содержать хотя бы одно изменение.");
  Json out = Json::array();
  std::set<std::string> seen;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const auto& operation = operations.at(i);
    std::string at = "operations[" + std::to_string(i) + "]";
    if (!operation.is_object()) throw RequestError(name, at, at + " должен быть объектом.");
    auto id = operation.value("objectId", Json());
    // An id that is not a string is taken as its JSON text, so 12 and "12" name the same row and
    // count as a repeat. Null or a missing id becomes empty text and is refused next.
    std::string object_id = id.is_string() ? id.get<std::string>() : id.is_null() ? std::string() : id.dump();
    if (object_id.empty()) throw RequestError(name, at + ".objectId", at + ".objectId обязателен.");
    // Each row may occur once, since all rows are read and compared before the first write: a
    // second operation on the same row would be checked against the state from before the first.
    if (!seen.insert(object_id).second)
      throw RequestError(name, at + ".objectId", "objectId повторяется в operations: " + object_id + ".");
    auto expected = operation.value("expectedState", Json());
    if (!expected.is_object() || expected.empty())
      throw RequestError(name, at + ".expectedState", at + ".expectedState обязателен для update.");
    // Missing changes become an empty object, which validate_changes then refuses with the path of
    // this operation.
    auto changes = operation.value("changes", Json::object());
    out.push_back(Json{{"objectId", object_id},
                       {"changes", validate_changes(changes, name, at + ".changes")},
                       {"expectedState", expected}});
  }
  return out;
}

}  // namespace

// Applies a batch as a whole: all rows are found, read and compared first, then written one after
// another. If a write fails, the rows are put back and the original error is raised again.
Json SpecificationService::update_objects(const std::string& document_id, const Json& operations) {
  Json checked = validate_operations(operations);
  FrameCall call{.kind = FrameKind::specification_object_update,
                 .name = "update_specification_objects",
                 .scope = DocumentScope::owned,
                 .document_id = document_id,
                 .fields = Json{{"document_id", document_id}, {"object_count", checked.size()}}};
  return run_frame(documents_, std::move(call), [checked](const Dispatch& document) {
    auto description = active_description(document);
    auto index = index_rows(description);
    struct Target {
      std::string id;
      Dispatch object;
      bool base;
      Json before, snapshot;
      RowColumns read;
    };
    std::vector<Target> targets;
    // No write happens in this loop, so a missing row or a mismatch in the last operation still
    // leaves the document as it was.
    for (const auto& operation : checked) {
      std::string id = operation.at("objectId");
      auto found = index.find(id);
      if (found == index.end()) throw CorvaneError("specification_object_not_found", "Строка '" + id + "' не найдена.");
      auto [object, base] = found->second;
      RowColumns read;
      Json before = row_payload(object, base, &read);
      assert_expected(before, operation.at("expectedState"));
      auto snapshot = snapshot_row(before, base);
      // Filled by position, so the order here must follow the fields of Target. The moves come
      // last because `before` is still needed for the comparison and the snapshot.
      targets.push_back({id, object, base, std::move(before), std::move(snapshot), std::move(read)});
    }
    try {
      for (std::size_t i = 0; i < targets.size(); ++i) {
        apply_changes(targets[i].object, checked.at(i).at("changes"), &targets[i].read);
        if (failed(targets[i].object.call("Update"), true))
          throw CorvaneError("specification_update_failed", "Update вернул FALSE при пакетном изменении SPW.");
      }
    } catch (...) {
      auto first = std::current_exception();
      std::string failures;
      // Runs backwards over all targets, including those the failed pass had not reached; for
      // three rows the order is 2, 1, 0. The test-then-decrement form stops cleanly at zero with
      // an unsigned index.
      for (std::size_t i = targets.size(); i-- > 0;) {
        try {
          restore_row(targets[i].object, targets[i].snapshot);
        } catch (...) {
          // A row that cannot be restored is noted and the loop goes on, so one failure does not
          // keep the others from being put back.
          auto payload = error_payload("", std::current_exception());
          failures += (failures.empty() ? "" : "; ") + targets[i].id + ": " + payload["errorType"].get<std::string>() +
                      ": " + payload["message"].get<std::string>();
        }
      }
      if (!failures.empty())
        throw CorvaneError("specification_batch_rollback_failed",
                           "Не удалось полностью откатить пакетное изменение SPW: " + failures);
      std::rethrow_exception(first);
    }
    // Indexed anew after the writes, so the `after` records come from rows the description lists
    // now and a vanished row is noticed.
    auto after_index = index_rows(description);
    Json objects = Json::array();
    for (const auto& target : targets) {
      auto found = after_index.find(target.id);
      if (found == after_index.end())
        throw CorvaneError("specification_object_not_found",
                           "Строка исчезла после пакетного изменения: '" + target.id + "'.");
      objects.push_back(Json{{"objectId", target.id},
                             {"before", target.before},
                             {"after", row_payload(found->second.first, found->second.second)}});
    }
    return Json{{"updated", true}, {"saved", false}, {"update_count", targets.size()}, {"objects", objects}};
  });
}

// Reads the files the document refers to and changes nothing. The answer of KOMPAS is first
// brought to one shape, then names and types are paired by position.
Json SpecificationService::list_external_files(bool all_files) {
  FrameCall call{.kind = FrameKind::specification_external_files,
                 .name = "list_specification_external_files",
                 .scope = DocumentScope::owned,
                 .fields = Json{{"all_files", all_files}}};
  return run_frame(documents_, std::move(call), [all_files](const Dispatch& document) {
    Variant answer;
    try {
      auto typed = document.query("IKompasDocument1");
      if (!typed) throw RuntimeError("IKompasDocument1 недоступен.");
      answer = typed.call("GetExternalFilesNamesEx", {Variant(all_files)});
    } catch (const CorvaneError&) {
      // An error that is already a CorvaneError keeps its own code; other exceptions are wrapped
      // with the name of the call.
      throw;
    } catch (const std::exception& error) {
      throw CorvaneError::from_com("GetExternalFilesNamesEx", error);
    }
    // FALSE can come in two forms, alone or as the first element of an array, and both are
    // refused. A leading TRUE is removed, so [TRUE, names, types] and [names, types] are read
    // alike.
    if (answer.type() == ::com::VarType::boolean && !answer.as_bool())
      throw CorvaneError("external_files_read_failed", "GetExternalFilesNamesEx вернул FALSE.");
    std::vector<Variant> values = answer.is_array() ? answer.as_array() : std::vector<Variant>{};
    if (!values.empty() && values.front().type() == ::com::VarType::boolean) {
      if (!values.front().as_bool())
        throw CorvaneError("external_files_read_failed", "GetExternalFilesNamesEx вернул FALSE.");
      values.erase(values.begin());
    }
    if (values.size() < 2)
      throw CorvaneError("external_files_read_failed", "GetExternalFilesNamesEx не вернул пути и типы файлов.");
    // Evens out the forms a list may take: nothing becomes an empty list, a single value a list of
    // one, and an array is used as it is.
    auto as_list = [](const Variant& value) {
      if (value.is_nothing()) return std::vector<Variant>{};
      return value.is_array() ? value.as_array() : std::vector<Variant>{value};
    };
    auto names = as_list(values[values.size() - 2]);
    auto types = as_list(values.back());
    Json files = Json::array();
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string name = names[i].is_nothing() ? std::string() : names[i].to_string();
      // The types may be fewer than the names; a name without one gets a null type and the label
      // "type_None". Type 11 gives "part", 16 "assembly", and another number such as 7 gives
      // "type_7".
      Json type = i < types.size() && !types[i].is_nothing() ? Json(types[i].to_i8()) : Json();
      std::string type_name = type == Json(11)   ? "part"
                              : type == Json(16) ? "assembly"
                                                 : "type_" + (type.is_null() ? std::string("None") : type.dump());
      std::error_code ec;
      // The overload with an error code is used so that a path that cannot be examined is reported
      // as not existing instead of ending the whole listing.
      bool exists = !name.empty() && std::filesystem::is_regular_file(os::path_from_text(name), ec);
      files.push_back(Json{
          {"index", i}, {"file_name", name}, {"file_type", type}, {"file_type_name", type_name}, {"exists", exists}});
    }
    return Json{{"all_files", all_files}, {"count", files.size()}, {"files", files}, {"mutation_performed", false}};
  });
}

// Replaces the whole text of column cells, unlike the item writes of update_object. All targets
// are checked before the first write; afterwards each write is read back, and a failure restores
// the cells already touched.
Json SpecificationService::replace_manual_columns(const Json& replacements) {
  Json list = replacements.is_array() ? replacements : Json::array();
  // Each address and text read strictly before the document is touched.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const RequestReader element("apply_manual_specification_column_replacements", list.at(i),
                                "replacements[" + std::to_string(i) + "]");
    for (const char* key : {"objectId", "column", "expectedText", "newText"}) element.text(key);
  }
  FrameCall call{.kind = FrameKind::specification_populate, .name = "replace_manual_specification_columns"};
  return run_frame(documents_, std::move(call), [list](const Dispatch& document) {
    if (safe_int(document, "DocumentType") != Json(SPECIFICATION_DOCUMENT_TYPE))
      throw ArgumentError("Ожидается независимая SPW.");
    auto description = active_description(document);
    struct Target {
      Dispatch row, column;
      std::string before, after;
    };
    std::vector<Target> targets;
    std::set<std::tuple<std::string, int, int, int>> seen;
    for (const auto& replacement : list) {
      std::string object_id = replacement.at("objectId").get<std::string>();
      auto address = column_address(replacement.at("column").get<std::string>());
      std::string expected = replacement.at("expectedText").get<std::string>();
      std::string wanted = replacement.at("newText").get<std::string>();
      // The resolved address is compared, not the column name as sent, so two spellings that lead
      // to the same cell of a row are also caught as a repeat.
      if (!seen.insert({object_id, address.type, address.type_number, address.block}).second)
        throw ArgumentError("Повторный адрес ручной графы SPW.");
      auto object = find_row(description, object_id);
      // A whole-cell write could cut the row off its links, so linked rows are turned away here
      // while nothing has been written.
      if (row_has_links(object, safe_int(object, "ObjectType") == Json(1)))
        throw ArgumentError("Цельная запись запрещена для строки со связями.");
      Dispatch column;
      for (const auto& candidate : sequence(safe_value(object, "Columns"))) {
        if (safe_int(candidate, "ColumnType") == Json(address.type) &&
            safe_int(candidate, "ColumnTypeNumber") == Json(address.type_number) &&
            safe_int(candidate, "BlockNumber") == Json(address.block)) {
          column = candidate;
          break;
        }
      }
      // The displayed text must equal what the caller saw. A missing column is tested separately
      // below, because its text is empty here and would otherwise match an expected empty text.
      std::string current = column ? safe_str(object_of(safe_value(column, "Text")), "Str") : std::string();
      if (!column || current != expected) throw ArgumentError("Отображаемое содержимое ручной графы изменилось.");
      targets.push_back({object, column, current, wanted});
    }
    std::size_t changed = 0;
    // Shared by the write and its undo. It sets the text, commits the row and hands back the
    // answer of Update for the caller to judge.
    auto write = [](const Target& target, const std::string& text) {
      object_of(target.column.get("Text")).put("Str", Variant(text));
      return target.row.call("Update");
    };
    try {
      for (const auto& target : targets) {
        // Counted before the write, so a cell that fails half-way is restored too. If the second
        // of three fails, changed is 2 and the undo covers targets 1 and 0.
        ++changed;
        auto updated = write(target, target.after);
        // Update is judged loosely, so an answer that is not a boolean passes; the text read back
        // must then match exactly.
        if (failed(updated, false) || safe_str(object_of(target.column.get("Text")), "Str") != target.after)
          throw ArgumentError("КОМПАС не подтвердил цельную запись ручной графы.");
      }
    } catch (...) {
      auto first = std::current_exception();
      try {
        // A restore that KOMPAS takes without effect is as failed as one it refuses;
        // an unreadable cell proves nothing.
        for (std::size_t i = changed; i-- > 0;) {
          auto updated = write(targets[i], targets[i].before);
          if (failed(updated, false) || strict_str(object_of(targets[i].column.get("Text"))) != targets[i].before)
            throw RuntimeError("КОМПАС не подтвердил восстановление ручной графы.");
        }
      } catch (...) {
        // The undo stops at the first cell it cannot prove restored, and the error then carries
        // both failures.
        throw rollback_failure(first, std::current_exception());
      }
      throw;
    }
    return Json{{"replaced", targets.size()}};
  });
}

// Replaces stamp cells together with their line layout. It follows the same plan as the column
// replacement: check all targets, write each with a readback, and undo in reverse on failure.
Json SpecificationService::replace_manual_stamp(const Json& replacements) {
  Json list = replacements.is_array() ? replacements : Json::array();
  // Each cell address and text read strictly before the document is touched:
  // the cell id goes to KOMPAS as a 32-bit integer.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const RequestReader element("apply_manual_specification_stamp_replacements", list.at(i),
                                "replacements[" + std::to_string(i) + "]");
    // The sheet number has no 32-bit limit here because it never goes to KOMPAS; it serves as an
    // index and is held against the number of sheets below.
    element.integer("sheetNumber");
    element.integer32("cellId");
    element.text("expectedText");
    element.text("newText");
  }
  FrameCall call{.kind = FrameKind::specification_populate, .name = "replace_manual_specification_stamp"};
  return run_frame(documents_, std::move(call), [list](const Dispatch& document) {
    if (safe_int(document, "DocumentType") != Json(SPECIFICATION_DOCUMENT_TYPE))
      throw ArgumentError("Ожидается независимая SPW.");
    auto sheets = sequence(document.get("LayoutSheets"));
    struct Target {
      Dispatch stamp, text;
      std::string before;
      std::int64_t style = 0;
      Json layout, after_layout;
      std::string after;
    };
    std::vector<Target> targets;
    std::set<std::pair<std::int64_t, std::int64_t>> seen;
    for (const auto& replacement : list) {
      const auto& sheet = replacement.at("sheetNumber");
      const auto& cell = replacement.at("cellId");
      std::string expected = replacement.at("expectedText").get<std::string>();
      std::string wanted = replacement.at("newText").get<std::string>();
      // The order of these tests matters: both values must be integers before they are read for
      // the set. Sheet numbers count from 1, so with three sheets 1 to 3 are accepted, and the
      // subtraction below cannot leave the list.
      if (!sheet.is_number_integer() || !cell.is_number_integer() ||
          !seen.insert({sheet.get<std::int64_t>(), cell.get<std::int64_t>()}).second || sheet.get<std::int64_t>() < 1 ||
          sheet.get<std::int64_t>() > static_cast<std::int64_t>(sheets.size()))
        throw ArgumentError("Повтор или неверный адрес графы штампа.");
      auto stamp = object_of(sheets[static_cast<std::size_t>(sheet.get<std::int64_t>() - 1)].get("Stamp"));
      auto text = object_of(stamp.call("Text", {Variant::i4(static_cast<std::int32_t>(cell.get<std::int64_t>()))}));
      std::string current = text ? safe_str(text, "Str") : std::string();
      if (!text || current != expected) throw ArgumentError("Содержимое графы штампа изменилось после анализа.");
      // The present layout is kept for the undo, and the layout for the new text is worked out
      // from it. Both happen before the first write, so an error in either leaves the stamp
      // untouched.
      auto layout = specification_text::line_layout(text, sequence);
      auto style = safe_int(text, "Style");
      // Filled by position in the field order of Target. A style that cannot be read is stored as
      // 0, and that value is then used for the write and the undo alike.
      targets.push_back({stamp, text, current, style.is_number_integer() ? style.get<std::int64_t>() : 0, layout,
                         specification_text::translated_layout(layout, wanted), wanted});
    }
    std::size_t changed = 0;
    try {
      for (const auto& t : targets) {
        ++changed;
        specification_text::write_text(t.text, t.after, t.style, t.after_layout, sequence);
        t.stamp.call("Update");
        // The answer of Update is not looked at; success is decided by reading back both the text
        // and the layout.
        if (safe_str(t.text, "Str") != t.after || specification_text::line_layout(t.text, sequence) != t.after_layout)
          throw ArgumentError("Не подтверждены текст и оформление записанного штампа.");
      }
    } catch (...) {
      auto first = std::current_exception();
      try {
        // Covers the cells counted so far, the failing one included, from last to first. Each gets
        // its old text back with the style and layout read before the writes.
        for (std::size_t i = changed; i-- > 0;) {
          const auto& t = targets[i];
          specification_text::write_text(t.text, t.before, t.style, t.layout, sequence);
          t.stamp.call("Update");
          // Read back as the write is: a restore that KOMPAS takes without effect is a failed one.
          if (strict_str(t.text) != t.before || specification_text::line_layout(t.text, sequence) != t.layout)
            throw RuntimeError("Не подтверждены текст и оформление восстановленной графы штампа.");
        }
      } catch (...) {
        throw rollback_failure(first, std::current_exception());
      }
      throw;
    }
    return Json{{"replaced", targets.size()}};
  });
}

}  // namespace corvane::services
