// "stabilize_specification_manual_rows": the visibility, quantities and
// record-column texts of hand-made rows applied again, in five passes, after
// KOMPAS's first save or style rebuild changed them.
#include "corvane/errors.hpp"
#include "corvane/services/specification_links/internal.hpp"
#include "corvane/services/specifications/specifications.hpp"

namespace corvane::services {

using ::com::Dispatch;
using ::com::Variant;
using namespace specification_model;
using namespace specification_links;

namespace {

// A missing number counts as off, just as zero does. A value that is neither null nor a number
// counts as still on.
bool attribute_off(const Dispatch& column) {
  auto number = json_safe(safe_value(column, "AttributeNumber"));
  return number.is_null() || (number.is_number() && number.get<double>() == 0.0);
}

// The row's columns by ColumnType (the last column of a type wins).
std::map<std::int64_t, Dispatch> columns_by_type(const Dispatch& row) {
  std::map<std::int64_t, Dispatch> out;
  for (const auto& column : listing(row, "Columns")) {
    // A column whose type does not read as an integer is left out, so a lookup by type cannot find
    // it.
    auto type = safe_int(column, "ColumnType");
    if (type.is_number_integer()) out[type.get<std::int64_t>()] = column;
  }
  return out;
}

// Returns an empty Dispatch both for a name that column_types() does not know and for a type this
// row lacks. Callers must test the result before using it.
Dispatch record_column(const std::map<std::int64_t, Dispatch>& columns, const std::string& name) {
  auto type = column_types().find(name);
  if (type == column_types().end()) return {};
  auto found = columns.find(type->second);
  return found == columns.end() ? Dispatch() : found->second;
}

// Uses the SetAttributeNumber method where the column has it, else the property of the same
// purpose.
void switch_attribute_off(const Dispatch& column) {
  if (!has(column, "SetAttributeNumber")) {
    column.put("AttributeNumber", Variant(0.0));
    return;
  }
  // A false result alone is not a failure: the column is accepted if its attribute reads as off
  // anyway. Otherwise the property is written as a second attempt, and only a column still on
  // after that raises the error.
  if (!gave_false(column.call("SetAttributeNumber", {Variant(0.0)})) || attribute_off(column)) return;
  column.put("AttributeNumber", Variant(0.0));
  if (!attribute_off(column))
    throw CorvaneError("specification_manual_record_reset_failed", "Не удалось отключить атрибут составной графы.");
}

// Clears grouping and switches on both usage kinds before setting Draw, whether the row is to be
// shown or hidden. The single update at the end applies all of it, and the code and message tell
// which pass failed.
void show(const Dispatch& row, bool draw, const char* code, const char* message) {
  row.put("GroupObject", Variant(false));
  set_spc_used(row, 0, true);
  set_spc_used(row, 1, true);
  row.put("Draw", Variant(draw));
  update_or_fail(row, code, message);
}

// One pass over a fresh listing, rows paired in order with the requests.
template <class Step>
void each_row(const Dispatch& description, const Json& requests, Step&& step) {
  // Listing again gives each pass the rows as the pass before left them. Pairing is by index alone
  // and relies on the id comparison in stabilize_manual_rows; the loop bound only stops at the
  // shorter list.
  auto rows = listing(description, "BaseObjects");
  for (std::size_t i = 0; i < rows.size() && i < requests.size(); ++i) step(rows[i], requests.at(i));
}

// Two full passes: the first switches the attribute off in every named column and updates the
// rows, the second lists the rows anew and writes the texts. The texts thus go into columns
// already in manual mode.
void record_passes(const Dispatch& description, const Json& requests) {
  each_row(description, requests, [](const Dispatch& row, const Json& request) {
    // A request without record columns leaves its row alone, without even an update.
    if (request.at("recordColumns").empty()) return;
    auto columns = columns_by_type(row);
    for (const auto& [name, text] : request.at("recordColumns").items()) {
      auto column = record_column(columns, name);
      if (!column)
        throw CorvaneError("specification_manual_record_column_missing",
                           "В ручной строке отсутствует составная графа '" + name + "'.");
      switch_attribute_off(column);
    }
    update_or_fail(row, "specification_manual_record_reset_failed",
                   "Не удалось закрепить ручной режим составной графы.");
  });
  each_row(description, requests, [](const Dispatch& row, const Json& request) {
    if (request.at("recordColumns").empty()) return;
    auto columns = columns_by_type(row);
    for (const auto& [name, text] : request.at("recordColumns").items()) {
      auto column = record_column(columns, name);
      // A column not found yields an empty list, so it meets the same refusal as a column with no
      // item or with several.
      auto items = column ? listing(column, "ColumnItems") : std::vector<Dispatch>{};
      if (items.size() != 1)
        throw CorvaneError("specification_manual_record_item_missing",
                           "Ручная составная графа не содержит единственную строку.");
      items[0].put("Value", Variant(text.get<std::string>()));
      items[0].put("Visible", Variant(true));
    }
    update_or_fail(row, "specification_manual_record_restore_failed",
                   "Не удалось восстановить текст ручной составной графы.");
  });
}

}  // namespace

Json SpecificationService::stabilize_manual_rows(const std::string& document_id, const Json& rows) {
  // The caller's list is checked and normalised before the frame is entered, so a malformed
  // request fails before any row is touched.
  auto requests = stabilization_requests(rows);
  FrameCall call{.kind = FrameKind::specification_object_update,
                 .name = "stabilize_specification_manual_rows",
                 .scope = DocumentScope::owned,
                 .document_id = document_id,
                 .fields = Json{{"document_id", document_id}}};
  return run_frame(documents_, std::move(call), [requests](const Dispatch& document) {
    auto description = active_description(document);
    Json ids = Json::array();
    for (const auto& row : listing(description, "BaseObjects")) ids.push_back(row_object_id(row));
    Json requested = Json::array();
    for (const auto& request : requests) requested.push_back(request.at("objectId"));
    // The arrays compare element by element, so a missing, extra or reordered row is refused. The
    // later passes need this, since they match request i to row i without looking at ids again.
    if (ids != requested)
      throw CorvaneError("specification_manual_row_order_changed",
                         "Перед стабилизацией изменился порядок ручных строк SPW.");

    // Every row is hidden first, including those that are to be shown in the end. The last pass
    // turns on only the requests with draw true, so the others keep the hidden state set here.
    each_row(description, requests, [](const Dispatch& row, const Json&) {
      show(row, false, "specification_manual_draw_reset_failed", "Не удалось сбросить видимость ручной строки SPW.");
    });
    record_passes(description, requests);
    each_row(description, requests, [](const Dispatch& row, const Json& request) {
      // A null quantity means the caller gave none: the row keeps the one it has.
      if (request.at("quantity").is_null()) return;
      row.put("GroupObject", Variant(false));
      write_columns(row, Json{{"quantity", request.at("quantity")}});
      update_or_fail(row, "specification_manual_quantity_restore_failed",
                     "Не удалось восстановить количество ручной строки SPW.");
    });
    each_row(description, requests, [](const Dispatch& row, const Json& request) {
      // stabilization_requests has already reduced draw to a boolean, so comparing with true
      // covers every form the caller may have used.
      if (request.at("draw") == Json(true))
        show(row, true, "specification_manual_draw_restore_failed",
             "Не удалось восстановить видимость ручной строки SPW.");
    });

    // The rows of the result are listed and read after the last pass, so they report the state
    // reached rather than the one requested. "saved" is false because the passes only update the
    // open document.
    Json result{{"stabilized", true}, {"saved", false}, {"rows", Json::array()}};
    for (const auto& row : listing(description, "BaseObjects")) result["rows"].push_back(row_payload(row, true));
    return result;
  });
}

}  // namespace corvane::services
