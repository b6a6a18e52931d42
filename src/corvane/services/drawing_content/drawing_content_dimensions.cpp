// DrawingContentService: the dimension inspection (eight dimension kinds with
// texts, geometry, points, base objects, variables and object-level findings).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <tuple>

#include "corvane/errors.hpp"
#include "corvane/services/drawing_content/internal.hpp"
#include "corvane/swallow.hpp"

namespace corvane::services {

using namespace drawing;
using Json = DrawingContentService::Json;

// ---- shared helpers ------------------------------------------------------------

namespace drawing {

// Takes the view's position in the caller's list as `index` and asks the view itself for the other
// three. dimension_locator prefers the view's number and falls back to the position only when the
// number is null.
ViewRecord ViewRecord::read(const ::com::Dispatch& view, std::int64_t view_index) {
  ViewRecord out;
  out.index = view_index;
  out.number = safe_int(view, "Number");
  out.name = safe_str(view, "Name");
  out.reference = safe_int(view, "Reference");
  return out;
}

Json ViewRecord::to_json() const {
  Json out = object_with_room(4);
  put(out, "index", index);
  put(out, "number", number);
  put(out, "name", name);
  put(out, "reference", reference);
  return out;
}

Json owner_view_record(const ::com::Dispatch& view, std::int64_t view_index) {
  return ViewRecord::read(view, view_index).to_json();
}

// Takes the first number in a displayed text and ignores what stands around it: "R12,5 H7" gives
// 12.5, "2x45" gives 2, and a text with no digits gives nullopt. A sign counts only when it stands
// directly before the digits. dimension_findings compares the result with NominalValue.
std::optional<double> dimension_numeric_value(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The no-break space is two bytes in UTF-8, so a match consumes both: `++i` here skips the
    // second one. On the last byte of the text compare sees only one byte, finds no match and
    // copies it unchanged. A space between digit groups ends the number, so "1 250" gives 1.
    if (text.compare(i, 2, "\xC2\xA0") == 0) {
      plain += ' ';
      ++i;
    } else {
      plain += text[i];
    }
  }
  static const std::regex pattern(R"([-+]?[0-9]+(?:[.,][0-9]+)?)");
  std::smatch match;
  if (!std::regex_search(plain, match, pattern)) return std::nullopt;
  std::string number = match.str(0);
  // The pattern admits either separator, but a comma is read as the decimal mark, so "12,5"
  // becomes "12.5" before the conversion.
  std::replace(number.begin(), number.end(), ',', '.');
  // A digit run too large for a double makes stod throw out_of_range; that counts as having no
  // number instead of failing the whole record.
  try {
    return std::stod(number);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace drawing

namespace {

// Members to ask for per kind, in the order they are read. read_geometry passes each name through
// snake() to make the geometry key, and semantic_point_fields looks the coordinates up by those
// keys, so a change here must be matched there. Each kind used in the listing needs an entry,
// because read_geometry looks it up with at().
const std::map<std::string, std::vector<std::string>>& geometry_fields() {
  static const std::map<std::string, std::vector<std::string>> fields{
      {"line", {"Angle", "Orientation", "ShelfX", "ShelfY", "X1", "Y1", "X2", "Y2", "X3", "Y3"}},
      {"angle",
       {"Direction", "Angle1", "Angle2", "Radius", "ShelfX", "ShelfY", "Xc", "Yc", "X1", "Y1", "X2", "Y2", "X3", "Y3"}},
      {"arc", {"Direction", "TextPointer", "ShelfX", "ShelfY", "Xc", "Yc", "X1", "Y1", "X2", "Y2", "X3", "Y3"}},
      {"diametral", {"Angle", "Radius", "Xc", "Yc"}},
      {"radial", {"Angle", "Radius", "Xc", "Yc", "ShelfX", "ShelfY"}},
      {"height", {"X", "Y", "X1", "Y1", "X2", "Y2"}},
      {"break_line", {"ShelfX", "ShelfY", "X1", "Y1", "X2", "Y2", "X3", "Y3"}},
      {"break_radial",
       {"Angle", "BreakAngle", "BreakLength", "BreakX1", "BreakY1", "BreakX2", "BreakY2", "Radius", "Xc", "Yc"}},
  };
  return fields;
}

using PointRow = std::tuple<const char*, const char*, const char*>;
// Each row holds the geometry key of x, the key of y and the role the point plays in that kind.
// The lookup throws out_of_range for a kind without rows, so a new kind must be added here as well
// as in geometry_fields.
const std::vector<PointRow>& semantic_point_fields(const std::string& kind) {
  // Declared before `rows`, whose initializer copies it for both "line" and "break_line".
  static const std::vector<PointRow> line{{"x1", "y1", "attachment_point_1"},
                                          {"x2", "y2", "attachment_point_2"},
                                          {"x3", "y3", "dimension_line_position"},
                                          {"shelf_x", "shelf_y", "shelf_start"}};
  static const std::map<std::string, std::vector<PointRow>> rows{
      {"line", line},
      {"break_line", line},
      {"angle",
       {{"xc", "yc", "center"},
        {"x1", "y1", "extension_origin_1"},
        {"x2", "y2", "extension_origin_2"},
        {"x3", "y3", "conditional_shelf_or_arc_point"},
        {"shelf_x", "shelf_y", "shelf_start"}}},
      {"arc",
       {{"xc", "yc", "center"},
        {"x1", "y1", "arc_point_1"},
        {"x2", "y2", "arc_point_2"},
        {"x3", "y3", "dimension_line_or_text_position"},
        {"shelf_x", "shelf_y", "shelf_start"}}},
      {"diametral", {{"xc", "yc", "center"}}},
      {"radial", {{"xc", "yc", "center"}, {"shelf_x", "shelf_y", "shelf_start"}}},
      {"height", {{"x", "y", "zero_level_point"}, {"x1", "y1", "measured_level_point"}, {"x2", "y2", "text_position"}}},
      {"break_radial",
       {{"xc", "yc", "center"}, {"break_x1", "break_y1", "break_point_1"}, {"break_x2", "break_y2", "break_point_2"}}},
  };
  return rows.at(kind);
}

// An empty list means that the kind has no getter for base objects, which dimension_base_objects
// reports as `api_available` false. That differs from a getter that answers nothing. Kinds not
// named here, such as "radial" or "break_line", use the single BaseObject member.
std::vector<std::string> base_object_members(const std::string& kind) {
  if (kind == "line" || kind == "height") return {};
  if (kind == "angle") return {"BaseObject1", "BaseObject2"};
  return {"BaseObject"};
}

// Returns a reference to a static table, so callers may keep it. Kinds without type names get the
// shared empty table; "line", "break_line" and "break_radial" are among them, and
// dimension_payload does not ask those for a DimensionType.
const NameTable& dimension_type_names(const std::string& kind) {
  static const std::map<std::string, NameTable> tables{
      {"angle", {{0, "minimum_acute_angle"}, {1, "maximum_obtuse_angle"}, {2, "angle_greater_than_180"}}},
      {"arc", {{0, "parallel_extension_lines"}, {1, "extension_lines_from_center"}}},
      {"diametral", {{0, "false_polarity_unverified"}, {1, "true_polarity_unverified"}}},
      {"radial", {{0, "from_center"}, {1, "not_from_center"}}},
      {"height", {{0, "front_or_section"}, {1, "top_without_leader"}, {2, "top_with_leader"}}},
  };
  static const NameTable none;
  auto it = tables.find(kind);
  return it == tables.end() ? none : it->second;
}

// In these tables a value without an entry comes out of enum_name as "unknown". dimension_findings
// searches for exactly that word to raise unsupported_enum, so no table entry may itself be called
// "unknown".
const NameTable orientation_names{{0, "parallel"}, {1, "horizontal"}, {2, "vertical"}};
const NameTable point_type_names{
    {0, "text_point"}, {1, "base_or_measurement_point"}, {2, "shelf_or_leader_point"}, {3, "dimension_line_point"}};
const NameTable arrow_position_names{{0, "inside"}, {1, "outside"}, {2, "automatic"}};
const NameTable text_position_names{{0, "parallel_on_line"}, {1, "parallel_in_cut"}, {2, "horizontal_in_cut"}};
const NameTable text_type_names{{0, "automatic"}, {1, "manual"}, {2, "shelf"}};
const NameTable text_base_names{{0, "center"},
                                {1, "extension_line_1"},
                                {2, "extension_line_2"},
                                {3, "common_dimension_line"},
                                {4, "first_common_base"}};
const NameTable deviation_type_names{{0, "deviations"}, {1, "stacked_limits"}, {2, "limits_on_one_line"}};
const NameTable brackets_names{{0, "off"}, {1, "round"}, {2, "square"}};
const NameTable text_align_names_dim{
    {0, "center_by_lower_font"}, {1, "upper_boundary"}, {2, "center"}, {3, "lower_boundary"}};
const NameTable text_format_names{{0, "degrees_minutes_seconds"}, {1, "decimal_degrees"}};
const NameTable sign_names{{0, "none"}, {1, "diameter"}, {2, "square"}, {3, "k_radius"}, {4, "metric_thread_m"}};

// Upper bound of the probe in dimension_2d_record: for each point type at most indexes 0 to 15 are
// asked, even if the interface goes on answering ok.
constexpr int MAX_DIMENSION_POINT_INDEX = 16;

// Null and strings of nothing but whitespace are blank. A value of another type is not, so a
// number, zero included, counts as content.
bool blank(const Json& value) {
  if (!value.is_string()) return value.is_null();
  auto text = value.get<std::string>();
  return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// Reads members of one interface, entering each failure in field_errors.
struct StrictReader {
  ::com::Dispatch object;
  // Keyed by COM member name. It grows with each failed read, so a record must take it over after
  // its last read; an earlier copy would miss later failures.
  Json field_errors = Json::object();

  Json read(const std::string& member, Convert convert) { return strict_read(object, member, convert, field_errors); }
  Json real(const std::string& member) { return read(member, to_float_json); }
  Json whole(const std::string& member) { return read(member, to_int_json); }
  Json truth(const std::string& member) { return read(member, to_bool_json); }
  // Gives a string on every path: a value of nothing and a failed read both become "". Only the
  // entry in `field_errors` tells an unreadable string from an empty one.
  Json text(const std::string& member) {
    try {
      auto value = variant_value(object.get(member));
      return value.is_nothing() ? std::string() : value.to_string();
    } catch (const std::exception& error) {
      field_errors[member] = error_payload(error);
      return "";
    }
  }
};

// Ties the finding to its dimension through the record's locator and reference, each null when the
// record lacks the key. `engineering_error` is false for a heuristic and null for an exact check.
// Callers append the extra keys of their own check afterwards.
Json finding(const std::string& code, const std::string& severity, const std::string& check_kind,
             const std::string& message, const Json& record) {
  Json out = object_with_room(7);
  out["code"] = code;
  out["severity"] = severity;
  out["check_kind"] = check_kind;
  out["message"] = message;
  out["related_locator"] = record.value("locator", Json());
  out["related_reference"] = record.value("reference", Json());
  out["engineering_error"] = check_kind == "heuristic" ? Json(false) : Json();
  return out;
}

Json check_entry(const std::string& code, const std::string& check_kind) {
  Json out = Json::object();
  out["code"] = code;
  out["check_kind"] = check_kind;
  return out;
}

// Lists the codes this service can raise, whether or not any was raised, so a reader of the answer
// can see what was checked. The codes come from dimension_findings and from the cross-record
// checks in inspect_dimensions_core; a new check there needs its row here with the same check
// kind.
Json dimension_check_catalog() {
  Json out = Json::array();
  for (const auto& [code, kind] :
       std::vector<std::pair<const char*, const char*>>{{"base_objects_unavailable", "exact"},
                                                        {"invalid_base_object", "exact"},
                                                        {"manual_nominal_value", "exact"},
                                                        {"nominal_display_mismatch", "heuristic"},
                                                        {"tolerance_without_text", "exact"},
                                                        {"deviation_without_values", "exact"},
                                                        {"incompatible_presentation_modes", "heuristic"},
                                                        {"dimension_outside_sheet", "heuristic"},
                                                        {"duplicate_dimension", "heuristic"},
                                                        {"unsupported_enum", "exact"},
                                                        {"partial_v21_interface", "exact"}})
    out.push_back(check_entry(code, kind));
  return out;
}

Json xy(const Json& x, const Json& y) {
  Json out = Json::object();
  out["x"] = x;
  out["y"] = y;
  return out;
}

}  // namespace

// ---- out-parameter members ------------------------------------------------------------

namespace {

// An (ok, x, y) out-parameter member in its three calling forms: bare, with two
// real zeros, with two out-slots; the first decodable answer wins.
OutXY out_param_xy(const ::com::Dispatch& object, const std::string& member, const ::com::Args& leading) {
  // One message for each calling form that failed, kept so that the final error shows why none of
  // the three worked.
  std::vector<std::string> failures;
  auto note = [&](const std::exception& error) {
    auto record = error_payload(error);
    failures.push_back(record["type"].get<std::string>() + ": " + record["message"].get<std::string>());
  };
  // Each form starts again from a fresh copy of `leading`, so arguments appended for form 2 do not
  // reach form 3. GetDimensionPoint, for instance, passes type and index as `leading` and gets two
  // more arguments in forms 2 and 3.
  for (int form = 1; form <= 3; ++form) {
    ::com::Args args = leading;
    if (form == 2) {
      args.push_back(::com::Variant::r8(0.0));
      args.push_back(::com::Variant::r8(0.0));
    } else if (form == 3) {
      args.push_back(::com::Variant());
      args.push_back(::com::Variant());
    }
    try {
      auto answer = object.call(member, args);
      // A decoded reply ends the search even when its ok flag is false. "No such point" is an
      // answer, and dimension_2d_record relies on seeing it.
      if (auto decoded = out_xy(answer)) return *decoded;
      // The bridge hands out-slots back by value: the variables keep their zeros.
      if (form == 3) return OutXY{truthy(answer), 0.0, 0.0};
      // Caught by the handler just below, so an undecodable reply in form 1 or 2 is noted like a
      // failed call and the next form is tried.
      throw RuntimeError(member + " answered no (ok, x, y) reply");
    } catch (const std::exception& error) {
      note(error);
    }
  }
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  // Reached only when all three forms failed; the message joins their reasons with "; " in the
  // order they were tried.
  throw RuntimeError(joined);
}

Json position_json(const OutXY& p) {
  Json out = Json::object();
  out["ok"] = p.ok;
  out["x"] = p.x;
  out["y"] = p.y;
  return out;
}

// Has `value` as an empty string, which dimension_findings treats as blank when it looks for
// deviation texts. The cause stays in `error`.
Json line_failure(const Json& error) {
  Json out = Json::object();
  out["available"] = false;
  out["value"] = "";
  out["items"] = Json::array();
  out["error"] = error;
  return out;
}

// Counterpart of line_failure for the multi-line text under the dimension, with `plain_value` and
// `lines` in place of `items`.
Json text_failure(const Json& error) {
  Json out = object_with_room(5);
  out["available"] = false;
  out["value"] = "";
  out["plain_value"] = "";
  out["lines"] = Json::array();
  out["error"] = error;
  return out;
}

}  // namespace

// ---- the dimension record ---------------------------------------------------------------

namespace {

// One unreadable member does not lose the record: its failure goes into `field_errors` under the
// member name and the other members are still read. Only a failed cast, or an exception outside
// these guards, reaches read_dimension_parts and turns the whole part into an error.
Json dimension_text_record(const TextRecordReader& reader, const ::com::Dispatch& text) {
  StrictReader r{text};
  // A text line can fail in two ways, by an exception or by a payload that carries a non-null
  // `error`. Both end as an entry in `field_errors` and a line_failure record, so the key is
  // present in the result either way.
  auto line = [&](const std::string& member) -> Json {
    try {
      auto object = object_of(text.get(member));
      auto record = reader.text_line_payload(object, ::com::Dispatch(), 0, nullptr, std::nullopt);
      if (record.contains("error") && !record["error"].is_null()) {
        r.field_errors[member] = record["error"];
        return line_failure(record["error"]);
      }
      return record;
    } catch (const std::exception& error) {
      r.field_errors[member] = error_payload(error);
      return line_failure(r.field_errors[member]);
    }
  };
  // The six text lines are its largest members: room first, so that no growth copies them.
  Json out = object_with_room(36);
  put(out, "nominal_value", r.real("NominalValue"));
  put(out, "auto_nominal_value", r.truth("AutoNominalValue"));
  // Pairs of output key and COM member. The output keys are the ones displayed_text and
  // deviation_tolerance_presentation look up with at(), so renaming one here breaks them.
  static constexpr std::pair<const char*, const char*> LINES[] = {{"nominal_text", "NominalText"},
                                                                  {"prefix", "Prefix"},
                                                                  {"suffix", "Suffix"},
                                                                  {"unit", "Unit"},
                                                                  {"high_deviation", "HighDeviation"},
                                                                  {"low_deviation", "LowDeviation"}};
  for (const auto& [key, member] : LINES) put(out, key, line(member));
  put(out, "high_deviation_value", r.real("HighDeviationValue"));
  put(out, "low_deviation_value", r.real("LowDeviationValue"));
  put(out, "deviation_on", r.truth("DeviationOn"));
  Json deviation_type = r.whole("DeviationType");
  put(out, "deviation_type", deviation_type);
  put(out, "deviation_type_name", enum_name(deviation_type, deviation_type_names));
  put(out, "tolerance", r.text("Tolerance"));
  put(out, "tolerance_on", r.truth("ToleranceOn"));
  // Read once and written under two keys, so the two cannot disagree within a record.
  Json has_tolerance = r.truth("HasTolerance");
  put(out, "has_tolerance", has_tolerance);
  put(out, "tolerance_disabled_raw", has_tolerance);
  Json accuracy = r.whole("Accuracy");
  put(out, "accuracy", accuracy);
  // Null is handled first because get<int64_t>() throws on it. Of the readable values, -1 gives
  // "default", 3 gives "3_decimal_digits", and 12 gives "unknown", which dimension_findings
  // reports as unsupported_enum.
  if (accuracy.is_null()) {
    put(out, "accuracy_name", nullptr);
  } else {
    auto a = accuracy.get<std::int64_t>();
    put(out, "accuracy_name",
        a == -1              ? std::string("default")
        : (a >= 0 && a <= 9) ? std::to_string(a) + "_decimal_digits"
                             : std::string("unknown"));
  }
  put(out, "accuracy_decimals_count", r.whole("AccuracyDecimalsCount"));
  Json brackets = r.whole("Brackets");
  put(out, "brackets", brackets);
  put(out, "brackets_name", enum_name(brackets, brackets_names));
  put(out, "rectangle", r.truth("Rectangle"));
  put(out, "underline", r.truth("Underline"));
  Json sign = r.whole("Sign");
  put(out, "sign", sign);
  // A sign outside the table is no error here: its name becomes "font_glyph", and the number stays
  // in `sign` beside `sign_font`. Null keeps a null name. Since "unknown" is replaced, the
  // unsupported_enum check leaves `sign` out of its list.
  Json sign_name = sign.is_null() ? Json() : enum_name(sign, sign_names);
  if (sign_name == "unknown") sign_name = "font_glyph";
  put(out, "sign_name", std::move(sign_name));
  put(out, "sign_font", r.text("SignFont"));
  put(out, "style", r.whole("Style"));
  Json align = r.whole("TextAlign");
  put(out, "text_align", align);
  put(out, "text_align_name", enum_name(align, text_align_names_dim));
  Json format = r.whole("TextFormat");
  put(out, "text_format", format);
  put(out, "text_format_name", enum_name(format, text_format_names));
  try {
    auto record = reader.text_payload(object_of(text.get("TextUnder")));
    // A payload without an `error` key counts as read, because the lookup falls back to null.
    if (!record.value("error", Json()).is_null()) {
      r.field_errors["TextUnder"] = record["error"];
      put(out, "text_under", text_failure(record["error"]));
    } else {
      put(out, "text_under", std::move(record));
    }
  } catch (const std::exception& error) {
    r.field_errors["TextUnder"] = error_payload(error);
    put(out, "text_under", text_failure(r.field_errors["TextUnder"]));
  }
  // Must stay the last step: the line and TextUnder reads add to these errors, and after the move
  // the reader's own copy can no longer be relied on.
  put(out, "field_errors", std::move(r.field_errors));
  return out;
}

// Reads the text position and then finds the dimension points by probing, as the loop asks for no
// count. Failures of single members stay in this record's `field_errors`, so the record is still
// returned and the points can be used when the text position is not available.
Json dimension_2d_record(const ::com::Dispatch& d2) {
  Json out = object_with_room(6);
  Json field_errors = Json::object();
  out["auto_sorted"] = safe_bool(d2, "AutoSorted");
  try {
    out["text_position"] = position_json(out_param_xy(d2, "GetTextPosition", {}));
  } catch (const std::exception& error) {
    out["text_position"] = nullptr;
    field_errors["GetTextPosition"] = error_payload(error);
  }
  Json points = Json::array(), point_errors = Json::array();
  // Runs over the four values of `point_type_names`. Each type is probed on its own, with fresh
  // `any` and `tolerated`, so an empty type does not stop the next one.
  for (int type = 0; type <= 3; ++type) {
    bool any = false;
    int tolerated = 0;
    // The probe allows for lists that start at 0 or at 1. With points at 1 and 2, index 0 answers
    // not ok and is tolerated, 1 and 2 are stored, and 3 ends the type because a point was already
    // found. A type without points ends at index 1, on its second refusal.
    for (int index = 0; index < MAX_DIMENSION_POINT_INDEX; ++index) {
      OutXY p;
      try {
        p = out_param_xy(d2, "GetDimensionPoint", {::com::Variant::i4(type), ::com::Variant::i4(index)});
      } catch (const std::exception& error) {
        auto failure = error_payload(error);
        Json e = object_with_room(5);
        e["point_type"] = type;
        e["point_type_name"] = enum_name(type, point_type_names);
        e["point_index"] = index;
        e["type"] = failure["type"];
        e["message"] = failure["message"];
        point_errors.push_back(e);
        // An exception at index 0 is forgiven, as the list may begin at 1. From index 1 on, or
        // once a point was found, it ends the type, which keeps one failing member from adding 16
        // errors.
        if (any || index >= 1) break;
        continue;
      }
      if (p.ok) {
        Json point = object_with_room(5);
        point["point_type"] = type;
        point["point_type_name"] = enum_name(type, point_type_names);
        point["point_index"] = index;
        point["x"] = p.x;
        point["y"] = p.y;
        points.push_back(point);
        any = true;
        continue;
      }
      // After the first stored point a single refusal marks the end. Before it, `tolerated` counts
      // refusals and the second one stops. Exceptions are not counted, so a throw at index 0
      // followed by a refusal at 1 still lets index 2 be tried.
      if (any || ++tolerated >= 2) break;
    }
  }
  // Holds an array of failures, unlike the single error object stored for GetTextPosition, and the
  // key is added only when at least one probe threw.
  if (!point_errors.empty()) field_errors["GetDimensionPoint"] = point_errors;
  std::string indexing = "not_detected";
  if (!points.empty()) {
    // The smallest index is taken over all point types together. One type with a point at index 0
    // therefore makes the answer "zero_based_or_mixed" even if another type starts at 1. A
    // smallest index of 2 or more gives "sparse_or_unknown".
    std::int64_t smallest = points[0]["point_index"].get<std::int64_t>();
    for (const auto& p : points) smallest = std::min(smallest, p.at("point_index").get<std::int64_t>());
    indexing = smallest == 0 ? "zero_based_or_mixed" : smallest == 1 ? "one_based" : "sparse_or_unknown";
  }
  out["dimension_points"] = points;
  out["dimension_point_count"] = points.size();
  out["point_indexing"] = indexing;
  out["field_errors"] = field_errors;
  return out;
}

// Members that cannot be read are entered in `field_errors`, and the rest of the record is still
// filled.
Json dimension_params_record(const ::com::Dispatch& params) {
  StrictReader r{params};
  Json out = object_with_room(7);
  // Writes the raw number under `key` and its name under `key` + "_name", for example `text_base`
  // and `text_base_name`. The unsupported_enum check in dimension_findings builds the second key
  // in the same way, so the suffix must stay the same in both.
  auto enumerated = [&](const char* key, const char* member, const NameTable& names) {
    Json value = r.whole(member);
    out[key] = value;
    out[std::string(key) + "_name"] = enum_name(value, names);
  };
  static const NameTable arrow_names{
      {0, "without_arrow"}, {1, "leader_point"}, {2, "arrow"},        {3, "upper_half_arrow"}, {4, "lower_half_arrow"},
      {5, "notch"},         {6, "left_notch"},   {7, "right_angle"},  {8, "closed_arrow"},     {9, "open_arrow"},
      {10, "dot"},          {11, "small_dot"},   {12, "triangle_60"}, {13, "triangle_90"}};
  static const NameTable shelf_names{{-1, "left"}, {0, "none"}, {1, "right"}, {2, "up"}, {3, "down"}};
  enumerated("arrow_position", "ArrowPos", arrow_position_names);
  enumerated("arrow_type1", "ArrowType1", arrow_names);
  enumerated("arrow_type2", "ArrowType2", arrow_names);
  out["gap"] = r.truth("Gap");
  out["gap_value"] = r.whole("GapValue");
  out["remote_line1"] = r.truth("RemoteLine1");
  out["remote_line2"] = r.truth("RemoteLine2");
  out["shelf_angle"] = r.real("ShelfAngle");
  enumerated("shelf_direction", "ShelfDirection", shelf_names);
  out["shelf_length"] = r.real("ShelfLength");
  enumerated("text_base", "TextBase", text_base_names);
  enumerated("text_on_line", "TextOnLine", text_position_names);
  enumerated("text_position", "TextPos", text_position_names);
  enumerated("text_type", "TextType", text_type_names);
  out["field_errors"] = r.field_errors;
  return out;
}

// Describes one base object. `index` is null for a plain getter and the branch number for a radial
// branch. The `state` set here drives both associativity() and the invalid_base_object finding.
Json base_object_record(const ::com::Dispatch& object, const std::string& member, const Json& index) {
  Json out = object_with_room(9);
  out["member"] = member;
  out["index"] = index;
  // An empty object still gets the keys of a readable one, with null values, so later at() lookups
  // do not throw. Its state "missing" is not one of the invalid states, so it raises no
  // invalid_base_object finding.
  if (!object) {
    out["available"] = false;
    for (const char* key : {"reference", "drawing_object_type", "type", "valid"}) out[key] = nullptr;
    out["state"] = "missing";
    out["field_errors"] = Json::object();
    return out;
  }
  StrictReader r{object};
  out["available"] = true;
  Json reference = r.whole("Reference");
  out["reference"] = reference;
  out["drawing_object_type"] = r.whole("DrawingObjectType");
  out["type"] = r.whole("Type");
  Json valid = r.truth("Valid");
  out["valid"] = valid;
  // The order decides. An explicit false from Valid wins over everything; next a null, zero or
  // negative Reference counts as missing, even when Valid is true; only then does true give
  // "valid". What is left is a validity that could not be read. Null is tested before
  // get<int64_t>(), which would throw on it.
  if (valid == Json(false))
    out["state"] = "stale_or_invalid";
  else if (reference.is_null() || reference.get<std::int64_t>() <= 0)
    out["state"] = "missing_reference";
  else if (valid == Json(true))
    out["state"] = "valid";
  else
    out["state"] = "validity_unknown";
  out["field_errors"] = r.field_errors;
  return out;
}

Json base_error(const std::string& member, const Json& index, const std::exception& error) {
  auto failure = error_payload(error);
  Json e = Json::object();
  e["member"] = member;
  if (!index.is_null()) e["index"] = index;
  e["type"] = failure["type"];
  e["message"] = failure["message"];
  return e;
}

// Collects base objects in two ways: through the kind's named getters and, for "radial", also
// branch by branch. `items` holds what both ways found, `radial_branches` the full detail for each
// branch, and `errors` the failed calls to base object getters. dimension_payload derives the
// reference list and the associativity state from `items` and `errors`.
Json dimension_base_objects(const ::com::Dispatch& typed, const std::string& kind) {
  Json out = object_with_room(5);
  auto members = base_object_members(kind);
  out["api_available"] = !members.empty();
  out["members"] = members;
  Json items = Json::array(), branches = Json::array(), errors = Json::array();
  // Each getter has its own try, so for "angle" a failing BaseObject1 still leaves BaseObject2 to
  // be read.
  for (const auto& member : members) {
    try {
      items.push_back(base_object_record(object_of(typed.get(member)), member, nullptr));
    } catch (const std::exception& error) {
      errors.push_back(base_error(member, nullptr, error));
    }
  }
  if (kind == "radial") {
    Json count = safe_int(typed, "BranchsCount");
    // A count that is not an integer is taken as 0, which leaves `radial_branches` empty without
    // an entry in `errors`.
    std::int64_t n = count.is_number_integer() ? count.get<std::int64_t>() : 0;
    for (std::int64_t i = 0; i < n; ++i) {
      auto index = ::com::Variant::i4(static_cast<std::int32_t>(i));
      Json branch = Json::object();
      branch["index"] = i;
      ::com::Dispatch object;
      // On failure `object` stays empty and the loop goes on. The branch then carries a base
      // object in state "missing", while the cause is entered in `errors`.
      try {
        object = object_of(typed.call("BranchObject", {index}));
      } catch (const std::exception& error) {
        errors.push_back(base_error("BranchObject", i, error));
      }
      // BranchBegin is optional in the record: an unreadable one is null.
      Json begin = value_or_error([&] { return to_bool_json(typed.call("BranchBegin", {index})); }).value_or(nullptr);
      branch["begin"] = begin;
      try {
        auto answer =
            variant_value(typed.call("GetBranchParam", {index, ::com::Variant(), ::com::Variant(), ::com::Variant(),
                                                        ::com::Variant(), ::com::Variant()}));
        Json geometry = object_with_room(6);
        // The status is the first element and the five values are the last five, counted from the
        // end. With six elements they are 1 to 5; with seven they are 2 to 6 and element 1 is
        // passed over.
        if (answer.is_array() && answer.as_array().size() >= 6) {
          const auto& a = answer.as_array();
          std::size_t n6 = a.size();
          geometry["ok"] = truthy(a[0]);
          geometry["xc"] = to_float_json(a[n6 - 5]);
          geometry["yc"] = to_float_json(a[n6 - 4]);
          geometry["angle1"] = to_float_json(a[n6 - 3]);
          geometry["angle2"] = to_float_json(a[n6 - 2]);
          geometry["direction"] = to_bool_json(a[n6 - 1]);
        } else {
          // The out-slots come back by value: nothing beyond the status.
          geometry["ok"] = truthy(answer);
          for (const char* key : {"xc", "yc", "angle1", "angle2"}) geometry[key] = 0.0;
          geometry["direction"] = false;
        }
        branch["geometry"] = geometry;
      } catch (const std::exception&) {
        // A failing GetBranchParam gives a null geometry and no entry in `errors`, so it does not
        // affect the associativity state.
        branch["geometry"] = nullptr;
      }
      auto record = base_object_record(object, "BranchObject", i);
      branch["base_object"] = record;
      // A branch without an object appears only in `radial_branches`. `items` gets branches whose
      // object was found, so the references and the associativity state are not built from empty
      // branches.
      if (object) items.push_back(record);
      branches.push_back(branch);
    }
  }
  out["items"] = items;
  out["radial_branches"] = branches;
  out["errors"] = errors;
  return out;
}

// Looks for the variable tied to the dimension, asking the view first with the dimension object
// and then, if the reference is an integer, with that number. The first candidate that gives an
// object castable to IVariable7 is used.
Json variable_record(const ::com::Dispatch& view, const ::com::Dispatch& raw, const Json& reference) {
  std::vector<::com::Variant> candidates{::com::Variant(raw)};
  if (reference.is_number_integer())
    candidates.push_back(::com::Variant::i4(static_cast<std::int32_t>(reference.get<std::int64_t>())));
  Json last_error = nullptr;
  ::com::Dispatch found;
  for (const auto& candidate : candidates) {
    try {
      auto answer = variant_value(view.call("Variable", {candidate}));
      // An empty answer moves on to the next candidate without an error. A throwing call or cast
      // also moves on but is remembered in `last_error`, where a later exception replaces an
      // earlier one.
      if (!truthy(answer) || !object_of(answer)) continue;
      found = cast_api7(object_of(answer), "IVariable7");
      break;
    } catch (const std::exception& error) {
      last_error = error_payload(error);
    }
  }
  Json out = object_with_room(23);
  // No variable and no exception leaves `error` null, which is the ordinary case of a dimension
  // without a variable: interface_errors then shows null and no finding is raised. If a call
  // threw, its error is passed on. `value` and `available` are present in both forms of the
  // record.
  if (!found) {
    out["available"] = false;
    out["name"] = "";
    out["expression"] = "";
    out["value"] = nullptr;
    out["source"] = "IView.Variable";
    out["field_errors"] = Json::object();
    out["error"] = last_error;
    return out;
  }
  StrictReader r{found};
  out["available"] = true;
  out["source"] = "IView.Variable";
  out["reference"] = r.whole("Reference");
  out["variable_id"] = r.whole("VariableID");
  out["name"] = r.text("Name");
  out["display_name"] = r.text("DisplayName");
  out["expression"] = r.text("Expression");
  out["value"] = r.real("Value");
  out["note"] = r.text("Note");
  out["parameter_note"] = r.text("ParameterNote");
  out["read_only"] = r.truth("ReadOnly");
  out["external"] = r.truth("External");
  out["information"] = r.truth("Information");
  out["tolerance_on"] = r.truth("ToleranceOn");
  out["tolerance"] = r.text("Tolerance");
  out["has_tolerance"] = r.truth("HasTolerance");
  out["deviation_on"] = r.truth("DeviationOn");
  out["deviation_type"] = r.whole("DeviationType");
  out["high_deviation"] = r.real("HighDeviation");
  out["low_deviation"] = r.real("LowDeviation");
  out["rectangle"] = r.truth("Rectangle");
  out["field_errors"] = r.field_errors;
  out["error"] = nullptr;
  return out;
}

std::string plain_of(const Json& record) { return payload_text_value(record); }

// Reduces the base objects to one word, the worst news first. For an angle whose BaseObject1 is
// valid and BaseObject2 stale the answer is "associated_invalid". Items in state "missing" or
// "validity_unknown" count for neither side, so with only those the result depends on whether a
// read error was noted.
std::string associativity(const Json& base_objects) {
  if (!base_objects.at("api_available").get<bool>()) return "base_object_api_unavailable_v21";
  bool invalid = false, valid = false;
  for (const auto& item : base_objects.at("items")) {
    auto state = item.at("state").get<std::string>();
    invalid = invalid || state == "stale_or_invalid" || state == "missing_reference";
    valid = valid || state == "valid";
  }
  if (invalid) return "associated_invalid";
  if (valid) return "associated_valid";
  if (!base_objects.at("errors").empty()) return "association_read_error";
  return "unassociated_or_missing";
}

// Runs the checks that need one dimension only; those comparing dimensions or using the sheet are
// in inspect_dimensions_core. It works on the JSON made by DimensionRecord::to_json and reads most
// keys with at(), so a key renamed there makes this throw.
Json dimension_findings(const Json& record) {
  Json out = Json::array();
  const auto& base = record.at("base_objects");
  if (!base.at("api_available").get<bool>()) {
    out.push_back(finding("base_objects_unavailable", "info", "exact",
                          "The v21 subtype does not expose a BaseObject getter.", record));
  } else if (std::none_of(base.at("items").begin(), base.at("items").end(),
                          [](const Json& item) { return item.at("available").get<bool>(); })) {
    out.push_back(finding("base_objects_unavailable", "warning", "exact",
                          "No base object is available through the confirmed v21 getters.", record));
  }
  // Items in state "missing" are passed over, as they are covered by the check above when nothing
  // else is available. A dimension can get several of these findings, one for each bad item, told
  // apart by `member` and `index`.
  for (const auto& item : base.at("items")) {
    auto state = item.at("state").get<std::string>();
    if (state != "stale_or_invalid" && state != "missing_reference") continue;
    auto f = finding("invalid_base_object", "warning", "exact",
                     "A dimension base object is invalid or has no Reference.", record);
    Json b = Json::object();
    b["member"] = item.at("member");
    b["index"] = item.at("index");
    b["reference"] = item.at("reference");
    b["state"] = item.at("state");
    f["base_object"] = b;
    out.push_back(f);
  }
  const auto& text = record.at("dimension_text");
  // The text part is null when IDimensionText could not be read; the text checks are then skipped
  // and the interface error further down reports the cause.
  if (text.is_object()) {
    if (text.at("auto_nominal_value") == Json(false))
      out.push_back(finding("manual_nominal_value", "info", "exact",
                            "AutoNominalValue is false; the nominal text/value is manual.", record));
    // The comparison needs a number on both sides. The limit of 1e-9 absorbs only floating-point
    // noise, so rounding in the display counts as a difference: a nominal value of 12.345 shown as
    // "12,35" differs by 0.005 and is reported. That is why the finding is a heuristic for review
    // and not an exact error.
    auto displayed = dimension_numeric_value(plain_of(text.at("nominal_text")));
    if (text.at("nominal_value").is_number() && displayed &&
        std::fabs(text.at("nominal_value").get<double>() - *displayed) > 1e-9) {
      auto f = finding("nominal_display_mismatch", "review", "heuristic",
                       "NominalValue differs from the numeric value parsed from NominalText.", record);
      f["nominal_value"] = text.at("nominal_value");
      f["displayed_nominal"] = *displayed;
      out.push_back(f);
    }
    // Comparing with Json(true) keeps an unread, null flag from triggering the check, where
    // get<bool>() would throw. The other flag checks here follow the same pattern.
    if (text.at("tolerance_on") == Json(true) && blank(text.at("tolerance")))
      out.push_back(finding("tolerance_without_text", "warning", "exact",
                            "Tolerance is enabled but the tolerance string is empty.", record));
    // All four sources must be empty: both texts blank and both numbers null. A numeric deviation
    // of 0.0 is a value and prevents the finding.
    if (text.at("deviation_on") == Json(true) && blank(text.at("high_deviation").value("value", Json(""))) &&
        blank(text.at("low_deviation").value("value", Json(""))) && text.at("high_deviation_value").is_null() &&
        text.at("low_deviation_value").is_null())
      out.push_back(finding("deviation_without_values", "warning", "exact",
                            "Deviations are enabled but no text or numeric values are readable.", record));
    if (text.at("deviation_on") == Json(true) && text.at("tolerance_on") == Json(true))
      out.push_back(finding("incompatible_presentation_modes", "review", "heuristic",
                            "Deviation and tolerance presentation modes are enabled simultaneously.", record));
  }
  // The type is null for kinds that have none, and those must not be reported; only a value that
  // was read and has no name counts.
  if (!record.at("dimension_type").is_null() && record.at("dimension_type_name") == "unknown")
    out.push_back(
        finding("unsupported_enum", "info", "exact", "DimensionType is not recognized by the v21 mapping.", record));
  // Takes a part and the name of one of its enumerations. A null part is skipped, as is a null
  // field, so an unreadable member is not also reported as an unknown value. The finding carries
  // the raw number, since its name is only "unknown".
  auto unsupported = [&](const Json& source, const char* field, const std::string& message) {
    if (!source.is_object() || source.at(field).is_null()) return;
    if (source.at(std::string(field) + "_name") != "unknown") return;
    auto f = finding("unsupported_enum", "info", "exact", message, record);
    f["field"] = field;
    f["raw_value"] = source.at(field);
    out.push_back(f);
  };
  for (const char* field : {"arrow_position", "arrow_type1", "arrow_type2", "shelf_direction", "text_base",
                            "text_on_line", "text_position", "text_type"})
    unsupported(record.at("dimension_params"), field, std::string(field) + " is not recognized by the v21 mapping.");
  for (const char* field : {"deviation_type", "accuracy", "brackets", "text_align", "text_format"})
    unsupported(text, field, std::string("IDimensionText.") + field + " is not recognized by the v21 mapping.");
  // Covers whole interfaces that failed. An entry counts as no error when it is null or empty,
  // because `base_objects` holds an array of errors that is empty when all went well.
  for (const auto& [name, error] : record.at("interface_errors").items()) {
    if (error.is_null() || error.empty()) continue;
    auto f = finding("partial_v21_interface", "info", "exact", name + " is partially unavailable for this dimension.",
                     record);
    f["interface"] = name;
    f["error"] = error;
    out.push_back(f);
  }
  // Covers single members that failed inside an interface that could be read. If the cast itself
  // failed, the part is null and skipped here, as the loop above has already reported it.
  for (const auto& [name, key] :
       std::vector<std::pair<const char*, const char*>>{{"IDimensionText", "dimension_text"},
                                                        {"IDimension2D", "dimension_2d"},
                                                        {"IDimensionParams", "dimension_params"}}) {
    const auto& part = record.at(key);
    if (!part.is_object() || part.at("field_errors").empty()) continue;
    auto f = finding("partial_v21_interface", "info", "exact",
                     std::string("Some ") + name + " members could not be read.", record);
    f["interface"] = name;
    f["field_errors"] = part.at("field_errors");
    out.push_back(f);
  }
  return out;
}

// The digest of the record's stable members, hashed in place: the largest parts of a dimension are not copied for it.
std::string dimension_revision(const Json& record) {
  // Ten members enter the digest. Those derived from them, such as `displayed_text`,
  // `sheet_geometry` and `diagnostics`, stay out, so a change in a check or its wording does not
  // change the revision. The parts bring their `field_errors` along, so a member that becomes
  // unreadable does change it. `reference` has to come from object_base, since to_json does not
  // add it.
  const auto digest = canonical_object_hash({{"locator", record.at("locator")},
                                             {"reference", record.at("reference")},
                                             {"dimension_kind", record.at("dimension_kind")},
                                             {"dimension_type", record.at("dimension_type")},
                                             {"geometry", record.at("geometry")},
                                             {"dimension_text", record.at("dimension_text")},
                                             {"dimension_2d", record.at("dimension_2d")},
                                             {"dimension_params", record.at("dimension_params")},
                                             {"base_object_references", record.at("base_object_references")},
                                             {"variable", record.at("variable")}});
  return "ddr_" + digest.substr(0, 24);
}

}  // namespace

namespace {

// "view:{n}/dimension:{kind}:{ref}", n the view's number (else its index), ref the Reference (else "unknown").
std::string dimension_locator(const Json& view_number, std::int64_t view_index, const std::string& kind,
                              const Json& reference) {
  // dump() writes a number as bare digits, so view 2, kind "radial" and reference 145 give
  // "view:2/dimension:radial:145". Without a reference, several dimensions of one kind in a view
  // share the same locator ending in "unknown".
  std::string n = view_number.is_null() ? std::to_string(view_index) : view_number.dump();
  return "view:" + n + "/dimension:" + kind + ":" + (reference.is_null() ? std::string("unknown") : reference.dump());
}

// The kind's geometry members that answer, in their order, with the names of their enumerations.
Json read_geometry(const ::com::Dispatch& typed, const std::string& kind) {
  Json geometry = Json::object();
  for (const auto& member : geometry_fields().at(kind)) {
    // Picks the conversion by member name: the two flags are read as booleans, Orientation as an
    // integer, and all others as floating-point numbers. A new member in geometry_fields that is
    // not a number with decimals must be named here.
    Json value = member == "Direction" || member == "TextPointer" ? safe_bool(typed, member)
                 : member == "Orientation"                        ? safe_int(typed, member)
                                                                  : safe_float(typed, member);
    // A null value adds no key. semantic_points depends on this: it tests for the presence of both
    // coordinates and may then use them without a null check.
    if (!value.is_null()) geometry[snake(member)] = value;
  }
  if (kind == "line" && geometry.contains("orientation"))
    geometry["orientation_name"] = enum_name(geometry["orientation"], orientation_names);
  if (kind == "arc" || kind == "angle")
    geometry["direction_name"] = geometry.value("direction", Json()) == Json(true) ? "clockwise" : "counterclockwise";
  // Read apart from the table because it is an integer enumeration with its own name key. Like the
  // table's members, it is left out when it cannot be read.
  if (kind == "break_radial") {
    Json on_line = safe_int(typed, "TextOnLine");
    if (!on_line.is_null()) {
      geometry["text_on_line"] = on_line;
      geometry["text_on_line_name"] = enum_name(on_line, text_position_names);
    }
  }
  return geometry;
}

// The kind's points taken from its geometry.
Json semantic_points(const Json& geometry, const std::string& kind) {
  Json semantic = Json::array();
  for (const auto& [xk, yk, role] : semantic_point_fields(kind)) {
    // A point needs both coordinates; with only one the whole row is dropped. The order of the
    // remaining points follows the table, and point_signature uses it to number them.
    if (!geometry.contains(xk) || !geometry.contains(yk)) continue;
    Json p = object_with_room(9);
    p["kind"] = role;
    p["x"] = geometry.at(xk);
    p["y"] = geometry.at(yk);
    // Names the two geometry keys behind the point, for example
    // "subtype_geometry.shelf_x_shelf_y".
    p["source"] = std::string("subtype_geometry.") + xk + "_" + yk;
    p["raw_field_semantics"] = "exact";
    p["dimension_point_enum"] = nullptr;
    p["dimension_point_enum_name"] = nullptr;
    p["enum_mapping_status"] = "not_documented";
    p["check_kind"] = "exact";
    semantic.push_back(p);
  }
  return semantic;
}

// The API5 shelf points of a dimension, in sheet coordinates.
struct ShelfPoint {
  // The index passed to ksGetShelfPoint, 0 to 2.
  std::int64_t index = 0;
  double x = 0.0;
  double y = 0.0;

  Json to_json() const {
    Json p = object_with_room(8);
    p["index"] = index;
    p["x"] = x;
    p["y"] = y;
    p["source"] = "api5_ksGetShelfPoint";
    p["coordinate_system"] = "sheet_allparam";
    p["dimension_point_enum"] = nullptr;
    p["dimension_point_enum_name"] = nullptr;
    p["enum_mapping_status"] = "not_documented";
    return p;
  }
};

struct ShelfPoints {
  // Turns false only on a failure. True with an empty `points` means that the calls worked and the
  // dimension answered with no shelf point.
  bool available = true;
  std::vector<ShelfPoint> points;
  Json error = nullptr;  // exception record (with the point index when a point failed)

  Json to_json() const {
    Json out = object_with_room(5);
    out["available"] = available;
    Json list = Json::array();
    for (const auto& p : points) list.push_back(p.to_json());
    out["points"] = list;
    out["source"] = "api5_ksGetShelfPoint";
    out["coordinate_system"] = "sheet_allparam";
    out["error"] = error;
    return out;
  }
};

// ksGetShelfPoint(reference, 0..2) until one answers not ok; the first failure ends the list.
ShelfPoints read_shelf_points(const TextRecordReader& reader, const Json& reference) {
  ShelfPoints out;
  // Without an integer reference there is nothing to pass to API5, so the document is not fetched
  // and the record carries its own "missing_reference" error.
  if (!reference.is_number_integer()) {
    out.available = false;
    out.error = error_payload("missing_reference", "Dimension Reference is unavailable.");
    return out;
  }
  try {
    auto document = reader.api5_document();
    for (int index = 0; index < 3; ++index) {
      try {
        auto answer = document.call(
            "ksGetShelfPoint", {::com::Variant::i4(static_cast<std::int32_t>(reference.get<std::int64_t>())),
                                ::com::Variant::i4(index), ::com::Variant(), ::com::Variant(), ::com::Variant::i4(-2)});
        auto decoded = out_xy(answer);
        if (!decoded) throw RuntimeError("ksGetShelfPoint answered no (ok, x, y) reply");
        // A refusal is the normal end of the list and leaves `available` true: if index 0 answers
        // ok and index 1 does not, the result is one point and no error.
        if (!decoded->ok) break;
        out.points.push_back({index, decoded->x, decoded->y});
      } catch (const std::exception& e) {
        // Points read before the failure stay in the list although `available` turns false, and
        // dimension_sheet_geometry still shows them. The index is added after error_payload builds
        // the object, to tell which call failed.
        out.error = error_payload(e);
        out.error["index"] = index;
        out.available = false;
        break;
      }
    }
  } catch (const std::exception& e) {
    // Catches what the inner handler cannot, chiefly a failure to obtain the API5 document, so the
    // error has no point index.
    out.error = error_payload(e);
    out.available = false;
  }
  return out;
}

// The three sub-interfaces of a dimension, each a record or the error of its cast or read.
struct DimensionParts {
  // For each pair exactly one side is meant to be set: a null error goes with a record, a null
  // record with an error. dimension_compatibility depends on this when it looks into `d2` after
  // testing only `d2_error`.
  Json text, text_error, d2, d2_error, params, params_error;
};

DimensionParts read_dimension_parts(const TextRecordReader& reader, const ::com::Dispatch& raw) {
  DimensionParts out;
  // Casts the untyped object to one interface and builds its record. Each call has its own try, so
  // a dimension lacking IDimension2D still delivers its text and parameters.
  auto part = [&](const char* interface_name, auto build, Json& record, Json& error) {
    try {
      record = build(cast_api7(raw, interface_name));
      error = nullptr;
    } catch (const std::exception& e) {
      record = nullptr;
      error = error_payload(e);
    }
  };
  part(
      "IDimensionText", [&](const ::com::Dispatch& t) { return dimension_text_record(reader, t); }, out.text,
      out.text_error);
  part(
      "IDimension2D", [](const ::com::Dispatch& t) { return dimension_2d_record(t); }, out.d2, out.d2_error);
  part(
      "IDimensionParams", [](const ::com::Dispatch& t) { return dimension_params_record(t); }, out.params,
      out.params_error);
  return out;
}

// The displayed text of a text record (null without one).
Json displayed_text(const Json& text) {
  // Null here is the sign that IDimensionText could not be read; the other parts of the record are
  // still filled.
  if (!text.is_object()) return nullptr;
  // Each segment's plain text, taken once: the concatenation and the segments both show them.
  static constexpr std::string_view SEGMENTS[] = {"prefix", "nominal_text",   "unit",
                                                  "suffix", "high_deviation", "low_deviation"};
  std::string plain[6];
  // The order of SEGMENTS is fixed by the index-based concatenation below: 0 to 3 are prefix,
  // nominal text, unit and suffix, while 4 and 5 are the deviations.
  for (std::size_t i = 0; i < 6; ++i) plain[i] = plain_of(text.at(SEGMENTS[i]));
  Json displayed = object_with_room(7);
  // Joins the first four segments without separators: "M", "20", "" and "-6g" give "M20-6g". The
  // deviations are left out because they are placed above and below the line. This must come
  // before the loop that moves the strings into `segments`.
  put(displayed, "plain_value", plain[0] + plain[1] + plain[2] + plain[3]);
  put(displayed, "nominal_plain_value", plain[1]);
  Json segments = object_with_room(6);
  for (std::size_t i = 0; i < 6; ++i) put(segments, SEGMENTS[i], std::move(plain[i]));
  put(displayed, "segments", std::move(segments));
  put(displayed, "text_under", text.at("text_under"));
  put(displayed, "source", "IDimensionText structured fields");
  put(displayed, "full_layout_exact", false);
  put(displayed, "note",
      "Segments are exact readback; concatenation does not encode the graphical placement of "
      "deviations or tolerance.");
  return displayed;
}

// Deviations and tolerance copied from a text record (null without one).
Json deviation_tolerance_presentation(const Json& text) {
  // Gives null for a text part that could not be read, the same convention as displayed_text.
  if (!text.is_object()) return nullptr;
  static constexpr std::pair<std::string_view, std::string_view> MEMBERS[] = {
      {"deviation_on", "deviation_on"}, {"deviation_type", "deviation_type"},   {"high_text", "high_deviation"},
      {"low_text", "low_deviation"},    {"high_value", "high_deviation_value"}, {"low_value", "low_deviation_value"},
      {"tolerance_on", "tolerance_on"}, {"has_tolerance", "has_tolerance"},     {"tolerance", "tolerance"}};
  Json presentation = object_with_room(9);
  // Only copies and renames members, for example `high_deviation` to `high_text`, to keep the text
  // line apart from the numeric `high_value`. at() throws if dimension_text_record stops writing
  // one of them.
  for (const auto& [key, member] : MEMBERS) put(presentation, key, text.at(member));
  return presentation;
}

Json dimension_compatibility(const std::string& kind, const Json& type, const DimensionParts& parts,
                             const Json& base_objects, const Json& variable, const Json& shelf) {
  Json compatibility = object_with_room(9);
  compatibility["type_interface"] = "confirmed_type_library_v21";
  // The error is tested first because `d2` is null when it is set, and at() on null would throw.
  // Only this interface distinguishes single failed members from a full read.
  compatibility["IDimension2D"] = !parts.d2_error.is_null()              ? "qi_or_read_error"
                                  : !parts.d2.at("field_errors").empty() ? "partial_member_errors_v21"
                                                                         : "live_or_runtime_readable";
  compatibility["IDimensionText"] = parts.text_error.is_null() ? "live_or_runtime_readable" : "qi_or_read_error";
  compatibility["IDimensionParams"] = parts.params_error.is_null() ? "live_or_runtime_readable" : "qi_or_read_error";
  compatibility["base_objects"] =
      base_objects.at("api_available").get<bool>() ? "confirmed_type_library_v21" : "unsupported_v21";
  compatibility["variable"] = variable.at("available").get<bool>() ? "readable" : "not_found_or_read_error";
  // Lists by kind the properties that the dimension's interface lacks or whose meaning is not
  // confirmed. The first three rows match the kinds for which dimension_payload does not ask for
  // DimensionType, and the fourth matches the kinds without getters in base_object_members.
  Json absent = Json::array();
  if (kind == "line") absent.push_back("ILineDimension.DimensionType");
  if (kind == "break_line") absent.push_back("IBreakLineDimension.DimensionType");
  if (kind == "break_radial") absent.push_back("IBreakRadialDimension.DimensionType");
  if (kind == "line" || kind == "height") absent.push_back(kind + ".BaseObject");
  if (kind == "diametral" && !type.is_null())
    absent.push_back("IDiametralDimension.DimensionType polarity documentation");
  compatibility["absent_or_unverified_v21_properties"] = absent;
  compatibility["api5_fallback_used"] = shelf.at("available");
  compatibility["api5_shelf_points"] = shelf.at("available").get<bool>() ? "readable" : "not_available_or_read_error";
  return compatibility;
}

}  // namespace

// Gathers the known points of a dimension in sheet coordinates, each beside the point it came from
// under a key naming its kind. inspect_dimensions_core compares the result with the sheet work
// area.
Json ContentReader::dimension_sheet_geometry(const ::com::Dispatch& view, const Json& d2, const Json& semantic,
                                             const Json& shelf) {
  // 2D points (else semantic points), shelf points as they are, the text position.
  Json sheet = object_with_room(5);
  ::com::Dispatch view1;
  // Without IView1 nothing can be transformed, so a shorter record without `source` is returned.
  // It has the `available`, `points` and `text_position` keys the later checks look up.
  try {
    view1 = cast_api7(view, "IView1");
  } catch (const std::exception& e) {
    sheet["available"] = false;
    sheet["points"] = Json::array();
    sheet["text_position"] = nullptr;
    sheet["error"] = error_payload(e);
    return sheet;
  }
  Json points = Json::array(), text_position = nullptr, error = nullptr;
  try {
    auto to_sheet = [&](const Json& p) {
      auto [x, y] = transform_point(view1, "TransformPointToSheet", p.at("x").get<double>(), p.at("y").get<double>());
      return xy(x, y);
    };
    // The 2D points are preferred and the semantic points used only when there are none. The
    // choice is for the whole list, so the two sorts are not mixed.
    bool has_2d = d2.is_object() && !d2.at("dimension_points").empty();
    if (has_2d) {
      for (const auto& p : d2.at("dimension_points")) {
        Json entry = Json::object();
        entry["dimension_point"] = p;
        entry["sheet"] = to_sheet(p);
        points.push_back(entry);
      }
    } else {
      for (const auto& p : semantic) {
        Json entry = Json::object();
        entry["semantic_point"] = p;
        entry["sheet"] = to_sheet(p);
        points.push_back(entry);
      }
    }
    // API5 delivered these in sheet coordinates already; passing them through the view's
    // transformation would move them a second time.
    for (const auto& p : shelf.at("points")) {
      Json entry = Json::object();
      entry["api5_shelf_point"] = p;
      entry["sheet"] = xy(p.at("x"), p.at("y"));
      points.push_back(entry);
    }
    // A position answered with ok false carries no usable coordinates, so `text_position` stays
    // null instead of showing its transformed x and y.
    if (d2.is_object() && d2.at("text_position").is_object() && d2.at("text_position").at("ok") == Json(true))
      text_position = to_sheet(d2.at("text_position"));
  } catch (const std::exception& e) {
    // The first failing transformation ends the gathering. The points placed until then are kept,
    // but `available` becomes false, and the outside-sheet check skips the dimension.
    error = error_payload(e);
  }
  sheet["available"] = error.is_null();
  sheet["source"] = "IView1.TransformPointToSheet";
  sheet["points"] = points;
  sheet["text_position"] = text_position;
  sheet["error"] = error;
  return sheet;
}

// Builds the complete record of one dimension. `typed` is the kind's own interface and serves the
// geometry, type and base objects; `raw` is the object as listed and is cast to the shared
// interfaces and offered to the variable lookup. With `checks` the findings and the revision are
// added.
Json ContentReader::dimension_payload(const ::com::Dispatch& raw, const ::com::Dispatch& typed, const std::string& kind,
                                      std::int64_t view_index, const ::com::Dispatch& view, bool checks) {
  // Read, in the order KOMPAS is asked.
  auto reader = text_reader();
  Json reference = safe_int(typed, "Reference");
  std::string locator = dimension_locator(safe_int(view, "Number"), view_index, kind, reference);
  Json geometry = read_geometry(typed, kind);
  Json semantic = semantic_points(geometry, kind);
  Json shelf = read_shelf_points(reader, reference).to_json();
  auto parts = read_dimension_parts(reader, raw);
  Json base_objects = dimension_base_objects(typed, kind);
  Json variable = variable_record(view, raw, reference);
  // These kinds get a null type without a call. The unsupported_enum check passes over a null
  // type, so they raise no finding for it.
  bool typeless = kind == "line" || kind == "break_line" || kind == "break_radial";
  Json type = typeless ? Json() : safe_int(typed, "DimensionType");

  // The record: what it is built of moves in; the parts still read below are read from it.
  DimensionRecord record;
  // Room for the record's 27 members (to_json) and the sheet's two.
  record.base = object_base(typed, view_index, view, 29);
  record.locator = std::move(locator);
  record.owner_view = owner_view_record(view, view_index);
  record.kind = kind;
  // Must come before the next line, which moves `type` away.
  record.type_name = enum_name(type, dimension_type_names(kind));
  record.type = std::move(type);
  record.geometry = std::move(geometry);
  record.semantic_points = std::move(semantic);
  record.base_object_references = Json::array();
  // Objects without a Reference are left out, so the list holds only integers; sorted_references
  // reads them with get<int64_t>() and would throw on null.
  for (const auto& item : base_objects["items"])
    if (!item.at("reference").is_null()) record.base_object_references.push_back(item.at("reference"));
  record.associativity_state = associativity(base_objects);
  // Copied here because `parts.text` is still needed by the two calls that follow and is moved
  // into the record only further down.
  record.measured_or_nominal_value = parts.text.is_object() ? parts.text["nominal_value"] : Json();
  record.displayed_text = displayed_text(parts.text);
  record.deviation_tolerance_presentation = deviation_tolerance_presentation(parts.text);
  record.interface_errors = Json::object();
  record.interface_errors["type_interface"] = nullptr;
  record.interface_errors["IDimension2D"] = parts.d2_error;
  record.interface_errors["IDimensionText"] = parts.text_error;
  record.interface_errors["IDimensionParams"] = parts.params_error;
  record.interface_errors["base_objects"] = base_objects["errors"];
  record.interface_errors["IView.Variable"] = variable["error"];
  // This call and the next one read `parts`, `base_objects`, `variable` and `shelf` whole, so they
  // have to stay above the moves that follow.
  record.compatibility = dimension_compatibility(kind, record.type, parts, base_objects, variable, shelf);
  record.sheet_geometry = dimension_sheet_geometry(view, parts.d2, record.semantic_points, shelf);
  record.api5_shelf_points = std::move(shelf);
  record.text = std::move(parts.text);
  record.text_error = std::move(parts.text_error);
  record.d2 = std::move(parts.d2);
  record.d2_error = std::move(parts.d2_error);
  record.params = std::move(parts.params);
  record.params_error = std::move(parts.params_error);
  record.base_objects = std::move(base_objects);
  record.variable = std::move(variable);

  // Checks: the findings read the record as built so far, the revision also its findings. Both are the
  // record's last keys, so they are added to its one JSON form in place of building it three times.
  Json out = std::move(record).to_json();
  // A record without checks has neither a `diagnostics` nor a `revision` key, so callers that ask
  // for it this way must not look them up.
  if (!checks) return out;
  out["diagnostics"] = dimension_findings(out);
  out["revision"] = dimension_revision(out);
  return out;
}

// Copies the record and lets the overload for temporaries empty the copy, so the list of keys and
// their order is kept in one place.
Json DimensionRecord::to_json() const& { return DimensionRecord(*this).to_json(); }

// Moves each member into the result, so the record must not be used afterwards. The order of the
// calls is the order in which the keys are added after those of `base`.
Json DimensionRecord::to_json() && {
  Json out = std::move(base);
  add_room(out, 29);
  put(out, "locator", std::move(locator));
  put(out, "owner_view", std::move(owner_view));
  put(out, "dimension_kind", std::move(kind));
  put(out, "dimension_type", std::move(type));
  put(out, "dimension_type_name", std::move(type_name));
  put(out, "geometry", std::move(geometry));
  put(out, "semantic_points", std::move(semantic_points));
  put(out, "api5_shelf_points", std::move(api5_shelf_points));
  put(out, "dimension_text", std::move(text));
  put(out, "dimension_text_error", std::move(text_error));
  put(out, "dimension_2d", std::move(d2));
  put(out, "dimension_2d_error", std::move(d2_error));
  put(out, "dimension_params", std::move(params));
  put(out, "dimension_params_error", std::move(params_error));
  put(out, "base_objects", std::move(base_objects));
  put(out, "base_object_references", std::move(base_object_references));
  put(out, "associativity_state", std::move(associativity_state));
  // The same variable goes out under two keys: it is copied here and moved at
  // `expression_or_variable`. Swapping the two calls' forms would leave the second key with an
  // emptied value.
  put(out, "variable", variable);
  put(out, "measured_or_nominal_value", std::move(measured_or_nominal_value));
  put(out, "displayed_text", std::move(displayed_text));
  put(out, "expression_or_variable", std::move(variable));
  put(out, "deviation_tolerance_presentation", std::move(deviation_tolerance_presentation));
  put(out, "interface_errors", std::move(interface_errors));
  put(out, "compatibility", std::move(compatibility));
  put(out, "sheet_geometry", std::move(sheet_geometry));
  // Both are optional and absent unless set. dimension_payload leaves them unset and adds the keys
  // to the finished JSON, because its findings are computed from that JSON.
  if (diagnostics) out["diagnostics"] = std::move(*diagnostics);
  if (revision) out["revision"] = std::move(*revision);
  return out;
}

// ---- the listing --------------------------------------------------------------------

Json DrawingContentService::inspect_dimensions(std::string_view document_scope, const Json& max_objects) {
  // The scope check comes before the limit is looked at and before any drawing work is started.
  require_active_readonly(document_scope, "inspect_drawing_dimensions");
  auto limit = bounded(max_objects, "maxObjects", MAX_OBJECTS);
  return invoke_scope("inspect_drawing_dimensions", document_scope,
                      [this, limit](const ::com::Dispatch& d) { return inspect_dimensions_core(d, limit); });
}

namespace {

using Signature = std::vector<std::tuple<std::string, std::int64_t, double, double>>;

// Rounds to nine decimals so that noise from the drawing system does not make equal points differ:
// 10.0000000001 and 10.0 both give 10.0.
double round9(double v) { return std::round(v * 1e9) / 1e9; }

// Makes a comparable list of a dimension's points. 2D points are preferred and rounded; otherwise
// the semantic points are taken as they are, with their role and running number. The list is empty
// when there are neither, and inspect_dimensions_core does not treat empty lists as a match.
Signature point_signature(const Json& record) {
  Signature out;
  const auto& d2 = record.at("dimension_2d");
  if (d2.is_object() && !d2.at("dimension_points").empty()) {
    for (const auto& p : d2.at("dimension_points"))
      out.emplace_back(p.at("point_type").dump(), p.at("point_index").get<std::int64_t>(),
                       round9(p.at("x").get<double>()), round9(p.at("y").get<double>()));
  } else {
    std::int64_t i = 0;
    for (const auto& p : record.at("semantic_points"))
      out.emplace_back(p.at("kind").get<std::string>(), i++, p.at("x").get<double>(), p.at("y").get<double>());
  }
  // Sorting makes the comparison independent of the order in which the points were read.
  std::sort(out.begin(), out.end());
  return out;
}

// Sorted so that two dimensions naming the same base objects in opposite order still compare
// equal. A reference that occurs twice stays twice.
std::vector<std::int64_t> sorted_references(const Json& record) {
  std::vector<std::int64_t> out;
  for (const auto& r : record.at("base_object_references")) out.push_back(r.get<std::int64_t>());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Walks views, then dimension collections, then elements, and hands each dimension with its record
// to the visitor. There is no limit and no error list: an exception from a view, an element or the
// visitor ends the whole walk.
void DrawingContentService::for_each_dimension_core(const ::com::Dispatch& document, const DimensionVisitor& visit) {
  ContentReader reader(session_);
  auto views = reader.drawing_views(document, false);
  for (std::size_t index = 0; index < views.size(); ++index) {
    auto container = cast_api7(views[index], "ISymbols2DContainer");
    for (const auto& kind : DIMENSION_COLLECTIONS) {
      for (const auto& element : collection_items(container.get(kind.collection), kind.accessor)) {
        auto raw = object_of(element);
        auto typed = cast_or_keep(raw, kind.interface_name);
        visit(raw, typed,
              reader.dimension_payload(raw, typed, kind.kind, static_cast<std::int64_t>(index), views[index]));
      }
    }
  }
}

// Reads the dimensions up to the limit, gives them their sheet numbers and, when a full answer is
// needed, adds the checks that compare dimensions or use the sheet. With other needs the records
// come without findings and revision, and the function returns early.
Json DrawingContentService::inspect_dimensions_core(const ::com::Dispatch& document, std::int64_t max_objects,
                                                    RecordNeeds needs) {
  const bool checks = needs == RecordNeeds::answer;
  ContentReader reader(session_);
  auto views = reader.drawing_views(document, false);
  Json records = Json::array(), view_errors = Json::array();
  // One past the limit, which result() drops, tells a cut list from a full one.
  auto more = [&] { return static_cast<std::int64_t>(records.size()) <= max_objects; };
  ContentReader::walk_symbol_containers(
      views, view_errors, more, [&](std::int64_t index, const auto& view, const auto& container) {
        for (const auto& kind : DIMENSION_COLLECTIONS) {
          // Bounds the reading of a collection to what can still be used, including the one record
          // past the limit. With a limit of 100 and 98 records read, 3 more may be fetched.
          const auto reads_left = max_objects + 1 - static_cast<std::int64_t>(records.size());
          for (const auto& element : collection_items(container.get(kind.collection), kind.accessor, reads_left)) {
            // Stops a collection as soon as the extra record is stored. With a limit of 2 the
            // sizes 0, 1 and 2 let another record in, and 3 does not.
            if (!more()) break;
            auto raw = object_of(element);
            records.push_back(
                reader.dimension_payload(raw, cast_or_keep(raw, kind.interface_name), kind.kind, index, view, checks));
          }
        }
      });
  Json out = ContentReader::result(ContentReader::document_payload(document), "dimensions", std::move(records),
                                   std::move(view_errors), max_objects);
  auto areas = reader.layout_sheet_working_areas(cast_api7(document, "IDrawingDocument"));
  // Done after result() has cut the list, so the extra record gets no sheet number and takes no
  // part in the checks below.
  ContentReader::assign_object_sheet_numbers(out["dimensions"], areas);
  if (!checks) {
    out["sheet_working_areas"] = std::move(areas);
    return out;
  }
  // Read in place: `out` takes no key until the findings are made.
  const Json& dimensions = out["dimensions"];

  Json diagnostics = Json::array();
  for (const auto& record : dimensions)
    for (const auto& f : record.at("diagnostics")) diagnostics.push_back(f);
  // Each record's references and points are sorted once, when a pair first needs them, not once per pair.
  const std::size_t count = dimensions.size();
  // Has its full size from the start and does not grow, so a reference returned by keys_of stays
  // valid while the entry for another index is filled. The pair loop holds two such references at
  // once.
  std::vector<std::optional<std::pair<std::vector<std::int64_t>, Signature>>> keys(count);
  auto keys_of = [&](std::size_t i) -> const std::pair<std::vector<std::int64_t>, Signature>& {
    if (!keys[i]) keys[i].emplace(sorted_references(dimensions[i]), point_signature(dimensions[i]));
    return *keys[i];
  };
  // Each pair is visited once, and the finding is attached to the earlier dimension with the later
  // one in `other_locator`. Three identical dimensions give three findings, for pairs (0,1), (0,2)
  // and (1,2).
  for (std::size_t i = 0; i < count; ++i) {
    const auto& a = dimensions[i];
    for (std::size_t j = i + 1; j < count; ++j) {
      const auto& b = dimensions[j];
      // The cheap comparisons come first: keys are built only for dimensions that share their view
      // and kind with another one.
      if (a.at("view_number") != b.at("view_number")) continue;
      if (a.at("dimension_kind") != b.at("dimension_kind")) continue;
      const auto& [ra, sa] = keys_of(i);
      const auto& [rb, sb] = keys_of(j);
      // Empty lists must not match, or all line dimensions of a view, which have no base objects,
      // would be duplicates of each other. Either match alone is enough for the finding, and both
      // results are stored in it to show which one applied.
      bool same_bases = !ra.empty() && ra == rb;
      bool same_points = !sa.empty() && sa == sb;
      if (!same_bases && !same_points) continue;
      auto f = finding("duplicate_dimension", "review", "heuristic",
                       "Two dimensions use the same base objects or dimension points.", a);
      f["other_locator"] = b.at("locator");
      f["other_reference"] = b.at("reference");
      f["matching_base_objects"] = same_bases;
      f["matching_points"] = same_points;
      diagnostics.push_back(std::move(f));
    }
  }
  Json bounds = single_work_area(areas);
  // The check needs one unambiguous work area; with a null result it is skipped for the whole
  // drawing.
  if (!bounds.is_null()) {
    for (const auto& record : dimensions) {
      const auto& sheet = record.at("sheet_geometry");
      // Dimensions whose points could not all be transformed are left out, as a partial list could
      // not be judged reliably.
      if (!sheet.at("available").get<bool>()) continue;
      std::vector<Json> candidates;
      for (const auto& p : sheet.at("points")) candidates.push_back(p.at("sheet"));
      if (sheet.at("text_position").is_object()) candidates.push_back(sheet.at("text_position"));
      Json outside = Json::array();
      for (const auto& p : candidates) {
        // A coordinate without a number is neither inside nor outside; skipping it also keeps
        // get<double>() from throwing.
        if (!p.at("x").is_number() || !p.at("y").is_number()) continue;
        if (!Rect::of(bounds).contains(p.at("x").get<double>(), p.at("y").get<double>())) outside.push_back(p);
      }
      // One finding covers all outside points of a dimension, listed in `outside_points`, instead
      // of one finding for each point.
      if (outside.empty()) continue;
      auto f = finding("dimension_outside_sheet", "review", "heuristic",
                       "At least one exposed dimension/text point is outside the only sheet work area.", record);
      f["outside_points"] = std::move(outside);
      f["sheet_bounds"] = bounds;
      diagnostics.push_back(std::move(f));
    }
  }
  // The findings of the single records come first, then the duplicates, then the points outside
  // the sheet. Each record also keeps its own `diagnostics`, while the findings of the last two
  // checks appear only here.
  out["diagnostics"] = std::move(diagnostics);
  out["diagnostic_checks"] = dimension_check_catalog();
  out["sheet_working_areas"] = std::move(areas);
  Json fallback = Json::object();
  fallback["status"] = "confirmed_name_only";
  // Fixed values: this function does not call the named API5 member, and variables are looked up
  // through IView.Variable in variable_record.
  fallback["used"] = false;
  fallback["member"] = "ksDocument2D.ksGetDimensionVariableName";
  out["compatibility"] = compatibility_block(std::move(fallback));
  return out;
}

}  // namespace corvane::services
