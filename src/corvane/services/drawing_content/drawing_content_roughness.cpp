// DrawingContentService: the roughness inspection, every local roughness sign
// and the drawing's unspecified roughness, with the diagnostics that compare them.
#include <QRegularExpression>
#include <cmath>

#include "corvane/errors.hpp"
#include "corvane/services/drawing_content/internal.hpp"
#include "corvane/text.hpp"

namespace corvane::services {

using namespace drawing;
using namespace corvane::text;
using Json = DrawingContentService::Json;

namespace drawing {

namespace {

// The keys are the raw SignType codes. A code outside 0 to 2 is reported as unknown_sign_type, and
// the text conflict check further down compares against 1 and 2 directly, so changing a code here
// means changing it there too.
const NameTable kRoughSignTypeNames{
    {0, "no_processing"}, {1, "material_removal_required"}, {2, "material_removal_prohibited"}};

// Members of the newer SDK that the v21 type library lacks: never called.
const std::vector<std::string> kRoughnessUnsupportedV21Fields{"IBranchs.GetBaseObject", "IBranchs.SetBaseObject",
                                                              "IBranchs.BranchX0(Index)", "IBranchs.BranchY0(Index)",
                                                              "IRough.Angle"};

// Callers pass the result of value(key, Json()), so a missing key arrives as null and is rejected
// here like any other non-number. That lets the geometry helpers test a coordinate before calling
// get<double>().
bool is_number(const Json& value) { return value.is_number() && !value.is_boolean(); }

// The caller must pass text that is already case folded, because only the search words are folded
// here. Matching is by substring, so a stem such as "шлиф" also finds "шлифовать".
bool contains_any(const std::string& folded, std::initializer_list<const char*> words) {
  for (const char* word : words)
    if (folded.find(fold_case(word)) != std::string::npos) return true;
  return false;
}

}  // namespace

// The stage is written first and the view error's own entries are copied after it, so a "stage"
// key inside view_error would replace the argument.
Json staged_view_error(const std::string& stage, const Json& view_error) {
  Json out = Json::object();
  out["stage"] = stage;
  for (const auto& [key, value] : view_error.items()) out[key] = value;
  return out;
}

// Builds the common part of a finding; callers add extra keys such as error or other_locator to
// the returned object before pushing it. The locator is stored as given, so it can be a record's
// locator or a plain string such as "unspecified_roughness".
Json roughness_finding(const std::string& code, const std::string& severity, const std::string& check_kind,
                       const Json& locator, const std::string& message) {
  Json out = object_with_room(6);
  out["code"] = code;
  out["severity"] = severity;
  out["check_kind"] = check_kind;
  // A heuristic finding states false outright, while an exact one carries null, which leaves the
  // engineering judgement open instead of denying it.
  out["engineering_error"] = check_kind == "heuristic" ? Json(false) : Json();
  out["locator"] = locator;
  out["message"] = message;
  return out;
}

// The list is fixed and does not depend on the document, so a reader can see which checks exist
// even when they found nothing. The kinds repeat the strings passed to roughness_finding, so both
// places must change together.
Json roughness_check_catalog() {
  static const std::pair<const char*, const char*> checks[] = {
      {"interface_read_error", "exact"},
      {"local_roughness_without_base_object", "exact"},
      {"stale_or_invalid_base_object", "exact"},
      {"empty_rough_parameter", "exact"},
      {"unknown_sign_type", "exact"},
      {"processing_by_contour_without_valid_base", "exact"},
      {"sign_type_text_conflict", "heuristic"},
      {"duplicate_local_roughness", "heuristic"},
      {"roughness_outside_sheet", "heuristic"},
      {"roughness_geometry_overlap", "heuristic"},
      {"unspecified_roughness_consistency", "heuristic"},
      {"unsupported_v21_fields", "exact"},
  };
  Json out = Json::array();
  for (const auto& [code, kind] : checks) out.push_back(Json{{"code", code}, {"check_kind", kind}});
  return out;
}

// Takes the first Ra value in the text, with or without a space and with a comma or a point as
// decimal mark: "Ra 3,2" and "Ra3.2" both give 3.2. Text with no number after Ra gives nullopt,
// which callers treat as not comparable rather than as zero.
std::optional<double> roughness_ra_value(const std::string& text) {
  static const QRegularExpression pattern = unicode_regex(R"(\bRa\s*([0-9]+(?:[.,][0-9]+)?))", true);
  auto match = pattern.match(to_qstring(text));
  if (!match.hasMatch()) return std::nullopt;
  auto number = match.captured(1).replace(',', '.');
  bool ok = false;
  double value = number.toDouble(&ok);
  return ok ? std::optional<double>(value) : std::nullopt;
}

// The record must have a "geometry" key, but its value may be null when it could not be read. The
// is_object test has to come first because value() throws on a non-object. Both coordinates are
// needed; one alone gives nullopt.
std::optional<Point> roughness_anchor(const Json& record) {
  const auto& g = record.at("geometry");
  if (!g.is_object() || !is_number(g.value("branch_x0", Json())) || !is_number(g.value("branch_y0", Json())))
    return std::nullopt;
  return Point{g.at("branch_x0").get<double>(), g.at("branch_y0").get<double>()};
}

// Turns a record into line segments for the overlap test: one from the anchor to the shelf point,
// then a polyline for each branch. Parts with unreadable coordinates are left out, so the result
// may be empty, and such a symbol never overlaps another.
std::vector<Segment> roughness_segments(const Json& record) {
  std::vector<Segment> out;
  auto anchor = roughness_anchor(record);
  const auto& g = record.at("geometry");
  if (anchor && is_number(g.value("shelf_x", Json())) && is_number(g.value("shelf_y", Json())))
    out.push_back({*anchor, {g.at("shelf_x").get<double>(), g.at("shelf_y").get<double>()}});
  const auto& branches = record.at("branches");
  if (!branches.is_object()) return out;
  // Branches start at their own x0, y0 when both are readable; otherwise they fall back to the
  // symbol's anchor. With neither, a branch path begins at its first readable point.
  std::optional<Point> origin = anchor;
  if (is_number(branches.value("x0", Json())) && is_number(branches.value("y0", Json())))
    origin = Point{branches.at("x0").get<double>(), branches.at("y0").get<double>()};
  for (const auto& item : branches.value("items", Json::array())) {
    std::vector<Point> path;
    if (origin) path.push_back(*origin);
    for (const auto& p : item.value("points", Json::array()))
      if (is_number(p.value("x", Json())) && is_number(p.value("y", Json())))
        path.push_back({p.at("x").get<double>(), p.at("y").get<double>()});
    // The item's own x, y closes the path after its intermediate points. With origin (0,0), points
    // (0,0) and (5,0), and end (5,5), the path has four points but yields two segments,
    // (0,0)-(5,0) and (5,0)-(5,5), since the repeated point is dropped.
    if (is_number(item.value("x", Json())) && is_number(item.value("y", Json())))
      path.push_back({item.at("x").get<double>(), item.at("y").get<double>()});
    for (std::size_t i = 1; i < path.size(); ++i)
      if (path[i - 1].x != path[i].x || path[i - 1].y != path[i].y) out.push_back({path[i - 1], path[i]});
  }
  return out;
}

// Two segments meet when neither lies wholly on one side of the other's line and their bounding
// boxes overlap. Touching end points count as meeting.
bool segments_intersect(const Segment& left, const Segment& right) {
  // Cross product of pq and pr: its sign tells on which side of line pq the point r lies, and zero
  // means the three are collinear.
  auto orientation = [](const Point& p, const Point& q, const Point& r) {
    return (q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x);
  };
  const auto &a = left.a, &b = left.b, &c = right.a, &d = right.b;
  // A positive product puts both ends of the right segment on the same side. For (0,0)-(4,4)
  // against (0,4)-(4,0) the values are 16 and -16, so the product is negative and the test goes
  // on.
  if (orientation(a, b, c) * orientation(a, b, d) > 0) return false;
  if (orientation(c, d, a) * orientation(c, d, b) > 0) return false;
  const double eps = 1e-09;
  // The box test decides the collinear case, where all orientations are zero. For (0,0)-(2,0) and
  // (3,0)-(5,0) the x ranges give 3 <= 2, which is false, so separate pieces of one line do not
  // count as crossing.
  return std::max(std::min(a.x, b.x), std::min(c.x, d.x)) <= std::min(std::max(a.x, b.x), std::max(c.x, d.x)) + eps &&
         std::max(std::min(a.y, b.y), std::min(c.y, d.y)) <= std::min(std::max(a.y, b.y), std::max(c.y, d.y)) + eps;
}

bool roughness_payloads_intersect(const Json& left, const Json& right) {
  // Geometry is compared only between symbols of the same view number. Two records without a
  // number compare equal as null and are still tested against each other.
  if (left.at("owner_view").value("number", Json()) != right.at("owner_view").value("number", Json())) return false;
  auto first = roughness_segments(left), second = roughness_segments(right);
  for (const auto& s : first)
    for (const auto& t : second)
      if (segments_intersect(s, t)) return true;
  return false;
}

namespace {

// Reports a failure to read the whole object and failures of single fields separately, so one call
// can add several findings. Field errors are informational and do not stop the later comparisons
// by themselves.
void unspecified_read_findings(const Json& unspecified, Json& out) {
  if (!unspecified.value("error", Json()).is_null()) {
    auto f = roughness_finding("interface_read_error", "info", "exact", "unspecified_roughness",
                               "IDrawingDocument.SpecRough could not be read.");
    f["interface"] = "ISpecRough";
    f["error"] = unspecified.at("error");
    out.push_back(std::move(f));
  }
  // The copy must be a named variable: value() returns a temporary, and items() would otherwise
  // refer to an object already destroyed while the loop runs.
  const Json field_errors = unspecified.value("field_errors", Json::object());
  for (const auto& [field, error] : field_errors.items()) {
    auto f = roughness_finding("interface_read_error", "info", "exact", "unspecified_roughness",
                               "ISpecRough." + field + " could not be read.");
    f["interface"] = "ISpecRough";
    f["field"] = field;
    f["error"] = error;
    out.push_back(std::move(f));
  }
}

// What the local signs are compared with.
struct Unspecified {
  // Stays false unless is_created is exactly true, and while it is false record_findings skips
  // every comparison with the general roughness.
  bool created = false;
  std::string text;
  Json sign_type;
  // Parsed from text by roughness_ra_value; empty when the text has no readable Ra number, which
  // disables only the numeric comparison.
  std::optional<double> ra;
};

// Maps the state string of the base object to at most one finding. Any other state, "valid"
// included, adds nothing. The "unreadable" state requires the record to carry an "error" entry,
// since at() throws without it.
void base_object_findings(const Json& record, const Json& locator, Json& out) {
  const auto& base = record.at("base_object");
  const std::string state = base.value("state", "");
  if (state == "missing") {
    out.push_back(roughness_finding("local_roughness_without_base_object", "warning", "exact", locator,
                                    "The local roughness symbol has no base object."));
  } else if (state == "stale_or_invalid" || state == "missing_reference") {
    out.push_back(roughness_finding("stale_or_invalid_base_object", "warning", "exact", locator,
                                    "The local roughness base object is invalid or has no Reference."));
  } else if (state == "unreadable") {
    auto f =
        roughness_finding("interface_read_error", "info", "exact", locator, "IRough.BaseObject could not be read.");
    f["interface"] = "IRough";
    f["field"] = "BaseObject";
    f["error"] = base.at("error");
    out.push_back(std::move(f));
  }
}

// Runs the checks that need one record only, adding to out in a fixed order. Several findings may
// come from the same symbol.
void record_findings(const Json& record, const Unspecified& unspecified, const Json& area, Json& out) {
  const Json locator = record.at("locator");
  base_object_findings(record, locator, out);
  const auto& params = record.at("parameters");
  // Without parameters there is no text or sign type to judge, so the read error is reported and
  // the remaining checks, the sheet bounds one included, are skipped. The base object finding has
  // already been added.
  if (params.is_null()) {
    auto f = roughness_finding("interface_read_error", "info", "exact", locator, "IRoughParams could not be read.");
    f["interface"] = "IRoughParams";
    f["error"] = record.at("parameters_error");
    out.push_back(std::move(f));
    return;
  }
  const std::string rough_text = trim(payload_text_value(params.at("rough_parameter_text")));
  const std::string process_text = trim(payload_text_value(params.at("process_text")));
  const Json sign = params.at("sign_type");
  // The integer test guards get(): a null or text sign type is then simply unknown rather than an
  // exception.
  const bool known_sign = sign.is_number_integer() && kRoughSignTypeNames.contains(sign.get<std::int64_t>());
  if (rough_text.empty())
    out.push_back(roughness_finding("empty_rough_parameter", "warning", "exact", locator, "RoughParamText is empty."));
  if (!known_sign) {
    auto f = roughness_finding("unknown_sign_type", "info", "exact", locator,
                               "SignType is not recognized by the v21 enum mapping.");
    f["sign_type"] = sign;
    out.push_back(std::move(f));
  }
  // Comparing the Json value with true keeps null from counting as set, so an unread flag raises
  // no finding.
  if (params.at("processing_by_contour") == true && record.at("base_object").value("state", "") != "valid")
    out.push_back(roughness_finding("processing_by_contour_without_valid_base", "warning", "exact", locator,
                                    "ProcessingByContour is true without a valid base object."));
  const std::string folded = fold_case(process_text);
  // Code 2 prohibits material removal, so words for grinding, milling or turning contradict it;
  // code 1 requires removal, so words for leaving the surface alone contradict it. For instance,
  // sign type 2 with the text "Шлифовать" is flagged through "шлиф".
  if ((sign == 2 && contains_any(folded, {"шлиф", "фрез", "точить", "токар", "grind", "mill", "turning"})) ||
      (sign == 1 && contains_any(folded, {"без снятия", "не обрабатывать", "without removal", "do not machine"})))
    out.push_back(roughness_finding("sign_type_text_conflict", "review", "heuristic", locator,
                                    "SignType and process text may describe conflicting processing methods."));
  // A null area means there is no single work area to measure against, so the bounds check is
  // skipped instead of guessing a sheet.
  if (!area.is_null()) {
    auto bounds = Rect::of(area);
    Json outside = Json::array();
    for (const auto& point : record.at("sheet_geometry").value("points", Json::array())) {
      // The test uses the point's sheet coordinates because the work area is given in sheet terms.
      // All outside points are gathered into one finding per symbol.
      const auto& p = point.at("sheet");
      if (!bounds.contains(p.at("x").get<double>(), p.at("y").get<double>())) outside.push_back(p);
    }
    if (!outside.empty()) {
      auto f = roughness_finding("roughness_outside_sheet", "review", "heuristic", locator,
                                 "At least one readable roughness/leader point is outside the only sheet work area.");
      f["outside_points"] = outside;
      f["sheet_bounds"] = area;
      out.push_back(std::move(f));
    }
  }
  // Everything below compares the local sign with the general one, so it needs a created general
  // roughness and text on both sides. Two empty texts would otherwise count as identical.
  if (!unspecified.created || rough_text.empty() || unspecified.text.empty()) return;
  const bool same_text = fold_case(rough_text) == fold_case(unspecified.text);
  if (same_text)
    out.push_back(roughness_finding(
        "local_matches_unspecified_roughness", "info", "heuristic", locator,
        "The local and unspecified roughness texts are identical; review whether the local symbol is intentional."));
  auto local_ra = roughness_ra_value(rough_text);
  // Only a strictly greater value is reported: local "Ra 6,3" against general "Ra 3,2" gives 6.3 >
  // 3.2 and a finding, while equal values give none.
  if (local_ra && unspecified.ra && *local_ra > *unspecified.ra) {
    auto f = roughness_finding("local_rougher_than_unspecified_roughness", "review", "heuristic", locator,
                               "The parsed local Ra value is greater than the unspecified Ra value.");
    f["local_ra"] = *local_ra;
    f["unspecified_ra"] = *unspecified.ra;
    out.push_back(std::move(f));
  }
  const Json& general = unspecified.sign_type;
  const bool general_known = general.is_number_integer() && kRoughSignTypeNames.contains(general.get<std::int64_t>());
  // Both codes must be known, so an unreadable sign type is not taken for a difference. This
  // finding comes in addition to the identical-text one, since same_text is required for both.
  if (known_sign && general_known && sign != general && same_text)
    out.push_back(roughness_finding("unspecified_roughness_consistency", "review", "heuristic", locator,
                                    "Identical local/general text uses a different SignType."));
}

// Visits each unordered pair once by starting j after i, so the work grows with the square of the
// number of symbols. The finding is placed on the earlier symbol and names the later one in
// other_locator.
void pairwise_findings(const Json& roughs, Json& out) {
  for (std::size_t i = 0; i < roughs.size(); ++i) {
    for (std::size_t j = i + 1; j < roughs.size(); ++j) {
      const auto &first = roughs.at(i), &second = roughs.at(j);
      auto a = roughness_anchor(first), b = roughness_anchor(second);
      // Anchors match when each axis differs by at most 1e-06, which absorbs rounding in the
      // coordinates. The view numbers must match as well, because equal coordinates in different
      // views do not mean the same place.
      if (a && b && std::fabs(a->x - b->x) <= 1e-06 && std::fabs(a->y - b->y) <= 1e-06 &&
          first.at("owner_view").value("number", Json()) == second.at("owner_view").value("number", Json())) {
        auto f = roughness_finding("duplicate_local_roughness", "review", "heuristic", first.at("locator"),
                                   "Two local roughness symbols share the same anchor point.");
        f["other_locator"] = second.at("locator");
        f["point"] = Json{{"x", a->x}, {"y", a->y}};
        out.push_back(std::move(f));
        // Symbols sharing an anchor usually have segments that touch there, so the overlap check
        // is skipped to avoid a second finding for the same cause.
        continue;
      }
      if (roughness_payloads_intersect(first, second)) {
        auto f = roughness_finding("roughness_geometry_overlap", "review", "heuristic", first.at("locator"),
                                   "Readable leader/branch segments of two roughness symbols intersect.");
        f["other_locator"] = second.at("locator");
        out.push_back(std::move(f));
      }
    }
  }
}

}  // namespace

// Findings come out in a steady order: the fixed note on unsupported fields, read errors of the
// general roughness, checks per record, then checks between records. The first entry is therefore
// present even for an empty drawing.
Json roughness_diagnostics(const Json& roughs, const Json& unspecified, const Json& working_areas) {
  Json out = Json::array();
  // Built by hand because it has no locator and states engineering_error as false although its
  // kind is exact, neither of which roughness_finding would produce.
  Json first = object_with_room(6);
  first["code"] = "unsupported_v21_fields";
  first["severity"] = "info";
  first["check_kind"] = "exact";
  first["engineering_error"] = false;
  first["fields"] = kRoughnessUnsupportedV21Fields;
  first["message"] =
      "These parsed-SDK v22 IBranchs members are not present in the KOMPAS v21 type library and were "
      "not called.";
  out.push_back(std::move(first));
  unspecified_read_findings(unspecified, out);
  Unspecified general;
  general.created = unspecified.value("is_created", Json()) == true;
  // A text that is not a string, such as null after a failed read, becomes empty, which later
  // switches off the comparisons with local signs.
  general.text = trim(unspecified.value("text", Json("")).is_string() ? unspecified.at("text").get<std::string>() : "");
  general.sign_type = unspecified.value("sign_type", Json());
  general.ra = roughness_ra_value(general.text);
  const Json area = single_work_area(working_areas);
  for (const auto& record : roughs) record_findings(record, general, area, out);
  pairwise_findings(roughs, out);
  return out;
}

}  // namespace drawing

// ---- the inspection ------------------------------------------------------------------

Json DrawingContentService::inspect_roughness(std::string_view document_scope, const Json& max_objects) {
  require_active_readonly(document_scope, "inspect_drawing_roughness");
  auto limit = bounded(max_objects, "maxObjects", MAX_OBJECTS);
  return invoke_scope("inspect_drawing_roughness", document_scope,
                      [this, limit](const ::com::Dispatch& d) { return inspect_roughness_core(d, limit); });
}

// Reads symbols view by view up to max_objects, then reads the general roughness and work areas
// and compares them all. Only the view loop catches exceptions; a failure in the document-level
// reads ends the inspection.
Json DrawingContentService::inspect_roughness_core(const ::com::Dispatch& document, std::int64_t max_objects) {
  ContentReader reader(session_);
  auto views = reader.drawing_views(document, false);
  Json roughs = Json::array(), view_errors = Json::array();
  std::int64_t total_available = 0;
  for (std::size_t index = 0; index < views.size(); ++index) {
    const auto& view = views[index];
    const auto view_index = static_cast<std::int64_t>(index);
    try {
      auto container = cast_api7(view, "ISymbols2DContainer");
      auto collection = container.get("Roughs");
      if (auto list = object_of(collection)) {
        Json count = safe_int(list, "Count");
        // Counted before the limit is tested, so views past the limit still add to the total. With
        // a limit of 5 and views holding 4 and 3 symbols, 4 and then 1 are read, the total is 7
        // and truncated becomes true.
        if (count.is_number_integer()) total_available += count.get<std::int64_t>();
      }
      if (static_cast<std::int64_t>(roughs.size()) >= max_objects) continue;
      const auto reads_left = max_objects - static_cast<std::int64_t>(roughs.size());
      for (const auto& element : collection_items(collection, "Rough", reads_left)) {
        // Keeps the limit even if collection_items hands back more than the number asked for.
        if (static_cast<std::int64_t>(roughs.size()) >= max_objects) break;
        auto raw = object_of(element);
        roughs.push_back(reader.rough_payload(raw, cast_or_keep(raw, "IRough"), view_index, view));
      }
    } catch (const std::exception& error) {
      // A failing view is recorded and the loop goes on with the next one. Symbols already read
      // from it stay in the result.
      view_errors.push_back(staged_view_error("roughs", ContentReader::view_error(view_index, view, error)));
    }
  }
  auto drawing = cast_api7(document, "IDrawingDocument");
  auto unspecified = ContentReader::spec_rough_payload(drawing);
  auto areas = reader.layout_sheet_working_areas(drawing);
  // Must run before roughs, unspecified and areas are moved into the output below. It sees only
  // the symbols that were read, so in a truncated result pairs involving unread symbols are not
  // checked.
  auto diagnostics = roughness_diagnostics(roughs, unspecified, areas);

  // These entries are fixed text describing the older interface, not results of calls made here,
  // which is why used is false.
  Json api5 = Json::object();
  api5["status"] = "confirmed_read_only_partial";
  api5["used"] = false;
  api5["read_members"] = Json::array({"KompasObject.GetParamStruct(59)", "ksDocument2D.ksGetObjParam",
                                      "ksRoughParam.GetrPar", "ksRoughParam.GetshPar"});
  api5["unverified_mapping"] =
      Json::array({"ksShelfPar.ang -> IRoughParams.LeaderAngle", "ksShelfPar.length -> IRoughParams.LeaderLength"});
  Json compatibility = compatibility_block(std::move(api5));
  compatibility["unsupported_v21_fields"] = kRoughnessUnsupportedV21Fields;

  Json out = object_with_room(13);
  // Taken before roughs is moved into the output; afterwards its size would no longer be reliable.
  const auto count = static_cast<std::int64_t>(roughs.size());
  out["document"] = ContentReader::document_payload(document);
  out["unspecified_roughness"] = std::move(unspecified);
  out["local_roughness"] = std::move(roughs);
  out["count"] = count;
  out["total_available"] = total_available;
  out["max_objects"] = max_objects;
  out["truncated"] = total_available > count;
  out["view_errors"] = std::move(view_errors);
  out["sheet_working_areas"] = std::move(areas);
  out["diagnostics"] = std::move(diagnostics);
  out["diagnostic_checks"] = roughness_check_catalog();
  out["compatibility"] = std::move(compatibility);
  out["mutation_performed"] = false;
  return out;
}

}  // namespace corvane::services
