/*
 * Builds the JSON items that the tests feed to the planners: literal and view_link make segments,
 * item wraps them with a kind and a locator, and drawing_text joins item with a locator built from
 * the same numbers.
 */
#pragma once

// Translation items of the drawing plan tests, as the analysis reads them.

#include <nlohmann/json.hpp>
#include <string>

namespace plan_items {

using Plain = nlohmann::ordered_json;

inline Plain literal(const std::string& text, int line_index = 0, int item_type = 0, int number = 0) {
  return Plain{{"type", "literal"}, {"text", text}, {"line_index", line_index}, {"item_type", item_type},
               {"number", number}};
}

inline Plain view_link(const std::string& text) {
  return Plain{{"type", "hypertext"}, {"text", text}, {"item_type", 8192}, {"hypertext", {{"resolved_kind", "view"}}}};
}

// Null segments leave the key out entirely, whereas an empty array is stored, so a test can tell
// an item without segments from one with none in its list.
inline Plain item(const std::string& kind, const std::string& locator, const std::string& text,
                  Plain segments = Plain()) {
  Plain out{{"kind", kind}, {"locator", locator}, {"text", text}};
  if (!segments.is_null()) out["segments"] = std::move(segments);
  return out;
}

inline std::string drawing_text_locator(int view, int reference, int sheet = 1) {
  return "/sheet:" + std::to_string(sheet) + "/view:" + std::to_string(view) + "/drawing_text:" +
         std::to_string(reference);
}

inline Plain drawing_text(int view, int reference, const std::string& text, Plain segments = Plain(), int sheet = 1) {
  return item("drawing_text", drawing_text_locator(view, reference, sheet), text, std::move(segments));
}

}  // namespace plan_items
