#pragma once

// The rows of simulated specifications: base rows with their model and
// display faces, comments, automatic section headers, columns with items,
// display and stored texts, the format footnote, attachments, and the
// pagination that decides the pages (and so the layout sheets and stamps).

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/kompas_sim/model.hpp"

namespace kompas_sim {

// A column item: props "Value", "ValueType" (3), "Visible" (true), "Key" (0),
// and the fixed display fragments around its value.
class SpecItemNode : public Node {
 public:
  explicit SpecItemNode(Instance* instance) : Node(instance, {"ISpecificationColumnItem"}) {}
  std::string prefix;
  std::string suffix;
  std::weak_ptr<class SpecColumnNode> column;  // the column holding the item
};
using SpecItemPtr = std::shared_ptr<SpecItemNode>;

// A column of a row: props "ColumnType", "ColumnTypeNumber", "BlockNumber",
// "ValueType"; its items, display breaks (code point positions of the value
// of a single literal item), the format footnote mode and a record text.
class SpecColumnNode : public Node {
 public:
  explicit SpecColumnNode(Instance* instance) : Node(instance, {"ISpecificationColumn"}) {}
  std::vector<SpecItemPtr> items;
  std::vector<int> breaks;
  bool footnote = false;
  std::string record_text;
  // A record column (ValueType 4) whose table attribute was switched off
  // (AttributeNumber set to 0) shows its items instead of its record text.
  bool attribute_off = false;
  int type() const { return props.value("ColumnType", 0); }
  int type_number() const { return props.value("ColumnTypeNumber", 1); }
  int block() const { return props.value("BlockNumber", 0); }
};
using SpecColumnPtr = std::shared_ptr<SpecColumnNode>;

// An attached document: props "Name", "Transmit", "FormatTransmit",
// "Format", "Marking", "Comment".
class AttachmentNode : public Node {
 public:
  explicit AttachmentNode(Instance* instance) : Node(instance, {"IAttachedDocument"}) {}
};
using AttachmentPtr = std::shared_ptr<AttachmentNode>;

class RowFaceNode;
// The content of one row, shared by its faces: props "ObjectType",
// "UniqueNumber", "State", "Section", ..., its columns and attachments.
struct SpecRow {
  nlohmann::json props = nlohmann::json::object();
  std::vector<SpecColumnPtr> columns;
  std::vector<AttachmentPtr> attachments;
  std::int64_t parent = 0;               // unique number of the base row of an attached comment
  bool hidden = false;                   // a base row without a display face in Objects
  std::shared_ptr<RowFaceNode> model;    // base rows only
  std::shared_ptr<RowFaceNode> display;  // every row
  int object_type() const { return props.value("ObjectType", 1); }
  std::int64_t unique_number() const { return props.value("UniqueNumber", std::int64_t{0}); }
  int section() const { return props.value("Section", 0); }
};
using SpecRowPtr = std::shared_ptr<SpecRow>;

// One face of a row (a model object or a display object).
class RowFaceNode : public Node {
 public:
  RowFaceNode(Instance* instance, std::vector<std::string> interfaces, bool model)
      : Node(instance, std::move(interfaces)), is_model(model) {}
  std::weak_ptr<SpecRow> row;
  std::weak_ptr<DescriptionNode> description;
  bool is_model;
  SpecRowPtr content() const { return row.lock(); }
};

// The rows of a description, in list order, and its automatic objects.
struct DescriptionRows {
  std::vector<SpecRowPtr> rows;
  std::map<int, SpecRowPtr> headers;  // section headers by section number, made on first need
};
DescriptionRows& rows_of(DescriptionNode& description);

// A section of a style or of a description's tuning.
struct SpecSection {
  int number = 0;
  std::string name;
  std::vector<std::pair<int, std::string>> subsections;
};
// The sections of the standard specification styles.
std::vector<SpecSection> standard_sections();
// The description's tuning sections (stored, else the style's).
std::vector<SpecSection> tuning_sections(const DescriptionNode& description);
// The tuning's boolean members besides ShowSectionName, stored under their names.
const std::vector<const char*>& tuning_flag_names();
// A tuning of a document file, checked as the members read it: ShowSectionName
// and the flags booleans, InitialPosition a 32-bit integer, sections
// [{Number, Name, subsections: [{Number, Name}]}]; FormatError otherwise.
void check_tuning(const nlohmann::json& value);

// The style's columns of a new row, and a new face of a row.
std::vector<SpecColumnPtr> style_columns(DocumentModel& document, int performances);
std::shared_ptr<RowFaceNode> new_face(DocumentModel& document, DescriptionNode& description, const SpecRowPtr& row,
                                      bool model);

// File form of a description's rows.
void load_rows(DocumentModel& document, DescriptionNode& description, const nlohmann::json& objects);
nlohmann::json rows_to_json(DescriptionNode& description);
// The attachments of a specification document (content key "attachments").
std::vector<AttachmentPtr>& document_attachments(DocumentModel& document);
// The files a document refers to (content key "external_files": `name`, `type`,
// `indirect` for a file reached only through another one).
nlohmann::json& external_files(DocumentModel& document);
// Registers the document attachments and external files parts.
void register_attachment_part();
// File form of attachments.
std::vector<AttachmentPtr> load_attachments(DocumentModel& document, const nlohmann::json& value);
nlohmann::json attachments_to_json(const std::vector<AttachmentPtr>& attachments);

// The display objects of a description in display order (automatic section
// headers included), the model objects (every base row) and the comments
// (list order).
std::vector<NodePtr> display_objects(DescriptionNode& description);
std::vector<NodePtr> model_objects(DescriptionNode& description);
std::vector<NodePtr> comment_objects(DescriptionNode& description);

// What a column shows (lines split by "\n") and what API5 stores for it.
std::string column_display(const SpecRow& row, const SpecColumnNode& column);
std::string column_stored(const SpecRow& row, const SpecColumnNode& column);

// Writing an item's Value: the display is recomputed and display breaks go.
void write_item_value(SpecItemNode& item, const std::string& value);
// The whole-column write (Text.Str): one literal item holding the text, no
// fragments or breaks; on a note column a leading "@100~)" sets the format
// list of the footnote, and a text without it ends footnote mode.
void write_column_text(SpecRow& row, SpecColumnNode& column, const std::string& text);

// A new row at the end of the description's list (a base row with its two
// faces, or a free comment), or, for a comment attached to the base row with
// unique number `parent`, directly after that base row; it takes the next
// persistent id, the style's columns, references, and the document repaginates.
SpecRowPtr add_row(DocumentModel& document, DescriptionNode& description, int object_type, int section,
                   std::int64_t parent = 0);
// Removes a row (a base row with its attached comments) from its description;
// the faces of every removed row are detached. False for a row the list lacks.
bool delete_row(DocumentModel& document, DescriptionNode& description, const SpecRow& row);

// Draws references for every face and attachment that has none.
void draw_row_references(DocumentModel& document, DescriptionNode& description);
// Lays the active description's display objects out on pages and makes the
// page stamps match (new pages empty, texts of dropped pages dropped).
void repaginate(DocumentModel& document);
// The rows that the active description shows on each page, in display order
// (at least one page, possibly empty).
std::vector<std::vector<SpecRowPtr>> page_rows(DocumentModel& document);
// The page count of the last layout (at least 1).
std::size_t page_count(DocumentModel& document);

// The live display face with a reference, or null.
std::shared_ptr<RowFaceNode> display_face_by_reference(DocumentModel& document, std::int32_t reference);

}  // namespace kompas_sim
