#pragma once

// Dimensions, leaders and annotation objects of drawing views: their node
// kinds, the members each kind stores, and their file form.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/kompas_sim/model.hpp"
#include "platform/kompas_sim/node.hpp"
#include "platform/kompas_sim/stored_members.hpp"
#include "platform/kompas_sim/text.hpp"

namespace kompas_sim {

enum class AnnotationKind {
  line_dimension,
  angle_dimension,
  arc_dimension,
  diametral_dimension,
  radial_dimension,
  height_dimension,
  break_line_dimension,
  break_radial_dimension,
  leader,
  rough,
  tolerance,
  datum,
  axis_line,
  centre_marker,
  cut_line,
  view_pointer,
  remote_element,
  broken_line,
  wave_line,
  // Building objects, in a view's IBuildingContainer.
  building_axis,
  building_mark,
  unit_marking,
  cut_unit_marking,
  unit_number,
  brace,
  multi_text_leader,
  building_cut_line,
};

// What an interface of these kinds stores: scalars, ITextLine members and
// IText members, each under its member name in the file.
struct InterfaceSpec {
  std::string name;
  std::vector<StoredMember> scalars;
  std::vector<std::string> lines;
  std::vector<std::string> texts;
};

// One kind: how its view collection is named and which interfaces it answers.
struct AnnotationKindInfo {
  AnnotationKind kind;
  std::string name;                     // builder name: "line", "leader", "rough", ...
  std::string file_key;                 // key of the view's collection in the file
  std::string collection;               // ISymbols2DContainer member
  std::string accessor;                 // the collection's item accessor
  std::vector<std::string> interfaces;  // own interfaces, kind interface first (leaders: by type)
  int drawing_object_type;              // leaders: the default type
  // Per-branch members kept in each "branches" element besides X, Y, points.
  std::vector<StoredMember> branch_members;
  std::string container = "ISymbols2DContainer";  // the view interface that lists the collection
  bool dimension() const { return kind <= AnnotationKind::break_radial_dimension; }
  // A kind whose file form holds "branches": IBranchs kinds, radial dimensions and the strokes of a cut unit marking.
  bool has_branches() const;
};

const std::vector<AnnotationKindInfo>& annotation_kinds();
const AnnotationKindInfo& kind_info(AnnotationKind kind);
const AnnotationKindInfo* find_annotation_kind(const std::string& name);
// The stored members of one interface of these kinds (null when it stores none).
const InterfaceSpec* interface_spec(const std::string& interface_name);

// A cell of a tolerance frame: the master of the grid positions it covers.
class FrameCellNode : public Node {
 public:
  explicit FrameCellNode(Instance* instance) : Node(instance, {"ITableCell", "ICellFormat"}) {}
  int id = 1;  // master id: row * columns + column + 1
  int row = 0, column = 0;
  int rows = 1, columns = 1;  // grid positions covered
  TextPtr text;
};
using FrameCellPtr = std::shared_ptr<FrameCellNode>;

// The interfaces an object of a kind answers (a leader's by its type; a
// leader of another type answers IChangeLeader when it is a change leader).
std::vector<std::string> annotation_interfaces(AnnotationKind kind, int type, bool change_leader);
// The stored scalar `name` of an object answering these interfaces (base members included), or null.
const StoredMember* stored_member(const std::vector<std::string>& interfaces, const std::string& name);
enum class TextSlot { none, line, text };
TextSlot text_slot(const std::vector<std::string>& interfaces, const std::string& name);
// The members each branch of a kind stores besides X, Y and points.
const StoredMember* branch_member(const AnnotationKindInfo& info, const std::string& name);
// A stored member of IVariable7, or null.
const StoredMember* variable_member(const std::string& name);
// The file form of an automatic nominal text showing `value`.
nlohmann::json auto_nominal_line(double value);

// One dimension, leader or annotation object of a view.
class AnnotationNode : public Node {
 public:
  // A leader answers the interface of its type (or IChangeLeader) besides its kind's.
  AnnotationNode(Instance* instance, AnnotationKind kind, int drawing_object_type, bool change_leader);

  AnnotationKind kind;
  int drawing_object_type;
  bool change_leader = false;
  std::map<std::string, TextLinePtr> lines;                // ITextLine members
  std::map<std::string, TextPtr> line_holders;             // the one-line text holding each line member
  std::map<std::string, TextPtr> texts;                    // IText members
  nlohmann::json branches = nlohmann::json::array();       // {"X","Y","points",per-branch members,"object"}
  nlohmann::json geometry = nlohmann::json::object();      // "text_position", "points", "shelf_points", ...
  nlohmann::json base_objects = nlohmann::json::object();  // member name -> persistent id
  // Tolerance frame.
  int frame_rows = 0, frame_columns = 0;
  std::vector<FrameCellPtr> cells;  // masters in id order
  std::weak_ptr<ViewNode> view;

  const AnnotationKindInfo& info() const { return kind_info(kind); }
  // The master cell covering a 1-based grid id, or null.
  FrameCellPtr cell_covering(int id) const;
  // The branch at a 0-based position (no bounds check).
  const nlohmann::json& branch(std::size_t position) const { return branches.at(position); }
};
using AnnotationPtr = std::shared_ptr<AnnotationNode>;

// A variable of a view (IVariable7), bound to an object of the view or free.
class VariableNode : public Node {
 public:
  explicit VariableNode(Instance* instance) : Node(instance, {"IVariable7"}) {}
  std::int64_t object_id = 0;  // persistent id of the bound object, 0 when free
};
using VariablePtr = std::shared_ptr<VariableNode>;

bool is_annotation(const Node& node);
bool is_system_view(const ViewNode& view);
// The objects of one kind in a view, in collection order.
std::vector<NodePtr> annotations_of(const ViewNode& view, AnnotationKind kind);
// The variables of a view, in order.
std::vector<NodePtr> variables_of(const ViewNode& view);
// The live object of the document with a persistent id (any kind that links can reach), or null.
NodePtr object_by_id(DocumentModel* document, std::int64_t id);
// The annotation object of a document with an API5 reference, or null.
AnnotationPtr annotation_by_reference(DocumentModel& document, std::int32_t reference);

// Registers the view collections of these kinds, their view details and view interfaces.
void register_annotation_kinds();

}  // namespace kompas_sim
