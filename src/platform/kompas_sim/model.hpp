#pragma once

#include <map>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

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

// A view; content collections are added by the node kinds that hold them.
class ViewNode : public Node {
 public:
  explicit ViewNode(Instance* instance);
  nlohmann::json extra = nlohmann::json::object();  // stored view content not modelled yet
};
using ViewPtr = std::shared_ptr<ViewNode>;

struct Views {
  std::vector<ViewPtr> items;
};

class TechnicalDemandNode : public Node {
 public:
  explicit TechnicalDemandNode(Instance* instance) : Node(instance, {"ITechnicalDemand"}) {}
  TextPtr text;
};

// A specification description: props "LayoutName", "StyleID", "Active", ...
class DescriptionNode : public Node {
 public:
  explicit DescriptionNode(Instance* instance) : Node(instance, {"ISpecificationDescription"}) {}
  std::string applied_library;
  int applied_style = 0;
  nlohmann::json objects = nlohmann::json::array();  // rows, stored as in the file until modelled
};
using DescriptionPtr = std::shared_ptr<DescriptionNode>;

struct Descriptions {
  std::vector<DescriptionPtr> items;
};

// Specification stamps: one per page.
struct PageStamps {
  std::vector<StampPtr> pages;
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

}  // namespace kompas_sim
