// DrawingContentService: the view-relation graph, how the views of a drawing
// derive from each other and from the designations that produce them (cut
// lines, view pointers, remote elements, unit markings), with placeholders for
// what cannot be resolved, diagnostics and the interfaces KOMPAS offers.
#include <QRegularExpression>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "corvane/errors.hpp"
#include "corvane/services/drawing_content/internal.hpp"
#include "corvane/text.hpp"
#include "platform/com/com_error.hpp"
#include "platform/com/hresult.hpp"

namespace corvane::services {

using namespace drawing;
using namespace corvane::text;
using Json = DrawingContentService::Json;

namespace {

// One row ties a relation kind to the place its objects are read from. RelationWalk::containers
// takes the collection by name from the container, reads its items through the accessor, and casts
// an item to interface_name. The kind then selects the members and texts to read and begins the
// node id.
struct RelationRow {
  const char* kind;
  const char* container;  // "symbols" or "building"
  const char* collection;
  const char* accessor;
  const char* interface_name;
};
// Rows are read top to bottom for a view, and the object budget is spent in that order, so a small
// budget favours the earlier collections. The kind cut_line stands in two rows, one per container,
// and both give nodes of the same shape.
constexpr RelationRow kViewRelationCollections[] = {
    {"cut_line", "symbols", "CutLines", "CutLine", "ICutLine"},
    {"view_pointer", "symbols", "ViewPointers", "ViewPointer", "IViewPointer"},
    {"remote_element", "symbols", "RemoteElements", "RemoteElement", "IRemoteElement"},
    {"unit_marking", "building", "UnitMarkings", "UnitMarking", "IUnitMarking"},
    {"cut_unit_marking", "building", "CutUnitMarkings", "CutUnitMarking", "ICutUnitMarking"},
    {"cut_line", "building", "BuildingCutLines", "BuildingCutLine", "ICutLine"},
};
const std::map<std::string, std::int64_t> kViewRelationObjectTypes{
    {"cut_line", 19}, {"view_pointer", 18}, {"remote_element", 47}, {"unit_marking", 61}, {"cut_unit_marking", 60}};
// Kinds that can be the source of a view. typed_candidates narrows a reference to these, and the
// final checks apply the designation warnings to them. view_designation is left out: it labels a
// view and is resolved through its own queue.
const std::set<std::string> kSourceKinds{"cut_line", "unit_marking", "view_pointer", "remote_element",
                                         "cut_unit_marking"};
// Hypertext types whose link is expected to carry the reference of the view that owns the text.
// resolve_hypertexts compares the two for these types and skips the comparison for others.
const std::set<std::int64_t> kOwnerViewHypertextTypes{1, 3, 4, 5, 6, -2, -1};
const NameTable kContourFormNames{{0, "circle"}, {1, "rectangle"}, {2, "rounded_rectangle"}};
const NameTable kShelfDirectionNames{{-1, "left"}, {0, "none"}, {1, "right"}, {2, "up"}, {3, "down"}};
const NameTable kArrowTypeNames{
    {0, "without_arrow"}, {1, "leader_point"}, {2, "arrow"},        {3, "upper_half_arrow"}, {4, "lower_half_arrow"},
    {5, "notch"},         {6, "left_notch"},   {7, "right_angle"},  {8, "closed_arrow"},     {9, "open_arrow"},
    {10, "dot"},          {11, "small_dot"},   {12, "triangle_60"}, {13, "triangle_90"}};
const char* const kCompatibilityInterfaces[] = {
    "ISymbols2DContainer", "IBuildingContainer",      "ICutLines",        "ICutLine",         "IViewPointers",
    "IViewPointer",        "IRemoteElements",         "IRemoteElement",   "IUnitMarkings",    "IUnitMarking",
    "ICutUnitMarkings",    "ICutUnitMarking",         "IViewDesignation", "IAssociationView", "IView1",
    "ICutViewParam",       "IHypertextReferenceParam"};

// A usable reference is an integer above zero. Null, zero, negative and non-integer values fail,
// and the type test comes first because get on a null value would throw. Callers test with this
// before they build an id from a reference or look one up.
bool positive(const Json& v) { return v.is_number_integer() && v.get<std::int64_t>() > 0; }

std::string spelled(const Json& v) { return v.is_null() ? std::string("none") : v.dump(); }

// Creates all 13 keys at once, so nodes share one shape and key order whatever could be read.
// Later code relies on this twice: the diagnostics use at() on valid and designation, and the
// readers hold references to properties and errors, which stay good because filling a node
// replaces existing keys and adds none. An ordered_json object keeps its members in a vector, so a
// new key could move them.
Json node_record(const std::string& id, const std::string& kind, const std::string& locator, const Json& reference) {
  Json n = object_with_room(13);
  n["node_id"] = id;
  n["kind"] = kind;
  n["locator"] = locator;
  n["reference"] = reference;
  n["view"] = nullptr;
  n["sheet"] = nullptr;
  n["geometry"] = Json::object();
  n["text"] = Json::object();
  n["designation"] = "";
  n["valid"] = nullptr;
  n["source_interface"] = nullptr;
  n["properties"] = Json::object();
  n["errors"] = Json::array();
  return n;
}

std::string unsupported_message(const std::string& interface_name) {
  return "Интерфейс " + interface_name + " отсутствует в загруженных типизированных обёртках библиотеки типов v21.";
}

Json unsupported_record(const std::string& interface_name) {
  return Json{{"interface", interface_name},
              {"member", nullptr},
              {"type", "UnsupportedV21Interface"},
              {"message", unsupported_message(interface_name)}};
}

// Turns free text into the tail of a node id. A run of characters outside the class becomes one
// underscore, so "designation:A-A (2:1)" gives "designation_A-A_2_1_". The result is cut to 80
// code points, not bytes, so a Cyrillic letter is not split. Texts that reduce to the same tail
// share one placeholder, and empty text gives "relation".
std::string unresolved_suffix(const std::string& text) {
  static const QRegularExpression other("[^0-9A-Za-zА-Яа-я_-]+");
  auto replaced = to_qstring(text).replace(other, "_");
  auto out = from_qstring(replaced);
  out = take_code_points(out, 80);
  return out.empty() ? std::string("relation") : out;
}

// The graph as it grows, with the indexes that resolution needs.
struct Graph {
  // Budget for the nodes that add_node counts. bounded has already put it in 1..MAX_OBJECTS before
  // the walk starts.
  std::int64_t max_objects = 0;
  std::int64_t object_count = 0;
  // Set once the budget stops the walk, or may have stopped it. It is not cleared again.
  bool truncated = false;
  Json nodes = Json::array();
  // Node id to index in `nodes`. Nodes are appended and not removed or reordered, so an index
  // stays right for the life of the graph.
  std::map<std::string, std::size_t> position;
  // Positive reference to the ids that carry it, in the order they were added. One reference can
  // lead to several nodes, which is why the resolvers look at the number of candidates before they
  // call a relation exact.
  std::map<std::int64_t, std::vector<std::string>> by_reference;
  Json edges = Json::array();
  // Keys of the edges already stored: from, to, relation, resolution. Evidence is not part of the
  // key.
  std::set<std::tuple<std::string, std::string, std::string, std::string>> edge_keys;
  Json diagnostics = Json::array();
  Json interface_errors = Json::array();

  const Json& node(const std::string& id) const { return nodes.at(position.at(id)); }
  std::string kind(const std::string& id) const { return node(id).at("kind").get<std::string>(); }
  bool has(const std::string& id) const { return position.contains(id); }

  // Enters a node under its reference. Null, zero and negative references are left out, since they
  // would make unrelated nodes look like candidates for one another.
  void file(const Json& n) {
    if (positive(n.at("reference")))
      by_reference[n.at("reference").get<std::int64_t>()].push_back(n.at("node_id").get<std::string>());
  }
  // Views, sheets and the drawing are never counted; the rest share the budget.
  bool add_node(Json n) {
    const std::string id = n["node_id"];
    // A known id keeps its first record and still reports success, so an object that two views
    // list is stored and counted once while the caller goes on to queue its links.
    if (has(id)) return true;
    const std::string k = n["kind"];
    const bool counted = k != "view" && k != "sheet" && k != "drawing";
    // The budget is tested before any index is touched, so a refused node leaves no trace in
    // position or by_reference.
    if (counted && object_count >= max_objects) {
      truncated = true;
      return false;
    }
    // Both indexes are filled before the push: file needs the record before it is moved away, and
    // nodes.size() is the index the record is about to take.
    file(n);
    position[id] = nodes.size();
    nodes.push_back(std::move(n));
    if (counted) ++object_count;
    return true;
  }
  // Gives the placeholder for a reference that was not resolved, for example
  // "referenced_object:512", creating it on first use. It bypasses add_node, so a placeholder
  // neither spends budget nor is refused when the budget is gone. It is filed under its reference,
  // so a later lookup of 512 finds it; typed_candidates drops it by kind and resolve_hypertexts
  // checks for it.
  std::string ensure_reference_node(std::int64_t reference) {
    const std::string id = "referenced_object:" + std::to_string(reference);
    if (!has(id)) {
      Json n = node_record(id, "referenced_drawing_object", id, reference);
      n["source_interface"] = "IViewDesignation.RefObject";
      n["properties"] = Json{{"resolution_status", "unresolved"}};
      file(n);
      position[id] = nodes.size();
      nodes.push_back(std::move(n));
    }
    return id;
  }
  // Placeholder for a target without a usable reference, named from text instead. Its reference is
  // null, so it is not filed and no reference lookup can return it.
  std::string ensure_unresolved_node(const std::string& suffix) {
    const std::string id = "unresolved:" + unresolved_suffix(suffix);
    if (!has(id)) {
      Json n = node_record(id, "referenced_drawing_object", id, nullptr);
      n["source_interface"] = "unresolved";
      n["properties"] = Json{{"resolution_status", "unresolved"}};
      position[id] = nodes.size();
      nodes.push_back(std::move(n));
    }
    return id;
  }
  // Appends an edge unless the same from, to, relation and resolution are stored. The first
  // evidence wins, so the order of the resolvers decides which source is quoted. An exact and an
  // unresolved edge between the same two nodes can stand side by side, because resolution is part
  // of the key.
  void add_edge(const std::string& from, const std::string& to, const std::string& relation,
                const std::string& resolution, Json evidence, Json error = nullptr) {
    if (!edge_keys.insert({from, to, relation, resolution}).second) return;
    edges.push_back(Json{{"from", from},
                         {"to", to},
                         {"relation", relation},
                         {"resolution", resolution},
                         {"evidence", std::move(evidence)},
                         {"error", std::move(error)}});
  }
  // Reports about one node, with the reference that caused the report. Used while walking and
  // resolving; final_finding has the same keys but takes a list of nodes, whose first entry
  // becomes related_node_id.
  void finding(const std::string& code, const std::string& severity, const std::string& message,
               const std::string& node_id, const Json& reference = nullptr) {
    diagnostics.push_back(Json{{"code", code},
                               {"severity", severity},
                               {"check_kind", "exact"},
                               {"message", message},
                               {"related_node_id", node_id},
                               {"related_reference", reference},
                               {"related_nodes", Json::array({node_id})}});
  }
  void final_finding(const std::string& code, const std::string& severity, const std::string& message,
                     const Json& related) {
    diagnostics.push_back(Json{{"code", code},
                               {"severity", severity},
                               {"check_kind", "exact"},
                               {"message", message},
                               {"related_node_id", related.empty() ? Json() : related.at(0)},
                               {"related_reference", nullptr},
                               {"related_nodes", related}});
  }
  // Returns a copy of the id list. The resolvers add placeholders, which extends by_reference,
  // while they still hold their candidates, and the copy keeps that list and its count unchanged.
  std::vector<std::string> filed(const Json& reference) const {
    if (!positive(reference)) return {};
    auto found = by_reference.find(reference.get<std::int64_t>());
    return found == by_reference.end() ? std::vector<std::string>{} : found->second;
  }
  // The filed ids narrowed to source kinds, so a view, sheet or placeholder that carries the same
  // reference does not make a designation ambiguous.
  std::vector<std::string> typed_candidates(const Json& reference) const {
    std::vector<std::string> out;
    for (const auto& id : filed(reference))
      if (kSourceKinds.contains(kind(id))) out.push_back(id);
    return out;
  }
};

Json error_record(const std::string& code, const std::string& message) {
  return Json{{"code", code}, {"message", message}};
}

// Comparison key for designation texts: white space is dropped everywhere, then case is folded, so
// "A - A" and "a-a" both give "a-a". Other characters, including the different dashes, stay
// distinct. Text of white space alone gives an empty key, which callers treat as no designation.
std::string normalize_designation(const std::string& text) {
  std::string out;
  for (char32_t c : to_u32(text))
    if (!is_white_space(c)) out += from_u32(std::u32string(1, c));
  return fold_case(out);
}

// ---- what the walk queues for resolution ----------------------------------------------

struct BaseObjectRef {
  std::string view;
  Json reference;
  // Written as "Interface.Member"; split_source cuts it at the dot to fill the edge's evidence.
  std::string source;
};
struct CutContourRef {
  std::string view;
  Json reference;
  // Zero-based position in the list of cuts that was read, not the index passed to the accessor,
  // whose base may differ.
  std::int64_t cut_index;
};
struct DesignationRef {
  std::string designation;
  std::string view;
  Json ref_object;
  std::string text;
};
struct BaseViewRef {
  std::string view;
  Json reference;
  // The view's Section and Local flags, true, false or null. A null flag counts as not set when
  // the base view is resolved.
  Json section, local;
};
struct HypertextRef {
  std::string source;
  std::string owner;
  Json owner_reference;
  Json type, reference;
};
// Relations noted during the walk and resolved after it. A reference may point to an object in a
// view that has not been read yet, so looking it up at once would report a missing target that
// merely comes later.
struct Queues {
  std::vector<BaseObjectRef> base_objects;
  std::vector<CutContourRef> cut_contours;
  std::vector<DesignationRef> designations;
  std::vector<BaseViewRef> base_views;
  std::vector<HypertextRef> hypertexts;
  std::vector<std::string> candidates;  // designation candidates, in list order
};

// Walks a text payload to any depth and gathers its hypertext records in reading order. A payload
// can carry the same link in several places, so a triple already in `out` is not added again. Keys
// the record lacks are taken as null.
void collect_hypertexts(const Json& value, Json& out) {
  if (value.is_object()) {
    auto found = value.find("hypertext");
    if (found != value.end() && found->is_object()) {
      Json triple{{"hypertext_type", (*found).value("hypertext_type", Json())},
                  {"link_reference", (*found).value("link_reference", Json())},
                  {"broken_link", (*found).value("broken_link", Json())}};
      if (std::find(out.begin(), out.end(), triple) == out.end()) out.push_back(triple);
    }
    for (const auto& [key, child] : value.items()) collect_hypertexts(child, out);
  } else if (value.is_array()) {
    for (const auto& child : value) collect_hypertexts(child, out);
  }
}

// Collects the links of one text map and queues them with the node that holds the text and the
// reference of the owning view, which resolve_hypertexts later compares with the link's own
// target.
void queue_hypertexts(Queues& queues, const Json& text_map, const std::string& source, const std::string& owner,
                      const Json& owner_reference) {
  Json links = Json::array();
  collect_hypertexts(text_map, links);
  for (const auto& link : links)
    queues.hypertexts.push_back({source, owner, owner_reference, link.at("hypertext_type"), link.at("link_reference")});
}

// ---- object nodes --------------------------------------------------------------------------

struct ObjectMember {
  const char* member;
  // Chooses the node section the value goes to: geometry or properties.
  enum class Place { geometry, property } place;
  Convert convert;
};

// Lists the members to read for a kind, in the order their keys appear in the node. Conversions
// follow the helper used: g gives a real number under geometry, i a whole number and b a truth
// value under properties. A remote_element reads the whole contour list of a unit_marking plus
// three flags, and the last return serves the one kind left.
std::vector<ObjectMember> object_members(const std::string& kind) {
  using P = ObjectMember::Place;
  auto g = [](const char* m) { return ObjectMember{m, P::geometry, to_float_json}; };
  auto i = [](const char* m) { return ObjectMember{m, P::property, to_int_json}; };
  auto b = [](const char* m) { return ObjectMember{m, P::property, to_bool_json}; };
  if (kind == "cut_line")
    return {
        g("X1"),         g("Y1"),        g("X2"),      g("Y2"), b("ArrowPos"), i("ArrowType"), b("AdditionalTextPos"),
        b("AutoSorted"), b("AutoSheet"), b("AutoZone")};
  if (kind == "view_pointer")
    return {g("X1"),    g("Y1"),        g("X2"),         g("Y2"),        g("TextX"),
            g("TextY"), i("ArrowType"), b("AutoSorted"), b("AutoSheet"), b("AutoZone")};
  const std::vector<ObjectMember> contour{
      g("Xc"),           g("Yc"),     g("Width"),  g("Height"), g("Radius"),
      g("FilletRadius"), g("ShelfX"), g("ShelfY"), i("Form"),   i("ShelfDirection")};
  if (kind == "remote_element") {
    auto out = contour;
    for (const auto& m : {b("AutoSorted"), b("AutoSheet"), b("AutoZone")}) out.push_back(m);
    return out;
  }
  if (kind == "unit_marking") return contour;
  return {g("Angle"), g("ShelfX"), g("ShelfY"), i("ShelfDirection")};  // cut_unit_marking
}

// Order matters here: the first of these texts that is not empty becomes the node's designation,
// so the main text has to come before AdditionalText.
std::vector<const char*> object_texts(const std::string& kind) {
  if (kind == "cut_line" || kind == "view_pointer") return {"Text", "AdditionalText"};
  if (kind == "remote_element") return {"TextUp", "TextDown", "AdditionalText"};
  return {"TextUp", "TextDown"};
}

// Reads the strokes of a cut_unit_marking through three indexed calls per stroke. An unreadable
// StrokeCount counts as 0. The strokes succeed or fail together: if the indexed read throws, the
// list is empty and the index base null, with one error entry, while stroke_count keeps the number
// that was declared.
void read_strokes(const ::com::Dispatch& object, Json& node, const std::string& iface) {
  auto& errors = node["errors"];
  Json count = relation_read(object, "StrokeCount", to_int_json, iface, errors);
  std::int64_t n = count.is_number_integer() ? count.get<std::int64_t>() : 0;
  node["properties"]["stroke_count"] = n;
  try {
    auto [strokes, base] = read_indexed(n, [&](std::int64_t i) {
      auto index = ::com::Variant::i4(static_cast<std::int32_t>(i));
      return Json{{"index", i},
                  {"stroke", to_int_json(object.call("Stroke", {index}))},
                  {"x", to_float_json(object.call("StrokeX", {index}))},
                  {"y", to_float_json(object.call("StrokeY", {index}))}};
    });
    node["geometry"]["strokes"] = strokes;
    node["properties"]["stroke_index_base"] = base;
  } catch (const std::exception& error) {
    node["geometry"]["strokes"] = Json::array();
    node["properties"]["stroke_index_base"] = nullptr;
    errors.push_back(relation_error(iface, "Stroke/StrokeX/StrokeY", error));
  }
}

// Adds a readable name beside a numeric code. It depends on the snake-case keys that the member
// loop writes, so it has to run after that loop; kinds without a given code get no name key.
void add_enum_names(Json& properties) {
  if (properties.contains("arrow_type"))
    properties["arrow_type_name"] = enum_name(properties["arrow_type"], kArrowTypeNames);
  if (properties.contains("form")) properties["form_name"] = enum_name(properties["form"], kContourFormNames);
  if (properties.contains("shelf_direction"))
    properties["shelf_direction_name"] = enum_name(properties["shelf_direction"], kShelfDirectionNames);
}

// Builds the node of one collection item. Failed reads go into the node's errors and do not stop
// the rest, so an object that refuses its interface still yields a node. `errors` arrives with
// what went wrong before, such as a failed cast.
Json view_relation_object_node(const TextRecordReader& texts, const RelationRow& row, const ::com::Dispatch& object,
                               const Json& context, std::int64_t local_index, Json errors) {
  const std::string kind = row.kind, iface = row.interface_name;
  Json reference = relation_read(object, "Reference", to_int_json, iface, errors);
  Json valid = relation_read(object, "Valid", to_bool_json, iface, errors);
  Json type = relation_read(object, "DrawingObjectType", to_int_json, iface, errors);
  const std::string number = spelled(context.at("number"));
  // A usable reference makes the id global, such as "cut_line:512", so the same object met in
  // another view maps to the same node. Without one, the view number and list position stand in,
  // such as "cut_line:3:2".
  const std::string id =
      positive(reference) ? kind + ":" + reference.dump() : kind + ":" + number + ":" + std::to_string(local_index);
  // The name inside text locators follows the id, while the node's locator shows any reference
  // that is not null. With reference 0 at index 2 in view 3 the id is "cut_line:3:2", the locator
  // "view:3/cut_line:0", and the text prefix begins "view:3/cut_line:2/".
  const std::string named = positive(reference) ? reference.dump() : std::to_string(local_index);
  const std::string locator =
      "view:" + number + "/" + kind + ":" + (reference.is_null() ? std::to_string(local_index) : reference.dump());
  Json node = node_record(id, kind, locator, reference);
  node["view"] = context;
  node["valid"] = valid;
  node["source_interface"] = iface;
  // From here on errors are written to node["errors"], because the local list has been moved away.
  node["errors"] = std::move(errors);
  auto& properties = node["properties"];
  properties["drawing_object_type"] = type;
  // Recorded next to the type that was read. A cut_line accepts two codes; the other kinds take
  // theirs from the map, where at() would throw for a kind without an entry, so a new kind needs
  // one.
  properties["expected_drawing_object_types"] =
      kind == "cut_line" ? Json::array({19, 73}) : Json::array({kViewRelationObjectTypes.at(kind)});
  properties["layer_number"] = relation_read(object, "LayerNumber", to_int_json, iface, node["errors"]);
  for (const auto& m : object_members(kind)) {
    Json value = relation_read(object, m.member, m.convert, iface, node["errors"]);
    (m.place == ObjectMember::Place::geometry ? node["geometry"] : properties)[snake(m.member)] = value;
  }
  if (kind == "cut_line") {
    try {
      Json points = Json::array();
      // normalize_scalars keeps null elements, so a missing value stays as null in its place and
      // the numbers after it do not shift.
      for (const auto& v : normalize_scalars(object.get("Points"))) points.push_back(plain_value(v));
      node["geometry"]["points"] = points;
    } catch (const std::exception& error) {
      node["geometry"]["points"] = Json::array();
      node["errors"].push_back(relation_error(iface, "Points", error));
    }
  }
  if (kind == "cut_unit_marking") read_strokes(object, node, iface);
  add_enum_names(properties);
  for (const char* member : object_texts(kind)) {
    const auto key = snake(member);
    TextReadOptions options;
    options.locator_prefix = "view:" + number + "/" + kind + ":" + named + "/" + key;
    try {
      auto text = object_of(object.get(member));
      // A member that reads as no object is an empty text, not an error. A read that throws gives
      // a payload marked unavailable, with its lines empty, and is also entered in the node's
      // errors.
      node["text"][key] = text ? texts.text_payload(text, options) : empty_text_payload();
    } catch (const std::exception& error) {
      node["text"][key] = Json{{"available", false},     {"value", ""},
                               {"plain_value", ""},      {"contains_hypertext", false},
                               {"lines", Json::array()}, {"error", error_payload(error)}};
      node["errors"].push_back(relation_error(iface, member, error));
    }
  }
  // The first text with a value names the object. The designation stays "" when all are empty, and
  // the text comparison and duplicate check then skip this node.
  for (const auto& [key, text] : node["text"].items()) {
    auto value = payload_text_value(text);
    if (!value.empty()) {
      node["designation"] = value;
      break;
    }
  }
  // Copies the two flags out of properties. Kinds that do not read them, such as unit_marking, get
  // null here.
  node["sheet"] = Json{{"auto_sheet", properties.value("auto_sheet", Json())},
                       {"auto_zone", properties.value("auto_zone", Json())}};
  return node;
}

// ---- the walk -------------------------------------------------------------------------------

class RelationWalk {
 public:
  RelationWalk(ContentReader& reader, std::shared_ptr<::com::TypeLibrary> api7, std::int64_t max_objects)
      : texts_(reader.text_reader()), api7_(std::move(api7)) {
    graph.max_objects = max_objects;
  }

  Graph graph;
  Queues queues;

  // Without a loaded type library nothing is offered, and callers then record the interface as
  // unsupported instead of trying the cast.
  bool offered(const std::string& name) const { return api7_ && api7_->has_interface(name); }

  // Adds the root node with the tolerant getters, so an unreadable member leaves null or "" and
  // makes no error entry.
  void drawing_node(const ::com::Dispatch& document) {
    Json n = node_record("drawing", "drawing", "drawing", safe_int(document, "Reference"));
    n["text"] = Json{{"value", safe_str(document, "Name")}, {"path", safe_str(document, "PathName")}};
    n["valid"] = safe_bool(document, "Valid");
    n["source_interface"] = "IKompasDocument2D";
    n["properties"] = Json{{"document_type", safe_int(document, "DocumentType")}};
    graph.add_node(std::move(n));
  }

  // Adds one node per layout sheet. A document that refuses IDrawingDocument, or whose sheets
  // cannot be listed, gives one interface error and the walk goes on to the views. A sheet that
  // fails its own cast is still read through the object as it came, with the failure in its
  // errors.
  void sheet_nodes(const ::com::Dispatch& document) {
    try {
      auto drawing = cast_api7(document, "IDrawingDocument");
      auto sheets = collection_items(drawing.get("LayoutSheets"), "Item");
      for (std::size_t i = 0; i < sheets.size(); ++i) {
        const auto id = "sheet:" + std::to_string(i);
        Json errors = Json::array();
        auto sheet = object_of(sheets[i]);
        if (offered("ILayoutSheet")) {
          try {
            sheet = cast_api7(sheet, "ILayoutSheet");
          } catch (const std::exception& error) {
            errors.push_back(relation_error("ILayoutSheet", nullptr, error));
          }
        }
        Json n = node_record(id, "sheet", id, relation_read(sheet, "Reference", to_int_json, "ILayoutSheet", errors));
        n["sheet"] = Json{{"index", i}};
        n["valid"] = relation_read(sheet, "Valid", to_bool_json, "ILayoutSheet", errors);
        n["source_interface"] = "ILayoutSheet";
        n["properties"] = Json{
            {"sheet_type", relation_read(sheet, "SheetType", to_int_json, "ILayoutSheet", errors)},
            {"layout_style_number", relation_read(sheet, "LayoutStyleNumber", to_int_json, "ILayoutSheet", errors)},
            {"layout_library_file_name",
             relation_read(sheet, "LayoutLibraryFileName", relation_text, "ILayoutSheet", errors)}};
        n["errors"] = std::move(errors);
        graph.add_node(std::move(n));
      }
    } catch (const std::exception& error) {
      graph.interface_errors.push_back(relation_error("IDrawingDocument", "LayoutSheets", error));
      // Names the member together with the interface, replacing the plain interface name that was
      // passed just above.
      graph.interface_errors.back()["interface"] = "IDrawingDocument.LayoutSheets";
    }
  }

  // Reads one view and all that hangs on it. The node is added first, then view_id_ and context_
  // are set, because the four steps at the end find the view through them. Those steps receive the
  // raw object, and each makes its own cast from it.
  void view(const ::com::Dispatch& raw, std::int64_t index) {
    Json errors = Json::array();
    ::com::Dispatch view = raw;
    try {
      view = cast_api7(raw, "IView");
    } catch (const std::exception& error) {
      errors.push_back(relation_error("IView", nullptr, error));
    }
    Json reference = relation_read(view, "Reference", to_int_json, "IView", errors);
    Json number = relation_read(view, "Number", to_int_json, "IView", errors);
    Json name = relation_read(view, "Name", relation_text, "IView", errors, "");
    Json context = Json{{"index", index}, {"number", number}, {"name", name}, {"reference", reference}};
    // With a reference the id is "view:77"; without one it joins number and list index, such as
    // "view:3:0", so views that share a number stay apart.
    const std::string id =
        positive(reference) ? "view:" + reference.dump() : "view:" + spelled(number) + ":" + std::to_string(index);
    Json n = node_record(id, "view", "view:" + (number.is_null() ? std::to_string(index) : number.dump()), reference);
    n["view"] = context;
    n["geometry"] = Json{{"x", relation_read(view, "X", to_float_json, "IView", errors)},
                         {"y", relation_read(view, "Y", to_float_json, "IView", errors)},
                         {"angle", relation_read(view, "Angle", to_float_json, "IView", errors)},
                         {"scale", relation_read(view, "Scale", to_float_json, "IView", errors)}};
    n["text"] = Json{{"name", name}};
    n["valid"] = relation_read(view, "Valid", to_bool_json, "IView", errors);
    n["source_interface"] = "IView";
    Json view_type = relation_read(view, "ViewType", to_int_json, "IView", errors);
    n["properties"] = Json{{"view_type", view_type},
                           {"view_type_name", enum_name(view_type, view_type_names())},
                           {"background", relation_read(view, "Background", to_bool_json, "IView", errors)}};
    n["errors"] = std::move(errors);
    // Views are outside the budget, so this is not refused and view_node can rely on finding the
    // id.
    graph.add_node(std::move(n));
    view_id_ = id;
    context_ = context;
    containers(raw);
    designation(raw);
    association(raw);
    cuts(raw);
  }

 private:
  Json& view_node() { return graph.nodes[graph.position.at(view_id_)]; }

  // Gives the container of a view, or nullopt when its rows must be skipped. An interface the
  // library does not offer adds both an interface error and a warning on the view; a failed cast
  // adds the interface error alone.
  std::optional<::com::Dispatch> container(const ::com::Dispatch& view, const std::string& interface_name) {
    if (!offered(interface_name)) {
      graph.interface_errors.push_back(unsupported_record(interface_name));
      graph.finding("unsupported_v21_interface", "warning", unsupported_message(interface_name), view_id_);
      return std::nullopt;
    }
    try {
      return cast_api7(view, interface_name);
    } catch (const std::exception& error) {
      graph.interface_errors.push_back(relation_error(interface_name, nullptr, error, context_));
      return std::nullopt;
    }
  }

  // Reads the designation collections of one view into nodes and queues their links. Objects are
  // read under a budget shared by all views, so the later views of a large drawing may get none. A
  // collection that cannot be listed is recorded and skipped, and the next row is tried.
  void containers(const ::com::Dispatch& view) {
    auto symbols = container(view, "ISymbols2DContainer");
    auto building = container(view, "IBuildingContainer");
    for (const auto& row : kViewRelationCollections) {
      // Stops before the next collection is opened. What remains is not counted, so truncated here
      // means that more may exist.
      if (graph.object_count >= graph.max_objects) {
        graph.truncated = true;
        return;
      }
      const auto& owner = std::string(row.container) == "symbols" ? symbols : building;
      if (!owner) continue;
      std::vector<::com::Variant> items;
      // The budget left and the one past it, which proves the list cut.
      const auto reads_left = graph.max_objects - graph.object_count + 1;
      try {
        items = collection_items(owner->get(row.collection), row.accessor, reads_left);
      } catch (const std::exception& error) {
        graph.interface_errors.push_back(
            relation_error(std::string(row.container) + "." + row.collection, nullptr, error, context_));
        continue;
      }
      for (std::size_t i = 0; i < items.size(); ++i) {
        // With a budget of 500 and 498 already stored, reads_left is 3. If three items come back,
        // two become nodes and the third lands here, which proves the list was cut.
        if (graph.object_count >= graph.max_objects) {
          graph.truncated = true;
          break;
        }
        auto object = object_of(items[i]);
        Json errors = Json::array();
        // An item whose interface is not offered or is refused is still read through the object it
        // came as. The record goes to the node's own errors, not to interface_errors, so the
        // compatibility counts leave it out.
        if (!offered(row.interface_name)) {
          errors.push_back(unsupported_record(row.interface_name));
        } else {
          try {
            object = cast_api7(object, row.interface_name);
          } catch (const std::exception& error) {
            errors.push_back(relation_error(row.interface_name, nullptr, error, context_));
          }
        }
        auto node =
            view_relation_object_node(texts_, row, object, context_, static_cast<std::int64_t>(i), std::move(errors));
        // The id and the texts are copied before the node is moved into the graph, since the
        // queues need them afterwards.
        const std::string id = node["node_id"];
        Json text_map = node["text"];
        if (!graph.add_node(std::move(node))) continue;
        // An object listed by two views is queued twice, because add_node also accepts a known id.
        // resolve_designations removes the repeats before it counts matches.
        queues.candidates.push_back(id);
        queue_hypertexts(queues, text_map, id, view_id_, context_["reference"]);
      }
      // Items listed twice count once: a full read that the budget did not stop may still have more.
      if (static_cast<std::int64_t>(items.size()) == reads_left) graph.truncated = true;
    }
  }

  // Reads the view's own designation into a separate node tied to the view. The reads on the
  // interface itself are strict: if one throws, no node is added and one interface error is
  // recorded. The position and size of the text are read tolerantly, so a missing coordinate does
  // not lose the designation.
  void designation(const ::com::Dispatch& view) {
    try {
      // Thrown so that an interface that is not offered takes the same path as a refused cast and
      // ends as one interface error.
      if (!offered("IViewDesignation"))
        throw ::com::ComError(::com::E_NOINTERFACE_, "IViewDesignation", unsupported_message("IViewDesignation"));
      auto d = cast_api7(view, "IViewDesignation");
      auto value = variant_value(d.get("Designation"));
      const std::string text = value.is_nothing() ? std::string() : value.to_string();
      Json ref_object = to_int_json(d.get("RefObject"));
      auto drawing_text = object_of(d.get("DrawingText"));
      Json record = Json::object();
      Json reference = nullptr, valid = nullptr;
      Json geometry = Json::object();
      if (drawing_text) {
        TextReadOptions options;
        options.owner_view = view;
        options.locator_prefix = view_id_ + "/view_designation/text";
        record = texts_.text_payload(drawing_text, options);
        reference = safe_int(drawing_text, "Reference");
        valid = safe_bool(drawing_text, "Valid");
        for (const char* member : {"X", "Y", "Angle", "Height", "Width"})
          geometry[member] = safe_float(drawing_text, member);
      }
      Json properties = Json{{"ref_object", ref_object}, {"drawing_text_reference", reference}};
      bool shown = false;
      for (const char* flag :
           {"ShowName", "ShowUnfold", "ShowScale", "ShowTurn", "ShowAngle", "ShowPage", "ShowZone"}) {
        Json v = to_bool_json(d.get(flag));
        properties[snake(flag)] = v;
        shown = shown || v == true;
      }
      // A view may offer the interface and still have no designation. With no text, no target
      // object, no drawing text and no flag set there is nothing to describe, so no node is made
      // and no budget spent.
      if (text.empty() && (ref_object.is_null() || ref_object == 0) && !drawing_text && !shown) return;
      const std::string id = "view_designation:" + view_id_;
      Json n = node_record(id, "view_designation", view_id_ + "/designation", reference);
      n["view"] = context_;
      n["geometry"] = geometry;
      n["text"] = record;
      n["designation"] = text;
      n["valid"] = valid;
      n["source_interface"] = "IViewDesignation";
      n["properties"] = properties;
      if (!graph.add_node(std::move(n))) return;
      queues.candidates.push_back(id);
      // Exact without any lookup, because the designation was taken from this very view.
      graph.add_edge(id, view_id_, "designation_for", "exact",
                     Json{{"interface", "IViewDesignation"}, {"basis", "interface is obtained from owner IView"}});
      queues.designations.push_back({id, view_id_, ref_object, text});
      queue_hypertexts(queues, record, id, view_id_, context_["reference"]);
    } catch (const std::exception& error) {
      graph.interface_errors.push_back(relation_error("IViewDesignation", nullptr, error, context_));
    }
  }

  // Second source for the base object, used when IAssociationView names none or fails. It casts
  // current_raw_, which association sets before it can get here. Null means that no object was
  // found, or that its reference could not be read.
  Json view1_base_object() {
    try {
      auto view1 = cast_api7(current_raw_, "IView1");
      auto object = object_of(view1.get("BaseObject"));
      return object ? safe_int(object, "Reference") : Json();
    } catch (const std::exception&) {
      return nullptr;  // an optional second source: its failure says nothing more
    }
  }

  // Notes which view and which object this view derives from. All IAssociationView reads come
  // before the first push, so a read that fails half way queues nothing and the catch branch
  // starts clean with IView1.
  void association(const ::com::Dispatch& view) {
    current_raw_ = view;
    // This reference points into graph.nodes and would dangle if a node were appended. No step
    // below adds one; designation does, which is why association and cuts each fetch it anew after
    // that step.
    auto& properties = view_node()["properties"];
    try {
      auto a = cast_api7(view, "IAssociationView");
      Json section = to_bool_json(a.get("Section"));
      Json local = to_bool_json(a.get("Local"));
      auto base_view = object_of(a.get("BaseView"));
      Json base_reference = base_view ? to_int_json(base_view.get("Reference")) : Json();
      auto base_object = object_of(a.get("BaseObject"));
      Json object_reference = base_object ? to_int_json(base_object.get("Reference")) : Json();
      std::string source = "IAssociationView.BaseObject";
      // Only a null reference falls back. A reference of 0 is kept and queued, and ends later at
      // the placeholder "unresolved:base_object".
      if (object_reference.is_null()) {
        object_reference = view1_base_object();
        source = "IView1.BaseObject";
      }
      // Queued even without a base reference, because the Section and Local flags decide whether
      // its absence deserves a warning.
      queues.base_views.push_back({view_id_, base_reference, section, local});
      if (!object_reference.is_null()) queues.base_objects.push_back({view_id_, object_reference, source});
      properties["association"] = Json{{"available", true},
                                       {"section", section},
                                       {"local", local},
                                       {"base_view_reference", base_reference},
                                       {"base_object_reference", object_reference},
                                       {"base_object_source", object_reference.is_null() ? Json() : Json(source)}};
    } catch (const std::exception& error) {
      // A view that is no associative view; IView1 may still name its base object.
      Json association = Json{{"available", false}, {"error", error_payload(error)}};
      Json object_reference = view1_base_object();
      if (!object_reference.is_null()) {
        queues.base_objects.push_back({view_id_, object_reference, "IView1.BaseObject"});
        association["base_object_reference"] = object_reference;
        association["base_object_source"] = "IView1.BaseObject";
      }
      properties["association"] = association;
    }
  }

  // Reads the view's cut parameters and queues the contour reference of each entry. An unreadable
  // CutsCount counts as 0. The queue is filled after the whole list has been read, so a failed
  // read leaves no partial set behind.
  void cuts(const ::com::Dispatch& view) {
    auto& properties = view_node()["properties"];
    try {
      auto params = cast_api7(view, "ICutViewParam");
      Json count = to_int_json(params.get("CutsCount"));
      std::int64_t n = count.is_number_integer() ? count.get<std::int64_t>() : 0;
      auto [entries, base] = read_indexed(n, [&](std::int64_t i) { return cut_entry(params, i); });
      for (std::size_t i = 0; i < entries.size(); ++i)
        queues.cut_contours.push_back({view_id_, entries[i]["contour_reference"], static_cast<std::int64_t>(i)});
      properties["cut_view"] = Json{{"available", true}, {"cuts_count", n}, {"index_base", base}, {"cuts", entries}};
    } catch (const std::exception& error) {
      // The system view and views without cut parameters have none.
      properties["cut_view"] = Json{{"available", false}, {"cuts", Json::array()}, {"error", error_payload(error)}};
    }
  }

  TextRecordReader texts_;
  std::shared_ptr<::com::TypeLibrary> api7_;
  // The view being read, as node id and as the context record copied into its objects. view() sets
  // both anew for a view, and the private steps depend on them.
  std::string view_id_;
  Json context_;
  ::com::Dispatch current_raw_;
};

// ---- resolution -----------------------------------------------------------------------

std::pair<std::string, std::string> split_source(const std::string& source) {
  auto dot = source.find('.');
  return {source.substr(0, dot), dot == std::string::npos ? std::string() : source.substr(dot + 1)};
}

// Links a view to the object that produces it. Exactly one typed candidate makes the relation
// exact, and the same evidence then serves both directions: the view references the object, the
// object produces the view. None or several lead to a placeholder, and candidate_count tells the
// two cases apart.
void resolve_base_objects(Graph& g, const Queues& q) {
  for (const auto& ref : q.base_objects) {
    auto candidates = g.typed_candidates(ref.reference);
    auto [iface, member] = split_source(ref.source);
    if (candidates.size() == 1) {
      const auto& object = candidates.front();
      Json evidence{{"interface", iface}, {"member", member}, {"reference", ref.reference}};
      g.add_edge(ref.view, object, "references_object", "exact", evidence);
      g.add_edge(object, ref.view, "produces_view", "exact", evidence);
      if (g.kind(object) == "view_pointer")
        g.add_edge(object, ref.view, "points_to", "exact", Json{{"source", ref.source}, {"reference", ref.reference}});
      continue;
    }
    auto placeholder = positive(ref.reference) ? g.ensure_reference_node(ref.reference.get<std::int64_t>())
                                               : g.ensure_unresolved_node("base_object");
    g.add_edge(ref.view, placeholder, "references_object", "unresolved",
               Json{{"source", ref.source}, {"reference", ref.reference}, {"candidate_count", candidates.size()}},
               error_record("broken_base_object", "BaseObject не разрешён в designation collections."));
  }
}

// Links a view to the objects that its cuts take their contours from. A contour without a usable
// reference is passed over silently. This adds references_object alone: a contour does not prove
// that the object produces the view.
void resolve_cut_contours(Graph& g, const Queues& q) {
  for (const auto& ref : q.cut_contours) {
    if (!positive(ref.reference)) continue;
    auto candidates = g.typed_candidates(ref.reference);
    if (candidates.size() == 1) {
      g.add_edge(ref.view, candidates.front(), "references_object", "exact",
                 Json{{"interface", "ICutViewParam"},
                      {"member", "GetCutParams"},
                      {"contour_reference", ref.reference},
                      {"cut_index", ref.cut_index}});
      continue;
    }
    auto placeholder = g.ensure_reference_node(ref.reference.get<std::int64_t>());
    g.add_edge(
        ref.view, placeholder, "references_object", "unresolved",
        Json{{"interface", "ICutViewParam"},
             {"contour_reference", ref.reference},
             {"candidate_count", candidates.size()}},
        error_record("cut_contour_reference_unresolved", "Contour reference не разрешён в designation collection."));
  }
}

// Resolves a designation by reference, or by text where no reference is given. A positive
// RefObject settles the matter either way: if it cannot be resolved, the text is not tried, so a
// guess cannot hide a broken reference.
void resolve_designations(Graph& g, const Queues& q) {
  for (const auto& ref : q.designations) {
    if (positive(ref.ref_object)) {
      auto candidates = g.typed_candidates(ref.ref_object);
      if (candidates.size() == 1) {
        const auto& object = candidates.front();
        g.add_edge(ref.designation, object, "references_object", "exact",
                   Json{{"interface", "IViewDesignation"}, {"member", "RefObject"}, {"reference", ref.ref_object}});
        g.add_edge(ref.designation, object, "label_for", "exact",
                   Json{{"interface", "IViewDesignation"}, {"member", "RefObject"}});
        g.add_edge(object, ref.view, "produces_view", "exact",
                   Json{{"interface", "IViewDesignation"}, {"member", "RefObject"}, {"reference", ref.ref_object}});
        if (g.kind(object) == "view_pointer")
          g.add_edge(object, ref.view, "points_to", "exact",
                     Json{{"interface", "IViewDesignation"}, {"reference", ref.ref_object}});
        continue;
      }
      auto placeholder = g.ensure_reference_node(ref.ref_object.get<std::int64_t>());
      g.add_edge(ref.designation, placeholder, "references_object", "unresolved",
                 Json{{"interface", "IViewDesignation"},
                      {"member", "RefObject"},
                      {"reference", ref.ref_object},
                      {"candidate_count", candidates.size()}},
                 error_record("broken_ref_object", "RefObject не разрешён в прочитанных коллекциях."));
      g.finding("broken_ref_object", "warning", "IViewDesignation.RefObject не разрешён в прочитанных коллекциях.",
                ref.designation, ref.ref_object);
      continue;
    }
    // No usable RefObject: the designation's text, normalised, against the candidates'.
    const auto wanted = normalize_designation(ref.text);
    std::vector<std::string> matches;
    if (!wanted.empty()) {
      for (const auto& id : q.candidates) {
        // Other views' designations are skipped, since they label views and do not produce them;
        // the designation would otherwise also match itself.
        if (id == ref.designation || g.kind(id) == "view_designation") continue;
        // Without this, one object listed by two views would count as two matches and look
        // ambiguous.
        if (std::find(matches.begin(), matches.end(), id) != matches.end()) continue;
        if (normalize_designation(g.node(id).at("designation").get<std::string>()) == wanted) matches.push_back(id);
      }
    }
    if (matches.size() == 1) {
      // One match by text makes a heuristic edge. exact() rejects it, so the final checks still
      // warn that the source has no exactly resolved view.
      g.add_edge(matches.front(), ref.view, "produces_view", "heuristic",
                 Json{{"basis", "normalized designation text equality"}, {"reference_available", false}});
    } else if (!ref.text.empty()) {
      auto placeholder = g.ensure_unresolved_node("designation:" + ref.text);
      g.add_edge(ref.designation, placeholder, "references_object", "unresolved",
                 Json{{"basis", "designation text"}, {"candidate_count", matches.size()}},
                 error_record("unresolved_relation", "Нет Reference/RefObject для точного разрешения."));
    }
  }
}

// Links a view to its base view. Other nodes may carry the same reference, so the first one of
// kind view is taken. A missing base is reported for section and local views alone and gets no
// placeholder. The section_of and local_view_of edges repeat the link with its meaning.
void resolve_base_views(Graph& g, const Queues& q) {
  for (const auto& ref : q.base_views) {
    std::string base;
    for (const auto& id : g.filed(ref.reference))
      if (g.kind(id) == "view") {
        base = id;
        break;
      }
    if (base.empty()) {
      if (ref.section == true || ref.local == true)
        g.finding("broken_base_view", "warning", "Производный вид не имеет разрешимого BaseView.", ref.view,
                  ref.reference);
      continue;
    }
    g.add_edge(ref.view, base, "based_on_view", "exact",
               Json{{"interface", "IAssociationView"}, {"member", "BaseView"}, {"reference", ref.reference}});
    if (ref.section == true)
      g.add_edge(ref.view, base, "section_of", "exact", Json{{"interface", "IAssociationView"}, {"member", "Section"}});
    if (ref.local == true)
      g.add_edge(ref.view, base, "local_view_of", "exact",
                 Json{{"interface", "IAssociationView"}, {"member", "Local"}});
  }
}

bool exact(const Json& edge, const char* relation) {
  return edge.at("relation") == relation && edge.at("resolution") == "exact";
}

// Derives detail_of from two exact facts. If remote_element:40 produces view:77 and view:77 is
// based on view:12, then view:77 is a detail of view:12. It therefore has to run after the
// produces_view and based_on_view edges are in place.
void resolve_details(Graph& g) {
  std::vector<std::string> views;
  std::map<std::string, std::vector<std::string>> sources;
  for (const auto& edge : g.edges) {
    if (!exact(edge, "produces_view")) continue;
    const std::string to = edge.at("to"), from = edge.at("from");
    // The separate list keeps the order in which views first appear, which the map would replace
    // by the order of their ids.
    if (!sources.contains(to)) views.push_back(to);
    sources[to].push_back(from);
  }
  // add_edge appends to g.edges, which can move the array under a running loop, so the inner loop
  // goes over a copy. The new detail_of edges are not needed in it.
  Json snapshot = g.edges;
  for (const auto& view : views)
    for (const auto& source : sources[view]) {
      const auto kind = g.kind(source);
      if (kind != "unit_marking" && kind != "remote_element") continue;
      for (const auto& edge : snapshot)
        if (exact(edge, "based_on_view") && edge.at("from") == view)
          g.add_edge(view, edge.at("to"), "detail_of", "exact",
                     Json{{"source_designation", source}, {"base_view", edge.at("to")}});
    }
}

// Links the holder of a text to the target of its hypertext. Any kind of node may be a target, so
// the lookup is not narrowed to source kinds. A link that is null or matches no single object
// still gets an edge, to a placeholder and with an error.
void resolve_hypertexts(Graph& g, const Queues& q) {
  for (const auto& link : q.hypertexts) {
    auto candidates = g.filed(link.reference);
    Json evidence{
        {"hypertext_type", link.type}, {"link_reference", link.reference}, {"candidate_count", candidates.size()}};
    // A placeholder stands for an object that was not found: never an exact target.
    if (candidates.size() == 1 && g.kind(candidates.front()) != "referenced_drawing_object") {
      g.add_edge(link.source, candidates.front(), "hypertext_links_to", "exact", evidence);
    } else {
      auto placeholder = positive(link.reference) ? g.ensure_reference_node(link.reference.get<std::int64_t>())
                                                  : g.ensure_unresolved_node("hypertext");
      g.add_edge(link.source, placeholder, "hypertext_links_to", "unresolved", evidence,
                 error_record("unresolved_hypertext_link", "Hypertext LinkObject не разрешён однозначно."));
    }
    // Checked apart from the edge: a link can resolve exactly and still point to a view other than
    // its owner. A link reference of 0 counts as different, while null on either side skips the
    // check.
    if (link.type.is_number_integer() && kOwnerViewHypertextTypes.contains(link.type.get<std::int64_t>()) &&
        link.reference.is_number_integer() && !link.owner_reference.is_null() && link.reference != link.owner_reference)
      g.finding("hypertext_not_owner_view", "warning", "View hypertext указывает не на owner view.", link.source,
                link.reference);
  }
}

// ---- final checks -------------------------------------------------------------------------

void base_view_cycles(Graph& g) {
  std::vector<std::string> starts;
  std::map<std::string, std::vector<std::string>> targets;
  for (const auto& edge : g.edges) {
    if (!exact(edge, "based_on_view")) continue;
    const std::string from = edge.at("from");
    if (!targets.contains(from)) starts.push_back(from);
    targets[from].push_back(edge.at("to"));
  }
  std::map<std::string, int> state;  // 1 in progress, 2 done
  std::vector<std::string> path;
  std::set<std::vector<std::string>> reported;
  std::function<void(const std::string&)> visit = [&](const std::string& node) {
    state[node] = 1;
    path.push_back(node);
    for (const auto& target : targets[node]) {
      if (state[target] == 1) {
        // The cycle starts at the repeated view, not at the start of the search. With A based on
        // B, B on C and C on B, the path is A, B, C and the report reads B, C, B.
        auto begin = std::find(path.begin(), path.end(), target);
        std::vector<std::string> cycle(begin, path.end());
        cycle.push_back(target);
        if (reported.insert(cycle).second)
          g.final_finding("base_view_cycle", "error", "Обнаружен цикл IAssociationView.BaseView.", Json(cycle));
      } else if (state[target] == 0) {
        visit(target);
      }
    }
    path.pop_back();
    state[node] = 2;
  };
  for (const auto& start : starts)
    if (state[start] == 0) visit(start);
}

// Checks the finished graph, so it runs after all resolvers. It reads nodes and edges and appends
// to diagnostics alone, which keeps its loops over them valid. Findings come grouped by check, in
// node or edge order within most groups.
void view_relation_diagnostics(Graph& g) {
  for (const auto& edge : g.edges)
    if (edge.at("resolution") == "unresolved")
      g.final_finding("unresolved_relation", "warning",
                      "Связь " + edge.at("relation").get<std::string>() + " не разрешена точно.",
                      Json::array({edge.at("from"), edge.at("to")}));
  auto has_exact = [&](const std::string& id, bool leaving) {
    for (const auto& edge : g.edges)
      if (exact(edge, "produces_view") && edge.at(leaving ? "from" : "to") == id) return true;
    return false;
  };
  for (const auto& node : g.nodes) {
    const std::string id = node.at("node_id"), kind = node.at("kind");
    // An explicit false is needed; a null from a failed read does not mark the object invalid.
    if (node.at("valid") == false)
      g.final_finding("invalid_referenced_object", "error", "Объект помечен Valid=false.", Json::array({id}));
    if (kSourceKinds.contains(kind) && !node.at("designation").get<std::string>().empty() && !has_exact(id, true))
      g.final_finding("designation_without_derived_view", "warning",
                      "Обозначение не имеет точно разрешённого производного вида.", Json::array({id}));
    if (kind == "view") {
      const auto association = node.at("properties").value("association", Json::object());
      const Json base = association.value("base_view_reference", Json());
      // A view counts as derived when it is a section, a local view or names a base view with a
      // reference other than 0. Unreadable flags are null and do not count, so a view without
      // association data is not expected to have a source.
      const bool derived = association.value("section", Json()) == true || association.value("local", Json()) == true ||
                           (base.is_number() && base != 0);
      if (derived && !has_exact(id, false))
        g.final_finding("derived_view_without_source_designation", "warning",
                        "Производный вид не имеет исходного обозначения, разрешённого по Reference.",
                        Json::array({id}));
    }
  }
  std::vector<std::string> sources;
  // A set, so a view counts once per source: two different views under one source trigger the
  // warning.
  std::map<std::string, std::set<std::string>> produced;
  for (const auto& edge : g.edges) {
    if (!exact(edge, "produces_view")) continue;
    const std::string from = edge.at("from");
    if (!produced.contains(from)) sources.push_back(from);
    produced[from].insert(edge.at("to").get<std::string>());
  }
  for (const auto& source : sources)
    if (produced[source].size() > 1) {
      Json related = Json::array({source});
      for (const auto& target : produced[source]) related.push_back(target);
      g.final_finding("multiple_views_for_designation", "warning", "Одно обозначение производит несколько видов.",
                      related);
    }
  // Groups source objects of the whole drawing by normalised text, so "A-A" and "a - a" fall
  // together. `order` keeps the groups in the order they first appear, and objects without a
  // designation are left out.
  std::vector<std::string> order;
  std::map<std::string, Json> groups;
  for (const auto& node : g.nodes) {
    if (!kSourceKinds.contains(node.at("kind").get<std::string>())) continue;
    auto key = normalize_designation(node.at("designation").get<std::string>());
    if (key.empty()) continue;
    if (!groups.contains(key)) {
      order.push_back(key);
      groups[key] = Json::array();
    }
    groups[key].push_back(node.at("node_id"));
  }
  for (const auto& key : order)
    if (groups[key].size() > 1)
      g.final_finding("duplicate_designation", "warning", "Несколько исходных обозначений имеют одинаковый текст.",
                      groups[key]);
  base_view_cycles(g);
}

// States for each listed interface whether the library offers it and how many interface errors
// name it. An interface that is not offered stays "not_loaded" even when errors were recorded for
// it. Errors kept inside nodes are not in the list passed here and are not counted.
Json view_relation_compatibility(const std::shared_ptr<::com::TypeLibrary>& api7, const Json& interface_errors) {
  Json out = Json::object();
  for (const char* name : kCompatibilityInterfaces) {
    const bool offered = api7 && api7->has_interface(name);
    std::int64_t errors = 0;
    for (const auto& e : interface_errors)
      if (e.value("interface", Json()).is_string() && e.at("interface").get<std::string>().starts_with(name)) ++errors;
    out[name] = Json{{"v21_status", offered ? "supported_type_library_v21" : "unsupported_v21"},
                     {"runtime_status", !offered     ? "not_loaded"
                                        : errors > 0 ? "partial_qi_or_member_errors"
                                                     : "readable_or_not_present_in_document"},
                     {"read_only", true},
                     {"error_count", errors}};
  }
  out["api5_fallback"] = Json{{"v21_status", "partial_not_required_for_reference_graph"},
                              {"runtime_status", "not_used"},
                              {"read_only", true},
                              {"error_count", 0}};
  return out;
}

}  // namespace

// The scope and the limit are checked before invoke_scope is called, so a bad maxObjects fails
// before any part of the drawing is walked. The lambda takes the checked limit by value.
Json DrawingContentService::inspect_view_relations(std::string_view document_scope, const Json& max_objects) {
  require_active_readonly(document_scope, "inspect_drawing_view_relations");
  auto limit = bounded(max_objects, "maxObjects", MAX_OBJECTS);
  return invoke_scope("inspect_drawing_view_relations", document_scope,
                      [this, limit](const ::com::Dispatch& d) { return inspect_view_relations_core(d, limit); });
}

// Walks the drawing, the sheets and the views, then resolves the queues, then checks the result.
// All views must be walked before the first resolver runs, because references cross from view to
// view.
Json DrawingContentService::inspect_view_relations_core(const ::com::Dispatch& document, std::int64_t max_objects) {
  ContentReader reader(session_);
  auto views = reader.drawing_views(document, false);
  auto api7 = api7_library();
  RelationWalk walk(reader, api7, max_objects);
  walk.drawing_node(document);
  walk.sheet_nodes(document);
  for (std::size_t i = 0; i < views.size(); ++i) walk.view(views[i], static_cast<std::int64_t>(i));
  auto& g = walk.graph;
  resolve_base_objects(g, walk.queues);
  resolve_cut_contours(g, walk.queues);
  resolve_designations(g, walk.queues);
  resolve_base_views(g, walk.queues);
  // Needs the edges that the steps above it add, from base objects, designations and base views;
  // placed earlier, it would find nothing to derive.
  resolve_details(g);
  resolve_hypertexts(g, walk.queues);
  view_relation_diagnostics(g);

  Json out = object_with_room(12);
  out["document"] = ContentReader::document_payload(document);
  // Nodes and edges are given twice, inside "graph" with their counts and at the top level, so
  // both are copied here and not moved.
  out["graph"] =
      Json{{"nodes", g.nodes}, {"edges", g.edges}, {"node_count", g.nodes.size()}, {"edge_count", g.edges.size()}};
  out["nodes"] = g.nodes;
  out["edges"] = g.edges;
  out["diagnostic_count"] = g.diagnostics.size();
  out["diagnostics"] = g.diagnostics;
  out["compatibility"] = view_relation_compatibility(api7, g.interface_errors);
  out["interface_errors"] = g.interface_errors;
  // Counts the budgeted nodes. Views, sheets, the drawing and placeholders are not in it, so it
  // can be lower than node_count.
  out["object_count"] = g.object_count;
  out["max_objects"] = g.max_objects;
  out["truncated"] = g.truncated;
  out["mutation_performed"] = false;
  // `diagnostics` before `diagnostic_count`.
  Json ordered = Json::object();
  // This list decides what the reply holds: a key set above but not named here would be lost, and
  // a name without a value would come out as null.
  for (const char* key : {"document", "graph", "nodes", "edges", "diagnostics", "diagnostic_count", "compatibility",
                          "interface_errors", "object_count", "max_objects", "truncated", "mutation_performed"})
    ordered[key] = std::move(out[key]);
  return ordered;
}

}  // namespace corvane::services
