/*
 * Turns a stored style table, whichever JSON shape it has, into checked rows or into a
 * source-to-target map, and throws corvane::ArgumentError at the first value it refuses. Text is
 * decoded first, then each number goes through _positive_style_id and repeated sources are
 * refused. The rows keep their names and stored order and serve for saving the table again. The
 * map drops the names and sorts by source, and the payload and fingerprint are built from it, so
 * they depend on the number pairs alone. No state is kept between calls.
 */
#include "analysis/style_mappings/style_mappings.hpp"

#include <limits>
#include <set>

#include "corvane/canonical_json.hpp"
#include "corvane/errors.hpp"
#include "corvane/json_nesting.hpp"

namespace analysis {

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kBadJson = "Таблица соответствий стилей содержит некорректный JSON.";
constexpr const char* kNotList = "Таблица соответствий стилей должна быть списком строк.";
constexpr const char* kBadRow = "Строка таблицы соответствий стилей имеет неверный формат.";
constexpr const char* kEmptyName = "Название стиля не может быть пустым.";

[[noreturn]] void refuse(const std::string& message) { throw corvane::ArgumentError(message); }

// Strips ASCII blanks only; a no-break space stays and makes a style number fail the digit check.
std::string trimmed(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Text is taken without quotes and anything else as its JSON form: 5 gives "5", while 5.0 gives
// "5.0" and null gives "null", both of which fail as style numbers.
std::string value_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

[[noreturn]] void repeated_source(std::int64_t source) {
  refuse("Русский стиль " + std::to_string(source) + " указан в таблице больше одного раза.");
}

// Absent or empty text: null; other text read as JSON; anything else as given.
Json decoded(const Json& stored) {
  if (stored.is_binary()) refuse(kNotList);
  if (!stored.is_string()) return stored;
  const auto& text = stored.get_ref<const std::string&>();
  if (trimmed(text).empty()) return nullptr;
  // Tested before the parser runs; text nested too deeply gets the same message as malformed JSON.
  if (!corvane::json_nesting_within_bound(text)) refuse(kBadJson);
  // With exceptions switched off the parser returns a discarded value on an error, so that must be
  // tested before the result is used.
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) refuse(kBadJson);
  return parsed;
}

}  // namespace

void to_json(Json& out, const StyleMappingEntry& entry) {
  // nlohmann finds this function by the entry's type, which lets serialize_style_mapping_entries
  // push entries straight into a JSON array.
  out = Json{
      {"name", entry.name}, {"source_style_id", entry.source_style_id}, {"target_style_id", entry.target_style_id}};
}

std::int64_t _positive_style_id(const Json& value, std::string_view label) {
  const std::string message = std::string(label) + " должен быть положительным целым числом.";
  if (value.is_boolean()) refuse(message);
  const std::string text = trimmed(value_text(value));
  if (text.empty()) refuse(message);
  std::int64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') refuse(message);
    const int digit = c - '0';
    // Tests before multiplying, so the sum cannot overflow. After 922337203685477580 the digit 7
    // still fits and gives the 64-bit maximum; with 8 the limit drops to 922337203685477579 and
    // the number is refused.
    if (number > (std::numeric_limits<std::int64_t>::max() - digit) / 10) refuse(message);
    number = number * 10 + digit;
  }
  // Signs were refused in the loop, so what this catches is zero, including forms like "000".
  if (number <= 0) refuse(message);
  return number;
}

// For a map built in code, whose numbers have not been through the text check. It goes in
// ascending source order and stops at the first bad number.
void check_style_target_map(const StyleTargetMap& table) {
  for (const auto& [from, to] : table) {
    _positive_style_id(from, SOURCE_STYLE_LABEL);
    _positive_style_id(to, TARGET_STYLE_LABEL);
  }
}

std::vector<StyleMappingEntry> style_mapping_entries(const Json& stored) {
  const Json value = decoded(stored);
  std::vector<StyleMappingEntry> rows;
  if (value.is_null()) return rows;
  Json sequence = Json::array();
  if (value.is_object()) {
    for (const auto& [key, target] : value.items()) {
      // A map is rewritten as rows so that one loop below checks both shapes. {"3": 7} becomes a
      // row named "Стиль 3" with the source still as the text "3", which _positive_style_id
      // accepts.
      sequence.push_back(Json{{"name", "Стиль " + key}, {"source_style_id", key}, {"target_style_id", target}});
    }
  } else if (value.is_array()) {
    sequence = value;
  } else {
    refuse(kNotList);
  }
  std::set<std::int64_t> seen;
  for (const auto& row : sequence) {
    if (!row.is_object()) refuse(kBadRow);
    // A null name counts as absent and is refused, but a numeric name is kept as its text, so 12
    // becomes "12".
    const std::string name =
        trimmed(row.contains("name") && !row.at("name").is_null() ? value_text(row.at("name")) : "");
    if (name.empty()) refuse(kEmptyName);
    // A missing field is read as null, whose text "null" fails the digit check, so it gets the
    // ordinary message for its label.
    const auto source = _positive_style_id(row.value("source_style_id", Json()), SOURCE_STYLE_LABEL);
    const auto target = _positive_style_id(row.value("target_style_id", Json()), TARGET_STYLE_LABEL);
    if (!seen.insert(source).second) repeated_source(source);
    rows.push_back({name, source, target});
  }
  return rows;
}

std::string serialize_style_mapping_entries(const Json& stored) {
  Json rows = Json::array();
  for (const auto& entry : style_mapping_entries(stored)) rows.push_back(entry);
  return rows.dump();
}

// Raw pairs are gathered first and checked in one loop afterwards. They hold copies because the
// decoded value goes out of scope before that loop.
StyleTargetMap style_target_map(const Json& stored) {
  std::vector<std::pair<Json, Json>> pairs;
  if (stored.is_object()) {
    for (const auto& [key, target] : stored.items()) pairs.emplace_back(Json(key), target);
  } else {
    const Json value = decoded(stored);
    if (value.is_object()) {
      // A JSON object in place of the row list: its keys are no rows.
      if (!value.empty()) refuse(kBadRow);
    } else if (value.is_array()) {
      // A separate pass, so that a row of the wrong shape is reported before any bad number.
      for (const auto& row : value) {
        if (!row.is_object()) refuse(kBadRow);
      }
      for (const auto& row : value) {
        pairs.emplace_back(row.value("source_style_id", Json()), row.value("target_style_id", Json()));
      }
    } else if (!value.is_null()) {
      refuse(kNotList);
    }
  }
  StyleTargetMap map;
  for (const auto& [raw_source, raw_target] : pairs) {
    const auto source = _positive_style_id(raw_source, SOURCE_STYLE_LABEL);
    const auto target = _positive_style_id(raw_target, TARGET_STYLE_LABEL);
    // emplace leaves an existing pair untouched and reports false, so a repeated source is refused
    // even when its target is the same.
    if (!map.emplace(source, target).second) repeated_source(source);
  }
  return map;
}

// The map iterates in ascending source order, so tables listing 5 then 3 and 3 then 5 give the
// same payload. Numbers are not checked here.
Json style_mapping_payload(const StyleTargetMap& map) {
  Json payload = Json::array();
  for (const auto& [source, target] : map)
    payload.push_back(Json{{"source_style_id", source}, {"target_style_id", target}});
  return payload;
}

Json style_mapping_payload(const Json& stored) { return style_mapping_payload(style_target_map(stored)); }

std::string style_mapping_fingerprint(const StyleTargetMap& map) {
  return corvane::canonical_hash(style_mapping_payload(map));
}

// Goes through the checked map, so a source stored as "05" and one stored as 5 give the same
// fingerprint, and a bad table throws instead of being hashed.
std::string style_mapping_fingerprint(const Json& stored) {
  return style_mapping_fingerprint(style_target_map(stored));
}

}  // namespace analysis
