// Sheet resolution of the direct writer: the layout sheets' work areas and the
// sheet that an object's gabarit lies on (0-based; unresolved on any doubt).
#include <algorithm>
#include <cmath>

#include "gateway/direct_writer/display_cache.hpp"
#include "gateway/direct_writer/internal.hpp"
#include "platform/com/com_error.hpp"
#include "platform/com/hresult.hpp"

namespace gateway::display_cache {

namespace {

using ::com::Dispatch;
using ::com::Variant;

// Finds the layout sheet an object belongs to by comparing its bounding rectangle with the sheets'
// frames. _layout_sheet_areas turns the frame replies, which come in several shapes, into
// rectangles with ordered edges; _drawing_object_sheet_index then ranks those by distance and
// answers when exactly one is nearest. Each area carries its sheet's position in the collection,
// so a skipped sheet does not shift the numbers of the others.
bool truthy(const Variant& value) {
  if (value.is_nothing()) return false;
  if (value.type() == ::com::VarType::boolean) return value.as_bool();
  if (value.is_numeric()) return value.to_r8() != 0.0;
  if (value.is_string()) return !value.as_string().empty();
  if (value.is_array()) return !value.as_array().empty();
  return true;
}

// The frames reply of one sheet, called bare and, when the bare call is
// refused for its arguments, with four out-slots.
Variant frames_reply(const Dispatch& sheet) {
  try {
    return sheet.call("GetPlaceInsideFrames");
  } catch (const ::com::ComError& error) {
    if (error.hresult() != ::com::DISP_E_BADPARAMCOUNT_ && error.hresult() != ::com::DISP_E_TYPEMISMATCH_) throw;
  }
  return sheet.call("GetPlaceInsideFrames", {Variant::r8(0.0), Variant::r8(0.0), Variant::r8(0.0), Variant::r8(0.0)});
}

// Distance between two ranges on one axis, zero when they overlap or touch; both need min not
// above max. For an area 0 to 210, an object at 250 to 300 gives 40 and one at 200 to 300 gives 0.
double gap(double area_min, double area_max, double object_min, double object_max) {
  return std::max({area_min - object_max, object_min - area_max, 0.0});
}

}  // namespace

std::pair<double, double> _api5_point_xy(const Variant& point) {
  if (point.is_array() && point.as_array().size() >= 2) {
    // Takes the last two values, so anything in front of them is ignored: 1, 30, 40 gives x 30 and
    // y 40.
    const auto& values = point.as_array();
    return {values[values.size() - 2].to_r8(), values.back().to_r8()};
  }
  auto object = object_of(point);
  return {object.get("x").to_r8(), object.get("y").to_r8()};
}

std::vector<SheetArea> _layout_sheet_areas(const Dispatch& document) {
  std::vector<SheetArea> areas;
  auto sheets = object_of(_cast(document, "IDrawingDocument").get("LayoutSheets"));
  const auto items = _collection_items(sheets, "Item");
  for (std::size_t index = 0; index < items.size(); ++index) {
    auto sheet = object_of(items[index]);
    if (auto typed = sheet.query("ILayoutSheet")) sheet = typed;
    auto reply = frames_reply(sheet);
    if (!reply.is_array()) continue;
    const auto& values = reply.as_array();
    bool status = true;
    std::vector<double> edges;
    // Five or more values start with a status and end with the four edges; exactly four are edges
    // alone and count as successful. Any other length skips the sheet.
    if (values.size() >= 5) {
      status = truthy(values[0]);
      for (std::size_t i = values.size() - 4; i < values.size(); ++i) edges.push_back(values[i].to_r8());
    } else if (values.size() == 4) {
      for (const auto& v : values) edges.push_back(v.to_r8());
    } else {
      continue;
    }
    if (!status) continue;
    const double left = edges[0], top = edges[1], right = edges[2], bottom = edges[3];
    // Ordering the edges gives gap its min and max whichever corner came first. If sheet 1 is
    // skipped, the areas carry indexes 0 and 2.
    areas.push_back({static_cast<std::int64_t>(index),
                     {std::min(left, right), std::min(top, bottom), std::max(left, right), std::max(top, bottom)}});
  }
  return areas;
}

std::optional<std::int64_t> _drawing_object_sheet_index(const Dispatch& doc2d, std::int64_t reference,
                                                        const Dispatch& api5, const std::vector<SheetArea>& areas) {
  // A single known area is the answer without measuring, even for an object outside it.
  if (areas.size() == 1) return areas[0].sheet_index;
  if (areas.empty()) return std::nullopt;
  try {
    auto rect = object_of(api5.call("GetParamStruct", {Variant::i4(15)}));
    if (!rect) return std::nullopt;
    if (!api5_ok(doc2d.call("ksGetObjGabaritRect", {Variant::i4(static_cast<std::int32_t>(reference)), Variant(rect)})))
      return std::nullopt;
    auto [x1, y1] = _api5_point_xy(rect.call("GetpBot"));
    auto [x2, y2] = _api5_point_xy(rect.call("GetpTop"));
    const double ox_min = std::min(x1, x2), ox_max = std::max(x1, x2);
    const double oy_min = std::min(y1, y2), oy_max = std::max(y1, y2);
    std::vector<std::pair<double, std::int64_t>> ranked;
    for (const auto& area : areas) {
      const double dx = gap(area.rect[0], area.rect[2], ox_min, ox_max);
      const double dy = gap(area.rect[1], area.rect[3], oy_min, oy_max);
      // Offsets of 3 and 4 rank as distance 5; an object overlapping the area ranks as 0.
      ranked.emplace_back(std::hypot(dx, dy), area.sheet_index);
    }
    std::sort(ranked.begin(), ranked.end());
    const double best = ranked.front().first;
    std::vector<std::int64_t> tied;
    for (const auto& [distance, sheet] : ranked) {
      // The absolute floor of 1e-7 holds up to a distance of 100, beyond which the relative part
      // takes over. An object that overlaps two sheets has distance 0 to both, so both are tied
      // and the result is nullopt.
      const double tolerance = std::max(1e-7, 1e-9 * std::max(std::fabs(distance), std::fabs(best)));
      if (std::fabs(distance - best) <= tolerance) tied.push_back(sheet);
    }
    if (tied.size() == 1) return tied[0];
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // any doubt leaves the sheet unresolved, never guessed
  }
}

}  // namespace gateway::display_cache
