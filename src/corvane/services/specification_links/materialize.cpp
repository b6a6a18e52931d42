// Snapshots of source rows and the writes that make an independent row show
// what its source showed.
#include <cmath>
#include <limits>

#include "corvane/errors.hpp"
#include "corvane/quote.hpp"
#include "corvane/services/specification_links/internal.hpp"
#include "corvane/services/specifications/specifications.hpp"
#include "corvane/swallow.hpp"

namespace corvane::services::specification_links {

using ::com::Dispatch;
using ::com::Variant;
using namespace specification_model;

namespace {

// Compared with ColumnType to find the column that receives the summary quantity.
constexpr int QUANTITY_COLUMN_TYPE = 6;
// Columns of this value type get their table attribute switched off and are written back as
// display text instead of item by item.
constexpr int RECORD_VALUE_TYPE = 4;

// Shared by the column count, column structure and item type checks, so callers see one code for
// each kind of mismatch.
const char* const SCHEMA_CHANGED = "specification_materialization_column_schema_changed";

// Asks the snapshot, not the live column, because switching the attribute off may change what the
// live column reports.
bool is_record(const Json& snapshot) { return snapshot.value("valueType", Json()) == Json(RECORD_VALUE_TYPE); }

// Null or 0 (a record column whose table attribute is off).
bool attribute_off(const Json& number) {
  return number.is_null() || (number.is_number() && !number.is_boolean() && number.get<double>() == 0.0);
}

// Prefers the method, whose result can signal refusal; the property write is the fallback for
// objects without it.
void set_attribute_number(const Dispatch& column, double number, const char* message) {
  if (has(column, "SetAttributeNumber")) {
    if (gave_false(column.call("SetAttributeNumber", {Variant(number)})))
      throw CorvaneError("specification_materialization_column_attribute_failed", message);
  } else {
    column.put("AttributeNumber", Variant(number));
  }
}

// Must produce the same keys as expected_schema, since write_column compares the two objects as a
// whole. A key added to one side alone would make each full comparison fail.
Json column_schema(const Dispatch& column) {
  return Json{{"columnType", safe_int(column, "ColumnType")},
              {"columnTypeNumber", safe_int(column, "ColumnTypeNumber")},
              {"blockNumber", safe_int(column, "BlockNumber")},
              {"valueType", safe_int(column, "ValueType")},
              {"attributeNumber", json_safe(safe_value(column, "AttributeNumber"))}};
}

Json expected_schema(const Json& snapshot) {
  return Json{{"columnType", snapshot.at("columnType")},
              {"columnTypeNumber", snapshot.at("columnTypeNumber")},
              {"blockNumber", snapshot.at("blockNumber")},
              {"valueType", snapshot.at("valueType")},
              {"attributeNumber", snapshot.at("attributeNumber")}};
}

// Must run before columns are paired with snapshots by index; a shorter snapshot list would
// otherwise be read past its end.
void require_count(std::size_t actual, const Json& snapshots, bool with_diagnostics) {
  if (actual == snapshots.size()) return;
  CorvaneError error(SCHEMA_CHANGED, "Новая строка получила другой набор типизированных колонок.");
  if (with_diagnostics) {
    error.add_diagnostic("expectedCount", snapshots.size());
    error.add_diagnostic("actualCount", actual);
  }
  throw error;
}

// Writes one column from its snapshot (its attribute number set already).
void write_column(const Dispatch& column, const Json& snapshot, std::size_t index) {
  // Read after the caller has set the attribute number, so the items and schema describe the
  // column in its present state.
  auto items = listing(column, "ColumnItems");
  auto schema = column_schema(column);
  auto same_place = [&](const char* key) { return schema[key] == snapshot.at(key); };
  // A record column with its attribute off is not expected to match its source structure. If the
  // source had attribute 5 and three items, and the new column has attribute 0 and one item, the
  // position keys still agree and the single item takes the whole display text. A record column
  // that misses one of these conditions goes on to the full comparison.
  if (is_record(snapshot) && same_place("columnType") && same_place("columnTypeNumber") && same_place("blockNumber") &&
      attribute_off(schema["attributeNumber"]) && items.size() == 1) {
    auto text = snapshot.value("displayText", Json());
    // A display text that is absent or not a string is written as an empty string.
    items[0].put("Value", Variant(text.is_string() ? text.get<std::string>() : std::string()));
    items[0].put("Visible", Variant(true));
    return;
  }
  auto expected = expected_schema(snapshot);
  // Including the item count in the comparison also guarantees that the loop below finds a
  // snapshot entry for each live item.
  expected["itemCount"] = snapshot.at("items").size();
  schema["itemCount"] = items.size();
  if (schema != expected) {
    CorvaneError error(SCHEMA_CHANGED, "Новая строка получила другую структуру типизированной колонки. Колонка " +
                                           std::to_string(index) + ": ожидалось " + expected.dump() + ", получено " +
                                           schema.dump() + ".");
    error.add_diagnostic("columnIndex", index);
    error.add_diagnostic("expected", expected);
    error.add_diagnostic("actual", schema);
    throw error;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = snapshot.at("items").at(i);
    // Checked just before each item is written, so a mismatch at item 2 leaves items 0 and 1
    // changed. While a new row is being filled, add_materialized_base handles this by deleting the
    // row.
    if (safe_int(items[i], "ValueType") != item.at("valueType"))
      throw CorvaneError(SCHEMA_CHANGED, "Новая строка получила другой тип элемента колонки.");
    items[i].put("Value", variant_of(item.at("value")));
    // Null means the snapshot holds no value for the flag, and the item keeps what it has; Key is
    // treated the same way. Value has no such guard: a null there is written as an empty variant.
    if (!item.at("visible").is_null()) items[i].put("Visible", Variant(item.at("visible").get<bool>()));
    if (!item.at("key").is_null()) items[i].put("Key", variant_of(item.at("key")));
  }
}

}  // namespace

bool has(const Dispatch& object, const std::string& name) { return object.has_member(name); }

// An empty result or an integer 0 is not a failure; the type must be boolean as well as the value
// false.
bool gave_false(const Variant& result) { return result.type() == ::com::VarType::boolean && !result.as_bool(); }

Variant variant_of(const Json& value) {
  if (value.is_boolean()) return Variant(value.get<bool>());
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    // 2147483647 still goes out as a 32-bit integer, while 2147483648 takes the 64-bit form.
    if (number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max())
      return Variant::i4(static_cast<std::int32_t>(number));
    return Variant::i8(number);
  }
  if (value.is_number()) return Variant(value.get<double>());
  if (value.is_string()) return Variant(value.get<std::string>());
  // Null, arrays and objects all end up here as an empty variant.
  return Variant();
}

std::vector<Dispatch> listing(const Dispatch& object, const std::string& collection) {
  return sequence(object.get(collection));
}

void set_spc_used(const Dispatch& row, int kind, bool flag) {
  // A row without the member is left alone and no error is raised.
  if (has(row, "SetSpcUsed")) row.call("SetSpcUsed", {Variant::i4(kind), Variant(flag)});
}

void update_or_fail(const Dispatch& object, const char* code, const char* message) {
  if (gave_false(object.call("Update"))) throw CorvaneError(code, message);
}

// A failed call is recorded as null, which apply_materialized_base_state skips, so an unknown flag
// is not written as false.
Json spc_used(const Dispatch& row, int kind) {
  auto used = value_or_error([&] { return row.call("SpcUsed", {Variant::i4(kind)}).to_bool(); });
  return used.ok() ? Json(*used.value) : Json(nullptr);
}

// Keeps both the items and the displayed text of each column, because write_column restores record
// columns from the text and others from the items. The order of the array is the pairing key for
// the later writes.
Json materialized_column_snapshot(const Variant& collection) {
  Json out = Json::array();
  for (const auto& column : sequence(collection)) {
    Json items = Json::array();
    for (const auto& item : sequence(safe_value(column, "ColumnItems"))) {
      items.push_back(Json{{"value", json_safe(safe_value(item, "Value"))},
                           {"valueType", safe_int(item, "ValueType")},
                           {"visible", safe_bool(item, "Visible")},
                           {"key", safe_int(item, "Key")}});
    }
    auto text = safe_value(column, "Text");
    out.push_back(Json{{"columnType", safe_int(column, "ColumnType")},
                       {"columnTypeNumber", safe_int(column, "ColumnTypeNumber")},
                       {"blockNumber", safe_int(column, "BlockNumber")},
                       {"valueType", safe_int(column, "ValueType")},
                       {"attributeNumber", json_safe(safe_value(column, "AttributeNumber"))},
                       {"displayText", text.is_dispatch() ? safe_str(text.as_dispatch(), "Str") : std::string()},
                       {"items", std::move(items)}});
  }
  return out;
}

// The first quantity column decides. Null comes back when there is no such column, when its number
// or block is not an integer, or when SummaryCount fails; the writer then leaves the quantity
// alone.
Json materialized_summary_quantity(const Dispatch& row) {
  for (const auto& column : sequence(safe_value(row, "Columns"))) {
    if (safe_int(column, "ColumnType") != Json(QUANTITY_COLUMN_TYPE)) continue;
    auto number = safe_int(column, "ColumnTypeNumber");
    auto block = safe_int(column, "BlockNumber");
    if (!number.is_number_integer() || !block.is_number_integer()) return nullptr;
    auto count = value_or_error([&] {
      return row.call("SummaryCount", {Variant::i4(number.get<std::int32_t>()), Variant::i4(block.get<std::int32_t>())})
          .to_r8();
    });
    return count.ok() ? Json(*count.value) : Json(nullptr);
  }
  return nullptr;
}

Json materialized_base_snapshot(const Dispatch& row) {
  auto attribute = json_safe(safe_value(row, "AttributeNumber"));
  Json properties = Json::object();
  for (auto name : MATERIALIZED_BASE_PROPERTIES)
    properties[std::string(name)] = json_safe(safe_value(row, std::string(name)));
  Json used = Json::object();
  for (int kind : SPC_USED_TYPES) used[std::to_string(kind)] = spc_used(row, kind);
  // An attribute number of null is normalised to 0.0, so the writers get a number for a row
  // without an attribute.
  return Json{{"section", safe_int(row, "Section")},
              {"subsection", safe_int(row, "Subsection")},
              {"attributeNumber", attribute_off(attribute) ? Json(0.0) : attribute},
              {"properties", std::move(properties)},
              {"spcUsed", std::move(used)},
              {"columns", materialized_column_snapshot(safe_value(row, "Columns"))},
              {"additionalColumns", materialized_column_snapshot(safe_value(row, "AdditionalColumns"))},
              {"summaryQuantity", materialized_summary_quantity(row)}};
}

// Reads the full snapshot, then overrides what would tie the new row to an attribute. The usage
// object is replaced whole, so a kind other than 0 and 1 is absent and stays untouched when the
// state is applied.
Json independent_base_snapshot(const Dispatch& row) {
  Json snapshot = materialized_base_snapshot(row);
  snapshot["attributeNumber"] = 0.0;
  snapshot["spcUsed"] = Json{{"0", true}, {"1", true}};
  return snapshot;
}

// Returns whether a column was switched, which tells the caller to update the row before its
// columns are read again and filled.
bool reset_materialized_record_columns(const Variant& collection, const Json& snapshots) {
  auto columns = sequence(collection);
  require_count(columns.size(), snapshots, false);
  bool switched = false;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!is_record(snapshots.at(i))) continue;
    set_attribute_number(columns[i], 0.0, "Не удалось отключить табличный атрибут составной колонки.");
    switched = true;
  }
  return switched;
}

void write_materialized_columns(const Variant& collection, const Json& snapshots) {
  auto columns = sequence(collection);
  require_count(columns.size(), snapshots, true);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& snapshot = snapshots.at(i);
    // Record columns stay at 0 whatever the source had. Another column with source attribute 7
    // gets 7 back first, so that the schema comparison in write_column finds 7 on both sides. A
    // number that is null is not written.
    Json number = is_record(snapshot) ? Json(0.0) : snapshot.at("attributeNumber");
    if (number.is_number())
      set_attribute_number(columns[i], number.get<double>(),
                           "Не удалось восстановить номер табличного атрибута колонки.");
    write_column(columns[i], snapshot, i);
  }
}

// A quantity column that showed nothing reads a summary of 0: writing it
// would show a "0" the source never showed, so it stays empty.
bool showed_nothing(const Json& columns) {
  // Looks at the first quantity column alone, the same one from which the summary was taken.
  for (const auto& column : columns) {
    if (column.value("columnType", Json()) != Json(QUANTITY_COLUMN_TYPE)) continue;
    return column.value("displayText", std::string()).empty();
  }
  return false;
}

// Must follow write_materialized_columns, whose item values it overrides. Hidden rows and rows
// without a summary are left as the column write made them.
void write_visible_materialized_summary_quantity(const Dispatch& row, const Json& snapshot) {
  if (snapshot.at("properties").value("Draw", Json()) != Json(true) || snapshot.at("summaryQuantity").is_null()) return;
  double quantity = snapshot.at("summaryQuantity").get<double>();
  if (quantity == 0.0 && showed_nothing(snapshot.at("columns"))) return;
  for (const auto& column : sequence(safe_value(row, "Columns"))) {
    if (safe_int(column, "ColumnType") != Json(QUANTITY_COLUMN_TYPE)) continue;
    auto items = listing(column, "ColumnItems");
    if (items.empty()) return;
    // A quantity of 4.0 is written as integer 4, and 2.5 stays a double. The limit of 2.0e9 lies
    // below the 32-bit maximum of 2147483647, so the cast cannot overflow; 3.0e9 is therefore
    // written as a double.
    bool whole = std::trunc(quantity) == quantity && std::fabs(quantity) < 2.0e9;
    items[0].put("Value", whole ? Variant::i4(static_cast<std::int32_t>(quantity)) : Variant(quantity));
    return;
  }
}

// Writes into the row without updating it; the caller has to call Update. A section or subsection
// that is not an integer falls back to 0.
void apply_materialized_base_state(const Dispatch& row, const Json& snapshot) {
  auto section = snapshot.at("section").is_number_integer() ? snapshot.at("section") : Json(0);
  if (has(row, "SetSection") && gave_false(row.call("SetSection", {variant_of(section)})))
    throw CorvaneError("specification_materialization_section_failed",
                       "Не удалось восстановить раздел независимой строки SPW.");
  row.put("Subsection",
          variant_of(snapshot.at("subsection").is_number_integer() ? snapshot.at("subsection") : Json(0)));
  auto attribute = snapshot.at("attributeNumber");
  row.put("AttributeNumber", Variant(attribute.is_number() ? attribute.get<double>() : 0.0));
  for (int kind : SPC_USED_TYPES) {
    const auto& flag = snapshot.at("spcUsed").value(std::to_string(kind), Json());
    if (!flag.is_null()) set_spc_used(row, kind, flag.get<bool>());
  }
  // Null properties are skipped so that a value missing from the snapshot does not overwrite the
  // row's own with an empty one.
  for (auto name : MATERIALIZED_BASE_PROPERTIES) {
    const auto& value = snapshot.at("properties").value(std::string(name), Json());
    if (!value.is_null()) row.put(std::string(name), variant_of(value));
  }
}

// Synchronisation and source editing are turned off, and geometry and attachments removed, before
// the snapshot state is written. The single Update at the end covers these changes and the column
// values written earlier by add_materialized_base.
void restore_materialized_base_state(const Dispatch& row, const Json& snapshot) {
  row.put("SyncronizeWithProperties", Variant(false));
  row.put("EditSourceObject", Variant(false));
  if (has(row, "ClearGeometry")) row.call("ClearGeometry", {Variant(true), Variant(true)});
  delete_attachments(safe_value(row, "AttachedDocuments"));
  apply_materialized_base_state(row, snapshot);
  update_or_fail(row, "specification_materialization_update_failed", "Update новой независимой строки вернул FALSE.");
}

std::size_t delete_attachments(const Variant& collection) {
  auto attachments = sequence(collection);
  // The test-then-decrement form suits an unsigned index: three attachments are visited as 2, 1,
  // 0, and an empty collection skips the loop and returns 0.
  for (std::size_t i = attachments.size(); i-- > 0;) {
    // A missing Delete member is an error here, unlike the optional members skipped elsewhere,
    // because the attachment would otherwise stay.
    if (!has(attachments[i], "Delete") || gave_false(attachments[i].call("Delete")))
      throw CorvaneError("attached_document_delete_failed", "Не удалось удалить ссылку на документ из SPW.");
  }
  return attachments.size();
}

// Adds the row, switches record attributes off, updates if needed, writes the columns, then
// applies the row state. The row is returned only when all of these succeed.
Dispatch add_materialized_base(const Dispatch& description, const Json& snapshot) {
  auto section = snapshot.at("section").is_number_integer() ? snapshot.at("section") : Json(0);
  auto attribute = snapshot.at("attributeNumber");
  Variant created;
  try {
    created = description.get("BaseObjects")
                  .as_dispatch()
                  .call("Add", {variant_of(section), Variant(attribute.is_number() ? attribute.get<double>() : 0.0)});
  } catch (const CorvaneError&) {
    throw;
  } catch (const std::exception& failure) {
    throw CorvaneError::from_com("ISpecificationBaseObjects.Add", failure);
  }
  // A result that is not an object is treated like a null one. This check stands outside the try
  // block below because there is no row to delete yet.
  Dispatch row = created.is_dispatch() ? created.as_dispatch() : Dispatch();
  if (!row)
    throw CorvaneError("specification_materialization_add_failed", "BaseObjects.Add не создал независимую строку SPW.");
  try {
    // The two results are held in separate variables so that both collections are reset; calling
    // the second inside an || would skip it once the first returned true.
    bool main_switched = reset_materialized_record_columns(safe_value(row, "Columns"), snapshot.at("columns"));
    bool additional_switched =
        reset_materialized_record_columns(safe_value(row, "AdditionalColumns"), snapshot.at("additionalColumns"));
    // The columns are fetched again after this Update, so the writes below see the item layout
    // left by the switched-off attributes.
    if (main_switched || additional_switched)
      update_or_fail(row, "specification_materialization_record_reset_failed",
                     "Не удалось отключить табличный атрибут составной колонки.");
    write_materialized_columns(safe_value(row, "Columns"), snapshot.at("columns"));
    write_materialized_columns(safe_value(row, "AdditionalColumns"), snapshot.at("additionalColumns"));
    restore_materialized_base_state(row, snapshot);
    return row;
  } catch (...) {
    // Without this, a half-filled row would stay among the description's rows. The bare throw
    // afterwards passes on the original failure with its type intact.
    best_effort("corvane.specifications", "удаление недоделанной независимой строки", "её заполнение не удалось",
                [&] { row.call("Delete"); });
    throw;
  }
}

}  // namespace corvane::services::specification_links
