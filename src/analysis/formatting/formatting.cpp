// The formatting record of a drawing occurrence, its fingerprint, and the mixed-formatting warning.
#include "analysis/formatting/formatting.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "analysis/text_rules/constants.hpp"
#include "corvane/canonical_json.hpp"
#include "corvane/text.hpp"

namespace analysis {

using Json = nlohmann::ordered_json;

namespace {

// Members copied from the segment as they stand, null when absent.
constexpr const char* COPIED_AFTER_LINE_FORMAT[] = {
    "item_type", "number",    "new_line", "size_factor", "symbol_font_name", "font_name",
    "height",    "narrowing", "color",    "bit_vector",  "hypertext",        "link_source"};

// The members of which one must be set for a literal to take part in the comparison.
constexpr const char* FORMATTING_VALUES[] = {"line_style", "font_name",  "height",      "narrowing",
                                             "color",      "bit_vector", "size_factor", "symbol_font_name"};

constexpr std::int64_t ITALIC_ON = 64, ITALIC_OFF = 128, BOLD_ON = 256, BOLD_OFF = 512, UNDERLINE_ON = 1024,
                       UNDERLINE_OFF = 2048;

Json member_or_null(const Json& map, const char* key) {
  auto found = map.find(key);
  return found == map.end() ? Json() : *found;
}

std::int64_t bit_vector_of(const Json& component) {
  const auto found = component.find("bit_vector");
  if (found == component.end() || !found->is_number()) return 0;
  return found->is_number_integer() ? found->get<std::int64_t>() : static_cast<std::int64_t>(found->get<double>());
}

std::size_t visible_characters(const std::string& text) {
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
  if (component.value("type", std::string()) != "literal") return false;
  // Components may come from a stored analysis: a missing key reads as null.
  const Json item_type = member_or_null(component, "item_type");
  if (!item_type.is_null() && !(item_type.is_number() && item_type.get<double>() == 0)) return false;
  for (const char* key : FORMATTING_VALUES)
    if (!member_or_null(component, key).is_null()) return true;
  return false;
}

Json effective_style(const Json& component, const Switches& switches) {
  return Json{{"line_style", member_or_null(component, "line_style")},
              {"font_name", member_or_null(component, "font_name")},
              {"height", member_or_null(component, "height")},
              {"narrowing", member_or_null(component, "narrowing")},
              {"color", member_or_null(component, "color")},
              {"italic", switches.italic},
              {"bold", switches.bold},
              {"underline", switches.underline},
              {"other_bit_vector", bit_vector_of(component) & ~KOMPAS_FORMAT_TRANSITION_MASK},
              {"size_factor", member_or_null(component, "size_factor")},
              {"symbol_font_name", member_or_null(component, "symbol_font_name")}};
}

// The ordered tuple of the style's values, as comparable text.
std::string signature_of(const Json& style) {
  Json values = Json::array();
  for (const auto& key : EFFECTIVE_FORMAT_STYLE_KEYS) values.push_back(style.at(std::string(key)));
  return corvane::canonical_json(values);
}

struct Taking {
  const Json* component;
  Json style;
  std::string signature;
  std::size_t visible;
};

std::vector<Taking> taking_components(const std::vector<Json>& formatting) {
  std::vector<Taking> taking;
  Switches switches;
  for (const auto& component : formatting) {
    if (!component.is_object()) continue;
    switches.update(bit_vector_of(component));
    if (!takes_part(component)) continue;
    Json style = effective_style(component, switches);
    std::string signature = signature_of(style);
    taking.push_back({&component, std::move(style), std::move(signature),
                      visible_characters(component.value("text", std::string()))});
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

std::vector<Json> formatting_for_item(const Json& item) {
  std::vector<Json> out;
  if (!item.is_object()) return out;
  const auto segments = item.find("segments");
  if (segments == item.end() || !segments->is_array()) return out;
  for (std::size_t index = 0; index < segments->size(); ++index) {
    const Json& segment = segments->at(index);
    if (!segment.is_object()) continue;
    Json component = Json::object();
    component["segment_index"] = index;
    component["line_index"] = member_or_null(segment, "line_index");
    component["item_index"] = member_or_null(segment, "item_index");
    const Json type = member_or_null(segment, "type");
    component["type"] = type.is_string() && !type.get<std::string>().empty() ? type : Json("literal");
    const Json text = member_or_null(segment, "text");
    component["text"] = text.is_null() ? Json("") : text;
    const Json line_format = member_or_null(segment, "line_format");
    component["line_style"] = line_format.is_object() ? member_or_null(line_format, "style") : Json();
    component["line_format"] = line_format.is_object() ? line_format : Json::object();
    for (const char* key : COPIED_AFTER_LINE_FORMAT) component[key] = member_or_null(segment, key);
    out.push_back(std::move(component));
  }
  return out;
}

std::string formatting_fingerprint(const std::vector<Json>& formatting) {
  if (formatting.empty()) return "";
  Json list = Json::array();
  for (const auto& component : formatting) list.push_back(component);
  return corvane::canonical_hash(list);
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
