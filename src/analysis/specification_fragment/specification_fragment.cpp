// The specification fragment route: fragment items, their format signatures and geometry, and the rebase.
#include "analysis/specification_fragment/specification_fragment.hpp"

#include <QCryptographicHash>
#include <cmath>
#include <map>
#include <set>

#include "corvane/canonical_json.hpp"
#include "corvane/errors.hpp"
#include "corvane/json_members.hpp"
#include "corvane/text.hpp"

namespace analysis {

using Json = nlohmann::ordered_json;

namespace {

// Turns the free texts of a KOMPAS fragment inspection into translation items and later finds the
// same texts in a new fragment. fragment_analysis_items validates the inspection and gives each
// text a locator, a format signature and a geometry key. rebase_fragment_items runs it again on
// the new inspection, joins the two lists by that key and then requires equal text and signature.
// A signature is the SHA-256 of a format profile that leaves out the wording, so
// target_format_signature can work out the hash expected after a rewrite.
constexpr const char* PROFILE_LINE_KEYS[] = {
    "style", "align", "numbering", "level", "step", "step_before_paragraph", "step_after_paragraph"};
constexpr const char* PROFILE_ITEM_KEYS[] = {"item_type", "item_category", "font_name", "height", "narrowing", "color"};
// 8128 is 64 + 128 + 256 + 512 + 1024 + 2048 + 4096. The first six are the switches that
// Flags::update reads, and the profile records their effect as italic, bold and underline instead;
// 4096 is cleared with them unread. A bit_vector of 65 is stored as 1.
constexpr std::int64_t TRANSITION_MASK = 8128;

Json member_or_null(const Json& map, const char* key) { return corvane::member_or_null(map, key); }

// A fraction is cut toward zero, so 3.7 becomes 3, and a value that is no number counts as 0. A
// missing bit_vector therefore switches nothing.
std::int64_t integer_of(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  return 0;
}

// Python's json.dumps(sort_keys=True, ensure_ascii=False): ", " and ": " between parts.
void write_spaced(const Json& value, std::string& out) {
  if (value.is_object()) {
    // Sorting by key keeps the insertion order of members out of the hash. The map holds pointers
    // into `value`, which spares copying nested members.
    std::map<std::string, const Json*> sorted;
    for (auto it = value.begin(); it != value.end(); ++it) sorted[it.key()] = &it.value();
    out += '{';
    bool first = true;
    for (const auto& [key, member] : sorted) {
      if (!first) out += ", ";
      first = false;
      out += corvane::canonical_json(Json(key));
      out += ": ";
      write_spaced(*member, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ", ";
      write_spaced(value.at(i), out);
    }
    out += ']';
  } else {
    out += corvane::canonical_json(value);
  }
}

std::string sha256_of(const std::string& text) {
  return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex().toStdString();
}

struct Flags {
  bool italic = false, bold = false, underline = false;
  // A vector with neither bit of a pair leaves that property as it was. The off bit is tested last
  // and wins: 64 + 128 = 192 leaves italic off, while 64 + 256 = 320 turns on italic and bold.
  void update(std::int64_t bits) {
    if (bits & 64) italic = true;
    if (bits & 128) italic = false;
    if (bits & 256) bold = true;
    if (bits & 512) bold = false;
    if (bits & 1024) underline = true;
    if (bits & 2048) underline = false;
  }
};

Json profile_items(const Json& line, Flags& flags) {
  Json items = Json::array();
  const Json source = member_or_null(line, "items");
  if (!source.is_array()) return items;
  for (const auto& item : source) {
    if (!item.is_object()) continue;
    const std::int64_t bits = integer_of(member_or_null(item, "bit_vector"));
    // The switches apply before the empty-value check below, since an item without text can still
    // change the style of the items after it.
    flags.update(bits);
    const Json value = member_or_null(item, "value");
    if (!value.is_string() || value.get<std::string>().empty()) continue;
    Json format = Json::object();
    for (const char* key : PROFILE_ITEM_KEYS) format[key] = member_or_null(item, key);
    format["italic"] = flags.italic;
    format["bold"] = flags.bold;
    format["underline"] = flags.underline;
    format["bit_vector"] = bits & ~TRANSITION_MASK;
    // Neighbouring items of equal format count once, so the signature does not depend on how a run
    // of equally styled text is cut up. Only the last kept item is compared: formats A, A, B, A
    // give A, B, A.
    if (!items.empty() && items.back() == format) continue;
    items.push_back(std::move(format));
  }
  return items;
}

// Keeps six decimal places, so 1.23456789 becomes 1.234568. A missing or non-finite coordinate
// gives null, which still compares as part of a key.
Json rounded_or_null(const Json& position, const char* key) {
  const Json value = member_or_null(position, key);
  if (!value.is_number()) return Json();
  const double number = value.get<double>();
  if (!std::isfinite(number)) return Json();
  // A noise below the last place can round to -0.0, which JSON writes apart
  // from 0.0: the two are one position.
  const double rounded = std::round(number * 1e6) / 1e6;
  return rounded == 0.0 ? 0.0 : rounded;
}

[[noreturn]] void fail(const std::string& message) { throw corvane::RuntimeError(message); }

}  // namespace

Json _format_profile(const Json& text_reading) {
  Json lines = Json::array();
  Flags flags;
  const Json source = member_or_null(text_reading, "lines");
  if (source.is_array())
    for (const auto& line : source) {
      if (!line.is_object()) continue;
      Json entry = Json::object();
      for (const char* key : PROFILE_LINE_KEYS) entry[key] = member_or_null(line, key);
      entry["items"] = profile_items(line, flags);
      lines.push_back(std::move(entry));
    }
  const Json api5 = member_or_null(text_reading, "api5_formatting");
  return Json{{"lines", lines}, {"api5_alignment", api5.is_object() ? member_or_null(api5, "alignment") : Json()}};
}

std::string _format_signature(const Json& text_reading) {
  std::string text;
  write_spaced(_format_profile(text_reading), text);
  return sha256_of(text);
}

std::string target_format_signature(const Json& text_reading, const std::string& new_text) {
  Json profile = _format_profile(text_reading);
  Json& lines = profile["lines"];
  std::vector<std::string> new_lines;
  std::size_t start = 0;
  while (true) {
    const auto end = new_text.find('\n', start);
    // The part after the last '\n' counts as a line even when empty: "" is one empty line and
    // "a\n" is two.
    new_lines.push_back(new_text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (new_lines.size() < lines.size())
    throw corvane::ArgumentError("Безопасная замена FRW пока не удаляет строки текста.");
  if (new_lines.size() > lines.size()) {
    if (lines.empty()) throw corvane::ArgumentError("Нельзя добавить строку FRW без строки-шаблона.");
    // This is a copy because push_back can move the array's storage, which would leave a reference
    // to the last element dangling.
    const Json last = lines.back();
    while (lines.size() < new_lines.size()) lines.push_back(last);
  }
  for (std::size_t i = 0; i < new_lines.size(); ++i)
    if (new_lines[i].empty()) lines[i]["items"] = Json::array();
  std::string text;
  write_spaced(profile, text);
  return sha256_of(text);
}

// Both sides of the rebase build their keys here, so the rounding agrees. Source order is part of
// the key: two texts at one point stay distinct, and a text that changed its place in the list is
// not found.
Json fragment_geometry_key(const Json& item) {
  const Json position = member_or_null(item, "position");
  return Json::array({integer_of(member_or_null(item, "view_number")), rounded_or_null(position, "x"),
                      rounded_or_null(position, "y"), rounded_or_null(position, "angle"),
                      integer_of(member_or_null(item, "source_order"))});
}

Json fragment_analysis_items(const Json& inspection, const std::string& document_id) {
  const Json texts = member_or_null(inspection, "free_texts");
  if (!inspection.is_object() || !texts.is_array()) fail("Чтение FRW вернуло неподдерживаемый формат.");
  if (member_or_null(inspection, "truncated") == true) fail("Список текстов FRW усечён лимитом анализа.");
  const Json view_errors = member_or_null(inspection, "view_errors");
  if (!view_errors.is_null() && !view_errors.empty()) fail("Не все виды FRW удалось прочитать без ошибок.");
  Json items = Json::array();
  // A reference has to be unique only within its view: 7 may occur in views 0 and 1, but twice in
  // view 0 would give two texts the same locator.
  std::set<std::pair<std::int64_t, std::int64_t>> seen;
  for (std::size_t order = 0; order < texts.size(); ++order) {
    const Json& entry = texts.at(order);
    if (!entry.is_object()) fail("FRW содержит некорректную запись текста.");
    const Json text = member_or_null(entry, "text");
    if (!text.is_object() || member_or_null(text, "available") == false)
      fail("Один из текстов FRW не удалось прочитать полностью.");
    const Json view = member_or_null(entry, "view_number"), reference = member_or_null(entry, "reference");
    // The type tests come first because the get calls need integers. The insert comes last; it
    // records the pair and reports a repeat in one step.
    if (!view.is_number_integer() || !reference.is_number_integer() || reference.get<std::int64_t>() <= 0 ||
        !seen.insert({view.get<std::int64_t>(), reference.get<std::int64_t>()}).second)
      fail("FRW содержит отсутствующий или неоднозначный Reference текста.");
    const Json position = member_or_null(entry, "position"), rectangle = member_or_null(entry, "bounding_rectangle");
    Json item = {{"kind", "fragment_text"},
                 {"locator", "doc:" + document_id + "/view:" + std::to_string(view.get<std::int64_t>()) +
                                 "/text:" + std::to_string(reference.get<std::int64_t>())},
                 {"sheet", 0},
                 {"view_number", view},
                 {"object_ref", reference},
                 {"source_order", order},
                 {"text", member_or_null(text, "value").is_string() ? member_or_null(text, "value") : Json("")},
                 {"writable", member_or_null(text, "editable") == true},
                 {"linked_to_model", member_or_null(text, "contains_hypertext") == true},
                 {"position", position.is_object() ? position : Json::object()},
                 {"bounding_rectangle", rectangle.is_null() ? Json::object() : rectangle},
                 {"format_signature", _format_signature(text)},
                 {"text_payload", text}};
    // Has to follow the construction above, since the key is read from the item's own view_number,
    // position and source_order.
    item["geometry_key"] = fragment_geometry_key(item);
    items.push_back(std::move(item));
  }
  return items;
}

// Returns the items of the new fragment, not those of the report, so locators and references
// belong to `document_id`. Reported items of another kind are ignored.
Json rebase_fragment_items(const Json& report_items, const Json& inspection, const std::string& document_id) {
  std::vector<const Json*> reported;
  if (report_items.is_array())
    for (const auto& item : report_items)
      if (member_or_null(item, "kind") == "fragment_text") reported.push_back(&item);
  const Json live = fragment_analysis_items(inspection, document_id);
  if (live.size() != reported.size())
    fail("Число текстовых объектов нового FRW не совпадает с отчётом анализа: " + std::to_string(live.size()) +
         " вместо " + std::to_string(reported.size()) + ".");
  std::map<std::string, const Json*> by_key;
  for (const auto& item : live)
    if (!by_key.emplace(corvane::canonical_json(item.at("geometry_key")), &item).second)
      fail("Геометрические адреса текстов нового FRW неоднозначны.");
  Json result = Json::array();
  for (const Json* item : reported) {
    const std::string locator =
        member_or_null(*item, "locator").is_string() ? item->at("locator").get<std::string>() : "";
    // The key is worked out afresh from the reported item's fields; a geometry_key stored in the
    // report is not consulted.
    const auto found = by_key.find(corvane::canonical_json(fragment_geometry_key(*item)));
    if (found == by_key.end()) fail("Новый FRW не содержит текст по адресу из отчёта анализа: " + locator + ".");
    const Json& match = *found->second;
    if (member_or_null(match, "text") != member_or_null(*item, "text"))
      fail("Текст нового FRW отличается от отчёта анализа по адресу " + locator + ".");
    if (member_or_null(match, "format_signature") != member_or_null(*item, "format_signature"))
      fail("Оформление текста нового FRW отличается от отчёта анализа по адресу " + locator + ".");
    result.push_back(match);
  }
  return result;
}

}  // namespace analysis
