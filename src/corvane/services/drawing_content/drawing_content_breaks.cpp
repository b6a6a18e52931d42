// DrawingContentService: the break inspection, the break parameters and
// transition lines of each view, the standalone broken and wave lines, the
// break dimensions, their relations and diagnostics; with the relation error
// record and the guarded member read that the view-relation graph shares.
#include <cmath>
#include <set>
#include <tuple>

#include "corvane/errors.hpp"
#include "corvane/services/drawing_content/internal.hpp"

namespace corvane::services {

using namespace drawing;
using Json = DrawingContentService::Json;

namespace drawing {

// Only the type and message that error_payload finds are copied; its other details are dropped.
// The member is null when a whole interface was refused rather than one property, as in the cast
// failures below.
Json relation_error(const std::string& interface_name, const Json& member, const std::exception& error,
                    const Json& view) {
  auto record = error_payload(error);
  Json out = object_with_room(5);
  out["interface"] = interface_name;
  out["member"] = member;
  out["type"] = record["type"];
  out["message"] = record["message"];
  out["view"] = view;
  return out;
}

// Three outcomes are kept apart. An empty value gives the fallback and leaves errors alone, a
// value that does not convert gives the fallback plus an error record, and a failed read does the
// same. A caller that gets null back must therefore look at errors to tell "not set" from "could
// not be read".
Json relation_read(const ::com::Dispatch& object, const std::string& member, Convert convert,
                   const std::string& interface_name, Json& errors, const Json& fallback) {
  try {
    auto value = variant_value(object.get(member));
    if (value.is_nothing()) return fallback;
    Json converted = convert(value);
    // Thrown inside the try on purpose: the handler below catches it, so a failed conversion is
    // recorded in the same form as a failed property read.
    if (converted.is_null()) throw RuntimeError("value of " + member + " does not convert");
    return converted;
  } catch (const std::exception& error) {
    errors.push_back(relation_error(interface_name, member, error));
    return fallback;
  }
}

Json relation_text(const ::com::Variant& value) { return variant_value(value).to_string(); }

}  // namespace drawing

namespace {

// This table is also the set of known line types: view_break_findings reports
// unknown_break_line_type for a value that has no entry here, so adding an entry also silences
// that finding.
const NameTable kBreakLineTypeNames{{0, "not_displayed"}, {1, "straight"}, {2, "broken"}, {3, "wave"}};
const NameTable kDimensionTextPositionNames{{0, "parallel_on_line"}, {1, "parallel_in_cut"}, {2, "horizontal_in_cut"}};
// Measured in view coordinates and compared inclusively by points_close. The same constant is
// written into the evidence of each proximity relation, so a change shows in the output as well as
// in the matching.
constexpr double kBreakTolerance = 1.0;

// Built once on the first call and shared afterwards. Styles -1 to 11 are listed by hand and 12 to
// 25 are generated, which gives "iso_02" for 12, "iso_10" for 20 and "iso_15" for 25.
const NameTable& break_line_style_names() {
  static const NameTable names = [] {
    NameTable t{{-1, "hidden"},       {0, "unvisible"},        {1, "normal"},         {2, "thin"},  {3, "axial"},
                {4, "dashed"},        {5, "broken_line"},      {6, "construction"},   {7, "thick"}, {8, "dash_2_dots"},
                {9, "dashed_normal"}, {10, "normal_dash_dot"}, {11, "thin_for_hatch"}};
    for (int value = 12; value <= 25; ++value) {
      std::string digits = std::to_string(value - 10);
      // Pads to two digits: 12 gives "2" and so one zero in front, 20 gives "10" and none. The
      // subtraction is unsigned, so the loop must not reach a value whose difference from 10 has
      // three digits.
      t[value] = "iso_" + std::string(2 - digits.size(), '0') + digits;
    }
    return t;
  }();
  return names;
}

// An unread style stays null, while a style that was read but is not in the table becomes
// "custom_or_unknown". line_findings relies on that exact string to raise unknown_line_style.
Json style_name(const Json& style) {
  if (style.is_null()) return nullptr;
  if (style.is_number_integer() && break_line_style_names().contains(style.get<std::int64_t>()))
    return break_line_style_names().at(style.get<std::int64_t>());
  return "custom_or_unknown";
}

// One row drives walk_collection and the payload builder: collection is the container property,
// accessor the method that takes an index, interface_name the cast target. expected_type is only
// reported beside the type that was read; no code here compares the two.
struct StandaloneKind {
  const char* kind;
  const char* collection;
  const char* accessor;
  const char* interface_name;
  std::int64_t expected_type;
};
// The order matters when the budget runs short: broken lines are walked first and use it up before
// wave lines are reached.
constexpr StandaloneKind kStandaloneCollections[] = {
    {"broken_line", "BrokenLines", "BrokenLine", "IBrokenLine", 57},
    {"wave_line", "WaveLines", "WaveLine", "IWaveLine", 55},
};
// Has the same member names as StandaloneKind because walk_collection is a template that reads
// them from either. The geometry members are read as floating-point numbers and stored under their
// snake form.
struct BreakDimensionKind {
  const char* kind;
  const char* collection;
  const char* accessor;
  const char* interface_name;
  std::int64_t expected_type;
  std::vector<const char*> geometry;
};
// A function-local static, since the vectors in the rows keep the table from being constexpr like
// the standalone one. break_points later looks up x1, y1, x2, y2 and the break_x1 to break_y2
// keys, so dropping one of those members here also removes proximity relations.
const std::vector<BreakDimensionKind>& break_dimension_kinds() {
  static const std::vector<BreakDimensionKind> kinds{
      {"break_line",
       "BreakLineDimensions",
       "BreakLineDimension",
       "IBreakLineDimension",
       38,
       {"ShelfX", "ShelfY", "X1", "Y1", "X2", "Y2", "X3", "Y3"}},
      {"break_radial",
       "BreakRadialDimensions",
       "BreakRadialDimension",
       "IBreakRadialDimension",
       15,
       {"Angle", "BreakAngle", "BreakLength", "BreakX1", "BreakY1", "BreakX2", "BreakY2", "Radius", "Xc", "Yc"}},
  };
  return kinds;
}

// The result is copied into each record as its view or owner_view. Its reference is what
// break_geometric_relations compares to decide that two records lie in the same view. The index is
// the position in the walked list of views, starting at 0.
Json view_context(const ::com::Dispatch& view, std::int64_t index) {
  Json out = object_with_room(6);
  out["index"] = index;
  out["number"] = safe_int(view, "Number");
  out["name"] = safe_str(view, "Name");
  out["reference"] = safe_int(view, "Reference");
  Json type = safe_int(view, "ViewType");
  out["view_type"] = type;
  out["view_type_name"] = enum_name(type, view_type_names());
  return out;
}

// Prefers the view number and falls back to the list position: number 3 gives "view:3", and an
// unread number at index 5 gives "view:5". The locators of breaks, lines and dimensions are all
// built on this prefix.
std::string break_view_locator(const Json& context) {
  return "view:" + (context.at("number").is_null() ? context.at("index").dump() : context.at("number").dump());
}

// Anything but an array becomes an empty vector, so getter_result rejects a bare scalar answer
// through its size check instead of needing a case of its own.
std::vector<::com::Variant> sequence_of(const ::com::Variant& raw) {
  auto value = variant_value(raw);
  return value.is_array() ? value.as_array() : std::vector<::com::Variant>{};
}

// The sequence a break getter answered, or RuntimeError "unexpected result ...".
std::vector<::com::Variant> getter_result(const ::com::Variant& raw, std::size_t at_least) {
  auto values = sequence_of(raw);
  // The size is a minimum, not an exact match. Longer answers pass, which is why the readers in
  // detailed_break_entry count their values from the end. The raw answer goes into the message so
  // that the error record shows what came back.
  if (values.size() < at_least) throw RuntimeError("unexpected result " + plain_value(raw).dump());
  return values;
}

// The starting state means "no result yet". read_break_getter then either sets ok and com_result
// or fills in error, so the three keys are present whatever happens.
Json getter_status() { return Json{{"ok", false}, {"com_result", nullptr}, {"error", nullptr}}; }

double number_at(const ::com::Variant& v) { return variant_value(v).to_r8(); }

// Calls one getter of a break and stores what `read` makes of its answer in
// `field`; the getter's status records its result or its failure.
template <typename Read>
void read_break_getter(const ::com::Dispatch& breaks, const char* getter, const ::com::Variant& index,
                       std::size_t values, Json& status, Json& field, Read&& read) {
  try {
    auto v = getter_result(breaks.call(getter, {index}), values);
    // Assigned before ok is set: if the reader throws on a value, the field keeps its null and the
    // status stays false with the error, never success without data.
    field = read(v, v.size());
    status[getter]["ok"] = true;
    // The first element is kept as the call's own result, apart from the values after it.
    // view_break_findings checks it for false even when ok is true.
    status[getter]["com_result"] = plain_value(v[0]);
  } catch (const std::exception& error) {
    status[getter]["error"] = error_payload(error);
  }
}

// The index passed in already includes the detected base, so it can be handed to the getters
// unchanged and also names the entry, as in "view:3/break:0". Each getter has its own status, so a
// failure of one leaves the data of the other in place.
Json detailed_break_entry(const ::com::Dispatch& breaks, std::int64_t index, const std::string& view_locator) {
  Json out = object_with_room(5);
  out["locator"] = view_locator + "/break:" + std::to_string(index);
  out["index"] = index;
  out["position"] = nullptr;
  out["parameters"] = nullptr;
  Json status = Json::object();
  status["GetBreakLinePosition"] = getter_status();
  status["GetBreakLineParams"] = getter_status();
  auto i = ::com::Variant::i4(static_cast<std::int32_t>(index));
  // Coordinates are the last four values. With the minimum of five, v[0] is the result and v[1] to
  // v[4] are x1, y1, x2, y2; with six they would be v[2] to v[5]. The minimum keeps n - 4 at 1 or
  // more, so the result is not taken for a coordinate.
  read_break_getter(breaks, "GetBreakLinePosition", i, 5, status, out["position"], [](const auto& v, std::size_t n) {
    Json position = Json::object();
    position["x1"] = number_at(v[n - 4]);
    position["y1"] = number_at(v[n - 3]);
    position["x2"] = number_at(v[n - 2]);
    position["y2"] = number_at(v[n - 1]);
    return position;
  });
  // Parameters are the last five values, hence a minimum of six: with exactly six, v[1] is the
  // angle, v[2] the clearance, v[3] the line type, v[4] the amplitude and v[5] the maximum
  // amplitude.
  read_break_getter(breaks, "GetBreakLineParams", i, 6, status, out["parameters"], [](const auto& v, std::size_t n) {
    Json params = object_with_room(6);
    params["angle"] = number_at(v[n - 5]);
    params["clearance"] = number_at(v[n - 4]);
    Json line_type = variant_value(v[n - 3]).to_i8();
    params["line_type"] = line_type;
    params["line_type_name"] = enum_name(line_type, kBreakLineTypeNames);
    params["amplitude"] = number_at(v[n - 2]);
    params["max_amplitude"] = number_at(v[n - 1]);
    return params;
  });
  out["getter_status"] = status;
  return out;
}

// The index base GetBreakLinePosition accepts: 0, then 1; null when neither answers.
Json detect_break_index_base(const ::com::Dispatch& breaks, Json& probe_errors) {
  // The first base that returns at least five values wins. For a collection that starts at 1, the
  // probe of 0 fails and leaves one record, then 1 answers; probe_errors can therefore be
  // non-empty although a base was found.
  for (std::int32_t start : {0, 1}) {
    try {
      getter_result(breaks.call("GetBreakLinePosition", {::com::Variant::i4(start)}), 5);
      return start;
    } catch (const std::exception& error) {
      probe_errors.push_back(
          relation_error("IBreakViewParam", "GetBreakLinePosition(" + std::to_string(start) + ")", error));
    }
  }
  return nullptr;
}

// Writes straight into the view record. The caller must have created field_errors as an array and
// set the transition_lines keys to null, because the refused-cast path returns without touching
// them.
void read_association(const ::com::Dispatch& view, const Json& context, Json& record) {
  Json association = object_with_room(6);
  ::com::Dispatch assoc;
  try {
    assoc = cast_api7(view, "IAssociationView");
  } catch (const std::exception& error) {
    // A view that refuses this interface is described only inside association_view. Nothing is
    // added to field_errors, so the refusal does not become an unavailable_v21_field finding.
    association["available"] = false;
    association["section"] = nullptr;
    association["local"] = nullptr;
    association["base_view_reference"] = nullptr;
    association["error"] = error_payload(error);
    record["association_view"] = association;
    return;
  }
  // This reference is held while other keys of the same record are written. Those keys already
  // exist, so no member is inserted in between; creating a new key here could move the members if
  // the object stores them contiguously.
  auto& errors = record["field_errors"];
  association["available"] = true;
  association["section"] = relation_read(assoc, "Section", to_bool_json, "IAssociationView", errors);
  association["local"] = relation_read(assoc, "Local", to_bool_json, "IAssociationView", errors);
  association["base_view_reference"] = nullptr;
  try {
    auto base = object_of(assoc.get("BaseView"));
    // A view without a base view keeps the null reference set above and records no error; only a
    // failing read reaches the handler.
    if (base) association["base_view_reference"] = safe_int(base, "Reference");
  } catch (const std::exception& error) {
    errors.push_back(relation_error("IAssociationView", "BaseView", error, context));
  }
  association["break_lines_source_members"] =
      Json{{"visibility", "IAssociationView.BreakLinesVisible"},
           {"style", "IAssociationView.BreakLinesStyle"},
           {"semantic_note",
            "v21 describes these as association transition lines; they are not IBreakViewParam break boundaries"}};
  // Stored on the view record itself, next to breaks_visible, and not inside association_view,
  // which only names the members these values come from.
  record["transition_lines_visible"] =
      relation_read(assoc, "BreakLinesVisible", to_bool_json, "IAssociationView", errors);
  Json style = relation_read(assoc, "BreakLinesStyle", to_int_json, "IAssociationView", errors);
  record["transition_lines_style"] = style;
  record["transition_lines_style_name"] = style_name(style);
  record["association_view"] = association;
}

// Entries past `max_entries` are not read: the walk reads one past its budget,
// which proves the record cut, and never the whole of a large BreaksCount.
Json detailed_view_break_payload(const ::com::Dispatch& view, const Json& context, std::int64_t max_entries) {
  const auto locator = break_view_locator(context);
  Json out = object_with_room(17);
  out["locator"] = locator;
  out["view"] = context;
  out["view_index"] = context.at("index");
  out["view_number"] = context.at("number");
  out["view_name"] = context.at("name");
  out["view_type"] = context.at("view_type");
  out["view_type_name"] = context.at("view_type_name");
  // Filled with null up front so that the early returns below still give a record with these keys,
  // which the diagnostics read with at() and would otherwise throw on.
  for (const char* key : {"breaks_visible", "transition_lines_visible", "transition_lines_style",
                          "transition_lines_style_name", "breaks_count", "break_index_base"})
    out[key] = nullptr;
  out["index_probe_errors"] = Json::array();
  out["breaks"] = Json::array();
  out["association_view"] = nullptr;
  out["field_errors"] = Json::array();
  out["truncated"] = false;
  out["available"] = false;
  // View type 0 returns before any cast, with available false and no field errors, so it gives
  // rise to no findings. An unread type is null, does not equal 0, and goes on to the normal
  // reads.
  if (context.at("view_type") == 0) {
    out["not_applicable_reason"] = "system_view";
    return out;
  }
  // Means that break data applies to this view, not that it was read: it stays true when the cast
  // below is refused, and the refusal is then found in field_errors.
  out["available"] = true;
  ::com::Dispatch breaks;
  try {
    breaks = cast_api7(view, "IBreakViewParam");
  } catch (const std::exception& error) {
    out["field_errors"].push_back(relation_error("IBreakViewParam", nullptr, error, context));
    // Leaves before read_association, so the transition-line fields and association_view stay null
    // as well.
    return out;
  }
  auto& errors = out["field_errors"];
  out["breaks_visible"] = relation_read(breaks, "BreaksVisible", to_bool_json, "IBreakViewParam", errors);
  Json count = relation_read(breaks, "BreaksCount", to_int_json, "IBreakViewParam", errors);
  out["breaks_count"] = count;
  // A null, zero or negative count skips the probe, so a view without breaks does not collect two
  // index errors.
  if (count.is_number_integer() && count.get<std::int64_t>() > 0) {
    Json base = detect_break_index_base(breaks, out["index_probe_errors"]);
    out["break_index_base"] = base;
    // With BreaksCount 500 and 10 objects left in the budget, max_entries is 11 and eleven entries
    // are read. inspect_breaks_core drops the eleventh and marks the record truncated. With
    // BreaksCount 4 all four are read and nothing is cut.
    const auto wanted = std::min(count.get<std::int64_t>(), max_entries);
    // With no usable base the list stays empty while breaks_count keeps its positive value.
    // view_break_findings then reports break_count_mismatch, for example declared 3 and returned
    // 0, and index_probe_errors holds the reasons.
    if (!base.is_null())
      for (std::int64_t i = 0; i < wanted; ++i)
        out["breaks"].push_back(detailed_break_entry(breaks, base.get<std::int64_t>() + i, locator));
  }
  read_association(view, context, out);
  return out;
}

// probe_errors is added only when the exception carries diagnostics, as the one thrown by
// indexed_collection_payload does; otherwise the key is left out.
Json collection_view_error(const char* stage, const Json& context, const ::com::Dispatch& view,
                           const std::exception& error) {
  auto out = staged_view_error(stage, ContentReader::view_error(context.at("index").get<std::int64_t>(), view, error));
  // The failures of both index bases travel with "collection_enumeration_failed".
  if (const auto* unreadable = dynamic_cast<const CorvaneError*>(&error); unreadable && unreadable->diagnostics())
    out["probe_errors"] = *unreadable->diagnostics();
  return out;
}

// A collection's items with the index base its accessor accepts.
struct IndexedItems {
  // When items is empty after a normal return, base is null, since no accessor call was made that
  // could prove one.
  std::vector<::com::Dispatch> items;
  Json base = nullptr;
  Json probe_errors = Json::array();
};

// At most `max_items` items are read (the walk's budget plus one), whatever Count names.
IndexedItems indexed_collection_payload(const ::com::Variant& raw, const std::string& collection,
                                        const std::string& accessor, std::int64_t max_items) {
  IndexedItems out;
  auto list = object_of(raw);
  // A missing collection object counts as an empty collection, not as an error. The same holds for
  // a Count of zero or less.
  if (!list) return out;
  // Read outside the try below, so a failing Count is not mistaken for a wrong index base; it goes
  // straight to walk_collection and becomes a view error.
  auto count = std::min(variant_value(list.get("Count")).to_i8(), max_items);
  if (count <= 0) return out;
  for (std::int32_t start : {0, 1}) {
    try {
      // Declared anew for each base. If reading from 0 fails part way, the items gathered so far
      // are discarded, and the second pass reads the whole range again from 1. For three items
      // that is 0, 1, 2 and then 1, 2, 3.
      std::vector<::com::Dispatch> items;
      for (std::int64_t i = 0; i < count; ++i)
        items.push_back(object_of(list.call(accessor, {::com::Variant::i4(static_cast<std::int32_t>(start + i))})));
      out.items = std::move(items);
      out.base = start;
      return out;
    } catch (const std::exception& error) {
      out.probe_errors.push_back(
          relation_error("I" + collection, accessor + "(" + std::to_string(start) + "..)", error));
    }
  }
  // Reached only after both bases failed. The two probe records travel as the exception's
  // diagnostics, and collection_view_error puts them into the view error.
  throw CorvaneError("collection_enumeration_failed", "Не удалось прочитать коллекцию " + accessor + " ни с 0, ни с 1.",
                     false, std::nullopt, out.probe_errors);
}

// Converts the two endpoints from view to sheet coordinates for the outside-sheet check in
// line_findings. If an endpoint coordinate is not a number it answers unavailable with a null
// error, as the failed read is already in the line's field_errors.
Json break_line_sheet_geometry(ContentReader& reader, const ::com::Dispatch& view, const Json& geometry) {
  Json out = Json::object();
  for (const char* key : {"x1", "y1", "x2", "y2"}) {
    if (!geometry.at(key).is_number()) return Json{{"available", false}, {"points", Json::array()}, {"error", nullptr}};
  }
  try {
    auto view1 = cast_api7(view, "IView1");
    Json points = Json::array();
    for (const auto& [x, y] : {std::pair{"x1", "y1"}, std::pair{"x2", "y2"}}) {
      auto p = reader.transform_point(view1, "TransformPointToSheet", geometry.at(x).get<double>(),
                                      geometry.at(y).get<double>());
      points.push_back(Json{{"x", p.first}, {"y", p.second}});
    }
    out["available"] = true;
    out["source"] = "IView1.TransformPointToSheet";
    out["points"] = std::move(points);
    out["error"] = nullptr;
  } catch (const std::exception& error) {
    // Replaces the whole object, so one point that fails to transform makes both unavailable and a
    // half-converted line is not reported.
    out = Json{{"available", false}, {"points", Json::array()}, {"error", error_payload(error)}};
  }
  return out;
}

// Pairs the property to read with the output key and the converter for its type, so that one loop
// can serve both kinds of line.
struct KindMember {
  const char* member;
  const char* key;
  Convert convert;
};

// field_errors arrives by value and may already hold a refused cast from walk_collection. The
// reads below append to it, and it is moved into the record after the last of them; a later read
// would lose its error.
Json standalone_break_line_payload(ContentReader& reader, const StandaloneKind& kind, const ::com::Dispatch& object,
                                   const ::com::Dispatch& view, const Json& context, std::int64_t position,
                                   const Json& index_base, Json field_errors) {
  const std::string iface = kind.interface_name;
  Json reference = relation_read(object, "Reference", to_int_json, iface, field_errors);
  Json out = object_with_room(14);
  // Built from the object's reference, or from its zero-based position if that was not read:
  // reference 120 gives "view:3/broken_line:120", and an unread one at position 0 gives
  // "view:3/broken_line:0".
  out["locator"] = break_view_locator(context) + "/" + kind.kind + ":" +
                   (reference.is_null() ? std::to_string(position) : reference.dump());
  out["reference"] = reference;
  out["owner_view"] = context;
  out["drawing_object_type"] = nullptr;
  out["expected_drawing_object_type"] = kind.expected_type;
  out["valid"] = nullptr;
  out["kind"] = kind.kind;
  Json sources = Json::object();
  Json geometry = Json::object();
  for (const char* member : {"X1", "Y1", "X2", "Y2", "Angle", "Length"}) {
    // These are view coordinates. break_points picks the endpoints out of this object by key, and
    // break_line_sheet_geometry turns the same four values into sheet points.
    geometry[snake(member)] = relation_read(object, member, to_float_json, iface, field_errors);
    sources[snake(member)] = iface + "." + member;
  }
  out["geometry"] = geometry;
  Json properties = object_with_room(7);
  Json style = relation_read(object, "Style", to_int_json, iface, field_errors);
  sources["style"] = iface + ".Style";
  properties["style"] = style;
  properties["style_name"] = style_name(style);
  // The number to hand to the accessor for this object: position 2 in a collection with base 1
  // gives 3, and with base 0 gives 2.
  properties["collection_index"] = index_base.is_null() ? Json() : Json(index_base.get<std::int64_t>() + position);
  properties["collection_index_base"] = index_base;
  const bool broken = std::string(kind.kind) == "broken_line";
  // The amplitude key differs by kind, break_amplitude against wave_amplitude, and line_findings
  // picks one by kind with at(). Renaming either key means changing both places, or the lookup
  // throws.
  const std::vector<KindMember> members =
      broken ? std::vector<KindMember>{{"BreaksCount", "breaks_count", to_int_json},
                                       {"BreakDisplacement", "break_displacement", to_float_json},
                                       {"BreakAmplitude", "break_amplitude", to_float_json},
                                       {"AutoBreakAmplitude", "automatic_amplitude", to_bool_json},
                                       {"JutValue", "jut_value", to_float_json},
                                       {"AutoJutValue", "automatic_jut", to_bool_json},
                                       {"Type1", "type1", to_bool_json}}
             : std::vector<KindMember>{{"Direction", "direction", to_bool_json},
                                       {"WaveLength", "wave_length", to_float_json},
                                       {"HalfWavesCount", "half_waves_count", to_int_json},
                                       {"WavesAmplitude", "wave_amplitude", to_float_json},
                                       {"AutoWavesAmplitude", "automatic_amplitude", to_bool_json},
                                       {"WavesAmplitudeRepresentation", "amplitude_representation", to_bool_json}};
  for (const auto& m : members) {
    properties[m.key] = relation_read(object, m.member, m.convert, iface, field_errors);
    sources[m.key] = iface + "." + m.member;
  }
  // Only a real boolean gets a name. A flag that could not be read stays null, so it is not shown
  // as the false alternative.
  auto named = [](const Json& flag, const char* yes, const char* no) {
    return flag.is_boolean() ? Json(flag.get<bool>() ? yes : no) : Json();
  };
  if (broken) {
    properties["type_name"] = named(properties["type1"], "type_1", "type_2");
  } else {
    properties["direction_name"] = named(properties["direction"], "direction_1", "direction_2");
    properties["amplitude_representation_name"] = named(properties["amplitude_representation"], "absolute", "percent");
  }
  out["sheet_geometry"] = break_line_sheet_geometry(reader, view, geometry);
  out["properties"] = properties;
  out["source_members"] = sources;
  out["source_interface"] = iface;
  out["drawing_object_type"] = safe_int(object, "DrawingObjectType");
  out["valid"] = relation_read(object, "Valid", to_bool_json, iface, field_errors);
  out["field_errors"] = std::move(field_errors);
  // Empty by default; walk_collection overwrites it in the first record of each collection.
  out["collection_probe_errors"] = Json::array();
  return out;
}

Json break_dimension_link_payload(const BreakDimensionKind& kind, const ::com::Dispatch& object, const Json& context,
                                  std::int64_t position, const Json& index_base, Json field_errors) {
  const std::string iface = kind.interface_name;
  Json reference = relation_read(object, "Reference", to_int_json, iface, field_errors);
  // Uses the word "unknown" when the reference was not read, where a standalone line would use its
  // position. A typical result is "view:3/dimension:break_radial:120".
  const auto locator = break_view_locator(context) + "/dimension:" + kind.kind + ":" +
                       (reference.is_null() ? std::string("unknown") : reference.dump());
  Json out = object_with_room(17);
  out["locator"] = locator;
  out["inspect_drawing_dimensions_locator"] = locator;
  out["reference"] = reference;
  out["owner_view"] = context;
  out["dimension_kind"] = kind.kind;
  out["drawing_object_type"] = safe_int(object, "DrawingObjectType");
  out["expected_drawing_object_type"] = kind.expected_type;
  Json geometry = Json::object();
  for (const char* member : kind.geometry)
    geometry[snake(member)] = relation_read(object, member, to_float_json, iface, field_errors);
  out["geometry"] = geometry;
  Json base = Json::object();
  try {
    auto target = object_of(object.get("BaseObject"));
    // A dimension without a base object gives available false and null fields with no error,
    // whereas a failing read also sets error and adds to field_errors.
    base["available"] = static_cast<bool>(target);
    base["reference"] = target ? safe_int(target, "Reference") : Json();
    base["drawing_object_type"] = target ? safe_int(target, "DrawingObjectType") : Json();
    base["valid"] = target ? safe_bool(target, "Valid") : Json();
  } catch (const std::exception& error) {
    // Assigned as a whole so that keys written before the failure do not survive next to available
    // false.
    base = Json{{"available", false},
                {"reference", nullptr},
                {"drawing_object_type", nullptr},
                {"valid", nullptr},
                {"error", error_payload(error)}};
    field_errors.push_back(relation_error(iface, "BaseObject", error));
  }
  out["base_object"] = base;
  // TextOnLine is read only for the radial kind. The other branch writes nulls, so both kinds have
  // the same keys and no failed read is recorded for the kind that is not asked.
  if (std::string(kind.kind) == "break_radial") {
    Json position_value = relation_read(object, "TextOnLine", to_int_json, iface, field_errors);
    out["text_on_line"] = position_value;
    out["text_on_line_name"] = enum_name(position_value, kDimensionTextPositionNames);
  } else {
    out["text_on_line"] = nullptr;
    out["text_on_line_name"] = nullptr;
  }
  out["valid"] = relation_read(object, "Valid", to_bool_json, iface, field_errors);
  out["collection_index"] = index_base.is_null() ? Json() : Json(index_base.get<std::int64_t>() + position);
  out["collection_index_base"] = index_base;
  out["source_interface"] = iface;
  out["field_errors"] = std::move(field_errors);
  out["collection_probe_errors"] = Json::array();
  return out;
}

// ---- relations ---------------------------------------------------------------------

std::vector<Point> break_points(const Json& record) {
  // Lines and dimensions keep their points in geometry, view breaks in position. A break whose
  // position getter failed has null there, falls through to the null pointer and gives no points.
  const Json* map = record.contains("geometry") && record.at("geometry").is_object()   ? &record.at("geometry")
                    : record.contains("position") && record.at("position").is_object() ? &record.at("position")
                                                                                       : nullptr;
  std::vector<Point> out;
  if (!map) return out;
  // A pair counts only when both numbers are present. A standalone line or break-line dimension
  // matches the first two pairs, a radial dimension the last two; the shelf point and X3, Y3 are
  // not compared.
  for (const auto& [x, y] : {std::pair{"x1", "y1"}, {"x2", "y2"}, {"break_x1", "break_y1"}, {"break_x2", "break_y2"}}) {
    auto px = map->find(x), py = map->find(y);
    if (px != map->end() && py != map->end() && px->is_number() && py->is_number())
      out.push_back({px->get<double>(), py->get<double>()});
  }
  return out;
}

// Compares points only, not the segments between them, and takes the smallest distance over all
// pairs. Ends at (10, 0) and (10, 1) are 1.0 apart and count as close; (10, 0) and (10, 2) do not.
// Two lines that cross away from their ends are not matched.
bool points_close(const std::vector<Point>& a, const std::vector<Point>& b) {
  if (a.empty() || b.empty()) return false;
  double best = INFINITY;
  for (const auto& p : a)
    for (const auto& q : b) best = std::min(best, std::hypot(p.x - q.x, p.y - q.y));
  return best <= kBreakTolerance;
}

// The resolution string is more than a label: break_diagnostics turns each relation marked
// "heuristic" into a finding and passes over the others.
Json relation(const Json& from, const Json& to, const std::string& name, const std::string& resolution, Json evidence) {
  return Json{
      {"from", from},    {"to", to}, {"relation", name}, {"resolution", resolution}, {"evidence", std::move(evidence)},
      {"error", nullptr}};
}

Json proximity() { return Json{{"basis", "view-coordinate proximity"}, {"tolerance", kBreakTolerance}}; }

// Appends to a list that already holds the belongs_to_view relations from the walk. Every line is
// compared with every break and every dimension, so the work grows with the products of those
// counts, which the object budget keeps bounded.
void break_geometric_relations(const Json& view_breaks, const Json& lines, const Json& dimensions, Json& out) {
  for (const auto& record : view_breaks) {
    for (const auto& entry : record.at("breaks")) {
      // Only a break whose position was read has boundaries to point to. Break 0 of view 3 then
      // gives "view:3/break:0/boundary:1" and "view:3/break:0/boundary:2"; these locators appear
      // only as relation targets and have no record of their own.
      if (entry.at("position").is_object() && !entry.at("position").empty()) {
        for (int boundary : {1, 2})
          out.push_back(relation(entry.at("locator"),
                                 entry.at("locator").get<std::string>() + "/boundary:" + std::to_string(boundary),
                                 "boundary_of_view_break", "exact",
                                 Json{{"interface", "IBreakViewParam"},
                                      {"member", "GetBreakLinePosition"},
                                      {"break_index", entry.at("index")}}));
      }
      // The owner views are compared before the points because each view has its own coordinates,
      // and equal numbers in two views say nothing about closeness on the sheet.
      auto entry_points = break_points(entry);
      for (const auto& line : lines)
        if (line.at("owner_view").at("reference") == record.at("view").at("reference") &&
            points_close(break_points(line), entry_points))
          out.push_back(relation(line.at("locator"), entry.at("locator"), "near_view_break", "heuristic", proximity()));
    }
  }
  for (const auto& line : lines)
    for (const auto& dimension : dimensions)
      if (line.at("owner_view").at("reference") == dimension.at("owner_view").at("reference") &&
          points_close(break_points(line), break_points(dimension)))
        out.push_back(
            relation(line.at("locator"), dimension.at("locator"), "near_break_dimension", "heuristic", proximity()));
}

// ---- diagnostics ---------------------------------------------------------------------

Json break_finding(const std::string& code, const std::string& severity, const std::string& check_kind,
                   const std::string& message, const Json& related_locator) {
  // engineering_error is false for a heuristic finding and null for an exact one, so no finding
  // made here claims an engineering error by itself.
  return Json{{"code", code},
              {"severity", severity},
              {"check_kind", check_kind},
              {"engineering_error", check_kind == "heuristic" ? Json(false) : Json()},
              {"message", message},
              {"related_locator", related_locator}};
}

bool positive_int(const Json& v) { return v.is_number_integer() && v.get<std::int64_t>() > 0; }
// An unread value is null and not a number, so it answers false; a missing amplitude or length
// shows up as a field error and not as a nonpositive one.
bool at_most_zero(const Json& v) { return v.is_number() && v.get<double>() <= 0; }

void view_break_findings(const Json& record, Json& out) {
  const auto& locator = record.at("locator");
  const auto& visible = record.at("breaks_visible");
  const auto& count = record.at("breaks_count");
  // A null count is treated like zero here, which covers both a view that reports no breaks and
  // one whose count could not be read.
  if (visible == true && (count.is_null() || count == 0))
    out.push_back(break_finding("visible_breaks_without_parameters", "warning", "exact",
                                "BreaksVisible=true, но BreaksCount равен нулю или недоступен.", locator));
  if (visible == false && positive_int(count))
    out.push_back(break_finding("hidden_breaks_with_parameters", "info", "exact",
                                "Параметры разрыва существуют при BreaksVisible=false.", locator));
  // A record cut by the budget is exempt, since its shortfall comes from the limit and not from
  // the drawing. This relies on inspect_breaks_core setting truncated before the diagnostics run.
  if (count.is_number_integer() && count.get<std::int64_t>() != static_cast<std::int64_t>(record.at("breaks").size()) &&
      record.at("truncated") == false) {
    auto f = break_finding("break_count_mismatch", "warning", "exact",
                           "Число прочитанных разрывов не совпадает с BreaksCount.", locator);
    f["declared"] = count;
    f["returned"] = record.at("breaks").size();
    out.push_back(std::move(f));
  }
  for (const auto& entry : record.at("breaks")) {
    for (const char* getter : {"GetBreakLinePosition", "GetBreakLineParams"}) {
      const auto& status = entry.at("getter_status").at(getter);
      // The second test catches a getter that returned enough values but whose first one is false.
      // Its data is still in the entry, and the finding's error is then null.
      if (status.at("ok") == false || status.at("com_result") == false) {
        auto f = break_finding("break_getter_failed", "warning", "exact",
                               std::string(getter) + " не вернул успешный результат.", entry.at("locator"));
        f["getter"] = getter;
        f["error"] = status.at("error");
        out.push_back(std::move(f));
      }
    }
    const auto& params = entry.at("parameters");
    // Parameters are null when their getter failed, so such a break gets break_getter_failed alone
    // and not the value checks below.
    if (params.is_object() && at_most_zero(params.at("amplitude"))) {
      auto f = break_finding("nonpositive_break_amplitude", "warning", "exact", "Амплитуда разрыва не положительна.",
                             entry.at("locator"));
      f["value"] = params.at("amplitude");
      out.push_back(std::move(f));
    }
    if (params.is_object() && !params.at("line_type").is_null() &&
        !kBreakLineTypeNames.contains(params.at("line_type").get<std::int64_t>())) {
      auto f = break_finding("unknown_break_line_type", "info", "exact", "Неизвестный v21 тип линии разрыва.",
                             entry.at("locator"));
      f["value"] = params.at("line_type");
      out.push_back(std::move(f));
    }
  }
  for (const auto& error : record.at("field_errors")) {
    auto f =
        break_finding("unavailable_v21_field", "info", "exact", "Поле или интерфейс разрыва вида недоступны.", locator);
    f["error"] = error;
    out.push_back(std::move(f));
  }
}

// seen_keys and seen_locators run in parallel: element i of both belongs to the same earlier line.
// They are owned by break_diagnostics and carried from line to line, which makes the duplicate
// check work across views and kinds.
void line_findings(const Json& line, const Json& area, std::vector<std::tuple<Json, Json, Json>>& seen_keys,
                   std::vector<Json>& seen_locators, Json& out) {
  const auto& locator = line.at("locator");
  const auto& g = line.at("geometry");
  const auto& p = line.at("properties");
  if (at_most_zero(g.at("length"))) {
    auto f = break_finding("nonpositive_line_length", "warning", "exact", "Длина standalone-линии не положительна.",
                           locator);
    f["value"] = g.at("length");
    out.push_back(std::move(f));
  }
  const Json amplitude = line.at("kind") == "broken_line" ? p.at("break_amplitude") : p.at("wave_amplitude");
  if (at_most_zero(amplitude)) {
    auto f = break_finding("nonpositive_line_amplitude", "warning", "exact",
                           "Амплитуда standalone-линии не положительна.", locator);
    f["value"] = amplitude;
    out.push_back(std::move(f));
  }
  if (!p.at("style").is_null() && p.at("style_name") == "custom_or_unknown") {
    auto f = break_finding("unknown_line_style", "info", "exact", "Стиль линии отсутствует в подтверждённой v21 карте.",
                           locator);
    f["value"] = p.at("style");
    out.push_back(std::move(f));
  }
  // Two lines are duplicates only if kind, owner view and all four coordinates are exactly equal.
  // No tolerance applies, and a line drawn with its ends swapped has another key.
  auto key = std::make_tuple(line.at("kind"), line.at("owner_view").at("reference"),
                             Json::array({g.at("x1"), g.at("y1"), g.at("x2"), g.at("y2")}));
  for (std::size_t i = 0; i < seen_keys.size(); ++i) {
    if (seen_keys[i] == key) {
      auto f = break_finding("duplicate_standalone_line", "warning", "heuristic",
                             "Standalone-линии имеют совпадающую открытую геометрию.", locator);
      f["related"] = Json::array({seen_locators[i], locator});
      out.push_back(std::move(f));
      // Stops at the first match, so three identical lines give two findings, each paired with the
      // first line, and not three.
      break;
    }
  }
  // Pushed for duplicates too, and always together with the locator; adding to one list alone
  // would make later findings name the wrong line.
  seen_keys.push_back(key);
  seen_locators.push_back(locator);
  const auto& sheet = line.at("sheet_geometry");
  // Needs both an area and a successful sheet transform; without either, the line is left
  // unchecked and is not reported as outside.
  if (!area.is_null() && sheet.at("available") == true) {
    auto bounds = Rect::of(area);
    Json outside = Json::array();
    for (const auto& point : sheet.at("points"))
      if (!bounds.contains(point.at("x").get<double>(), point.at("y").get<double>())) outside.push_back(point);
    // One finding per line, listing whichever of its two points fall outside.
    if (!outside.empty()) {
      auto f =
          break_finding("standalone_line_outside_sheet", "warning", "heuristic",
                        "Точки standalone-линии находятся вне единственной доступной рабочей области листа.", locator);
      f["outside_points"] = outside;
      f["sheet_bounds"] = area;
      out.push_back(std::move(f));
    }
  }
  for (const auto& error : line.at("field_errors")) {
    auto f = break_finding("unavailable_v21_field", "info", "exact", "Getter standalone-линии недоступен.", locator);
    f["error"] = error;
    out.push_back(std::move(f));
  }
}

// Findings come out grouped: views first, then lines, then heuristic relations. Dimensions are not
// passed in, so their read errors stay in their own field_errors.
Json break_diagnostics(const Json& view_breaks, const Json& lines, const Json& relations, const Json& areas) {
  Json out = Json::array();
  for (const auto& record : view_breaks) view_break_findings(record, out);
  // A null area turns off the outside-sheet check for all lines.
  const Json area = single_work_area(areas);
  std::vector<std::tuple<Json, Json, Json>> seen_keys;
  std::vector<Json> seen_locators;
  for (const auto& line : lines) line_findings(line, area, seen_keys, seen_locators, out);
  for (const auto& r : relations) {
    if (r.at("resolution") != "heuristic") continue;
    auto f = break_finding("heuristic_geometric_relation", "info", "heuristic",
                           "Связь основана только на геометрической близости.", r.at("from"));
    f["relation"] = r;
    out.push_back(std::move(f));
  }
  return out;
}

// Reports what the loaded type library offers, not what the calls of this inspection returned.
Json break_compatibility_payload(const std::shared_ptr<::com::TypeLibrary>& api7) {
  Json out = Json::object();
  for (const char* name :
       {"IBreakViewParam", "IAssociationView", "IBrokenLines", "IBrokenLine", "IWaveLines", "IWaveLine",
        "IBreakLineDimensions", "IBreakLineDimension", "IBreakRadialDimensions", "IBreakRadialDimension"}) {
    // A null library is accepted and makes every interface read as unsupported_v21.
    const bool offered = api7 && api7->has_interface(name);
    out[name] = Json{{"v21_status", offered ? "supported_type_library_v21" : "unsupported_v21"}, {"read_only", true}};
  }
  out["api5_fallback"] =
      Json{{"v21_status", "break_dimensions_only"},
           {"runtime_status", "not_used"},
           {"read_only", true},
           {"supported", Json::array({"ksLBreakDimParam", "ksRBreakDimParam"})},
           {"unsupported", Json::array({"IBreakViewParam equivalent", "BrokenLine params", "WaveLine params"})}};
  out["v21_v22_differences"] =
      Json{{"IBrokenLine.AutoBreakAmplitude", "v21 BOOL; parsed v22 incorrectly declares double"},
           {"IAssociationView.BreakLinesVisible", "v21 BOOL DISPID 2011; parsed v22 has long/getter typo"},
           {"IBreakRadialDimensions", "v21 typed getter is BreakRadialDimension"}};
  return out;
}

// The walk's state: the lists and the object budget they share.
struct BreakWalk {
  // object_count covers view breaks, standalone lines and break dimensions. Relations, findings
  // and view errors are not charged to the budget.
  std::int64_t max_objects = 0;
  std::int64_t object_count = 0;
  bool truncated = false;
  Json view_breaks = Json::array(), broken_lines = Json::array(), wave_lines = Json::array();
  Json dimensions = Json::array(), relations = Json::array(), view_errors = Json::array();

  // Asking has a side effect: with the budget used up, the question itself marks the walk
  // truncated. Call it only where more could still be read, not as a plain query.
  bool budget_left() {
    if (object_count < max_objects) return true;
    truncated = true;
    return false;
  }
  // What a count-walking read may read: the budget left plus the one that proves a cut.
  std::int64_t reads_left() const { return max_objects - object_count + 1; }
};

// Reads one collection of a view's container within the walk's budget. A
// collection that cannot be read is a view error; each object is cast to the
// kind's interface (a refused cast is an error of its record), `make` builds
// its record from the object, its index, the accessor's base and the errors,
// the first record keeps the collection's probe errors, and `keep` files it.
template <typename Kind, typename Make, typename Keep>
void walk_collection(BreakWalk& walk, const Kind& kind, const ::com::Dispatch& view, const ::com::Dispatch& container,
                     const Json& context, Make&& make, Keep&& keep) {
  IndexedItems listed;
  try {
    listed =
        indexed_collection_payload(container.get(kind.collection), kind.collection, kind.accessor, walk.reads_left());
  } catch (const std::exception& error) {
    walk.view_errors.push_back(collection_view_error(kind.collection, context, view, error));
    // Gives up this collection only; the caller goes on to the next kind.
    return;
  }
  for (std::size_t i = 0; i < listed.items.size(); ++i) {
    // With 2 objects left, reads_left allows 3 items of a collection of 5. Two become records, and
    // the third reaches this test with the budget gone, which sets truncated. If the collection
    // holds exactly 2, the loop ends first and this collection does not mark a cut.
    if (!walk.budget_left()) break;
    Json errors = Json::array();
    ::com::Dispatch object = listed.items[i];
    try {
      // When the cast is refused, object keeps the uncast item. The record is still built from it,
      // with the refusal as its first field error.
      object = cast_api7(listed.items[i], kind.interface_name);
    } catch (const std::exception& error) {
      errors.push_back(relation_error(kind.interface_name, nullptr, error));
    }
    Json record = make(object, static_cast<std::int64_t>(i), listed.base, std::move(errors));
    // Stored once per collection instead of in each record, because the probe concerns the
    // collection as a whole.
    if (i == 0) record["collection_probe_errors"] = listed.probe_errors;
    keep(std::move(record));
    ++walk.object_count;
  }
}

void walk_standalone_lines(ContentReader& reader, BreakWalk& walk, const ::com::Dispatch& view,
                           const ::com::Dispatch& container, const Json& context) {
  for (const auto& kind : kStandaloneCollections) {
    if (!walk.budget_left()) return;
    auto& list = std::string(kind.kind) == "broken_line" ? walk.broken_lines : walk.wave_lines;
    walk_collection(
        walk, kind, view, container, context,
        [&](const ::com::Dispatch& object, std::int64_t index, const Json& base, Json errors) {
          return standalone_break_line_payload(reader, kind, object, view, context, index, base, std::move(errors));
        },
        [&](Json record) {
          // The relation is built first because it needs the record's locator; the record is moved
          // into its list right after and must not be read again.
          walk.relations.push_back(relation(record["locator"], break_view_locator(context), "belongs_to_view", "exact",
                                            Json{{"interface", "ISymbols2DContainer"},
                                                 {"collection", kind.collection},
                                                 {"owner_view_reference", context.at("reference")}}));
          list.push_back(std::move(record));
        });
  }
}

// Unlike standalone lines, dimensions get no belongs_to_view relation; their view is given by
// owner_view alone.
void walk_break_dimensions(BreakWalk& walk, const ::com::Dispatch& view, const ::com::Dispatch& container,
                           const Json& context) {
  for (const auto& kind : break_dimension_kinds()) {
    if (!walk.budget_left()) return;
    walk_collection(
        walk, kind, view, container, context,
        [&](const ::com::Dispatch& object, std::int64_t index, const Json& base, Json errors) {
          return break_dimension_link_payload(kind, object, context, index, base, std::move(errors));
        },
        [&](Json record) { walk.dimensions.push_back(std::move(record)); });
  }
}

}  // namespace

// The scope requirement and the limit are dealt with before invoke_scope is called, and the
// callback holds the limit by value.
Json DrawingContentService::inspect_breaks(std::string_view document_scope, const Json& max_objects) {
  require_active_readonly(document_scope, "inspect_drawing_breaks");
  auto limit = bounded(max_objects, "maxObjects", MAX_OBJECTS);
  return invoke_scope("inspect_drawing_breaks", document_scope,
                      [this, limit](const ::com::Dispatch& d) { return inspect_breaks_core(d, limit); });
}

// Each view is read in the order breaks, standalone lines, dimensions, all from one budget, so
// earlier views and breaks are served first. Relations need the complete lists and diagnostics
// need the relations, so both come after the walk and before the lists are moved into the result.
Json DrawingContentService::inspect_breaks_core(const ::com::Dispatch& document, std::int64_t max_objects) {
  ContentReader reader(session_);
  auto views = reader.drawing_views(document, false);
  BreakWalk walk;
  walk.max_objects = max_objects;
  for (std::size_t index = 0; index < views.size(); ++index) {
    if (!walk.budget_left()) break;
    const auto& view = views[index];
    const auto context = view_context(view, static_cast<std::int64_t>(index));
    auto record = detailed_view_break_payload(view, context, walk.reads_left());
    auto& entries = record["breaks"];
    if (!entries.empty() || positive_int(record["breaks_count"])) {
      // At least 1 here, since budget_left was just true. With a maximum of 10 and 7 counted, 3
      // remain; up to 4 entries may have been read, and the fourth is erased.
      const auto remaining = walk.max_objects - walk.object_count;
      if (static_cast<std::int64_t>(entries.size()) > remaining) {
        while (static_cast<std::int64_t>(entries.size()) > remaining) entries.erase(entries.size() - 1);
        // The two flags serve different readers: the record's one keeps view_break_findings from
        // reporting a count mismatch, the walk's one becomes the truncated value of the whole
        // result.
        record["truncated"] = true;
        walk.truncated = true;
      }
      walk.object_count += static_cast<std::int64_t>(entries.size());
    }
    // Stored before the container cast, so a view that refuses ISymbols2DContainer still reports
    // its breaks and loses only its lines and dimensions.
    walk.view_breaks.push_back(std::move(record));
    ::com::Dispatch container;
    try {
      container = cast_api7(view, "ISymbols2DContainer");
    } catch (const std::exception& error) {
      walk.view_errors.push_back(staged_view_error(
          "ISymbols2DContainer", ContentReader::view_error(static_cast<std::int64_t>(index), view, error)));
      continue;
    }
    walk_standalone_lines(reader, walk, view, container, context);
    walk_break_dimensions(walk, view, container, context);
  }
  // A combined copy for relations and diagnostics, broken lines first; the separate lists are
  // still needed for the counts and the result.
  Json lines = walk.broken_lines;
  for (const auto& line : walk.wave_lines) lines.push_back(line);
  break_geometric_relations(walk.view_breaks, lines, walk.dimensions, walk.relations);
  // Not caught here, unlike the casts for a single view: a refusal leaves this function as an
  // exception.
  auto drawing = cast_api7(document, "IDrawingDocument");
  auto areas = reader.layout_sheet_working_areas(drawing);
  auto diagnostics = break_diagnostics(walk.view_breaks, lines, walk.relations, areas);
  std::int64_t entries = 0;
  for (const auto& record : walk.view_breaks) entries += static_cast<std::int64_t>(record.at("breaks").size());

  Json counts = object_with_room(6);
  // Counts the single breaks, not the view records: two views with 3 and 0 breaks give 3, while
  // the view_breaks list has two elements. Together with the lines and dimensions this adds up to
  // object_count.
  counts["view_breaks"] = entries;
  counts["broken_lines"] = walk.broken_lines.size();
  counts["wave_lines"] = walk.wave_lines.size();
  counts["break_dimensions"] = walk.dimensions.size();
  counts["relations"] = walk.relations.size();
  counts["diagnostics"] = diagnostics.size();
  Json out = object_with_room(15);
  out["document"] = ContentReader::document_payload(document);
  // From here on the walk's lists are moved out, so anything that reads them, such as the counts,
  // has to stay above.
  out["view_breaks"] = std::move(walk.view_breaks);
  out["broken_lines"] = std::move(walk.broken_lines);
  out["wave_lines"] = std::move(walk.wave_lines);
  out["break_dimensions"] = std::move(walk.dimensions);
  out["relations"] = std::move(walk.relations);
  out["diagnostics"] = std::move(diagnostics);
  out["counts"] = std::move(counts);
  out["compatibility"] = break_compatibility_payload(api7_library());
  out["sheet_working_areas"] = std::move(areas);
  out["object_count"] = walk.object_count;
  out["max_objects"] = walk.max_objects;
  out["truncated"] = walk.truncated;
  out["view_errors"] = std::move(walk.view_errors);
  out["mutation_performed"] = false;
  return out;
}

// The result is used only to ask which interfaces the library offers, and
// break_compatibility_payload copes with a null pointer.
std::shared_ptr<::com::TypeLibrary> DrawingContentService::api7_library() {
  return session_.runtime().load_type_library(std::string(API7_GUID), 1, 0);
}

}  // namespace corvane::services
