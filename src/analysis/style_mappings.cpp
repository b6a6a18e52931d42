// The style mapping table.
#include "analysis/style_mappings.hpp"

#include <QString>
#include <set>

#include "corvane/errors.hpp"

namespace analysis {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* BAD_JSON = "Таблица соответствий стилей содержит некорректный JSON.";
constexpr const char* NOT_A_LIST = "Таблица соответствий стилей должна быть списком строк.";
constexpr const char* BAD_ROW = "Строка таблицы соответствий стилей имеет неверный формат.";
constexpr const char* EMPTY_NAME = "Название стиля не может быть пустым.";
constexpr const char* BAD_SOURCE = "Русский номер стиля должен быть положительным целым числом.";
constexpr const char* BAD_TARGET = "Английский номер стиля должен быть положительным целым числом.";

// Integers are turned into text and share the digit check with strings, so 7, "7" and " 07 " all
// give 7. A fraction such as 7.0 is neither an integer nor a string here and is refused, as are
// null, lists and maps.
std::int64_t positive_style_id(const Json& value, const char* message) {
  if (value.is_boolean()) throw corvane::ArgumentError(message);
  std::string text;
  if (value.is_number_integer())
    text = value.dump();
  else if (value.is_string())
    text = value.get<std::string>();
  else
    throw corvane::ArgumentError(message);
  QString trimmed = QString::fromStdString(text).trimmed();
  if (trimmed.isEmpty()) throw corvane::ArgumentError(message);
  // toLongLong accepts a leading sign, so this loop is what refuses "+5"; "-5" also stops here,
  // whether it came as text or as a number.
  for (QChar c : trimmed)
    if (c < QChar('0') || c > QChar('9')) throw corvane::ArgumentError(message);
  bool ok = false;
  qlonglong number = trimmed.toLongLong(&ok);
  // ok is false when the digits exceed 64 bits, for example 9223372036854775808. Zero passes the
  // digit check and is caught by the second test.
  if (!ok || number <= 0) throw corvane::ArgumentError(message);
  return number;
}

// The value as JSON: text is parsed, null and empty text give null.
Json parsed(const Json& value) {
  if (value.is_null()) return nullptr;
  if (!value.is_string()) return value;
  const auto& text = value.get_ref<const std::string&>();
  if (QString::fromStdString(text).trimmed().isEmpty()) return nullptr;
  try {
    return Json::parse(text);
  } catch (const Json::parse_error&) {
    // The library's parse error becomes the ArgumentError that the other refusals in this table
    // raise, so callers handle one exception type.
    throw corvane::ArgumentError(BAD_JSON);
  }
}

// Compares numbers after parsing, so the keys "1" and "01" count as the same source. The set
// belongs to the caller and must live for the whole table.
void refuse_repeat(std::set<std::int64_t>& seen, std::int64_t source) {
  if (!seen.insert(source).second)
    throw corvane::ArgumentError("Русский стиль " + std::to_string(source) + " указан в таблице больше одного раза.");
}

}  // namespace

// Accepts a map of source to target or a list of row maps, either directly or as JSON text. The
// first bad row throws, so a caller gets the full table or nothing.
std::vector<StyleMappingEntry> style_mapping_entries(const Json& value) {
  Json data = parsed(value);
  std::vector<StyleMappingEntry> rows;
  if (data.is_null()) return rows;
  std::set<std::int64_t> seen;
  if (data.is_object()) {
    for (const auto& [key, target] : data.items()) {
      // A map has no names, so one is made from the key: {"5": 7} gives "Стиль 5", 5, 7. Braced
      // initialisers run left to right, so a bad source is reported before a bad target.
      StyleMappingEntry row{"Стиль " + key, positive_style_id(Json(key), BAD_SOURCE),
                            positive_style_id(target, BAD_TARGET)};
      refuse_repeat(seen, row.source_style_id);
      rows.push_back(row);
    }
    return rows;
  }
  if (!data.is_array()) throw corvane::ArgumentError(NOT_A_LIST);
  for (const auto& item : data) {
    if (!item.is_object()) throw corvane::ArgumentError(BAD_ROW);
    // The contains test must come first, because operator[] on a const object may not be used with
    // a missing key. A name that is not text becomes empty and is refused below.
    std::string name = item.contains("name") && item["name"].is_string() ? item["name"].get<std::string>() : "";
    name = QString::fromStdString(name).trimmed().toStdString();
    if (name.empty()) throw corvane::ArgumentError(EMPTY_NAME);
    // A missing number is read as null, which positive_style_id refuses with the message for that
    // column.
    StyleMappingEntry row{name, positive_style_id(item.value("source_style_id", Json()), BAD_SOURCE),
                          positive_style_id(item.value("target_style_id", Json()), BAD_TARGET)};
    refuse_repeat(seen, row.source_style_id);
    rows.push_back(row);
  }
  return rows;
}

// Writes from the checked rows, not from the input, so a source given as " 05 " is stored as the
// number 5 and a map is stored as a list of rows.
std::string serialize_style_mapping_entries(const Json& value) {
  Json rows = Json::array();
  for (const auto& row : style_mapping_entries(value))
    rows.push_back(
        {{"name", row.name}, {"source_style_id", row.source_style_id}, {"target_style_id", row.target_style_id}});
  return rows.dump();
}

// A map is read as source to target only when the value itself is one. Text that parses to a map
// ends at the list check below with NOT_A_LIST.
std::map<std::int64_t, std::int64_t> style_target_map(const Json& value) {
  std::map<std::int64_t, std::int64_t> targets;
  std::set<std::int64_t> seen;
  if (value.is_object()) {
    for (const auto& [key, target] : value.items()) {
      auto source = positive_style_id(Json(key), BAD_SOURCE);
      refuse_repeat(seen, source);
      targets[source] = positive_style_id(target, BAD_TARGET);
    }
    return targets;
  }
  Json data = parsed(value);
  if (data.is_null()) return targets;
  if (!data.is_array()) throw corvane::ArgumentError(NOT_A_LIST);
  // All rows are checked for shape before any number is read, so a malformed last row is reported
  // ahead of a bad number in the first.
  for (const auto& item : data)
    if (!item.is_object()) throw corvane::ArgumentError(BAD_ROW);
  for (const auto& item : data) {
    auto source = positive_style_id(item.value("source_style_id", Json()), BAD_SOURCE);
    auto target = positive_style_id(item.value("target_style_id", Json()), BAD_TARGET);
    refuse_repeat(seen, source);
    targets[source] = target;
  }
  return targets;
}

}  // namespace analysis
