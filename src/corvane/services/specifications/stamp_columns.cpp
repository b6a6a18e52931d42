// The stamp columns of specifications through API5 (ksSpcDocument, ksStamp):
// the specification side of the stamp service.
#include <algorithm>
#include <limits>
#include <set>

#include "corvane/com/member_read.hpp"
#include "corvane/errors.hpp"
#include "corvane/json_room.hpp"
#include "corvane/quote.hpp"
#include "corvane/request.hpp"
#include "corvane/services/specifications/specifications.hpp"
#include "corvane/services/stamp/stamp.hpp"

namespace corvane::services {

using namespace specification_model;
using ::com::Dispatch;
using ::com::Variant;
using json = nlohmann::ordered_json;

namespace {

// Keeps the low 15 bits of a line style, so 32769 becomes 1. Both format_signature and write_cell
// apply it, so two styles that differ only in higher bits compare as equal.
constexpr std::int64_t STYLE_MASK = 32767;

// Accepts JSON integers only: 3.0, "3" and true give nullopt, and each caller words its own error.
// An unsigned value above the int64 range wraps to a negative number, which the callers' `<= 0`
// tests then refuse.
std::optional<std::int64_t> whole(const json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Anything that is not an object becomes a null Dispatch, so callers need one `if (!x)` test
// instead of looking at the variant type.
Dispatch object_of(const Variant& value) { return value.is_dispatch() ? value.as_dispatch() : Dispatch(); }

// Reads a COM status or count. Nothing and unconvertible values become 0, which callers treat as a
// refused call or an empty collection. An exception from the COM call itself still propagates,
// because the argument is evaluated before this function is entered.
std::int64_t int_result(const Variant& value) {
  try {
    return value.is_nothing() ? 0 : value.to_i8();
  } catch (const std::exception&) {
    return 0;
  }
}

std::string failure_text(const std::exception_ptr& error) {
  return error_payload("", error)["message"].get<std::string>();
}

// Reduces an exception to the type and message pair that column_payload stores in a cell's "error"
// member.
json exception_record(const std::exception_ptr& error) {
  auto payload = error_payload("", error);
  return json{{"type", payload["errorType"]}, {"message", payload["message"]}};
}

[[noreturn]] void sheet_not_found(std::int64_t sheet, std::int64_t pages) {
  throw CorvaneError("specification_stamp_sheet_not_found",
                     "Лист " + std::to_string(sheet) + " отсутствует; всего листов: " + std::to_string(pages) + ".");
}

// Callers compare the sheet with the capped page count first, so narrowing it to 32 bits loses
// nothing. A missing stamp throws, and the result is therefore never null.
Dispatch stamp_of(const Dispatch& spc, std::int64_t sheet) {
  auto stamp = object_of(spc.call("GetStampEx", {Variant::i4(static_cast<std::int32_t>(sheet))}));
  if (!stamp)
    throw CorvaneError("specification_stamp_not_found",
                       "Штамп листа " + std::to_string(sheet) + " спецификации не найден.");
  return stamp;
}

// Runs `work` with the stamp open; a failed close takes the place of any error of the work.
template <class Work>
auto with_open_stamp(const Dispatch& stamp, std::int64_t sheet, Work&& work) -> decltype(work()) {
  // The open is tested outside the try block, so a stamp that was refused is not closed.
  if (int_result(stamp.call("ksOpenStamp")) == 0)
    throw CorvaneError("specification_stamp_open_failed",
                       "Не удалось открыть штамп листа " + std::to_string(sheet) + " SPW.");
  auto close = [&] {
    if (int_result(stamp.call("ksCloseStamp")) == 0)
      throw CorvaneError("specification_stamp_close_failed",
                         "Не удалось закрыть штамп листа " + std::to_string(sheet) + " SPW.");
  };
  try {
    // The result is held in a local so that the stamp is closed before the caller gets it. For the
    // same reason `work` has to return a value; a void callable would not compile.
    auto result = work();
    close();
    return result;
  } catch (...) {
    close();
    throw;
  }
}

// The column's dynamic array, or null when the stamp has no such column.
Dispatch text_array(const Dispatch& stamp, std::int64_t cell_id) {
  auto id = Variant::i4(static_cast<std::int32_t>(cell_id));
  // A column number of 0 means that this stamp lacks the cell, and the text is not requested at
  // all.
  if (int_result(stamp.call("ksColumnNumber", {id})) == 0) return {};
  auto value = stamp.call("ksGetStampColumnText", {id});
  auto array = object_of(value);
  // The text can arrive as the dynamic array object itself or wrapped in a one-element variant
  // array; both forms are unpacked here. Any other shape gives null, which callers see as a
  // missing column.
  if (array && array.has_member("ksGetArrayCount")) return array;
  if (value.is_array() && value.as_array().size() == 1) return object_of(value.as_array()[0]);
  return {};
}

// Standard exceptions are swallowed so that a failed release cannot replace the outcome of the
// read or write before it. This matters most in write_cell's catch block, where a throw would hide
// the original error.
void delete_array(const Dispatch& array) {
  try {
    array.call("ksDeleteArray");
  } catch (const std::exception&) {
    // releasing is best effort: the array dies with the call anyway
  }
}

// A member of an API5 text structure: null ("" for the text) when it lacks it; a failed read propagates.
json stamp_member_int(const Dispatch& object, const std::string& member) {
  auto value = corvane::com::read_member(object, member);
  // Objects and arrays have no integer form and read as null. Unlike int_result, a conversion that
  // throws is not turned into 0 here, so it fails the whole column.
  if (value.is_nothing() || value.is_dispatch() || value.is_array()) return nullptr;
  return value.to_i8();
}
std::string stamp_member_text(const Dispatch& object, const std::string& member) {
  auto value = corvane::com::read_member(object, member);
  return value.is_nothing() ? std::string() : value.to_string();
}

// Walks the array on two levels, lines and then their text components. Components are joined
// without a separator and lines with '\n': a line of "AB" and "C" followed by a line of "D" gives
// "ABC\nD".
json array_payload(const Dispatch& kompas, const Dispatch& array) {
  json lines = json::array();
  std::vector<std::string> values;
  auto count = int_result(array.call("ksGetArrayCount"));
  for (std::int64_t l = 0; l < count; ++l) {
    // ksGetArrayItem fills the structure it is handed, so each line gets a new one and nothing
    // carries over from the previous line.
    auto line = new_api5_param_core(kompas, KO_TEXT_LINE_PARAM);
    if (int_result(array.call("ksGetArrayItem", {Variant::i4(static_cast<std::int32_t>(l)), Variant(line)})) == 0)
      throw CorvaneError("specification_stamp_line_read_failed",
                         "Не удалось прочитать строку " + std::to_string(l) + " штампа SPW.");
    json items = json::array();
    std::string value;
    auto components = object_of(line.call("GetTextItemArr"));
    // A line without a component array counts as having no components: it keeps its place with an
    // empty value and empty items.
    auto n = components ? int_result(components.call("ksGetArrayCount")) : 0;
    for (std::int64_t i = 0; i < n; ++i) {
      auto item = new_api5_param_core(kompas, KO_TEXT_ITEM_PARAM);
      if (int_result(components.call("ksGetArrayItem", {Variant::i4(static_cast<std::int32_t>(i)), Variant(item)})) ==
          0)
        throw CorvaneError(
            "specification_stamp_item_read_failed",
            "Не удалось прочитать компонент " + std::to_string(i) + " строки " + std::to_string(l) + ".");
      // A component whose text or members could not be read fails the column, never reads as empty.
      std::string s = stamp_member_text(item, "s");
      value += s;
      items.push_back(json{{"index", i},
                           {"value", s},
                           {"type", stamp_member_int(item, "type")},
                           {"special_number", stamp_member_int(item, "iSNumb")}});
    }
    lines.push_back(
        json{{"index", l}, {"value", value}, {"style", stamp_member_int(line, "style")}, {"items", std::move(items)}});
    // The move has to come after the push above, which copies `value` into the line's record.
    values.push_back(std::move(value));
  }
  // No lines and a single empty line both give "", while two empty lines give "\n". Only the
  // "lines" member tells the first two apart.
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) joined += '\n';
    joined += values[i];
  }
  return json{{"value", std::move(joined)}, {"lines", std::move(lines)}};
}

// Has three outcomes: a missing column is unavailable with a null error, a readable one is
// available, and a failed read is unavailable with the error recorded. Since a failed read does
// not throw, inspection can go on with the sheet's other cells.
json column_payload(const Dispatch& kompas, const Dispatch& stamp, std::int64_t cell_id) {
  json payload{{"cell_id", cell_id},     {"label", std::string(stamp_cell_label(cell_id))},
               {"available", false},     {"value", ""},
               {"lines", json::array()}, {"error", nullptr}};
  // Declared outside the try block so that the release below covers both the successful and the
  // failed read.
  Dispatch array;
  try {
    array = text_array(stamp, cell_id);
    if (!array) return payload;
    auto read = array_payload(kompas, array);
    payload["available"] = true;
    payload["value"] = std::move(read["value"]);
    payload["lines"] = std::move(read["lines"]);
  } catch (...) {
    payload["available"] = false;
    payload["value"] = "";
    payload["lines"] = json::array();
    payload["error"] = exception_record(std::current_exception());
  }
  if (array) delete_array(array);
  return payload;
}

// Opens and closes the stamp for this one cell. replace_cell therefore calls it only after its own
// write block has closed the stamp.
json read_cell(const Dispatch& kompas, const Dispatch& spc, std::int64_t sheet, std::int64_t cell_id) {
  auto stamp = stamp_of(spc, sheet);
  return with_open_stamp(stamp, sheet, [&] { return column_payload(kompas, stamp, cell_id); });
}

// Reduces a column to its formatting, leaving the text out so that states before and after a
// replacement can be compared. One line of style 32769 with a component of type 1 and special
// number 0 gives [[1, [[1, 0]]]].
json format_signature(const json& payload) {
  json out = json::array();
  for (const auto& line : payload.at("lines")) {
    json items = json::array();
    for (const auto& item : line.at("items"))
      items.push_back(json::array({item.at("type"), item.at("special_number")}));
    json style =
        line.at("style").is_number_integer() ? json(line.at("style").get<std::int64_t>() & STYLE_MASK) : json();
    out.push_back(json::array({style, items}));
  }
  return out;
}

// Demands exactly one line with exactly one component, so a column with no lines is refused too.
// The new text may not contain a line break, because it all goes into that one component: "A\nB"
// is rejected.
void require_simple(const json& payload, std::int64_t sheet, std::int64_t cell_id, const std::string& new_text) {
  bool simple = payload.at("lines").size() == 1 && payload.at("lines").at(0).at("items").size() == 1 &&
                new_text.find_first_of("\r\n") == std::string::npos;
  if (!simple)
    throw CorvaneError("complex_specification_stamp_cell_unsupported",
                       "Лист " + std::to_string(sheet) + ", графа " + std::to_string(cell_id) +
                           ": безопасная замена поддерживает одну строку с одним текстовым компонентом.");
}

// Writes `new_text` into the column's one component: read, modify, store back.
void write_cell(const Dispatch& kompas, const Dispatch& stamp, std::int64_t sheet, std::int64_t cell_id,
                const std::string& expected, const std::string& new_text) {
  // The stamp must already be open here; replace_cell sees to that through with_open_stamp.
  auto array = text_array(stamp, cell_id);
  if (!array)
    throw CorvaneError("specification_stamp_cell_not_found",
                       "Графа " + std::to_string(cell_id) + " на листе " + std::to_string(sheet) + " не найдена.");
  try {
    auto before = array_payload(kompas, array);
    // The caller compared the text during an earlier opening of the stamp, and other columns may
    // have been written since. The comparison is repeated on a fresh read, before anything is
    // modified.
    if (before["value"] != expected)
      throw CorvaneError("specification_stamp_precondition_failed",
                         "Лист " + std::to_string(sheet) + ", графа " + std::to_string(cell_id) +
                             ": текст изменился после предварительной проверки.");
    require_simple(before, sheet, cell_id, new_text);
    // array_payload keeps only JSON, so the line and its component are fetched again as COM
    // structures that can be modified and stored back.
    auto line = new_api5_param_core(kompas, KO_TEXT_LINE_PARAM);
    if (int_result(array.call("ksGetArrayItem", {Variant::i4(0), Variant(line)})) == 0)
      throw CorvaneError("specification_stamp_line_read_failed", "Не удалось повторно получить строку графы SPW.");
    const auto& style = before["lines"][0]["style"];
    // The style goes back masked, for example 32769 as 1, and a null style is put as 0.
    line.put("style", Variant::i4(static_cast<std::int32_t>(
                          (style.is_number_integer() ? style.get<std::int64_t>() : 0) & STYLE_MASK)));
    auto components = object_of(line.call("GetTextItemArr"));
    auto item = new_api5_param_core(kompas, KO_TEXT_ITEM_PARAM);
    if (!components || int_result(components.call("ksGetArrayItem", {Variant::i4(0), Variant(item)})) == 0)
      throw CorvaneError("specification_stamp_item_read_failed",
                         "Не удалось повторно получить текстовый компонент графы SPW.");
    // Only the text member is changed; the component's other members stay as ksGetArrayItem
    // delivered them, which is how its formatting is carried over.
    item.put("s", Variant(new_text));
    // The change travels outwards: item into components, components into line, line into array,
    // array into stamp. Each step is checked, so ksSetStampColumnText is reached only when the
    // inner ones were accepted.
    if (int_result(components.call("ksSetArrayItem", {Variant::i4(0), Variant(item)})) == 0)
      throw CorvaneError("specification_stamp_item_write_failed", "Не удалось заменить текстовый компонент графы SPW.");
    auto set = line.call("SetTextItemArr", {Variant(components)});
    // Only an explicit boolean false counts as refusal here. Passing the result through int_result
    // would turn an empty return value into 0 and report a failure.
    if (set.type() == ::com::VarType::boolean && !set.as_bool())
      throw CorvaneError("specification_stamp_line_write_failed", "Не удалось вернуть компоненты в строку графы SPW.");
    if (int_result(array.call("ksSetArrayItem", {Variant::i4(0), Variant(line)})) == 0)
      throw CorvaneError("specification_stamp_array_write_failed", "Не удалось вернуть строку в массив графы SPW.");
    if (int_result(
            stamp.call("ksSetStampColumnText", {Variant::i4(static_cast<std::int32_t>(cell_id)), Variant(array)})) == 0)
      throw CorvaneError("specification_stamp_write_failed",
                         "ksSetStampColumnText отклонил графу " + std::to_string(cell_id) + ".");
  } catch (...) {
    delete_array(array);
    throw;
  }
  delete_array(array);
}

// One column from `expected` to `new_text`, proved by a readback of text and format.
json replace_cell(const Dispatch& kompas, const Dispatch& spc, std::int64_t sheet, std::int64_t cell_id,
                  const std::string& expected, const std::string& new_text, const json& before) {
  // The write and the readback use separate openings of the stamp, so the text is verified after
  // the stamp was closed and fetched anew.
  auto stamp = stamp_of(spc, sheet);
  with_open_stamp(stamp, sheet, [&] {
    write_cell(kompas, stamp, sheet, cell_id, expected, new_text);
    // with_open_stamp stores what the work returns, so a dummy value is needed.
    return true;
  });
  auto after = read_cell(kompas, spc, sheet, cell_id);
  std::string cell = std::to_string(cell_id);
  // read_cell records a column's read failure instead of throwing it, so availability has to be
  // tested before the text is trusted.
  if (after["available"] != true)
    throw CorvaneError("specification_stamp_readback_failed", "Readback графы " + cell + " не вернул текст.");
  if (after["value"] != new_text)
    throw CorvaneError("specification_stamp_readback_failed", "Readback графы " + cell + " не подтвердил newText.");
  // By now the text is already stored, so this throw leaves the column changed and the caller has
  // to set it back. The diagnostics carry both signatures and both full records for comparison.
  if (format_signature(after) != format_signature(before)) {
    CorvaneError error("specification_stamp_format_changed", "После замены изменилось оформление графы " + cell + ".");
    error.add_diagnostic("beforeSignature", format_signature(before));
    error.add_diagnostic("afterSignature", format_signature(after));
    error.add_diagnostic("before", before);
    error.add_diagnostic("after", after);
    throw error;
  }
  return after;
}

// Holds what the write loop and the rollback need, collected before the first write. `expected` is
// also the text to restore, and `before` is the formatting reference in both directions.
struct ColumnTarget {
  std::int64_t sheet = 0;
  std::int64_t cell = 0;
  std::string expected, replacement;
  json before;
};

}  // namespace

SpecificationSheets specification_document_core(const Dispatch& document, const Dispatch& kompas) {
  // The comparison is between JSON values, so a null or other non-numeric result does not match
  // and is refused.
  if (safe_int(document, "DocumentType") != json(SPECIFICATION_DOCUMENT_TYPE))
    throw CorvaneError("specification_document_required", "Команда штампа SPW требует активную спецификацию .spw.");
  // SpcActiveDocument may be exposed as a method or as a property, so the object is asked which
  // form to use.
  auto spc = object_of(kompas.is_method("SpcActiveDocument") ? kompas.call("SpcActiveDocument")
                                                             : kompas.get("SpcActiveDocument"));
  if (!spc)
    throw CorvaneError("api5_specification_unavailable", "API5 SpcActiveDocument не вернул активную спецификацию.");
  auto pages = int_result(spc.call("ksGetSpcDocumentPagesCount"));
  // int_result turns an unusable count into 0, which the lower bound rejects. The upper bound
  // limits how many sheets an inspection without explicit numbers will walk.
  if (pages < 1 || pages > static_cast<std::int64_t>(MAX_SPECIFICATION_SHEETS))
    throw CorvaneError("invalid_specification_page_count",
                       "API5 вернул недопустимое число листов SPW: " + std::to_string(pages) + ".");
  return {spc, pages};
}

// Returns a usable structure or throws, so callers do not test for null. Init is called only where
// the structure offers it.
Dispatch new_api5_param_core(const Dispatch& kompas, int kind) {
  auto param = object_of(kompas.call("GetParamStruct", {Variant::i4(kind)}));
  if (!param)
    throw CorvaneError("api5_parameter_unavailable", "GetParamStruct(" + std::to_string(kind) + ") вернул null.");
  if (param.has_member("Init")) param.call("Init");
  return param;
}

// Null gives nullopt, which the inspection expands to all sheets; an empty list is an error and
// not a synonym for that. Numbers above the page count pass here, since the document is not known
// yet.
std::optional<std::vector<std::int64_t>> validate_sheet_numbers(const json& sheet_numbers) {
  const char* operation = "inspect_specification_stamp";
  if (sheet_numbers.is_null()) return std::nullopt;
  if (!sheet_numbers.is_array() || sheet_numbers.empty())
    throw RequestError(operation, "sheetNumbers", "sheetNumbers должен быть непустым списком или null.");
  if (sheet_numbers.size() > MAX_SPECIFICATION_SHEETS)
    throw RequestError(operation, "sheetNumbers", "sheetNumbers не должен содержать более 10000 номеров.");
  std::vector<std::int64_t> out;
  std::set<std::int64_t> seen;
  for (std::size_t i = 0; i < sheet_numbers.size(); ++i) {
    const std::string at = "sheetNumbers[" + std::to_string(i) + "]";
    auto number = whole(sheet_numbers.at(i));
    if (!number || *number <= 0) throw RequestError(operation, at, at + " должен быть целым > 0.");
    // The set only detects repeats and `out` keeps the requested order: [3, 1] stays as it is,
    // while [3, 1, 3] is refused.
    if (!seen.insert(*number).second)
      throw RequestError(operation, "sheetNumbers", "sheetNumbers содержит повторяющиеся номера.");
    out.push_back(*number);
  }
  return out;
}

// Checks the request's shape without touching the document and returns it unchanged. Repeated
// sheet and cell pairs are left to apply_specification_replacements.
json validate_specification_replacements(const json& replacements) {
  const char* operation = "apply_specification_stamp_replacements";
  if (!replacements.is_array() || replacements.empty())
    throw RequestError(operation, "replacements", "replacements должен быть непустым списком.");
  if (replacements.size() > MAX_REPLACEMENTS)
    throw RequestError(operation, "replacements",
                       "replacements не должен содержать более " + std::to_string(MAX_REPLACEMENTS) + " элементов.");
  const std::vector<std::string> required{"cellId", "expectedText", "newText", "sheetNumber"};
  for (std::size_t i = 0; i < replacements.size(); ++i) {
    const auto& element = replacements.at(i);
    const std::string at = "replacements[" + std::to_string(i) + "]";
    if (!element.is_object()) throw RequestError(operation, at, at + " должен быть объектом.");
    // Both lists are filled before anything is thrown, so one message names every wrong key. An
    // element with only "cellId" and "text" reports expectedText, newText and sheetNumber as
    // missing and text as extra.
    std::vector<std::string> missing, extra;
    for (const auto& key : required) {
      if (!element.contains(key)) missing.push_back(key);
    }
    for (const auto& [key, value] : element.items()) {
      if (std::find(required.begin(), required.end(), key) == required.end()) extra.push_back(key);
    }
    // Missing keys already follow the alphabetical order of `required`, but extra ones come in the
    // request's own order; sorting makes the message independent of it.
    std::sort(extra.begin(), extra.end());
    // Must stay ahead of the value checks below: their at() calls would throw the JSON library's
    // own error for an absent key.
    if (!missing.empty() || !extra.empty())
      throw RequestError(operation, at,
                         at + ": обязательны только " + corvane::quoted(required) +
                             "; missing=" + corvane::quoted(missing) + ", extra=" + corvane::quoted(extra) + ".");
    auto sheet = whole(element.at("sheetNumber"));
    if (!sheet || *sheet <= 0)
      throw RequestError(operation, at + ".sheetNumber", at + ".sheetNumber должен быть целым > 0.");
    auto cell = whole(element.at("cellId"));
    if (!cell || *cell <= 0) throw RequestError(operation, at + ".cellId", at + ".cellId должен быть целым > 0.");
    // The stamp takes a 32-bit cell id: a larger one would address another cell.
    request_integer(operation, at + ".cellId", element.at("cellId"), IntegerWidth::bits32);
    // When both texts have the wrong type, the error points at expectedText.
    if (!element.at("expectedText").is_string() || !element.at("newText").is_string())
      throw RequestError(operation, at + (element.at("expectedText").is_string() ? ".newText" : ".expectedText"),
                         at + ": expectedText/newText должны быть строками.");
    // An identical pair is refused rather than written and counted as a replacement.
    if (element.at("expectedText") == element.at("newText"))
      throw RequestError(operation, at + ".newText", at + ": newText совпадает с expectedText.");
  }
  return replacements;
}

json StampService::inspect_specification(std::string_view document_scope, const json& cell_ids,
                                         const json& sheet_numbers) {
  // The arguments are checked before the scope is entered, so a malformed request fails without a
  // document being opened or read.
  auto ids = validate_cell_ids(cell_ids);
  auto sheets = validate_sheet_numbers(sheet_numbers);
  auto scope = parse_document_scope(document_scope);
  return invoke_scope(
      "inspect_specification_stamp",
      [this, ids, sheets](const Dispatch& document) {
        auto kompas = session_.kompas();
        auto spc = specification_document_core(document, kompas);
        std::vector<std::int64_t> chosen;
        if (sheets) {
          for (auto sheet : *sheets) {
            // All numbers are checked before the first stamp is requested. With three pages, [2,
            // 5] fails on 5 and sheet 2 is not read.
            if (sheet > spc.pages) sheet_not_found(sheet, spc.pages);
            chosen.push_back(sheet);
          }
        } else {
          for (std::int64_t s = 1; s <= spc.pages; ++s) chosen.push_back(s);
        }
        json records = json::array();
        for (auto sheet : chosen) {
          auto stamp = stamp_of(spc.document, sheet);
          // The stamp is opened once for all requested cells of a sheet, unlike read_cell, which
          // opens it for each cell.
          json record = with_open_stamp(stamp, sheet, [&] {
            json cells = json::array();
            std::int64_t nonempty = 0;
            for (auto id : ids) {
              auto payload = column_payload(kompas, stamp, id);
              // Missing and unreadable columns carry an empty value, so they do not add to the
              // count.
              if (!payload["value"].get_ref<const std::string&>().empty()) ++nonempty;
              cells.push_back(std::move(payload));
            }
            return json{{"sheet_number", sheet},
                        {"stamp_sheet_number", safe_int(stamp, "SheetNumb")},
                        {"cells", std::move(cells)},
                        {"nonempty_cell_count", nonempty}};
          });
          // The record is rebuilt because ordered_json keeps insertion order and stamp_reference,
          // read after the stamp is closed, has to stand before the cells.
          json ordered{{"sheet_number", record["sheet_number"]},
                       {"stamp_sheet_number", record["stamp_sheet_number"]},
                       {"stamp_reference", safe_int(stamp, "reference")},
                       {"cells", std::move(record["cells"])},
                       {"nonempty_cell_count", record["nonempty_cell_count"]}};
          records.push_back(std::move(ordered));
        }
        // Room for every member and the two invoke_scope adds: a record that grows copies its sheets.
        json result = object_with_room(11);
        // Nine members are appended here, which with the two added later makes the 11 reserved
        // above. Adding a member means raising that number.
        append_member(result, "document", document_payload(document));
        append_member(result, "api", "API5 ksSpcDocument/ksStamp");
        append_member(result, "sheets", std::move(records));
        append_member(result, "page_count", spc.pages);
        // This is the resolved list: when the request passed null, it holds every sheet from 1 to
        // the page count.
        append_member(result, "requested_sheet_numbers", std::move(chosen));
        append_member(result, "requested_cell_ids", ids);
        append_member(result, "standard_cell_ids", standard_cell_ids());
        append_member(result, "sheet_numbering_note", "SPW GetStampEx uses one-based sheet numbers.");
        append_member(result, "mutation_performed", false);
        return result;
      },
      scope);
}

// Works in passes: every target is read and checked, then the columns are written in request
// order, and after a failure they are set back in reverse. A target that fails its check stops the
// batch before the first write.
json StampService::apply_specification_replacements(const json& replacements) {
  auto checked = validate_specification_replacements(replacements);
  FrameCall call{.kind = FrameKind::guarded_write,
                 .name = "apply_specification_stamp_replacements",
                 .fields = json{{"replacement_count", checked.size()}}};
  return run(std::move(call), [this, checked](const Dispatch& document) {
    auto kompas = session_.kompas();
    auto spc = specification_document_core(document, kompas);
    std::set<std::pair<std::int64_t, std::int64_t>> named;
    for (const auto& r : checked) {
      // A column may appear once per batch, since after a first replacement its text would no
      // longer match what the request expects. (1, 2) and (2, 2) are different columns; (1, 2)
      // twice is refused.
      if (!named.insert({r.at("sheetNumber").get<std::int64_t>(), r.at("cellId").get<std::int64_t>()}).second)
        throw CorvaneError("duplicate_specification_stamp_replacement",
                           "Одна графа штампа SPW указана в replacements несколько раз.");
    }
    std::vector<ColumnTarget> targets;
    for (const auto& r : checked) {
      ColumnTarget t{r.at("sheetNumber"), r.at("cellId"), r.at("expectedText"), r.at("newText"), nullptr};
      if (t.sheet > spc.pages) sheet_not_found(t.sheet, spc.pages);
      // This record serves the checks below and later remains the formatting reference for both
      // the write and its rollback.
      t.before = read_cell(kompas, spc.document, t.sheet, t.cell);
      std::string where = "Лист " + std::to_string(t.sheet) + ", графа " + std::to_string(t.cell);
      if (t.before["available"] != true)
        throw CorvaneError("specification_stamp_cell_not_found",
                           "Графа " + std::to_string(t.cell) + " на листе " + std::to_string(t.sheet) + " не найдена.");
      if (t.before["value"] != t.expected)
        throw CorvaneError("specification_stamp_precondition_failed",
                           where + ": фактический текст не равен expectedText.");
      require_simple(t.before, t.sheet, t.cell, t.replacement);
      targets.push_back(std::move(t));
    }
    // Taken before the first write, so that the result can show the document's changed state on
    // both sides of the batch.
    auto changed_before = read_changed(document);
    json written = json::array();
    std::size_t accepted = 0;  // columns whose write KOMPAS took, the failing one included
    try {
      for (const auto& t : targets) {
        // Counted before the call because replace_cell can fail after the text was stored, in its
        // readback or format check. If the second of three targets fails, `accepted` is 2 and the
        // rollback visits indices 1 and 0.
        ++accepted;
        auto after = replace_cell(kompas, spc.document, t.sheet, t.cell, t.expected, t.replacement, t.before);
        written.push_back(json{{"sheet_number", t.sheet},
                               {"cell_id", t.cell},
                               {"label", std::string(stamp_cell_label(t.cell))},
                               {"before", t.expected},
                               {"after", after["value"]},
                               {"line_style_before", t.before.at("lines").at(0).at("style")},
                               {"line_style_after", after["lines"][0]["style"]},
                               {"format_preserved", true}});
      }
    } catch (...) {
      auto batch = std::current_exception();
      std::string failures;
      for (std::size_t i = accepted; i-- > 0;) {
        const auto& t = targets[i];
        std::string failure;
        // Each column has its own try block, so one that cannot be restored does not keep the
        // earlier ones from being set back.
        try {
          // Every column whose text moved is set back, the failing one from what it shows now.
          auto now = read_cell(kompas, spc.document, t.sheet, t.cell);
          if (now["value"] == t.expected) continue;
          // Earlier columns were confirmed to hold their replacement, so that text is demanded
          // again and a later change makes the restore fail. The failing column may hold something
          // else, so its current text is the starting point.
          std::string from = i + 1 == accepted ? now["value"].get<std::string>() : t.replacement;
          auto restored = replace_cell(kompas, spc.document, t.sheet, t.cell, from, t.expected, t.before);
          if (restored["value"] != t.expected) failure = "readback отката не совпал";
        } catch (...) {
          failure = failure_text(std::current_exception());
        }
        if (!failure.empty())
          failures += (failures.empty() ? "" : "; ") +
                      ("(" + std::to_string(t.sheet) + ", " + std::to_string(t.cell) + "): " + failure);
      }
      // After a complete rollback the caller gets the original error unchanged. Otherwise a new
      // error combines it with the sheet, cell and reason of each failed restore.
      if (failures.empty()) std::rethrow_exception(batch);
      throw CorvaneError("specification_stamp_rollback_failed",
                         "Ошибка пакета: " + failure_text(batch) + "; ошибки отката: " + failures);
    }
    json result{{"document", document_payload(document)}, {"document_scope", "owned"},
                {"api", "API5 ksSpcDocument/ksStamp"},    {"replacement_count", targets.size()},
                {"replacements", std::move(written)},     {"changed_before", changed_before}};
    result["changed_after"] = read_changed(document);
    // This method makes no save call; the new texts are in the open document only.
    result["saved"] = false;
    result["mutation_performed"] = true;
    return result;
  });
}

}  // namespace corvane::services
