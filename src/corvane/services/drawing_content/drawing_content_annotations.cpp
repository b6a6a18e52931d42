// DrawingContentService: roughness signs, axis lines, centre markers, cut
// lines, view sections and breaks, form tolerances with their frames, datums,
// and the annotation inspection with its geometric-tolerance graph.
#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "corvane/errors.hpp"
#include "corvane/services/drawing_content/internal.hpp"
#include "corvane/swallow.hpp"
#include "platform/com/com_error.hpp"
#include "platform/com/hresult.hpp"

namespace corvane::services {

using namespace drawing;
using Json = DrawingContentService::Json;

// ---- datum designations and links --------------------------------------------------

namespace drawing {

// The designation of a datum and each token cut from tolerance text both pass through here, so the
// two sides of the lookup in geometric_tolerance_graph compare equal: " a 1" and "A1" both become
// "A1". Working on QString rather than on bytes matters because Cyrillic letters take two bytes in
// UTF-8 and a bytewise upper-casing would miss them.
std::string normalize_datum_designation(const std::string& text) {
  QString out;
  for (QChar c : QString::fromStdString(text))
    if (!c.isSpace()) out += c;
  return out.toUpper().toStdString();
}

// Finds standalone runs of one to three Latin or Cyrillic letters, in order of first appearance.
// "A-Б" gives A and Б, while "ABCD" gives nothing because no run of three may touch a fourth
// letter, and "A1" gives nothing because a digit is a word character too. The results are
// candidates: geometric_tolerance_graph decides whether a datum carries that designation.
std::vector<std::string> datum_reference_tokens(const std::string& text) {
  // The lookbehind and lookahead reject a run that is part of a longer word. Ё is listed on its
  // own because it lies outside the А-Я code range, and the Unicode option extends \w beyond
  // ASCII. The pattern is static so that it is compiled once.
  static const QRegularExpression pattern(QStringLiteral("(?<![\\wА-ЯЁ])([A-ZА-ЯЁ]{1,3})(?![\\wА-ЯЁ])"),
                                          QRegularExpression::UseUnicodePropertiesOption);
  std::vector<std::string> out;
  // The text is upper-cased before matching because the pattern holds capitals alone; a lower-case
  // "a" in a frame is therefore found as "A".
  auto matches = pattern.globalMatch(QString::fromStdString(text).toUpper());
  while (matches.hasNext()) {
    auto token = normalize_datum_designation(matches.next().captured(1).toStdString());
    // A letter repeated in one text is kept once, so one cell yields one relation per datum. The
    // linear search preserves reading order, which a set would lose.
    if (std::find(out.begin(), out.end(), token) == out.end()) out.push_back(token);
  }
  return out;
}

namespace {
// Walks a JSON tree of any shape and gathers the link_reference of each hypertext object it meets.
// The recursion does not depend on how deep lines and items are nested, so it serves a whole cell
// text as well as a single text line. References that are null or not integers are passed over.
void collect_links(const Json& value, std::set<std::int64_t>& out) {
  if (value.is_object()) {
    auto it = value.find("hypertext");
    if (it != value.end() && it->is_object()) {
      auto ref = it->find("link_reference");
      if (ref != it->end() && ref->is_number_integer()) out.insert(ref->get<std::int64_t>());
    }
    for (const auto& [key, element] : value.items()) collect_links(element, out);
  } else if (value.is_array()) {
    for (const auto& element : value) collect_links(element, out);
  }
}
}  // namespace

// The set makes the result unique and ascending, not in reading order: links 7, 3, 7 come back as
// 3, 7. The graph can therefore loop over it without repeating a relation for one text.
std::vector<std::int64_t> text_link_references(const Json& record) {
  std::set<std::int64_t> found;
  collect_links(record, found);
  return {found.begin(), found.end()};
}

}  // namespace drawing

namespace {

const NameTable rough_sign_type_names{
    {0, "no_processing"}, {1, "material_removal_required"}, {2, "material_removal_prohibited"}};
const NameTable rough_sign_type_sdk_names{
    {0, "ksNoProcessingType"}, {1, "ksDeleteMaterial"}, {2, "ksWithoutDeleteMaterial"}};
// Shared by the sign-level ArrowType and the per-branch BranchArrowType, so a change here alters
// the names in both places of a roughness record.
const NameTable rough_arrow_type_names{
    {0, "without_arrow"}, {1, "leader_point"}, {2, "arrow"},        {3, "upper_half_arrow"}, {4, "lower_half_arrow"},
    {5, "notch"},         {6, "left_notch"},   {7, "right_angle"},  {8, "closed_arrow"},     {9, "open_arrow"},
    {10, "dot"},          {11, "small_dot"},   {12, "triangle_60"}, {13, "triangle_90"}};
const NameTable rough_shelf_direction_names{{-1, "left"}, {0, "none"}, {1, "right"}, {2, "up"}, {3, "down"}};
// Shared by the base point of a tolerance frame and the attachment position of its branches.
const NameTable table_point_names{{0, "undefined"},     {1, "left_bottom"}, {2, "left_center"},  {3, "left_up"},
                                  {4, "up_center"},     {5, "right_up"},    {6, "right_center"}, {7, "right_bottom"},
                                  {8, "bottom_center"}, {9, "center"}};
// The keys matter as well as the names: geometric_tolerance_diagnostics reports an integer
// prefix_sign that is not a key here as unknown_prefix_sign. Adding an entry therefore also
// silences that finding.
const NameTable tolerance_prefix_sign_names{
    {0, "none"}, {1, "radius"}, {2, "diameter"}, {3, "tolerance_t"}, {4, "tolerance_t2"}};
// Names the suffix sign and both base signs of a tolerance, but the diagnostics check only
// suffix_sign against its keys.
const NameTable tolerance_suffix_sign_names{{0, "none"}, {1, "m"}, {2, "s"}, {3, "p"}};
const NameTable tolerance_special_sign_names{{0, "none"}};
const NameTable tolerance_arrow_type_names{{0, "none"}, {1, "arrow"}, {2, "triangle"}};

// Takes Json rather than doubles so that a coordinate that could not be read stays null in the
// pair instead of turning into a number.
Json xy(const Json& x, const Json& y) {
  Json out = Json::object();
  out["x"] = x;
  out["y"] = y;
  return out;
}

// Gives the view part of a locator. When the view number could not be read, the view's index in
// the list stands in for it, so a locator can be built in either case.
std::string id_text(const Json& value, std::int64_t fallback) {
  return value.is_null() ? std::to_string(fallback) : value.dump();
}

std::string ref_text(const Json& value) { return value.is_null() ? std::string("unknown") : value.dump(); }

}  // namespace

// ---- roughness signs ----------------------------------------------------------------

namespace {

// Describes the object a roughness sign is attached to. The early returns and the full path write
// the same eight keys in the same order, so a reader of the record can take "reference" or "error"
// with at() without checking the state first.
Json rough_base_object(const ::com::Dispatch& rough) {
  Json out = object_with_room(8);
  // Fills the captured record with nulls for both cases in which there is no object to read. The
  // caller's state tells them apart: "unreadable" carries an error, "missing" has a null one.
  auto empty = [&](const std::string& state, const Json& error) {
    out["available"] = false;
    for (const char* key : {"reference", "drawing_object_type", "type", "valid"}) out[key] = nullptr;
    out["state"] = state;
    out["field_errors"] = Json::object();
    out["error"] = error;
    return out;
  };
  ::com::Dispatch object;
  // A BaseObject that throws is kept separate from one that answers null. The first is a read
  // failure, the second a sign that reports no base object, and only the first gives an entry in
  // the interface errors.
  try {
    object = object_of(rough.get("BaseObject"));
  } catch (const std::exception& error) {
    return empty("unreadable", error_payload(error));
  }
  if (!object) return empty("missing", nullptr);
  Json field_errors = Json::object();
  Json reference = strict_read(object, "Reference", to_int_json, field_errors);
  out["available"] = true;
  out["reference"] = reference;
  out["drawing_object_type"] = strict_read(object, "DrawingObjectType", to_int_json, field_errors);
  out["type"] = strict_read(object, "Type", to_int_json, field_errors);
  Json valid = strict_read(object, "Valid", to_bool_json, field_errors);
  out["valid"] = valid;
  // The order of the tests sets the priority. An explicit valid=false wins over everything; then a
  // null, zero or negative reference; then valid=true; what is left is a valid flag that could not
  // be read. So reference 0 with valid true gives "missing_reference", and reference 15 with valid
  // null gives "validity_unknown".
  out["state"] = valid == Json(false)                                          ? "stale_or_invalid"
                 : (reference.is_null() || reference.get<std::int64_t>() <= 0) ? "missing_reference"
                 : valid == Json(true)                                         ? "valid"
                                                                               : "validity_unknown";
  out["field_errors"] = field_errors;
  // Sums up the member errors in one value, because RoughnessRecord::to_json copies "error" into
  // the interface errors, where null stands for a clean read.
  if (field_errors.empty()) {
    out["error"] = nullptr;
  } else {
    Json error = Json::object();
    error["type"] = "field_read_error";
    error["fields"] = field_errors;
    out["error"] = error;
  }
  return out;
}

// One branch of a roughness sign.
struct RoughBranch {
  BranchRead read;
  Json arrow_type, arrow_inside;  // IRough.BranchArrowType / BranchArrowInside

  Json to_json() const {
    Json item = object_with_room(10);
    item["index"] = read.index;
    item["x"] = read.x;
    item["y"] = read.y;
    item["point_count"] = read.point_count;
    Json points = Json::array();
    // Decoded points are number pairs here and become x/y objects, the form that roughness_points
    // reads back.
    for (const auto& [x, y] : read.decoded.points) points.push_back(xy(x, y));
    item["points"] = std::move(points);
    item["coordinate_count"] = read.decoded.coordinates.size();
    item["arrow_type"] = arrow_type;
    item["arrow_type_name"] = enum_name(arrow_type, rough_arrow_type_names);
    item["arrow_inside"] = arrow_inside;
    item["field_errors"] = read.field_errors;
    return item;
  }
};

// The branch list of an annotation symbol: its origin, count, the index base
// where the kind probes one, and its branches.
template <class Branch>
struct AnnotationBranches {
  bool available = false;  // IBranchs answered
  Json x0 = nullptr, y0 = nullptr;
  Json count = nullptr;
  // Three states are possible. Without a value the key is absent, as for roughness signs; holding
  // null it is written as null, which says the base was not established; otherwise it holds the
  // number found.
  std::optional<Json> index_base;  // written only by the kinds that probe it
  std::vector<Branch> items;
  Json error = nullptr;

  Json to_json() const {
    Json out = object_with_room(7);
    out["available"] = available;
    out["x0"] = x0;
    out["y0"] = y0;
    out["count"] = count;
    if (index_base) out["index_base"] = *index_base;
    Json list = Json::array();
    for (const auto& item : items) list.push_back(item.to_json());
    out["items"] = std::move(list);
    out["error"] = error;
    return out;
  }
};

// Reads the branches of a roughness sign through two objects: the branch list opened from raw
// gives the coordinates, and IRough itself gives the arrow members by branch index. If the list
// does not open, the record is returned as it stands at that moment, with no items.
Json rough_branches(const ::com::Dispatch& raw, const ::com::Dispatch& rough) {
  AnnotationBranches<RoughBranch> out;
  // The count starts at 0 here, while tolerance_branches leaves the default null in place before
  // opening the list.
  out.count = 0;
  auto opened = open_branch_list(raw, out);
  if (!opened) return out.to_json();
  const auto& [branchs, count] = *opened;
  // A roughness sign numbers its branches from 0.
  for (std::int64_t index = 0; index < count; ++index) {
    // The same index is passed as ordinal and as COM index because the numbering starts at 0. The
    // last two members start as null and are filled by the reads below.
    RoughBranch branch{read_branch(branchs, index, index, BranchPointsCheck::checked), nullptr, nullptr};
    // Both names are references into the branch, so errors of the arrow reads join those of the
    // coordinates in the branch's own field_errors. They must not be used after the branch is
    // moved into the list.
    const auto& i = branch.read.com_index;
    auto& field_errors = branch.read.field_errors;
    branch.arrow_type = read_call(rough, "BranchArrowType", i, "IRough.BranchArrowType", to_int_json, field_errors);
    branch.arrow_inside =
        read_call(rough, "BranchArrowInside", i, "IRough.BranchArrowInside", to_bool_json, field_errors);
    out.items.push_back(std::move(branch));
  }
  out.available = true;
  out.x0 = safe_float(branchs, "X0");
  out.y0 = safe_float(branchs, "Y0");
  out.count = count;
  return out.to_json();
}

// The distinct view points of a roughness sign: its geometry's, then its branches'.
Json roughness_points(const Json& geometry, const Json& branches) {
  // Order is part of the result: the branch origin first, then the shelf point, then for each
  // branch its start followed by its decoded points.
  Json out = Json::array();
  auto add = [&](const Json& x, const Json& y) {
    // Points with an unread coordinate are dropped here, which is what lets rough_payload call
    // get<double>() on each remaining one without a check.
    if (!x.is_number() || !y.is_number()) return;
    // Compares for exact equality, so only identical coordinates merge: a branch starting at the
    // same (10, 5) as the sign's origin is listed once, while (10, 5.0001) stays a point of its
    // own.
    for (const auto& p : out)
      if (p.at("x") == x && p.at("y") == y) return;
    out.push_back(xy(x, y));
  };
  add(geometry.at("branch_x0"), geometry.at("branch_y0"));
  add(geometry.at("shelf_x"), geometry.at("shelf_y"));
  for (const auto& branch : branches.at("items")) {
    add(branch.at("x"), branch.at("y"));
    for (const auto& p : branch.at("points")) add(p.at("x"), p.at("y"));
  }
  return out;
}

}  // namespace

// Uses both handles of the same object: typed answers the IRough members, raw is what gets cast to
// IRoughParams and opened as a branch list. Branches, sheet points and parameters each keep their
// own error in the record, so one of them failing to open does not cost the others.
Json ContentReader::rough_payload(const ::com::Dispatch& raw, const ::com::Dispatch& typed, std::int64_t view_index,
                                  const ::com::Dispatch& view) {
  auto reader = text_reader();
  RoughnessRecord record;
  record.base_object = rough_base_object(typed);
  // Room for the record's 11 members and the sheet's two.
  record.base = object_base(typed, view_index, view, 13);
  // Built from members that object_base has just read, so it has to follow that call. The same
  // text later serves as the related locator of findings.
  record.locator =
      "view:" + id_text(record.base["view_number"], view_index) + "/rough:" + ref_text(record.base["reference"]);
  record.owner_view = owner_view_record(view, view_index);
  record.geometry = Json::object();
  record.geometry["branch_x0"] = safe_float(typed, "BranchX0");
  record.geometry["branch_y0"] = safe_float(typed, "BranchY0");
  record.geometry["shelf_x"] = safe_float(typed, "ShelfX");
  record.geometry["shelf_y"] = safe_float(typed, "ShelfY");
  // Written as a fixed null; the angle that is read from the sign is leader_angle among the
  // parameters.
  record.geometry["angle"] = nullptr;
  record.branches = rough_branches(raw, typed);
  // The sheet points, from the record's view points as read so far.
  Json sheet = Json::object();
  try {
    auto view1 = cast_api7(view, "IView1");
    // The list is local until the loop has finished. One transformation that throws leaves the
    // sheet record with an empty list and an error, not with the points converted up to then.
    Json points = Json::array();
    // Read from the members themselves: the record is not built for them.
    for (const auto& p : roughness_points(record.geometry, record.branches)) {
      // Converts from view coordinates to sheet coordinates; both pairs are kept side by side in
      // the entry so that a reader can match them.
      auto [x, y] = transform_point(view1, "TransformPointToSheet", p.at("x").get<double>(), p.at("y").get<double>());
      Json entry = Json::object();
      entry["view"] = p;
      entry["sheet"] = xy(x, y);
      points.push_back(std::move(entry));
    }
    sheet["available"] = true;
    sheet["source"] = "IView1.TransformPointToSheet";
    sheet["points"] = std::move(points);
    sheet["error"] = nullptr;
  } catch (const std::exception& error) {
    sheet["available"] = false;
    sheet["source"] = "IView1.TransformPointToSheet";
    sheet["points"] = Json::array();
    sheet["error"] = error_payload(error);
  }
  record.sheet_geometry = std::move(sheet);
  try {
    auto params = cast_api7(raw, "IRoughParams");
    // Fifteen is the number of keys written below. Room taken in advance avoids regrowing an
    // ordered record, which copies the texts already held, so the number should follow any key
    // added here.
    Json p = object_with_room(15);
    p["rough_parameter_text"] = text_member_payload(reader, params, "RoughParamText");
    p["process_text"] = text_member_payload(reader, params, "ProcessText");
    p["base_length_text"] = text_member_payload(reader, params, "BaseLengthText");
    p["trend_text"] = text_member_payload(reader, params, "TrendText");
    Json sign = safe_int(params, "SignType");
    // The number is kept next to its two names, so a value that the tables do not know can still
    // be recognised by the caller.
    p["sign_type"] = sign;
    p["sign_type_name"] = enum_name(sign, rough_sign_type_names);
    p["sign_type_sdk_name"] = enum_name(sign, rough_sign_type_sdk_names);
    p["processing_by_contour"] = safe_bool(params, "ProcessingByContour");
    Json arrow = safe_int(params, "ArrowType");
    p["arrow_type"] = arrow;
    p["arrow_type_name"] = enum_name(arrow, rough_arrow_type_names);
    p["arrow_inside"] = safe_bool(params, "ArrowInside");
    Json shelf = safe_int(params, "ShelfDirection");
    p["shelf_direction"] = shelf;
    p["shelf_direction_name"] = enum_name(shelf, rough_shelf_direction_names);
    p["leader_angle"] = safe_float(params, "LeaderAngle");
    p["leader_length"] = safe_float(params, "LeaderLength");
    // Assigned last, so the record holds either the complete parameters or, after a throw, its
    // untouched default together with parameters_error.
    record.parameters = std::move(p);
  } catch (const std::exception& error) {
    record.parameters_error = error_payload(error);
  }
  return std::move(record).to_json();
}

// The members are moved out: the errors and compatibility that read them are built first.
Json RoughnessRecord::to_json() && {
  // Keyed by interface, with null for one that raised no error. ToleranceRecord::to_json differs:
  // there only failing interfaces get a key.
  Json errors = object_with_room(5);
  errors["IRough"] = nullptr;
  errors["IRoughParams"] = parameters_error;
  errors["IBranchs"] = branches.at("error");
  errors["BaseObject"] = base_object.at("error");
  // The sheet record is tested for being an object first, because at() on a null value would
  // throw.
  errors["IView1.TransformPointToSheet"] = sheet_geometry.is_object() ? sheet_geometry.at("error") : Json();
  Json compatibility = object_with_room(5);
  compatibility["IRough"] = "confirmed_type_library_v21";
  // The status follows the error captured while reading: a failed cast to IRoughParams turns the
  // entry into "read_error", and the branch list is treated the same way below.
  compatibility["IRoughParams"] = parameters_error.is_null() ? "confirmed_type_library_v21" : "read_error";
  compatibility["IBranchs"] = branches.at("error").is_null() ? "confirmed_type_library_v21" : "read_error";
  compatibility["branch_endpoint_members"] = "BranchX(Index)/BranchY(Index)";
  compatibility["per_branch_base_object"] = "unsupported_v21";
  Json out = std::move(base);
  // Eleven matches the put calls that follow. The room is taken again after the move from base,
  // before the first key is added.
  add_room(out, 11);
  put(out, "locator", std::move(locator));
  put(out, "owner_view", std::move(owner_view));
  put(out, "geometry", std::move(geometry));
  // Must come before the next line, which moves base_object away; reading its reference afterwards
  // would find an emptied value.
  put(out, "base_object_reference", base_object.at("reference"));
  put(out, "base_object", std::move(base_object));
  put(out, "branches", std::move(branches));
  put(out, "sheet_geometry", std::move(sheet_geometry));
  put(out, "parameters", std::move(parameters));
  put(out, "parameters_error", std::move(parameters_error));
  put(out, "interface_errors", std::move(errors));
  put(out, "compatibility", std::move(compatibility));
  return out;
}

// ---- axis lines, centre markers, cut lines ------------------------------------------------

namespace {

// Reads the dash settings that axis lines and centre markers share, through the second interface
// of the raw object. If the cast fails the record holds just available=false and the error, so a
// caller has to test available before looking for the dash keys.
Json axis_parameters(const ::com::Dispatch& raw) {
  Json out = Json::object();
  ::com::Dispatch params;
  try {
    params = cast_api7(raw, "IAxisLineParam");
  } catch (const std::exception& error) {
    out["available"] = false;
    out["error"] = error_payload(error);
    return out;
  }
  out["available"] = true;
  for (const char* member : {"AutoDetectedDash", "AutoDetectedDashModify", "DashMaxLength", "DashMaxLengthModify",
                             "DottedLength", "DottedLengthModify", "Interval", "IntervalModify", "JutLength",
                             "JutLength1", "JutLength2", "JutLengthModify"}) {
    std::string name = member;
    // Decides by name how a member is read: AutoDetectedDash and the names ending in "Modify" are
    // flags, the rest are lengths. JutLength1 is thus read as a number and JutLengthModify as a
    // boolean. A flag added to the list under another kind of name needs its own case here.
    bool flag = name == "AutoDetectedDash" || name.ends_with("Modify");
    out[snake(name)] = flag ? safe_bool(params, name) : safe_float(params, name);
  }
  out["error"] = nullptr;
  return out;
}

}  // namespace

// Geometry comes from typed and the dash settings from raw, since these sit on different
// interfaces of one object. The output keys are the member names put through snake.
Json ContentReader::axis_line_payload(const ::com::Dispatch& raw, const ::com::Dispatch& typed, std::int64_t view_index,
                                      const ::com::Dispatch& view) {
  Json out = object_base(typed, view_index, view);
  Json geometry = Json::object();
  for (const char* member : {"X1", "Y1", "X2", "Y2", "Angle", "Length"})
    geometry[snake(member)] = safe_float(typed, member);
  out["geometry"] = geometry;
  out["dash_parameters"] = axis_parameters(raw);
  return out;
}

Json ContentReader::centre_marker_payload(const ::com::Dispatch& raw, const ::com::Dispatch& typed,
                                          std::int64_t view_index, const ::com::Dispatch& view) {
  Json out = object_base(typed, view_index, view);
  Json geometry = object_with_room(5);
  geometry["x"] = safe_float(typed, "X");
  geometry["y"] = safe_float(typed, "Y");
  geometry["angle"] = safe_float(typed, "Angle");
  geometry["crosshair_size"] = safe_float(typed, "CrosshairSize");
  geometry["crosshair_size_modify"] = safe_bool(typed, "CrosshairSizeModify");
  out["geometry"] = geometry;
  out["sign_type"] = safe_int(typed, "SignType");
  // Read without a local catch: a failure leaves this method and is recorded by
  // inspect_annotations_core as an error of the view's symbol stage. An object that answers null
  // merely gives a null reference.
  auto base = object_of(typed.get("BaseObject"));
  out["base_object_reference"] = base ? safe_int(base, "Reference") : Json();
  out["dash_parameters"] = axis_parameters(raw);
  return out;
}

// Everything is read from typed, so the first parameter has no name; it is there to keep the call
// the same as for the other symbol kinds.
Json ContentReader::cut_line_payload(const ::com::Dispatch&, const ::com::Dispatch& typed, std::int64_t view_index,
                                     const ::com::Dispatch& view) {
  auto reader = text_reader();
  Json out = object_base(typed, view_index, view);
  Json geometry = Json::object();
  for (const char* member : {"X1", "Y1", "X2", "Y2"}) geometry[snake(member)] = safe_float(typed, member);
  out["geometry"] = std::move(geometry);
  Json points = Json::array();
  // The values are passed on as the flat list the interface gives, without pairing them into
  // points.
  for (const auto& value : normalize_scalars(typed.get("Points"))) points.push_back(plain_value(value));
  out["points"] = std::move(points);
  out["arrow_position"] = safe_int(typed, "ArrowPos");
  out["arrow_type"] = safe_int(typed, "ArrowType");
  out["auto_sorted"] = safe_bool(typed, "AutoSorted");
  out["auto_sheet"] = safe_bool(typed, "AutoSheet");
  out["auto_zone"] = safe_bool(typed, "AutoZone");
  out["additional_text_position"] = safe_int(typed, "AdditionalTextPos");
  out["text"] = text_member_payload(reader, typed, "Text");
  out["additional_text"] = text_member_payload(reader, typed, "AdditionalText");
  return out;
}

// ---- view sections and breaks ----------------------------------------------------------

namespace {

// A value that is not an array becomes an empty vector. The size checks in cut_entry and
// break_entry then turn it into a named error before any element is indexed.
std::vector<::com::Variant> sequence(const ::com::Variant& raw) {
  auto value = variant_value(raw);
  return value.is_array() ? value.as_array() : std::vector<::com::Variant>{};
}

}  // namespace

// Reads one cut through three indexed calls and either returns a complete entry or throws, so
// read_indexed does not receive a half-filled record.
Json drawing::cut_entry(const ::com::Dispatch& cuts, std::int64_t index) {
  auto i = ::com::Variant::i4(static_cast<std::int32_t>(index));
  auto params = sequence(cuts.call("GetCutParams", {i}));
  // Guards the indexing below, which uses the first element and the last three; with fewer than
  // four these would overlap or run outside the array.
  if (params.size() < 4)
    throw CorvaneError("cut_params_result_invalid", "GetCutParams не вернул contour, name, number и modelCut.");
  auto plane = out_xy(cuts.call("GetCutPlanePosition", {i}));
  if (!plane)
    throw CorvaneError("cut_plane_position_result_invalid",
                       "GetCutPlanePosition не вернул координаты секущей плоскости.");
  Json local = to_bool_json(cuts.call("LocalCut", {i}));
  std::size_t n = params.size();
  auto contour = object_of(params[0]);
  Json out = object_with_room(7);
  out["index"] = index;
  // Name, number and flag are counted from the end and the contour from the front. With four
  // elements that gives indices 0, 1, 2 and 3; with five, the name is at 2, the number at 3 and
  // the flag at 4.
  auto name = variant_value(params[n - 3]);
  // A name that holds nothing is written as an empty string, so the key is text for an unnamed cut
  // too.
  out["name"] = name.is_nothing() ? std::string() : name.to_string();
  out["number"] = to_int_json(params[n - 2]);
  out["model_cut"] = to_bool_json(params[n - 1]);
  out["local_cut"] = local;
  out["contour_reference"] = contour ? safe_int(contour, "Reference") : Json();
  Json position = Json::object();
  position["ok"] = plane->ok;
  position["x"] = plane->x;
  position["y"] = plane->y;
  out["plane_position"] = position;
  return out;
}

namespace {

// Reads one break through two calls whose results are both checked for length before use. As in
// cut_entry, a short answer throws rather than giving a partial entry.
Json break_entry(const ::com::Dispatch& breaks, std::int64_t index) {
  auto i = ::com::Variant::i4(static_cast<std::int32_t>(index));
  auto position = sequence(breaks.call("GetBreakLinePosition", {i}));
  if (position.size() < 5)
    throw CorvaneError("break_line_position_result_invalid",
                       "GetBreakLinePosition не вернул четыре координаты разрыва.");
  auto params = sequence(breaks.call("GetBreakLineParams", {i}));
  if (params.size() < 6)
    throw CorvaneError("break_line_params_result_invalid", "GetBreakLineParams не вернул параметры линии разрыва.");
  auto number = [](const ::com::Variant& v) { return Json(variant_value(v).to_r8()); };
  std::size_t n = position.size(), m = params.size();
  Json out = Json::object();
  out["index"] = index;
  Json p = object_with_room(5);
  p["ok"] = truthy(position[0]);
  // Coordinates are taken from the end and the success flag from the front: with the minimum of
  // five elements the flag is at 0 and x1, y1, x2, y2 are at 1 to 4.
  p["x1"] = number(position[n - 4]);
  p["y1"] = number(position[n - 3]);
  p["x2"] = number(position[n - 2]);
  p["y2"] = number(position[n - 1]);
  out["position"] = p;
  Json q = object_with_room(6);
  q["ok"] = truthy(params[0]);
  // Five values counted back from the end; with the minimum of six elements they sit at 1 to 5,
  // behind the flag at 0. The line type is the one read as an integer, because it is a kind and
  // not a measure.
  q["angle"] = number(params[m - 5]);
  q["clearance"] = number(params[m - 4]);
  q["break_line_type"] = variant_value(params[m - 3]).to_i8();
  q["amplitude"] = number(params[m - 2]);
  q["max_amplitude"] = number(params[m - 1]);
  out["parameters"] = q;
  return out;
}

// Turns an unreadable count into 0, so that the callers can take it as an integer at once. Such a
// view is then listed with zero entries.
Json count_of(const ::com::Dispatch& object, const char* member) {
  Json count = safe_int(object, member);
  return count.is_null() ? Json(0) : count;
}

}  // namespace

// The two casts come first, and a view that fails one of them gets no section record;
// inspect_annotations_core notes the exception as a view_sections error. The entries themselves
// are read by cut_entry.
Json ContentReader::view_section_payload(const ::com::Dispatch& raw_view, std::int64_t view_index) {
  auto view = cast_api7(raw_view, "IView");
  auto cuts = cast_api7(raw_view, "ICutViewParam");
  Json out = object_with_room(9);
  out["view_index"] = view_index;
  out["view_number"] = safe_int(view, "Number");
  out["view_name"] = safe_str(view, "Name");
  out["view_type"] = safe_int(view, "ViewType");
  // Queried rather than cast, because a view without this interface is an ordinary case: section
  // and local_view are then null and the cuts are still read.
  auto association = raw_view.query("IAssociationView");
  out["section"] = association ? safe_bool(association, "Section") : Json();
  out["local_view"] = association ? safe_bool(association, "Local") : Json();
  Json count = count_of(cuts, "CutsCount");
  out["cuts_count"] = count;
  // The index base comes back beside the entries and is published as cut_index_base, so a caller
  // can tell which numbering the index in each entry follows.
  auto [entries, base] = read_indexed(count.get<std::int64_t>(), [&](std::int64_t i) { return cut_entry(cuts, i); });
  out["cut_index_base"] = base;
  out["cuts"] = std::move(entries);
  return out;
}

// Works as view_section_payload does, with IBreakViewParam and break_entry in place of the cut
// interface. The two are separate methods so that the caller can catch their failures separately.
Json ContentReader::view_break_payload(const ::com::Dispatch& raw_view, std::int64_t view_index) {
  auto view = cast_api7(raw_view, "IView");
  auto breaks = cast_api7(raw_view, "IBreakViewParam");
  Json out = object_with_room(8);
  out["view_index"] = view_index;
  out["view_number"] = safe_int(view, "Number");
  out["view_name"] = safe_str(view, "Name");
  out["view_type"] = safe_int(view, "ViewType");
  out["breaks_visible"] = safe_bool(breaks, "BreaksVisible");
  Json count = count_of(breaks, "BreaksCount");
  out["breaks_count"] = count;
  auto [entries, base] =
      read_indexed(count.get<std::int64_t>(), [&](std::int64_t i) { return break_entry(breaks, i); });
  out["break_index_base"] = base;
  out["breaks"] = std::move(entries);
  return out;
}

// ---- form tolerances and datums ----------------------------------------------------------

namespace {

// Chooses between two ways of reading a cell. An object with TextLines goes through the full text
// reader; one without that member, or whose TextLines holds nothing, is read as a single line and
// wrapped to look like a text. A missing object gives the empty payload.
Json tolerance_cell_text(const TextRecordReader& reader, const ::com::Dispatch& raw_text, const std::string& locator) {
  if (!raw_text) return empty_text_payload();
  // The line form only for an object without TextLines; a failed read is an
  // error, never an empty line.
  bool has_lines = true;
  try {
    has_lines = !variant_value(raw_text.get("TextLines")).is_nothing();
  } catch (const ::com::ComError& error) {
    // These two codes mean that the member does not exist, which identifies the single-line kind
    // of object. Any other COM failure says nothing about the kind, so it is returned as an error.
    if (error.hresult() != ::com::DISP_E_UNKNOWNNAME_ && error.hresult() != ::com::DISP_E_MEMBERNOTFOUND_)
      return error_text_payload(error);
    has_lines = false;
  } catch (const std::exception& error) {
    return error_text_payload(error);
  }
  if (has_lines) {
    TextReadOptions options;
    options.locator_prefix = locator;
    return reader.text_payload(raw_text, options);
  }
  auto line = reader.text_line_payload(raw_text, ::com::Dispatch(), 0, locator + "/line/0", std::nullopt);
  // The line reader reports failure inside its result instead of throwing. The error is moved into
  // a text-shaped payload, so the caller finds the same kind of record whichever way was taken.
  if (line.contains("error")) {
    Json out = error_text_payload(RuntimeError("ITextLine"));
    out["error"] = line["error"];
    return out;
  }
  bool linked = false;
  for (const auto& item : line["items"])
    if (item.contains("hypertext") && item.at("hypertext").is_object()) linked = true;
  // Has the keys annotation_table_payload and the graph look for in a text: value for the datum
  // letters, and lines with their items for links and special symbols. The one line becomes a list
  // of one.
  Json out = object_with_room(10);
  out["available"] = line["available"];
  out["value"] = line["value"];
  out["plain_value"] = line["value"];
  out["contains_hypertext"] = linked;
  out["text_kind"] = "formatted_text_line";
  out["editable"] = false;
  out["style"] = line.value("style", Json());
  out["lines"] = Json::array({line});
  out["truncated"] = line["truncated"];
  out["compatibility_status"] = Json{{"kompas_v21", "confirmed_itablecell_itextline"}};
  return out;
}

// One branch of a form or position tolerance.
struct ToleranceBranch {
  BranchRead read;
  Json branch_position, arrow_type, arrow_inside;  // BranchPos, ToleranceArrowType, ArrowType

  Json to_json() const {
    Json item = object_with_room(13);
    item["ordinal"] = read.ordinal;
    item["index"] = read.index;
    item["x"] = read.x;
    item["y"] = read.y;
    item["point_count"] = read.point_count;
    // The count reported by the interface and the number of points decoded are written next to
    // each other, with the raw coordinates below, so that a difference between them can be seen in
    // the output.
    item["decoded_point_count"] = read.decoded.points.size();
    Json points = Json::array();
    for (std::size_t k = 0; k < read.decoded.points.size(); ++k) {
      Json p = xy(read.decoded.points[k].first, read.decoded.points[k].second);
      Json indexed = Json::object();
      indexed["index"] = k;
      indexed["x"] = p["x"];
      indexed["y"] = p["y"];
      points.push_back(std::move(indexed));
    }
    item["points"] = std::move(points);
    item["raw_points"] = read.decoded.coordinates;
    item["branch_position"] = enum_payload(branch_position, table_point_names);
    item["tolerance_arrow_type"] = enum_payload(arrow_type, tolerance_arrow_type_names);
    item["arrow_inside"] = arrow_inside;
    // A fixed record, the same for every branch, saying that the attachment of a branch is not
    // read. The graph states the same with an unresolved relation per branch.
    Json binding = object_with_room(5);
    binding["reference"] = nullptr;
    binding["type"] = nullptr;
    binding["resolution"] = "unresolved";
    binding["compatibility_status"] = "unsupported_v21";
    binding["member"] = "IBranchs.GetBaseObject";
    item["base_object"] = std::move(binding);
    item["field_errors"] = read.field_errors;
    return item;
  }
};

// Differs from rough_branches in that the first branch index is not assumed: it is probed, and the
// ordinal counted from 0 is kept separately from the index used in COM calls.
Json tolerance_branches(const ::com::Dispatch& raw, const ::com::Dispatch& tolerance) {
  AnnotationBranches<ToleranceBranch> out;
  // Gives the optional a null value before anything can fail, so the index_base key is present
  // even when the branch list does not open.
  out.index_base = nullptr;
  auto opened = open_branch_list(raw, out);
  if (!opened) return out.to_json();
  const auto& [branchs, count] = *opened;
  out.available = true;
  out.x0 = safe_float(branchs, "X0");
  out.y0 = safe_float(branchs, "Y0");
  out.count = count;
  Json base = nullptr, error = nullptr;
  // Probing needs at least one branch, so with a count of 0 both the base and the error stay null.
  if (count > 0) std::tie(base, error) = leader_branch_index_base(branchs, count);
  out.index_base = base;
  // Without a base no branch can be addressed. The items then stay empty while count still tells
  // how many were announced, and the error from the probe is stored below.
  if (!base.is_null()) {
    // With base 1 and count 2 the ordinals are 0 and 1 and the COM indices 1 and 2. The graph
    // builds its branch ids from the ordinal, so those do not depend on the base.
    for (std::int64_t ordinal = 0; ordinal < count; ++ordinal) {
      // A tolerance's points are only decoded: its records give the raw coordinates beside them.
      ToleranceBranch branch{
          read_branch(branchs, ordinal, ordinal + base.get<std::int64_t>(), BranchPointsCheck::decoded_only), nullptr,
          nullptr, nullptr};
      const auto& i = branch.read.com_index;
      auto& field_errors = branch.read.field_errors;
      branch.branch_position = read_call(tolerance, "BranchPos", i, "BranchPos", to_int_json, field_errors);
      branch.arrow_type =
          read_call(tolerance, "ToleranceArrowType", i, "ToleranceArrowType", to_int_json, field_errors);
      // The member called ArrowType is read as a boolean and stored as arrow_inside; the kind of
      // arrow comes from ToleranceArrowType above. Swapping the two by their names would put a
      // flag into the enum lookup.
      branch.arrow_inside = read_call(tolerance, "ArrowType", i, "ArrowType", to_bool_json, field_errors);
      out.items.push_back(std::move(branch));
    }
  }
  out.error = error;
  return out.to_json();
}

}  // namespace

// Reads the frame cell by cell through ids counted from 1, up to max_cells. A failing cell is
// recorded and the loop goes on, and an unavailable table still gives a full record, with zero
// rows and columns and the reasons in field_errors.
Json ContentReader::annotation_table_payload(const ::com::Dispatch& raw_table, std::int64_t max_cells) {
  auto reader = text_reader();
  auto table = raw_table ? cast_or_keep(raw_table, "ITable") : ::com::Dispatch();
  Json field_errors = Json::object();
  // An unreadable dimension counts as 0, which makes the product 0 and skips the loop. The entry
  // in field_errors then marks the table as corrupted, so it is not taken for an empty frame.
  auto dimension = [&](const char* member) -> std::int64_t {
    try {
      if (!table) throw RuntimeError("ITable is unavailable");
      return variant_value(table.get(member)).to_i8();
    } catch (const std::exception& error) {
      field_errors[member] = error_payload(error);
      return 0;
    }
  };
  std::int64_t rows = dimension("RowsCount"), columns = dimension("ColumnsCount");
  std::int64_t all = std::max<std::int64_t>(0, rows * columns);
  // With 3 rows, 4 columns and a limit of 5, all is 12 and requested is 5, so ids 1 to 5 are read
  // and truncated becomes true. A negative limit is treated as 0.
  std::int64_t requested = std::min(all, std::max<std::int64_t>(0, max_cells));
  Json cells = Json::array(), cell_errors = Json::array();
  std::set<std::int64_t> returned;
  // Counts ids answered by a cell that is already listed, so that the completeness check can add
  // up: 12 requested ids may give 9 cells, 1 error and 2 merged answers. Without it each merged
  // frame would look corrupted.
  std::int64_t merged = 0;
  for (std::int64_t id = 1; id <= requested; ++id) {
    try {
      auto raw_cell = object_of(table.call("CellById", {::com::Variant::i4(static_cast<std::int32_t>(id))}));
      if (!raw_cell) throw RuntimeError("ITable.CellById returned null");
      auto cell = cast_or_keep(raw_cell, "ITableCell");
      Json own = safe_int(cell, "CellID");
      // The cell's own id is preferred because it reveals merging: if ids 2 and 3 both answer with
      // CellID 2, they are one cell. An id that is unreadable or 0 cannot show this, and the
      // requested id is used.
      std::int64_t cell_id = own.is_number_integer() && own.get<std::int64_t>() != 0 ? own.get<std::int64_t>() : id;
      // A merged cell answers for every id it covers: list it once.
      if (returned.count(cell_id)) {
        ++merged;
        continue;
      }
      Json record = object_with_room(6);
      record["cell_id"] = cell_id;
      record["row"] = safe_int(cell, "Row");
      record["column"] = safe_int(cell, "Column");
      auto text = tolerance_cell_text(reader, object_of(cell.get("Text")),
                                      "tolerance-table/cell:" + std::to_string(id) + "/text");
      Json symbols = Json::array();
      // Read in place: the text's lines and items are copied once, into the record.
      static const Json none = Json::array();
      // Returns a reference, to the static empty array when the key is absent or not an array.
      // Returning a value here would copy the lines, and a reference to a local would dangle in
      // the loops below.
      auto list = [](const Json& of, const char* key) -> const Json& {
        auto found = of.find(key);
        return found != of.end() && found->is_array() ? *found : none;
      };
      for (const auto& line : list(text, "lines"))
        for (const auto& item : list(line, "items")) {
          auto category = item.find("item_category");
          if (category != item.end() && *category == "special_symbol") symbols.push_back(item);
        }
      // The text is moved only after the loops above have copied the special symbols out of it,
      // because they read it in place.
      record["text"] = std::move(text);
      record["special_symbols"] = std::move(symbols);
      record["field_errors"] = Json::array();
      // Marked at the end, once the whole record has been read. If a read throws before this, the
      // id goes to cell_errors and a later id answering with the same cell can still list it.
      returned.insert(cell_id);
      cells.push_back(std::move(record));
    } catch (const std::exception& error) {
      cell_errors.push_back(named_error_payload("cell_id", id, error));
    }
  }
  Json out = object_with_room(12);
  out["rows"] = rows;
  out["columns"] = columns;
  // Taken before the lists go into the record, since cells is moved from on the next assignment.
  auto returned_count = static_cast<std::int64_t>(cells.size());
  auto error_count = static_cast<std::int64_t>(cell_errors.size());
  out["cells"] = std::move(cells);
  out["returned_cell_count"] = returned_count;
  out["requested_cell_count"] = requested;
  out["cell_errors"] = cell_errors;
  out["field_errors"] = field_errors;
  out["cell_id_base"] = 1;
  out["merged_ranges"] = Json::array();
  Json status = Json::object();
  status["compatibility_status"] = "unsupported_v21_enumeration";
  status["message"] =
      "ITableRange is available in v21, but ITable exposes no read-only enumeration of combined ranges.";
  out["merged_ranges_status"] = status;
  // Ids answered by a merged cell already listed are accounted for, not missing.
  out["corrupted"] = !field_errors.empty() || !cell_errors.empty() || returned_count + error_count + merged < requested;
  out["truncated"] = requested < all;
  return out;
}

// Combines the frame's parameters and table, from the interfaces of raw, with the branches. Here
// max_cells is what the caller has left of the limit for the whole inspection, not a limit per
// frame.
Json ContentReader::tolerance_payload(const ::com::Dispatch& raw, const ::com::Dispatch& typed, std::int64_t view_index,
                                      const ::com::Dispatch& view, std::int64_t max_cells) {
  auto reader = text_reader();
  ToleranceRecord record;
  // Room for the record's 12 members and the sheet's two.
  record.base = object_base(typed, view_index, view, 14);
  record.locator =
      "view:" + id_text(record.base["view_number"], view_index) + "/tolerance:" + ref_text(record.base["reference"]);
  record.owner_view = owner_view_record(view, view_index);
  record.style = safe_int(typed, "Style");
  record.color = safe_int(typed, "Color");
  // These names refer to the record's own members, so what the block below assigns is what to_json
  // writes out.
  Json& parameters = record.parameters;
  Json& table = record.table;
  Json& parameters_error = record.parameters_error;
  try {
    auto params = cast_api7(raw, "IToleranceParam");
    Json field_errors = Json::object();
    Json p = object_with_room(9);
    for (const auto& [key, member] :
         std::vector<std::pair<const char*, const char*>>{{"base_point_pos", "BasePointPos"},
                                                          {"base_sign1", "BaseSign1"},
                                                          {"base_sign2", "BaseSign2"},
                                                          {"prefix_sign", "PrefixSign"},
                                                          {"sign", "Sign"},
                                                          {"suffix_sign", "SuffixSign"}})
      p[key] = strict_read(params, member, to_int_json, field_errors);
    // A value that holds nothing is read as an empty string, and a failed read ends as one too,
    // through the null test below. The two differ in field_errors, where strict_read notes the
    // failure.
    Json value = strict_read(
        params, "Value",
        [](const ::com::Variant& v) -> Json {
          auto u = variant_value(v);
          return u.is_nothing() ? std::string() : u.to_string();
        },
        field_errors);
    p["value"] = value.is_null() ? Json("") : value;
    p["vertical"] = strict_read(params, "Vertical", to_bool_json, field_errors);
    // The enum forms are added beside the plain numbers, not in place of them; the diagnostics
    // test the numbers.
    p["base_point_pos_enum"] = enum_payload(p["base_point_pos"], table_point_names);
    p["base_sign1_enum"] = enum_payload(p["base_sign1"], tolerance_suffix_sign_names);
    p["base_sign2_enum"] = enum_payload(p["base_sign2"], tolerance_suffix_sign_names);
    p["prefix_sign_enum"] = enum_payload(p["prefix_sign"], tolerance_prefix_sign_names);
    p["sign_enum"] = enum_payload(p["sign"], tolerance_special_sign_names, "confirmed_v21_non_enum_symbol_number");
    p["suffix_sign_enum"] = enum_payload(p["suffix_sign"], tolerance_suffix_sign_names);
    // An empty object holds the key's place in the ordered record. The real content is assigned
    // after the table fallback, which can still add an error.
    p["field_errors"] = Json::object();
    // Read as text lines and not as plain strings, because the graph needs their links as well as
    // their letters. The member reads are not guarded one by one: a throw here loses all the
    // parameters and sets parameters_error.
    for (const auto& [key, member] :
         std::vector<std::pair<const char*, const char*>>{{"base_value1", "BaseValue1"}, {"base_value2", "BaseValue2"}})
      p[key] = reader.text_line_payload(object_of(params.get(member)), ::com::Dispatch(), 0, nullptr, std::nullopt);
    // An unreadable Table falls back to the ITable cast below.
    auto raw_table = value_or_error([&] { return object_of(params.get("Table")); }).value_or(::com::Dispatch());
    // The table is looked for in two places, first as a member of the parameters and then as an
    // interface of the object itself. If both fail the handle stays empty, and
    // annotation_table_payload reports the missing dimensions.
    if (!raw_table) {
      try {
        raw_table = cast_api7(raw, "ITable");
      } catch (const std::exception& error) {
        field_errors["ITable"] = error_payload(error);
      }
    }
    p["field_errors"] = field_errors;
    table = annotation_table_payload(raw_table, max_cells);
    parameters = p;
  } catch (const std::exception& error) {
    // Both are set back to null so that a failure does not leave a table without the parameters it
    // belongs to. The diagnostics and the graph test both for being objects.
    parameters = nullptr;
    table = nullptr;
    parameters_error = error_payload(error);
  }
  // Outside the block above, so the branches are read even when the parameters could not be.
  record.branches = tolerance_branches(raw, typed);
  return std::move(record).to_json();
}

// The members are moved out: the position, errors and compatibility that read them are built first.
Json ToleranceRecord::to_json() && {
  // Takes the position from the branch origin, since x0 and y0 are stored with the branch list;
  // the base point name comes from the parameters and is null when those failed.
  Json position = object_with_room(3);
  position["x"] = branches.at("x0");
  position["y"] = branches.at("y0");
  position["base_point_pos"] = parameters.is_object() ? parameters.at("base_point_pos") : Json();
  Json interface_errors = Json::object();
  // Only failing interfaces get a key, so an empty object means a complete read. Both the partial
  // flag below and the partial_v21_interface finding depend on that emptiness.
  if (!parameters_error.is_null()) interface_errors["IToleranceParam"] = parameters_error;
  if (!branches.at("error").is_null()) interface_errors["IBranchs"] = branches.at("error");
  Json compatibility = object_with_room(4);
  compatibility["target"] = "KOMPAS-3D v21 x64";
  compatibility["status"] = "confirmed_v21";
  compatibility["unsupported_fields"] = Json::array({"IBranchs.GetBaseObject", "IBranchs.SetBaseObject"});
  compatibility["partial"] = !interface_errors.empty();
  Json out = std::move(base);
  // Room for the twelve keys that follow; a key added to the list should raise this number.
  add_room(out, 12);
  put(out, "tolerance_kind", "form_and_position");
  put(out, "locator", std::move(locator));
  put(out, "owner_view", std::move(owner_view));
  put(out, "style", std::move(style));
  put(out, "color", std::move(color));
  put(out, "parameters", std::move(parameters));
  put(out, "table", std::move(table));
  put(out, "parameters_error", std::move(parameters_error));
  put(out, "branches", std::move(branches));
  put(out, "position", std::move(position));
  put(out, "source_interface_errors", std::move(interface_errors));
  put(out, "compatibility_status", std::move(compatibility));
  return out;
}

// Builds the record of one datum symbol. Failed reads of single members become null and are
// gathered in field_errors, which decides the partial flag at the end, so a datum with a broken
// attachment is still listed.
Json ContentReader::datum_payload(const ::com::Dispatch&, const ::com::Dispatch& typed, std::int64_t view_index,
                                  const ::com::Dispatch& view) {
  auto reader = text_reader();
  Json out = object_base(typed, view_index, view);
  Json field_errors = Json::object();
  Json base_reference = nullptr, base_type = nullptr, base_api_type = nullptr, base_valid = nullptr;
  // The attachment is read as a group. A null object leaves the four values null without an error,
  // while a throw also records one, so field_errors tells "not attached" from "could not be read".
  try {
    auto object = object_of(typed.get("BaseObject"));
    if (object) {
      base_reference = to_int_json(object.get("Reference"));
      base_type = to_int_json(object.get("DrawingObjectType"));
      base_api_type = to_int_json(object.get("Type"));
      base_valid = safe_bool(object, "Valid");
    }
  } catch (const std::exception& error) {
    // Discards what had been read before the throw. Otherwise a reference without its types could
    // remain, and the graph would attach the datum to a half-known object.
    base_reference = base_type = base_api_type = base_valid = nullptr;
    field_errors["BaseObject"] = error_payload(error);
  }
  TextReadOptions options;
  options.locator_prefix = "datum:" + ref_text(out["reference"]) + "/text";
  Json text = text_member_payload(reader, typed, "Text", options);
  Json draw_type = strict_read(typed, "DrawType", to_bool_json, field_errors);
  // From here to the branch end the reads are strict ones that share field_errors, so one
  // unreadable coordinate gives a null and an entry there while the rest are still read.
  Json auto_sorted = strict_read(typed, "AutoSorted", to_bool_json, field_errors);
  Json x0 = strict_read(typed, "X0", to_float_json, field_errors);
  Json y0 = strict_read(typed, "Y0", to_float_json, field_errors);
  Json bx = strict_read(typed, "BranchX", to_float_json, field_errors);
  Json by = strict_read(typed, "BranchY", to_float_json, field_errors);
  // The base record keeps bounding_rectangle at its own place.
  Json record = out;
  record["datum_kind"] = "datum_symbol";
  record["locator"] = "view:" + id_text(record["view_number"], view_index) + "/datum:" + ref_text(record["reference"]);
  record["owner_view"] = owner_view_record(view, view_index);
  record["text"] = text;
  record["draw_type"] = draw_type;
  record["auto_sorted"] = auto_sorted;
  record["x0"] = x0;
  record["y0"] = y0;
  record["branch_x"] = bx;
  record["branch_y"] = by;
  record["position"] = xy(x0, y0);
  Json geometry = Json::object();
  // The leader runs from the symbol's origin to the branch point; the same values are also written
  // flat as x0, y0, branch_x and branch_y.
  geometry["start"] = xy(x0, y0);
  geometry["end"] = xy(bx, by);
  record["branch_geometry"] = geometry;
  record["base_object_reference"] = base_reference;
  record["base_object_type"] = base_type;
  record["base_object_api_type"] = base_api_type;
  Json base = Json::object();
  base["reference"] = base_reference;
  base["drawing_object_type"] = base_type;
  base["object_type"] = base_api_type;
  base["valid"] = base_valid;
  record["base_object"] = base;
  record["text_style"] = text.value("style", Json());
  record["field_errors"] = field_errors;
  Json compatibility = Json::object();
  compatibility["target"] = "KOMPAS-3D v21 x64";
  compatibility["status"] = "confirmed_v21";
  compatibility["partial"] = !field_errors.empty();
  record["compatibility_status"] = compatibility;
  return record;
}

// ---- the geometric-tolerance graph ----------------------------------------------------------

namespace {

// Collects nodes and relations in the order they are added. Nodes are unique by id, while
// relations are stored as given, so a pair may be linked more than once with different evidence.
struct Graph {
  Json nodes = Json::array();
  Json relations = Json::array();
  std::set<std::string> ids;

  void node(const std::string& id, const std::string& type, const Json& fields) {
    // The first description of an id wins and later ones are ignored. This is what lets the
    // builder add the same view node again for each datum and tolerance in it.
    if (!ids.insert(id).second) return;
    Json n = Json::object();
    n["id"] = id;
    n["type"] = type;
    // The fields are copied after id and type, so a field with one of those names would replace
    // the value set above.
    for (const auto& [key, value] : fields.items()) n[key] = value;
    nodes.push_back(n);
  }
  // The resolution states how firm the link is: "exact" for a reference read from the document,
  // "heuristic" for a match by letters, "unresolved" when no single target was found. The
  // diagnostics select on the last of these.
  void relation(const std::string& from, const std::string& to, const std::string& name, const std::string& resolution,
                const Json& evidence) {
    Json r = object_with_room(5);
    r["from"] = from;
    r["to"] = to;
    r["relation"] = name;
    r["resolution"] = resolution;
    r["evidence"] = evidence;
    relations.push_back(r);
  }
};

// Follows the same rule as id_text, number first and index as the fallback, so the node id equals
// the view prefix of the locators in that view.
std::string view_id(const Json& owner) {
  return "view:" + (owner.at("number").is_null() ? owner.at("index").dump() : owner.at("number").dump());
}

// Returns a string in every case: a text that is not an object, or whose value is not a string,
// becomes empty, and so does one made of blanks. "  A \n" gives "A". Callers may therefore take
// the result as a string without testing it.
Json trimmed_value(const Json& text) {
  auto value = text.is_object() ? text.value("value", Json("")) : Json("");
  std::string s = value.is_string() ? value.get<std::string>() : std::string();
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

// Works in three steps: the datums are indexed by reference and by designation, the tolerances add
// their exact links and queue the letters found in their text, and the queue is then matched
// against the designations. The tolerances are not const because their cells receive a locator on
// the way.
Json ContentReader::geometric_tolerance_graph(Json& tolerances, const Json& datums) {
  Graph g;
  // Holds lists because several datums may carry one designation, and the last step has to know
  // how many. Both maps point into datums, so the array must not change while they are in use.
  std::map<std::string, std::vector<const Json*>> by_designation;
  std::map<std::int64_t, const Json*> by_reference;
  for (const auto& datum : datums) {
    std::string locator = datum.at("locator").get<std::string>();
    Json fields = Json::object();
    fields["reference"] = datum.at("reference");
    fields["text"] = trimmed_value(datum.at("text"));
    fields["valid"] = datum.at("valid");
    g.node(locator, "datum_symbol", fields);
    std::string view = view_id(datum.at("owner_view"));
    g.node(view, "view", datum.at("owner_view"));
    g.relation(locator, view, "belongs_to_view", "exact", Json{{"source", "owner view collection"}});
    auto designation = normalize_datum_designation(fields["text"].get<std::string>());
    // A datum without letters is left out of the index; the diagnostics report it separately as an
    // empty designation.
    if (!designation.empty()) by_designation[designation].push_back(&datum);
    if (datum.at("reference").is_number_integer()) by_reference[datum.at("reference").get<std::int64_t>()] = &datum;
    if (!datum.at("base_object_reference").is_null()) {
      // The id depends on the object's reference alone, so two datums attached to the same object
      // share one node.
      std::string id = "base_geometry_object:" + datum.at("base_object_reference").dump();
      Json base = Json::object();
      base["reference"] = datum.at("base_object_reference");
      base["drawing_object_type"] = datum.at("base_object_type");
      g.node(id, "base_geometry_object", base);
      Json evidence = Json::object();
      evidence["source"] = "IBase.BaseObject";
      evidence["reference"] = datum.at("base_object_reference");
      g.relation(locator, id, "datum_attached_to_object", "exact", evidence);
    }
  }
  // A letter waiting to be matched. The two locators are equal for a base value and differ for a
  // cell, where both the cell and its tolerance get a relation.
  struct Source {
    std::string from;
    std::string tolerance;
    std::string token;
    Json evidence;
  };
  std::vector<Source> sources;
  Json unsupported = Json::object();
  unsupported["source"] = "IBranchs.GetBaseObject";
  unsupported["compatibility_status"] = "unsupported_v21";
  for (auto& tolerance : tolerances) {
    std::string locator = tolerance["locator"].get<std::string>();
    g.node(locator, "tolerance", Json{{"reference", tolerance["reference"]}, {"valid", tolerance["valid"]}});
    std::string view = view_id(tolerance["owner_view"]);
    g.node(view, "view", tolerance["owner_view"]);
    g.relation(locator, view, "belongs_to_view", "exact", Json{{"source", "owner view collection"}});
    // Since the attachment of a tolerance is not read, each one gets a placeholder node of its
    // own. Ids built on the tolerance's locator keep the placeholders of different tolerances
    // apart.
    std::string unresolved = locator + "/base-object:unresolved";
    g.node(unresolved, "base_geometry_object", Json{{"compatibility_status", "unsupported_v21"}});
    g.relation(locator, unresolved, "tolerance_attached_to_object", "unresolved", unsupported);
    for (const auto& branch : tolerance["branches"]["items"]) {
      std::string id = locator + "/branch:" + branch.at("ordinal").dump();
      Json fields = Json::object();
      fields["ordinal"] = branch.at("ordinal");
      fields["index"] = branch.at("index");
      fields["points"] = branch.at("points");
      g.node(id, "tolerance_branch", fields);
      g.node(id + "/base-object:unresolved", "base_geometry_object", Json{{"compatibility_status", "unsupported_v21"}});
      g.relation(id, id + "/base-object:unresolved", "branch_attached_to_object", "unresolved", unsupported);
    }
    const auto& parameters = tolerance["parameters"];
    if (parameters.is_object()) {
      for (const char* field : {"base_value1", "base_value2"}) {
        const auto& line = parameters.at(field);
        for (auto ref : text_link_references(line)) {
          auto it = by_reference.find(ref);
          // A link to something that is not among the datums given, for example when datums were
          // not requested, adds no relation.
          if (it == by_reference.end()) continue;
          Json evidence = Json::object();
          evidence["source"] = std::string("IToleranceParam.") + field;
          evidence["direct_reference"] = ref;
          g.relation(locator, (*it->second).at("locator").get<std::string>(), "tolerance_uses_datum", "exact",
                     evidence);
        }
        std::string value = line.value("value", Json("")).is_string() ? line.at("value").get<std::string>() : "";
        // For a base value the letters are queued whether or not a link was found, unlike in the
        // cells below, where a matched link ends the work on the text.
        for (const auto& token : datum_reference_tokens(value)) {
          Json evidence = Json::object();
          evidence["source"] = std::string("IToleranceParam.") + field;
          evidence["text"] = value;
          sources.push_back({locator, locator, token, evidence});
        }
      }
    }
    if (tolerance["table"].is_object()) {
      for (auto& cell : tolerance["table"]["cells"]) {
        std::string cell_locator = locator + "/cell:" + cell["cell_id"].dump();
        // Writes into the caller's record, so the cells in the final output carry the same locator
        // as their graph nodes. This happens during graph building and would be lost if the graph
        // were skipped.
        cell["locator"] = cell_locator;
        Json fields = Json::object();
        fields["cell_id"] = cell["cell_id"];
        fields["row"] = cell["row"];
        fields["column"] = cell["column"];
        fields["text"] = cell["text"].value("value", Json(""));
        g.node(cell_locator, "tolerance_cell", fields);
        g.relation(cell_locator, view, "belongs_to_view", "exact", Json{{"source", "tolerance owner view"}});
        bool linked = false;
        for (auto ref : text_link_references(cell["text"])) {
          auto it = by_reference.find(ref);
          if (it == by_reference.end()) continue;
          // Set only for a link that leads to a known datum. A link to any other object leaves the
          // cell's letters to be tried.
          linked = true;
          std::string datum = (*it->second).at("locator").get<std::string>();
          Json evidence = Json::object();
          evidence["source"] = "ITextItem.LinkObject";
          evidence["reference"] = ref;
          g.relation(cell_locator, datum, "cell_contains_datum_reference", "exact", evidence);
          Json via = Json::object();
          via["source"] = cell_locator;
          via["reference"] = ref;
          // The second relation ties the whole tolerance to the datum and names the cell it came
          // through, so a reader can find the datums of a frame without visiting its cells.
          g.relation(locator, datum, "tolerance_uses_datum", "exact", via);
        }
        // An exact link outranks the letters, so the text is not matched as well; otherwise the
        // same datum would be tied to the cell a second time as a guess.
        if (linked) continue;
        auto value = fields["text"].is_string() ? fields["text"].get<std::string>() : std::string();
        for (const auto& token : datum_reference_tokens(value)) {
          Json evidence = Json::object();
          evidence["source"] = "ITableCell.Text";
          evidence["text"] = value;
          sources.push_back({cell_locator, locator, token, evidence});
        }
      }
    }
  }
  for (const auto& source : sources) {
    // The kind of source is recognised by the "/cell:" part that is put into cell locators above.
    // A tolerance locator such as "view:1/tolerance:15" does not contain it, and a change to
    // either format has to preserve that.
    bool cell = source.from.find("/cell:") != std::string::npos;
    std::string relation = cell ? "cell_contains_datum_reference" : "tolerance_uses_datum";
    auto it = by_designation.find(source.token);
    std::vector<const Json*> candidates = it == by_designation.end() ? std::vector<const Json*>{} : it->second;
    Json evidence = source.evidence;
    evidence["normalized_designation"] = source.token;
    // A single datum with the designation is accepted, but as "heuristic", since equal letters do
    // not prove a reference. With none or several no choice is made, and the code below links to a
    // placeholder instead.
    if (candidates.size() == 1) {
      std::string datum = (*candidates[0]).at("locator").get<std::string>();
      g.relation(source.from, datum, relation, "heuristic", evidence);
      if (cell) {
        Json via = evidence;
        via["via"] = source.from;
        g.relation(source.tolerance, datum, "tolerance_uses_datum", "heuristic", via);
      }
      continue;
    }
    Json locators = Json::array();
    for (const auto* d : candidates) locators.push_back(d->at("locator"));
    // One placeholder per designation, shared by the sources that mention it. Letter "A" with two
    // datums named A gives the node "datum_symbol:unresolved:A" and a candidate count of 2.
    std::string id = "datum_symbol:unresolved:" + source.token;
    g.node(id, "datum_symbol", Json{{"text", source.token}, {"candidate_locators", locators}});
    // The diagnostics read this number: above 1 the reference is reported as ambiguous, otherwise
    // as missing.
    evidence["candidate_count"] = candidates.size();
    evidence["candidate_locators"] = locators;
    g.relation(source.from, id, relation, "unresolved", evidence);
  }
  Json out = Json::object();
  out["nodes"] = g.nodes;
  out["relations"] = g.relations;
  return out;
}

namespace {

Json gt_finding(const std::string& code, const std::string& severity, const std::string& check_kind,
                const std::string& message, const std::vector<Json>& related, const Json& evidence) {
  Json out = object_with_room(6);
  out["code"] = code;
  out["severity"] = severity;
  out["check_kind"] = check_kind;
  out["message"] = message;
  Json locators = Json::array();
  // Locators that are not strings or are empty are dropped, so a caller may pass what it has
  // without testing it.
  for (const auto& l : related)
    if (l.is_string() && !l.get<std::string>().empty()) locators.push_back(l);
  out["related_locators"] = locators;
  out["evidence"] = evidence;
  return out;
}

// True as soon as the box is not contained in the area, so a symbol that crosses the border counts
// as outside even if most of it lies within.
bool box_outside(const Json& box, const Json& area) { return !Rect::of(area).contains(Rect::of(box)); }

}  // namespace

// Derives its findings from the finished records alone, without asking the CAD application again.
// The graph has to be built from the same tolerances and datums, because the unresolved references
// are taken from its relations.
Json ContentReader::geometric_tolerance_diagnostics(const Json& tolerances, const Json& datums, const Json& graph,
                                                    const Json& working_areas) {
  Json out = Json::array();
  for (const auto& t : tolerances) {
    Json locator = t.at("locator");
    const auto& table = t.at("table");
    // One cell with anything but blanks is enough. A tolerance without a table is reported as
    // well, with null rows and columns in the evidence.
    bool filled = false;
    if (table.is_object())
      for (const auto& cell : table.at("cells"))
        if (!trimmed_value(cell.at("text")).get<std::string>().empty()) filled = true;
    if (!filled)
      out.push_back(gt_finding("tolerance_without_filled_cells", "warning", "exact",
                               "Рамка допуска не содержит заполненных ячеек.", {locator},
                               Json{{"rows", table.is_object() ? table.at("rows") : Json()},
                                    {"columns", table.is_object() ? table.at("columns") : Json()}}));
    const auto& count = t.at("branches").at("count");
    // Null means that no count was obtained, and it is treated like 0; the evidence keeps the
    // original value, so the two can be told apart.
    if (count.is_null() || count == Json(0))
      out.push_back(gt_finding("tolerance_without_branch", "warning", "exact", "У допуска отсутствуют ветви.",
                               {locator}, Json{{"branch_count", count}}));
    // Compares with false explicitly: a valid flag that is null because it could not be read does
    // not give this error.
    if (t.at("valid") == Json(false))
      out.push_back(gt_finding("invalid_drawing_object", "error", "exact", "Объект допуска помечен API как невалидный.",
                               {locator}, Json{{"reference", t.at("reference")}}));
    if (!t.at("source_interface_errors").empty())
      out.push_back(gt_finding("partial_v21_interface", "warning", "exact",
                               "Часть интерфейсов допуска недоступна в v21.", {locator},
                               t.at("source_interface_errors")));
    if (table.is_object()) {
      // A damaged table gives one error for the whole frame, and each failed cell below adds its
      // own warning with the cell's details.
      if (table.at("corrupted") == Json(true))
        out.push_back(gt_finding(
            "corrupted_tolerance_table", "error", "exact", "Таблица рамки допуска прочитана не полностью.", {locator},
            Json{{"cell_errors", table.at("cell_errors")}, {"field_errors", table.at("field_errors")}}));
      for (const auto& e : table.at("cell_errors"))
        out.push_back(gt_finding("tolerance_cell_read_error", "warning", "exact",
                                 "Ошибка чтения отдельной ячейки рамки допуска.", {locator}, e));
    }
    const auto& p = t.at("parameters");
    if (p.is_object()) {
      // Pairs each sign field with the table that gives it its names, so the check and the naming
      // rely on the same keys.
      for (const auto& [code, field, names] : std::vector<std::tuple<const char*, const char*, const NameTable*>>{
               {"unknown_prefix_sign", "prefix_sign", &tolerance_prefix_sign_names},
               {"unknown_sign", "sign", &tolerance_special_sign_names},
               {"unknown_suffix_sign", "suffix_sign", &tolerance_suffix_sign_names}}) {
        const auto& value = p.at(field);
        // A null, meaning an unread sign, is passed over here. Prefix 2 is a key of its table and
        // passes; prefix 5 is not and is reported with its raw value.
        if (!value.is_number_integer() || names->count(value.get<std::int64_t>())) continue;
        out.push_back(gt_finding(code, "warning", "exact",
                                 std::string("Неизвестное v21 значение ") + field + ": " + value.dump() + ".",
                                 {locator}, Json{{"raw_value", value}}));
      }
    }
    // Informational, and given for each tolerance that has branches, because the limit lies in the
    // interface and not in the drawing.
    if (!count.is_null() && count != Json(0))
      out.push_back(
          gt_finding("branch_base_object_unavailable_v21", "info", "exact",
                     "v21 не предоставляет read-only getter базового объекта ветви.", {locator},
                     Json{{"member", "IBranchs.GetBaseObject"}, {"compatibility_status", "unsupported_v21"}}));
  }
  // Remembers in which order designations first appear. The map is sorted by letters, so looping
  // over it directly would list the duplicates in another order than the datums.
  std::vector<std::string> order;
  std::map<std::string, std::vector<Json>> designations;
  for (const auto& d : datums) {
    Json locator = d.at("locator");
    auto designation = normalize_datum_designation(trimmed_value(d.at("text")).get<std::string>());
    if (designation.empty())
      out.push_back(gt_finding("empty_datum_designation", "warning", "exact", "Обозначение базы не содержит текста.",
                               {locator}, Json::object()));
    else {
      if (!designations.count(designation)) order.push_back(designation);
      designations[designation].push_back(locator);
    }
    // Covers both a datum with no base object and one whose base object could not be read. The
    // field errors in the evidence show which of the two it was.
    if (d.at("base_object_reference").is_null())
      out.push_back(gt_finding("datum_without_geometry_attachment", "warning", "exact",
                               "Обозначение базы не имеет доступной геометрической привязки.", {locator},
                               Json{{"field_errors", d.at("field_errors")}}));
    if (d.at("valid") == Json(false))
      out.push_back(gt_finding("invalid_drawing_object", "error", "exact",
                               "Обозначение базы помечено API как невалидное.", {locator},
                               Json{{"reference", d.at("reference")}}));
  }
  for (const auto& designation : order) {
    const auto& locators = designations[designation];
    // Three datums named A give one finding with count 3 and three related locators, not one
    // finding per pair.
    if (locators.size() < 2) continue;
    out.push_back(gt_finding("duplicate_datum_designation", "warning", "exact",
                             "Найдено несколько баз с обозначением " + designation + ".", locators,
                             Json{{"designation", designation}, {"count", locators.size()}}));
  }
  for (const auto& r : graph.at("relations")) {
    if (r.at("resolution") != "unresolved") continue;
    // Leaves out the unresolved attachments to base objects, which the graph adds to every
    // tolerance and branch and which would otherwise drown the real findings.
    if (r.at("relation") != "tolerance_uses_datum" && r.at("relation") != "cell_contains_datum_reference") continue;
    // Several candidates make the reference ambiguous and none makes it missing. A single
    // candidate does not reach this point, since the graph resolves it.
    bool ambiguous = r.at("evidence").value("candidate_count", 0) > 1;
    out.push_back(gt_finding(ambiguous ? "ambiguous_datum_reference" : "missing_datum_reference", "warning",
                             "heuristic", "Буквенную ссылку рамки нельзя однозначно разрешить в обозначение базы.",
                             {r.at("from"), r.at("to")}, r.at("evidence")));
  }
  Json area = single_work_area(working_areas);
  // Without a single work area to compare with, the position check is skipped for tolerances and
  // datums alike.
  if (!area.is_null()) {
    auto outside = [&](const Json& records, const char* code) {
      for (const auto& record : records) {
        const auto& box = record.at("bounding_rectangle");
        // A record without a usable rectangle is passed over, so a missing measurement is not
        // reported as a misplaced symbol.
        if (!box.is_object() || !box.value("available", false) || !box_outside(box, area)) continue;
        out.push_back(gt_finding(code, "warning", "heuristic",
                                 "API5 bounding rectangle выходит за единственную доступную рабочую область листа.",
                                 {record.at("locator")}, Json{{"bbox", box}, {"work_area", area}}));
      }
    };
    outside(tolerances, "tolerance_outside_sheet");
    outside(datums, "datum_outside_sheet");
  }
  return out;
}

// ---- the annotation inspection ----------------------------------------------------------

Json DrawingContentService::inspect_annotations(std::string_view document_scope, const Json& max_objects,
                                                const Json& max_cells, bool include_datums, bool include_relations) {
  // The scope check and both limits are settled before any work starts in invoke_scope. The lambda
  // captures the checked integers by value and not the Json arguments, so the core method deals
  // with plain numbers.
  require_active_readonly(document_scope, "inspect_drawing_annotations");
  auto objects = bounded(max_objects, "maxObjects", MAX_OBJECTS);
  auto cells = bounded(max_cells, "maxCells", MAX_CELLS);
  return invoke_scope("inspect_drawing_annotations", document_scope,
                      [this, objects, cells, include_datums, include_relations](const ::com::Dispatch& d) {
                        return inspect_annotations_core(d, objects, cells, include_datums, include_relations);
                      });
}

// Walks the views once and collects the symbol records, sections and breaks, then builds the graph
// and findings from them, and at last moves the lists into the result. Failures inside a view are
// noted in view_errors and the walk continues with the next step or view.
Json DrawingContentService::inspect_annotations_core(const ::com::Dispatch& document, std::int64_t max_objects,
                                                     std::int64_t max_cells, bool include_datums,
                                                     bool include_relations) {
  ContentReader reader(session_);
  auto views = reader.drawing_views(document, false);
  // The key names the list in the result and selects the reader in the loop below; the other three
  // tell how to reach the objects and which interface to ask for.
  struct Row {
    const char* key;
    const char* collection;
    const char* accessor;
    const char* interface_name;
  };
  // The order decides which kinds use up the object limit first. A new row also needs its own
  // branch in the loop, where any key that is not matched is read as a cut line.
  static const std::vector<Row> rows{{"roughs", "Roughs", "Rough", "IRough"},
                                     {"tolerances", "Tolerances", "Tolerance", "ITolerance"},
                                     {"axis_lines", "AxisLines", "AxisLine", "IAxisLine"},
                                     {"centre_markers", "CentreMarkers", "CentreMarker", "ICentreMarker"},
                                     {"cut_lines", "CutLines", "CutLine", "ICutLine"}};
  std::map<std::string, Json> lists;
  for (const auto& row : rows) lists[row.key] = Json::array();
  Json datums = Json::array(), sections = Json::array(), breaks = Json::array(), view_errors = Json::array();
  std::int64_t object_count = 0, cell_count = 0;
  bool cells_truncated = false, more_objects = false;
  // An object past the limit proves the list cut; the limit alone does not.
  auto room = [&] {
    // With a limit of 3 and exactly 3 objects more_objects stays false; a fourth object sets it.
    // That flag is what the result reports as truncated.
    if (object_count < max_objects) return true;
    more_objects = true;
    return false;
  };
  auto stage_error = [&](const char* stage, std::size_t index, const ::com::Dispatch& view, const std::exception& e) {
    Json record = Json::object();
    record["stage"] = stage;
    // A named local: the range of a loop over a temporary's items() would outlive the temporary.
    const Json error_record = ContentReader::view_error(static_cast<std::int64_t>(index), view, e);
    // Merges the fields of the view error behind the stage name, giving one flat record.
    for (const auto& [key, value] : error_record.items()) record[key] = value;
    view_errors.push_back(record);
  };
  for (std::size_t index = 0; index < views.size(); ++index) {
    const auto& view = views[index];
    auto vi = static_cast<std::int64_t>(index);
    // One try covers all symbol collections of a view. A throw keeps the records already stored,
    // skips the remaining symbols of that view, and leaves the sections and breaks below to be
    // read.
    try {
      auto container = cast_api7(view, "ISymbols2DContainer");
      for (const auto& row : rows) {
        // Ends the symbol reading only. Sections and breaks are not bound by the object limit and
        // are still read for the remaining views.
        if (more_objects) break;
        // The budget left and the one past it, which proves the list cut.
        for (const auto& element :
             collection_items(container.get(row.collection), row.accessor, max_objects - object_count + 1)) {
          if (!room()) break;
          auto raw = object_of(element);
          auto typed = cast_or_keep(raw, row.interface_name);
          std::string key = row.key;
          Json record;
          if (key == "roughs") {
            record = reader.rough_payload(raw, typed, vi, view);
          } else if (key == "tolerances") {
            // The cell limit is shared by all tolerances: with 100 allowed and 60 already
            // returned, the next frame may read 40. Once it is used up, further frames are still
            // listed, without cells and marked as truncated.
            record = reader.tolerance_payload(raw, typed, vi, view, std::max<std::int64_t>(0, max_cells - cell_count));
            if (record["table"].is_object()) {
              // Counts the cells returned, so ids that failed or were answered by a merged cell do
              // not use up the limit for later frames.
              cell_count += record["table"]["returned_cell_count"].get<std::int64_t>();
              cells_truncated = cells_truncated || record["table"]["truncated"].get<bool>();
            }
          } else if (key == "axis_lines") {
            record = reader.axis_line_payload(raw, typed, vi, view);
          } else if (key == "centre_markers") {
            record = reader.centre_marker_payload(raw, typed, vi, view);
          } else {
            record = reader.cut_line_payload(raw, typed, vi, view);
          }
          lists[key].push_back(std::move(record));
          // Raised after the record is stored, so an object whose reading throws does not count
          // towards the limit.
          ++object_count;
        }
      }
      // Datums share the object limit and come last in each view, so they are the first to be left
      // out of a view that exceeds it.
      if (include_datums && !more_objects) {
        ::com::Variant bases;
        try {
          bases = container.get("Bases");
        } catch (const ::com::ComError& error) {
          // A container that does not know the name Bases is accepted and leaves the variant
          // empty. Any other COM error is passed on and ends up as a symbol_collections error of
          // the view.
          if (error.hresult() != ::com::DISP_E_UNKNOWNNAME_) throw;
        }
        for (const auto& element : collection_items(bases, "Base", max_objects - object_count + 1)) {
          if (!room()) break;
          auto raw = object_of(element);
          datums.push_back(reader.datum_payload(raw, cast_or_keep(raw, "IBase"), vi, view));
          ++object_count;
        }
      }
    } catch (const std::exception& error) {
      stage_error("symbol_collections", index, view, error);
    }
    // The view numbered 0 contributes symbols but is not asked for sections or breaks. An
    // unreadable number is null, not 0, so such a view is still asked.
    if (safe_int(view, "Number") == Json(0)) continue;
    try {
      sections.push_back(reader.view_section_payload(view, vi));
    } catch (const std::exception& error) {
      stage_error("view_sections", index, view, error);
    }
    // Kept apart from the sections, so a view that fails one of the two still delivers the other,
    // and the stage name tells which failed.
    try {
      breaks.push_back(reader.view_break_payload(view, vi));
    } catch (const std::exception& error) {
      stage_error("view_breaks", index, view, error);
    }
  }
  auto drawing = cast_api7(document, "IDrawingDocument");
  auto areas = reader.layout_sheet_working_areas(drawing);
  // Has to wait until the working areas are known, and has to precede the moves into the result,
  // because it adds its members to the stored records.
  for (const auto& row : rows) ContentReader::assign_object_sheet_numbers(lists[row.key], areas);
  // Built even when relations are not requested: the diagnostics need the unresolved references,
  // and the build is what gives the table cells their locators.
  Json graph = ContentReader::geometric_tolerance_graph(lists["tolerances"], datums);
  Json diagnostics = ContentReader::geometric_tolerance_diagnostics(lists["tolerances"], datums, graph, areas);

  // Its 27 members and the 3 that the inspection guard adds: an ordered record
  // that grows copies every member it holds, deeply.
  Json out = object_with_room(30);
  // The sizes are taken here because the lists are moved out a few lines below and would then no
  // longer give them.
  Json counts = Json::object();
  for (const auto& row : rows) counts[row.key] = lists[row.key].size();
  const auto datum_count = datums.size();
  out["document"] = ContentReader::document_payload(document);
  // By now the graph and the findings are complete. Both read these lists, so neither can be moved
  // below this line.
  for (const auto& row : rows) out[row.key] = std::move(lists[row.key]);
  out["datums"] = std::move(datums);
  // Copied from the graph before the next line moves the graph as a whole. The relations therefore
  // appear twice in the result, once on their own and once with their nodes.
  out["relations"] = include_relations ? graph["relations"] : Json::array();
  out["graph"] = include_relations ? std::move(graph) : Json{{"nodes", Json::array()}, {"relations", Json::array()}};
  out["diagnostics"] = std::move(diagnostics);
  Json classification = Json::object();
  classification["form_position_object_type"] = 24;
  classification["form_position_category"] = "tolerances";
  classification["dimension_tolerances_category"] = "inspect_drawing_dimensions";
  classification["dimension_tolerances_included"] = false;
  out["tolerance_classification"] = classification;
  // Adds up the entries actually listed, not the counts reported by the views, so these two totals
  // agree with the arrays in the result.
  std::int64_t cuts = 0, view_break_count = 0;
  for (const auto& s : sections) cuts += static_cast<std::int64_t>(s.at("cuts").size());
  for (const auto& b : breaks) view_break_count += static_cast<std::int64_t>(b.at("breaks").size());
  out["view_sections"] = std::move(sections);
  out["view_breaks"] = std::move(breaks);
  out["spec_rough"] = ContentReader::spec_rough_payload(drawing);
  counts["view_sections"] = cuts;
  counts["view_breaks"] = view_break_count;
  out["counts"] = std::move(counts);
  out["object_count"] = object_count;
  out["datum_count"] = datum_count;
  out["max_objects"] = max_objects;
  out["max_cells"] = max_cells;
  out["cell_count"] = cell_count;
  out["cells_truncated"] = cells_truncated;
  out["include_datums"] = include_datums;
  out["include_relations"] = include_relations;
  // Speaks of objects only; cut tables are reported separately in cells_truncated, and a caller
  // has to look at both to know whether the result is complete.
  out["truncated"] = more_objects;
  out["view_errors"] = std::move(view_errors);
  out["sheet_working_areas"] = std::move(areas);
  out["mutation_performed"] = false;
  return out;
}

}  // namespace corvane::services
