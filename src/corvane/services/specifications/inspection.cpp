// The model inspection of a specification ("inspect_specification").
#include <array>
#include <optional>

#include "corvane/errors.hpp"
#include "corvane/json_room.hpp"
#include "corvane/services/assembly/assembly.hpp"
#include "corvane/services/specifications/display.hpp"
#include "corvane/services/specifications/specifications.hpp"
#include "platform/com/com_error.hpp"

namespace corvane::services {

using namespace specification_model;
using ::com::Dispatch;
using ::com::Variant;
using Json = nlohmann::ordered_json;

namespace {

Dispatch object_of(const Variant& value) { return value.is_dispatch() ? value.as_dispatch() : Dispatch(); }
Dispatch member_object(const Dispatch& object, std::string_view name) { return object_of(safe_value(object, name)); }

constexpr const char* LINK_STATE_SOURCE = "ISpecificationBaseObject.Geometry/Documents";

Json link_state(bool linked) {
  return Json{{"linked", linked}, {"status", linked ? "linked" : "independent"}, {"source", LINK_STATE_SOURCE}};
}

Json attachment_record(const Dispatch& attachment) {
  return Json{
      {"reference", safe_int(attachment, "Reference")}, {"name", safe_str(attachment, "Name")},
      {"transmit", safe_bool(attachment, "Transmit")},  {"formatTransmit", safe_bool(attachment, "FormatTransmit")},
      {"format", safe_str(attachment, "Format")},       {"marking", safe_str(attachment, "Marking")},
      {"comment", safe_str(attachment, "Comment")},     {"source", "IAttachedDocument"}};
}

Json attachment_records(const Dispatch& owner) {
  Json out = Json::array();
  for (const auto& attachment : sequence(safe_value(owner, "AttachedDocuments")))
    out.push_back(attachment_record(attachment));
  return out;
}

// A value's JSON text; a whole number's without a serializer.
std::string json_text(const Json& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  return value.is_number_integer() ? std::to_string(value.get<std::int64_t>()) : value.dump();
}

// A row's UniqueNumber as the rows are matched by it (int_of gives a whole number or null):
// the number, or none for null.
using UniqueKey = std::optional<std::int64_t>;
UniqueKey unique_key(const Json& unique) {
  return unique.is_number_integer() ? UniqueKey(unique.get<std::int64_t>()) : std::nullopt;
}

// A member of a map read in place; null when it has none.
const Json& specification_at(const Json& map, const char* key) {
  static const Json none;
  auto found = map.find(key);
  return found == map.end() ? none : *found;
}

// Appends a member the record does not have yet: no search among its keys.
void add(Json& record, const char* key, Json value) {
  record.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
}

// A column's address as the edits find it: a missing type 0, type number 1, block 0.
std::tuple<int, int, int> column_handle_address(const Json& type, const Json& number, const Json& block) {
  int n = number.is_number_integer() && number != Json(0) ? number.get<int>() : 1;
  int b = block.is_number_integer() ? block.get<int>() : 0;
  return {type.is_number_integer() ? type.get<int>() : 0, n, b};
}

// A member's value as safe_value reads it, kept in `keep` when there is one.
Variant read_kept(const Dispatch& object, std::string_view name, MemberReads* keep) {
  return keep ? keep->read(name) : safe_value(object, name);
}

// One cell of a row record under its name: ColumnType read once for both.
std::pair<std::string, Json> column_record(const Dispatch& column, SpecificationService::RowColumns* handles,
                                           ColumnReads* keep = nullptr) {
  if (keep) {
    // Room for the members kept below: ColumnItems, ColumnType, Text, ColumnTypeNumber, BlockNumber.
    keep->column.object = column;
    keep->column.values.reserve(5);
  }
  MemberReads* kept_column = keep ? &keep->column : nullptr;
  auto members = sequence(read_kept(column, "ColumnItems", kept_column));
  Json items = Json::array();
  items.get_ref<Json::array_t&>().reserve(members.size());
  if (keep) keep->items.reserve(members.size());
  std::size_t index = 0;
  for (const auto& item : members) {
    MemberReads* kept_item = nullptr;
    if (keep) {
      kept_item = &keep->items.emplace_back(MemberReads{item, {}});
      kept_item->values.reserve(4);  // Value, ValueType, Visible, Key
    }
    Json record = object_with_room(5);
    add(record, "index", index++);
    add(record, "value", json_safe(read_kept(item, "Value", kept_item)));
    add(record, "valueType", int_of(read_kept(item, "ValueType", kept_item)));
    add(record, "visible", bool_of(read_kept(item, "Visible", kept_item)));
    add(record, "key", int_of(read_kept(item, "Key", kept_item)));
    items.push_back(std::move(record));
  }
  auto type = int_of(read_kept(column, "ColumnType", kept_column));
  bool read = !items.empty();
  // Room for its nine members and the storedText the readback proof writes into a row's cell.
  Json cell = object_with_room(10);
  add(cell, "value", read ? items[0]["value"] : Json());
  add(cell, "items", std::move(items));
  auto text = object_of(read_kept(column, "Text", kept_column));
  if (keep) keep->text.object = text;
  add(cell, "displayText", text ? str_of(read_kept(text, "Str", keep ? &keep->text : nullptr)) : std::string());
  std::string source;
  source.reserve(72);
  source.append("ISpecificationColumn(ColumnType=")
      .append(type.is_null() ? std::string("None") : json_text(type))
      .append(").ColumnItems[*].Value + Text.Str");
  add(cell, "source", std::move(source));
  add(cell, "readStatus", read ? "ok" : "missing");
  add(cell, "valueType", safe_int(column, "ValueType"));
  add(cell, "columnNumber", safe_int(column, "Number"));
  auto number = int_of(read_kept(column, "ColumnTypeNumber", kept_column));
  auto block = int_of(read_kept(column, "BlockNumber", kept_column));
  auto name = column_cell_name(type, number, block);
  if (handles) handles->by_address[column_handle_address(type, number, block)] = {column, std::move(members)};
  add(cell, "columnTypeNumber", std::move(number));
  add(cell, "blockNumber", std::move(block));
  return {std::move(name), std::move(cell)};
}

Json object_id(const Json& unique, const Json& reference) {
  bool usable = !unique.is_null() && unique != Json(0) && unique != Json("");
  if (usable) return "unique:" + (unique.is_string() ? unique.get<std::string>() : json_text(unique));
  return "reference:" + (reference.is_null() ? std::string("none") : json_text(reference));
}

Json summary_quantity(const Dispatch& object, const Json& columns) {
  auto quantity = columns.find("quantity");
  if (quantity == columns.end()) return nullptr;
  const auto& number = quantity->at("columnTypeNumber");
  const auto& block = quantity->at("blockNumber");
  if (!number.is_number_integer() || !block.is_number_integer()) return nullptr;
  try {
    return object
        .call("SummaryCount", {Variant::i4(number.get<std::int32_t>()), Variant::i4(block.get<std::int32_t>())})
        .to_r8();
  } catch (const std::exception&) {
    // A quantity that could not be read is no absent one.
    ReadFailureLog::record("SummaryCount", std::current_exception());
    return nullptr;
  }
}

Json section_records(const Dispatch& description) {
  auto style = member_object(description, "SpecificationStyle");
  std::map<std::int64_t, Json> subsections;
  auto tuning = member_object(description, "SpecificationTuning");
  for (const auto& section : sequence(safe_value(tuning, "Sections"))) {
    auto number = safe_int(section, "Number");
    if (!number.is_number_integer()) continue;
    Json subs = Json::array();
    for (const auto& sub : sequence(safe_value(section, "Subsections")))
      subs.push_back(Json{{"number", safe_int(sub, "Number")}, {"name", safe_str(sub, "Name")}});
    subsections[number.get<std::int64_t>()] = std::move(subs);
  }
  Json out = Json::array();
  for (const auto& section : sequence(safe_value(style, "Sections"))) {
    auto number = safe_int(section, "Number");
    auto subs = number.is_number_integer() ? subsections.find(number.get<std::int64_t>()) : subsections.end();
    out.push_back(Json{{"number", number},
                       {"name", safe_str(section, "Name")},
                       {"subsections", subs == subsections.end() ? Json::array() : subs->second},
                       {"source", "ISpecificationStyle.Sections + ISpecificationTuning.Sections"}});
  }
  return out;
}

Json style_record(const Dispatch& description) {
  auto style = member_object(description, "SpecificationStyle");
  if (!style) return nullptr;
  return Json{
      {"layoutLibrary", safe_str(style, "LayoutName1")}, {"layoutLibrarySecondary", safe_str(style, "LayoutName2")},
      {"styleId", safe_int(style, "StyleID1")},          {"styleIdSecondary", safe_int(style, "StyleID2")},
      {"variant", safe_int(style, "Variant")},           {"sectionsEnabled", safe_bool(style, "SectionOn")}};
}

// What a row's own face gives its record, read in the record's order.
struct RowHead {
  Json unique, reference, type, state, section, subsection, additional_section, additional_block, nested_section,
      nested_block;
};

RowHead read_head(const Dispatch& object, MemberReads* kept) {
  RowHead head;
  head.unique = int_of(read_kept(object, "UniqueNumber", kept));
  head.reference = int_of(read_kept(object, "Reference", kept));
  head.type = int_of(read_kept(object, "ObjectType", kept));
  head.state = safe_int(object, "State");
  head.section = int_of(read_kept(object, "Section", kept));
  head.subsection = int_of(read_kept(object, "Subsection", kept));
  head.additional_section = int_of(read_kept(object, "AdditionalSection", kept));
  head.additional_block = int_of(read_kept(object, "AdditionalBlock", kept));
  head.nested_section = int_of(read_kept(object, "NestedSection", kept));
  head.nested_block = int_of(read_kept(object, "NestedBlock", kept));
  return head;
}

// The model members in their record order, with the KOMPAS member each flag is read from.
constexpr std::pair<const char*, const char*> MODEL_FLAGS[] = {{"draw", "Draw"},
                                                               {"drawPosition", "DrawPosition"},
                                                               {"performance", "Performance"},
                                                               {"firstOnSheet", "FirstOnSheet"},
                                                               {"groupObject", "GroupObject"},
                                                               {"incrementPosition", "IncrementPosition"}};

// What the model face adds to a row record, read after the row's columns and attachments.
struct ModelMembers {
  Json attribute_number;
  std::array<Json, std::size(MODEL_FLAGS)> flags;
  Json summary_quantity;
  Json summary_quantity_source;
  Json base_objects;
  Json link_state;
};

ModelMembers read_model_members(const Dispatch& object, const Json& columns) {
  ModelMembers out;
  out.attribute_number = json_safe(safe_value(object, "AttributeNumber"));
  for (std::size_t i = 0; i < std::size(MODEL_FLAGS); ++i) out.flags[i] = safe_bool(object, MODEL_FLAGS[i].second);
  out.summary_quantity = summary_quantity(object, columns);
  if (!out.summary_quantity.is_null()) {
    const Json& quantity = columns.at("quantity");
    out.summary_quantity_source = "ISpecificationBaseObject.SummaryCount(" +
                                  json_text(quantity.at("columnTypeNumber")) + "," +
                                  json_text(quantity.at("blockNumber")) + ")";
  }
  Json link = object_with_room(5);
  add(link, "uniqueMetaObjectKey", json_safe(safe_value(object, "UniqueMetaObjectKey")));
  add(link, "geometry", json_safe(safe_value(object, "Geometry")));
  add(link, "documents", json_safe(safe_value(object, "Documents")));
  add(link, "synchronizeWithProperties", json_safe(safe_value(object, "SyncronizeWithProperties")));
  add(link, "editSourceObject", json_safe(safe_value(object, "EditSourceObject")));
  const auto& members = link.get_ref<const Json::object_t&>();
  bool linked = has_link_value(members.begin()[1].second) || has_link_value(members.begin()[2].second);
  out.base_objects = Json::array({std::move(link)});
  out.link_state = link_state(linked);
  return out;
}

// Room for every member a display row gets by the end of the inspection: the row's 27, its
// baseObject and baseObjectResolution, and its sectionName.
constexpr std::size_t ROW_ROOM = 30;
// A row record outside the inspection keeps room for what the edits add.
constexpr std::size_t PAYLOAD_ROOM = 32;

// The face a row record is read through: the display object's, the model row's, or the model
// row's exactly when the row's own ObjectType reads 1.
enum class RowFace { display, model, by_type };

// A row record as row_payload gives it; `known_columns(unique)` may give, by the
// row's UniqueNumber, the columns already read through the row's other face.
// With `keep`, the members a manual capture reads too are kept there.
template <class KnownColumns>
Json read_row(const Dispatch& object, RowFace face, const KnownColumns& known_columns, std::size_t room,
              SpecificationService::RowColumns* handles = nullptr, RowReads* keep = nullptr) {
  MemberReads* kept = keep ? &keep->row : nullptr;
  if (kept) kept->values.reserve(10);  // the nine row members below and Columns
  RowHead head = read_head(object, kept);
  const bool base = face == RowFace::model || (face == RowFace::by_type && head.type == Json(1));
  Json columns;
  if (const Json* known = known_columns(head.unique)) {
    columns = *known;
  } else {
    auto listed = sequence(read_kept(object, "Columns", kept));
    // Room first: a map of cells that grows copies every cell it holds.
    columns = object_with_room(listed.size());
    if (keep) keep->columns.reserve(listed.size());
    for (const auto& column : listed) {
      auto [name, cell] = column_record(column, handles, keep ? &keep->columns.emplace_back() : nullptr);
      columns[name] = std::move(cell);
    }
  }
  Json attachments = attachment_records(object);
  // The model face is read last, as it always was, and its members are written in their places.
  std::optional<ModelMembers> model;
  if (base) model = read_model_members(object, columns);
  Json row = object_with_room(room);
  add(row, "objectId", object_id(head.unique, head.reference));
  add(row, "reference", std::move(head.reference));
  add(row, "uniqueNumber", std::move(head.unique));
  std::string type_name = object_type_name(head.type);
  add(row, "objectType", std::move(head.type));
  add(row, "objectTypeName", std::move(type_name));
  std::string state_name = object_state_name(head.state);
  add(row, "state", std::move(head.state));
  add(row, "stateName", std::move(state_name));
  add(row, "sectionNumber", std::move(head.section));
  add(row, "subsectionNumber", std::move(head.subsection));
  add(row, "additionalSection", std::move(head.additional_section));
  add(row, "additionalBlock", std::move(head.additional_block));
  add(row, "nestedSection", std::move(head.nested_section));
  add(row, "nestedBlock", std::move(head.nested_block));
  // The model members keep their places, null in a display row.
  add(row, "attributeNumber", model ? std::move(model->attribute_number) : Json());
  for (std::size_t i = 0; i < std::size(MODEL_FLAGS); ++i)
    add(row, MODEL_FLAGS[i].first, model ? std::move(model->flags[i]) : Json());
  add(row, "summaryQuantity", model ? std::move(model->summary_quantity) : Json());
  add(row, "summaryQuantitySource", model ? std::move(model->summary_quantity_source) : Json());
  add(row, "columns", std::move(columns));
  add(row, "attachedDocuments", std::move(attachments));
  if (model) {
    add(row, "baseObjects", std::move(model->base_objects));
    add(row, "linkState", std::move(model->link_state));
    add(row, "source", "ISpecificationBaseObject");
  } else {
    add(row, "baseObjects", Json::array());
    add(row, "linkState", link_state(false));
    add(row, "source", "ISpecificationObject");
  }
  return row;
}

// The members add_base_members sets: what the model face adds to a row record.
constexpr const char* MODEL_MEMBERS[] = {"attributeNumber",       "draw",        "drawPosition",      "performance",
                                         "firstOnSheet",          "groupObject", "incrementPosition", "summaryQuantity",
                                         "summaryQuantitySource", "baseObjects", "linkState",         "source"};

// Sets the model members of `row` to those of `model`. Both were built by read_row, which sets these
// members in the same places: each is looked for first where it stood in the last pair, then by name.
void copy_model_members(Json& row, const Json& model) {
  static thread_local std::array<std::size_t, std::size(MODEL_MEMBERS)> places{};
  auto& target = row.get_ref<Json::object_t&>();
  const auto& source = model.get_ref<const Json::object_t&>();
  for (std::size_t i = 0; i < std::size(MODEL_MEMBERS); ++i) {
    const std::string_view member = MODEL_MEMBERS[i];
    std::size_t& place = places[i];
    if (place < target.size() && place < source.size()) {
      const auto to = target.begin() + static_cast<std::ptrdiff_t>(place);
      const auto from = source.begin() + static_cast<std::ptrdiff_t>(place);
      if (to->first == member && from->first == member) {
        to->second = from->second;
        continue;
      }
    }
    row[MODEL_MEMBERS[i]] = model.at(MODEL_MEMBERS[i]);
    for (auto at = target.begin(); at != target.end(); ++at)
      if (at->first == member) place = static_cast<std::size_t>(at - target.begin());
  }
}

// What one description adds to the inspection.
struct Lists {
  Json descriptions = Json::array();
  Json sections = Json::array();
  std::map<std::int64_t, std::size_t> section_index;
  Json model_rows = Json::array();
  Json display_rows = Json::array();
  Json structural = Json::array();
  Json diagnostics = Json::array();
};

// With `keep`, the display rows' readings are kept there for a capture.
void read_description(const Dispatch& description, Lists& lists, DisplayReads* keep) {
  auto sections = section_records(description);
  for (const auto& section : sections) {
    if (!section.at("number").is_number_integer()) throw RuntimeError("Номер раздела спецификации не читается.");
    auto number = section.at("number").get<std::int64_t>();
    auto known = lists.section_index.find(number);
    if (known != lists.section_index.end()) {
      lists.sections[known->second] = section;
    } else {
      lists.section_index[number] = lists.sections.size();
      lists.sections.push_back(section);
    }
  }
  const auto failures_before_listing = ReadFailureLog::failures();
  auto objects = sequence(safe_value(description, "Objects"));
  if (keep) {
    keep->complete = keep->complete && ReadFailureLog::failures() == failures_before_listing;
    keep->rows.reserve(objects.size());
  }
  auto base_objects = sequence(safe_value(description, "BaseObjects"));
  // Each display object is read once: its record gives the model rows their
  // twin's attachments and reference, and its model face shares what both read.
  std::vector<Json> display_reads;
  display_reads.reserve(objects.size());
  std::map<UniqueKey, std::size_t> display_by_unique;
  const auto no_columns = [](const Json&) -> const Json* { return nullptr; };
  for (const auto& object : objects) {
    if (keep) {
      const auto failures = ReadFailureLog::failures();
      RowReads& kept = keep->rows.emplace_back(RowReads{MemberReads{object, {}}, {}});
      display_reads.push_back(read_row(object, RowFace::display, no_columns, ROW_ROOM, nullptr, &kept));
      kept.complete = ReadFailureLog::failures() == failures;
    } else {
      display_reads.push_back(read_row(object, RowFace::display, no_columns, ROW_ROOM));
    }
    const auto& read = display_reads.back();
    if (read.at("objectType") == Json(1))
      display_by_unique[unique_key(read.at("uniqueNumber"))] = display_reads.size() - 1;
  }
  lists.descriptions.push_back(Json{{"layoutName", safe_str(description, "LayoutName")},
                                    {"styleId", safe_int(description, "StyleID")},
                                    {"specificationDocumentName", safe_str(description, "SpecificationDocumentName")},
                                    {"active", safe_bool(description, "Active")},
                                    {"showOnSheet", safe_bool(description, "ShowOnSheet")},
                                    {"libraryStyleComparison", safe_call_int(description, "CompareStyleWithLibStyle")},
                                    {"style", style_record(description)},
                                    {"sections", std::move(sections)},
                                    {"objectCount", objects.size()},
                                    {"baseObjectCount", base_objects.size()}});
  // A row's columns belong to the row, not to its face: a model row whose one
  // display twin was read takes that twin's columns instead of reading them again.
  std::map<UniqueKey, std::size_t> display_count;
  for (const auto& read : display_reads) {
    if (read.at("objectType") == Json(1) && !read.at("uniqueNumber").is_null())
      ++display_count[unique_key(read.at("uniqueNumber"))];
  }
  const auto twin_columns = [&](const Json& unique) -> const Json* {
    if (unique.is_null()) return nullptr;
    auto key = unique_key(unique);
    auto count = display_count.find(key);
    if (count == display_count.end() || count->second != 1) return nullptr;
    return &display_reads[display_by_unique.at(key)].at("columns");
  };
  std::map<UniqueKey, std::size_t> model_by_unique, model_count;
  for (const auto& base : base_objects) {
    Json row = read_row(base, RowFace::model, twin_columns, ROW_ROOM);
    const Json& unique = row.at("uniqueNumber");
    auto key = unique_key(unique);
    auto twin = display_by_unique.find(key);
    if (!unique.is_null()) {
      ++model_count[key];
      model_by_unique[key] = lists.model_rows.size();
    }
    if (twin != display_by_unique.end()) {
      const auto& display = display_reads[twin->second];
      const auto& attachments = display.at("attachedDocuments");
      if (!attachments.empty()) {
        row["attachedDocuments"] = attachments;
        add(row, "attachedDocumentsSource", "ISpecificationObject.AttachedDocuments");
      }
      add(row, "specificationObjectReference", display.at("reference"));
    }
    lists.model_rows.push_back(std::move(row));
  }
  for (std::size_t i = 0; i < objects.size(); ++i) {
    Json& row = display_reads[i];
    if (row.at("objectType") != Json(1)) {
      lists.structural.push_back(std::move(row));
      continue;
    }
    auto base = objects[i].query("ISpecificationBaseObject");
    if (base) {
      // The same object through its model interface: what both faces read is read once,
      // and the model members the one model row of this row gave are not read again.
      Json base_row = row;
      auto key = unique_key(row.at("uniqueNumber"));
      auto model = model_by_unique.find(key);
      if (!row.at("uniqueNumber").is_null() && model != model_by_unique.end() && model_count[key] == 1) {
        copy_model_members(base_row, lists.model_rows[model->second]);
      } else {
        SpecificationService::add_base_members(base_row, base);
      }
      add(row, "baseObject", std::move(base_row));
    } else {
      add(row, "baseObject", Json());
    }
    add(row, "baseObjectResolution", base ? "QI_same_dispatch_ISpecificationBaseObject" : "unresolved");
    lists.display_rows.push_back(std::move(row));
  }
}

// With `keep`, what API5 answered is kept there for a capture that follows.
Json api5_readback(const Dispatch& kompas, const Json& rows, DisplayReads* keep) {
  try {
    auto document = object_of(kompas.is_method("SpcActiveDocument") ? kompas.call("SpcActiveDocument")
                                                                    : kompas.get("SpcActiveDocument"));
    if (!document) throw RuntimeError("SpcActiveDocument returned null");
    auto specification = object_of(document.call("GetSpecification"));
    Json out_rows = Json::array();
    for (const auto& row : rows) {
      if (!row.at("reference").is_number_integer()) continue;
      auto reference = Variant::i4(row.at("reference").get<std::int32_t>());
      // The cells by name, looked at in place: only their numbers are read.
      static const Json no_cell = Json::object();
      std::vector<std::pair<const std::string*, const Json*>> cells;
      const Json& row_columns = row.at("columns");
      if (row_columns.is_object() && !row_columns.empty()) {
        cells.reserve(row_columns.size());
        for (const auto& [name, cell] : row_columns.get_ref<const Json::object_t&>()) cells.emplace_back(&name, &cell);
      } else {
        for (const auto& [name, type] : column_types()) cells.emplace_back(&name, &no_cell);
      }
      Json columns = object_with_room(cells.size());
      for (const auto& [name, cell] : cells) {
        const auto found = find_column_address(*name);
        if (!found) continue;  // cells that no address names ("column_" types)
        const ColumnAddress& address = *found;
        const Json& number = specification_at(*cell, "columnTypeNumber");
        const Json& block = specification_at(*cell, "blockNumber");
        std::int32_t n = number.is_number_integer() && number != Json(0) ? number.get<std::int32_t>() : 1;
        std::int32_t b = block.is_number_integer() ? block.get<std::int32_t>() : 0;
        // Each name is a key of one map, so each cell is a new member: appended, not looked for.
        auto& members = columns.get_ref<Json::object_t&>();
        try {
          auto text = specification.call("ksGetSpcObjectColumnText",
                                         {reference, Variant::i4(address.type), Variant::i4(n), Variant::i4(b)});
          Json column = text.is_nothing() ? Json() : Json(text.to_string());
          if (keep && column.is_string())
            keep->api5_texts[{reference.as_i4(), address.type, n, b}] = column.get_ref<const std::string&>();
          members.emplace_back(*name, std::move(column));
        } catch (const std::exception&) {
          members.emplace_back(*name, nullptr);
        }
      }
      auto exists = document.call("ksExistObj", {reference});
      if (keep && !exists.is_nothing() && exists.to_i8() != 0) keep->api5_existing.insert(reference.as_i4());
      out_rows.push_back(
          Json{{"reference", row.at("reference")}, {"exists", exists.to_i8() != 0}, {"columns", std::move(columns)}});
    }
    auto pages = document.call("ksGetSpcDocumentPagesCount").to_i8();
    return Json{{"available", true},
                {"pageCount", pages},
                {"rows", std::move(out_rows)},
                {"source", "API5 ksSpcDocument/ksSpecification"}};
  } catch (const std::exception&) {
    return Json{{"available", false},
                {"pageCount", nullptr},
                {"rows", Json::array()},
                {"source", "API5 ksSpcDocument/ksSpecification"},
                {"error", error_payload("ksSpcDocument", std::current_exception())}};
  }
}

Json document_attachments(const Dispatch& document) {
  try {
    // One read tells whether the document has the member and gives it.
    Variant attached;
    try {
      attached = document.is_method("AttachedDocuments") ? document.call("AttachedDocuments")
                                                         : document.get("AttachedDocuments");
    } catch (const ::com::ComError& error) {
      if (error.hresult() != ::com::DISP_E_UNKNOWNNAME_) {
        ReadFailureLog::record("AttachedDocuments", std::current_exception());
        return Json::array();
      }
      auto specification = document.query("ISpecificationDocument");
      return specification ? attachment_records(specification) : Json::array();
    }
    Json out = Json::array();
    for (const auto& attachment : sequence(attached)) out.push_back(attachment_record(attachment));
    return out;
  } catch (const std::exception&) {
    return Json::array();
  }
}

}  // namespace

namespace specification_model {

bool has_link_value(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_array() || value.is_string()) return !value.empty();
  return true;
}

}  // namespace specification_model

SpecificationService::SpecificationService(com::KompasSession& session, com::KompasWorker& worker,
                                           OperationJournal& journal, DocumentService& documents,
                                           assembly::AssemblyService* assembly)
    : session_(session),
      worker_(worker),
      journal_(journal),
      documents_(documents),
      assembly_(assembly),
      plans_(std::make_shared<assembly::PlanCache>()),
      plans_lock_(std::make_shared<std::mutex>()) {
  documents_.set_specification_copy_materializer([this](const Dispatch& document) { return inspect_core(document); });
}

Json SpecificationService::inspect(std::string_view document_scope) {
  auto scope = parse_document_scope(document_scope);
  FrameCall call{.kind = FrameKind::specification_inspection, .name = "inspect_specification", .scope = scope};
  return run_frame(documents_, std::move(call), [this, scope](const Dispatch& document) {
    if (scope == DocumentScope::owned) return inspect_core(document);
    auto before = read_changed(document);
    Json result = inspect_core(document);
    auto after = read_changed(document);
    if (before.is_null() || after.is_null() || before != after)
      throw CorvaneError("readonly_invariant_failed",
                         "Нельзя подтвердить неизменность Changed после чтения спецификации.");
    result["readonlyVerification"] = Json{{"changedBefore", before}, {"changedAfter", after}, {"unchanged", true}};
    return result;
  });
}

Json SpecificationService::inspect_core(const Dispatch& document, DisplayReads* keep) {
  if (safe_int(document, "DocumentType") != Json(SPECIFICATION_DOCUMENT_TYPE))
    throw CorvaneError("wrong_document_type", "Ожидается документ спецификации SPW.");
  // A member that could not be read must not pass for an empty one: every such
  // failure becomes a diagnostic, and a reading with diagnostics is incomplete.
  ReadFailureLog read_failures;
  Lists lists;
  const auto failures_before_listing = ReadFailureLog::failures();
  const auto descriptions = sequence(document.get("SpecificationDescriptions"));
  if (keep) {
    *keep = DisplayReads{};
    keep->complete = descriptions.size() == 1 && ReadFailureLog::failures() == failures_before_listing;
    if (keep->complete) keep->description = descriptions.front();
  }
  for (const auto& description : descriptions) {
    try {
      read_description(description, lists, keep && keep->complete ? keep : nullptr);
    } catch (const std::exception&) {
      if (keep) keep->complete = false;
      lists.diagnostics.push_back(error_payload("ISpecificationDescription", std::current_exception()));
    }
  }
  for (auto& row : lists.display_rows) {
    const Json& section = row.at("sectionNumber");
    auto number = section.is_number_integer() ? section.get<std::int64_t>() : 0;
    auto known = lists.section_index.find(number);
    add(row, "sectionName", known == lists.section_index.end() ? Json() : lists.sections[known->second].at("name"));
  }
  auto readback = api5_readback(session_.kompas(), lists.display_rows, keep);
  // The sheets are listed once, strictly, for the display names and the sheet records.
  auto sheet_objects = sequence(document.get("LayoutSheets"));
  auto context = specification_display::sheets_display_context(sheet_objects, session_.kompas());
  specification_display::project_payload_names(lists.display_rows, context);
  if (keep) keep->context = std::move(context);

  Json sheets = Json::array();
  for (const auto& sheet : sheet_objects)
    sheets.push_back(Json{{"number", safe_int(sheet, "Number")},
                          {"name", safe_str(sheet, "Name")},
                          {"layoutName", safe_str(sheet, "LayoutName")}});
  // Room for every member, and for the read-only verification "inspect" adds: a record that
  // grows copies its rows.
  Json result = object_with_room(14);
  result["document"] = document_payload(document);
  result["descriptions"] = std::move(lists.descriptions);
  result["sheets"] = std::move(sheets);
  result["sections"] = std::move(lists.sections);
  // The rows keep the records as read, whose cells have room for what the readback proof writes
  // into them; the display objects are their copy.
  result["rows"] = std::move(lists.display_rows);
  result["modelObjects"] = std::move(lists.model_rows);
  result["displayObjects"] = result.at("rows");
  result["structuralObjects"] = std::move(lists.structural);
  result["attachedDocuments"] = document_attachments(document);
  for (const auto& failure : read_failures.entries()) lists.diagnostics.push_back(failure);
  result["diagnostics"] = std::move(lists.diagnostics);
  result["api5Readback"] = std::move(readback);
  result["apiCompatibility"] =
      Json{{"api7", "confirmed_v21_type_library"},
           {"api5Readback", "available_in_controlled_integration"},
           {"validMember", "unavailable_on_ISpecificationObject_v21"},
           {"perColumnProvenance", "derived_from_api_member_not_native_metadata"},
           {"attachedDocumentMutation", "row_links_read_only; document_A3D_link_confirmed_and_auto_generates_rows"}};
  result["rawComReturned"] = false;
  return result;
}

Json SpecificationService::row_payload(const Dispatch& object, bool base, RowColumns* handles) {
  return read_row(
      object, base ? RowFace::model : RowFace::display, [](const Json&) -> const Json* { return nullptr; },
      PAYLOAD_ROOM, handles);
}

Json SpecificationService::typed_row_payload(const Dispatch& object, RowColumns* handles) {
  return read_row(
      object, RowFace::by_type, [](const Json&) -> const Json* { return nullptr; }, PAYLOAD_ROOM, handles);
}

std::string SpecificationService::row_object_id(const Dispatch& object) {
  auto unique = safe_int(object, "UniqueNumber");
  // A usable UniqueNumber names the row alone: the Reference is read only without one.
  if (unique.is_number_integer() && unique != Json(0)) return object_id(unique, nullptr).get<std::string>();
  return object_id(unique, safe_int(object, "Reference")).get<std::string>();
}

void SpecificationService::add_base_members(Json& row, const Dispatch& object) {
  auto model = read_model_members(object, row["columns"]);
  row["attributeNumber"] = std::move(model.attribute_number);
  for (std::size_t i = 0; i < std::size(MODEL_FLAGS); ++i) row[MODEL_FLAGS[i].first] = std::move(model.flags[i]);
  row["summaryQuantity"] = std::move(model.summary_quantity);
  row["summaryQuantitySource"] = std::move(model.summary_quantity_source);
  row["baseObjects"] = std::move(model.base_objects);
  row["linkState"] = std::move(model.link_state);
  row["source"] = "ISpecificationBaseObject";
}

}  // namespace corvane::services
