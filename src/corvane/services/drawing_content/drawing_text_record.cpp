#include "corvane/services/drawing_content/drawing_text_record.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "corvane/com/member_read.hpp"
#include "corvane/errors.hpp"
#include "corvane/text.hpp"

namespace corvane::services::drawing {

namespace {

using ListTable = std::map<std::int64_t, std::vector<std::string>>;

const ListTable& align_candidates() {
  static const ListTable t{
      {-1, {"default"}}, {0, {"left"}}, {1, {"center"}}, {2, {"right"}}, {3, {"all_width", "decimal"}}};
  return t;
}
const ListTable& size_factor_names() {
  static const ListTable t{{0, {"default"}}, {1, {"normal"}}, {2, {"middle", "big"}}, {3, {"small"}}};
  return t;
}
const ListTable& hypertext_candidates() {
  static const ListTable t{{-4, {"base_object_sheet"}},
                           {-3, {"base_object_zone"}},
                           {-2, {"object_sheet", "view_sheet"}},
                           {-1, {"object_zone", "view_zone"}},
                           {0, {"object_text", "variable_value"}},
                           {1, {"view_scale", "object_text_1", "variable_name"}},
                           {2, {"object_text_2", "variable_expression"}},
                           {3, {"view_unfold", "object_text_3", "variable_comment"}},
                           {4, {"view_turn", "object_text_4"}},
                           {5, {"view_turn_angle", "object_numbering_group"}},
                           {6, {"view_name"}},
                           {16, {"position_number"}},
                           {128, {"object_property", "specification_marking"}},
                           {129, {"specification_name"}},
                           {130, {"specification_count"}}};
  return t;
}
const NameTable& view_link_names() {
  static const NameTable t{{-4, "view_base_object_sheet"},
                           {-3, "view_base_object_zone"},
                           {-2, "view_sheet"},
                           {-1, "view_zone"},
                           {1, "view_scale"},
                           {3, "view_unfold"},
                           {4, "view_turn"},
                           {5, "view_turn_angle"},
                           {6, "view_name"}};
  return t;
}

// A name table's entry, "unrecognized" for any other value.
Json name_of(const Json& value, const NameTable& names) {
  if (value.is_number_integer()) {
    auto it = names.find(value.get<std::int64_t>());
    if (it != names.end()) return it->second;
  }
  return "unrecognized";
}
Json names_of(const Json& value, const ListTable& names) {
  if (value.is_number_integer()) {
    auto it = names.find(value.get<std::int64_t>());
    if (it != names.end()) return it->second;
  }
  return Json::array({"unrecognized"});
}

std::size_t cp(const std::string& s) { return text::code_points(s); }
std::string cut(const std::string& s, std::optional<std::int64_t> budget) {
  if (!budget) return s;
  return text::take_code_points(s, static_cast<std::size_t>(std::max<std::int64_t>(*budget, 0)));
}

std::string str_of(const ::com::Dispatch& object) {
  auto value = variant_value(object.get("Str"));
  return value.is_nothing() ? std::string() : value.to_string();
}

Json compatibility(const std::string& sdk) {
  Json out = object_with_room(3);
  put(out, "sdk_v22", sdk);
  put(out, "kompas_v21", "confirmed_type_library");
  put(out, "missing_fields_v21", Json::array());
  return out;
}

Json text_shape(bool available, const std::string& kind) {
  Json out = object_with_room(8);
  out["available"] = available;
  out["value"] = "";
  out["plain_value"] = "";
  out["contains_hypertext"] = false;
  out["text_kind"] = kind;
  out["editable"] = false;
  out["lines"] = Json::array();
  out["truncated"] = false;
  return out;
}

std::string error_text(const Json& record) {
  return record.value("type", std::string()) + ": " + record.value("message", std::string());
}

}  // namespace

const NameTable& text_line_type_names() {
  static const NameTable t{{0, "error"},    {1, "text"},   {2, "vertical_text"},
                           {3, "fragment"}, {4, "raster"}, {5, "table"}};
  return t;
}
const NameTable& text_item_type_names() {
  static const NameTable t{{0, "string"},
                           {1, "numerator"},
                           {2, "denominator"},
                           {3, "fraction_end"},
                           {4, "upper_deviation"},
                           {5, "lower_deviation"},
                           {6, "deviation_end"},
                           {7, "sum_base"},
                           {8, "sum_upper_index"},
                           {9, "sum_lower_index"},
                           {16, "sum_end"},
                           {17, "special_symbol"},
                           {18, "special_symbol_end"},
                           {19, "special_symbol_next"},
                           {20, "special_symbol_down"},
                           {21, "special_symbol_right"},
                           {22, "tab"},
                           {23, "font_symbol"},
                           {24, "separator"},
                           {25, "hypertext_end"},
                           {8192, "hypertext"},
                           {8215, "font_symbol_wide"}};
  return t;
}
const NameTable& text_numbering_names() {
  static const NameTable t{{-1, "unknown"}, {0, "no_number"}, {1, "number"}, {2, "new_number"}, {3, "disable_number"}};
  return t;
}
const NameTable& text_align_names() {
  static const NameTable t{{-1, "default"}, {0, "left"}, {1, "center"}, {2, "right"}, {3, "all_width_or_decimal"}};
  return t;
}
const NameTable& tabulator_filling_names() {
  static const NameTable t{{0, "none"}, {1, "baseline"}};
  return t;
}

std::string text_item_category(const Json& item_type) {
  if (!item_type.is_number_integer()) return "unknown";
  auto t = item_type.get<std::int64_t>();
  if (t == 0) return "plain_text";
  if (t >= 1 && t <= 3) return "fraction";
  if (t >= 4 && t <= 6) return "deviation";
  if ((t >= 7 && t <= 9) || t == 16) return "sum_or_index";
  if (t >= 17 && t <= 21) return "special_symbol";
  if (t == 22) return "tab";
  if (t == 23 || t == 8215) return "font_symbol";
  if (t == 24) return "separator";
  if (t == 25 || t == 8192) return "hypertext";
  return "unknown";
}

bool is_view_hypertext_type(std::int64_t type) {
  static const std::set<std::int64_t> types{1, 3, 4, 5, 6, -4, -3, -2, -1};
  return types.count(type) != 0;
}

Json empty_text_payload() { return text_shape(false, "empty"); }

Json error_text_payload(const std::exception& error) {
  auto out = text_shape(false, "error");
  out["error"] = error_payload(error);
  return out;
}

std::string payload_text_value(const Json& record) {
  if (!record.is_object()) return "";
  // Read in place: a record's texts are copied once, into the answer.
  auto plain = record.find("plain_value");
  if (plain != record.end() && plain->is_string() && !plain->get_ref<const std::string&>().empty())
    return plain->get_ref<const std::string&>();
  auto value = record.find("value");
  return value != record.end() && value->is_string() ? value->get_ref<const std::string&>() : std::string();
}

OperationReads::View& OperationReads::view(const ::com::Dispatch& handle) {
  auto [found, added] = views.try_emplace(handle.identity());
  if (added) found->second.view = handle;
  return found->second;
}

::com::Dispatch TextRecordReader::api5_document() const {
  if (reads_->api5_document) return reads_->api5_document;
  auto document = object_of(read_dual(kompas_, "ActiveDocument2D"));
  if (!document) throw RuntimeError("API5 ActiveDocument2D returned null");
  reads_->api5_document = document;
  return document;
}

::com::Dispatch TextRecordReader::api5_struct(int kind) const {
  auto& known = reads_->api5_structs[kind];
  if (!known) known = object_of(kompas_.call("GetParamStruct", {kind}));
  return known;
}

std::optional<std::int64_t> TextRecordReader::view_reference(const ::com::Dispatch& view,
                                                             std::exception_ptr* error) const {
  if (!view) return std::nullopt;
  auto& facts = reads_->view(view);
  if (!facts.reference) {
    try {
      facts.reference = to_int_json(corvane::com::read_member(view, "Reference"));
    } catch (const std::exception&) {
      facts.reference = Json();
      facts.reference_error = std::current_exception();
    }
  }
  if (error) *error = facts.reference_error;
  if (!facts.reference->is_number_integer()) return std::nullopt;
  return facts.reference->get<std::int64_t>();
}

const ViewBase& TextRecordReader::view_base(const ::com::Dispatch& view) const {
  auto& facts = reads_->view(view);
  if (!facts.base) {
    ViewBase base;
    base.number = optional_whole(safe_int(view, "Number"));
    base.name = safe_str(view, "Name");
    base.visible = optional_truth(safe_bool(view, "Visible"));
    base.x = optional_real(safe_float(view, "X"));
    base.y = optional_real(safe_float(view, "Y"));
    facts.base = std::move(base);
  }
  return *facts.base;
}

Json TextRecordReader::hypertext_payload(const ::com::Dispatch& item, const ::com::Dispatch& owner_view) const {
  Json out = object_with_room(13);
  ::com::Dispatch param;
  try {
    param = cast_api7(item, "IHypertextReferenceParam");
  } catch (const std::exception& error) {
    auto failure = error_payload(error);
    for (const char* key : {"hypertext_type"}) out[key] = nullptr;
    out["hypertext_type_name"] = "unresolved";
    out["hypertext_type_candidates"] = Json::array();
    for (const char* key : {"link_reference", "text_line_index", "property_id", "precision", "brackets"})
      out[key] = nullptr;
    out["resolved_kind"] = "unresolved";
    out["broken_link"] = true;
    out["link"] = nullptr;
    out["field_errors"] = Json::array({named_error_payload("field", "interface.IHypertextReferenceParam", error)});
    out["error"] = failure;
    return out;
  }
  Json field_errors = Json::array();
  auto read = [&](const std::string& member, const std::string& field, auto convert) -> Json {
    try {
      return convert(param.get(member));
    } catch (const std::exception& error) {
      field_errors.push_back(named_error_payload("field", field, error));
      return nullptr;
    }
  };
  auto strict_int = [](const ::com::Variant& v) -> Json {
    auto value = variant_value(v);
    if (value.is_nothing()) return nullptr;
    return value.to_i8();
  };
  auto strict_float = [](const ::com::Variant& v) -> Json {
    auto value = variant_value(v);
    if (value.is_nothing()) return nullptr;
    return value.to_r8();
  };
  auto strict_bool = [](const ::com::Variant& v) -> Json {
    auto value = variant_value(v);
    if (value.is_nothing()) return nullptr;
    return value.to_bool();
  };
  Json type = read("HypertextType", "HypertextType", strict_int);
  Json line_index = read("TextLineIndex", "TextLineIndex", strict_int);
  Json property_id = read("PropertyId", "PropertyId", strict_float);
  Json precision = read("Precission", "precision", strict_int);
  Json brackets = read("Brackets", "Brackets", strict_bool);
  ::com::Dispatch linked;
  bool linked_read = false;
  try {
    linked = object_of(param.get("LinkObject"));
    linked_read = true;
  } catch (const std::exception& error) {
    field_errors.push_back(named_error_payload("field", "LinkObject", error));
  }
  Json link = nullptr;
  Json link_reference = nullptr;
  bool reference_resolved = false;
  if (linked_read && linked) {
    bool reference_failed = false;
    try {
      link_reference = strict_int(linked.get("Reference"));
    } catch (const std::exception& error) {
      reference_failed = true;
      field_errors.push_back(named_error_payload("field", "link.Reference", error));
    }
    Json link_type = nullptr;
    try {
      link_type = strict_int(linked.get("Type"));
    } catch (const std::exception& error) {
      field_errors.push_back(named_error_payload("field", "link.Type", error));
    }
    link = Json::object();
    link["reference"] = link_reference;
    link["type"] = link_type;
    reference_resolved = !reference_failed && !link_reference.is_null();
  }
  // Whether the link names its own view is unknown when the view's Reference failed to read.
  std::exception_ptr owner_error;
  auto owner = view_reference(owner_view, &owner_error);
  if (owner_error) {
    try {
      std::rethrow_exception(owner_error);
    } catch (const std::exception& error) {
      field_errors.push_back(named_error_payload("field", "owner_view.Reference", error));
    }
  }
  bool typed = type.is_number_integer();
  std::int64_t t = typed ? type.get<std::int64_t>() : 0;
  std::string kind;
  if (owner && reference_resolved && link_reference.get<std::int64_t>() == *owner && typed && is_view_hypertext_type(t))
    kind = "view";
  else if (typed && (t == 129 || t == 130))
    kind = "specification";
  else if (typed && t == 128 && !property_id.is_null())
    kind = "property";
  else if (reference_resolved)
    kind = "kompas_api_object";
  else
    kind = "unresolved";
  Json name;
  if (kind == "view") {
    name = name_of(type, view_link_names());
  } else if (kind == "property" && t == 128) {
    name = "object_property";
  } else {
    auto candidates = names_of(type, hypertext_candidates());
    std::string joined;
    for (std::size_t i = 0; i < candidates.size(); ++i) joined += (i ? " | " : "") + candidates[i].get<std::string>();
    name = joined;
  }
  out["hypertext_type"] = type;
  out["hypertext_type_name"] = name;
  out["hypertext_type_candidates"] = names_of(type, hypertext_candidates());
  out["link_reference"] = link_reference;
  out["text_line_index"] = line_index;
  out["property_id"] = property_id;
  out["precision"] = precision;
  out["brackets"] = brackets;
  out["resolved_kind"] = kind;
  out["broken_link"] = !linked_read || !linked || !reference_resolved;
  out["link"] = link;
  out["field_errors"] = field_errors;
  out["error"] = nullptr;
  return out;
}

std::pair<Json, Json> TextRecordReader::tabulators_payload(const ::com::Variant& tabulators) const {
  try {
    Json out = Json::array();
    std::int64_t index = 0;
    for (const auto& element : collection_items(tabulators, "Item")) {
      auto tab = cast_or_keep(object_of(element), "ITabulator");
      Json record = object_with_room(8);
      record["index"] = index++;
      // A member that fails to read fails the tabulators: their record is an error, never a null stop.
      Json failed = Json::object();
      auto read = [&](const char* member) {
        Json value = member_value(tab, member, to_int_json, failed);
        if (!failed.empty())
          throw RuntimeError("ITabulator." + std::string(member) + ": " + error_text(failed[member]));
        return value;
      };
      Json position = read("Position");
      record["position_raw"] = position;
      record["position_mm"] = position.is_null() ? Json() : Json(position.get<double>() / 100.0);
      Json align = read("Align");
      record["align"] = align;
      record["align_name"] = name_of(align, text_align_names());
      record["align_names"] = names_of(align, align_candidates());
      Json filling = read("Filling");
      record["filling"] = filling;
      record["filling_name"] = name_of(filling, tabulator_filling_names());
      out.push_back(record);
    }
    return {out, nullptr};
  } catch (const std::exception& error) {
    return {Json::array(), error_payload(error)};
  }
}

Json TextRecordReader::text_item_payload(const ::com::Dispatch& item, const ::com::Dispatch& owner_view,
                                         std::int64_t item_index, std::optional<std::int64_t> max_chars) const {
  Json errors = Json::object();
  Json item_type = member_value(item, "ItemType", to_int_json, errors);
  std::string source = str_of(item);
  std::string value = cut(source, max_chars);
  const auto source_count = cp(source), value_count = cp(value);
  // Every member is read before the record is built, in the same order, so
  // that its room is known: the fields, field_errors when a read failed, and
  // the five fonts that the text record adds from API5.
  Json number = member_value(item, "Number", to_int_json, errors);
  Json new_line = member_value(item, "NewLine", to_bool_json, errors);
  Json size_factor = member_value(item, "SizeFactor", to_int_json, errors);
  std::string symbol_font_name = member_text(item, "SymbolFontName", errors);
  bool hypertext = item_type.is_number_integer() && item_type.get<std::int64_t>() == HYPERTEXT_ITEM_TYPE;
  Json link = hypertext ? hypertext_payload(item, owner_view) : Json();
  const bool answer = reads_answer_members();
  Json out = object_with_room(14 + (answer ? 1 : 0) + (errors.empty() ? 0 : 1) + 5);
  put(out, "item_index", item_index);
  put(out, "value", std::move(value));
  put(out, "source_char_count", source_count);
  put(out, "returned_char_count", value_count);
  put(out, "truncated",
      max_chars.has_value() && source_count > static_cast<std::size_t>(std::max<std::int64_t>(*max_chars, 0)));
  put(out, "item_type", item_type);
  put(out, "item_type_name", name_of(item_type, text_item_type_names()));
  put(out, "item_category", text_item_category(item_type));
  put(out, "number", std::move(number));
  put(out, "new_line", std::move(new_line));
  put(out, "size_factor", size_factor);
  if (answer) put(out, "size_factor_names", names_of(size_factor, size_factor_names()));
  put(out, "symbol_font_name", std::move(symbol_font_name));
  put(out, "hypertext", std::move(link));
  bool undocumented = item_type.is_number_integer() && (item_type == 24 || item_type == 25);
  put(out, "compatibility_status",
      compatibility(undocumented ? "parsed_enum_missing_but_documented_member" : "documented"));
  // Only a member that failed to read is named: a complete item keeps its shape.
  if (!errors.empty()) put(out, "field_errors", std::move(errors));
  return out;
}

Json TextRecordReader::text_line_payload(const ::com::Dispatch& raw_line, const ::com::Dispatch& owner_view,
                                         std::int64_t line_index, const Json& locator,
                                         std::optional<std::int64_t> max_chars) const {
  return line_record(raw_line ? cast_or_keep(raw_line, "ITextLine") : raw_line, owner_view, line_index, locator,
                     max_chars);
}

Json TextRecordReader::line_record(const ::com::Dispatch& line, const ::com::Dispatch& owner_view,
                                   std::int64_t line_index, const Json& locator,
                                   std::optional<std::int64_t> max_chars) const {
  auto minimal = [&]() {
    Json out = object_with_room(7);
    out["available"] = false;
    out["line_index"] = line_index;
    out["locator"] = locator;
    out["value"] = "";
    out["items"] = Json::array();
    out["source_char_count"] = 0;
    out["truncated"] = false;
    return out;
  };
  if (!line) return minimal();
  try {
    std::string source = str_of(line);
    std::string value = cut(source, max_chars);
    auto raw_items = normalize_variant(line.get("TextItems"));
    Json items = Json::array();
    bool item_truncated = false;
    std::optional<std::int64_t> budget = max_chars;
    for (std::size_t i = 0; i < raw_items.size(); ++i) {
      if (budget && *budget <= 0) break;
      auto record = text_item_payload(object_of(raw_items[i]), owner_view, static_cast<std::int64_t>(i), budget);
      item_truncated = item_truncated || record["truncated"].get<bool>();
      if (budget) *budget -= std::max<std::int64_t>(record["returned_char_count"].get<std::int64_t>(), 1);
      items.push_back(std::move(record));
    }
    const auto source_count = cp(source), value_count = cp(value);
    // Its 32 members, the paragraph that only the answer shows, and field_errors when a read fails.
    Json out = object_with_room(32 + (reads_answer_members() ? 1 : 0) + 1);
    put(out, "available", true);
    put(out, "line_index", line_index);
    put(out, "locator", locator);
    put(out, "value", std::move(value));
    put(out, "source_char_count", source_count);
    put(out, "returned_char_count", value_count);
    put(out, "truncated", false);
    Json errors = Json::object();
    auto read = [&](const char* member, Json (*convert)(const ::com::Variant&)) {
      return member_value(line, member, convert, errors);
    };
    put(out, "style", read("Style", to_int_json));
    Json line_type = read("TextLineType", to_int_json);
    put(out, "text_line_type", line_type);
    put(out, "text_line_type_name", name_of(line_type, text_line_type_names()));
    put(out, "item_count", reads_answer_members() ? read("Count", to_int_json) : Json());
    put(out, "returned_item_count", items.size());
    Json numbering = read("Numbering", to_int_json);
    put(out, "numbering", numbering);
    put(out, "numbering_name", name_of(numbering, text_numbering_names()));
    Json align = read("Align", to_int_json);
    put(out, "align", align);
    put(out, "align_name", name_of(align, text_align_names()));
    put(out, "align_names", names_of(align, align_candidates()));
    put(out, "level", read("Level", to_int_json));
    Json step = read("Step", to_float_json), before = read("StepBeforeParagraph", to_float_json),
         after = read("StepAfterParagraph", to_float_json), left = read("LeftEdge", to_float_json),
         right = read("RightEdge", to_float_json), indented = read("IndentedLine", to_float_json);
    put(out, "step", step);
    put(out, "step_before_paragraph", before);
    put(out, "step_after_paragraph", after);
    put(out, "left_edge", left);
    put(out, "right_edge", right);
    put(out, "indentation", indented);
    ::com::Variant tabulators;
    Json tab_records = Json::array(), tab_error = nullptr;
    try {
      tabulators = line.get("Tabulators");
      std::tie(tab_records, tab_error) = tabulators_payload(tabulators);
      if (!tab_error.is_null()) errors["Tabulators"] = tab_error;
    } catch (const std::exception& error) {
      tab_error = error_payload(error);
      if (!corvane::com::member_absent(error)) errors["Tabulators"] = tab_error;
    }
    put(out, "tabulators", std::move(tab_records));
    put(out, "tabulators_error", tab_error);
    put(out, "new_page", read("NewPage", to_bool_json));
    put(out, "new_section", read("NewSection", to_bool_json));
    put(out, "block_index", read("BlockIndex", to_int_json));
    put(out, "section_block_index", read("SectionBlockIndex", to_int_json));
    if (reads_answer_members()) {
      Json paragraph = object_with_room(6);
      paragraph["step"] = step;
      paragraph["indented_line"] = indented;
      paragraph["step_before"] = before;
      paragraph["step_after"] = after;
      paragraph["left_edge"] = left;
      paragraph["right_edge"] = right;
      put(out, "paragraph", std::move(paragraph));
    }
    put(out, "compatibility_status", compatibility("documented"));
    const bool items_cut = items.size() < raw_items.size();
    put(out, "items", std::move(items));
    bool over = max_chars && source_count > static_cast<std::size_t>(std::max<std::int64_t>(*max_chars, 0));
    out["truncated"] = over || items_cut || item_truncated;
    // Only a member that failed to read is named: a complete line keeps its shape.
    if (!errors.empty()) out["field_errors"] = std::move(errors);
    return out;
  } catch (const std::exception& error) {
    auto out = minimal();
    put(out, "error", error_payload(error));
    return out;
  }
}

Json Api5Formatting::to_json() && {
  Json out = object_with_room(6);
  if (reason) {
    put(out, "available", false);
    put(out, "lines", Json::array());
    put(out, "reason", *reason);
    return out;
  }
  if (!error.is_null()) {
    put(out, "available", false);
    put(out, "lines", Json::array());
    put(out, "error", std::move(error));
    return out;
  }
  Json line_records = Json::array();
  line_records.get_ref<Json::array_t&>().reserve(lines.size());
  for (auto& line : lines) {
    Json l = object_with_room(3);
    put(l, "line_index", line.line_index);
    put(l, "style", std::move(line.style));
    Json items = Json::array();
    items.get_ref<Json::array_t&>().reserve(line.items.size());
    for (auto& item : line.items) {
      Json it = object_with_room(9);
      put(it, "item_index", item.item_index);
      if (answer) {
        put(it, "value", std::move(item.value));
        put(it, "item_type", std::move(item.item_type));
        put(it, "number", std::move(item.number));
      }
      put(it, "font_name", std::move(item.font_name));
      put(it, "height", std::move(item.height));
      put(it, "narrowing", std::move(item.narrowing));
      put(it, "color", std::move(item.color));
      put(it, "bit_vector", std::move(item.bit_vector));
      items.push_back(std::move(it));
    }
    put(l, "items", std::move(items));
    line_records.push_back(std::move(l));
  }
  put(out, "available", true);
  put(out, "alignment", std::move(alignment));
  put(out, "lines", std::move(line_records));
  if (!missing.empty()) {
    Json gaps = Json::array();
    for (const auto& gap : missing) {
      Json g = object_with_room(4);
      put(g, "line_index", gap.line_index);
      put(g, "item_index", nullable(gap.item_index));
      put(g, "type", "RuntimeError");
      put(g, "message", "ksGetArrayItem returned 0");
      gaps.push_back(std::move(g));
    }
    put(out, "missing", std::move(gaps));
  }
  return out;
}

Api5Formatting TextRecordReader::api5_text_formatting(const Json& reference,
                                                      const std::vector<std::int64_t>* api7_items) const {
  Api5Formatting out;
  // The extraction takes only the fonts of the items.
  const bool answer = reads_answer_members();
  out.answer = answer;
  if (!reference.is_number_integer() || reference.get<std::int64_t>() == 0) {
    out.reason = "missing_reference";
    return out;
  }
  auto ref = ::com::Variant::i4(static_cast<std::int32_t>(reference.get<std::int64_t>()));
  try {
    auto document = api5_document();
    // ksGetObjParam replaces all that the structure held: no Init before it.
    auto params = api5_struct(28);
    if (!truthy(document.call("ksGetObjParam", {ref, ::com::Variant(params), -1})))
      throw RuntimeError("ksGetObjParam(textParam) returned false");
    auto line_array = object_of(params.call("GetTextLineArr"));
    // API5 gives one line per API7 line and one item per API7 item at the same
    // positions, and 0 for a position outside its array.
    std::int64_t line_count = 0;
    if (line_array)
      line_count = api7_items ? static_cast<std::int64_t>(api7_items->size())
                              : variant_value(line_array.call("ksGetArrayCount")).to_i8();
    for (std::int64_t i = 0; i < line_count; ++i) {
      if (api7_items && (*api7_items)[static_cast<std::size_t>(i)] <= 0) continue;
      auto line = api5_struct(29);
      // A line or item that API5 does not give leaves its fonts unknown: an
      // error of the text, while the others keep their own indices.
      if (!truthy(line_array.call("ksGetArrayItem", {::com::Variant::i4(static_cast<std::int32_t>(i)), line}))) {
        out.missing.push_back({i, std::nullopt});
        continue;
      }
      Api5Formatting::Line l;
      l.line_index = i;
      if (answer) l.style = to_int_json(corvane::com::read_member(line, "style"));
      auto item_array = object_of(line.call("GetTextItemArr"));
      std::int64_t item_count = 0;
      if (item_array)
        item_count = api7_items ? (*api7_items)[static_cast<std::size_t>(i)]
                                : variant_value(item_array.call("ksGetArrayCount")).to_i8();
      if (item_count > 0) l.items.reserve(static_cast<std::size_t>(item_count));
      for (std::int64_t j = 0; j < item_count; ++j) {
        auto item = api5_struct(31);
        if (!truthy(item_array.call("ksGetArrayItem", {::com::Variant::i4(static_cast<std::int32_t>(j)), item}))) {
          out.missing.push_back({i, j});
          continue;
        }
        auto font = object_of(item.call("GetItemFont"));
        if (!font)
          throw RuntimeError("GetItemFont of line " + std::to_string(i) + " item " + std::to_string(j) +
                             " returned null");
        Api5Formatting::Item it;
        it.item_index = j;
        if (answer) {
          auto s = variant_value(corvane::com::read_member(item, "s"));
          it.value = s.is_nothing() ? std::string() : s.to_string();
          it.item_type = to_int_json(corvane::com::read_member(item, "type"));
          it.number = to_int_json(corvane::com::read_member(item, "iSNumb"));
        }
        // Every font member is read or the formatting fails: a null font field is a member the font lacks.
        const auto name = variant_value(corvane::com::read_member(font, "fontName"));
        it.font_name = name.is_nothing() ? std::string() : name.to_string();
        it.height = to_float_json(corvane::com::read_member(font, "height"));
        it.narrowing = to_float_json(corvane::com::read_member(font, "ksu"));
        it.color = to_int_json(corvane::com::read_member(font, "color"));
        it.bit_vector = to_int_json(corvane::com::read_member(font, "bitVector"));
        l.items.push_back(std::move(it));
      }
      out.lines.push_back(std::move(l));
    }
    if (answer) out.alignment = to_int_json(document.call("ksGetTextAlign", {ref}));
    out.available = true;
    return out;
  } catch (const std::exception& error) {
    Api5Formatting failed;
    failed.answer = answer;
    failed.error = error_payload(error);
    return failed;
  }
}

Json TextRecordReader::text_payload(const ::com::Dispatch& raw_text, const TextReadOptions& options) const {
  if (!raw_text) return empty_text_payload();
  try {
    auto text = options.typed ? raw_text : cast_or_keep(raw_text, "IText");
    auto source_lines = normalize_variant(text.get("TextLines"));
    bool truncated = false;
    std::size_t readable = source_lines.size();
    if (options.max_lines && static_cast<std::size_t>(*options.max_lines) < readable) {
      readable = static_cast<std::size_t>(*options.max_lines);
      truncated = true;
    }
    Json lines = Json::array();
    std::int64_t consumed = 0;
    for (std::size_t i = 0; i < readable; ++i) {
      std::optional<std::int64_t> budget;
      if (options.max_chars) {
        budget = std::max<std::int64_t>(*options.max_chars - consumed, 0);
        if (*budget == 0) {
          truncated = true;
          break;
        }
      }
      Json locator = options.locator_prefix ? Json(*options.locator_prefix + "/line/" + std::to_string(i)) : Json();
      // IText.TextLines answers ITextLine handles: no cast.
      auto record =
          line_record(object_of(source_lines[i]), options.owner_view, static_cast<std::int64_t>(i), locator, budget);
      // Read by their place: a line record has some 34 members.
      const Json* chars = find_member(record, "source_char_count");
      if (chars && chars->is_number_integer()) consumed += chars->get<std::int64_t>();
      const Json* cut_line = find_member(record, "truncated");
      if (cut_line && *cut_line == Json(true)) truncated = true;
      lines.push_back(std::move(record));
    }
    // API5 fonts, paired by the API5 indices of lines and items.
    // The extraction keeps no mirror of its own: only the fonts that go into the items are read.
    std::vector<std::int64_t> api7_items;
    if (!reads_answer_members()) {
      for (const auto& line : lines) {
        const Json* items = find_last_member(line, "items");
        api7_items.push_back(items ? static_cast<std::int64_t>(items->size()) : -1);
      }
    }
    auto api5 = api5_text_formatting(options.api5_reference, reads_answer_members() ? nullptr : &api7_items);
    if (api5.available) {
      // Only the answer keeps the API5 record: the extraction moves its fonts out.
      const bool keep_api5 = reads_answer_members();
      auto take = [keep_api5](Json& font) { return keep_api5 ? Json(font) : std::move(font); };
      for (auto& api5_line : api5.lines) {
        auto li = static_cast<std::size_t>(api5_line.line_index);
        if (li >= lines.size()) continue;
        Json* items = find_last_member(lines[li], "items");
        if (!items) continue;
        for (auto& api5_item : api5_line.items) {
          auto ii = static_cast<std::size_t>(api5_item.item_index);
          if (ii >= items->size()) continue;
          // The item never holds its fonts before: they are appended without a search of its members.
          auto& item = (*items)[ii];
          put(item, "font_name", keep_api5 ? api5_item.font_name : std::move(api5_item.font_name));
          put(item, "height", take(api5_item.height));
          put(item, "narrowing", take(api5_item.narrowing));
          put(item, "color", take(api5_item.color));
          put(item, "bit_vector", take(api5_item.bit_vector));
        }
      }
    }
    std::vector<const Json*> links;
    for (const auto& line : lines) {
      const Json* items = find_last_member(line, "items");
      if (!items) continue;
      for (const auto& item : *items) {
        const Json* hypertext = find_last_member(item, "hypertext");
        if (hypertext && hypertext->is_object()) links.push_back(hypertext);
      }
    }
    // A failed read of the view's Reference is on the links' own records (their field errors).
    auto owner = view_reference(options.owner_view);
    bool view_generated = !links.empty() && owner.has_value();
    for (const Json* link : links) {
      const Json type = link->value("hypertext_type", Json());
      const Json ref = link->value("link_reference", Json());
      if (!type.is_number_integer() || !is_view_hypertext_type(type.get<std::int64_t>()) || !ref.is_number_integer() ||
          !owner || ref.get<std::int64_t>() != *owner)
        view_generated = false;
    }
    std::string full = str_of(text);
    std::string value = cut(full, options.max_chars);
    Json text_errors = Json::object();
    const Json style = reads_answer_members() ? member_value(text, "Style", to_int_json, text_errors) : Json();
    const Json line_count = reads_answer_members() ? member_value(text, "Count", to_int_json, text_errors) : Json();
    const auto full_count = cp(full), value_count = cp(value);
    if (options.max_chars && full_count > static_cast<std::size_t>(*options.max_chars)) truncated = true;
    bool linked = !links.empty();
    // Lines that could not be read at all, and the members of lines, items
    // and fonts that failed to read: the text arrived, one of its values did not.
    Json line_errors = Json::array(), field_errors = Json::array();
    auto record_error = [](Json& list, const Json& line_index, const Json& error, const std::string& where) {
      Json e = Json::object();
      e["line_index"] = line_index;
      e["type"] = error.value("type", Json());
      e["message"] = where + error.value("message", std::string());
      list.push_back(std::move(e));
    };
    auto line_error = [&](const Json& line_index, const Json& error, const std::string& where) {
      record_error(field_errors, line_index, error, where);
    };
    static const Json none = Json::object();
    // Named: the range of a loop over a temporary's items() would outlive the temporary.
    // The members a record ends with are looked up from its end.
    auto errors_of = [](const Json& record) -> const Json& {
      const Json* found = find_last_member(record, "field_errors");
      return found ? *found : none;
    };
    for (const auto& line : lines) {
      const Json& line_index = line.at("line_index");
      if (const Json* error = find_last_member(line, "error")) record_error(line_errors, line_index, *error, "");
      // A member of the line or of an item that failed to read is a value of the text that was lost.
      for (const auto& [member, error] : errors_of(line).items()) line_error(line_index, error, member + ": ");
      const Json* items = find_last_member(line, "items");
      if (!items) continue;
      for (const auto& item : *items)
        for (const auto& [member, error] : errors_of(item).items())
          line_error(line_index, error, "item " + item.at("item_index").dump() + " " + member + ": ");
    }
    if (!api5.error.is_null()) line_error(nullptr, api5.error, "API5 fonts: ");
    static const Json GAP_ERROR = {{"type", "RuntimeError"}, {"message", "ksGetArrayItem returned 0"}};
    for (const auto& gap : api5.missing)
      line_error(
          gap.line_index, GAP_ERROR,
          gap.item_index ? "API5 fonts of item " + std::to_string(*gap.item_index) + ": " : "API5 fonts of the line: ");
    for (const auto& [member, error] : text_errors.items()) line_error(nullptr, error, member + ": ");
    // Its 16 members, the API5 record that only the answer keeps, field_errors
    // when a value failed, and the nested text that a table cell adds.
    Json out = object_with_room(16 + (reads_answer_members() ? 1 : 0) + (field_errors.empty() ? 0 : 1) + 1);
    put(out, "available", true);
    put(out, "value", value);
    put(out, "plain_value", linked ? std::string() : std::move(value));
    put(out, "contains_hypertext", linked);
    put(out, "text_kind", view_generated ? "view_generated_hypertext" : (linked ? "linked_text" : "plain_text"));
    put(out, "editable", !linked);
    put(out, "style", style);
    put(out, "line_count", line_count);
    put(out, "source_line_count", source_lines.size());
    put(out, "returned_line_count", lines.size());
    put(out, "source_char_count", full_count);
    put(out, "returned_char_count", value_count);
    put(out, "lines", std::move(lines));
    // The extraction takes the fonts from the items, where they were put above.
    if (reads_answer_members()) put(out, "api5_formatting", std::move(api5).to_json());
    put(out, "line_errors", std::move(line_errors));
    put(out, "truncated", truncated);
    put(out, "error", nullptr);
    // Named only when a value failed to read: a complete record keeps its shape.
    if (!field_errors.empty()) out["field_errors"] = std::move(field_errors);
    return out;
  } catch (const std::exception& error) {
    return error_text_payload(error);
  }
}

Json TextRecordReader::table_cell_text_payload(const ::com::Dispatch& raw_text, const Json& api5_reference) const {
  TextReadOptions options;
  options.api5_reference = api5_reference;
  options.typed = true;  // ITableCell.Text answers an IText
  Json record = text_payload(raw_text, options);
  // Members are read in place: a cell's record is read for every cell of every table. A text
  // record's error members are among its last; a line's type is among its first.
  static const Json none = nullptr;
  auto member = [](const Json& of, const char* key) -> const Json& {
    const Json* found = find_last_member(of, key);
    return found ? *found : none;
  };
  auto line_member = [](const Json& of, const char* key) -> const Json& {
    const Json* found = find_member(of, key);
    return found ? *found : none;
  };
  auto listed = [&](const Json& of, const char* key) {
    const Json& value = member(of, key);
    return value.is_array() && !value.empty();
  };
  if (!member(record, "error").is_null()) {
    throw RuntimeError("Не удалось прочитать текст ячейки: " + error_text(record["error"]));
  }
  if (listed(record, "line_errors")) {
    std::string details;
    for (const auto& e : record["line_errors"])
      details += (details.empty() ? "" : "; ") + ("line " + e.at("line_index").dump() + " " + error_text(e));
    throw RuntimeError("Не удалось прочитать текст ячейки: " + details);
  }
  const auto& lines = record["lines"];
  std::size_t vertical = 0;
  for (const auto& line : lines) vertical += line_member(line, "text_line_type") == Json(2) ? 1 : 0;
  if (vertical == 0) return record;
  if (lines.size() != 1) throw RuntimeError("Неподдержанная структура вложенного текста ячейки.");
  auto line = cast_api7(object_of(raw_text.call("TextLine", {0})), "ITextLine");
  auto data = object_of(line.get("TextLineData"));
  if (!data) throw RuntimeError("Вертикальная ячейка не вернула TextLineData.");
  Json nested = text_payload(cast_api7(data, "IText"));
  bool complete = nested.value("available", false) && member(nested, "error").is_null() &&
                  !listed(nested, "line_errors") && !nested.value("truncated", false);
  const Json& nested_lines = member(nested, "lines");
  if (nested_lines.is_array())
    for (const auto& l : nested_lines) complete = complete && line_member(l, "text_line_type") == Json(1);
  if (!complete) throw RuntimeError("Не удалось полностью прочитать вложенный IText ячейки.");
  record["nested_text"] = std::move(nested);
  return record;
}

}  // namespace corvane::services::drawing
