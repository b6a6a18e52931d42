// DrawingContentService: the leader inspection (simple, position, brand and
// mark leaders with their texts, branches and object-level findings).
#include <algorithm>
#include <cmath>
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

// ---- shared helpers ------------------------------------------------------------

namespace drawing {

// Reads one text member of a COM object and hands it to the reader. A member that the object does
// not have counts as an empty text, so callers can ask for the same set of members without probing
// first.
Json text_member_payload(const TextRecordReader& reader, const ::com::Dispatch& object, const std::string& member,
                         const TextReadOptions& options) {
  ::com::Variant value;
  try {
    value = object.get(member);
  } catch (const ::com::ComError& error) {
    // These two codes say that the member itself is absent. Any other COM failure is a real read
    // error and goes on to the caller, so it cannot pass for an empty text.
    if (error.hresult() == ::com::DISP_E_UNKNOWNNAME_ || error.hresult() == ::com::DISP_E_MEMBERNOTFOUND_)
      return empty_text_payload();
    throw;
  }
  return reader.text_payload(object_of(value), options);
}

// Returns the IBranchs view of the object together with its branch count. Nothing is caught here:
// a failed cast or count read reaches the caller.
std::pair<::com::Dispatch, std::int64_t> open_branchs(const ::com::Dispatch& object) {
  auto branchs = cast_api7(object, "IBranchs");
  auto count = variant_value(branchs.get("BranchCount")).to_i8();
  return {branchs, count};
}

// Turns the flat coordinate list x0, y0, x1, y1 and so on into points. For example 1, 2, 3, 4
// becomes (1, 2) and (3, 4). The raw coordinates are returned as well, because read_branch_points
// needs their number for its parity check.
BranchPoints decode_branch_points(const ::com::Variant& raw, Json& field_errors) {
  BranchPoints out;
  auto values = normalize_scalars(raw);
  for (std::size_t k = 0; k < values.size(); ++k) {
    try {
      auto value = variant_value(values[k]);
      // Booleans, empty values, arrays and objects are refused before the conversion to a double.
      // The throw is caught a few lines below, so one bad element becomes a field error under its
      // own position and the loop goes on.
      if (value.is_nothing() || value.type() == ::com::VarType::boolean || value.is_array() || value.is_dispatch())
        throw RuntimeError("BranchPoints coordinate is not a number");
      out.coordinates.push_back(value.to_r8());
    } catch (const std::exception& error) {
      field_errors["BranchPoints[" + std::to_string(k) + "]"] = error_payload(error);
    }
  }
  // Writing the bound as i + 1 < size keeps the unsigned arithmetic from wrapping on an empty
  // list. It also leaves a last unpaired number out of the points: five coordinates give two
  // points.
  for (std::size_t i = 0; i + 1 < out.coordinates.size(); i += 2)
    out.points.emplace_back(out.coordinates[i], out.coordinates[i + 1]);
  return out;
}

// Adds two consistency checks to the plain decoding: the number of coordinates must be even, and
// the reported point count must match the decoded points. Failures are written to field_errors and
// never thrown from the decoding, so the branch keeps whatever was read.
BranchPoints read_branch_points(const ::com::Dispatch& branchs, const ::com::Variant& index, const Json& point_count,
                                Json& field_errors) {
  BranchPoints decoded;
  try {
    // If the call throws, decoded stays empty. The count comparison below still runs, so a
    // reported count of 3 then gives a mismatch entry next to the read error.
    decoded = decode_branch_points(branchs.call("BranchPoints", {index}), field_errors);
    if (decoded.coordinates.size() % 2 != 0)
      field_errors["BranchPoints"] =
          error_payload("invalid_coordinate_count", "BranchPoints contains an odd coordinate count.");
  } catch (const std::exception& error) {
    field_errors["BranchPoints"] = error_payload(error);
  }
  // A count that could not be read is not an integer and skips the comparison. With a count of 3
  // and four decoded coordinates, the two points trigger the mismatch.
  if (point_count.is_number_integer() &&
      point_count.get<std::int64_t>() != static_cast<std::int64_t>(decoded.points.size()))
    field_errors["BranchPointsCount"] =
        error_payload("point_count_mismatch", "BranchPointsCount=" + point_count.dump() +
                                                  ", decoded points=" + std::to_string(decoded.points.size()) + ".");
  return decoded;
}

// Reads one branch through calls that take the collection's own index. The ordinal counts from
// zero for the output, while index already includes the base found by leader_branch_index_base.
BranchRead read_branch(const ::com::Dispatch& branchs, std::int64_t ordinal, std::int64_t index,
                       BranchPointsCheck check) {
  BranchRead out;
  out.ordinal = ordinal;
  out.index = index;
  // The index travels to COM as a 32-bit integer. It is kept in the result because leader_branches
  // passes the same variant to BranchBegin.
  out.com_index = ::com::Variant::i4(static_cast<std::int32_t>(index));
  const auto& i = out.com_index;
  out.x = read_call(branchs, "BranchX", i, "BranchX", to_float_json, out.field_errors);
  out.y = read_call(branchs, "BranchY", i, "BranchY", to_float_json, out.field_errors);
  out.point_count = read_call(branchs, "BranchPointsCount", i, "BranchPointsCount", to_int_json, out.field_errors);
  if (check == BranchPointsCheck::checked) {
    out.decoded = read_branch_points(branchs, i, out.point_count, out.field_errors);
  } else {
    // The unchecked form decodes the points without the parity and count comparisons. A failed
    // call is still recorded, so the branch is returned in either case.
    try {
      out.decoded = decode_branch_points(branchs.call("BranchPoints", {i}), out.field_errors);
    } catch (const std::exception& e) {
      out.field_errors["BranchPoints"] = error_payload(e);
    }
  }
  return out;
}

// Finds out whether the branch collection counts from 0 or from 1 by trying a BranchPoints call
// with each. Returns the base and a null error, or a null base and an error that carries both
// failures.
std::pair<Json, Json> leader_branch_index_base(const ::com::Dispatch& branchs, std::int64_t count) {
  // With no branches there is nothing to probe, so the base is given as 0 without a call and
  // without an error.
  if (count <= 0) return {0, nullptr};
  std::vector<std::string> failures;
  // The order decides the result: 0 is taken as soon as it is accepted, and 1 is tried only after
  // 0 has thrown. The points returned by the probe are dropped; read_branch fetches them again.
  for (int base : {0, 1}) {
    try {
      branchs.call("BranchPoints", {::com::Variant::i4(base)});
      return {base, nullptr};
    } catch (const std::exception& error) {
      auto record = error_payload(error);
      failures.push_back(record["type"].get<std::string>() + ": " + record["message"].get<std::string>());
    }
  }
  // Both entries of failures exist here, because the loop ends without returning only when each of
  // the two calls has thrown.
  return {nullptr,
          error_payload("RuntimeError", "Cannot determine IBranchs index base: " + failures[0] + "; " + failures[1])};
}

}  // namespace drawing

namespace {

// The tables give the readable names that the record carries next to the raw numbers.
// leader_findings reports a value as unsupported when its resolved name is "unknown", so the
// entries for arrows, shelf directions and signs also decide which values raise that finding.
const NameTable arrow_type_names{
    {0, "without_arrow"}, {1, "leader_point"}, {2, "arrow"},        {3, "upper_half_arrow"}, {4, "lower_half_arrow"},
    {5, "notch"},         {6, "left_notch"},   {7, "right_angle"},  {8, "closed_arrow"},     {9, "open_arrow"},
    {10, "dot"},          {11, "small_dot"},   {12, "triangle_60"}, {13, "triangle_90"}};
const NameTable shelf_direction_names{{-1, "left"}, {0, "none"}, {1, "right"}, {2, "up"}, {3, "down"}};
const NameTable sign_type_names{{0, "none"},  {1, "glue"},         {2, "soldering"},    {3, "sewing"},
                                {4, "cramp"}, {5, "corner_cramp"}, {6, "montage_joint"}};
// The form name goes into the subtype data only. Form is not among the fields that leader_findings
// checks for unsupported values.
const NameTable position_form_names{
    {0, "single_text"}, {1, "open_text"}, {2, "circle"}, {3, "hexagon"}, {4, "circle_with_separator"}};

// Goes both into the compatibility status of each leader and into the compatibility block of the
// whole answer, so the two lists stay equal.
Json unsupported_fields() {
  return Json::array({"ILeader.GetSignPosition", "IBranchs.GetBaseObject", "IBranchs.BranchX0", "IBranchs.BranchY0"});
}

// Both pointers refer to string literals, which live for the whole program, so the struct can be
// copied and returned freely.
struct Subtype {
  const char* name;
  const char* interface_name;
};

// Maps the drawing object type to the leader kind and to the interface that leader_payload casts
// to. A type that is null, not an integer or outside 20 to 23 gives "unknown" with IBaseLeader,
// and no typed cast is then attempted.
Subtype subtype_of(const Json& drawing_object_type) {
  if (drawing_object_type.is_number_integer()) {
    switch (drawing_object_type.get<std::int64_t>()) {
      case 20: return {"simple", "ILeader"};
      case 21: return {"position", "IPositionLeader"};
      case 22: return {"brand", "IBrandLeader"};
      case 23: return {"mark", "IMarkLeader"};
      default: break;
    }
  }
  return {"unknown", "IBaseLeader"};
}

// Tells whether a text payload shows nothing. A record that is not an object, a missing value and
// a value that is not a string count as blank, as does a string made only of whitespace.
bool blank_text(const Json& record) {
  auto value = record.is_object() ? record.value("value", Json("")) : Json("");
  if (!value.is_string()) return true;
  auto text = value.get<std::string>();
  return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// One branch of a leader record.
struct LeaderBranch {
  // Has to stay the first member: leader_branches initializes the struct from a BranchRead alone
  // and leaves the other members at their defaults.
  BranchRead read;
  // Sum of the straight segments between consecutive points. It stays at zero for a branch with
  // fewer than two points.
  double polyline_length = 0.0;
  Json branch_begin = nullptr;  // ILeader.BranchBegin; null when not a simple leader or unreadable

  Json to_json() const {
    Json points = Json::array();
    for (std::size_t k = 0; k < read.decoded.points.size(); ++k) {
      Json p = Json::object();
      p["index"] = k;
      p["x"] = read.decoded.points[k].first;
      p["y"] = read.decoded.points[k].second;
      points.push_back(p);
    }
    Json item = object_with_room(12);
    item["ordinal"] = read.ordinal;
    item["com_index"] = read.index;
    // These two keys and the endpoint below carry the same values, read from BranchX and BranchY.
    item["branch_x0"] = read.x;
    item["branch_y0"] = read.y;
    item["endpoint"] = Json{{"x", read.x}, {"y", read.y}};
    item["point_count"] = read.point_count;
    // Stands beside the reported point_count so that a reader can see both numbers when they
    // differ.
    item["decoded_point_count"] = read.decoded.points.size();
    item["points"] = points;
    item["polyline_length"] = polyline_length;
    item["branch_begin"] = branch_begin;
    // The base object of a branch is not asked for. The block is constant, which gives each branch
    // the same keys.
    Json binding = Json::object();
    binding["available"] = false;
    binding["resolution"] = "unresolved";
    binding["status"] = "unsupported_v21";
    binding["reference"] = nullptr;
    item["base_object"] = binding;
    item["field_errors"] = read.field_errors;
    return item;
  }
};

// The branch list of a leader record.
struct LeaderBranches {
  bool available = false;  // IBranchs answered
  Json origin_x = nullptr, origin_y = nullptr;
  // Both stay null when the list could not be opened. A positive count with a null index_base
  // means that neither base was accepted, and items is empty in that case.
  Json count = nullptr, index_base = nullptr;
  std::vector<LeaderBranch> items;
  Json error = nullptr;

  Json to_json() const {
    Json out = object_with_room(8);
    out["available"] = available;
    out["origin"] = Json{{"x", origin_x}, {"y", origin_y}};
    out["count"] = count;
    out["index_base"] = index_base;
    Json list = Json::array();
    for (const auto& item : items) list.push_back(item.to_json());
    out["items"] = list;
    out["source_interface"] = "IBranchs";
    if (available) out["coordinate_system"] = "DrawingObjectParamType-dependent";
    out["error"] = error;
    return out;
  }
};

// Builds the branch list: open it, read the origin, find the index base, then read each branch
// with its length. The second argument is set only for simple leaders, because BranchBegin is
// called on ILeader; for the others it is an empty dispatch.
Json leader_branches(const ::com::Dispatch& raw, const ::com::Dispatch& simple) {
  LeaderBranches out;
  auto opened = open_branch_list(raw, out);
  // Without an opened list the record still has its full set of main keys, with available false
  // and no items.
  if (!opened) return out.to_json();
  const auto& [branchs, count] = *opened;
  out.origin_x = safe_float(branchs, "X0");
  out.origin_y = safe_float(branchs, "Y0");
  auto [base, base_error] = leader_branch_index_base(branchs, count);
  out.available = true;
  out.count = count;
  out.index_base = base;
  // When the base is unknown no branch can be addressed. The origin and the count are kept, and
  // the probe's error is stored below to explain the empty items.
  if (!base.is_null()) {
    // The ordinal runs from zero whatever the base is. With base 1 and three branches, ordinals 0,
    // 1, 2 read the indices 1, 2, 3.
    for (std::int64_t ordinal = 0; ordinal < count; ++ordinal) {
      LeaderBranch branch{
          read_branch(branchs, ordinal, ordinal + base.get<std::int64_t>(), BranchPointsCheck::checked)};
      const auto& points = branch.read.decoded.points;
      // Starting at 1 pairs each point with the one before it. The points (0, 0), (3, 4), (3, 10)
      // add 5 and 6 and give a length of 11.
      for (std::size_t k = 1; k < points.size(); ++k)
        branch.polyline_length +=
            std::hypot(points[k].first - points[k - 1].first, points[k].second - points[k - 1].second);
      if (simple) {
        try {
          branch.branch_begin = to_bool_json(simple.call("BranchBegin", {branch.read.com_index}));
        } catch (const std::exception& error) {
          // The failure is filed with the branch's other field errors and branch_begin stays null,
          // so the rest of the branch is kept.
          branch.read.field_errors["ILeader.BranchBegin"] = error_payload(error);
        }
      }
      out.items.push_back(std::move(branch));
    }
  }
  out.error = base_error;
  return out.to_json();
}

// Asks for the branch text point with up to three argument forms and reports the first that yields
// coordinates. The result has the same six keys on success and on failure.
Json branch_text_position(const ::com::Dispatch& leader) {
  Json out = object_with_room(5);
  auto available = [&](const OutXY& p) {
    out["available"] = true;
    out["ok"] = p.ok;
    out["x"] = p.x;
    out["y"] = p.y;
  };
  // Without arguments, then with two zero coordinates; a refused form tries the next.
  for (bool zeros : {false, true}) {
    ::com::Args args;
    if (zeros) args = {::com::Variant::r8(0.0), ::com::Variant::r8(0.0)};
    auto p = value_or_error([&] { return out_xy(leader.call("GetBranchTextPosition", args)); });
    // Two conditions are checked: the call did not fail, and its answer could be read as a
    // coordinate pair. When either is missing, the next form is tried.
    if (p.ok() && *p.value) {
      available(**p.value);
      break;
    }
  }
  // The key "available" is set only by a successful form, so its absence means that both forms
  // above gave nothing.
  if (!out.contains("available")) {
    try {
      // The last form passes two empty variants. Its exception is the one that reaches the record;
      // the failures of the earlier forms are dropped.
      auto answer = leader.call("GetBranchTextPosition", {::com::Variant(), ::com::Variant()});
      // The out-slots come back by value: their coordinates stay at zero.
      available(out_xy(answer).value_or(OutXY{truthy(answer), 0.0, 0.0}));
      out["error"] = nullptr;
    } catch (const std::exception& error) {
      out["available"] = false;
      out["ok"] = nullptr;
      out["x"] = nullptr;
      out["y"] = nullptr;
      out["error"] = error_payload(error);
    }
  } else {
    out["error"] = nullptr;
  }
  // The branches above fill the keys by different routes. Copying them into a new object gives one
  // fixed key order, with source placed before error.
  Json ordered = Json::object();
  for (const char* key : {"available", "ok", "x", "y"}) ordered[key] = out[key];
  ordered["source"] = "IBaseLeader.GetBranchTextPosition";
  ordered["error"] = out["error"];
  return ordered;
}

// The texts are gathered once and moved in: the leader record copies them from here.
Json subtype_data(const TextRecordReader& reader, const ::com::Dispatch& typed, const std::string& subtype) {
  // Shortens the reads below. A member that is absent becomes an empty payload, while any other
  // COM failure leaves subtype_data as an exception.
  auto text = [&](const char* member) { return text_member_payload(reader, typed, member); };
  Json out = object_with_room(18);
  if (subtype == "simple") {
    out["shelf_direction"] = safe_int(typed, "ShelfDirection");
    out["sign_type"] = safe_int(typed, "SignType");
    // The spelling with a double r is the member name sent to COM and must stay as it is. The
    // output key differs from it on purpose of the lookup: only the quoted member name reaches the
    // object.
    out["processing_by_contour"] = safe_bool(typed, "Arround");
    out["auto_sorted"] = safe_bool(typed, "AutoSorted");
    out["parallel_branch"] = safe_bool(typed, "ParallelBranch");
    Json texts = Json::object();
    for (const auto& [key, member] :
         std::vector<std::pair<const char*, const char*>>{{"text_after_shelf", "TextAfterShelf"},
                                                          {"text_on_branch", "TextOnBranch"},
                                                          {"text_on_shelf", "TextOnShelf"},
                                                          {"text_under_branch", "TextUnderBranch"},
                                                          {"text_under_shelf", "TextUnderShelf"}})
      texts[key] = text(member);
    out["texts"] = std::move(texts);
  } else if (subtype == "position") {
    out["positions"] = text("Positions");
    out["under_position_text"] = text("UnderPositionText");
    // The two payloads appear both as keys of their own and under "texts", which leader_payload
    // copies into the record for all kinds of leader.
    Json texts = Json::object();
    texts["positions"] = out["positions"];
    texts["under_position_text"] = out["under_position_text"];
    out["texts"] = std::move(texts);
    out["shelf_direction"] = safe_int(typed, "ShelfDirection");
    Json form = safe_int(typed, "Form");
    out["form"] = form;
    out["form_name"] = enum_name(form, position_form_names);
    out["shelf_visible"] = safe_bool(typed, "ShelfVisible");
    out["text_direction"] = safe_int(typed, "TextDirection");
    out["horizontally"] = safe_bool(typed, "Horizontally");
  } else {
    // Brand and mark leaders share these reads. Only the direction below tells them apart.
    out["designation"] = text("Designation");
    out["text_on_branch"] = text("TextOnBranch");
    out["text_under_branch"] = text("TextUnderBranch");
    Json texts = Json::object();
    for (const char* key : {"designation", "text_on_branch", "text_under_branch"}) texts[key] = out[key];
    out["texts"] = std::move(texts);
    if (subtype == "brand") {
      Json direction = safe_bool(typed, "Direction");
      out["direction"] = direction;
      // An unread direction stays null here, because calling get<bool> on a null value would
      // throw.
      out["direction_name"] = direction.is_null() ? Json() : Json(direction.get<bool>() ? "right" : "left");
    } else {
      // A mark leader is not asked for a direction. The null keys keep its data in the same shape
      // as that of a brand leader.
      out["direction"] = nullptr;
      out["direction_name"] = nullptr;
    }
  }
  return out;
}

// Builds one finding and ties it to its leader by locator and reference. The record must already
// hold both keys, since at() throws when one is missing.
Json leader_finding(const std::string& code, const std::string& severity, const std::string& check_kind,
                    const std::string& message, const Json& record) {
  Json out = object_with_room(7);
  out["code"] = code;
  out["severity"] = severity;
  out["check_kind"] = check_kind;
  // A heuristic finding says outright that it is not an engineering error. For an exact one the
  // question is left open with null.
  out["engineering_error"] = check_kind == "heuristic" ? Json(false) : Json();
  out["message"] = message;
  out["related_locator"] = record.at("locator");
  out["related_reference"] = record.at("reference");
  return out;
}

// Lists the checks with their kind, whatever the drawing contains. The codes are repeated by hand
// from leader_findings and inspect_leaders_core, so a new or renamed check has to be changed here
// too.
Json leader_check_catalog() {
  Json out = Json::array();
  for (const auto& [code, kind] :
       std::vector<std::pair<const char*, const char*>>{{"leader_without_branches", "exact"},
                                                        {"branch_without_points", "exact"},
                                                        {"zero_length_branch", "exact"},
                                                        {"duplicate_branch_points", "exact"},
                                                        {"base_object_unavailable_v21", "exact"},
                                                        {"sign_without_text", "exact"},
                                                        {"position_without_positions", "exact"},
                                                        {"designation_missing", "exact"},
                                                        {"unknown_leader_type", "exact"},
                                                        {"unsupported_enum", "exact"},
                                                        {"partial_v21_interface", "exact"},
                                                        {"text_outside_leader_bbox", "heuristic"},
                                                        {"leader_outside_sheet", "heuristic"},
                                                        {"duplicate_leader_position", "heuristic"}}) {
    Json entry = Json::object();
    entry["code"] = code;
    entry["check_kind"] = kind;
    out.push_back(entry);
  }
  return out;
}

// Checks a single leader using its finished JSON and makes no COM calls. It relies on the keys
// written by LeaderRecord::to_json; a missing one would throw. Checks that need other leaders or
// the sheet are made in inspect_leaders_core.
Json leader_findings(const Json& record) {
  Json out = Json::array();
  auto add = [&](const char* code, const char* severity, const char* kind, const std::string& message) {
    out.push_back(leader_finding(code, severity, kind, message, record));
  };
  const auto& subtype = record.at("leader_subtype");
  if (subtype == "unknown") add("unknown_leader_type", "warning", "exact", "Unknown leader drawing object type.");
  for (const char* field : {"arrow_type", "sign_type", "shelf_direction"}) {
    // A null value was not read or does not apply to this kind of leader, so it is no unsupported
    // value. Only a value that is present and has no name gets reported.
    if (record.at(field).is_null() || record.at(std::string(field) + "_name") != "unknown") continue;
    add("unsupported_enum", "warning", "exact",
        std::string("Unsupported ") + field + " value: " + record.at(field).dump() + ".");
  }
  const auto& branches = record.at("branches");
  if (branches.at("available") == Json(true) && branches.at("count") == Json(0))
    add("leader_without_branches", "warning", "exact", "Leader has no branches.");
  for (const auto& branch : branches.at("items")) {
    const auto& points = branch.at("points");
    if (points.empty()) add("branch_without_points", "warning", "exact", "Leader branch has no readable points.");
    // The exact comparison with zero works because identical points add exactly 0.0 each. A branch
    // with a single point also has length zero, and the size test keeps it out.
    if (points.size() >= 2 && branch.at("polyline_length").get<double>() == 0.0)
      add("zero_length_branch", "warning", "exact", "Leader branch has zero polyline length.");
    for (std::size_t k = 1; k < points.size(); ++k) {
      if (points.at(k).at("x") == points.at(k - 1).at("x") && points.at(k).at("y") == points.at(k - 1).at("y")) {
        add("duplicate_branch_points", "warning", "exact", "Leader branch contains duplicate adjacent points.");
        // One finding for a branch is enough, however many adjacent pairs coincide.
        break;
      }
    }
  }
  // Added for each leader without a condition, since the base object is not read for any of them.
  add("base_object_unavailable_v21", "info", "exact",
      "IBranchs.GetBaseObject is not present in the KOMPAS v21 type library.");
  const auto& texts = record.at("texts");
  // all_of is also true for an empty set of texts. The test for a null sign type comes first and
  // rules out a simple leader whose ILeader cast failed, so missing texts are not reported as
  // empty ones.
  if (subtype == "simple" && !record.at("sign_type").is_null() && record.at("sign_type") != Json(0) &&
      std::all_of(texts.begin(), texts.end(), [](const Json& t) { return blank_text(t); }))
    add("sign_without_text", "warning", "exact", "Leader sign is set but all exposed text fields are empty.");
  const auto& data = record.at("subtype_data");
  // The data is null when the typed cast failed. The leader then gets the partial interface
  // finding below instead of one about an empty text.
  if (subtype == "position" && data.is_object() && blank_text(data.at("positions")))
    add("position_without_positions", "warning", "exact", "Position leader has empty Positions text.");
  if ((subtype == "brand" || subtype == "mark") && data.is_object() && blank_text(data.at("designation")))
    add("designation_missing", "warning", "exact", "Brand/mark leader has an empty designation.");
  if (record.at("compatibility_status").at("partial") == Json(true))
    add("partial_v21_interface", "warning", "exact", "One or more leader interfaces could not be read.");
  const auto& box = record.at("bounding_rectangle");
  const auto& position = record.at("branch_text_position");
  // The order matters: the numbers are converted only after both blocks are known to be available
  // and the coordinates are known to be numeric.
  if (box.value("available", false) && position.at("available") == Json(true) && position.at("ok") == Json(true) &&
      position.at("x").is_number() && position.at("y").is_number()) {
    double x = position.at("x").get<double>(), y = position.at("y").get<double>();
    // A point that lies exactly on an edge counts as inside.
    if (x < box.at("x_min").get<double>() || x > box.at("x_max").get<double>() || y < box.at("y_min").get<double>() ||
        y > box.at("y_max").get<double>())
      add("text_outside_leader_bbox", "review", "heuristic",
          "Branch text point is outside the API5 leader bounding rectangle.");
  }
  return out;
}

// Compares with a relative tolerance of 1e-9 and an absolute floor of 1e-6. Up to a magnitude of
// 1000 the floor decides; at 100000 the allowed difference grows to 0.0001.
bool close(double a, double b) {
  return std::fabs(a - b) <= std::max(1e-9 * std::max(std::fabs(a), std::fabs(b)), 1e-6);
}

}  // namespace

// Reads one leader: the common data through IBaseLeader, then the typed interface, the branches
// and the texts. The values are collected in a LeaderRecord and turned into JSON at the end.
// Failed casts are noted in interface_errors and the reading goes on.
Json ContentReader::leader_payload(const ::com::Dispatch& raw, std::int64_t view_index, const ::com::Dispatch& view,
                                   bool checks) {
  auto reader = text_reader();
  Json interface_errors = Json::object();
  ::com::Dispatch base = raw;
  try {
    // When this cast fails, base remains the raw object and the common members are read from it.
    base = cast_api7(raw, "IBaseLeader");
  } catch (const std::exception& error) {
    interface_errors["IBaseLeader"] = error_payload(error);
  }
  // Room for the 24 members that to_json adds to the base and the sheet's two.
  Json out = object_base(base, view_index, view, 26);
  auto subtype = subtype_of(out["drawing_object_type"]);
  std::string name = subtype.name;
  ::com::Dispatch typed;
  if (name != "unknown") {
    try {
      typed = cast_api7(raw, subtype.interface_name);
    } catch (const std::exception& error) {
      interface_errors[subtype.interface_name] = error_payload(error);
    }
  }
  // If the ILeader cast of a simple leader failed, typed is empty too, and the branches are read
  // without BranchBegin.
  Json branches = leader_branches(raw, name == "simple" ? typed : ::com::Dispatch());
  Json text_position = branch_text_position(base);
  Json arrow_type = safe_int(base, "ArrowType");
  Json data = typed ? subtype_data(reader, typed, name) : Json();

  LeaderRecord record;
  // Copied out now, because the object it comes from is moved into the record further down.
  Json view_number = out["view_number"];
  // The locator prefers the view's number and falls back to its index. View number 2 and reference
  // 1234 give "view:2/leader:1234"; an unread reference gives "leader:unknown".
  record.locator = "view:" + (view_number.is_null() ? std::to_string(view_index) : view_number.dump()) +
                   "/leader:" + (out["reference"].is_null() ? std::string("unknown") : out["reference"].dump());
  record.owner_view.index = view_index;
  record.owner_view.number = view_number;
  record.owner_view.name = out["view_name"].get<std::string>();
  record.owner_view.reference = safe_int(view, "Reference");
  // From here on out is moved away and must not be read; everything taken from it has to stand
  // above this line.
  record.base = std::move(out);
  record.subtype = name;
  record.source_interface = subtype.interface_name;
  record.arrow_type = std::move(arrow_type);
  // Only these two kinds read a shelf direction. The test for an object comes first, because data
  // is null when the typed cast failed.
  bool shelf_kind = data.is_object() && (name == "simple" || name == "position");
  record.shelf_direction = shelf_kind ? data["shelf_direction"] : Json();
  bool simple = data.is_object() && name == "simple";
  record.sign_type = simple ? data["sign_type"] : Json();
  record.around = simple ? data["processing_by_contour"] : Json();
  record.auto_sorted = simple ? data["auto_sorted"] : Json();
  record.parallel_branch = simple ? data["parallel_branch"] : Json();
  record.branches = std::move(branches);
  record.branch_text_position = std::move(text_position);
  // Must come before data is moved into subtype_data below. Without typed data the texts are an
  // empty object and not null, so leader_findings can iterate over them.
  record.texts = data.is_object() ? data["texts"] : Json::object();
  record.subtype_data = std::move(data);
  record.interface_errors = std::move(interface_errors);
  // The findings read the record as built so far and are its last key: one JSON form, not two.
  Json json = std::move(record).to_json();
  if (checks) json["diagnostics"] = leader_findings(json);
  return json;
}

// Callable only on a record that is given up: the members are moved into the result, so the record
// has no usable content afterwards. The order of the put calls is the order of the keys.
Json LeaderRecord::to_json() && {
  // What later keys read of the members is taken first, so that every member moves in.
  const bool partial =
      !interface_errors.empty() || !branches.at("error").is_null() || !branch_text_position.at("error").is_null();
  Json shelf = object_with_room(8);
  // Available refers to the origin alone. The end and the length are null even when this is true.
  shelf["available"] = branches.at("origin").at("x").is_number() && branches.at("origin").at("y").is_number();
  shelf["origin"] = branches.at("origin");
  shelf["direction"] = shelf_direction;
  Json shelf_direction_name = enum_name(shelf_direction, shelf_direction_names);
  shelf["direction_name"] = shelf_direction_name;
  shelf["end"] = nullptr;
  shelf["length"] = nullptr;
  shelf["status"] = "partial_v21";
  shelf["message"] = "v21 exposes shelf origin/direction but no reliable shelf end or length getter.";

  Json out = std::move(base);
  // Room for the 24 keys put below, counting the optional diagnostics. The number should follow
  // when a key is added; leader_payload reserves these and two more in advance.
  add_room(out, 24);
  put(out, "locator", std::move(locator));
  put(out, "owner_view", owner_view.to_json());
  put(out, "leader_subtype", std::move(subtype));
  put(out, "source_interface", std::move(source_interface));
  // The name is looked up first, since the value is moved away by the next line. The sign type
  // below follows the same order.
  Json arrow_type_name = enum_name(arrow_type, arrow_type_names);
  put(out, "arrow_type", std::move(arrow_type));
  put(out, "arrow_type_name", std::move(arrow_type_name));
  put(out, "shelf_direction", std::move(shelf_direction));
  put(out, "shelf_direction_name", std::move(shelf_direction_name));
  Json sign_type_name = enum_name(sign_type, sign_type_names);
  put(out, "sign_type", std::move(sign_type));
  put(out, "sign_type_name", std::move(sign_type_name));
  // One value goes out under two keys. The first put copies it and the second moves it, so
  // swapping the two argument forms would leave the second key without the value.
  put(out, "around", around);
  put(out, "processing_by_contour", std::move(around));
  put(out, "auto_sorted", std::move(auto_sorted));
  put(out, "parallel_branch", std::move(parallel_branch));
  put(out, "branches", std::move(branches));
  put(out, "branch_text_position", std::move(branch_text_position));
  put(out, "shelf_geometry", std::move(shelf));
  Json sign_position = object_with_room(5);
  sign_position["available"] = false;
  sign_position["status"] = "unsupported_v21";
  sign_position["member"] = "ILeader.GetSignPosition";
  sign_position["x"] = nullptr;
  sign_position["y"] = nullptr;
  put(out, "sign_position", std::move(sign_position));
  Json binding = object_with_room(6);
  binding["available"] = false;
  binding["resolution"] = "unresolved";
  binding["status"] = "unsupported_v21";
  binding["reference"] = nullptr;
  binding["member"] = "IBranchs.GetBaseObject";
  binding["message"] = "KOMPAS v21 does not expose a branch base-object getter.";
  put(out, "base_object_binding", std::move(binding));
  put(out, "texts", std::move(texts));
  put(out, "subtype_data", std::move(subtype_data));
  put(out, "source_interface_errors", std::move(interface_errors));
  Json compatibility = object_with_room(3);
  compatibility["target"] = "KOMPAS-3D v21 x64";
  compatibility["unsupported_fields"] = unsupported_fields();
  compatibility["partial"] = partial;
  put(out, "compatibility_status", std::move(compatibility));
  // leader_payload leaves this member unset and adds the key to the finished JSON itself, because
  // the findings are computed from that JSON.
  if (diagnostics) put(out, "diagnostics", std::move(*diagnostics));
  return out;
}

// Entry point for the leader inspection. The read-only requirement and the limit are checked
// before the scope is invoked, so a bad limit is refused before any leader is read.
Json DrawingContentService::inspect_leaders(std::string_view document_scope, const Json& max_objects) {
  require_active_readonly(document_scope, "inspect_drawing_leaders");
  auto limit = bounded(max_objects, "maxObjects", MAX_OBJECTS);
  return invoke_scope("inspect_drawing_leaders", document_scope,
                      [this, limit](const ::com::Dispatch& d) { return inspect_leaders_core(d, limit); });
}

// Does the inspection on an open document: collects the leaders of the views up to the limit, adds
// totals and sheet areas, then the checks. With needs other than answer, findings and
// compatibility notes are left out.
Json DrawingContentService::inspect_leaders_core(const ::com::Dispatch& document, std::int64_t max_objects,
                                                 RecordNeeds needs) {
  const bool checks = needs == RecordNeeds::answer;
  // The text readers keep the answer's needs: the extraction reads a leader with the same calls.
  ContentReader reader(session_);
  auto views = reader.drawing_views(document, false);
  Json records = Json::array(), view_errors = Json::array();
  std::int64_t total = 0;
  // Views may answer with different index bases, so the distinct ones are collected.
  std::set<std::string> bases;
  // Every view is counted, also past the limit: the total says what was left out.
  ContentReader::walk_symbol_containers(
      views, view_errors, [] { return true; },
      [&](std::int64_t index, const auto& view, const auto& container) {
        // The records left, and one more that probes the base past the limit too.
        const auto reads_left = std::max<std::int64_t>(max_objects - static_cast<std::int64_t>(records.size()), 0) + 1;
        // With a limit of 10 and 7 records so far, four items are requested; once the limit is
        // reached, one is still requested. The reported count is added to the total in full.
        auto listed = indexed_collection_items(container.get("Leaders"), "Leader", reads_left);
        bases.insert(listed.base);
        total += listed.count;
        for (const auto& element : listed.items) {
          // The extra probing item is dropped here, so the number of records never passes the
          // limit.
          if (static_cast<std::int64_t>(records.size()) >= max_objects) break;
          records.push_back(reader.leader_payload(object_of(element), index, view, checks));
        }
      });
  Json out = ContentReader::result(ContentReader::document_payload(document), "leaders", std::move(records),
                                   std::move(view_errors), max_objects);
  // Worked on apart: adding keys to an ordered record moves its values.
  Json leaders = std::move(out["leaders"]);
  out["total_available"] = total;
  // Twelve leaders found with ten returned gives true. The size is taken from leaders, because the
  // list has just been moved out of the result.
  out["truncated"] = total > static_cast<std::int64_t>(leaders.size());
  Json index_bases = Json::array();
  for (const auto& base : bases) {  // a std::set orders them by their text
    // The usual bases are written as numbers. Any other text is kept as a string, since stoi would
    // throw on text that is not a number.
    if (base == "0" || base == "1")
      index_bases.push_back(std::stoi(base));
    else
      index_bases.push_back(base);
  }
  out["collection_index_bases"] = index_bases;
  // Read before the findings, which touch no object: the calls keep their order.
  Json areas = Json::array();
  // The sheet areas are an addition to the answer. A failure to read them gives an empty list and
  // does not stop the inspection.
  try {
    areas = reader.layout_sheet_working_areas(cast_api7(document, "IDrawingDocument"));
  } catch (const std::exception&) {
    areas = Json::array();
  }
  // Has to return before the findings are gathered: records built without checks have no
  // "diagnostics" key, and at() would throw on them.
  if (!checks) {
    ContentReader::assign_object_sheet_numbers(leaders, areas);
    out["leaders"] = std::move(leaders);
    out["sheet_working_areas"] = std::move(areas);
    // Erasing the key before setting it again moves it to the end of the ordered result, behind
    // the keys added here.
    out.erase("mutation_performed");
    out["mutation_performed"] = false;
    return out;
  }
  Json diagnostics = Json::array();
  // The findings of the single leaders come first, followed by those on pairs and then those on
  // the sheet area.
  for (const auto& record : leaders)
    for (const auto& f : record.at("diagnostics")) diagnostics.push_back(f);
  // Compares leaders of the same view by their branch origin. Pairs with an unread coordinate are
  // skipped, so two missing origins do not count as equal. The finding belongs to the first leader
  // and names the second in other_locator.
  for_each_pair_in_one_view(leaders, [&](const Json& a, const Json& b) {
    const auto &oa = a.at("branches").at("origin"), &ob = b.at("branches").at("origin");
    if (!oa.at("x").is_number() || !oa.at("y").is_number() || !ob.at("x").is_number() || !ob.at("y").is_number())
      return;
    if (!close(oa.at("x").get<double>(), ob.at("x").get<double>()) ||
        !close(oa.at("y").get<double>(), ob.at("y").get<double>()))
      return;
    auto f = leader_finding("duplicate_leader_position", "review", "heuristic",
                            "Two leaders in the same view have the same exposed origin.", a);
    f["other_locator"] = b.at("locator");
    diagnostics.push_back(f);
  });
  ContentReader::assign_object_sheet_numbers(leaders, areas);
  out["leaders"] = std::move(leaders);
  // This reference points into out and holds only until a key is added there. The loop below
  // therefore writes to the separate diagnostics list, which is stored after the last use.
  const auto& listed = out["leaders"];
  Json bounds = single_work_area(areas);
  // Without a single work area there is nothing definite to compare with, and the sheet check is
  // skipped.
  if (!bounds.is_null()) {
    for (const auto& record : listed) {
      const auto& box = record.at("bounding_rectangle");
      if (!box.value("available", false)) continue;
      // The API5 box is normalized (min before max), so both corners inside is the whole box inside.
      if (!Rect::of(bounds).contains(Rect::of(box)))
        diagnostics.push_back(leader_finding("leader_outside_sheet", "review", "heuristic",
                                             "API5 leader bounding rectangle is outside the only sheet work area.",
                                             record));
    }
  }
  out["diagnostics"] = std::move(diagnostics);
  out["diagnostic_checks"] = leader_check_catalog();
  out["sheet_working_areas"] = std::move(areas);
  Json fallback = Json::object();
  fallback["status"] = "bbox_live_unverified";
  fallback["used_for"] = "bounding_rectangle_when_available";
  fallback["base_object_reference"] = "unavailable";
  Json compatibility = compatibility_block(std::move(fallback));
  compatibility["unsupported_v21_members"] = unsupported_fields();
  out["compatibility"] = std::move(compatibility);
  out.erase("mutation_performed");
  out["mutation_performed"] = false;
  return out;
}

}  // namespace corvane::services
