// The formatting record of a drawing occurrence, its fingerprint, and the mixed-formatting warning.
#include "analysis/formatting/formatting.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "analysis/text_rules/constants.hpp"
#include "corvane/canonical_json.hpp"
#include "corvane/file_digest.hpp"
#include "corvane/json_room.hpp"
#include "corvane/text.hpp"

namespace analysis {

using Json = nlohmann::ordered_json;

namespace {

// Members copied from the segment as they stand, null when absent.
constexpr const char* COPIED_AFTER_LINE_FORMAT[] = {
    "item_type", "number",    "new_line", "size_factor", "symbol_font_name", "font_name",
    "height",    "narrowing", "color",    "bit_vector",  "hypertext",        "link_source"};

// The members a component reads from its segment: five, then those copied after the line format.
constexpr std::string_view SEGMENT_MEMBERS[] = {
    "line_index",  "item_index",       "type",      "text",   "line_format", "item_type", "number",     "new_line",
    "size_factor", "symbol_font_name", "font_name", "height", "narrowing",   "color",     "bit_vector", "hypertext",
    "link_source"};
constexpr bool copied_members_follow() {
  if (std::size(SEGMENT_MEMBERS) != 5 + std::size(COPIED_AFTER_LINE_FORMAT)) return false;
  for (std::size_t i = 0; i < std::size(COPIED_AFTER_LINE_FORMAT); ++i)
    if (SEGMENT_MEMBERS[5 + i] != std::string_view(COPIED_AFTER_LINE_FORMAT[i])) return false;
  return true;
}
static_assert(copied_members_follow());

// The members of which one must be set for a literal to take part in the comparison.
constexpr const char* FORMATTING_VALUES[] = {"line_style", "font_name",  "height",      "narrowing",
                                             "color",      "bit_vector", "size_factor", "symbol_font_name"};

constexpr std::int64_t ITALIC_ON = 64, ITALIC_OFF = 128, BOLD_ON = 256, BOLD_OFF = 512, UNDERLINE_ON = 1024,
                       UNDERLINE_OFF = 2048;

// Read in place: a component is built from references, never from copies of its members.
const Json& member_or_null(const Json& map, const char* key) {
  static const Json none;
  auto found = map.find(key);
  return found == map.end() ? none : *found;
}

// A text member read in place as value(key, "") reads it: "" when absent, and
// the same type error when it holds no text.
std::string_view text_member(const Json& map, const char* key) {
  auto found = map.find(key);
  if (found == map.end()) return {};
  if (!found->is_string()) (void)found->get<std::string>();  // throws, as value() does
  return found->get_ref<const std::string&>();
}

// A key of a record being built with its room reserved: the keys are distinct,
// so no search for an earlier one is needed.
void add(Json& record, const char* key, Json value) {
  record.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
}

std::int64_t bit_vector_of(const Json& component) {
  const auto found = component.find("bit_vector");
  if (found == component.end() || !found->is_number()) return 0;
  return found->is_number_integer() ? found->get<std::int64_t>() : static_cast<std::int64_t>(found->get<double>());
}

std::size_t visible_characters(std::string_view text) {
  std::size_t count = 0;
  for (char32_t c : corvane::text::to_u32(text))
    if (!corvane::text::is_white_space(c)) ++count;
  return count;
}

struct Switches {
  bool italic = false, bold = false, underline = false;

  // A pair's "off" bit wins when both are set: it is applied after the "on" bit.
  void update(std::int64_t bits) {
    if (bits & ITALIC_ON) italic = true;
    if (bits & ITALIC_OFF) italic = false;
    if (bits & BOLD_ON) bold = true;
    if (bits & BOLD_OFF) bold = false;
    if (bits & UNDERLINE_ON) underline = true;
    if (bits & UNDERLINE_OFF) underline = false;
  }
};

bool takes_part(const Json& component) {
  if (text_member(component, "type") != "literal") return false;
  // Components may come from a stored analysis: a missing key reads as null.
  const Json& item_type = member_or_null(component, "item_type");
  if (!item_type.is_null() && !(item_type.is_number() && item_type.get<double>() == 0)) return false;
  for (const char* key : FORMATTING_VALUES)
    if (!member_or_null(component, key).is_null()) return true;
  return false;
}

// The keys in the order of EFFECTIVE_FORMAT_STYLE_KEYS.
Json effective_style(const Json& component, const Switches& switches) {
  Json style = corvane::object_with_room(EFFECTIVE_FORMAT_STYLE_KEYS.size());
  add(style, "line_style", member_or_null(component, "line_style"));
  add(style, "font_name", member_or_null(component, "font_name"));
  add(style, "height", member_or_null(component, "height"));
  add(style, "narrowing", member_or_null(component, "narrowing"));
  add(style, "color", member_or_null(component, "color"));
  add(style, "italic", switches.italic);
  add(style, "bold", switches.bold);
  add(style, "underline", switches.underline);
  add(style, "other_bit_vector", bit_vector_of(component) & ~KOMPAS_FORMAT_TRANSITION_MASK);
  add(style, "size_factor", member_or_null(component, "size_factor"));
  add(style, "symbol_font_name", member_or_null(component, "symbol_font_name"));
  return style;
}

// The style's values as comparable text: every style holds the same keys, so
// two canonical texts are equal exactly when every value is.
std::string signature_of(const Json& style) { return corvane::canonical_json(style); }

struct Taking {
  const Json* component;
  Json style;
  std::string signature;
  std::size_t visible;
};

std::vector<Taking> taking_components(const std::vector<Json>& formatting) {
  std::vector<Taking> taking;
  Switches switches;
  std::size_t count = 0;
  for (const auto& component : formatting) count += component.is_object() && takes_part(component);
  if (count < 2) return taking;  // one style cannot be mixed: no style is built
  taking.reserve(count);
  for (const auto& component : formatting) {
    if (!component.is_object()) continue;
    switches.update(bit_vector_of(component));
    if (!takes_part(component)) continue;
    Json style = effective_style(component, switches);
    std::string signature = signature_of(style);
    taking.push_back(
        {&component, std::move(style), std::move(signature), visible_characters(text_member(component, "text"))});
  }
  return taking;
}

// The signature of greatest weight; the first met wins a tie.
const Taking& dominant_of(const std::vector<Taking>& taking) {
  std::vector<std::pair<std::string, std::size_t>> weights;
  for (const auto& t : taking) {
    auto it = std::find_if(weights.begin(), weights.end(), [&](const auto& w) { return w.first == t.signature; });
    const std::size_t weight = std::max<std::size_t>(t.visible, 1);
    if (it == weights.end())
      weights.emplace_back(t.signature, weight);
    else
      it->second += weight;
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < weights.size(); ++i)
    if (weights[i].second > weights[best].second) best = i;
  return *std::find_if(taking.begin(), taking.end(),
                       [&](const Taking& t) { return t.signature == weights[best].first; });
}

}  // namespace

Json formatting_components(const Json& item) {
  Json out = Json::array();
  if (!item.is_object()) return out;
  const auto segments = item.find("segments");
  if (segments == item.end() || !segments->is_array()) return out;
  auto& components = out.get_ref<Json::array_t&>();
  components.reserve(segments->size());
  constexpr std::size_t MEMBERS = 7 + std::size(COPIED_AFTER_LINE_FORMAT);
  static const Json none;
  for (std::size_t index = 0; index < segments->size(); ++index) {
    const Json& segment = (*segments)[index];
    if (!segment.is_object()) continue;
    // The segment's members found in one pass over its keys, not by one search per member read.
    std::array<const Json*, std::size(SEGMENT_MEMBERS)> found{};
    for (auto it = segment.begin(); it != segment.end(); ++it) {
      const std::string_view key = it.key();
      for (std::size_t slot = 0; slot < found.size(); ++slot) {
        if (found[slot] == nullptr && key == SEGMENT_MEMBERS[slot]) {
          found[slot] = &it.value();
          break;
        }
      }
    }
    const auto member = [&](std::size_t slot) -> const Json& { return found[slot] ? *found[slot] : none; };
    Json component = corvane::object_with_room(MEMBERS);
    add(component, "segment_index", index);
    add(component, "line_index", member(0));
    add(component, "item_index", member(1));
    const Json& type = member(2);
    add(component, "type", type.is_string() && !type.get_ref<const std::string&>().empty() ? type : Json("literal"));
    const Json& text = member(3);
    add(component, "text", text.is_null() ? Json("") : text);
    const Json& line_format = member(4);
    add(component, "line_style", line_format.is_object() ? member_or_null(line_format, "style") : Json());
    add(component, "line_format", line_format.is_object() ? line_format : Json::object());
    for (std::size_t i = 0; i < std::size(COPIED_AFTER_LINE_FORMAT); ++i)
      add(component, COPIED_AFTER_LINE_FORMAT[i], member(5 + i));
    components.push_back(std::move(component));
  }
  return out;
}

std::vector<Json> formatting_for_item(const Json& item) {
  Json components = formatting_components(item);
  auto& list = components.get_ref<Json::array_t&>();
  return std::vector<Json>(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
}

std::string formatting_list_fingerprint(const Json& components) {
  return components.empty() ? std::string() : corvane::canonical_hash(components);
}

std::string formatting_fingerprint(const std::vector<Json>& formatting) {
  if (formatting.empty()) return "";
  // The canonical text of the list, written element by element: the same
  // digits as of the list built, without copying a component into one.
  std::string text = "[";
  for (std::size_t i = 0; i < formatting.size(); ++i) {
    if (i) text += ',';
    text += corvane::canonical_json(formatting[i]);
  }
  text += ']';
  return corvane::bytes_sha256(text);
}

std::vector<Json> mixed_formatting_warnings(const std::vector<Json>& formatting) {
  const std::vector<Taking> taking = taking_components(formatting);
  if (taking.size() < 2) return {};
  const Taking& dominant = dominant_of(taking);
  std::size_t total = 0, differing = 0;
  Json different = Json::array();
  for (const auto& t : taking) {
    total += t.visible;
    if (t.signature == dominant.signature) continue;
    differing += t.visible;
    const Json& c = *t.component;
    // A component read from a document may lack any of its keys: null, never an assertion.
    different.push_back(Json{{"segment_index", c.value("segment_index", Json())},
                             {"line_index", c.value("line_index", Json())},
                             {"item_index", c.value("item_index", Json())},
                             {"text", c.value("text", Json())},
                             {"style", t.style}});
  }
  if (different.empty()) return {};
  const double percent =
      total == 0 ? 0.0
                 : std::round(static_cast<double>(differing) / static_cast<double>(total) * 100.0 * 100.0) / 100.0;
  return {Json{{"code", "mixed_text_formatting"},
               {"severity", percent <= 10.0 ? "low" : "warning"},
               {"differing_visible_characters", differing},
               {"total_visible_characters", total},
               {"difference_percent", percent},
               {"whitespace_only", differing == 0},
               {"dominant_style", dominant.style},
               {"different_components", different}}};
}

}  // namespace analysis
