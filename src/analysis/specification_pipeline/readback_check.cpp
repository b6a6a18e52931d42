// The proof of a specification reading: every API7 column text of every row
// against the independent API5 stored text, with the two display forms in
// which KOMPAS shows a column otherwise than it stores it.
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "analysis/specification_pipeline/internal.hpp"
#include "analysis/specification_pipeline/specification_pipeline.hpp"
#include "corvane/json_members.hpp"

namespace analysis::specification_internal {

namespace {

// A text read in place from the inspection (it outlives the check); a normal form is built only to compare.
using Text = std::optional<std::string_view>;
using Normal = std::optional<std::string>;

constexpr std::size_t REPORTED_FAILURES = 8;

// A member read in place; null when absent or when `map` is no map.
const Json& member(const Json& map, const char* key) { return corvane::member_or_null(map, key); }

Text text_at(const Json& map, const std::string& key) {
  if (!map.is_object()) return std::nullopt;
  const auto found = map.find(key);
  if (found == map.end() || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// "@/" is KOMPAS's stored line end; CR LF its other spelling.
Normal normalised(const Text& text) {
  if (!text) return std::nullopt;
  return replace_all(replace_all(std::string(*text), "@/", "\n"), "\r\n", "\n");
}

// The text API7 shows for a column: storedText, else displayText, else value,
// whichever key comes first; nothing when that value is not text.
Text api7_text(const Json& column) {
  for (const char* key : {"storedText", "displayText", "value"}) {
    const auto found = column.find(key);
    if (found == column.end()) continue;
    if (!found->is_string()) return std::nullopt;
    return std::string_view(found->get_ref<const std::string&>());
  }
  return std::nullopt;
}

std::int64_t type_number_of(const Json& column) { return integer_or(member(column, "columnTypeNumber"), 1); }
std::int64_t block_of(const Json& column) { return integer_or(member(column, "blockNumber"), 0); }

bool non_blank(const Text& text) { return text && text->find_first_not_of(" \t\r\n") != std::string::npos; }

// Whether the two texts are equal once normalised; a text with neither "@" nor
// CR is its own normal form, so most columns compare without a copy.
bool same_normalised(const Text& a, const Text& b) {
  if (!a || !b) return !a && !b;
  const auto plain = [](std::string_view text) { return text.find_first_of("@\r") == std::string_view::npos; };
  if (plain(*a) && plain(*b)) return *a == *b;
  return normalised(a) == normalised(b);
}

// KOMPAS moved the format value into the note column as a footnote.
bool footnote_matches(const std::string& name, const Json& columns, const Json& column, const Text& api7,
                      const Text& api5, const Json& api5_columns) {
  const std::size_t colon = name.find(':');
  if (std::string_view(name).substr(0, colon) != "format") return false;
  if (api7 != std::string_view(SPECIFICATION_FORMAT_FOOTNOTE)) return false;
  const std::string note_name = "note" + (colon == std::string::npos ? std::string() : name.substr(colon));
  const auto note = columns.find(note_name);
  if (note == columns.end() || !note->is_object()) return false;
  if (type_number_of(*note) != type_number_of(column) || block_of(*note) != block_of(column)) return false;
  if (!non_blank(api5)) return false;
  const std::string expected = std::string(SPECIFICATION_FORMAT_FOOTNOTE) + *normalised(api5);
  return normalised(api7_text(*note)) == expected && normalised(text_at(api5_columns, note_name)) == expected;
}

// The single literal item of a column (valueType 3, visible, key 0), if any.
Text single_literal(const Json& column) {
  const Json& items = member(column, "items");
  if (!items.is_array() || items.size() != 1 || !items.at(0).is_object()) return std::nullopt;
  const Json& item = items.at(0);
  if (integer_or(member(item, "valueType"), -1) != 3) return std::nullopt;
  if (member(item, "visible") != Json(true)) return std::nullopt;
  if (integer_or(item.value("key", Json(0)), -1) != 0) return std::nullopt;
  return text_at(item, "value");
}

// Whether `display` is `literal` with line feeds laid over it, each standing
// for one blank of the literal or for nothing.
bool laid_over(std::string_view display, std::string_view literal) {
  std::set<std::size_t> positions{0};  // literal positions reachable so far
  for (const char c : display) {
    std::set<std::size_t> next;
    for (const std::size_t at : positions) {
      if (c == '\n') {
        next.insert(at);
        if (at < literal.size() && literal[at] == ' ') next.insert(at + 1);
      } else if (at < literal.size() && literal[at] == c) {
        next.insert(at + 1);
      }
    }
    positions = std::move(next);
    if (positions.empty()) return false;
  }
  return positions.count(literal.size()) > 0;
}

// KOMPAS wrapped a single literal item on display only.
bool display_breaks_match(const Json& column, const Text& api7, const Text& api5) {
  const Text literal = single_literal(column);
  if (!literal || !api5 || *api5 != *literal) return false;
  if (literal->find("@/") != std::string_view::npos || literal->find_first_of("\r\n") != std::string_view::npos)
    return false;
  const Normal display = normalised(api7);
  if (!display || display->find('\n') == std::string::npos) return false;
  return laid_over(*display, *literal);
}

std::string quoted(const Text& text) { return text ? Json(std::string(*text)).dump() : "null"; }

std::string reference_text(const Json& reference) {
  return reference.is_string() ? reference.get<std::string>() : reference.dump();
}

std::optional<std::int64_t> reference_number(const Json& reference) {
  if (reference.is_number_integer()) return reference.get<std::int64_t>();
  if (reference.is_string()) {
    const std::string text = reference.get<std::string>();
    std::size_t used = 0;
    try {
      const auto number = std::stoll(text, &used);
      if (used == text.size()) return number;
    } catch (const std::logic_error&) {
      return std::nullopt;  // not a number: no row can be found under it
    }
  }
  return std::nullopt;
}

std::string mismatch(const std::string& reference, const std::string& name, const Json& column, const Text& api7,
                     const Text& api5) {
  const Text display = column.contains("displayText") ? text_at(column, "displayText") : api7;
  return "Reference " + reference + ", колонка " + name + ": API5/API7 различаются; API5=" + quoted(api5) +
         " (stored), API7=" + quoted(display ? display : api7) +
         " (display), literal ColumnItem=" + quoted(single_literal(column)) +
         " (тип колонки=" + std::to_string(type_number_of(column)) + ", блок=" + std::to_string(block_of(column)) + ")";
}

// Sets `key` of `object`. A new member that finds no room makes room by moving the members over: an object
// that grows by itself copies each of them deeply (its pairs' const keys leave it no move that cannot throw).
void set_member(Json& object, const char* key, Json value) {
  const auto found = object.find(key);
  if (found != object.end()) {
    *found = std::move(value);
    return;
  }
  auto& members = object.get_ref<Json::object_t&>();
  if (members.size() == members.capacity()) {
    Json::object_t larger;
    larger.reserve(members.size() + 1);
    for (auto& [name, member] : members) larger.emplace_back(name, std::move(member));
    members.swap(larger);
  }
  members.emplace_back(key, std::move(value));
}

// Compares one row's columns; records the API5 texts as stored texts once
// every column is compared, so that the footnote rule reads the note as API7
// gave it.
void check_row(Json& row, const std::string& reference, const Json& api5_columns, std::vector<std::string>& failures) {
  if (!row.contains("columns") || !row["columns"].is_object()) return;
  Json& columns = row["columns"];
  std::vector<std::pair<Json*, std::string>> stored;
  for (auto& [name, column] : columns.items()) {
    if (!column.is_object()) continue;
    const Text api7 = api7_text(column);
    if (!api7) continue;
    const Text api5 = text_at(api5_columns, name);
    const bool matches = same_normalised(api7, api5) ||
                         footnote_matches(name, columns, column, api7, api5, api5_columns) ||
                         display_breaks_match(column, api7, api5);
    if (!matches) failures.push_back(mismatch(reference, name, column, api7, api5));
    if (api5) stored.emplace_back(&column, std::string(*api5));
  }
  for (auto& [column, text] : stored) set_member(*column, "storedText", std::move(text));
}

}  // namespace

void check_api5_readback(Json& rows, const Json& readback) {
  const Json& api5_rows = member(readback, "rows");
  if (!api5_rows.is_array()) fail("Контрольное чтение API5 не вернуло список строк SPW.");
  std::map<std::int64_t, const Json*> by_reference;
  for (const auto& entry : api5_rows) {
    if (!entry.is_object() || !entry.contains("reference")) continue;
    if (const auto number = reference_number(entry.at("reference"))) by_reference.emplace(*number, &entry);
  }
  std::vector<std::string> failures;
  for (auto& row : rows) {
    if (!row.is_object()) continue;
    if (!row.contains("reference") || row["reference"].is_null()) {
      failures.push_back("строка API7 без Reference");
      continue;
    }
    const std::string reference = reference_text(row["reference"]);
    const auto number = reference_number(row["reference"]);
    const auto found = number ? by_reference.find(*number) : by_reference.end();
    if (found == by_reference.end() || member(*found->second, "exists") != Json(true)) {
      failures.push_back("Reference " + reference + " отсутствует в API5");
      continue;
    }
    const Json& api5_columns = member(*found->second, "columns");
    if (!api5_columns.is_object()) {
      failures.push_back("Reference " + reference + ": API5 не вернул колонки");
      continue;
    }
    check_row(row, reference, api5_columns, failures);
  }
  if (failures.empty()) return;
  std::string message = "Независимое чтение строк SPW через API5 не совпало с API7: ";
  for (std::size_t i = 0; i < failures.size() && i < REPORTED_FAILURES; ++i) {
    message += (i ? "; " : "") + failures[i];
  }
  fail(message);
}

}  // namespace analysis::specification_internal
