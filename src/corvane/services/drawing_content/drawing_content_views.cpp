// DrawingContentService: the view inspection, every view of the drawing
// with its properties, its variables and the sampled maps between view and
// sheet coordinates.
#include "corvane/errors.hpp"
#include "corvane/services/drawing_content/internal.hpp"

namespace corvane::services {

using namespace drawing;
using Json = DrawingContentService::Json;

namespace drawing {

// The entry -1 is a value in its own right: view_type_name keeps "unknown" for it and answers
// "unrecognized" for other numbers that enum_name reports as unknown. Built on first use and
// returned by reference.
const NameTable& view_type_names() {
  static const NameTable names{{-1, "unknown"},  {0, "system"}, {1, "normal"}, {2, "arbitrary"}, {3, "standard"},
                               {4, "projected"}, {5, "arrow"},  {6, "remote"}, {7, "section"},   {100, "remote_2d"}};
  return names;
}

}  // namespace drawing

namespace {

// Bounds both the Variable(i) calls of the fallback and the items listed, so the two limits can't
// drift apart; the answer repeats it as max_variables.
constexpr std::int64_t kMaxViewVariables = 1000;

Json field_error(const std::string& field, const std::exception& error) {
  auto record = error_payload(error);
  Json out = Json::object();
  out["field"] = field;
  out["type"] = record["type"];
  out["message"] = record["message"];
  return out;
}

// Reads members into a record, each failure a {field, type, message} entry.
struct FieldReader {
  // Both members are references: the object and the error array belong to the caller and must
  // outlive the reader. A caller moves the array into its record only after the last read, since
  // later failures would land in the moved-from array.
  const ::com::Dispatch& object;
  Json& errors;

  Json read(const std::string& member, Convert convert) {
    // The conversion runs inside the try as well, so a value of the wrong kind is recorded just
    // like a failed property read. In both cases the caller gets null and goes on with the next
    // member.
    try {
      return convert(object.get(member));
    } catch (const std::exception& error) {
      errors.push_back(field_error(member, error));
      return nullptr;
    }
  }
  Json text(const std::string& member) {
    return read(member, [](const ::com::Variant& v) -> Json {
      // A value that holds nothing becomes null without an error entry; a failed read is also null
      // but leaves an entry, which is how the two are told apart.
      auto value = variant_value(v);
      return value.is_nothing() ? Json() : Json(value.to_string());
    });
  }
};

Json view_type_name(const Json& view_type) {
  // An unread type stays null, so a failed ViewType isn't given a name that looks like an answer.
  if (view_type.is_null()) return nullptr;
  auto name = enum_name(view_type, view_type_names());
  return name == "unknown" && view_type != -1 ? Json("unrecognized") : name;
}

Json variable_payload(const ::com::Variant& element, std::int64_t index) {
  Json errors = Json::array();
  // This conversion stands outside the try: its exception leaves the whole view payload and
  // inspect_views_core falls back to failed_view_payload. A failed cast to IVariable7 is milder,
  // it is noted and the members are read from the raw object.
  auto raw = object_of(element);
  ::com::Dispatch variable = raw;
  try {
    variable = cast_api7(raw, "IVariable7");
  } catch (const std::exception& error) {
    errors.push_back(field_error("interface.IVariable7", error));
  }
  FieldReader r{variable, errors};
  Json out = object_with_room(13);
  out["index"] = index;
  out["reference"] = r.read("Reference", to_int_json);
  out["name"] = r.text("Name");
  out["display_name"] = r.text("DisplayName");
  out["variable_id"] = r.read("VariableID", to_int_json);
  out["expression"] = r.text("Expression");
  out["value"] = r.read("Value", to_float_json);
  out["external"] = r.read("External", to_bool_json);
  out["information"] = r.read("Information", to_bool_json);
  out["read_only"] = r.read("ReadOnly", to_bool_json);
  out["note"] = r.text("Note");
  out["parameter_note"] = r.text("ParameterNote");
  // Must stay behind the last r.read or r.text, because the reader appends to this same array.
  out["field_errors"] = std::move(errors);
  return out;
}

// Variable(i) for i from `base`, the count capped; a failure propagates.
std::vector<::com::Variant> variables_by_index(const ::com::Dispatch& view, std::int64_t count) {
  // Tries the indices from 0 and then from 1. For a count of 3 it asks for 0, 1, 2 and, if one of
  // these calls throws, starts over with 1, 2, 3. A count of 0 returns an empty list without a
  // call.
  std::exception_ptr last;
  for (std::int64_t base : {0, 1}) {
    try {
      // Declared inside the try so that elements gathered before a failure at base 0 don't mix
      // with those of base 1.
      std::vector<::com::Variant> out;
      for (std::int64_t i = 0; i < std::min(count, kMaxViewVariables); ++i)
        out.push_back(view.call("Variable", {::com::Variant::i4(static_cast<std::int32_t>(base + i))}));
      return out;
    } catch (const std::exception&) {
      last = std::current_exception();
    }
  }
  // Reached only after both bases have thrown, so `last` is set and holds the failure of base 1.
  std::rethrow_exception(last);
}

Json view_variables_payload(const ::com::Dispatch& view, Json& field_errors) {
  FieldReader r{view, field_errors};
  // Takes the variables from the Variables collection and falls back to single Variable(i) calls
  // if that read fails and the count is known. The error of the collection stays in field_errors
  // even when the fallback succeeds.
  Json count = r.read("VariablesCount", to_int_json);
  std::vector<::com::Variant> elements;
  bool listed = false;
  try {
    elements = normalize_variant(view.get("Variables"));
    // Tells an empty collection from a failed read: a view that truly has no variables must not
    // start the fallback.
    listed = true;
  } catch (const std::exception& error) {
    field_errors.push_back(field_error("Variables", error));
  }
  if (!listed && count.is_number_integer()) {
    try {
      elements = variables_by_index(view, count.get<std::int64_t>());
    } catch (const std::exception& error) {
      field_errors.push_back(field_error("Variable(index)", error));
      elements.clear();
    }
  }
  // Gives the comparison below an integer to work with; a null count would make its
  // get<std::int64_t>() throw. If neither way listed anything, the count becomes 0 and truncated
  // is false.
  if (!count.is_number_integer()) count = static_cast<std::int64_t>(elements.size());
  Json items = Json::array();
  for (std::size_t i = 0; i < elements.size() && static_cast<std::int64_t>(i) < kMaxViewVariables; ++i)
    items.push_back(variable_payload(elements[i], static_cast<std::int64_t>(i)));
  Json out = Json::object();
  out["count"] = count;
  out["max_variables"] = kMaxViewVariables;
  // Computed before the items are moved out in the next statement. A count of 1200 with 1200
  // elements lists 1000 and is truncated; so is a list whose collection held fewer elements than
  // VariablesCount reports.
  const bool truncated = count.get<std::int64_t>() > static_cast<std::int64_t>(items.size());
  out["items"] = std::move(items);
  out["truncated"] = truncated;
  // `items` before `max_variables`.
  Json ordered = Json::object();
  for (const char* key : {"count", "items", "max_variables", "truncated"}) ordered[key] = std::move(out[key]);
  return ordered;
}

Json unavailable() { return Json{{"available", false}}; }

// Stands in when the cast to IView1 fails and in failed_view_payload, so a reader finds both
// directions in either case.
Json unavailable_transforms() {
  Json out = Json::object();
  out["source"] = "IView1";
  out["view_to_sheet"] = unavailable();
  out["sheet_to_view"] = unavailable();
  return out;
}

Json xy_array(double x, double y) { return Json::array({x, y}); }

Json sample_affine_transform(ContentReader& reader, const ::com::Dispatch& view1, const std::string& method) {
  // Rebuilds an affine map from three mapped points: the origin and the ends of the two unit
  // vectors. An exception from one of the calls leaves the function, and the caller marks this
  // direction unavailable.
  auto origin = reader.transform_point(view1, method, 0.0, 0.0);
  auto px = reader.transform_point(view1, method, 1.0, 0.0);
  auto py = reader.transform_point(view1, method, 0.0, 1.0);
  // Subtracting the mapped origin leaves the matrix columns. With (0,0) to (10,20), (1,0) to
  // (12,20) and (0,1) to (10,22), a is (2,0) and b is (0,2), so (3,4) maps to (16,28).
  const double ax = px.first - origin.first, ay = px.second - origin.second;
  const double bx = py.first - origin.first, by = py.second - origin.second;
  Json out = object_with_room(6);
  out["available"] = true;
  // Rows of a matrix that multiplies a column vector (x, y, 1): the axes are its first two columns
  // and the translation is the third.
  out["matrix_3x3"] = Json::array(
      {Json::array({ax, bx, origin.first}), Json::array({ay, by, origin.second}), Json::array({0.0, 0.0, 1.0})});
  out["origin"] = xy_array(origin.first, origin.second);
  out["x_axis"] = xy_array(ax, ay);
  out["y_axis"] = xy_array(bx, by);
  out["samples"] = Json::array({Json{{"input", xy_array(0.0, 0.0)}, {"output", out["origin"]}},
                                Json{{"input", xy_array(1.0, 0.0)}, {"output", xy_array(px.first, px.second)}},
                                Json{{"input", xy_array(0.0, 1.0)}, {"output", xy_array(py.first, py.second)}}});
  return out;
}

Json view_transforms_payload(ContentReader& reader, const ::com::Dispatch& view, Json& field_errors) {
  ::com::Dispatch view1;
  try {
    view1 = cast_api7(view, "IView1");
  } catch (const std::exception& error) {
    field_errors.push_back(field_error("interface.IView1", error));
    return unavailable_transforms();
  }
  Json out = Json::object();
  out["source"] = "IView1 sampled basis points";
  out["semantics"] =
      "base view coordinate system <-> sheet coordinate system; not a piecewise break-view display "
      "mapping";
  // Each direction has its own try, so a failure in one leaves the other usable. The error is
  // filed under a path such as coordinate_transforms.sheet_to_view.
  for (const auto& [key, method] : {std::pair<const char*, const char*>{"view_to_sheet", "TransformPointToSheet"},
                                    {"sheet_to_view", "TransformPointFromSheet"}}) {
    try {
      out[key] = sample_affine_transform(reader, view1, method);
    } catch (const std::exception& error) {
      field_errors.push_back(field_error(std::string("coordinate_transforms.") + key, error));
      out[key] = unavailable();
    }
  }
  return out;
}

Json view_payload(ContentReader& reader, const ::com::Dispatch& raw, std::int64_t index, bool include_variables) {
  Json errors = Json::array();
  ::com::Dispatch view = raw;
  try {
    view = cast_api7(raw, "IView");
  } catch (const std::exception& error) {
    errors.push_back(field_error("interface.IView", error));
  }
  FieldReader r{view, errors};
  // The reading order of the field errors: ViewType, variables, transforms, the rest.
  Json view_type = r.read("ViewType", to_int_json);
  Json variables = include_variables ? view_variables_payload(view, errors) : Json();
  // Takes the raw handle, so the cast to IView1 doesn't depend on whether the cast to IView above
  // succeeded.
  Json transforms = view_transforms_payload(reader, raw, errors);
  Json out = object_with_room(12);
  out["index"] = index;
  out["reference"] = r.read("Reference", to_int_json);
  out["number"] = r.read("Number", to_int_json);
  out["name"] = r.text("Name");
  out["comment"] = r.text("Comment");
  out["view_type"] = view_type;
  out["view_type_name"] = view_type_name(view_type);
  for (const char* member : {"Scale", "Angle", "X", "Y"}) out[snake(member)] = r.read(member, to_float_json);
  out["color"] = r.read("Color", to_int_json);
  for (const char* member : {"Visible", "Current", "Background", "Valid"})
    out[snake(member)] = r.read(member, to_bool_json);
  out["object_count"] = r.read("ObjectCount", to_int_json);
  out["variables"] = std::move(variables);
  out["coordinate_transforms"] = std::move(transforms);
  out["field_errors"] = std::move(errors);
  return out;
}

Json failed_view_payload(const ::com::Dispatch& raw, std::int64_t index, bool include_variables,
                         const std::exception& error) {
  // Carries the same keys as view_payload, so a reader needs no second layout. A few identifying
  // members are read again from the raw handle; the rest are null.
  Json out = object_with_room(13);
  out["index"] = index;
  out["reference"] = safe_int(raw, "Reference");
  out["number"] = safe_int(raw, "Number");
  auto name = safe_str(raw, "Name");
  out["name"] = name;
  out["comment"] = nullptr;
  Json view_type = safe_int(raw, "ViewType");
  out["view_type"] = view_type;
  out["view_type_name"] = view_type_name(view_type);
  for (const char* key : {"scale", "angle", "x", "y", "color", "visible", "current"}) out[key] = nullptr;
  // inspect_views_core filters on this value after the fallback too, so it is read here and not
  // left null.
  out["background"] = safe_bool(raw, "Background");
  out["valid"] = safe_bool(raw, "Valid");
  out["object_count"] = nullptr;
  // A null count and a null truncated say that the variables are unknown, which a count of 0 would
  // not.
  out["variables"] = include_variables ? Json{{"count", nullptr},
                                              {"items", Json::array()},
                                              {"max_variables", kMaxViewVariables},
                                              {"truncated", nullptr}}
                                       : Json();
  out["coordinate_transforms"] = unavailable_transforms();
  out["field_errors"] = Json::array({field_error("view", error)});
  return out;
}

}  // namespace

Json DrawingContentService::inspect_views(std::string_view document_scope, bool include_background,
                                          bool include_variables, const Json& max_views) {
  if (document_scope != "active_readonly")
    throw ArgumentError("inspect_drawing_views поддерживает только documentScope='active_readonly'.");
  // Checked before the scope is entered, so a bad limit fails without work on the document.
  auto limit = bounded(max_views, "maxViews", MAX_VIEWS);
  return invoke_scope("inspect_drawing_views", document_scope,
                      [this, include_background, include_variables, limit](const ::com::Dispatch& d) {
                        return inspect_views_core(d, include_background, include_variables, limit);
                      });
}

Json DrawingContentService::inspect_views_core(const ::com::Dispatch& document, bool include_background,
                                               bool include_variables, std::int64_t max_views) {
  ContentReader reader(session_);
  auto views = reader.drawing_views(document, false);
  Json records = Json::array();
  std::int64_t filtered = 0;
  bool truncated = false;
  for (std::size_t i = 0; i < views.size(); ++i) {
    const auto& raw = views[i];
    const auto index = static_cast<std::int64_t>(i);
    if (static_cast<std::int64_t>(records.size()) >= max_views) {
      // Only a view that would have been listed proves the list cut.
      if (!include_background && safe_bool(raw, "Background") == true) {
        ++filtered;
        continue;
      }
      truncated = true;
      break;
    }
    Json record;
    try {
      record = view_payload(reader, raw, index, include_variables);
    } catch (const std::exception& error) {
      record = failed_view_payload(raw, index, include_variables, error);
    }
    // Filtering waits for the full record because Background is one of its members. A null
    // background doesn't equal true, so such a view is kept.
    if (!include_background && record["background"] == true) {
      ++filtered;
      continue;
    }
    records.push_back(std::move(record));
  }
  Json out = object_with_room(10);
  const auto count = static_cast<std::int64_t>(records.size());
  out["document"] = ContentReader::document_payload(document);
  out["views"] = std::move(records);
  out["count"] = count;
  out["total_available"] = static_cast<std::int64_t>(views.size());
  // With five views, a limit of 2 and background views at 0 and 3 left out, views 1 and 2 are
  // listed, 3 is still counted here and 4 sets truncated. Views behind that one are not looked at,
  // so this number covers only the part that was walked.
  out["filtered_background_count"] = filtered;
  out["include_background"] = include_background;
  out["include_variables"] = include_variables;
  out["max_views"] = max_views;
  out["truncated"] = truncated;
  out["mutation_performed"] = false;
  return out;
}

}  // namespace corvane::services
