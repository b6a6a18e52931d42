/*
 * Reads and rewrites the stamp cells of a drawing and swaps the layout style of its sheets through
 * COM. The public methods check their JSON arguments first and then pass a core to run(), which
 * calls it with the document; each drawing core starts from drawing_sheets_core(). A write
 * resolves and checks all its targets, keeps their old values, writes, calls Update and reads
 * back, and on an error puts the old values back in reverse order. The safe_ readers turn a failed
 * read into an empty value, while cell_payload() reports it as the cell's error. The checks and
 * the rollback in stamp_module also serve the specification side.
 */
#include "corvane/services/stamp/stamp.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <set>
#include <utility>

#include "corvane/com/member_read.hpp"
#include "corvane/errors.hpp"
#include "corvane/json_room.hpp"
#include "corvane/quote.hpp"
#include "corvane/request.hpp"
#include "corvane/services/drawing_content/drawing_content_values.hpp"
#include "corvane/swallow.hpp"
#include "corvane/text.hpp"
#include "platform/com/com_error.hpp"
#include "platform/com/hresult.hpp"

namespace corvane::services {

using namespace stamp_module;

using ::com::Dispatch;
using ::com::Variant;
using ::com::VarType;
using json = nlohmann::ordered_json;

namespace {

// ---- COM value helpers ------------------------------------------------------

Dispatch object_of(const Variant& value) { return value.is_dispatch() ? value.as_dispatch() : Dispatch(); }

// Turns a refused interface into a ComError, so callers can use the result without testing it for
// null.
Dispatch cast_api7(const Dispatch& object, const std::string& interface_name) {
  auto typed = object.cached_query(interface_name);
  if (!typed)
    throw ::com::ComError(::com::E_NOINTERFACE_, interface_name, "QueryInterface(" + interface_name + ") refused");
  return typed;
}

// Uses the 32-bit type whenever the value fits: 2147483647 goes out as i4, 2147483648 as i8.
Variant int_variant(std::int64_t value) {
  if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max())
    return Variant::i4(static_cast<std::int32_t>(value));
  return Variant::i8(value);
}

// Text and arrays count by emptiness, not by content: the string "0" is true, "" is false. A null
// value is false, so an Update without a return value is recorded as false.
bool truthy(const Variant& value) {
  switch (value.type()) {
    case VarType::empty:
    case VarType::null: return false;
    case VarType::boolean: return value.as_bool();
    case VarType::i4: return value.as_i4() != 0;
    case VarType::i8: return value.as_i8() != 0;
    case VarType::r8: return value.as_r8() != 0.0;
    case VarType::bstr: return !value.as_string().empty();
    case VarType::dispatch: return !value.as_dispatch().is_null();
    case VarType::array: return !value.as_array().empty();
    case VarType::byref_i4: return value.as_byref() && *value.as_byref() != 0;
  }
  return false;
}

// Gives no value, rather than 0, for what is not a number. Reals lose their fraction toward zero
// (2.9 gives 2, -2.9 gives -2), while text has to be a whole number once trimmed: " 7 " gives 7,
// "7.0" gives nothing.
std::optional<std::int64_t> int_of(const Variant& value) {
  switch (value.type()) {
    case VarType::boolean: return value.as_bool() ? 1 : 0;
    case VarType::i4: return value.as_i4();
    case VarType::i8: return value.as_i8();
    case VarType::byref_i4:
      if (value.as_byref()) return *value.as_byref();
      return std::nullopt;
    case VarType::r8: {
      double number = std::trunc(value.as_r8());
      // Casting a double outside the 64-bit range is undefined in C++. The bound lies a little
      // under 2^63, about 9.223e18, and the finite test also stops NaN.
      if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) return std::nullopt;
      return static_cast<std::int64_t>(number);
    }
    case VarType::bstr: {
      auto trimmed = text::trim(value.as_string());
      std::int64_t number = 0;
      const char* first = trimmed.data();
      const char* last = first + trimmed.size();
      // std::from_chars does not accept a leading plus, so it is stepped over by hand.
      if (first != last && *first == '+') ++first;
      auto [end, error] = std::from_chars(first, last, number);
      // Parsing must use up the whole text; "12a" stops at the letter and is refused.
      if (error != std::errc() || end != last || first == last) return std::nullopt;
      return number;
    }
    default: return std::nullopt;
  }
}

// A missing member, a failed read and a null value all end as nullopt, so callers cannot tell them
// apart.
std::optional<Variant> safe_get(const Dispatch& object, const std::string& member) {
  try {
    auto value = object.get(member);
    if (value.is_nothing()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An unreadable member gives "", the same as an empty one. A comparison with an expected empty
// string therefore passes for both.
std::string safe_str(const Dispatch& object, const std::string& member) {
  auto value = safe_get(object, member);
  if (!value) return "";
  if (value->is_string()) return value->as_string();
  if (value->type() == VarType::boolean) return value->as_bool() ? "True" : "False";
  try {
    return value->to_string();
  } catch (const std::exception&) {
    return "";
  }
}

// Has no value when the read fails and also when the value is not a whole number by the rules of
// int_of().
std::optional<std::int64_t> safe_int(const Dispatch& object, const std::string& member) {
  auto value = safe_get(object, member);
  return value ? int_of(*value) : std::nullopt;
}

// Keeps "unreadable" apart from false; invoke_scope() needs that difference to judge the Changed
// flag.
std::optional<bool> safe_bool(const Dispatch& object, const std::string& member) {
  auto value = safe_get(object, member);
  if (!value) return std::nullopt;
  return truthy(*value);
}

// A member of a cell's line: null when the line lacks it; a failed read fails the cell.
std::optional<std::int64_t> line_int(const Dispatch& line, const std::string& member) {
  auto value = corvane::com::read_member(line, member);
  return value.is_nothing() ? std::nullopt : int_of(value);
}

template <class T>
json nullable(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// A plain value as the result shows it; objects and arrays are not plain.
json plain(const Variant& value) {
  switch (value.type()) {
    case VarType::boolean: return value.as_bool();
    case VarType::i4: return value.as_i4();
    case VarType::i8: return value.as_i8();
    case VarType::r8: return value.as_r8();
    case VarType::bstr: return value.as_string();
    case VarType::byref_i4: return value.as_byref() ? json(*value.as_byref()) : json(nullptr);
    default: return nullptr;
  }
}

// Null or false: nothing; a sequence: its members but the null ones; any
// other value: itself.
std::vector<Variant> normalize_variant(const Variant& value) {
  if (value.is_nothing() || (value.type() == VarType::boolean && !value.as_bool())) return {};
  if (!value.is_array()) return {value};
  std::vector<Variant> items;
  for (const auto& item : value.as_array()) {
    if (item.is_nothing()) continue;
    // A member can be of dispatch type and still hold no object. Dropping it here keeps the line
    // numbers in cell_payload() free of gaps.
    if (item.is_dispatch() && item.as_dispatch().is_null()) continue;
    items.push_back(item);
  }
  return items;
}

// Rethrows the stored exception to reach its message. Something not derived from std::exception
// gets an empty message but still goes through error_type_name().
json error_payload(const std::exception_ptr& error) {
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    message = failure.what();
  } catch (...) {
    message = "";
  }
  return json{{"type", error_type_name(error)}, {"message", message}};
}

// The separator stands only between parts: {"a", "b"} with "; " gives "a; b", and an empty list
// gives "".
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string index_text(std::size_t index) { return std::to_string(index); }

// ---- Argument helpers -------------------------------------------------------

// The whole number of a JSON value; booleans and reals are not whole numbers.
std::optional<std::int64_t> json_int(const json& value) {
  // The JSON library keeps unsigned numbers apart from signed ones. A value above the signed
  // 64-bit maximum is refused here, as the cast would turn it negative.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// An empty list is refused, so an accepted request names at least one target; a list of exactly
// MAX_REPLACEMENTS items still passes.
void require_list(std::string_view operation, const json& replacements) {
  if (!replacements.is_array() || replacements.empty())
    throw RequestError(std::string(operation), "replacements", "replacements должен быть непустым списком.");
  if (replacements.size() > MAX_REPLACEMENTS)
    throw RequestError(std::string(operation), "replacements",
                       "replacements не должен содержать более " + std::to_string(MAX_REPLACEMENTS) + " элементов.");
}

// The element must already be known to be an object. Missing and extra keys are gathered into one
// error, so a misspelt key shows on both sides: "text" in place of "newText" gives missing newText
// and extra text.
void require_exact_keys(std::string_view operation, const json& element, std::size_t index,
                        std::vector<std::string> required) {
  // binary_search below needs sorted keys; `required` is a by-value copy, so the caller's list
  // keeps its order.
  std::sort(required.begin(), required.end());
  std::vector<std::string> missing, extra;
  for (const auto& key : required) {
    if (!element.contains(key)) missing.push_back(key);
  }
  for (const auto& [key, value] : element.items()) {
    if (!std::binary_search(required.begin(), required.end(), key)) extra.push_back(key);
  }
  if (missing.empty() && extra.empty()) return;
  // Extra keys come in the order of the request; sorting makes the message independent of it.
  std::sort(extra.begin(), extra.end());
  const std::string at = "replacements[" + index_text(index) + "]";
  throw RequestError(std::string(operation), at,
                     at + ": обязательны только " + quoted(required) + "; missing=" + quoted(missing) +
                         ", extra=" + quoted(extra) + ".");
}

// "Лист 0, ячейка 2", the start of the messages about one cell.
std::string cell_name(std::int64_t sheet_index, std::int64_t cell_id) {
  return "Лист " + std::to_string(sheet_index) + ", ячейка " + std::to_string(cell_id);
}

}  // namespace

// ---- Module functions -------------------------------------------------------

std::string_view stamp_cell_label(std::int64_t cell_id) {
  // An ID outside the standard table is still a valid request and gets the label "custom".
  for (const auto& [id, label] : STANDARD_STAMP_CELLS) {
    if (id == cell_id) return label;
  }
  return "custom";
}

const json& standard_cell_ids() {
  // Built on the first call and shared by reference afterwards. The IDs become strings because
  // JSON object keys are strings.
  static const json standard = [] {
    json out = object_with_room(STANDARD_STAMP_CELLS.size());
    for (const auto& [id, label] : STANDARD_STAMP_CELLS) out[std::to_string(id)] = std::string(label);
    return out;
  }();
  return standard;
}

// A marker in either text is enough, because one flag governs both the read compared with the
// expected text and the later readback compared with the new one.
bool keeps_invisible_layout(std::string_view expected_text, std::string_view new_text) {
  return expected_text.find("$|") != std::string_view::npos || new_text.find("$|") != std::string_view::npos;
}

// Reads the text in the form in which the request is compared with it. In line mode two lines "A"
// and "B" read as "A\nB", so the expected text needs the same line breaks.
std::string stamp_text_value(const Dispatch& text, bool keep_invisible_layout) {
  if (keep_invisible_layout) {
    // The whole string drops "$|"; the lines keep it. Unreadable lines fall back to the whole string.
    auto by_lines = value_or_error([&] {
      // Lines are asked for by position, from 0 to Count - 1. A single line that fails abandons
      // the whole line-wise read, never leaving a text with a line missing.
      const std::int64_t count = text.get("Count").to_i8();
      std::vector<std::string> lines;
      for (std::int64_t i = 0; i < count; ++i) {
        auto line = cast_api7(object_of(text.call("TextLine", {int_variant(i)})), "ITextLine");
        lines.push_back(line.get("Str").to_string());
      }
      return joined(lines, "\n");
    });
    if (by_lines.ok()) return std::move(*by_lines.value);
  }
  return safe_str(text, "Str");
}

// Null selects the standard IDs in table order. An explicit list keeps the caller's order, which
// inspect_core() follows for the cells; a repeated ID such as [2, 2] is refused.
std::vector<std::int64_t> validate_cell_ids(const json& cell_ids) {
  std::vector<std::int64_t> ids;
  if (cell_ids.is_null()) {
    for (const auto& [id, label] : STANDARD_STAMP_CELLS) ids.push_back(id);
    return ids;
  }
  if (!cell_ids.is_array() || cell_ids.empty()) throw ArgumentError("cellIds должен быть непустым списком или null.");
  if (cell_ids.size() > MAX_CELL_IDS)
    throw ArgumentError("cellIds не должен содержать более " + std::to_string(MAX_CELL_IDS) + " ID.");
  for (std::size_t i = 0; i < cell_ids.size(); ++i) {
    auto id = json_int(cell_ids.at(i));
    if (!id || *id <= 0) throw ArgumentError("cellIds[" + index_text(i) + "] должен быть положительным целым.");
    ids.push_back(*id);
  }
  if (std::set<std::int64_t>(ids.begin(), ids.end()).size() != ids.size())
    throw ArgumentError("cellIds содержит повторяющиеся ID.");
  return ids;
}

// Checks what can be known without a document and returns the list unchanged. The first bad
// element ends the check, and the error carries its path, such as replacements[1].cellId. Whether
// two items name one cell is left to apply_replacements_core().
json validate_replacements(const json& replacements) {
  const std::string operation = "apply_drawing_stamp_replacements";
  require_list(operation, replacements);
  for (std::size_t i = 0; i < replacements.size(); ++i) {
    const auto& element = replacements.at(i);
    const std::string at = "replacements[" + index_text(i) + "]";
    if (!element.is_object()) throw RequestError(operation, at, at + " должен быть объектом.");
    require_exact_keys(operation, element, i, {"sheetIndex", "cellId", "expectedText", "newText"});
    auto sheet_index = json_int(element.at("sheetIndex"));
    if (!sheet_index || *sheet_index < 0)
      throw RequestError(operation, at + ".sheetIndex", at + ".sheetIndex должен быть целым >= 0.");
    auto cell_id = json_int(element.at("cellId"));
    if (!cell_id || *cell_id <= 0) throw RequestError(operation, at + ".cellId", at + ".cellId должен быть целым > 0.");
    // The stamp takes a 32-bit cell id: a larger one would address another cell.
    request_integer(operation, at + ".cellId", element.at("cellId"), IntegerWidth::bits32);
    const auto& expected = element.at("expectedText");
    const auto& replacement = element.at("newText");
    // When both texts have the wrong type, the error names expectedText.
    if (!expected.is_string() || !replacement.is_string())
      throw RequestError(operation, at + (expected.is_string() ? ".newText" : ".expectedText"),
                         at + ": expectedText/newText должны быть строками.");
    const auto& expected_text = expected.get_ref<const std::string&>();
    const auto& new_text = replacement.get_ref<const std::string&>();
    const auto expected_length = text::code_points(expected_text);
    // Length is counted in code points, not bytes: a Cyrillic letter takes two bytes in UTF-8 but
    // counts as one.
    if (std::max(expected_length, text::code_points(new_text)) > MAX_TEXT_LENGTH)
      throw RequestError(operation, at + (expected_length > MAX_TEXT_LENGTH ? ".expectedText" : ".newText"),
                         at + ": текст слишком длинный.");
    // With equal texts the readback would match even if the write had done nothing; requiring a
    // difference is what lets it prove the write.
    if (expected_text == new_text)
      throw RequestError(operation, at + ".newText", at + ": newText совпадает с expectedText.");
  }
  return replacements;
}

// One set of rules for drawing sheets and specification descriptions; `fields` supplies the
// operation and key names. The expected pair may be an empty name and number 0, since it describes
// what is there, while the new pair needs a name that is not blank and a number from 1.
json validate_style_replacements(const json& replacements, const StyleReplacementFields& fields) {
  const std::string operation(fields.operation);
  require_list(operation, replacements);
  const std::string index_field(fields.index), expected_library(fields.expected_library),
      expected_style(fields.expected_style), new_library(fields.new_library), new_style(fields.new_style);
  for (std::size_t i = 0; i < replacements.size(); ++i) {
    const auto& element = replacements.at(i);
    const std::string at = "replacements[" + index_text(i) + "]";
    if (!element.is_object()) throw RequestError(operation, at, at + " должен быть объектом.");
    require_exact_keys(operation, element, i, {index_field, expected_library, expected_style, new_library, new_style});
    auto index = json_int(element.at(index_field));
    if (!index || *index < 0)
      throw RequestError(operation, at + "." + index_field, at + "." + index_field + " должен быть целым >= 0.");
    const auto& old_name = element.at(expected_library);
    const auto& new_name = element.at(new_library);
    if (!old_name.is_string() || !new_name.is_string())
      throw RequestError(operation, at + "." + (old_name.is_string() ? new_library : expected_library),
                         at + ": имена библиотек должны быть строками.");
    // Trimming serves only this test; the name is passed on with its spaces as given.
    if (text::trim(new_name.get_ref<const std::string&>()).empty())
      throw RequestError(operation, at + "." + new_library, at + "." + new_library + " не должен быть пустым.");
    const auto old_length = text::code_points(old_name.get_ref<const std::string&>());
    if (std::max(old_length, text::code_points(new_name.get_ref<const std::string&>())) > MAX_TEXT_LENGTH)
      throw RequestError(operation, at + "." + (old_length > MAX_TEXT_LENGTH ? expected_library : new_library),
                         at + ": имя библиотеки слишком длинное.");
    auto old_number = json_int(element.at(expected_style));
    if (!old_number || *old_number < 0)
      throw RequestError(operation, at + "." + expected_style, at + "." + expected_style + " должен быть целым >= 0.");
    auto new_number = json_int(element.at(new_style));
    if (!new_number || *new_number < 1)
      throw RequestError(operation, at + "." + new_style, at + "." + new_style + " должен быть целым > 0.");
    // The style member takes 32 bits: a larger number would name another style.
    request_integer(operation, at + "." + new_style, element.at(new_style), IntegerWidth::bits32);
    // A change in one half of the pair is enough: the same library with number 1 replaced by 2
    // passes.
    if (old_name == new_name && *old_number == *new_number)
      throw RequestError(operation, at + "." + new_style, at + ": новый стиль совпадает с expected.");
  }
  return replacements;
}

json validate_drawing_style_replacements(const json& replacements) {
  return validate_style_replacements(replacements, DRAWING_STYLE_FIELDS);
}

// ---- StampService -----------------------------------------------------------

StampService::StampService(com::KompasSession& session, com::KompasWorker& worker, OperationJournal& journal,
                           DocumentService& documents, const safety::PathPolicy* paths)
    : session_(session), worker_(worker), journal_(journal), documents_(documents), paths_(paths) {}

// Loads the library on the first call and keeps it in api7_, so later calls cost only the test.
void StampService::api7_module_core() {
  if (!api7_) api7_ = session_.runtime().load_type_library(std::string(API7_GUID), 1, 0);
}

// Kept in its own member, so either library can be loaded without the other.
void StampService::api5_module_core() {
  if (!api5_) api5_ = session_.runtime().load_type_library(std::string(API5_GUID), 1, 0);
}

// An unreadable member becomes "" or null instead of failing the whole answer. After a write this
// matters, because the answer is built when the change has already been made.
json StampService::document_payload(const Dispatch& document) {
  return json{{"name", safe_str(document, "Name")},
              {"path", safe_str(document, "PathName")},
              {"document_type", nullable(safe_int(document, "DocumentType"))},
              {"read_only", nullable(safe_bool(document, "ReadOnly"))}};
}

// Common entry of the drawing cores. A position in the returned list is the sheet index used in
// requests and answers, so the order must stay as the collection gives it.
std::vector<Dispatch> StampService::drawing_sheets_core(const Dispatch& document) {
  auto type = safe_int(document, "DocumentType");
  // A type that cannot be read is refused in the same way as a wrong one.
  if (!type || *type != DRAWING_DOCUMENT_TYPE)
    throw CorvaneError("drawing_document_required", "Команда штампа API7 требует чертёж .cdw; для .spw нужен API5.");
  api7_module_core();
  auto drawing = cast_api7(document, "IDrawingDocument");
  std::vector<Dispatch> sheets;
  for (const auto& sheet : drawing::collection_items(drawing.get("LayoutSheets"), "Item"))
    sheets.push_back(object_of(sheet));
  return sheets;
}

// Gives one of three records: a readable cell, a cell the stamp does not have (available false,
// error null), or a failed read (available false, error filled in). "value" is a string in each of
// them, which inspect_core() relies on, and a standard exception does not get out.
json StampService::cell_payload(const Dispatch& stamp, std::int64_t cell_id) {
  // Room for every member: a record that grows copies the lines it holds.
  json payload = object_with_room(7);
  payload["cell_id"] = cell_id;
  payload["label"] = std::string(stamp_cell_label(cell_id));
  try {
    auto raw = stamp.call("Text", {int_variant(cell_id)});
    if (raw.is_nothing()) {
      payload["available"] = false;
      payload["value"] = "";
      payload["lines"] = json::array();
      payload["error"] = nullptr;
      return payload;
    }
    auto text = cast_api7(object_of(raw), "IText");
    json lines = json::array();
    std::int64_t index = 0;
    // Null members are gone at this point, so "index" counts the lines that are kept.
    for (const auto& member : normalize_variant(text.get("TextLines"))) {
      Dispatch line = object_of(member);
      try {
        line = cast_api7(line, "ITextLine");
      } catch (const std::exception&) {
        // The raw object still answers what it can.
      }
      json record = object_with_room(6);
      record["index"] = index++;
      // A line that cannot be read is no empty line: the cell fails instead.
      record["value"] = line.get("Str").to_string();
      record["style"] = nullable(line_int(line, "Style"));
      record["align"] = nullable(line_int(line, "Align"));
      record["numbering"] = nullable(line_int(line, "Numbering"));
      record["level"] = nullable(line_int(line, "Level"));
      lines.push_back(std::move(record));
    }
    // The text and style are read into locals first; the cell is marked available only after its
    // last read has succeeded.
    auto value = text.get("Str").to_string();
    auto style = plain(text.get("Style"));
    payload["available"] = true;
    payload["value"] = std::move(value);
    payload["style"] = std::move(style);
    payload["lines"] = std::move(lines);
    payload["error"] = nullptr;
  } catch (const std::exception&) {
    // Starts a new record instead of patching the old one, so nothing from a half-finished read
    // remains. It has no "style", hence room for 6 members, not 7.
    payload = object_with_room(6);
    payload["cell_id"] = cell_id;
    payload["label"] = std::string(stamp_cell_label(cell_id));
    payload["available"] = false;
    payload["value"] = "";
    payload["lines"] = json::array();
    payload["error"] = error_payload(std::current_exception());
  }
  return payload;
}

// Runs a reading core between two reads of the Changed flag and adds the scope and the
// verification to its result. The core has to return an object, since members are added to it by
// name.
json StampService::invoke_scope(std::string operation, Core core, DocumentScope scope) {
  FrameCall call{.kind = FrameKind::inspection, .name = std::move(operation), .scope = scope};
  return run(std::move(call), [core = std::move(core), scope](const Dispatch& document) {
    auto changed_before = safe_bool(document, "Changed");
    json result = core(document);
    auto changed_after = safe_bool(document, "Changed");
    // Room for the two members below: a record that grows copies its sheets.
    if (result.is_object()) add_room(result, 2);
    // Only a flag that turns from false to true proves that the read changed
    // the drawing; an unreadable flag proves nothing either way.
    if (changed_before == false && changed_after == true)
      throw CorvaneError("readonly_stamp_inspection_modified_document",
                         "После read-only инспекции штампа чертёж стал изменённым.");
    json unchanged = nullptr;
    // Without both flags the answer stays null, neither true nor false. A flag that went from true
    // to false raises no error above but is reported here as false.
    if (changed_before && changed_after) unchanged = (*changed_before == *changed_after);
    result["document_scope"] = std::string(document_scope_name(scope));
    result["read_only_verification"] = json{{"changed_before", nullable(changed_before)},
                                            {"changed_after", nullable(changed_after)},
                                            {"changed_flag_unchanged", unchanged},
                                            {"mutation_performed", false}};
    return result;
  });
}

// Both arguments are parsed before the call is set up, so a bad list or scope is refused without a
// document.
json StampService::inspect(std::string_view document_scope, const json& cell_ids) {
  auto ids = validate_cell_ids(cell_ids);
  auto scope = parse_document_scope(document_scope);
  return invoke_scope(
      "inspect_drawing_stamp", [this, ids](const Dispatch& document) { return inspect_core(document, ids); }, scope);
}

// Reads each requested cell on each sheet: 2 sheets and 3 IDs give 6 cell records. A cell that
// fails stays in the answer with its error, whereas a sheet that refuses its interface or its
// stamp ends the whole inspection.
json StampService::inspect_core(const Dispatch& document, const std::vector<std::int64_t>& cell_ids) {
  auto sheets = drawing_sheets_core(document);
  json records = json::array();
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    auto sheet = cast_api7(sheets[i], "ILayoutSheet");
    auto stamp = cast_api7(object_of(sheet.get("Stamp")), "IStamp");
    json cells = json::array();
    std::int64_t nonempty = 0;
    for (auto id : cell_ids) {
      auto payload = cell_payload(stamp, id);
      // Absent and failed cells hold "" and are not counted; a cell with only spaces is.
      if (!payload["value"].get_ref<const std::string&>().empty()) ++nonempty;
      cells.push_back(std::move(payload));
    }
    records.push_back(json{{"sheet_index", i},
                           {"sheet_type", nullable(safe_int(sheet, "SheetType"))},
                           {"layout_style_number", nullable(safe_int(sheet, "LayoutStyleNumber"))},
                           {"layout_library_file_name", safe_str(sheet, "LayoutLibraryFileName")},
                           {"stamp_reference", nullable(safe_int(stamp, "Reference"))},
                           {"stamp_crossed", nullable(safe_bool(stamp, "Crossed"))},
                           {"cells", std::move(cells)},
                           {"nonempty_cell_count", nonempty}});
  }
  // Taken before the records are moved into the result, after which their size can no longer be
  // relied on.
  const auto sheet_count = records.size();
  // Room for every member and the two invoke_scope adds: a record that grows copies its sheets.
  json result = object_with_room(11);
  result["document"] = document_payload(document);
  result["sheets"] = std::move(records);
  result["sheet_count"] = sheet_count;
  result["requested_cell_ids"] = cell_ids;
  result["standard_cell_ids"] = standard_cell_ids();
  result["template_specific_ids_note"] =
      "IDs 19, 20 and 201 from audited projects are not in ksStampEnum; request them explicitly through cellIds "
      "when required.";
  result["enumeration_note"] =
      "GetNextColumnId start and terminal values are undocumented; the tool reads only explicit or standard IDs.";
  result["mutation_performed"] = false;
  return result;
}

// Validation comes before the guarded call, and the core works on the lambda's own copy of the
// checked list.
json StampService::apply_replacements(const json& replacements) {
  auto checked = validate_replacements(replacements);
  FrameCall call{.kind = FrameKind::guarded_write,
                 .name = "apply_drawing_stamp_replacements",
                 .fields = json{{"replacement_count", checked.size()}}};
  return run(std::move(call),
             [this, checked](const Dispatch& document) { return apply_replacements_core(document, checked); });
}

namespace {

// Holds the two objects a write needs: `text` takes the string, `stamp` takes the Update. `before`
// serves both as the value compared with the request and as the one the undo puts back.
struct CellTarget {
  std::int64_t sheet_index = 0;
  std::int64_t cell_id = 0;
  Dispatch stamp;
  Dispatch text;
  std::string before;
  std::string new_text;
  std::string after;  // the readback after the writes, which the answer reports
  bool keep_invisible_layout = false;
};

}  // namespace

// Works in phases over the whole batch: resolve and check all cells, put all texts, update each
// touched stamp once, read all cells back. Any exception from the first put on leads to the undo,
// so the batch ends fully written or, when the undo succeeds, as it was.
json StampService::apply_replacements_core(const Dispatch& document, const json& replacements) {
  auto sheets = drawing_sheets_core(document);
  std::vector<CellTarget> targets;
  for (const auto& replacement : replacements) {
    CellTarget target;
    target.sheet_index = replacement.at("sheetIndex").get<std::int64_t>();
    target.cell_id = replacement.at("cellId").get<std::int64_t>();
    const auto& expected = replacement.at("expectedText").get_ref<const std::string&>();
    target.new_text = replacement.at("newText").get<std::string>();
    // The index was checked to be 0 or more during validation; with 2 sheets, index 2 is the first
    // one refused here.
    if (target.sheet_index >= static_cast<std::int64_t>(sheets.size()))
      throw CorvaneError("stamp_sheet_not_found",
                         "Лист с индексом " + std::to_string(target.sheet_index) + " не найден.");
    auto sheet = cast_api7(sheets[static_cast<std::size_t>(target.sheet_index)], "ILayoutSheet");
    target.stamp = cast_api7(object_of(sheet.get("Stamp")), "IStamp");
    auto raw = target.stamp.call("Text", {int_variant(target.cell_id)});
    if (raw.is_nothing())
      throw CorvaneError("stamp_cell_not_found", "Ячейка " + std::to_string(target.cell_id) + " на листе " +
                                                     std::to_string(target.sheet_index) + " не найдена.");
    target.text = cast_api7(object_of(raw), "IText");
    // Fixed once per cell and reused for the readback and the undo check, so texts read in one way
    // are compared throughout.
    target.keep_invisible_layout = keeps_invisible_layout(expected, target.new_text);
    target.before = stamp_text_value(target.text, target.keep_invisible_layout);
    // The request has to state the current text exactly. A cell edited since the caller last read
    // it is refused before anything is written.
    if (target.before != expected)
      throw CorvaneError("stamp_replacement_precondition_failed",
                         cell_name(target.sheet_index, target.cell_id) + ": фактический текст не равен expectedText.");
    targets.push_back(std::move(target));
  }
  // Two items for one cell would both match its current text, and the later put would replace the
  // earlier one. The key is the pair, so cell 2 on sheets 0 and 1 makes two different targets.
  std::set<std::pair<std::int64_t, std::int64_t>> seen;
  for (const auto& target : targets) {
    if (!seen.insert({target.sheet_index, target.cell_id}).second)
      throw CorvaneError("duplicate_stamp_replacement", "Одна ячейка штампа указана несколько раз.");
  }

  // Read after the checks and before the first put, so it shows the state that the batch found.
  auto changed_before = safe_bool(document, "Changed");
  std::vector<std::size_t> applied;
  std::vector<std::pair<std::int64_t, Dispatch>> touched;  // in the order of the first write
  std::vector<std::pair<std::int64_t, bool>> updates;
  try {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      auto& target = targets[i];
      // Recorded before the write: a setter that fails after changing the
      // text still leaves a change to undo.
      applied.push_back(i);
      // Three cells on sheets 0, 0 and 1 leave two entries in `touched`, so each stamp is updated
      // once, not once per cell.
      bool known = std::any_of(touched.begin(), touched.end(),
                               [&](const auto& entry) { return entry.first == target.sheet_index; });
      // Listed before the put, so the undo calls Update for this sheet even if its first put
      // throws.
      if (!known) touched.emplace_back(target.sheet_index, target.stamp);
      target.text.put("Str", Variant(target.new_text));
    }
    // The return value is only recorded. A false here does not stop the batch; the readback below
    // decides.
    for (const auto& [sheet_index, stamp] : touched) updates.emplace_back(sheet_index, truthy(stamp.call("Update")));
    // Starts only after the last Update, so it checks the cells in the state that the answer
    // reports.
    for (auto& target : targets) {
      target.after = stamp_text_value(target.text, target.keep_invisible_layout);
      if (target.after != target.new_text)
        throw CorvaneError("stamp_replacement_readback_failed",
                           cell_name(target.sheet_index, target.cell_id) + ": readback не подтвердил newText.");
    }
  } catch (...) {
    // Kept so that the first error can be rethrown or described after the undo, which may catch
    // errors of its own.
    auto batch = std::current_exception();
    std::vector<std::string> failures;
    std::vector<std::size_t> restored;
    // Last write first. A failed put is noted and the loop goes on, so one stubborn cell does not
    // keep the others from being restored.
    for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
      try {
        targets[*it].text.put("Str", Variant(targets[*it].before));
        // Only cells whose put went through are read again below; the others already have an entry
        // in `failures`.
        restored.push_back(*it);
      } catch (...) {
        failures.push_back(corvane::describe_failure(std::current_exception()));
      }
    }
    // Runs even if some texts could not be put back, because the restored ones still need their
    // stamp updated.
    for (const auto& [sheet_index, stamp] : touched) {
      try {
        stamp.call("Update");
      } catch (...) {
        failures.push_back("лист " + std::to_string(sheet_index) +
                           ": Update: " + corvane::describe_failure(std::current_exception()));
      }
    }
    // An undo counts only when the cell reads back as it was.
    for (auto index : restored) {
      const auto& target = targets[index];
      if (stamp_text_value(target.text, target.keep_invisible_layout) != target.before)
        failures.push_back("лист " + std::to_string(target.sheet_index) + ", ячейка " + std::to_string(target.cell_id) +
                           ": readback отката не совпал");
    }
    // After a full undo the caller gets the original error, such as a failed readback. Only an
    // incomplete undo changes the code, and its message then carries the first error together with
    // each failed step.
    if (failures.empty()) std::rethrow_exception(batch);
    throw CorvaneError("stamp_replacements_rollback_failed", "Ошибка записи: " + corvane::describe_failure(batch) +
                                                                 "; ошибки отката: " + joined(failures, "; "));
  }

  json written = json::array();
  for (const auto& target : targets) {
    written.push_back(json{{"sheet_index", target.sheet_index},
                           {"cell_id", target.cell_id},
                           {"before", target.before},
                           {"after", target.after},
                           {"updated", true}});
  }
  // The updates were collected in the order of the first write. Sheets written as 2, 0 are
  // reported as 0, 2, while "replacements" keeps the order of the request.
  std::sort(updates.begin(), updates.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json stamp_updates = json::array();
  for (const auto& [sheet_index, returned] : updates) {
    // Only a batch that passed the readback gets here, so a false return can be reported as
    // accepted.
    stamp_updates.push_back(json{
        {"sheet_index", sheet_index}, {"update_returned", returned}, {"false_return_accepted_by_readback", !returned}});
  }
  json result{{"replacement_count", targets.size()},
              {"replacements", std::move(written)},
              {"stamp_updates", std::move(stamp_updates)},
              {"changed_before", nullable(changed_before)}};
  result["changed_after"] = nullable(safe_bool(document, "Changed"));
  // This method writes to the open document and makes no call to save it.
  result["saved"] = false;
  result["mutation_performed"] = true;
  result["whole_string_setters_used"] = true;
  result["write_strategy"] = "typed-validated IText.Str plus IStamp.Update";
  return result;
}

// Same course as apply_replacements(): the list is checked first, and the core runs on a copy held
// by the lambda.
json StampService::apply_drawing_stamp_style_replacements(const json& replacements) {
  auto checked = validate_drawing_style_replacements(replacements);
  FrameCall call{.kind = FrameKind::guarded_write,
                 .name = "apply_drawing_stamp_style_replacements",
                 .fields = json{{"replacement_count", checked.size()}}};
  return run(std::move(call), [this, checked](const Dispatch& document) {
    return apply_drawing_style_replacements_core(document, checked);
  });
}

namespace {

// before_style is optional because the read can fail. The precondition compares it with a number,
// so a target that gets as far as writing has a value to restore.
struct StyleTarget {
  std::int64_t sheet_index = 0;
  Dispatch sheet;
  std::string before_library;
  std::optional<std::int64_t> before_style;
  std::string new_library;
  std::int64_t new_style = 0;
};

// Puts the pair, applies it and reads it back: the Update flag, or a
// mismatch (nullopt).
std::optional<bool> write_style(const Dispatch& sheet, const std::string& library,
                                const std::optional<std::int64_t>& style) {
  // Name and number are both put before Update, which then applies them as a pair.
  sheet.put("LayoutLibraryFileName", Variant(library));
  sheet.put("LayoutStyleNumber", style ? int_variant(*style) : Variant::null());
  bool returned = truthy(sheet.call("Update"));
  // The number is compared as an optional: a number that cannot be read back fails unless the
  // style written was itself empty.
  if (safe_str(sheet, "LayoutLibraryFileName") != library || safe_int(sheet, "LayoutStyleNumber") != style)
    return std::nullopt;
  // The two levels mean different things: a result holding false is a confirmed write whose Update
  // returned false, while an empty result is a failed readback.
  return returned;
}

}  // namespace

// Checks all sheets before it writes to the first. Unlike the cell batch, each sheet is then put,
// updated and read back before the next one starts, so after an error the remaining sheets have
// not been touched.
json StampService::apply_drawing_style_replacements_core(const Dispatch& document, const json& replacements) {
  auto sheets = drawing_sheets_core(document);
  // Can run before the sheets are resolved, as validation has made sure that sheetIndex is there
  // and is an integer.
  require_distinct_targets(replacements, "sheetIndex", "duplicate_drawing_stamp_style_replacement",
                           "Один лист чертежа указан в replacements несколько раз.");
  std::vector<StyleTarget> targets;
  for (const auto& replacement : replacements) {
    StyleTarget target;
    target.sheet_index = replacement.at("sheetIndex").get<std::int64_t>();
    if (target.sheet_index >= static_cast<std::int64_t>(sheets.size()))
      throw CorvaneError("stamp_sheet_not_found",
                         "Лист с индексом " + std::to_string(target.sheet_index) + " не найден.");
    target.sheet = cast_api7(sheets[static_cast<std::size_t>(target.sheet_index)], "ILayoutSheet");
    target.before_library = safe_str(target.sheet, "LayoutLibraryFileName");
    target.before_style = safe_int(target.sheet, "LayoutStyleNumber");
    // An unreadable number has no value and so differs from any expected one; the item is refused
    // rather than written with nothing to go back to.
    if (target.before_library != replacement.at("expectedLayoutLibraryFileName").get<std::string>() ||
        target.before_style != replacement.at("expectedLayoutStyleNumber").get<std::int64_t>())
      throw CorvaneError("drawing_stamp_style_precondition_failed",
                         "Оформление листа " + std::to_string(target.sheet_index) + " уже отличается от expected.");
    target.new_library = replacement.at("layoutLibraryFileName").get<std::string>();
    target.new_style = replacement.at("layoutStyleNumber").get<std::int64_t>();
    targets.push_back(std::move(target));
  }

  auto changed_before = safe_bool(document, "Changed");
  std::vector<std::size_t> applied;
  json written = json::array();
  try {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const auto& target = targets[i];
      // Recorded first, so a sheet whose write fails halfway is part of the undo.
      applied.push_back(i);
      auto returned = write_style(target.sheet, target.new_library, target.new_style);
      if (!returned)
        throw CorvaneError("drawing_stamp_style_readback_failed",
                           "Readback не подтвердил оформление листа " + std::to_string(target.sheet_index) + ".");
      written.push_back(json{{"sheet_index", target.sheet_index},
                             {"before_layout_library_file_name", target.before_library},
                             {"before_layout_style_number", nullable(target.before_style)},
                             {"after_layout_library_file_name", target.new_library},
                             {"after_layout_style_number", target.new_style},
                             {"update_returned", *returned},
                             {"false_return_accepted_by_readback", !*returned}});
    }
  } catch (...) {
    // Does not return normally, so the code below the handler sees only a complete batch. A
    // failure at the second of three sheets restores the second, then the first.
    roll_back_style_batch(
        std::current_exception(), applied,
        [&](std::size_t i) { return "лист " + std::to_string(targets[i].sheet_index); },
        [&](std::size_t i) {
          const auto& target = targets[i];
          // The undo goes through the same write and readback; the flag from Update is ignored,
          // and only a confirmed pair counts as restored.
          return write_style(target.sheet, target.before_library, target.before_style).has_value();
        },
        &corvane::describe_failure, "drawing_stamp_style_rollback_failed");
  }

  json result{{"document", document_payload(document)},
              {"document_scope", "owned"},
              {"replacement_count", targets.size()},
              {"replacements", std::move(written)},
              {"changed_before", nullable(changed_before)}};
  // Read after the last write, to stand beside the flag taken before the first.
  result["changed_after"] = nullable(safe_bool(document, "Changed"));
  result["saved"] = false;
  result["mutation_performed"] = true;
  result["layout_note"] = "Оформление LYT включает основную надпись и рамки листа.";
  return result;
}

namespace stamp_module {

// Stops at the first index named twice: 0, 1, 0 fails on the third item. The caller supplies the
// key, code and message, and the key must hold an integer in each item.
void require_distinct_targets(const json& replacements, const char* key, const std::string& code,
                              const std::string& message) {
  std::set<std::int64_t> named;
  for (const auto& replacement : replacements) {
    if (!named.insert(replacement.at(key).get<std::int64_t>()).second) throw CorvaneError(code, message);
  }
}

// Has to be called with the error that broke the batch, and always ends by throwing. `applied`
// holds positions in the caller's target list; `label` names such a target, `restore` puts it back
// and tells whether it read back, and `describe` words the errors in the caller's own way.
void roll_back_style_batch(const std::exception_ptr& batch, const std::vector<std::size_t>& applied,
                           const std::function<std::string(std::size_t)>& label,
                           const std::function<bool(std::size_t)>& restore,
                           std::string (*describe)(const std::exception_ptr&), const std::string& code) {
  std::vector<std::string> failures;
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    const std::string prefix = label(*it) + ": ";
    try {
      // A false result and an exception are both noted, and the loop goes on, so each item gets
      // its attempt at being restored.
      if (!restore(*it)) failures.push_back(prefix + "readback отката не совпал");
    } catch (...) {
      failures.push_back(prefix + describe(std::current_exception()));
    }
  }
  // With every item restored the first error goes on unchanged. If one of two fails, the caller's
  // code is thrown, with the batch error and that one failure in its message.
  if (failures.empty()) std::rethrow_exception(batch);
  throw CorvaneError(code, "Ошибка пакета: " + describe(batch) + "; ошибки отката: " + joined(failures, "; "));
}

}  // namespace stamp_module

}  // namespace corvane::services
