// The item builders: stamp cells, free texts with the technical requirements
// and the unspecified roughness, dimensions, leaders, tables and annotations.
//
// Besides the items, every text that a record says could not be read is
// reported, so that a lost text never passes for complete coverage; the
// normal absent shapes (no text object, requirements not created) stay silent.
#include "corvane/services/text_extraction/text_extraction_items.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include "corvane/errors.hpp"
#include "corvane/json_room.hpp"
#include "corvane/services/text_extraction/text_extraction_locators.hpp"

namespace corvane::services::extraction {

namespace {

const Json& list(const Json& record, const char* key) {
  static const Json none = Json::array();
  const Json& value = field(record, key);
  return value.is_array() ? value : none;
}

std::string plain(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool hidden(const Json& record) { return field(record, "view_visible") == Json(false); }

// "type: message" of an exception record.
std::string failure_text(const Json& error) {
  if (!error.is_object()) return plain(error);
  return plain(field(error, "type")) + ": " + plain(field(error, "message"));
}

// Why a text or line record holds less than KOMPAS has, or nothing when it
// was read whole.
std::optional<std::string> unreadable_detail(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  const Json& error = field(record, "error");
  if (!error.is_null()) return failure_text(error);
  if (field(record, "text_kind") == Json("error")) return "text_kind=error";
  std::string detail;
  // The lines lost whole, then the members of lines, items and fonts that failed to read.
  for (const char* key : {"line_errors", "field_errors"}) {
    for (const auto& e : list(record, key)) {
      if (!detail.empty()) detail += "; ";
      detail += "line " + plain(field(e, "line_index")) + " " + failure_text(e);
    }
  }
  // A line record (a dimension's part) names the members it failed to read
  // itself; a text record has them among its line errors above.
  const bool line_record = !find_member(record, "lines") && find_member(record, "items");
  auto member_errors = [&](const Json& owner, const std::string& where) {
    const Json& errors = field(owner, "field_errors");
    if (!errors.is_object()) return;
    for (const auto& [member, error] : errors.items()) {
      if (!detail.empty()) detail += "; ";
      detail += where + member + " " + failure_text(error);
    }
  };
  if (line_record) member_errors(record, "");
  // Every item KOMPAS gives has an ItemType: without it the item's kind, and so
  // what its text means in the line, is unknown even when its text arrived.
  auto visit_line = [&](const Json& line) {
    for (const auto& item : list(line, "items")) {
      if (!item.is_object()) continue;
      auto where = [&] {
        return "line " + plain(field(line, "line_index")) + " item " + plain(field(item, "item_index"));
      };
      if (line_record) member_errors(item, where() + ": ");
      if (field(item, "item_type").is_null() && field(field(item, "field_errors"), "ItemType").is_null()) {
        if (!detail.empty()) detail += "; ";
        detail += where() + ": ItemType не прочитан";
      }
      // A hyperlink whose members could not be read leaves unknown whether
      // the text is the model's: never a complete reading of a "broken" link.
      const Json& hypertext = field(item, "hypertext");
      if (hypertext.is_object() && (!field(hypertext, "error").is_null() || !list(hypertext, "field_errors").empty())) {
        if (!detail.empty()) detail += "; ";
        detail += where() + ": гиперссылка не прочитана";
      }
    }
  };
  // A line record is its own one line: visited in place, never copied into a list.
  if (line_record) {
    visit_line(record);
  } else {
    for (const auto& line : list(record, "lines")) visit_line(line);
  }
  if (detail.empty()) return std::nullopt;
  return detail;
}

// The same for a text as read, before its record.
std::optional<std::string> unreadable_detail(const drawing::TextRead& text) {
  if (!text.read) return unreadable_detail(text.shape);
  // A text that was read has no error of its own and is never of kind "error": what
  // it lost is in its lists and on its items, in the order the record shows them.
  std::string detail;
  for (const Json* errors : {&text.line_errors, &text.field_errors}) {
    for (const auto& e : *errors) {  // lists, as the reader fills them
      if (!detail.empty()) detail += "; ";
      detail += "line " + plain(field(e, "line_index")) + " " + failure_text(e);
    }
  }
  for (const auto& line : text.lines) {
    for (const auto& item : line.items) {
      auto where = [&] {
        return "line " + std::to_string(line.line_index) + " item " + std::to_string(item.item_index);
      };
      if (item.item_type.is_null() && field(item.field_errors, "ItemType").is_null()) {
        if (!detail.empty()) detail += "; ";
        detail += where() + ": ItemType не прочитан";
      }
      const Json& hypertext = item.hypertext;
      if (hypertext.is_object() && (!field(hypertext, "error").is_null() || !list(hypertext, "field_errors").empty())) {
        if (!detail.empty()) detail += "; ";
        detail += where() + ": гиперссылка не прочитана";
      }
    }
  }
  if (detail.empty()) return std::nullopt;
  return detail;
}

// How an object is named in a message before its reference is settled.
std::string object_label(const std::string& category, const Json& record, std::size_t index) {
  return category + "[" + std::to_string(index) + "] Reference=" + plain(field(record, "reference"));
}

template <class Text>
void report_unreadable_text(ItemBuild& build, const std::string& category, const std::string& where, const Text& text) {
  if (auto detail = unreadable_detail(text))
    build.add_error(category, "text_unreadable", where + ": текст не прочитан (" + *detail + ").", category);
}

// A view whose Number could not be read gives its objects no locator: each is
// an error of the view, never an object of view 0.
bool view_known(ItemBuild& build, const Json& record, const std::string& category, const std::string& label) {
  const Json* number = find_member(record, "view_number");
  if (!number || number->is_number_integer()) return true;
  build.add_error(category, "view_number_unreadable", label + ": номер вида не прочитан; тексты объекта не размещены.",
                  category);
  return false;
}

std::string decimal_id(const Json& record) {
  const Json& id = record.at("cell_id");
  return id.is_number_integer() ? std::to_string(id.get<std::int64_t>()) : plain(id);
}

std::string prefix(const ItemBuild& build, std::int64_t sheet) { return locator_prefix(build.document_id, sheet); }

TextItem literal_item(std::string locator, std::int64_t sheet, std::string kind, const std::string& text,
                      std::vector<TextSegment> segments, bool writable) {
  TextItem item;
  item.locator = std::move(locator);
  item.sheet = sheet;
  item.kind = std::move(kind);
  item.text = text;
  item.writable = writable;
  item.segments = std::move(segments);
  return item;
}

// What a builder reads of a result that it only reads, or takes apart: a
// member list (the array itself, else none) and the text records it gives to
// items, moved out of a result the extraction owns, else read in place.
template <class Record>
using MembersOf = std::conditional_t<std::is_const_v<Record>, const Json::object_t, Json::object_t>;

template <class Record>
Record* list_of(Record& record, std::string_view key) {
  Record* value = find_member(record, key);
  return value && value->is_array() ? value : nullptr;
}

template <class Record>
std::size_t size_of(const Record* list) {
  return list ? list->size() : 0;
}

const Json& or_null(const Json* value) {
  static const Json none = nullptr;
  return value ? *value : none;
}

template <class Record>
void give_text(ItemBuild& build, const std::string& locator, std::int64_t sheet, const std::string& kind,
               Record& record, bool writable) {
  if constexpr (std::is_const_v<Record>) {
    append_payload_text(build, locator, sheet, kind, record, writable);
  } else {
    append_payload_text(build, locator, sheet, kind, std::move(record), writable);
  }
}

void give_text(ItemBuild& build, const std::string& locator, std::int64_t sheet, const std::string& kind,
               drawing::TextRead& text, bool writable) {
  append_payload_text(build, locator, sheet, kind, std::move(text), writable);
}

template <class Record>
std::vector<TextSegment> segments_from(Record& record) {
  if constexpr (std::is_const_v<Record>) {
    return text_segments(record);
  } else {
    return take_text_segments(record);
  }
}

std::vector<TextSegment> one_literal(const std::string& text) {
  TextSegment segment;
  segment.type = "literal";
  segment.text = text;
  return {segment};
}

}  // namespace

// ---- stamp -------------------------------------------------------------------------

void append_stamp(ItemBuild& build, const Json& result) {
  if (!result.is_object() || result.empty()) return;
  for (const auto& sheet : list(result, "sheets")) {
    const Json& index = field(sheet, "sheet_index");
    std::int64_t n = (index.is_number_integer() ? index.get<std::int64_t>() : 0) + 1;
    for (const auto& cell : list(sheet, "cells")) {
      std::string id = decimal_id(cell);
      std::string locator = prefix(build, n) + "stamp:" + id;
      const Json& error = field(cell, "error");
      if (!error.is_null())
        build.add_error("stamp", "stamp_cell_unreadable",
                        "sheet:" + std::to_string(n) + "/stamp:" + id + ": ячейка штампа не прочитана (" +
                            failure_text(error) + ").",
                        "stamp");
      std::string text = value_text(cell);
      if (text.empty()) continue;
      build.items.push_back(literal_item(locator, n, "stamp_cell", text, literal_segments(field(cell, "lines"), text),
                                         build.document_writable));
    }
  }
}

// ---- free texts, technical requirements, unspecified roughness ----------------------------

namespace {

// One free text's item from its record and its text (a member of the record, or the text as read).
template <class Text>
void free_text_item(ItemBuild& build, const Json& record, std::size_t i, Text& text) {
  const std::string label = object_label("drawing_text", record, i);
  report_unreadable_text(build, "texts", label, text);
  if (!has_payload_text(text)) return;
  std::string ref = object_reference(build, record, i, "drawing_text");
  if (!view_known(build, record, "texts", label)) return;
  std::string view = view_part(record);
  std::int64_t sheet = object_sheet_number(build, record, "drawing_text", ref);
  // Nothing reads a free text's text after its item is built.
  give_text(build, prefix(build, sheet) + "view:" + view + "/drawing_text:" + ref, sheet, "drawing_text", text,
            build.document_writable);
}

}  // namespace

template <class Result>
void free_texts_of(ItemBuild& build, Result& result, std::vector<drawing::TextRead>* typed = nullptr) {
  if (!result.is_object() || result.empty()) return;
  Result* free_texts = field(result, "free_texts").is_array() ? &result.at("free_texts") : nullptr;
  const std::size_t count = free_texts ? free_texts->size() : 0;
  for (std::size_t i = 0; i < count; ++i) {
    Result& record = free_texts->at(i);
    if (hidden(record)) continue;
    if (typed) {
      if (i < typed->size()) free_text_item(build, record, i, (*typed)[i]);
    } else if (Result* own = find_member(record, "text")) {
      free_text_item(build, record, i, *own);
    } else {
      free_text_item(build, record, i, or_null(own));
    }
  }

  Result* demand_record = find_member(result, "technical_demand");
  const Json& demand = or_null(demand_record);
  bool present = field(demand, "available") == Json(true) && field(demand, "is_created") != Json(false);
  if (demand.is_object() && !field(demand, "error").is_null()) {
    build.add_error(
        "texts", "text_unreadable",
        "technical-demand: технические требования не прочитаны (" + failure_text(field(demand, "error")) + ").",
        "texts");
  } else if (present) {
    const Json& member_errors = field(demand, "field_errors");
    for (const auto& e : member_errors.is_array() ? member_errors : Json::array()) {
      if (field(e, "field") == Json("Text"))
        build.add_error("texts", "text_unreadable",
                        "technical-demand: текст технических требований не прочитан (" + failure_text(e) + ").",
                        "texts");
    }
    report_unreadable_text(build, "texts", "technical-demand", field(demand, "text"));
  }
  if (present) {
    std::vector<Result*> lines;
    Result* blocks = list_of(*demand_record, "blocks");
    for (std::size_t b = 0; b < size_of(blocks); ++b) {
      Result* block_lines = list_of(blocks->at(b), "lines");
      for (std::size_t l = 0; l < size_of(block_lines); ++l) lines.push_back(&block_lines->at(l));
    }
    if (!lines.empty()) {
      for (Result* line : lines) {
        std::string locator = plain(field(*line, "locator").is_null() ? Json("") : field(*line, "locator"));
        if (locator.empty()) continue;
        bool linked = false;
        for (const auto& item : list(*line, "items")) linked = linked || !field(item, "hypertext").is_null();
        Json record = Json::object();
        record["value"] = value_text(*line);
        record["contains_hypertext"] = linked;
        record["editable"] = false;
        Json one = Json::array();
        if constexpr (std::is_const_v<Result>) {
          one.push_back(*line);
        } else {
          one.push_back(std::move(*line));  // nothing reads a line after its item is built
        }
        record["lines"] = std::move(one);
        append_payload_text(build, prefix(build, 1) + locator, 1, "technical_demand_line", std::move(record), false);
      }
    } else if (Result* text = find_member(*demand_record, "text")) {
      give_text(build, prefix(build, 1) + "technical-demand", 1, "technical_demand", *text, false);
    }
  }

  const Json& rough = field(result, "spec_rough");
  const Json& rough_text_error = field(field(rough, "field_errors"), "Text");
  if (!rough_text_error.is_null())
    build.add_error("texts", "text_unreadable",
                    "spec_rough: текст неуказанной шероховатости не прочитан (" + failure_text(rough_text_error) + ").",
                    "texts");
  std::string rough_text = plain(field(rough, "text").is_null() ? Json("") : field(rough, "text"));
  if (field(rough, "available") == Json(true) && !rough_text.empty())
    build.items.push_back(
        literal_item(prefix(build, 1) + "spec_rough", 1, "spec_rough", rough_text, one_literal(rough_text), false));
}

void append_free_texts(ItemBuild& build, const Json& result) { free_texts_of(build, result); }

void take_free_texts(ItemBuild& build, Json& result) { free_texts_of(build, result); }

void take_free_texts(ItemBuild& build, Json& result, std::vector<drawing::TextRead>& texts) {
  free_texts_of(build, result, &texts);
}

// ---- dimensions --------------------------------------------------------------------------

namespace {

template <class Result>
void dimensions_of(ItemBuild& build, Result& result) {
  static constexpr std::array<std::pair<const char*, const char*>, 7> parts{{{"prefix", "Prefix"},
                                                                             {"nominal_text", "NominalText"},
                                                                             {"suffix", "Suffix"},
                                                                             {"unit", "Unit"},
                                                                             {"high_deviation", "HighDeviation"},
                                                                             {"low_deviation", "LowDeviation"},
                                                                             {"text_under", "TextUnder"}}};
  if (!result.is_object() || result.empty()) return;
  Result* dimensions = list_of(result, "dimensions");
  for (std::size_t i = 0; i < size_of(dimensions); ++i) {
    Result& record = dimensions->at(i);
    if (hidden(record)) continue;
    std::string ref = object_reference(build, record, i, "dimension");
    if (!view_known(build, record, "dimensions", object_label("dimension", record, i))) continue;
    std::string view = view_part(record);
    std::string kind = plain(field(record, "dimension_kind").is_null() ? Json("") : field(record, "dimension_kind"));
    if (kind.empty()) kind = "unknown";
    std::int64_t sheet = object_sheet_number(build, record, "dimension", ref);
    std::string base = prefix(build, sheet) + "view:" + view + "/dimension:" + kind + ":" + ref;
    Result* text_record = find_member(record, "dimension_text");
    const Json& text = or_null(text_record);
    if (!text.is_object() && !field(record, "dimension_text_error").is_null()) {
      build.add_error(
          "dimensions", "dimension_text_unreadable",
          ref + ": тексты размера не прочитаны (" + failure_text(field(record, "dimension_text_error")) + ").",
          "dimensions");
      continue;
    }
    for (const auto& [key, api_field] : parts) {
      Result* own = text.is_object() ? find_member(*text_record, key) : nullptr;
      const Json& part = or_null(own);
      auto unreadable = unreadable_detail(part);
      const bool truncated = field(part, "truncated") == Json(true);
      if (unreadable || truncated) {
        build.add_error("dimensions", "dimension_field_unreadable",
                        ref + "/" + api_field + ": " + (unreadable ? *unreadable : std::string("truncated")),
                        "dimension_fields");
        // A part whose text arrived with a member that failed to read is given, as a free text is.
        const bool text_lost = truncated || !field(part, "error").is_null() ||
                               field(part, "text_kind") == Json("error") || !list(part, "line_errors").empty();
        if (text_lost) continue;
      }
      std::string value = value_text(part);
      if (value.empty()) continue;
      // A text record is read in place; a line record is wrapped as the one line of a text.
      TextItem item;
      if (find_member(part, "lines")) {
        item.segments = segments_from(*own);
      } else {
        Json wrapped = object_with_room(2);
        wrapped["value"] = value;
        Json one = Json::array();
        if constexpr (std::is_const_v<Result>) {
          one.push_back(part);
        } else {
          one.push_back(std::move(*own));  // nothing reads a part after its item is built
        }
        wrapped["lines"] = std::move(one);
        item.segments = take_text_segments(wrapped);
      }
      item.locator = base + "/field:" + api_field;
      item.sheet = sheet;
      item.kind = "dimension";
      item.text = value;
      item.link_source = first_link(item.segments);
      item.linked_to_model = item.link_source.has_value();
      item.writable = build.document_writable && !item.linked_to_model;
      item.editable_text = value;
      build.items.push_back(std::move(item));
    }
  }
}

}  // namespace

void append_dimensions(ItemBuild& build, const Json& result) { dimensions_of(build, result); }

void take_dimensions(ItemBuild& build, Json& result) { dimensions_of(build, result); }

// ---- leaders -------------------------------------------------------------------------------

namespace {

template <class Result>
void leaders_of(ItemBuild& build, Result& result) {
  if (!result.is_object() || result.empty()) return;
  Result* leaders = list_of(result, "leaders");
  for (std::size_t i = 0; i < size_of(leaders); ++i) {
    Result& record = leaders->at(i);
    if (hidden(record)) continue;
    std::string label = object_label("leader", record, i);
    // A leader whose own interface is unknown or refused kept none of its texts.
    if (field(record, "leader_subtype") == Json("unknown")) {
      build.add_error("leaders", "unsupported_leader_type",
                      label + ": тип выноски DrawingObjectType=" + plain(field(record, "drawing_object_type")) +
                          " не поддержан; её тексты не прочитаны.",
                      "leaders");
    } else {
      const Json& cast_errors = field(record, "source_interface_errors");
      if (cast_errors.is_object()) {
        for (const auto& [interface_name, error] : cast_errors.items()) {
          if (interface_name == "IBaseLeader") continue;
          build.add_error(
              "leaders", "leader_text_unreadable",
              label + ": " + interface_name + " не получен; тексты выноски не прочитаны (" + failure_text(error) + ").",
              "leaders");
        }
      }
    }
    Result* texts = find_member(record, "texts");
    std::vector<std::pair<std::string_view, Result*>> fields;
    if (texts && texts->is_object()) {
      for (auto& [name, text] : texts->template get_ref<MembersOf<Result>&>()) {
        report_unreadable_text(build, "leaders", label + "/" + name, text);
        if (has_payload_text(text)) fields.emplace_back(name, &text);
      }
    }
    if (fields.empty()) continue;
    std::string ref = object_reference(build, record, i, "leader");
    if (!view_known(build, record, "leaders", object_label("leader", record, i))) continue;
    std::string view = view_part(record);
    std::int64_t sheet = object_sheet_number(build, record, "leader", ref);
    for (const auto& [name, text] : fields)
      give_text(build, prefix(build, sheet) + "view:" + view + "/leader:" + ref + "/field:" + std::string(name), sheet,
                "leader_text", *text, build.document_writable);
  }
}

}  // namespace

void append_leaders(ItemBuild& build, const Json& result) { leaders_of(build, result); }

void take_leaders(ItemBuild& build, Json& result) { leaders_of(build, result); }

// ---- tables ----------------------------------------------------------------------------------

namespace {

// A text that may be missing: a record's member or a text as read.
template <class Text>
bool has_text(const Text* text) {
  return text && has_payload_text(*text);
}

template <class Text>
void report_text(ItemBuild& build, const std::string& category, const std::string& where, const Text* text) {
  if (text) report_unreadable_text(build, category, where, *text);
}

// A vertical cell's own text, else the cell's text itself.
const Json& cell_source(const Json& text) {
  const Json* nested = find_member(text, "nested_text");
  return nested ? *nested : text;
}
Json& cell_source(Json& text) {
  Json* nested = find_member(text, "nested_text");
  return nested ? *nested : text;
}
drawing::TextRead& cell_source(drawing::TextRead& text) { return text.nested.empty() ? text : text.nested.front(); }

// The items of one table from its record and its texts: `title` its title (null
// when it has none) and `cell_text(cell, c)` the text of the c-th listed cell.
template <class Record, class Title, class CellText>
void table_items(ItemBuild& build, Record& record, std::size_t i, Title* title, const CellText& cell_text) {
  for (const auto& error : list(record, "cell_errors"))
    build.add_error("tables", "table_cell_unreadable",
                    "table:" + plain(field(record, "reference")) + ": " + plain(error), "table_cells");
  const std::string label = object_label("table", record, i);
  report_text(build, "tables", label + "/title", title);
  bool any = has_text(title);
  Record* cells = list_of(record, "cells");
  for (std::size_t c = 0; c < size_of(cells); ++c) any = any || has_text(cell_text(cells->at(c), c));
  if (!any) return;
  std::string ref = object_reference(build, record, i, "table");
  if (!view_known(build, record, "tables", label)) return;
  std::string view = view_part(record);
  std::int64_t sheet = object_sheet_number(build, record, "table", ref);
  std::string base = prefix(build, sheet) + "view:" + view + "/table:" + ref;
  if (title) give_text(build, base + "/title", sheet, "table_title", *title, build.document_writable);
  for (std::size_t c = 0; c < size_of(cells); ++c) {
    std::string id = decimal_id(cells->at(c));
    auto* text = cell_text(cells->at(c), c);
    // A cell text whose lines arrived with a member that failed to read.
    report_text(build, "tables", label + "/cell:" + id, text);
    if (!has_text(text)) continue;
    give_text(build, base + "/cell:" + id, sheet, "table_cell", cell_source(*text), build.document_writable);
  }
}

template <class Result>
void tables_of(ItemBuild& build, Result& result, std::vector<drawing::TableTextsRead>* typed = nullptr) {
  if (!result.is_object() || result.empty()) return;
  Result* tables = list_of(result, "tables");
  for (std::size_t i = 0; i < size_of(tables); ++i) {
    Result& record = tables->at(i);
    if (hidden(record)) continue;
    if (!typed) {
      table_items(build, record, i, find_member(record, "title"),
                  [](Result& cell, std::size_t) { return find_member(cell, "text"); });
    } else if (i < typed->size()) {
      auto& texts = (*typed)[i];
      table_items(build, record, i, &texts.title,
                  [&texts](Result&, std::size_t c) { return c < texts.cells.size() ? &texts.cells[c] : nullptr; });
    }
  }
}

}  // namespace

void append_tables(ItemBuild& build, const Json& result) { tables_of(build, result); }

void take_tables(ItemBuild& build, Json& result) { tables_of(build, result); }

void take_tables(ItemBuild& build, Json& result, std::vector<drawing::TableTextsRead>& texts) {
  tables_of(build, result, &texts);
}

// ---- annotations ------------------------------------------------------------------------------

namespace {

template <class Result>
void append_roughs(ItemBuild& build, Result* roughs) {
  for (std::size_t i = 0; i < size_of(roughs); ++i) {
    Result& record = roughs->at(i);
    if (hidden(record)) continue;
    std::string label = object_label("rough", record, i);
    Result* parameters = find_member(record, "parameters");
    if (!or_null(parameters).is_object() && !field(record, "parameters_error").is_null())
      build.add_error(
          "annotations", "rough_parameters_unreadable",
          label + ": параметры шероховатости не прочитаны (" + failure_text(field(record, "parameters_error")) + ").",
          "annotations");
    std::vector<std::pair<std::string_view, Result*>> fields;
    if (parameters && parameters->is_object()) {
      for (auto& [name, text] : parameters->template get_ref<MembersOf<Result>&>()) {
        if (!text.is_object()) continue;
        report_unreadable_text(build, "annotations", label + "/" + name, text);
        if (has_payload_text(text)) fields.emplace_back(name, &text);
      }
    }
    if (fields.empty()) continue;
    std::string ref = object_reference(build, record, i, "rough");
    if (!view_known(build, record, "annotations", object_label("rough", record, i))) continue;
    std::string view = view_part(record);
    std::int64_t sheet = object_sheet_number(build, record, "rough", ref);
    for (const auto& [name, text] : fields)
      give_text(build, prefix(build, sheet) + "view:" + view + "/rough:" + ref + "/field:" + std::string(name), sheet,
                "roughness_text", *text, false);
  }
}

template <class Result>
void append_tolerances(ItemBuild& build, Result* tolerances) {
  for (std::size_t i = 0; i < size_of(tolerances); ++i) {
    Result& record = tolerances->at(i);
    if (hidden(record)) continue;
    std::string label = object_label("tolerance", record, i);
    const Json& parameters = field(record, "parameters");
    if (!parameters.is_object() && !field(record, "parameters_error").is_null())
      build.add_error(
          "annotations", "tolerance_parameters_unreadable",
          label + ": параметры допуска формы не прочитаны (" + failure_text(field(record, "parameters_error")) + ").",
          "annotations");
    const Json& value_error = field(field(parameters, "field_errors"), "Value");
    if (!value_error.is_null())
      build.add_error("annotations", "tolerance_value_unreadable",
                      label + "/value: значение допуска не прочитано (" + failure_text(value_error) + ").",
                      "annotations");
    for (const char* name : {"base_value1", "base_value2"})
      report_unreadable_text(build, "annotations", label + "/" + name, field(parameters, name));
    const Json& table = field(record, "table");
    const Json& frame_errors = field(table, "field_errors");
    if (frame_errors.is_object()) {
      for (const auto& [member, error] : frame_errors.items())
        build.add_error("annotations", "tolerance_frame_unreadable",
                        label + "/" + member + ": размер рамки не прочитан (" + failure_text(error) + ").",
                        "annotations");
    }
    for (const auto& cell : list(table, "cells"))
      report_unreadable_text(build, "annotations", label + "/cell:" + plain(field(cell, "cell_id")),
                             field(cell, "text"));
    for (const auto& error : list(table, "cell_errors"))
      build.add_error("annotations", "tolerance_cell_unreadable",
                      label + "/cell:" + plain(field(error, "cell_id")) + ": ячейка рамки не прочитана (" +
                          failure_text(error) + ").",
                      "annotations");
    const Json& raw = field(parameters, "value");
    std::string value = raw.is_null() ? std::string() : plain(raw);
    std::vector<const char*> base_fields;
    for (const char* name : {"base_value1", "base_value2"})
      if (has_payload_text(field(parameters, name))) base_fields.push_back(name);
    std::vector<Result*> cells;
    Result* table_cells =
        field(record, "table").is_object() ? list_of(*find_member(record, "table"), "cells") : nullptr;
    for (std::size_t c = 0; c < size_of(table_cells); ++c)
      if (has_payload_text(field(table_cells->at(c), "text"))) cells.push_back(&table_cells->at(c));
    if (value.empty() && base_fields.empty() && cells.empty()) continue;
    std::string ref = object_reference(build, record, i, "tolerance");
    if (!view_known(build, record, "annotations", object_label("tolerance", record, i))) continue;
    std::string view = view_part(record);
    std::int64_t sheet = object_sheet_number(build, record, "tolerance", ref);
    std::string base = prefix(build, sheet) + "view:" + view + "/tolerance:" + ref;
    if (!value.empty())
      build.items.push_back(literal_item(base + "/value", sheet, "tolerance_text", value, one_literal(value), false));
    for (const char* name : base_fields)
      give_text(build, base + "/field:" + name, sheet, "tolerance_text",
                *find_member(*find_member(record, "parameters"), name), false);
    for (Result* cell : cells)
      give_text(build, base + "/cell:" + decimal_id(*cell), sheet, "tolerance_table_cell", *find_member(*cell, "text"),
                false);
  }
}

template <class Result>
void append_cut_lines(ItemBuild& build, Result* cut_lines) {
  for (std::size_t i = 0; i < size_of(cut_lines); ++i) {
    Result& record = cut_lines->at(i);
    if (hidden(record)) continue;
    std::string label = object_label("cut_line", record, i);
    std::vector<const char*> fields;
    for (const char* name : {"text", "additional_text"}) {
      report_unreadable_text(build, "annotations", label + "/" + name, field(record, name));
      if (has_payload_text(field(record, name))) fields.push_back(name);
    }
    if (fields.empty()) continue;
    std::string ref = object_reference(build, record, i, "cut_line");
    if (!view_known(build, record, "annotations", object_label("cut_line", record, i))) continue;
    std::string view = view_part(record);
    std::int64_t sheet = object_sheet_number(build, record, "cut_line", ref);
    for (const char* name : fields)
      give_text(build, prefix(build, sheet) + "view:" + view + "/cut_line:" + ref + "/field:" + name, sheet,
                "annotation_text", *find_member(record, name), false);
  }
}

template <class Result>
void annotations_of(ItemBuild& build, Result& result) {
  if (!result.is_object() || result.empty()) return;
  append_roughs(build, list_of(result, "roughs"));
  append_tolerances(build, list_of(result, "tolerances"));
  append_cut_lines(build, list_of(result, "cut_lines"));
}

}  // namespace

void append_annotations(ItemBuild& build, const Json& result) { annotations_of(build, result); }

void take_annotations(ItemBuild& build, Json& result) { annotations_of(build, result); }

}  // namespace corvane::services::extraction
