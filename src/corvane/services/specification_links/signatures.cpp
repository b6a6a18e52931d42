// The pure side of link detaching: row signatures, draw distributions and the
// stabilisation request list.
#include <algorithm>
#include <cmath>

#include "corvane/errors.hpp"
#include "corvane/request.hpp"
#include "corvane/services/specification_links/specification_links.hpp"

namespace corvane::services::specification_links {

namespace {

// Each signature receives its keys in this order. Json is an ordered_json, whose objects compare
// equal only with members in the same order, so one fixed order keeps the signatures of matching
// rows equal.
constexpr const char* SIGNATURE_KEYS[] = {"objectType",      "sectionNumber", "subsectionNumber", "additionalSection",
                                          "additionalBlock", "nestedSection", "nestedBlock",      "drawPosition",
                                          "performance",     "firstOnSheet",  "incrementPosition"};

// Works on its own copy, so the caller's signature keeps its quantity. The type check comes first
// because erasing by key throws on a value that is not an object.
Json without_quantity(Json signature) {
  if (signature.contains("columns") && signature["columns"].is_object()) signature["columns"].erase("quantity");
  return signature;
}

// A number that counts as a quantity (a flag does not).
bool is_quantity(const Json& value) { return value.is_number() && !value.is_boolean(); }

// A whole number as an integer, else the real itself.
Json quantity_value(double value) {
  // 9.0e15 lies just under 2^53, so a double below it holds a whole number exactly and the cast
  // cannot overflow. 3.0 becomes 3, while 2.5, an infinity and NaN stay reals.
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.0e15)
    return static_cast<std::int64_t>(value);
  return value;
}

// The consecutive runs of rows whose signatures without the quantity agree.
std::vector<std::pair<std::size_t, std::size_t>> runs_of(const Json& signatures) {
  // Pairs are half-open, [start, end), cover the whole list and never overlap. Only neighbours
  // join a run: signatures A, A, B, A give [0,2), [2,3), [3,4).
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::size_t start = 0;
  while (start < signatures.size()) {
    // The key comes from the first row of the run and holds for all of it. The inner loop stops at
    // the first row that differs, which then opens the next run.
    auto key = without_quantity(signatures.at(start));
    std::size_t end = start + 1;
    while (end < signatures.size() && without_quantity(signatures.at(end)) == key) ++end;
    runs.emplace_back(start, end);
    start = end;
  }
  return runs;
}

// Signature i belongs to row i, and callers index both lists with the same number. Anything but an
// array gives an empty list, hence no runs and no access to the rows.
Json plain_signatures(const Json& rows) {
  Json out = Json::array();
  if (rows.is_array())
    for (const auto& row : rows) out.push_back(independent_row_signature(row));
  return out;
}

}  // namespace

Json independent_row_signature(const Json& row) {
  Json signature = Json::object();
  // An absent property is stored as null, so a row without it equals a row that holds null there.
  // The row must be an object, since value() throws on other types.
  for (const char* key : SIGNATURE_KEYS) signature[key] = row.value(key, Json());
  Json columns = Json::object();
  if (row.contains("columns") && row.at("columns").is_object()) {
    for (const auto& [name, cell] : row.at("columns").items()) {
      if (!cell.is_object()) continue;
      // For value type 4 only the shown text enters the signature, so differing values or items do
      // not matter. A display text that is missing or not a string counts as empty.
      if (cell.value("valueType", Json()) == Json(4)) {
        auto text = cell.value("displayText", Json());
        columns[name] = Json{{"recordDisplayText", text.is_string() ? text : Json("")}};
      } else {
        columns[name] = Json{{"value", cell.value("value", Json())}, {"items", cell.value("items", Json())}};
      }
    }
  }
  signature["columns"] = std::move(columns);
  return signature;
}

void set_signature_quantity(Json& signature, const Json& value) {
  // Membership is tested before indexing, because operator[] on a mutable object would insert a
  // null member and so change the signature.
  if (!signature.contains("columns") || !signature["columns"].contains("quantity")) return;
  auto& cell = signature["columns"]["quantity"];
  if (!cell.is_object()) return;
  // Only members already there are overwritten and none is added, so the cell keeps its shape. Of
  // several items just the first takes the quantity.
  if (cell.contains("value")) cell["value"] = value;
  if (cell.contains("items") && cell["items"].is_array() && !cell["items"].empty() && cell["items"][0].is_object())
    cell["items"][0]["value"] = value;
}

Json independent_row_signatures(const Json& rows) {
  Json signatures = plain_signatures(rows);
  for (const auto& [start, end] : runs_of(signatures)) {
    // The maximum is taken over the summary quantities of the source rows and the values of their
    // cells together. Cell values 1 and 2 with a summary of 3 give 3 for each row of the run. It
    // stays empty when the run holds no number.
    std::optional<double> greatest;
    auto consider = [&](const Json& value) {
      if (!is_quantity(value)) return;
      double number = value.get<double>();
      greatest = greatest ? std::max(*greatest, number) : number;
    };
    for (std::size_t i = start; i < end; ++i) {
      consider(rows.at(i).value("summaryQuantity", Json()));
      const auto& columns = signatures[i]["columns"];
      if (columns.contains("quantity") && columns.at("quantity").is_object())
        consider(columns.at("quantity").value("value", Json()));
    }
    if (!greatest) continue;
    // Writing starts once the whole run has been read, so that every row gets the same final
    // maximum.
    for (std::size_t i = start; i < end; ++i) set_signature_quantity(signatures[i], quantity_value(*greatest));
  }
  return signatures;
}

Json independent_draw_distribution(const Json& rows) {
  Json signatures = plain_signatures(rows);
  Json out = Json::array();
  for (const auto& [start, end] : runs_of(signatures)) {
    std::vector<bool> draws;
    // Only the boolean true counts as drawn. A missing flag or the number 1 is recorded as false.
    for (std::size_t i = start; i < end; ++i) draws.push_back(rows.at(i).value("draw", Json()) == Json(true));
    // Sorting drops the order of the flags within a run but keeps their number: true, false and
    // false, true both give [false, true].
    std::sort(draws.begin(), draws.end());
    out.push_back(Json{{"signature", without_quantity(signatures[start])}, {"draw", draws}});
  }
  return out;
}

Json stabilization_requests(const Json& rows) {
  const char* operation = "stabilize_specification_manual_rows";
  const char* refusal = "rows должен содержать objectId каждой ручной строки.";
  if (!rows.is_array() || rows.empty()) throw RequestError(operation, "rows", refusal);
  Json requests = Json::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows.at(i);
    const std::string at = "rows[" + std::to_string(i) + "]";
    if (!row.is_object()) throw RequestError(operation, at, refusal);
    auto id = row.value("objectId", Json());
    // An id that is not a string is taken as its JSON text, so 17 becomes "17". A missing or null
    // id becomes empty and is refused below together with an empty string.
    std::string object_id = id.is_string() ? id.get<std::string>() : id.is_null() ? std::string() : id.dump();
    if (object_id.empty()) throw RequestError(operation, at + ".objectId", refusal);
    auto draw = row.value("draw", Json(false));
    // Other types are read by truthiness: a nonzero number or a non-empty string, array or map
    // means visible. The string "false" is therefore true, while null gives false.
    bool visible = draw.is_boolean()  ? draw.get<bool>()
                   : draw.is_number() ? draw.get<double>() != 0.0
                   : draw.is_string() ? !draw.get<std::string>().empty()
                                      : !draw.is_null() && !draw.empty();
    auto record_columns = row.value("recordColumns", Json());
    if (record_columns.is_null()) record_columns = Json::object();
    if (!record_columns.is_object())
      throw RequestError(operation, at + ".recordColumns", "recordColumns должен быть словарём.");
    // Every text has to be a string here, because the record pass later reads it as one without a
    // further check.
    for (const auto& [name, text] : record_columns.items()) {
      if (!text.is_string())
        throw RequestError(operation, at + ".recordColumns." + name, "recordColumns." + name + " должен быть текстом.");
    }
    // The quantity becomes a member value: one no member takes is refused
    // here, before the passes write anything.
    auto quantity = row.value("quantity", Json());
    request_variant(operation, at + ".quantity", quantity);
    requests.push_back(
        Json{{"objectId", object_id}, {"draw", visible}, {"quantity", quantity}, {"recordColumns", record_columns}});
  }
  return requests;
}

}  // namespace corvane::services::specification_links
