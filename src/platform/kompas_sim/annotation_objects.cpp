/*
 * Describes drawing annotations (dimensions, leaders, tolerance frames, marks and the like) by
 * static tables of kinds and interfaces, and uses those tables to check, load, save and look up
 * their stored data. For each kind, registration hands the document model a loader, a saver and a
 * walker that refer back to that kind's table row. A loader turns one JSON object into a node,
 * refusing keys that the node's interfaces do not know. The saver writes the node back without the
 * scalars that equal their defaults, so the tables decide both what a file may hold and what it
 * leaves out.
 */
#include "platform/kompas_sim/annotation_objects.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/text_render.hpp"

namespace kompas_sim {

namespace {

using json = nlohmann::json;
using VK = ValueKind;

// The default given here is also what the savers compare with: an equal value is left out of the
// file. Changing a default therefore changes the meaning of files that omit the member.
StoredMember r8(const char* name, double value = 0.0) { return {name, VK::r8, value}; }
StoredMember i4(const char* name, int value = 0) { return {name, VK::i4, value}; }
StoredMember flag(const char* name, bool value = false) { return {name, VK::boolean, value}; }
StoredMember str(const char* name, const char* value = "") { return {name, VK::string, value}; }

// For the many coordinate members that are plain reals with a default of 0.0; a real with another
// default needs r8 directly.
std::vector<StoredMember> reals(std::initializer_list<const char*> names) {
  std::vector<StoredMember> out;
  for (const char* name : names) out.push_back(r8(name));
  return out;
}

// Joins member lists so that a row can mix kinds of values. The left list is taken by value and
// extended, so shared lists such as xy3 can be used in several rows without being changed.
std::vector<StoredMember> operator+(std::vector<StoredMember> a, const std::vector<StoredMember>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each row gives the interface name, its scalar members, its one-line members and its multi-line
// texts, in that order. The table is built on first use and then stays constant, so the pointers
// into it that the lookups hand out remain valid. A member moved between the last two lists
// changes how it is stored: load_object puts lines and texts in separate maps.
const std::vector<InterfaceSpec>& specs() {
  static const std::vector<InterfaceSpec> table = [] {
    std::vector<InterfaceSpec> t;
    const auto xy3 = reals({"X1", "Y1", "X2", "Y2", "X3", "Y3"});
    const auto shelf = reals({"ShelfX", "ShelfY"});
    const auto centre = reals({"Xc", "Yc"});
    t.push_back({"ILineDimension", reals({"Angle"}) + std::vector{i4("Orientation")} + shelf + xy3, {}, {}});
    t.push_back({"IAngleDimension",
                 std::vector{flag("Direction"), i4("DimensionType")} + reals({"Angle1", "Angle2", "Radius"}) + shelf +
                     centre + xy3,
                 {},
                 {}});
    t.push_back({"IArcDimension",
                 std::vector{flag("Direction"), flag("TextPointer"), i4("DimensionType")} + shelf + centre + xy3,
                 {},
                 {}});
    t.push_back(
        {"IDiametralDimension", reals({"Angle", "Radius"}) + centre + std::vector{i4("DimensionType")}, {}, {}});
    t.push_back(
        {"IRadialDimension", reals({"Angle", "Radius"}) + centre + shelf + std::vector{i4("DimensionType")}, {}, {}});
    t.push_back(
        {"IHeightDimension", reals({"X", "Y", "X1", "Y1", "X2", "Y2"}) + std::vector{i4("DimensionType")}, {}, {}});
    t.push_back({"IBreakLineDimension", shelf + xy3, {}, {}});
    t.push_back({"IBreakRadialDimension",
                 reals({"Angle", "BreakAngle", "BreakLength", "BreakX1", "BreakY1", "BreakX2", "BreakY2", "Radius"}) +
                     centre + std::vector{i4("TextOnLine")},
                 {},
                 {}});
    // AutoNominalValue is true by default, and load_object and save_object repeat that true when
    // the property is absent. The three places have to agree, or a dimension would gain or lose
    // its generated nominal text on a round trip.
    t.push_back({"IDimensionText",
                 {r8("NominalValue"), flag("AutoNominalValue", true), r8("HighDeviationValue"), r8("LowDeviationValue"),
                  flag("DeviationOn"), i4("DeviationType"), str("Tolerance"), flag("ToleranceOn"), flag("HasTolerance"),
                  i4("Accuracy", -1), i4("AccuracyDecimalsCount"), i4("Brackets"), flag("Rectangle"), flag("Underline"),
                  i4("Sign"), str("SignFont"), i4("Style"), i4("TextAlign"), i4("TextFormat")},
                 {"Prefix", "NominalText", "Suffix", "Unit", "HighDeviation", "LowDeviation"},
                 {"TextUnder"}});
    // An empty row: objects answer this interface, but it adds no stored member, so a lookup moves
    // on to the next interface.
    t.push_back({"IDimension2D", {}, {}, {}});
    t.push_back({"IDimensionParams",
                 {i4("ArrowPos"), i4("ArrowType1", 2), i4("ArrowType2", 2), flag("Gap"), i4("GapValue"),
                  flag("RemoteLine1", true), flag("RemoteLine2", true), r8("ShelfAngle"), i4("ShelfDirection"),
                  r8("ShelfLength"), i4("TextBase"), i4("TextOnLine"), i4("TextPos"), i4("TextType")},
                 {},
                 {}});
    t.push_back({"IBaseLeader", {i4("ArrowType", 2)}, {}, {}});
    t.push_back({"IBranchs", reals({"X0", "Y0"}), {}, {}});
    t.push_back({"ILeader",
                 {i4("ShelfDirection", 1), i4("SignType"), flag("Arround"), flag("ParallelBranch")},
                 {},
                 {"TextAfterShelf", "TextOnBranch", "TextOnShelf", "TextUnderBranch", "TextUnderShelf"}});
    t.push_back(
        {"IPositionLeader",
         {i4("ShelfDirection", 1), i4("Form"), flag("ShelfVisible", true), i4("TextDirection"), flag("Horizontally")},
         {},
         {"Positions", "UnderPositionText"}});
    t.push_back({"IBrandLeader", {flag("Direction", true)}, {}, {"Designation", "TextOnBranch", "TextUnderBranch"}});
    t.push_back({"IMarkLeader", {flag("Direction", true)}, {}, {"Designation", "TextOnBranch", "TextUnderBranch"}});
    t.push_back({"IChangeLeader", {}, {}, {"Designation"}});
    t.push_back({"IRough", reals({"BranchX0", "BranchY0", "ShelfX", "ShelfY"}), {}, {}});
    t.push_back({"IRoughParams",
                 {i4("SignType"), flag("ProcessingByContour"), i4("ArrowType", 2), flag("ArrowInside"),
                  i4("ShelfDirection", 1), r8("LeaderAngle"), r8("LeaderLength")},
                 {},
                 {"RoughParamText", "ProcessText", "BaseLengthText", "TrendText"}});
    t.push_back({"ITolerance", {i4("Style"), i4("Color")}, {}, {}});
    t.push_back({"IToleranceParam",
                 {str("Value"), i4("BasePointPos"), i4("BaseSign1"), i4("BaseSign2"), i4("PrefixSign"), i4("Sign"),
                  i4("SuffixSign"), flag("Vertical")},
                 {"BaseValue1", "BaseValue2"},
                 {}});
    t.push_back({"IBase", reals({"X0", "Y0", "BranchX", "BranchY"}) + std::vector{flag("DrawType")}, {}, {"Text"}});
    t.push_back({"IAxisLine", reals({"X1", "Y1", "X2", "Y2", "Angle", "Length"}), {}, {}});
    t.push_back({"ICentreMarker",
                 reals({"X", "Y", "Angle", "CrosshairSize"}) + std::vector{flag("CrosshairSizeModify"), i4("SignType")},
                 {},
                 {}});
    t.push_back({"IAxisLineParam",
                 {flag("AutoDetectedDash", true), flag("AutoDetectedDashModify"), r8("DashMaxLength"),
                  flag("DashMaxLengthModify"), r8("DottedLength"), flag("DottedLengthModify"), r8("Interval"),
                  flag("IntervalModify"), r8("JutLength"), r8("JutLength1"), r8("JutLength2"), flag("JutLengthModify")},
                 {},
                 {}});
    // Used by two kinds, the cut line and the building cut line, so a member added here becomes
    // valid in both collections.
    t.push_back({"ICutLine",
                 reals({"X1", "Y1", "X2", "Y2"}) + std::vector{i4("ArrowPos"), i4("ArrowType"), flag("AutoSheet"),
                                                               flag("AutoZone"), i4("AdditionalTextPos")},
                 {},
                 {"Text", "AdditionalText"}});
    t.push_back({"IViewPointer",
                 reals({"X1", "Y1", "X2", "Y2", "TextX", "TextY"}) +
                     std::vector{i4("ArrowType"), flag("AutoSheet"), flag("AutoZone")},
                 {},
                 {"Text", "AdditionalText"}});
    t.push_back({"IRemoteElement",
                 reals({"Xc", "Yc", "Width", "Height", "Radius", "FilletRadius", "ShelfX", "ShelfY"}) +
                     std::vector{i4("Form"), i4("ShelfDirection"), flag("AutoSheet"), flag("AutoZone")},
                 {},
                 {"AdditionalText", "TextUp", "TextDown"}});
    const auto line_geometry = reals({"X1", "Y1", "X2", "Y2", "Angle", "Length"});
    t.push_back({"IBrokenLine",
                 line_geometry + std::vector{i4("Style", 2), i4("BreaksCount", 1), r8("BreakDisplacement"),
                                             r8("BreakAmplitude", 5.0), flag("AutoBreakAmplitude", true),
                                             r8("JutValue"), flag("AutoJutValue", true), flag("Type1", true)},
                 {},
                 {}});
    t.push_back(
        {"IWaveLine",
         line_geometry + std::vector{i4("Style", 2), flag("Direction", true), r8("WaveLength", 10.0),
                                     i4("HalfWavesCount", 2), r8("WavesAmplitude", 2.0),
                                     flag("AutoWavesAmplitude", true), flag("WavesAmplitudeRepresentation", true)},
         {},
         {}});
    t.push_back({"IBuildingAxis", {}, {}, {"Text", "TextBefore", "TextAfter"}});
    t.push_back({"IMark", {}, {}, {"Name", "Number", "TextBefore", "TextAfter", "TextUnder"}});
    t.push_back({"IUnitMarking",
                 reals({"Xc", "Yc", "Width", "Height", "Radius", "FilletRadius", "ShelfX", "ShelfY"}) +
                     std::vector{i4("Form"), i4("ShelfDirection")},
                 {},
                 {"TextUp", "TextDown"}});
    t.push_back({"ICutUnitMarking",
                 reals({"Angle", "ShelfX", "ShelfY"}) + std::vector{i4("ShelfDirection")},
                 {},
                 {"TextUp", "TextDown"}});
    t.push_back({"IUnitNumber", {}, {}, {"TextUp", "TextDown"}});
    t.push_back({"IBrace", {}, {}, {"Text"}});
    t.push_back({"IMultiTextLeader", {}, {}, {"Text"}});
    return t;
  }();
  return table;
}

const std::vector<std::string> kDimensionInterfaces = {"IDimensionText", "IDimension2D", "IDimensionParams"};

// The kind's own interface comes first because lookups take the first match. IBreakRadialDimension
// and IDimensionParams both have TextOnLine, for example, and a break radial dimension resolves it
// to its own entry.
std::vector<std::string> with_dimension(const char* kind_interface) {
  std::vector<std::string> out{kind_interface};
  out.insert(out.end(), kDimensionInterfaces.begin(), kDimensionInterfaces.end());
  return out;
}

// Drawing-object type codes of the kinds whose codes are the simulator's own.
constexpr int kLineDimensionType = 9;
constexpr int kAngleDimensionType = 10;
constexpr int kDiametralDimensionType = 11;
constexpr int kRadialDimensionType = 12;
constexpr int kRoughType = 14;
constexpr int kDatumType = 16;
constexpr int kAxisLineType = 27;
constexpr int kCentreMarkerType = 28;
constexpr int kArcDimensionType = 35;
constexpr int kHeightDimensionType = 36;

// The row order is part of the contract. kind_info indexes this table with the enumerator's value,
// so row n must describe the kind whose value is n, and registration derives the walk order from
// the position. Inserting a row in the middle would shift both; a new kind goes at the end here
// and in the enumeration. Registered callbacks keep references to the rows, which is why the table
// is a constant static.
const std::vector<AnnotationKindInfo>& kinds_table() {
  static const std::vector<AnnotationKindInfo> table = [] {
    using K = AnnotationKind;
    // Members a radial dimension's branch may hold besides the X, Y and points common to branches
    // of other kinds; checked_branch takes the key "object" for this kind separately.
    const std::vector<StoredMember> radial_branch = {r8("Xc"),     r8("Yc"),          r8("Angle1"),
                                                     r8("Angle2"), flag("Direction"), flag("BranchBegin")};
    std::vector<AnnotationKindInfo> t = {
        {K::line_dimension,
         "line",
         "line_dimensions",
         "LineDimensions",
         "LineDimension",
         with_dimension("ILineDimension"),
         kLineDimensionType,
         {}},
        {K::angle_dimension,
         "angle",
         "angle_dimensions",
         "AngleDimensions",
         "AngleDimension",
         with_dimension("IAngleDimension"),
         kAngleDimensionType,
         {}},
        {K::arc_dimension,
         "arc",
         "arc_dimensions",
         "ArcDimensions",
         "ArcDimension",
         with_dimension("IArcDimension"),
         kArcDimensionType,
         {}},
        {K::diametral_dimension,
         "diametral",
         "diametral_dimensions",
         "DiametralDimensions",
         "DiametralDimension",
         with_dimension("IDiametralDimension"),
         kDiametralDimensionType,
         {}},
        {K::radial_dimension, "radial", "radial_dimensions", "RadialDimensions", "RadialDimension",
         with_dimension("IRadialDimension"), kRadialDimensionType, radial_branch},
        {K::height_dimension,
         "height",
         "height_dimensions",
         "HeightDimensions",
         "HeightDimension",
         with_dimension("IHeightDimension"),
         kHeightDimensionType,
         {}},
        {K::break_line_dimension,
         "break_line",
         "break_line_dimensions",
         "BreakLineDimensions",
         "BreakLineDimension",
         with_dimension("IBreakLineDimension"),
         38,
         {}},
        {K::break_radial_dimension,
         "break_radial",
         "break_radial_dimensions",
         "BreakRadialDimensions",
         "BreakRadialDimension",
         with_dimension("IBreakRadialDimension"),
         15,
         {}},
        {K::leader, "leader", "leaders", "Leaders", "Leader", {"IBaseLeader", "IBranchs"}, 20, {flag("BranchBegin")}},
        {K::rough,
         "rough",
         "roughs",
         "Roughs",
         "Rough",
         {"IRough", "IRoughParams", "IBranchs"},
         kRoughType,
         {i4("ArrowType", 2), flag("ArrowInside")}},
        {K::tolerance,
         "tolerance",
         "tolerances",
         "Tolerances",
         "Tolerance",
         {"ITolerance", "IToleranceParam", "ITable", "IBranchs"},
         24,
         {i4("BranchPos"), i4("ToleranceArrowType", 1), flag("ArrowType")}},
        {K::datum, "datum", "bases", "Bases", "Base", {"IBase"}, kDatumType, {}},
        {K::axis_line,
         "axis_line",
         "axis_lines",
         "AxisLines",
         "AxisLine",
         {"IAxisLine", "IAxisLineParam"},
         kAxisLineType,
         {}},
        {K::centre_marker,
         "centre_marker",
         "centre_markers",
         "CentreMarkers",
         "CentreMarker",
         {"ICentreMarker", "IAxisLineParam"},
         kCentreMarkerType,
         {}},
        {K::cut_line, "cut_line", "cut_lines", "CutLines", "CutLine", {"ICutLine"}, 19, {}},
        {K::view_pointer, "view_pointer", "view_pointers", "ViewPointers", "ViewPointer", {"IViewPointer"}, 18, {}},
        {K::remote_element,
         "remote_element",
         "remote_elements",
         "RemoteElements",
         "RemoteElement",
         {"IRemoteElement"},
         47,
         {}},
        {K::broken_line, "broken_line", "broken_lines", "BrokenLines", "BrokenLine", {"IBrokenLine"}, 57, {}},
        {K::wave_line, "wave_line", "wave_lines", "WaveLines", "WaveLine", {"IWaveLine"}, 55, {}},
        {K::building_axis,
         "building_axis",
         "building_axes",
         "BuildingAxes",
         "BuildingAxis",
         {"IBuildingAxis"},
         70,
         {},
         "IBuildingContainer"},
        {K::building_mark, "building_mark", "marks", "Marks", "Mark", {"IMark"}, 71, {}, "IBuildingContainer"},
        {K::unit_marking,
         "unit_marking",
         "unit_markings",
         "UnitMarkings",
         "UnitMarking",
         {"IUnitMarking"},
         61,
         {},
         "IBuildingContainer"},
        {K::cut_unit_marking,
         "cut_unit_marking",
         "cut_unit_markings",
         "CutUnitMarkings",
         "CutUnitMarking",
         {"ICutUnitMarking"},
         60,
         {i4("Stroke")},
         "IBuildingContainer"},
        {K::unit_number,
         "unit_number",
         "unit_numbers",
         "UnitNumbers",
         "UnitNumber",
         {"IUnitNumber"},
         74,
         {},
         "IBuildingContainer"},
        {K::brace, "brace", "braces", "Braces", "Brace", {"IBrace"}, 75, {}, "IBuildingContainer"},
        {K::multi_text_leader,
         "multi_text_leader",
         "multi_text_leaders",
         "MultiTextLeaders",
         "MultiTextLeader",
         {"IMultiTextLeader"},
         76,
         {},
         "IBuildingContainer"},
        // Listed last: the reference walk of the kinds above keeps its order.
        {K::building_cut_line,
         "building_cut_line",
         "building_cut_lines",
         "BuildingCutLines",
         "BuildingCutLine",
         {"ICutLine"},
         73,
         {},
         "IBuildingContainer"},
    };
    return t;
  }();
  return table;
}

// The leader interface of each leader type; other types answer none.
const char* leader_interface(int type) {
  switch (type) {
    case 20: return "ILeader";
    case 21: return "IPositionLeader";
    case 22: return "IBrandLeader";
    case 23: return "IMarkLeader";
    // Null means the type has no leader interface of its own, which makes annotation_interfaces
    // look at the change flag instead.
    default: return nullptr;
  }
}

}  // namespace

// The order of the result matters, since member lookups stop at the first interface that has the
// name. A leader of type 20 gets ILeader, IBaseLeader, IBranchs and then the two general
// interfaces. A leader of type 30 gets IChangeLeader in first place when the flag is set, and
// starts with IBaseLeader otherwise. For types 20 to 23 the flag has no effect on the list.
std::vector<std::string> annotation_interfaces(AnnotationKind kind, int type, bool change_leader) {
  const auto& info = kind_info(kind);
  std::vector<std::string> out;
  if (kind == AnnotationKind::leader) {
    if (const char* own = leader_interface(type)) {
      out.push_back(own);
    } else if (change_leader) {
      out.push_back("IChangeLeader");
    }
  }
  out.insert(out.end(), info.interfaces.begin(), info.interfaces.end());
  // These two have no row in specs(), so the member lookups step over them; the members common to
  // all kinds come from base_members() instead.
  out.push_back("IDrawingObject");
  out.push_back("IDrawingObject1");
  return out;
}

namespace {

// Base members stored in an object's props.
const std::vector<StoredMember>& base_members() {
  // Accepted on all kinds and looked up after the interfaces. Type is missing from this list
  // because its default depends on the object's type code, so the load and save code treats it
  // apart.
  static const std::vector<StoredMember> members = {i4("LayerNumber"), flag("Valid", true), flag("AutoSorted")};
  return members;
}

// Integers and reals are both accepted and come out as doubles. An empty array passes and gives an
// empty list; a caller that needs a certain length has to check it.
std::vector<double> reals_of(const json& value, const std::string& where) {
  if (!value.is_array()) throw FormatError(where + ": an array is expected");
  std::vector<double> out;
  for (const auto& v : value) {
    if (!v.is_number()) throw FormatError(where + ": numbers are expected");
    out.push_back(v.get<double>());
  }
  return out;
}

// The array is rebuilt from doubles, so [1, 2] is stored as [1.0, 2.0]. An exact count of 0 means
// any length is accepted, including none.
json reals_json(const json& value, const std::string& where, std::size_t exact = 0) {
  auto values = reals_of(value, where);
  if (exact && values.size() != exact) throw FormatError(where + ": " + std::to_string(exact) + " numbers expected");
  return json(values);
}

// Accepts whole numbers from 1. An unsigned value too large for 64 signed bits turns negative in
// the conversion and is refused as well. Frame sizes and cell spans use this check too, because
// they follow the same rule.
std::int64_t id_of(const json& value, const std::string& where) {
  if (!value.is_number_integer() || value.get<std::int64_t>() <= 0)
    throw FormatError(where + ": a persistent id is expected");
  return value.get<std::int64_t>();
}

constexpr int kAnnotationTextStyle = 1;

// Text members, frame cells and the holders of single lines are all made here, so they share one
// style number and are adopted by the document in the same way.
TextPtr load_text(DocumentModel& d, const json& value) {
  auto text = text_from_json(d.instance(), value, kAnnotationTextStyle);
  adopt_text(text, &d);
  return text;
}

// A line member is kept as the first line of a one-line text: {"items": [...]} is wrapped as
// {"lines": [{"items": [...]}]} and parsed like any text.
void load_line(DocumentModel& d, AnnotationNode& node, const std::string& name, const json& value) {
  if (!value.is_object()) throw FormatError("line: an object is expected");
  auto holder = load_text(d, json{{"lines", json::array({value})}});
  // The node must keep the holder because the line refers to its text only weakly. Without this
  // entry the text would have no owner here after the function returns, and line_json could not
  // write the line back.
  node.line_holders[name] = holder;
  node.lines[name] = holder->lines.front();
}

// The reverse of load_line. A line is not converted alone: the whole holding text is written, and
// the element at the line's own index is taken from it.
json line_json(const TextLineNode& line) {
  auto holder = line.text.lock();
  if (!holder) return json::object();
  json t = text_to_json(*holder);
  for (std::size_t i = 0; i < holder->lines.size(); ++i) {
    // Lines are compared by address, since two lines with equal content are still different lines.
    // If the text no longer holds this one, the result is an empty object.
    if (holder->lines[i].get() == &line) return t["lines"][i];
  }
  return json::object();
}

// Looks at the node's interfaces and not at the kind's table row, so what a leader accepts depends
// on its type: ShelfVisible is known on type 21 and unknown on type 20.
const StoredMember* scalar_of(const AnnotationNode& node, const std::string& name) {
  return stored_member(node.interfaces(), name);
}

TextSlot slot_of(const AnnotationNode& node, const std::string& name) {
  return kompas_sim::text_slot(node.interfaces(), name);
}

// A leader of type 21 gets 10021, for example. save_object drops a Type equal to this value and
// the link finder falls back to it when none is stored, so both have to use this function.
int default_type(const AnnotationNode& node) { return 10000 + node.drawing_object_type; }

// ---- tolerance frames -------------------------------------------------------

void load_frame(DocumentModel& d, AnnotationNode& node, const json& value) {
  // Builds the complete set of cells from a sparse description. Stored cells are placed first and
  // claim the grid positions they cover, then each free position gets an empty cell of its own.
  // With an empty object this gives one row, one column and a single cell with id 1.
  require_keys(value, {"rows", "columns", "cells"}, "frame");
  const std::int64_t rows = value.contains("rows") ? id_of(value.at("rows"), "frame.rows") : 1;
  const std::int64_t columns = value.contains("columns") ? id_of(value.at("columns"), "frame.columns") : 1;
  // The grid is checked while the counts are still 64 bits wide, before they are narrowed to int
  // and multiplied.
  require_grid(rows, columns, "frame");
  node.frame_rows = static_cast<int>(rows);
  node.frame_columns = static_cast<int>(columns);
  // For each grid position, row by row, the id of the cell that covers it. Zero marks a free
  // position, which works because ids start at 1.
  std::vector<int> owner(static_cast<std::size_t>(node.frame_rows * node.frame_columns), 0);
  // JSON object keys are ordered as strings, which puts "10" before "2". Collecting the cells in a
  // map by number makes the placing order, and so the cell named in an overlap error, follow the
  // ids.
  std::map<int, json> stored;
  if (value.contains("cells")) {
    require_kind(value.at("cells"), json::value_t::object, "frame.cells");
    for (auto it = value.at("cells").begin(); it != value.at("cells").end(); ++it) {
      int id = 0;
      try {
        id = std::stoi(it.key());
      } catch (const std::exception&) {
        throw FormatError("frame.cells: ids are decimal numbers");
      }
      // stoi alone is too lenient: it reads "03", "+3" and "3a" as 3. Writing the number back and
      // comparing it with the key leaves one spelling per id, so two keys cannot mean the same
      // cell.
      if (std::to_string(id) != it.key() || id < 1 || id > node.frame_rows * node.frame_columns)
        throw FormatError("frame.cells: id " + it.key() + " outside the frame");
      stored[id] = it.value();
    }
  }
  // Masters first, so that merged cells claim their grid positions.
  for (const auto& [id, cell_value] : stored) {
    require_keys(cell_value, {"text", "rows", "columns"}, "frame cell");
    auto cell = std::make_shared<FrameCellNode>(d.instance());
    cell->set_owner(&d);
    cell->id = id;
    // Ids count from 1 along the rows. In a frame with 3 columns, id 5 gives 4 / 3 = row 1 and 4 %
    // 3 = column 1, both counted from 0.
    cell->row = (id - 1) / node.frame_columns;
    cell->column = (id - 1) % node.frame_columns;
    const std::int64_t rows_spanned =
        cell_value.contains("rows") ? id_of(cell_value.at("rows"), "frame cell rows") : std::int64_t{1};
    const std::int64_t columns_spanned =
        cell_value.contains("columns") ? id_of(cell_value.at("columns"), "frame cell columns") : std::int64_t{1};
    // The span is compared with the room left after the cell's own place, so that no sum of a stored value and a
    // position can overflow before the bound check.
    if (rows_spanned > node.frame_rows - cell->row || columns_spanned > node.frame_columns - cell->column)
      throw FormatError("frame cell " + std::to_string(id) + ": merge outside the frame");
    // Each span now lies between 1 and the room left in the frame, so the narrowing keeps its
    // value and the loops below stay inside owner.
    cell->rows = static_cast<int>(rows_spanned);
    cell->columns = static_cast<int>(columns_spanned);
    for (int r = cell->row; r < cell->row + cell->rows; ++r) {
      for (int c = cell->column; c < cell->column + cell->columns; ++c) {
        auto& slot = owner[static_cast<std::size_t>(r * node.frame_columns + c)];
        // This also refuses a stored cell that lies under another one's span. In a frame of 2 by
        // 2, cell 1 with two columns claims positions 1 and 2, so a stored cell 2 then fails here.
        if (slot) throw FormatError("frame cell " + std::to_string(id) + ": overlaps cell " + std::to_string(slot));
        slot = id;
      }
    }
    // A cell without a stored text still gets an empty one, because save_frame dereferences the
    // text of each cell without a test.
    cell->text = cell_value.contains("text") ? load_text(d, cell_value.at("text")) : load_text(d, json::object());
    node.cells.push_back(cell);
  }
  // Positions covered by a merged cell are skipped, so a frame has fewer cells than positions once
  // something is merged, and the ids of the covered positions have no cell of their own.
  for (std::size_t i = 0; i < owner.size(); ++i) {
    if (owner[i]) continue;
    auto cell = std::make_shared<FrameCellNode>(d.instance());
    cell->set_owner(&d);
    cell->id = static_cast<int>(i) + 1;
    cell->row = static_cast<int>(i) / node.frame_columns;
    cell->column = static_cast<int>(i) % node.frame_columns;
    cell->text = load_text(d, json::object());
    owner[i] = cell->id;
    node.cells.push_back(cell);
  }
  // The filler cells were appended after the stored ones. Sorting puts the cells in id order,
  // which is the order in which walk_object hands out their references.
  std::sort(node.cells.begin(), node.cells.end(),
            [](const FrameCellPtr& a, const FrameCellPtr& b) { return a->id < b->id; });
}

// Writes only what load_frame cannot restore by itself: sizes and spans other than 1, and texts
// that are not empty. A frame of one plain empty cell gives an empty object, which save_object
// then leaves out.
json save_frame(const AnnotationNode& node) {
  json out = json::object();
  if (node.frame_rows != 1) out["rows"] = node.frame_rows;
  if (node.frame_columns != 1) out["columns"] = node.frame_columns;
  json cells = json::object();
  for (const auto& cell : node.cells) {
    json c = json::object();
    json t = text_to_json(*cell->text);
    if (!t.empty()) c["text"] = t;
    if (cell->rows != 1) c["rows"] = cell->rows;
    if (cell->columns != 1) c["columns"] = cell->columns;
    // A cell with nothing to store is skipped; on loading, its free position is filled with the
    // same kind of empty cell.
    if (!c.empty()) cells[std::to_string(cell->id)] = c;
  }
  if (!cells.empty()) out["cells"] = cells;
  return out;
}

// ---- objects ----------------------------------------------------------------

const std::set<std::string> kGeometryKeys = {"text_position", "dimension_points", "shelf_points", "points", "gabarit"};
// As with the geometry keys, load_object accepts these on any kind without asking the interfaces.
const std::set<std::string> kBaseObjectKeys = {"base_object", "base_object1", "base_object2"};

// Point data is validated by key: some keys have a fixed length, dimension_points is an object of
// arrays by point type, and the rest are flat arrays.
json checked_geometry(const std::string& key, const json& value) {
  if (key == "text_position") return reals_json(value, key, 2);
  if (key == "gabarit") return reals_json(value, key, 4);
  if (key == "dimension_points") {
    require_kind(value, json::value_t::object, "dimension_points");
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // The key must be one character from '0' to '3', so both "4" and "01" are refused. A valid
      // entry looks like "0": [10, 5, 30, 5], which holds two points.
      if (it.key().size() != 1 || it.key()[0] < '0' || it.key()[0] > '3')
        throw FormatError("dimension_points: point types are 0 to 3");
      out[it.key()] = reals_json(it.value(), "dimension_points");
      if (out[it.key()].size() % 2) throw FormatError("dimension_points: pairs of coordinates are expected");
    }
    return out;
  }
  // Reached by shelf_points and points. Both are flat arrays of any length, with an even count
  // required for shelf_points.
  json out = reals_json(value, key);
  if (key == "shelf_points" && out.size() % 2) throw FormatError("shelf_points: pairs of coordinates are expected");
  return out;
}

// Copies a branch key by key so that each value is checked and stored in one form. A missing key
// is not filled in, and an unknown key stops the load.
json checked_branch(const AnnotationKindInfo& info, const json& value) {
  if (!value.is_object()) throw FormatError("branch: an object is expected");
  json out = json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto& key = it.key();
    if (key == "X" || key == "Y") {
      out[key] = checked_scalar(it.value(), VK::r8, "branch." + key);
    } else if (key == "points") {
      out[key] = reals_json(it.value(), "branch.points");
    } else if (key == "object" && info.kind == AnnotationKind::radial_dimension) {
      // Only a branch of a radial dimension may name an object; on another kind the key falls
      // through to the branch members and ends as an unknown key.
      out[key] = id_of(it.value(), "branch.object");
    } else if (const auto* m = find_member(info.branch_members, key)) {
      out[key] = checked_scalar(it.value(), m->kind, "branch." + key);
    } else {
      throw FormatError("branch: unknown key '" + key + "'");
    }
  }
  return out;
}

// Drops what loading can do without: {"X": 0.0, "Y": 12.5, "points": []} becomes {"Y": 12.5}. A
// branch with nothing left still yields an empty object, and save_object keeps it in the list, so
// the number and order of branches survive.
json saved_branch(const AnnotationKindInfo& info, const json& branch) {
  json out = json::object();
  for (auto it = branch.begin(); it != branch.end(); ++it) {
    const auto* m = find_member(info.branch_members, it.key());
    // The kind's own members are compared with their table defaults; X, Y and points have no table
    // entry, so their empty values are spelled out in the next two tests.
    if (m && it.value() == m->default_value) continue;
    if ((it.key() == "X" || it.key() == "Y") && it.value() == json(0.0)) continue;
    if (it.key() == "points" && it.value().empty()) continue;
    out[it.key()] = it.value();
  }
  return out;
}

NodePtr load_object(const AnnotationKindInfo& info, DocumentModel& d, ViewNode& view, const json& value) {
  if (!value.is_object()) throw FormatError(info.file_key + ": an object is expected");
  int type = info.drawing_object_type;
  bool change = false;
  // A leader's type and change flag are read ahead of the other keys because they decide the
  // interfaces the node is built with, and the loop below checks names against those interfaces.
  // The loop visits keys in sorted order, where ArrowType, for example, comes before
  // DrawingObjectType.
  if (info.kind == AnnotationKind::leader) {
    if (value.contains("DrawingObjectType"))
      type = static_cast<int>(
          checked_scalar(value.at("DrawingObjectType"), VK::i4, "leader.DrawingObjectType").get<int>());
    if (value.contains("change")) change = checked_scalar(value.at("change"), VK::boolean, "leader.change").get<bool>();
  }
  auto node = std::make_shared<AnnotationNode>(d.instance(), info.kind, type, change);
  node->set_owner(&d);
  // The view has to be owned by a shared pointer already, since shared_from_this throws otherwise.
  node->view = std::static_pointer_cast<ViewNode>(view.shared_from_this());
  const std::string where = info.file_key;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto& key = it.key();
    const auto& v = it.value();
    if (key == "id") {
      node->persistent_id = id_of(v, where + ".id");
    } else if (key == "DrawingObjectType" || key == "change") {
      // For a leader both values were used when the node was made, so there is nothing left to
      // store; for other kinds the keys are an error.
      if (info.kind != AnnotationKind::leader) throw FormatError(where + ": unknown key '" + key + "'");
    } else if (key == "Type") {
      // Accepted on all kinds as an override of the type number that default_type would give.
      node->props[key] = checked_scalar(v, VK::i4, where + ".Type");
    } else if (key == "branches") {
      require_kind(v, json::value_t::array, "branches");
      // The test is repeated here although checked_branch checks the content, because an empty
      // list would otherwise pass on a kind without branches.
      if (!info.has_branches()) throw FormatError(where + ": unknown key 'branches'");
      for (const auto& b : v) node->branches.push_back(checked_branch(info, b));
    } else if (key == "frame") {
      if (info.kind != AnnotationKind::tolerance) throw FormatError(where + ": unknown key 'frame'");
      load_frame(d, *node, v);
    } else if (kGeometryKeys.count(key)) {
      node->geometry[key] = checked_geometry(key, v);
    } else if (kBaseObjectKeys.count(key)) {
      node->base_objects[key] = id_of(v, where + "." + key);
    } else if (auto slot = slot_of(*node, key); slot != TextSlot::none) {
      // Lines and texts share one name space, and the slot decides which map receives the value;
      // save_object then writes the two maps in different ways.
      if (slot == TextSlot::line) {
        load_line(d, *node, key, v);
      } else {
        node->texts[key] = load_text(d, v);
      }
    } else if (const auto* m = scalar_of(*node, key)) {
      node->props[key] = checked_scalar(v, m->kind, where + "." + key);
    } else {
      throw FormatError(where + ": unknown key '" + key + "'");
    }
  }
  // A tolerance has at least one cell, even when the file gives no frame. A stored frame already
  // yields one cell or more, so the loader does not run twice on a node.
  if (info.kind == AnnotationKind::tolerance && node->cells.empty()) load_frame(d, *node, json::object());
  // Fills in the nominal text of a dimension that stores none, unless automatic values are
  // switched off. It has to follow the loop, since it needs the final AutoNominalValue and
  // NominalValue. A text given in the file is kept even when the automatic flag is on.
  if (info.dimension() && !node->lines.count("NominalText") && node->props.value("AutoNominalValue", true))
    load_line(d, *node, "NominalText", auto_nominal_line(node->props.value("NominalValue", 0.0)));
  return node;
}

json save_object(const AnnotationKindInfo& info, const Node& object) {
  // The unchecked cast holds because this saver is registered together with load_object, which
  // produces annotation nodes only.
  const auto& node = static_cast<const AnnotationNode&>(object);
  json out = json::object();
  for (auto it = node.props.begin(); it != node.props.end(); ++it) {
    if (it.key() == "Type") {
      // A leader of type 20 leaves out 10020, but a stored 10021 on the same leader is written.
      if (it.value() != json(default_type(node))) out["Type"] = it.value();
      continue;
    }
    const auto* m = scalar_of(node, it.key());
    // A property without a table entry has no default to compare with and is written as it is.
    if (m && it.value() == m->default_value) continue;
    out[it.key()] = it.value();
  }
  if (info.kind == AnnotationKind::leader) {
    // Type 20 is the kind's own code and is left out; loading starts from the same code, so the
    // leader comes back with the same interfaces.
    if (node.drawing_object_type != info.drawing_object_type) out["DrawingObjectType"] = node.drawing_object_type;
    if (node.change_leader) out["change"] = true;
  }
  bool auto_nominal = node.props.value("AutoNominalValue", true);
  for (const auto& [name, line] : node.lines) {
    json l = line_json(*line);
    // An automatic nominal text that still shows the value is not stored.
    if (name == "NominalText" && auto_nominal && l == auto_nominal_line(node.props.value("NominalValue", 0.0)))
      continue;
    out[name] = l;
  }
  for (const auto& [name, text] : node.texts) out[name] = text_to_json(*text);
  if (!node.branches.empty()) {
    json list = json::array();
    for (const auto& b : node.branches) list.push_back(saved_branch(info, b));
    out["branches"] = list;
  }
  for (auto it = node.geometry.begin(); it != node.geometry.end(); ++it) out[it.key()] = it.value();
  for (auto it = node.base_objects.begin(); it != node.base_objects.end(); ++it) out[it.key()] = it.value();
  if (info.kind == AnnotationKind::tolerance) {
    json frame = save_frame(node);
    if (!frame.empty()) out["frame"] = frame;
  }
  // Zero stands for an object without a persistent id. Since id_of refuses zero on loading, it
  // must not be written.
  if (node.persistent_id) out["id"] = node.persistent_id;
  return out;
}

// The object takes its reference before its cells, and the cells follow in id order. References
// come from one counter of the instance, so a change in this order renumbers what is walked
// afterwards.
void walk_object(DocumentModel& d, Node& object) {
  auto& node = static_cast<AnnotationNode&>(object);
  node.reference = d.instance()->next_reference();
  for (auto& cell : node.cells) cell->reference = d.instance()->next_reference();
}

// ---- variables --------------------------------------------------------------

const std::vector<StoredMember>& variable_members() {
  static const std::vector<StoredMember> members = {
      i4("VariableID"),    str("Name"),          str("DisplayName"),   str("Expression"),   r8("Value"),
      str("Note"),         str("ParameterNote"), flag("ReadOnly"),     flag("External"),    flag("Information"),
      flag("ToleranceOn"), str("Tolerance"),     flag("HasTolerance"), flag("DeviationOn"), i4("DeviationType"),
      r8("HighDeviation"), r8("LowDeviation"),   flag("Rectangle")};
  return members;
}

// The table of variable members covers the plain values. The key "object" is taken first because
// it goes to object_id, the persistent id of the object the variable is bound to.
NodePtr load_variable(DocumentModel& d, ViewNode&, const json& value) {
  if (!value.is_object()) throw FormatError("variables: an object is expected");
  auto node = std::make_shared<VariableNode>(d.instance());
  node->set_owner(&d);
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "object") {
      node->object_id = id_of(it.value(), "variable.object");
    } else if (const auto* m = find_member(variable_members(), it.key())) {
      node->props[it.key()] = checked_scalar(it.value(), m->kind, "variable." + it.key());
    } else {
      throw FormatError("variable: unknown key '" + it.key() + "'");
    }
  }
  return node;
}

json save_variable(const DocumentModel&, const ViewNode&, const Node& object) {
  const auto& node = static_cast<const VariableNode&>(object);
  json out = json::object();
  for (auto it = node.props.begin(); it != node.props.end(); ++it) {
    const auto* m = find_member(variable_members(), it.key());
    if (m && it.value() == m->default_value) continue;
    out[it.key()] = it.value();
  }
  // Zero means the variable is bound to no object.
  if (node.object_id) out["object"] = node.object_id;
  return out;
}

// ---- view details -----------------------------------------------------------

json checked_cut(const json& value) {
  // All keys are optional, and those present are copied after a check. Unlike object members,
  // values equal to a default are kept, because saving writes the checked cut back as it stands. A
  // contour, when given, must be a positive id, so a cut without one omits the key.
  require_keys(value, {"contour", "name", "number", "model_cut", "LocalCut", "plane"}, "cut");
  json out = json::object();
  if (value.contains("contour")) out["contour"] = id_of(value.at("contour"), "cut.contour");
  if (value.contains("name")) out["name"] = checked_scalar(value.at("name"), VK::string, "cut.name");
  if (value.contains("number")) out["number"] = checked_scalar(value.at("number"), VK::i4, "cut.number");
  if (value.contains("model_cut"))
    out["model_cut"] = checked_scalar(value.at("model_cut"), VK::boolean, "cut.model_cut");
  if (value.contains("LocalCut")) out["LocalCut"] = checked_scalar(value.at("LocalCut"), VK::boolean, "cut.LocalCut");
  if (value.contains("plane")) out["plane"] = reals_json(value.at("plane"), "cut.plane", 2);
  return out;
}

// Both parts are optional. A position needs exactly four numbers, and an empty params object is
// kept as an empty object.
json checked_break(const json& value) {
  require_keys(value, {"position", "params"}, "break");
  json out = json::object();
  if (value.contains("position")) out["position"] = reals_json(value.at("position"), "break.position", 4);
  if (value.contains("params")) {
    const auto& p = value.at("params");
    require_keys(p, {"angle", "clearance", "line_type", "amplitude", "max_amplitude"}, "break.params");
    json params = json::object();
    // These four are reals and can share a loop; line_type is an integer and needs its own check.
    for (const char* key : {"angle", "clearance", "amplitude", "max_amplitude"}) {
      if (p.contains(key)) params[key] = checked_scalar(p.at(key), VK::r8, std::string("break.params.") + key);
    }
    if (p.contains("line_type"))
      params["line_type"] = checked_scalar(p.at("line_type"), VK::i4, "break.params.line_type");
    out["params"] = params;
  }
  return out;
}

const std::vector<StoredMember>& association_members() {
  // "base_view" is the Number of the view this one is made from, "base_object" the persistent id of the
  // object it shows (0: none).
  static const std::vector<StoredMember> members = {
      flag("Section"),       flag("Local"),   flag("BreakLinesVisible", true),
      i4("BreakLinesStyle"), i4("base_view"), i4("base_object")};
  return members;
}

void register_details() {
  register_view_detail({"cuts",
                        [](DocumentModel&, ViewNode& view, const json& value) {
                          require_kind(value, json::value_t::array, "cuts");
                          json list = json::array();
                          for (const auto& c : value) list.push_back(checked_cut(c));
                          // The list is stored only after all its cuts have passed, so a failing
                          // one leaves no partial list in the view.
                          view.details["cuts"] = list;
                        },
                        [](const DocumentModel&, const ViewNode& view, json& out) {
                          auto it = view.details.find("cuts");
                          // An empty list is treated like a missing one, so it disappears when the
                          // view is saved.
                          if (it != view.details.end() && !it->empty()) out["cuts"] = *it;
                        }});
  register_view_detail({"breaks",
                        [](DocumentModel&, ViewNode& view, const json& value) {
                          require_kind(value, json::value_t::array, "breaks");
                          json list = json::array();
                          for (const auto& b : value) list.push_back(checked_break(b));
                          view.details["breaks"] = list;
                        },
                        [](const DocumentModel&, const ViewNode& view, json& out) {
                          auto it = view.details.find("breaks");
                          if (it != view.details.end() && !it->empty()) out["breaks"] = *it;
                        }});
  register_view_detail({"association",
                        [](DocumentModel&, ViewNode& view, const json& value) {
                          require_kind(value, json::value_t::object, "association");
                          json out = json::object();
                          for (auto it = value.begin(); it != value.end(); ++it) {
                            const auto* m = find_member(association_members(), it.key());
                            // The members are checked one by one against association_members(),
                            // which also supplies the defaults used when saving.
                            if (!m) throw FormatError("association: unknown key '" + it.key() + "'");
                            out[it.key()] = checked_scalar(it.value(), m->kind, "association." + it.key());
                          }
                          view.details["association"] = out;
                        },
                        [](const DocumentModel&, const ViewNode& view, json& out) {
                          auto it = view.details.find("association");
                          if (it == view.details.end()) return;
                          json a = json::object();
                          for (auto m = it->begin(); m != it->end(); ++m) {
                            const auto* member = find_member(association_members(), m.key());
                            if (!member || m.value() != member->default_value) a[m.key()] = m.value();
                          }
                          // Written even when all its members were at their defaults and the
                          // object is empty. The presence of the key is what makes a view answer
                          // IAssociationView, so dropping an empty association would change the
                          // view on the next load.
                          out["association"] = a;
                        }});
}

// Annotation collections walk after the views' texts and tables, variables last.
constexpr int kFirstWalkOrder = 100;
// The kinds take consecutive numbers from 100, which with the present 27 rows ends at 126. The
// table must stay below 100 rows for the variables to remain last.
constexpr int kVariablesWalkOrder = 200;

}  // namespace

// ---- public -----------------------------------------------------------------

const std::vector<AnnotationKindInfo>& annotation_kinds() { return kinds_table(); }

// Two kinds have branches without answering IBranchs, so they are named here. load_object relies
// on this to decide whether the key "branches" is allowed.
bool AnnotationKindInfo::has_branches() const {
  return std::count(interfaces.begin(), interfaces.end(), "IBranchs") || kind == AnnotationKind::radial_dimension ||
         kind == AnnotationKind::cut_unit_marking;
}

// A plain index with no search and no range check: the argument must be a real enumerator, and the
// table rows must stand in enumerator order.
const AnnotationKindInfo& kind_info(AnnotationKind kind) { return kinds_table()[static_cast<std::size_t>(kind)]; }

// Null for an unknown name; otherwise a pointer to the static table, which the caller does not
// own.
const AnnotationKindInfo* find_annotation_kind(const std::string& name) {
  for (const auto& info : kinds_table()) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

// Null is an ordinary answer here. ITable and IDrawingObject, for example, have no row, so callers
// test the result before using it.
const InterfaceSpec* interface_spec(const std::string& interface_name) {
  for (const auto& spec : specs()) {
    if (spec.name == interface_name) return &spec;
  }
  return nullptr;
}

// The base class is initialised first, so its interface list is computed from the constructor's
// parameters, which share their names with members that do not exist yet.
AnnotationNode::AnnotationNode(Instance* instance, AnnotationKind kind, int drawing_object_type, bool change_leader)
    : Node(instance, annotation_interfaces(kind, drawing_object_type, change_leader)),
      kind(kind),
      drawing_object_type(drawing_object_type),
      change_leader(change_leader) {}

// Finds a merged cell from any position it covers. In a frame of 2 by 2 where cell 1 spans two
// columns, id 2 is row 0, column 1, and the result is cell 1. Loading refuses overlaps, so the
// first hit is the only one. An id outside the frame gives null.
FrameCellPtr AnnotationNode::cell_covering(int id) const {
  if (id < 1 || id > frame_rows * frame_columns) return nullptr;
  int row = (id - 1) / frame_columns, column = (id - 1) % frame_columns;
  for (const auto& cell : cells) {
    if (row >= cell->row && row < cell->row + cell->rows && column >= cell->column &&
        column < cell->column + cell->columns)
      return cell;
  }
  return nullptr;
}

// Interfaces are searched in the order given and the first hit wins, with the members common to
// all kinds tried last. Null means that no interface of the object stores such a scalar, which
// load_object reports as an unknown key.
const StoredMember* stored_member(const std::vector<std::string>& interfaces, const std::string& name) {
  for (const auto& iface : interfaces) {
    if (const auto* spec = interface_spec(iface)) {
      if (const auto* m = find_member(spec->scalars, name)) return m;
    }
  }
  return find_member(base_members(), name);
}

// Tells whether a name is a single line or a whole text. On a dimension "Prefix" gives a line and
// "TextUnder" a text; a scalar such as "Radius" gives none, as does an unknown name.
TextSlot text_slot(const std::vector<std::string>& interfaces, const std::string& name) {
  for (const auto& iface : interfaces) {
    const auto* spec = interface_spec(iface);
    if (!spec) continue;
    for (const auto& l : spec->lines)
      if (l == name) return TextSlot::line;
    for (const auto& t : spec->texts)
      if (t == name) return TextSlot::text;
  }
  return TextSlot::none;
}

// Covers the members particular to the kind. X, Y, points and a radial branch's object are handled
// by checked_branch and are not found here.
const StoredMember* branch_member(const AnnotationKindInfo& info, const std::string& name) {
  return find_member(info.branch_members, name);
}

// The binding key "object" is not a member in this sense and gives null.
const StoredMember* variable_member(const std::string& name) { return find_member(variable_members(), name); }

// A line with one item that holds the formatted value. save_object compares a written line with
// this result, so the shape must match what text_to_json produces, or generated texts would start
// to appear in files.
json auto_nominal_line(double value) { return json{{"items", json::array({json{{"Str", decimal_comma(value)}}})}}; }

bool is_annotation(const Node& node) { return dynamic_cast<const AnnotationNode*>(&node) != nullptr; }

// The system view is recognised by position: it is the first in the document's list. A view
// without a document, or one whose document has no views, counts as not being the system view.
bool is_system_view(const ViewNode& view) {
  auto* d = view.owner_document();
  if (!d) return false;
  auto views = views_of(*d);
  return views && !views->items.empty() && views->items.front().get() == &view;
}

// Returns a copy of the list that shares the nodes, and an empty list when the view has no such
// collection. Dead objects are not filtered out; the reference lister and the link finder test
// alive() themselves.
std::vector<NodePtr> annotations_of(const ViewNode& view, AnnotationKind kind) {
  auto it = view.objects.find(kind_info(kind).file_key);
  return it == view.objects.end() ? std::vector<NodePtr>{} : it->second;
}

// Variables lie in the same map as the annotations, so this key has to match the one used at
// registration.
std::vector<NodePtr> variables_of(const ViewNode& view) {
  auto it = view.objects.find("variables");
  return it == view.objects.end() ? std::vector<NodePtr>{} : it->second;
}

NodePtr object_by_id(DocumentModel* document, std::int64_t id) {
  auto found = find_object(document, id);
  return found ? found->node : nullptr;
}

// Null both when nothing has this reference and when it belongs to something else, such as a frame
// cell, because the cast then fails.
AnnotationPtr annotation_by_reference(DocumentModel& document, std::int32_t reference) {
  // The document's index lists the live annotation objects (and their cells, which are no annotation objects).
  return std::dynamic_pointer_cast<AnnotationNode>(find_by_reference(document, reference));
}

void register_annotation_kinds() {
  // Registration adds entries to shared lists, so it must run once only. Later calls return
  // without effect, and a call made at the same time from another thread waits for the first to
  // finish.
  static std::once_flag once;
  std::call_once(once, [] {
    int order = kFirstWalkOrder;
    for (const auto& info : kinds_table()) {
      ViewCollection c;
      c.key = info.file_key;
      // Each kind takes the next number, so the table position decides when its objects receive
      // their references.
      c.walk_order = order++;
      // Capturing the row by reference is valid after this function returns, because kinds_table()
      // holds its rows in a constant static.
      c.load = [&info](DocumentModel& d, ViewNode& view, const json& value) {
        return load_object(info, d, view, value);
      };
      c.save = [&info](const DocumentModel&, const ViewNode&, const Node& node) { return save_object(info, node); };
      c.walk = walk_object;
      register_view_collection(std::move(c));
    }
    ViewCollection variables;
    variables.key = "variables";
    variables.walk_order = kVariablesWalkOrder;
    variables.load = load_variable;
    variables.save = save_variable;
    register_view_collection(std::move(variables));
    register_details();
    // A view interface is decided by a test on the view: cut and break parameters are offered by
    // all views except the system view.
    register_view_interface("ICutViewParam", [](const ViewNode& view) { return !is_system_view(view); });
    // A view of a building drawing: one that stores a building object.
    register_view_interface("IBuildingContainer", [](const ViewNode& view) {
      // One building object of any such kind is enough. The answer comes from the collections at
      // the time of the test, so a view can start to offer the interface after an object is added.
      for (const auto& info : kinds_table())
        if (info.container == "IBuildingContainer" && !annotations_of(view, info.kind).empty()) return true;
      return false;
    });
    register_view_interface("IBreakViewParam", [](const ViewNode& view) { return !is_system_view(view); });
    register_view_interface("IAssociationView",
                            [](const ViewNode& view) { return view.details.contains("association"); });
    // Lists objects and their frame cells for lookup by reference. The second argument names the
    // object an entry belongs to: an annotation belongs to itself, a cell to its tolerance.
    register_reference_lister([](DocumentModel& d, const ReferenceVisit& visit) {
      auto views = views_of(d);
      if (!views) return;
      for (const auto& view : views->items) {
        for (const auto& info : kinds_table()) {
          for (const auto& node : annotations_of(*view, info.kind)) {
            // Skipping a dead object skips its cells too, so none of their references can be found
            // through it.
            if (!node->alive()) continue;
            visit(node, node);
            for (const auto& cell : static_cast<const AnnotationNode&>(*node).cells) visit(cell, node);
          }
        }
      }
    });
    // Lets a persistent id be resolved to an annotation in any view. The views are searched in
    // document order, the kinds in table order, and the first live match is returned.
    add_link_target_finder([](DocumentModel& d, std::int64_t id) -> std::optional<LinkTarget> {
      auto views = views_of(d);
      if (!views) return std::nullopt;
      for (const auto& view : views->items) {
        for (const auto& info : kinds_table()) {
          for (const auto& node : annotations_of(*view, info.kind)) {
            // A dead object with the wanted id does not end the search, so a live one further on
            // can still be found.
            if (node->persistent_id != id || !node->alive()) continue;
            const auto& a = static_cast<const AnnotationNode&>(*node);
            // A stored Type takes precedence. Without one, a line dimension reports 10000 + 9 =
            // 10009, the value that save_object leaves out of the file.
            int type = a.props.value("Type", default_type(a));
            return LinkTarget{node, type, true, id, false};
          }
        }
      }
      return std::nullopt;
    });
  });
}

}  // namespace kompas_sim
