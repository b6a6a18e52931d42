// Specification rows: file form, display order, display and stored texts,
// pagination.
#include "platform/kompas_sim/specification_rows.hpp"

#include <algorithm>

#include "platform/kompas_sim/catalogue.hpp"
#include "platform/kompas_sim/instance.hpp"
#include "platform/kompas_sim/stored_members.hpp"

namespace kompas_sim {

using json = nlohmann::json;

namespace {

// Mark that stands for a footnote format. Display and stored texts put it in front of the note in
// column 7, and write_column_text looks for it to tell a footnote from an ordinary note.
const std::string FOOTNOTE = "@100~)";

// An absent key gives an empty text, but a present key of another kind throws FormatError. An
// explicit null counts as present and is refused.
std::string string_at(const json& v, const char* key, const char* where) {
  if (!v.contains(key)) return {};
  if (!v.at(key).is_string()) throw FormatError(std::string(where) + "." + key + ": a text is expected");
  return v.at(key).get<std::string>();
}

// The fallback covers an absent key and nothing else. A number written with a fraction, even 3.0,
// is not an integer to the JSON library and throws.
int int_at(const json& v, const char* key, int fallback, const char* where) {
  if (!v.contains(key)) return fallback;
  if (!v.at(key).is_number_integer()) throw FormatError(std::string(where) + "." + key + ": an integer is expected");
  return v.at(key).get<int>();
}

// The numbers 0 and 1 are refused here; the file has to hold true or false.
bool bool_at(const json& v, const char* key, bool fallback, const char* where) {
  if (!v.contains(key)) return fallback;
  if (!v.at(key).is_boolean()) throw FormatError(std::string(where) + "." + key + ": a boolean is expected");
  return v.at(key).get<bool>();
}

// Value is set even when it is empty, so an untouched item has exactly one property.
// is_default_column counts on that.
SpecItemPtr new_spec_item(DocumentModel& d, const std::string& value) {
  auto item = std::make_shared<SpecItemNode>(d.instance());
  item->set_owner(&d);
  item->props["Value"] = value;
  return item;
}

// A new column holds one empty item, so callers can write to items[0] at once. The item points
// back to its column through a weak pointer, which write_item_value locks to reach the breaks.
SpecColumnPtr new_column(DocumentModel& d, int type, int number, int block) {
  auto column = std::make_shared<SpecColumnNode>(d.instance());
  column->set_owner(&d);
  column->props["ColumnType"] = type;
  column->props["ColumnTypeNumber"] = number;
  column->props["BlockNumber"] = block;
  column->items.push_back(new_spec_item(d, ""));
  column->items.back()->column = column;
  return column;
}

// Tells whether a column is just what style_columns builds for types 1 to 7. rows_to_json leaves
// such columns out and load_rows builds them again, so any new stored field of a column or item
// needs a test here, or its value is lost on saving. Quantity columns of further performances have
// a number above 1 and are therefore written even when empty.
bool is_default_column(const SpecColumnNode& c) {
  return c.type() >= 1 && c.type() <= 7 && c.type_number() == 1 && c.block() == 0 && c.items.size() == 1 &&
         c.items[0]->props.size() == 1 && c.items[0]->props.value("Value", std::string()).empty() &&
         c.items[0]->prefix.empty() && c.items[0]->suffix.empty() && c.breaks.empty() && !c.footnote &&
         c.record_text.empty() && !c.props.contains("ValueType") && !c.attribute_off;
}

// Builds the column with the defaults that column_to_json omits: number 1, block 0, no breaks, no
// footnote. Keys outside the two lists are refused by require_keys.
SpecColumnPtr column_from_json(DocumentModel& d, const json& v) {
  require_keys(v,
               {"ColumnType", "ColumnTypeNumber", "BlockNumber", "ValueType", "items", "breaks", "footnote",
                "record_text", "attribute_off"},
               "column");
  auto column = new_column(d, int_at(v, "ColumnType", 0, "column"), int_at(v, "ColumnTypeNumber", 1, "column"),
                           int_at(v, "BlockNumber", 0, "column"));
  if (v.contains("ValueType")) column->props["ValueType"] = int_at(v, "ValueType", 3, "column");
  if (v.contains("items")) {
    require_kind(v.at("items"), json::value_t::array, "column.items");
    // Drops the empty item that new_column made. Without an "items" key that item stays; with an
    // empty array the column ends up with no items.
    column->items.clear();
    for (const auto& i : v.at("items")) {
      require_keys(i, {"Value", "ValueType", "Visible", "Key", "prefix", "suffix"}, "item");
      auto item = new_spec_item(d, string_at(i, "Value", "item"));
      if (i.contains("ValueType")) item->props["ValueType"] = int_at(i, "ValueType", 3, "item");
      if (i.contains("Visible")) item->props["Visible"] = bool_at(i, "Visible", true, "item");
      if (i.contains("Key")) item->props["Key"] = int_at(i, "Key", 0, "item");
      item->prefix = string_at(i, "prefix", "item");
      item->suffix = string_at(i, "suffix", "item");
      item->column = column;
      column->items.push_back(item);
    }
  }
  if (v.contains("breaks")) column->breaks = v.at("breaks").get<std::vector<int>>();
  column->footnote = bool_at(v, "footnote", false, "column");
  column->record_text = string_at(v, "record_text", "column");
  column->attribute_off = bool_at(v, "attribute_off", false, "column");
  return column;
}

// Counterpart of column_from_json: writes what differs from the loading defaults, plus the type
// and the items. A key added here must also enter the list of accepted keys there, or the saved
// file will not load.
json column_to_json(const SpecColumnNode& c) {
  json v = json::object();
  v["ColumnType"] = c.type();
  if (c.type_number() != 1) v["ColumnTypeNumber"] = c.type_number();
  if (c.block() != 0) v["BlockNumber"] = c.block();
  if (c.props.contains("ValueType")) v["ValueType"] = c.props.at("ValueType");
  json items = json::array();
  for (const auto& item : c.items) {
    json i = json::object();
    // An empty value is omitted, so a plain empty item becomes {} and still keeps its place in the
    // array.
    if (!item->props.value("Value", std::string()).empty()) i["Value"] = item->props["Value"];
    for (const char* key : {"ValueType", "Visible", "Key"}) {
      if (item->props.contains(key)) i[key] = item->props[key];
    }
    if (!item->prefix.empty()) i["prefix"] = item->prefix;
    if (!item->suffix.empty()) i["suffix"] = item->suffix;
    items.push_back(i);
  }
  v["items"] = items;
  if (!c.breaks.empty()) v["breaks"] = c.breaks;
  if (c.footnote) v["footnote"] = true;
  if (!c.record_text.empty()) v["record_text"] = c.record_text;
  if (c.attribute_off) v["attribute_off"] = true;
  return v;
}

}  // namespace

// The style's columns of a row: (1..7, 1, 0) and the quantities of further performances.
std::vector<SpecColumnPtr> style_columns(DocumentModel& d, int performances) {
  // The order is relied on: type t stands at index t - 1, and section_header writes to index 4 for
  // type 5. With performances = 3 the result has nine columns, the last two being (6, 2, 0) and
  // (6, 3, 0); with 1 or less it has seven.
  std::vector<SpecColumnPtr> columns;
  for (int type = 1; type <= 7; ++type) columns.push_back(new_column(d, type, 1, 0));
  for (int n = 2; n <= performances; ++n) columns.push_back(new_column(d, 6, n, 0));
  return columns;
}

// Makes the object through which a row is seen. A row of type 1 gets two of these, one with model
// set and one without; other rows get just the display one. The description must already be owned
// by a shared pointer, because shared_from_this throws otherwise.
std::shared_ptr<RowFaceNode> new_face(DocumentModel& d, DescriptionNode& description, const SpecRowPtr& row,
                                      bool model) {
  // Types other than 1 and 2, such as the section headers of type 3, answer with the common
  // interface alone.
  std::vector<std::string> interfaces{"ISpecificationObject"};
  switch (row->object_type()) {
    case 1: interfaces.push_back("ISpecificationBaseObject"); break;
    case 2: interfaces.push_back("ISpecificationCommentObject"); break;
    default: break;
  }
  auto face = std::make_shared<RowFaceNode>(d.instance(), interfaces, model);
  face->set_owner(&d);
  face->row = row;
  face->description = std::static_pointer_cast<DescriptionNode>(description.shared_from_this());
  // The number is copied, not looked up later, so the row must have its UniqueNumber before its
  // faces are made. load_rows and add_row keep that order.
  face->persistent_id = row->unique_number();
  return face;
}

namespace {

// Code points of a UTF-8 text.
std::vector<std::string> code_points(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    // The first byte gives the length: "A" takes 1 byte and "Д", which starts with 0xD0, takes 2.
    // The text is expected to be valid UTF-8; a sequence cut off at the end is taken as far as it
    // goes.
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// The text of a column without footnote marks or display breaks. Visible items are joined with
// their prefixes and suffixes and nothing in between.
std::string plain_display(const SpecColumnNode& c) {
  // ValueType 4 shows the record text instead of the items, unless attribute_off is set. This text
  // is returned as it stands, without the line end conversion below.
  if (c.props.value("ValueType", 3) == 4 && !c.attribute_off) return c.record_text;
  std::string out;
  for (const auto& item : c.items) {
    if (!item->props.value("Visible", true)) continue;
    out += item->prefix + item->props.value("Value", std::string()) + item->suffix;
  }
  // Turns both "\r\n" and a lone "\r" into "\n", so that display_lines and column_stored need to
  // look for one character: "a\r\nb\rc" becomes "a\nb\nc".
  std::string normalised;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r') {
      normalised += '\n';
      if (i + 1 < out.size() && out[i + 1] == '\n') ++i;
    } else {
      normalised += out[i];
    }
  }
  return normalised;
}

// Finds the format column whose text has been moved to the note column of the same number and
// block. Null means the note column shows its own text. The pointer belongs to the row and is
// valid while that column stays in it.
const SpecColumnNode* footnote_format(const SpecRow& row, int number, int block) {
  for (const auto& c : row.columns) {
    if (c->type() == 1 && c->footnote && c->type_number() == number && c->block() == block) return c.get();
  }
  return nullptr;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, as it would match at every position and
// the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The height of a row is that of its tallest column, and at least 1. It counts line ends in the
// display text, so the breaks of a column add to the height: "a\nb" in one column makes the row
// two lines high.
int display_lines(const SpecRow& row) {
  int lines = 1;
  for (const auto& c : row.columns) {
    auto text = column_display(row, *c);
    lines = std::max(lines, 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n')));
  }
  return lines;
}

// Headers are made on first demand and kept per section, so the same object and its reference come
// back on later calls. The name is taken when the header is made.
SpecRowPtr section_header(DocumentModel& d, DescriptionNode& description, int section, const std::string& name) {
  auto& header = rows_of(description).headers[section];
  if (!header) {
    header = std::make_shared<SpecRow>();
    header->props["ObjectType"] = 3;
    header->props["Section"] = section;
    header->columns = style_columns(d, 1);
    header->columns[4]->items[0]->props["Value"] = name;
    header->display = new_face(d, description, header, false);
    // Replaces the number that new_face took from the row: a header is generated and has no stored
    // identity.
    header->display->persistent_id = 0;
  }
  return header;
}

}  // namespace

// Creates the row store on first use, so callers never meet a null one. rows_to_json tests the
// pointer itself instead, so that saving does not create it.
DescriptionRows& rows_of(DescriptionNode& description) {
  if (!description.rows) description.rows = std::make_shared<DescriptionRows>();
  return *description.rows;
}

// Used when a description has no section list of its own. The numbers are sorting keys:
// display_objects orders rows by them.
std::vector<SpecSection> standard_sections() {
  return {{5, "Документация", {}},         {10, "Комплексы", {}},
          {15, "Сборочные единицы", {}},   {20, "Детали", {}},
          {25, "Стандартные изделия", {}}, {30, "Прочие изделия", {}},
          {35, "Материалы", {}},           {40, "Комплекты", {}}};
}

// The flags that check_tuning accepts as booleans. ShowSectionName is not among them and is tested
// separately there.
const std::vector<const char*>& tuning_flag_names() {
  static const std::vector<const char*> names = {"BlockOnNewPage",
                                                 "DisableAdditionalBlockEmptyStrings",
                                                 "DisableEmptyBlockString",
                                                 "DisableEmptyString",
                                                 "DisableNestingBlockEmptyStrings",
                                                 "DrawBottomUp",
                                                 "InsertDash",
                                                 "InsertNull",
                                                 "PositionUp",
                                                 "ShowAdditionalBlockName",
                                                 "ShowEmbodimentWithoutVariables",
                                                 "ShowInfoByObjects",
                                                 "ShowListCountIsSameFormat",
                                                 "ShowNestingBlockName",
                                                 "ShowPerformanceBlockName",
                                                 "ShowPerformanceFull",
                                                 "SupportPerformance",
                                                 "UseAdditionalBlocks",
                                                 "CalculatePosition",
                                                 "CalculateZone"};
  return names;
}

namespace {

// A section or subsection of a stored tuning: its number and name, and for a
// section its subsections.
void check_tuning_section(const json& value, bool subsection) {
  const char* where = subsection ? "tuning.subsection" : "tuning.section";
  if (!value.is_object()) throw FormatError(std::string(where) + ": an object is expected");
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (key == "Number") {
      checked_scalar(it.value(), ValueKind::i4, std::string(where) + ".Number");
    } else if (key == "Name") {
      checked_scalar(it.value(), ValueKind::string, std::string(where) + ".Name");
    } else if (key == "subsections" && !subsection) {
      require_kind(it.value(), json::value_t::array, "tuning.section.subsections");
      for (const auto& sub : it.value()) check_tuning_section(sub, true);
    } else {
      throw FormatError(std::string(where) + ": unknown key '" + key + "'");
    }
  }
}

}  // namespace

// Checks kinds and key names without changing the value; the results of checked_scalar are
// dropped. tuning_sections and display_objects later read the tuning with value(), which throws a
// JSON type error on a wrong kind, so the check has to come first.
void check_tuning(const json& value) {
  require_kind(value, json::value_t::object, "description.tuning");
  const auto& flags = tuning_flag_names();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const bool flag = key == "ShowSectionName" ||
                      std::find_if(flags.begin(), flags.end(), [&](const char* f) { return key == f; }) != flags.end();
    if (flag) {
      checked_scalar(it.value(), ValueKind::boolean, "tuning." + key);
    } else if (key == "InitialPosition") {
      checked_scalar(it.value(), ValueKind::i4, "tuning.InitialPosition");
    } else if (key == "sections") {
      require_kind(it.value(), json::value_t::array, "tuning.sections");
      for (const auto& section : it.value()) check_tuning_section(section, false);
    } else {
      throw FormatError("tuning: unknown key '" + key + "'");
    }
  }
}

std::vector<SpecSection> tuning_sections(const DescriptionNode& description) {
  // A missing list means the standard sections, while an empty list means no named sections at
  // all.
  if (!description.tuning.is_object() || !description.tuning.contains("sections")) return standard_sections();
  std::vector<SpecSection> out;
  for (const auto& s : description.tuning.at("sections")) {
    SpecSection section{s.value("Number", 0), s.value("Name", std::string()), {}};
    for (const auto& sub : s.value("subsections", json::array()))
      section.subsections.emplace_back(sub.value("Number", 0), sub.value("Name", std::string()));
    out.push_back(section);
  }
  return out;
}

// Appends the stored rows to the description in file order. PerformanceCount must already be set
// in its properties, since it decides how many quantity columns the rows get.
void load_rows(DocumentModel& d, DescriptionNode& description, const json& objects) {
  auto& rows = rows_of(description);
  int performances = description.props.value("PerformanceCount", 1);
  for (const auto& v : objects) {
    require_keys(v,
                 {"ObjectType",
                  "UniqueNumber",
                  "State",
                  "Section",
                  "Subsection",
                  "AdditionalSection",
                  "AdditionalBlock",
                  "NestedSection",
                  "NestedBlock",
                  "FirstOnSheet",
                  "IncrementPosition",
                  "Draw",
                  "AttributeNumber",
                  "DrawPosition",
                  "Performance",
                  "GroupObject",
                  "UniqueMetaObjectKey",
                  "Geometry",
                  "Documents",
                  "SyncronizeWithProperties",
                  "EditSourceObject",
                  "SummaryCount",
                  "BlockNumber",
                  "FillNameByMaterial",
                  "SpcUsed",
                  "columns",
                  "attachments",
                  "parent",
                  "hidden"},
                 "row");
    auto row = std::make_shared<SpecRow>();
    // The four excluded keys become fields of the row. Left in the properties they would be held
    // twice, and rows_to_json would write back the old copy where the field is now empty.
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() != "columns" && it.key() != "attachments" && it.key() != "parent" && it.key() != "hidden")
        row->props[it.key()] = it.value();
    }
    if (!row->props.contains("ObjectType")) row->props["ObjectType"] = 1;
    // A row without a number draws one now, before new_face copies it and before other rows can
    // name it as their parent.
    if (row->unique_number() == 0) row->props["UniqueNumber"] = d.take_id();
    // The style's columns come first and the stored ones are laid over them, so a file needs to
    // hold just the columns that differ.
    row->columns = style_columns(d, performances);
    if (v.contains("columns")) {
      require_kind(v.at("columns"), json::value_t::array, "row.columns");
      for (const auto& c : v.at("columns")) {
        auto column = column_from_json(d, c);
        // A column is identified by type, number and block together. A match is replaced in place,
        // which keeps the column order: a stored (4, 1, 0) lands at index 3. A column that the
        // style lacks goes to the end, and of two stored columns with the same identity the later
        // one wins.
        auto same = std::find_if(row->columns.begin(), row->columns.end(), [&](const SpecColumnPtr& x) {
          return x->type() == column->type() && x->type_number() == column->type_number() &&
                 x->block() == column->block();
        });
        if (same != row->columns.end()) {
          *same = column;
        } else {
          row->columns.push_back(column);
        }
      }
    }
    if (v.contains("attachments")) row->attachments = load_attachments(d, v.at("attachments"));
    if (v.contains("parent")) row->parent = v.at("parent").get<std::int64_t>();
    row->hidden = bool_at(v, "hidden", false, "row");
    row->display = new_face(d, description, row, false);
    if (row->object_type() == 1) row->model = new_face(d, description, row, true);
    rows.rows.push_back(row);
  }
}

// Writes the rows in stored order, not in display order, and leaves out what load_rows restores by
// itself: object type 1, untouched style columns, no parent, not hidden. Section headers are not
// part of the list and are not saved.
json rows_to_json(DescriptionNode& description) {
  json out = json::array();
  if (!description.rows) return out;
  for (const auto& row : description.rows->rows) {
    json v = row->props;
    if (v.value("ObjectType", 1) == 1) v.erase("ObjectType");
    json columns = json::array();
    for (const auto& c : row->columns) {
      if (!is_default_column(*c)) columns.push_back(column_to_json(*c));
    }
    if (!columns.empty()) v["columns"] = columns;
    if (!row->attachments.empty()) v["attachments"] = attachments_to_json(row->attachments);
    if (row->parent) v["parent"] = row->parent;
    if (row->hidden) v["hidden"] = true;
    out.push_back(v);
  }
  return out;
}

// The properties are kept as they were read, so attachments_to_json can write them back unchanged.
// References are not given here but by draw_row_references for rows and by the walk of the content
// part for the document.
std::vector<AttachmentPtr> load_attachments(DocumentModel& d, const json& value) {
  require_kind(value, json::value_t::array, "attachments");
  std::vector<AttachmentPtr> out;
  for (const auto& v : value) {
    require_keys(v, {"Name", "Transmit", "FormatTransmit", "Format", "Marking", "Comment"}, "attachment");
    auto a = std::make_shared<AttachmentNode>(d.instance());
    a->set_owner(&d);
    a->props = v;
    out.push_back(a);
  }
  return out;
}

json attachments_to_json(const std::vector<AttachmentPtr>& attachments) {
  json out = json::array();
  for (const auto& a : attachments) out.push_back(a->props);
  return out;
}

namespace {
struct DocumentAttachments {
  std::vector<AttachmentPtr> items;
};
}  // namespace

// Creates the list on first use. The returned reference points into the part held by the document
// and stays valid while that part is in the map.
std::vector<AttachmentPtr>& document_attachments(DocumentModel& d) {
  auto part = d.part<DocumentAttachments>("attachments");
  if (!part) {
    part = std::make_shared<DocumentAttachments>();
    d.parts["attachments"] = part;
  }
  return part->items;
}

namespace {
struct ExternalFiles {
  json items = json::array();
};
}  // namespace

// Same scheme as document_attachments, but the list stays plain JSON, because its entries are not
// nodes and need no references.
json& external_files(DocumentModel& d) {
  auto part = d.part<ExternalFiles>("external_files");
  if (!part) {
    part = std::make_shared<ExternalFiles>();
    d.parts["external_files"] = part;
  }
  return part->items;
}

void register_external_files_part() {
  ContentPart part;
  part.key = "external_files";
  part.walk_order = 41;
  part.kinds = {DocKind::drawing, DocKind::specification, DocKind::fragment, DocKind::assembly};
  part.load = [](DocumentModel& d, const json& value) {
    if (value.is_null()) return;
    require_kind(value, json::value_t::array, "external_files");
    for (const auto& v : value) {
      require_keys(v, {"name", "type", "indirect"}, "external_files");
      // These three calls are made for their exceptions alone: they refuse a wrong kind, and the
      // values are dropped. The list is stored below in one piece, after its last entry has
      // passed.
      string_at(v, "name", "external_files");
      int_at(v, "type", 0, "external_files");
      bool_at(v, "indirect", false, "external_files");
    }
    external_files(d) = value;
  };
  part.save = [](const DocumentModel& d, json& content) {
    // Looks the part up without creating it, as the document is const here. An empty list writes
    // no key.
    auto part = d.part<ExternalFiles>("external_files");
    if (part && !part->items.empty()) content["external_files"] = part->items;
  };
  part.walk = [](DocumentModel&) {};
  // Called for its side effect: a new document gets its empty list.
  part.create = [](DocumentModel& d) { external_files(d); };
  register_content_part(std::move(part));
}

void register_attachment_part() {
  register_external_files_part();
  ContentPart part;
  part.key = "attachments";
  part.walk_order = 40;
  part.kinds = {DocKind::specification};
  part.load = [](DocumentModel& d, const json& value) {
    if (!value.is_null()) document_attachments(d) = load_attachments(d, value);
  };
  part.save = [](const DocumentModel& d, json& content) {
    auto part = d.part<DocumentAttachments>("attachments");
    if (part && !part->items.empty()) content["attachments"] = attachments_to_json(part->items);
  };
  part.walk = [](DocumentModel& d) {
    // Gives a fresh reference in any case, unlike draw_row_references, which keeps a number
    // already given.
    for (auto& a : document_attachments(d)) a->reference = d.instance()->next_reference();
  };
  part.create = [](DocumentModel& d) { document_attachments(d); };
  register_content_part(std::move(part));
}

// Builds the sequence that is seen on the sheet: a section header, then each base row or free
// comment followed by the rows attached to it. Rows stored with sections 20, 5, 20 come out as
// header 5, its row, header 20, its two rows. Missing headers are made on the way, so the call can
// change the description.
std::vector<NodePtr> display_objects(DescriptionNode& description) {
  auto* d = description.owner_document();
  auto& rows = rows_of(description);
  std::vector<SpecRowPtr> heads;  // base rows and free comments
  for (const auto& row : rows.rows) {
    if (row->parent == 0) heads.push_back(row);
  }
  // The sort must be stable: rows of one section keep their stored order.
  std::stable_sort(heads.begin(), heads.end(),
                   [](const SpecRowPtr& a, const SpecRowPtr& b) { return a->section() < b->section(); });
  bool show_names = !description.tuning.is_object() || description.tuning.value("ShowSectionName", true);
  std::map<int, std::string> names;
  for (const auto& s : tuning_sections(description)) names[s.number] = s.name;
  std::vector<NodePtr> out;
  int last_section = -1;
  for (const auto& head : heads) {
    // Skipping a hidden head also skips the rows attached to it, and a section with hidden heads
    // alone gets no header.
    if (head->hidden) continue;
    if (head->section() != last_section && show_names && d) {
      last_section = head->section();
      // A section that the tuning does not list still gets a header, with an empty name, because
      // names[] adds the missing key.
      out.push_back(section_header(*d, description, last_section, names[last_section])->display);
    }
    out.push_back(head->display);
    for (const auto& row : rows.rows) {
      if (row->parent != 0 && row->parent == head->unique_number()) out.push_back(row->display);
    }
  }
  return out;
}

// Stored order, hidden rows included, which differs from display_objects in both respects. Rows
// without a model face are left out.
std::vector<NodePtr> model_objects(DescriptionNode& description) {
  std::vector<NodePtr> out;
  for (const auto& row : rows_of(description).rows) {
    if (row->model) out.push_back(row->model);
  }
  return out;
}

// Comments are answered by their display faces, since add_row and load_rows make model faces for
// type 1 alone.
std::vector<NodePtr> comment_objects(DescriptionNode& description) {
  std::vector<NodePtr> out;
  for (const auto& r : rows_of(description).rows) {
    if (r->object_type() == 2) out.push_back(r->display);
  }
  return out;
}

// The text as shown on the sheet. A footnote format is shown as the mark in column 1, and its real
// text moves to the note column behind the same mark.
std::string column_display(const SpecRow& row, const SpecColumnNode& column) {
  if (column.type() == 1 && column.footnote) return FOOTNOTE;
  if (column.type() == 7) {
    if (const auto* format = footnote_format(row, column.type_number(), column.block()))
      return FOOTNOTE + plain_display(*format);
  }
  std::string text = plain_display(column);
  // Breaks are positions in the text of a single item, so they are not applied to a column with
  // several.
  if (column.breaks.empty() || column.items.size() != 1) return text;
  auto points = code_points(text);
  std::string out;
  for (std::size_t i = 0; i < points.size(); ++i) {
    bool at_break = std::find(column.breaks.begin(), column.breaks.end(), static_cast<int>(i)) != column.breaks.end();
    // A space at a break gives way to the line end; before another character the line end is
    // inserted. With a break at 2, "ab cd" and "abcd" both give "ab" and "cd" on two lines.
    // Positions count code points, not bytes, so Cyrillic letters count as one.
    if (at_break && points[i] == " ") {
      out += "\n";
      continue;
    }
    if (at_break) out += "\n";
    out += points[i];
  }
  return out;
}

// Differs from column_display in two ways: a footnote format gives its real text instead of the
// mark, and line ends in an ordinary column become "@/". The note column of a footnote gives the
// same text in both.
std::string column_stored(const SpecRow& row, const SpecColumnNode& column) {
  if (column.type() == 1 && column.footnote) return plain_display(column);
  if (column.type() == 7) {
    if (const auto* format = footnote_format(row, column.type_number(), column.block()))
      return FOOTNOTE + plain_display(*format);
  }
  // Display breaks are KOMPAS's wrapping, not stored line ends.
  return replace_all(plain_display(column), "\n", "@/");
}

void write_item_value(SpecItemNode& item, const std::string& value) {
  item.props["Value"] = value;
  // The breaks are positions in the old text and would split the new one at random places.
  if (auto column = item.column.lock()) column->breaks.clear();
}

void write_column_text(SpecRow& row, SpecColumnNode& column, const std::string& text) {
  // Pairs go first. In the other order "\r\n" would become two line ends.
  std::string value = replace_all(replace_all(text, "\r\n", "\n"), "\r", "\n");
  auto* format = const_cast<SpecColumnNode*>(footnote_format(row, column.type_number(), column.block()));
  if (column.type() == 7 && format) {
    // A note that starts with the mark is an edit of the footnote: the rest of the text goes to
    // the format column, and the note column itself is left alone. Writing "@100~)A3" makes the
    // format "A3".
    if (value.rfind(FOOTNOTE, 0) == 0) {
      format->items.resize(1);
      format->items[0]->prefix.clear();
      format->items[0]->suffix.clear();
      // Replaces the whole property object, so ValueType, Visible and Key of the old item go too.
      format->items[0]->props = json{{"Value", value.substr(FOOTNOTE.size())}};
      return;
    }
    // Without the mark the note is an ordinary text again. The flag has to be cleared, or
    // column_display would go on showing the format's text in place of the note written below.
    format->footnote = false;
  }
  auto* d = column.owner_document();
  auto item = std::make_shared<SpecItemNode>(column.instance());
  item->set_owner(d);
  item->props["Value"] = value;
  item->column = std::static_pointer_cast<SpecColumnNode>(column.shared_from_this());
  // One plain item replaces whatever the column held. The record text and ValueType are cleared
  // with it, because a ValueType of 4 left behind would make plain_display ignore the new item.
  column.items = {item};
  column.breaks.clear();
  column.record_text.clear();
  column.props.erase("ValueType");
}

// Adds an empty row and brings references and pages up to date. A parent of 0 makes a head row,
// which goes to the end of the list.
SpecRowPtr add_row(DocumentModel& d, DescriptionNode& description, int object_type, int section, std::int64_t parent) {
  auto& rows = rows_of(description).rows;
  auto row = std::make_shared<SpecRow>();
  row->props["ObjectType"] = object_type;
  row->props["UniqueNumber"] = d.take_id();
  row->props["Section"] = section;
  row->columns = style_columns(d, description.props.value("PerformanceCount", 1));
  row->parent = parent;
  row->display = new_face(d, description, row, false);
  if (object_type == 1) row->model = new_face(d, description, row, true);
  auto at = rows.end();
  if (parent != 0) {
    at = std::find_if(rows.begin(), rows.end(), [&](const SpecRowPtr& r) { return r->unique_number() == parent; });
    // The row goes directly behind its parent, before rows attached earlier: with P, A stored,
    // adding B to P gives P, B, A. If the parent is not found, the row goes to the end.
    if (at != rows.end()) ++at;
  }
  rows.insert(at, row);
  draw_row_references(d, description);
  repaginate(d);
  return row;
}

// Removes the row and, for a base row, the rows attached to it. The row is found by address, so a
// copy of it gives false and changes nothing.
bool delete_row(DocumentModel& d, DescriptionNode& description, const SpecRow& row) {
  auto& rows = rows_of(description).rows;
  auto found = std::find_if(rows.begin(), rows.end(), [&](const SpecRowPtr& r) { return r.get() == &row; });
  if (found == rows.end()) return false;
  // Zero means that nothing is attached. The test below needs it, because head rows have parent 0
  // and would otherwise go along with a deleted comment. The number is read before the list is
  // replaced, which may free the row.
  std::int64_t base = row.object_type() == 1 ? row.unique_number() : 0;
  std::vector<SpecRowPtr> kept;
  for (const auto& r : rows) {
    bool gone = r.get() == &row || (base != 0 && r->parent == base);
    if (!gone) {
      kept.push_back(r);
      continue;
    }
    for (auto* face : {r->model.get(), r->display.get()}) {
      // A client may still hold a face after its row is gone, so the face is detached rather than
      // just dropped.
      if (face) face->detach();
    }
  }
  rows = std::move(kept);
  repaginate(d);
  return true;
}

// Fills in missing references and keeps existing ones, so it can be called after any change
// without renumbering what a client already holds.
void draw_row_references(DocumentModel& d, DescriptionNode& description) {
  auto draw = [&](Node* node) {
    if (node && node->reference == 0) node->reference = d.instance()->next_reference();
  };
  for (const auto& row : rows_of(description).rows) {
    draw(row->model.get());
    draw(row->display.get());
    for (const auto& a : row->attachments) draw(a.get());
  }
  display_objects(description);  // makes the section headers
  for (const auto& [section, header] : rows_of(description).headers) draw(header->display.get());
}

// Distributes the displayed rows over pages by their height in lines. There is at least one page,
// even without an active description.
std::vector<std::vector<SpecRowPtr>> page_rows(DocumentModel& d) {
  std::vector<std::vector<SpecRowPtr>> pages(1);
  auto description = active_description(d);
  if (!description) return pages;
  const auto* style =
      d.instance()->catalogue().specification_style(description->applied_library, description->applied_style);
  // Line capacities of the first and the following pages when the style is not in the catalogue.
  int first = style ? style->rows_first : 24;
  int following = style ? style->rows_following : 29;
  int used = 0;
  for (const auto& node : display_objects(*description)) {
    auto row = std::static_pointer_cast<RowFaceNode>(node)->content();
    int lines = display_lines(*row);
    int capacity = pages.size() == 1 ? first : following;
    // A row is not split: with 23 of 24 lines used, a row of two lines opens a new page. The test
    // for used > 0 stops a row taller than a page, or a first row marked FirstOnSheet, from
    // leaving an empty page before it.
    if (used > 0 && (used + lines > capacity || row->props.value("FirstOnSheet", false))) {
      pages.emplace_back();
      used = 0;
    }
    used += lines;
    pages.back().push_back(row);
  }
  return pages;
}

// Matches the stamps to the current number of pages. It has to run after changes that alter row
// heights or the set of rows, as add_row and delete_row do.
void repaginate(DocumentModel& d) {
  auto stamps = page_stamps_of(d);
  if (!stamps) return;
  std::size_t pages = page_rows(d).size();
  // Stamps of pages that remain are kept with their contents and references. Surplus ones are
  // dropped from the end, and new slots start null and are filled in the loop.
  stamps->pages.resize(std::max<std::size_t>(pages, 1));
  for (std::size_t i = 0; i < stamps->pages.size(); ++i) {
    auto& page = stamps->pages[i];
    if (!page) {
      page = std::make_shared<StampNode>(d.instance());
      page->set_owner(&d);
      page->reference = d.instance()->next_reference();
    }
    if (const auto* form = page_form(d, i)) reform_stamp(d, *page, *form);
  }
  layout_sheets(d);
}

// Reads the number of stamps left by the last repaginate instead of paginating again, so it is
// cheap but no newer than that call.
std::size_t page_count(DocumentModel& d) {
  auto stamps = page_stamps_of(d);
  return stamps ? std::max<std::size_t>(stamps->pages.size(), 1) : 1;
}

// Searches what is displayed, headers included, so hidden rows and model faces are not found.
// Reference 0 is refused at the start because it marks nodes that have not been given one.
std::shared_ptr<RowFaceNode> display_face_by_reference(DocumentModel& d, std::int32_t reference) {
  auto descriptions = descriptions_of(d);
  if (!descriptions || reference == 0) return nullptr;
  for (const auto& description : descriptions->items) {
    for (const auto& node : display_objects(*description)) {
      if (node->reference == reference) return std::static_pointer_cast<RowFaceNode>(node);
    }
  }
  return nullptr;
}

}  // namespace kompas_sim
