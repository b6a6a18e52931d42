#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/text.hpp"

namespace kompas_sim {

// The stamp of a sheet (or a specification page): cell texts by id, and the
// texts of cells that the current form lacks, kept hidden.
class StampNode : public Node {
 public:
  explicit StampNode(Instance* instance) : Node(instance, {"IStamp", "IDrawingObject1"}) {}
  std::map<int, TextPtr> cells;
  std::map<int, TextPtr> hidden;
};
using StampPtr = std::shared_ptr<StampNode>;

// A layout sheet of a drawing: its style pair (props "LayoutLibraryFileName",
// "LayoutStyleNumber", "SheetType"), the pair last applied, its work area and stamp.
class SheetNode : public Node {
 public:
  explicit SheetNode(Instance* instance) : Node(instance, {"ILayoutSheet"}) {}
  std::string applied_library;
  int applied_style = 0;
  std::vector<double> work_area;  // left, top, right, bottom; empty: the default of its position
  StampPtr stamp;
};
using SheetPtr = std::shared_ptr<SheetNode>;

struct Sheets {
  std::vector<SheetPtr> items;
};

// A view: stored IView members in props, and its objects by file key
// ("drawing_texts", "tables", ...), each kind registered as a ViewCollection.
class ViewNode : public Node {
 public:
  explicit ViewNode(Instance* instance);
  // Interfaces that only some views answer follow their registered rules.
  bool answers_query(const std::string& interface_name) const override;
  std::map<std::string, std::vector<NodePtr>> objects;
  // Non-collection content of a view (for example "designation"), by file key.
  nlohmann::json details = nlohmann::json::object();
  std::vector<NodePtr>& collection(const std::string& key) { return objects[key]; }
};
using ViewPtr = std::shared_ptr<ViewNode>;

// One kind of object that views hold: how a view's file key loads and saves,
// and in which order its objects draw references (views walk their objects in
// ascending order, each collection in its own order).
struct ViewCollection {
  std::string key;  // file key inside a view, e.g. "drawing_texts"
  int walk_order = 0;
  std::function<NodePtr(DocumentModel&, ViewNode&, const nlohmann::json&)> load;
  std::function<nlohmann::json(const DocumentModel&, const ViewNode&, const Node&)> save;
  // Draws references of one object (its own and those of text-bearing parts).
  std::function<void(DocumentModel&, Node&)> walk;
};
void register_view_collection(ViewCollection kind);
const std::vector<ViewCollection>& view_collections();

// A view's non-collection detail: a file key loaded into ViewNode::details
// after its collections (for example a designation that names a caption).
struct ViewDetail {
  std::string key;
  std::function<void(DocumentModel&, ViewNode&, const nlohmann::json&)> load;
  std::function<void(const DocumentModel&, const ViewNode&, nlohmann::json& view)> save;
};
void register_view_detail(ViewDetail detail);
const std::vector<ViewDetail>& view_details();

// An interface that only some views answer: views list it for member lookup
// and answer it by query when `answers` says so.
void register_view_interface(const std::string& name, std::function<bool(const ViewNode&)> answers);

struct Views {
  std::vector<ViewPtr> items;
};

class TechnicalDemandNode : public Node {
 public:
  explicit TechnicalDemandNode(Instance* instance) : Node(instance, {"ITechnicalDemand"}) {}
  std::shared_ptr<Node> api5_text() const override { return text; }
  TextPtr text;
  // Open for API5 line access between ksOpenTechnicalDemand and ksCloseTechnicalDemand (session state).
  bool editing = false;
};

struct DescriptionRows;  // specification_rows.hpp

// A specification description: props "LayoutName", "StyleID", "Active", ...
class DescriptionNode : public Node {
 public:
  explicit DescriptionNode(Instance* instance) : Node(instance, {"ISpecificationDescription"}) {}
  std::string applied_library;
  int applied_style = 0;
  std::shared_ptr<DescriptionRows> rows;  // made on first need
  // Stored tuning (null: the style's sections, section names shown).
  nlohmann::json tuning;
  // The document's copy of the style differs from the catalogue's.
  bool style_copy_changed = false;
};
using DescriptionPtr = std::shared_ptr<DescriptionNode>;

struct Descriptions {
  std::vector<DescriptionPtr> items;
};

// Specification stamps: one per page, and the layout sheet of each page
// (made to match the pages by `layout_sheets`, never stored).
struct PageStamps {
  std::vector<StampPtr> pages;
  std::vector<SheetPtr> sheets;
};

// Shorthands for the parts of a document.
std::shared_ptr<Sheets> sheets_of(const DocumentModel& document);
std::shared_ptr<Views> views_of(const DocumentModel& document);
std::shared_ptr<Descriptions> descriptions_of(const DocumentModel& document);
std::shared_ptr<PageStamps> page_stamps_of(const DocumentModel& document);
std::shared_ptr<TechnicalDemandNode> technical_demand_of(const DocumentModel& document);

// A new drawing sheet in the given style, with empty cells of its form.
SheetPtr new_sheet(DocumentModel& document, const std::string& library, int style);
// A new specification description; Active when asked.
DescriptionPtr new_description(DocumentModel& document, const std::string& library, int style, bool active);

// Gives a stamp the cells of `form`: texts of cells the form lacks are kept
// hidden, hidden texts of its cells come back, its other cells appear empty;
// every shown cell takes the form's text style as its default.
void reform_stamp(DocumentModel& document, StampNode& stamp, const std::map<int, int>& form);
// The active description of a specification (else its first), or null.
DescriptionPtr active_description(const DocumentModel& document);
// The stamp form of a specification page (0-based): the first-page form for
// page 0, the following-page form after it; null when the style is unknown.
const std::map<int, int>* page_form(const DocumentModel& document, std::size_t page);
// The layout sheets of a drawing, or of a specification one per page (page
// sheets are made on first need and keep their identity); empty for other kinds.
std::vector<SheetPtr> layout_sheets(DocumentModel& document);

}  // namespace kompas_sim
