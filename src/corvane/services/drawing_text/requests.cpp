// Typed text requests (checked before anything is queued), the readback of a
// written text, and the linked leader designation's whole-string target.
#include <algorithm>
#include <set>

#include "corvane/errors.hpp"
#include "corvane/quote.hpp"
#include "corvane/request.hpp"
#include "corvane/services/drawing_text/internal.hpp"
#include "corvane/text.hpp"

namespace corvane::services::drawing_text {

namespace {

// The operation whose requests these are, named by every refusal.
constexpr const char* PLAN_OPERATION = "plan_drawing_text_replacements";

// Copies the constant in its own order, so that order is what a null `categories` selects and what
// the refusal message lists.
std::vector<std::string> sorted_category_names() { return {SUPPORTED_CATEGORIES.begin(), SUPPORTED_CATEGORIES.end()}; }

// The keys of a map outside `allowed`, ascending, in the bracket form.
std::string unknown_keys(const Json& map, std::initializer_list<std::string_view> allowed) {
  // An empty result means that all keys are allowed; both callers test for exactly that before
  // they refuse.
  std::vector<std::string> names;
  for (const auto& [key, value] : map.items())
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) names.push_back(key);
  // Sorting makes the message independent of the order in which the keys come out of the map.
  std::sort(names.begin(), names.end());
  return names.empty() ? std::string() : quoted(names);
}

// An unsigned value above the int64 range turns negative in the conversion and is refused by the
// same `>= 0` test, so an accepted index fits std::int64_t.
bool is_index(const Json& value) {
  return (value.is_number_integer() || value.is_number_unsigned()) && !value.is_boolean() &&
         value.get<std::int64_t>() >= 0;
}

// Both letter cases pass here; normalised_request lowers the digits afterwards, so the rest of the
// plan sees one spelling.
bool is_sha256_hex(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The checks run in a fixed order and `refuse` throws, so each step may rely on the ones before
// it: `contains` and `at` need an object, and the final conversions need checked indexes. Only the
// first problem of a patch is reported, with a path such as `replacements[0].patches[2].newText`.
Json normalised_patch(const Json& patch, const std::string& request_at, std::size_t j) {
  const std::string at = request_at + ".patches[" + std::to_string(j) + "]";
  auto refuse = [&](const std::string& key, const std::string& message) {
    throw RequestError(PLAN_OPERATION, key.empty() ? at : at + "." + key, message);
  };
  if (!patch.is_object()) refuse("", "Каждый patches[] должен быть объектом.");
  if (auto names = unknown_keys(patch, {"newText", "itemIndex", "lineIndex", "expectedText", "expectedItemType"});
      !names.empty())
    refuse("", "patches[" + std::to_string(j) + "] содержит неизвестные поля: " + names + ".");
  for (const char* name : {"lineIndex", "itemIndex"})
    if (!patch.contains(name) || !is_index(patch.at(name)))
      refuse(name, std::string(name) + " должен быть целым >= 0.");
  // A missing key reads as null and fails the integer test, so the type has to be stated
  // explicitly. A floating 0.0 is refused too, because only integer JSON numbers pass.
  const auto type = patch.value("expectedItemType", Json());
  if (!(type.is_number_integer() || type.is_number_unsigned()) || type.get<std::int64_t>() != PLAIN_TEXT_ITEM_TYPE)
    refuse("expectedItemType", "expectedItemType должен быть 0; другие ITextItem fail-closed.");
  const auto expected = patch.value("expectedText", Json());
  const auto replacement = patch.value("newText", Json());
  // When neither value is a string, the refusal points at expectedText.
  if (!expected.is_string() || !replacement.is_string())
    refuse(expected.is_string() ? "newText" : "expectedText", "expectedText и newText должны быть строками.");
  const auto& new_text = replacement.get_ref<const std::string&>();
  if (new_text == expected.get_ref<const std::string&>())
    refuse("newText", "newText должен отличаться от expectedText.");
  // The limit counts code points, not bytes: a Cyrillic letter takes two bytes in UTF-8 but uses
  // up one unit of the limit.
  if (static_cast<std::int64_t>(text::code_points(new_text)) > MAX_TEXT_LENGTH)
    refuse("newText", "newText не должен превышать " + std::to_string(MAX_TEXT_LENGTH) + " символов.");
  // A patch addresses one item inside one line, so a break anywhere in the new text would alter
  // the line structure that verify_patch_result requires to stay the same.
  if (new_text.find_first_of("\r\n") != std::string::npos)
    refuse("newText", "ITextItem.Str не принимает структурные переводы строк; патчите строки отдельно.");
  // From here on the patch uses snake_case keys; verify_patch_result and linked_leader_raw_target
  // read these names, so a rename has to cover them as well.
  return Json{{"line_index", patch.at("lineIndex").get<std::int64_t>()},
              {"item_index", patch.at("itemIndex").get<std::int64_t>()},
              {"expected_item_type", PLAIN_TEXT_ITEM_TYPE},
              {"expected_text", expected},
              {"new_text", replacement}};
}

// Shape checks only: whether the reference exists and whether the hash still matches the document
// is not decided here. The patches are normalised after the request's own fields, so a bad textRef
// is reported ahead of a bad patch.
Json normalised_request(const Json& request, std::size_t i) {
  const std::string at = "replacements[" + std::to_string(i) + "]";
  auto refuse = [&](const std::string& key, const std::string& message) {
    throw RequestError(PLAN_OPERATION, key.empty() ? at : at + "." + key, message);
  };
  if (!request.is_object()) refuse("", at + " должен быть объектом.");
  if (auto names = unknown_keys(request, {"patches", "textRef", "expectedSnapshotHash"}); !names.empty())
    refuse("", at + " содержит неизвестные поля: " + names + ".");
  const auto ref = request.value("textRef", Json());
  // The prefix is the one inspect_core puts in front of the references it hands out.
  if (!ref.is_string() || !ref.get_ref<const std::string&>().starts_with("txt2d_"))
    refuse("textRef", at + ".textRef должен быть txt2d_*.");
  const auto hash = request.value("expectedSnapshotHash", Json());
  if (!is_sha256_hex(hash)) refuse("expectedSnapshotHash", at + ".expectedSnapshotHash должен быть SHA-256 hex.");
  const auto patches = request.value("patches", Json());
  if (!patches.is_array() || patches.empty()) refuse("patches", at + ".patches должен быть непустым списком.");
  Json normalised = Json::array();
  for (std::size_t j = 0; j < patches.size(); ++j) normalised.push_back(normalised_patch(patches.at(j), at, j));
  std::string lower = hash.get<std::string>();
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return Json{{"text_ref", ref}, {"expected_snapshot_hash", lower}, {"patches", std::move(normalised)}};
}

Json item_map_payload(const ItemTextMap& map) {
  Json out = Json::object();
  for (const auto& [key, text] : map) out[std::to_string(key.first) + ":" + std::to_string(key.second)] = text;
  return out;
}

}  // namespace

// Null selects every supported category, while an empty list is an error rather than another way
// to say "all".
std::vector<std::string> categories(const Json& value) {
  if (value.is_null()) return sorted_category_names();
  if (!value.is_array() || value.empty()) throw ArgumentError("categories должен быть непустым списком.");
  std::vector<std::string> out;
  for (const auto& element : value) {
    const bool known = element.is_string() && std::find(SUPPORTED_CATEGORIES.begin(), SUPPORTED_CATEGORIES.end(),
                                                        element.get<std::string>()) != SUPPORTED_CATEGORIES.end();
    if (!known)
      throw ArgumentError("Неизвестная category " + quoted(element) + "; допустимо " + quoted(sorted_category_names()) +
                          ".");
    // Repeats are dropped and the first occurrence keeps its place, so a list of A, B, A gives A,
    // B.
    if (std::find(out.begin(), out.end(), element.get<std::string>()) == out.end())
      out.push_back(element.get<std::string>());
  }
  return out;
}

// The result is returned only when every request has passed; the first bad one throws, so a caller
// does not get a partly checked list.
Json replacement_requests(const Json& replacements) {
  if (!replacements.is_array() || replacements.empty())
    throw RequestError(PLAN_OPERATION, "replacements", "replacements должен быть непустым списком.");
  // The count is tested before the loop, so an oversized list is refused without normalising its
  // requests.
  if (static_cast<std::int64_t>(replacements.size()) > MAX_TEXT_OBJECTS)
    throw RequestError(PLAN_OPERATION, "replacements",
                       "replacements не должен превышать " + std::to_string(MAX_TEXT_OBJECTS) + ".");
  Json out = Json::array();
  std::int64_t patch_count = 0;
  for (std::size_t i = 0; i < replacements.size(); ++i) {
    auto request = normalised_request(replacements.at(i), i);
    patch_count += static_cast<std::int64_t>(request["patches"].size());
    out.push_back(std::move(request));
  }
  // This limit covers the patches of all requests together: three requests with 2, 5 and 1 patches
  // count as 8. Reaching the limit exactly is allowed.
  if (patch_count > MAX_PATCHES)
    throw RequestError(PLAN_OPERATION, "replacements",
                       "Всего patches не должно быть больше " + std::to_string(MAX_PATCHES) + ".");
  return out;
}

// The check has two stages with separate error codes: first the structure and formatting must be
// unchanged, then the item texts must equal the old ones with the patches laid over them.
// Returning normally is the only sign of success.
void verify_patch_result(const Json& before, const Json& after, const Json& patches, const std::string& locator) {
  // The projections are built only for the failure's diagnostics.
  if (!format_only_equal(before, after))
    throw CorvaneError("drawing_text_format_changed",
                       "После item-level замены изменилась структура или оформление текста.", false, std::nullopt,
                       Json{{"stable_locator", locator},
                            {"expected_format", format_only_snapshot(before)},
                            {"actual_format", format_only_snapshot(after)}});
  // Starting from all the old texts means that untouched items are verified too. With "A" at 0:0,
  // "B" at 0:1 and a patch of 0:1 to "C", the readback must be exactly "A" and "C"; a changed 0:0
  // fails as well. If two patches name the same item, the later one decides the expected text.
  auto expected = item_text_map(before);
  for (const auto& patch : patches)
    expected[{patch.at("line_index").get<std::int64_t>(), patch.at("item_index").get<std::int64_t>()}] =
        patch.at("new_text").get<std::string>();
  auto actual = item_text_map(after);
  if (actual != expected)
    throw CorvaneError("drawing_text_apply_verification_failed",
                       "Readback ITextItem не совпал с точным ожидаемым результатом.", false, std::nullopt,
                       Json{{"stable_locator", locator},
                            {"expected_items", item_map_payload(expected)},
                            {"actual_items", item_map_payload(actual)}});
}

// Three outcomes need to be kept apart: nullopt means the text is not a linked leader designation
// of this kind, a string is the whole raw text to aim for, and an exception means it is such a
// designation but the patch cannot be expressed as a change of its leading literal.
std::optional<std::string> linked_leader_raw_target(const std::string& owner_kind, const std::string& field,
                                                    const Json& before, const Json& patches) {
  if (!owner_kind.starts_with("leader_") || field != "Designation" || before.value("contains_hypertext", false) != true)
    return std::nullopt;
  std::vector<Json> hypertexts;
  for (const auto& line : before.at("lines"))
    for (const auto& item : line.at("items"))
      if (item.value("hypertext", Json()).is_object()) hypertexts.push_back(item.at("hypertext"));
  if (hypertexts.empty()) return std::nullopt;
  // Each hypertext has to be of the expected linked kind; a single different one makes the
  // function step aside with nullopt instead of throwing.
  for (const auto& hypertext : hypertexts) {
    const auto& link = hypertext.value("link", Json());
    // The property is compared as a double, so both 0 and 0.0 are accepted, while a missing or
    // non-numeric one is not.
    const auto property = hypertext.value("property_id", Json());
    if (hypertext.value("hypertext_type", Json()) != 0 || !property.is_number() || property.get<double>() != 0.0 ||
        !link.is_object() || link.value("type", Json()) != LINKED_LEADER_LINK_TYPE)
      return std::nullopt;
  }
  // From this point the text is known to be a linked designation, so every mismatch throws instead
  // of returning nullopt.
  if (before.at("lines").size() != 1 || patches.size() != 1)
    throw RuntimeError("Связанная выноска требует одного точного literal-префикса.");
  const auto& patch = patches.at(0);
  const auto& items = before.at("lines").at(0).at("items");
  // An item without a stated type counts as literal here, just like one of the plain type.
  const auto first_type = items.empty() ? Json() : items.at(0).value("item_type", Json());
  if (patch.at("line_index") != 0 || patch.at("item_index") != 0 || items.empty() ||
      !(first_type.is_null() || first_type == PLAIN_TEXT_ITEM_TYPE))
    throw RuntimeError("Не подтверждён literal-префикс связанной выноски.");
  // An empty prefix has to be refused explicitly, since every string starts with it and the new
  // text would simply be put in front of the old.
  const auto prefix = items.at(0).value("text", std::string());
  const auto rendered = before.value("rendered_text", std::string());
  if (prefix.empty() || !rendered.starts_with(prefix))
    throw RuntimeError("Сырой текст связанной выноски не совпал с префиксом.");
  // Only the prefix is exchanged and the rendered tail is kept: prefix "A", rendered text "A12"
  // and new text "B" give "B12".
  return patch.at("new_text").get<std::string>() + rendered.substr(prefix.size());
}

}  // namespace corvane::services::drawing_text
