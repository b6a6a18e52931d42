// The designation test: tolerances and view designations that KOMPAS forms itself.
#include <algorithm>

#include "gateway/linked_captions/linked_text.hpp"
#include "translation/batch/batch_translation.hpp"

namespace translation {
namespace {

std::string text_of(const Json& item, const char* key) {
  const auto found = item.find(key);
  return found != item.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool resolves_to_view(const Json& source) {
  const auto kind = source.find("resolved_kind");
  return kind != source.end() && kind->is_string() && kind->get<std::string>() == "view";
}

// The item's link source and, of every segment map, its hypertext and link source (maps only).
std::vector<const Json*> link_sources(const Json& item) {
  std::vector<const Json*> sources;
  const auto add = [&sources](const Json& owner, const char* key) {
    const auto found = owner.find(key);
    if (found != owner.end() && found->is_object()) sources.push_back(&*found);
  };
  add(item, "link_source");
  const auto segments = item.find("segments");
  if (segments != item.end() && segments->is_array())
    for (const auto& segment : *segments)
      if (segment.is_object()) {
        add(segment, "hypertext");
        add(segment, "link_source");
      }
  return sources;
}

}  // namespace

bool is_drawing_designation_item(const Json& item) {
  if (!item.is_object()) return false;
  const std::string kind = text_of(item, "kind");
  if (std::find(DRAWING_DESIGNATION_KINDS.begin(), DRAWING_DESIGNATION_KINDS.end(), kind) !=
      DRAWING_DESIGNATION_KINDS.end())
    return true;
  const std::string locator = text_of(item, "locator");
  for (const auto part : DRAWING_DESIGNATION_LOCATOR_PARTS)
    if (locator.find(part) != std::string::npos) return true;
  const auto linked = item.find("linked_to_model");
  if (kind != "drawing_text" || linked == item.end() || !linked->is_boolean() || !linked->get<bool>()) return false;
  // A caption with literal words of its own is text, not a designation.
  if (!gateway::linked_text::linked_literal_segments(item).empty()) return false;
  const auto sources = link_sources(item);
  return std::any_of(sources.begin(), sources.end(), [](const Json* source) { return resolves_to_view(*source); });
}

}  // namespace translation
