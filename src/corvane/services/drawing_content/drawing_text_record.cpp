/*
 * Reads a KOMPAS text into plain records and turns these into JSON. text_read leads: it calls
 * line_read for the lines, which calls item_read and, for hypertext items, hypertext_payload; then
 * it fetches the API5 fonts, pairs them with the items by index and gathers the errors. What
 * reads_answer_members() returns decides between the full answer and a leaner extraction that
 * skips some members and the API5 mirror. API5 handles and facts about views are shared through
 * reads_, so repeated reads cost no further calls. A failed member becomes null with an error
 * entry, a failed line or text becomes an error record, while table_cell_text_read throws. The
 * to_json methods of the records move their contents out, so a record is serialized once and last.
 */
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

// One number can carry several names because its meaning depends on where it is used. This table
// lists the possibilities for align_names, while text_align_names gives the single combined name
// for align_name.
const ListTable& align_candidates() {
  static const ListTable t{
      {-1, {"default"}}, {0, {"left"}}, {1, {"center"}}, {2, {"right"}}, {3, {"all_width", "decimal"}}};
  return t;
}
const ListTable& size_factor_names() {
  static const ListTable t{{0, {"default"}}, {1, {"normal"}}, {2, {"middle", "big"}}, {3, {"small"}}};
  return t;
}
// The number alone doesn't settle the meaning: 1 may be a view's scale, an object's text or a
// variable's name. hypertext_payload answers the whole list and narrows it to one name only where
// the linked object decides.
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
// Used once a link is known to point at its own view. Its keys are the same nine numbers that
// is_view_hypertext_type accepts; a number added only there would be named "unrecognized".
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
  // A null from a failed read is no integer and ends as "unrecognized" too, so the raw value
  // beside the name tells whether a number arrived at all.
  if (value.is_number_integer()) {
    auto it = names.find(value.get<std::int64_t>());
    if (it != names.end()) return it->second;
  }
  return "unrecognized";
}
Json names_of(const Json& value, const ListTable& names) {
  // The result is an array in either case, so hypertext_payload can join its entries without a
  // check for null.
  if (value.is_number_integer()) {
    auto it = names.find(value.get<std::int64_t>());
    if (it != names.end()) return it->second;
  }
  return Json::array({"unrecognized"});
}

// Lengths and limits are counted in code points, the unit that take_code_points cuts by. Byte
// lengths would count a Cyrillic letter twice and report cuts that never happened.
std::size_t cp(const std::string& s) { return text::code_points(s); }
// Without a budget the text passes whole. A negative budget is raised to 0 before the cast to an
// unsigned type, where it would turn into a huge limit.
std::string cut(const std::string& s, std::optional<std::int64_t> budget) {
  if (!budget) return s;
  return text::take_code_points(s, static_cast<std::size_t>(std::max<std::int64_t>(*budget, 0)));
}

// An empty variant becomes an empty string, but a failed read of Str is left to throw. An item
// whose text can't be read thus makes its line unavailable in line_read, it doesn't pass for a
// blank item.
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

// Common form of a text that was not read, with empty values and not editable. error_text_payload
// adds the error to it; the empty text has none, and text_error relies on that difference.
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

// table_cell_text_read depends on two of these numbers: 2 sends it into the nested text of the
// cell, and 1 is what it demands of each nested line.
const NameTable& text_line_type_names() {
  static const NameTable t{{0, "error"},    {1, "text"},   {2, "vertical_text"},
                           {3, "fragment"}, {4, "raster"}, {5, "table"}};
  return t;
}
// text_item_category sorts the same numbers into groups by its own ranges, so a type added here
// also needs a place there or its category is "unknown".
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
// Serves text lines and tabulators alike. For 3 it joins both readings in one name, since the
// number alone doesn't tell them apart.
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
  // 16 closes a sum but lies outside the run 7 to 9, hence the separate test: 16 gives
  // "sum_or_index", whereas 10 falls through to "unknown".
  if ((t >= 7 && t <= 9) || t == 16) return "sum_or_index";
  if (t >= 17 && t <= 21) return "special_symbol";
  if (t == 22) return "tab";
  if (t == 23 || t == 8215) return "font_symbol";
  if (t == 24) return "separator";
  if (t == 25 || t == 8192) return "hypertext";
  return "unknown";
}

// Tells whether a type can refer to a view at all. That isn't enough to call a link a view link:
// its reference must also equal that of the owner view.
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
  // text_read leaves plain_value empty for a text with hypertext and keeps the characters in
  // value. The emptiness test therefore lets linked texts fall through to value, where they would
  // otherwise come back blank.
  if (plain != record.end() && plain->is_string() && !plain->get_ref<const std::string&>().empty())
    return plain->get_ref<const std::string&>();
  auto value = record.find("value");
  return value != record.end() && value->is_string() ? value->get_ref<const std::string&>() : std::string();
}

OperationReads::View& OperationReads::view(const ::com::Dispatch& handle) {
  // Facts are filed by the identity of the handle, so two handles with the same identity share one
  // entry. The handle itself is stored when the entry is first made.
  auto [found, added] = views.try_emplace(handle.identity());
  if (added) found->second.view = handle;
  return found->second;
}

::com::Dispatch TextRecordReader::api5_document() const {
  // A null document throws before it is stored, so a failure isn't remembered and the next call
  // asks again.
  if (reads_->api5_document) return reads_->api5_document;
  auto document = object_of(read_dual(kompas_, "ActiveDocument2D"));
  if (!document) throw RuntimeError("API5 ActiveDocument2D returned null");
  reads_->api5_document = document;
  return document;
}

::com::Dispatch TextRecordReader::api5_struct(int kind) const {
  // One structure per kind is reused for the whole operation. Filling it again replaces what the
  // previous caller read from it, so values must be taken out before the next fill. A null answer
  // is requested anew on the next call.
  auto& known = reads_->api5_structs[kind];
  if (!known) known = object_of(kompas_.call("GetParamStruct", {kind}));
  return known;
}

std::optional<std::int64_t> TextRecordReader::view_reference(const ::com::Dispatch& view,
                                                             std::exception_ptr* error) const {
  if (!view) return std::nullopt;
  auto& facts = reads_->view(view);
  // The unset optional means "not read yet", while a stored null means "read without a result". A
  // failed read is thus not repeated for each link of the same view.
  if (!facts.reference) {
    try {
      facts.reference = to_int_json(corvane::com::read_member(view, "Reference"));
    } catch (const std::exception&) {
      facts.reference = Json();
      facts.reference_error = std::current_exception();
    }
  }
  // Hands the stored failure to each caller that asks, also when the read happened earlier, and
  // resets the caller's pointer to null when there was none. For a null view the function has
  // already returned and leaves the pointer untouched.
  if (error) *error = facts.reference_error;
  if (!facts.reference->is_number_integer()) return std::nullopt;
  return facts.reference->get<std::int64_t>();
}

const ViewBase& TextRecordReader::view_base(const ::com::Dispatch& view) const {
  auto& facts = reads_->view(view);
  if (!facts.base) {
    // Filled as a local and stored when complete, so an exception on the way can't leave a
    // half-filled base in the shared facts. The reference returned points into that shared entry.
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
  // Without this interface nothing of the link can be read, so a full record with the usual 13
  // keys is returned at once: unresolved, broken, and with the failure both in field_errors and in
  // error.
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
  // Takes the name of the COM member and the name to report separately, because they may differ:
  // the member is spelled "Precission" while its error entry says "precision".
  auto read = [&](const std::string& member, const std::string& field, auto convert) -> Json {
    try {
      return convert(param.get(member));
    } catch (const std::exception& error) {
      field_errors.push_back(named_error_payload("field", field, error));
      return nullptr;
    }
  };
  // These three converters pass an empty variant on as null without an error entry. An exception
  // from the conversion itself is caught by `read` and recorded.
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
  // Separates a LinkObject that failed to read from one that is null. Both make the link broken,
  // but only the failure leaves an error entry.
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
    // The link record is built even when Reference or Type failed, with null in their place, so it
    // still shows that a linked object exists.
    link = Json::object();
    link["reference"] = link_reference;
    link["type"] = link_type;
    // A null reference doesn't count as resolved. The get<std::int64_t>() in the view test below
    // relies on this, since it would throw on null.
    reference_resolved = !reference_failed && !link_reference.is_null();
  }
  // Whether the link names its own view is unknown when the view's Reference failed to read.
  std::exception_ptr owner_error;
  auto owner = view_reference(owner_view, &owner_error);
  if (owner_error) {
    // An exception_ptr can't be inspected directly, so it is thrown again to reach the message.
    // view_reference stores only what it caught as std::exception, so this handler covers it.
    try {
      std::rethrow_exception(owner_error);
    } catch (const std::exception& error) {
      field_errors.push_back(named_error_payload("field", "owner_view.Reference", error));
    }
  }
  bool typed = type.is_number_integer();
  // The 0 for an untyped link is only a filler; the tests of the kind check `typed` first, so it
  // never passes for the real type 0.
  std::int64_t t = typed ? type.get<std::int64_t>() : 0;
  std::string kind;
  // The order decides. With an owner view 57, a link of type 1 to reference 57 is "view"; the same
  // type with reference 90 is "kompas_api_object". Types 129 and 130 are "specification" even
  // without a resolved reference, so broken_link can be true beside that kind.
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
    // Where the kind doesn't single out a meaning, the possible names are joined: type 1 on a
    // foreign object yields "view_scale | object_text_1 | variable_name". An unknown type yields
    // "unrecognized".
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
  // Broken means that no usable reference was reached: the read failed, the object was null, or
  // its Reference failed or was empty. It is independent of whether the type was recognized.
  out["broken_link"] = !linked_read || !linked || !reference_resolved;
  out["link"] = link;
  out["field_errors"] = field_errors;
  out["error"] = nullptr;
  return out;
}

std::pair<Json, Json> TextRecordReader::tabulators_payload(const ::com::Variant& tabulators) const {
  // Answers the records and an error, of which one is the outcome: a failure at any stop drops the
  // stops read before it and returns an empty array with the error.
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
        // `failed` starts empty for each tabulator and the first entry throws, so the entry
        // fetched here belongs to the member just read.
        if (!failed.empty())
          throw RuntimeError("ITabulator." + std::string(member) + ": " + error_text(failed[member]));
        return value;
      };
      Json position = read("Position");
      record["position_raw"] = position;
      // The raw position is in hundredths of a millimetre: 1250 becomes 12.5. An empty position
      // stays null in both fields.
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

Json TextItemRead::compatibility_status() const {
  // item_read sets the flag for the types 24 and 25; other types report "documented".
  return compatibility(undocumented_type ? "parsed_enum_missing_but_documented_member" : "documented");
}

Json TextItemRead::to_json() && {
  // The 14 fixed members, the optional ones, and 5 places for the fonts. The count has to be kept
  // in step with the puts below.
  Json out = object_with_room(14 + (size_factor_names ? 1 : 0) + (field_errors.empty() ? 0 : 1) + 5);
  put(out, "item_index", item_index);
  put(out, "value", std::move(value));
  put(out, "source_char_count", source_char_count);
  put(out, "returned_char_count", returned_char_count);
  put(out, "truncated", truncated);
  put(out, "item_type", std::move(item_type));
  put(out, "item_type_name", std::move(item_type_name));
  put(out, "item_category", std::move(item_category));
  put(out, "number", std::move(number));
  put(out, "new_line", std::move(new_line));
  put(out, "size_factor", std::move(size_factor));
  if (size_factor_names) put(out, "size_factor_names", std::move(*size_factor_names));
  put(out, "symbol_font_name", std::move(symbol_font_name));
  put(out, "hypertext", std::move(hypertext));
  put(out, "compatibility_status", compatibility_status());
  // Only a member that failed to read is named: a complete item keeps its shape.
  if (!field_errors.empty()) put(out, "field_errors", std::move(field_errors));
  // An item that give_fonts didn't reach lacks the five font keys altogether, so missing fonts
  // aren't mistaken for fonts with null values.
  if (has_fonts) {
    put(out, "font_name", std::move(font_name));
    put(out, "height", std::move(height));
    put(out, "narrowing", std::move(narrowing));
    put(out, "color", std::move(color));
    put(out, "bit_vector", std::move(bit_vector));
  }
  return out;
}

Json TextLineRead::compatibility_status() { return compatibility("documented"); }

Json TextLineRead::to_json() && {
  // A line without a handle and a line whose read threw share this short form. The error is
  // present only for the second, which lets a reader tell them apart.
  if (!available) {
    Json out = object_with_room(7 + (error ? 1 : 0));
    put(out, "available", false);
    put(out, "line_index", line_index);
    put(out, "locator", std::move(locator));
    put(out, "value", "");
    put(out, "items", Json::array());
    put(out, "source_char_count", 0);
    put(out, "truncated", false);
    if (error) put(out, "error", std::move(*error));
    return out;
  }
  // Has to be built before the main record: it copies step, indentation and the edges, which the
  // puts further down move out of the line.
  Json paragraph_record;
  if (paragraph) {
    paragraph_record = object_with_room(6);
    put(paragraph_record, "step", step);
    put(paragraph_record, "indented_line", indentation);
    put(paragraph_record, "step_before", step_before_paragraph);
    put(paragraph_record, "step_after", step_after_paragraph);
    put(paragraph_record, "left_edge", left_edge);
    put(paragraph_record, "right_edge", right_edge);
  }
  // Its 32 members, the paragraph that only the answer shows, and field_errors when a read fails.
  Json out = object_with_room(32 + (paragraph ? 1 : 0) + 1);
  put(out, "available", true);
  put(out, "line_index", line_index);
  put(out, "locator", std::move(locator));
  put(out, "value", std::move(value));
  put(out, "source_char_count", source_char_count);
  put(out, "returned_char_count", returned_char_count);
  put(out, "truncated", truncated);
  put(out, "style", std::move(style));
  put(out, "text_line_type", std::move(text_line_type));
  put(out, "text_line_type_name", std::move(text_line_type_name));
  put(out, "item_count", std::move(item_count));
  put(out, "returned_item_count", items.size());
  put(out, "numbering", std::move(numbering));
  put(out, "numbering_name", std::move(numbering_name));
  put(out, "align", std::move(align));
  put(out, "align_name", std::move(align_name));
  put(out, "align_names", std::move(align_names));
  put(out, "level", std::move(level));
  put(out, "step", std::move(step));
  put(out, "step_before_paragraph", std::move(step_before_paragraph));
  put(out, "step_after_paragraph", std::move(step_after_paragraph));
  put(out, "left_edge", std::move(left_edge));
  put(out, "right_edge", std::move(right_edge));
  put(out, "indentation", std::move(indentation));
  put(out, "tabulators", std::move(tabulators));
  put(out, "tabulators_error", std::move(tabulators_error));
  put(out, "new_page", std::move(new_page));
  put(out, "new_section", std::move(new_section));
  put(out, "block_index", std::move(block_index));
  put(out, "section_block_index", std::move(section_block_index));
  if (paragraph) put(out, "paragraph", std::move(paragraph_record));
  put(out, "compatibility_status", compatibility_status());
  Json records = Json::array();
  records.get_ref<Json::array_t&>().reserve(items.size());
  // Moves each item's contents out in turn. The vector keeps its size, so only the texts inside
  // are gone afterwards.
  for (auto& item : items) records.push_back(std::move(item).to_json());
  put(out, "items", std::move(records));
  // Only a member that failed to read is named: a complete line keeps its shape.
  if (!field_errors.empty()) put(out, "field_errors", std::move(field_errors));
  return out;
}

TextItemRead TextRecordReader::item_read(const ::com::Dispatch& item, const ::com::Dispatch& owner_view,
                                         std::int64_t item_index, std::optional<std::int64_t> max_chars) const {
  TextItemRead out;
  Json& errors = out.field_errors;
  out.item_index = item_index;
  out.item_type = member_value(item, "ItemType", to_int_json, errors);
  // Read outside the error list on purpose of the flow: an exception here leaves item_read and is
  // caught by line_read, which gives up the whole line.
  std::string source = str_of(item);
  out.value = cut(source, max_chars);
  out.source_char_count = cp(source);
  out.returned_char_count = cp(out.value);
  // Compares code points with the limit clamped to 0, as `cut` does. With "Ø25 H7" and a limit of
  // 3 the value is "Ø25", the source count 6, the returned count 3, and the item is truncated.
  out.truncated =
      max_chars.has_value() && out.source_char_count > static_cast<std::size_t>(std::max<std::int64_t>(*max_chars, 0));
  out.number = member_value(item, "Number", to_int_json, errors);
  out.new_line = member_value(item, "NewLine", to_bool_json, errors);
  out.size_factor = member_value(item, "SizeFactor", to_int_json, errors);
  out.symbol_font_name = member_text(item, "SymbolFontName", errors);
  const Json& item_type = out.item_type;
  bool hypertext = item_type.is_number_integer() && item_type.get<std::int64_t>() == HYPERTEXT_ITEM_TYPE;
  // Only hypertext items get an object here, others get null. text_read finds the links of a text
  // by exactly this difference.
  out.hypertext = hypertext ? hypertext_payload(item, owner_view) : Json();
  out.item_type_name = name_of(item_type, text_item_type_names());
  out.item_category = text_item_category(item_type);
  if (reads_answer_members()) out.size_factor_names = names_of(out.size_factor, size_factor_names());
  // Marks the two types that compatibility_status reports as missing from the parsed enumeration
  // though documented.
  out.undocumented_type = item_type.is_number_integer() && (item_type == 24 || item_type == 25);
  return out;
}

Json TextRecordReader::text_item_payload(const ::com::Dispatch& item, const ::com::Dispatch& owner_view,
                                         std::int64_t item_index, std::optional<std::int64_t> max_chars) const {
  return item_read(item, owner_view, item_index, max_chars).to_json();
}

Json TextRecordReader::text_line_payload(const ::com::Dispatch& raw_line, const ::com::Dispatch& owner_view,
                                         std::int64_t line_index, const Json& locator,
                                         std::optional<std::int64_t> max_chars) const {
  // A null handle skips the cast and goes on to line_read, which answers it with the unavailable
  // form and no error.
  return line_read(raw_line ? cast_or_keep(raw_line, "ITextLine") : raw_line, owner_view, line_index, locator,
                   max_chars)
      .to_json();
}

TextLineRead TextRecordReader::line_read(const ::com::Dispatch& line, const ::com::Dispatch& owner_view,
                                         std::int64_t line_index, const Json& locator,
                                         std::optional<std::int64_t> max_chars) const {
  // The state of a line that gave nothing: its index and locator, so that it can still be placed
  // in the text. `available` is set only on the path that reads.
  auto minimal = [&]() {
    TextLineRead out;
    out.line_index = line_index;
    out.locator = locator;
    return out;
  };
  if (!line) return minimal();
  try {
    TextLineRead out;
    out.available = true;
    out.line_index = line_index;
    out.locator = locator;
    std::string source = str_of(line);
    out.value = cut(source, max_chars);
    auto raw_items = normalize_variant(line.get("TextItems"));
    bool item_truncated = false;
    // One budget runs through the items of the line, apart from the cut of the line's own text
    // above. Each item receives what its predecessors left.
    std::optional<std::int64_t> budget = max_chars;
    for (std::size_t i = 0; i < raw_items.size(); ++i) {
      if (budget && *budget <= 0) break;
      auto item = item_read(object_of(raw_items[i]), owner_view, static_cast<std::int64_t>(i), budget);
      item_truncated = item_truncated || item.truncated;
      // An empty item costs 1, so a long run of empty items also ends the loop. From a budget of
      // 10, items of 6 and 0 characters leave 3; a third of 5 characters is cut to 3 and the rest
      // are not read.
      if (budget) *budget -= std::max<std::int64_t>(static_cast<std::int64_t>(item.returned_char_count), 1);
      out.items.push_back(std::move(item));
    }
    out.source_char_count = cp(source);
    out.returned_char_count = cp(out.value);
    Json& errors = out.field_errors;
    // A member that fails is filed in field_errors under its own name and the line stays
    // available, unlike a failure of Str or TextItems, which ends in the catch below.
    auto read = [&](const char* member, Json (*convert)(const ::com::Variant&)) {
      return member_value(line, member, convert, errors);
    };
    out.style = read("Style", to_int_json);
    out.text_line_type = read("TextLineType", to_int_json);
    out.text_line_type_name = name_of(out.text_line_type, text_line_type_names());
    // The extraction doesn't ask for Count, which saves a COM call per line; the number of items
    // it reads is known from the vector.
    out.item_count = reads_answer_members() ? read("Count", to_int_json) : Json();
    out.numbering = read("Numbering", to_int_json);
    out.numbering_name = name_of(out.numbering, text_numbering_names());
    out.align = read("Align", to_int_json);
    out.align_name = name_of(out.align, text_align_names());
    out.align_names = names_of(out.align, align_candidates());
    out.level = read("Level", to_int_json);
    out.step = read("Step", to_float_json);
    out.step_before_paragraph = read("StepBeforeParagraph", to_float_json);
    out.step_after_paragraph = read("StepAfterParagraph", to_float_json);
    out.left_edge = read("LeftEdge", to_float_json);
    out.right_edge = read("RightEdge", to_float_json);
    out.indentation = read("IndentedLine", to_float_json);
    ::com::Variant tabulators;
    Json tab_records = Json::array(), tab_error = nullptr;
    try {
      tabulators = line.get("Tabulators");
      std::tie(tab_records, tab_error) = tabulators_payload(tabulators);
      // tabulators_payload reports its failures by value and doesn't throw them, so they have to
      // be copied into the error list here.
      if (!tab_error.is_null()) errors["Tabulators"] = tab_error;
    } catch (const std::exception& error) {
      tab_error = error_payload(error);
      // A line on which the Tabulators member doesn't exist has lost no value: the reason is shown
      // in tabulators_error but isn't counted as a failed field.
      if (!corvane::com::member_absent(error)) errors["Tabulators"] = tab_error;
    }
    out.tabulators = std::move(tab_records);
    out.tabulators_error = std::move(tab_error);
    out.new_page = read("NewPage", to_bool_json);
    out.new_section = read("NewSection", to_bool_json);
    out.block_index = read("BlockIndex", to_int_json);
    out.section_block_index = read("SectionBlockIndex", to_int_json);
    out.paragraph = reads_answer_members();
    // Fewer records than raw items means that the loop stopped on an exhausted budget. A record
    // alone can't show this, as the last one may have fitted exactly.
    const bool items_cut = out.items.size() < raw_items.size();
    bool over = max_chars && out.source_char_count > static_cast<std::size_t>(std::max<std::int64_t>(*max_chars, 0));
    // Three separate cuts count: the line's own text was too long, some items were never read, or
    // one item was shortened.
    out.truncated = over || items_cut || item_truncated;
    return out;
  } catch (const std::exception& error) {
    // What had been read so far is dropped. A partly filled line with `available` set would look
    // complete to text_read and its callers.
    auto out = minimal();
    out.error = error_payload(error);
    return out;
  }
}

Json Api5Formatting::to_json() && {
  Json out = object_with_room(6);
  // Three outcomes exclude each other, tested in this order: a reason why nothing was asked, an
  // error that stopped the read, or the lines. The first two still carry an empty `lines`, so a
  // reader may loop over it in each case.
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
      // Text, type and number mirror what API7 already gave, so they are written only for the full
      // answer, which is also the only mode that reads them.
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
  // Present only if some position gave nothing. The type and message repeat those of GAP_ERROR in
  // collect_text_errors, so both reports of one gap should be changed together.
  if (!missing.empty()) {
    Json gaps = Json::array();
    for (const auto& gap : missing) {
      Json g = object_with_room(4);
      put(g, "line_index", gap.line_index);
      // Null here means that the whole line was not given, not a single item of it.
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
  // A text without a usable reference isn't a failure: it is answered with a reason, and since
  // `error` stays null, collect_text_errors adds nothing for it.
  if (!reference.is_number_integer() || reference.get<std::int64_t>() == 0) {
    out.reason = "missing_reference";
    return out;
  }
  auto ref = ::com::Variant::i4(static_cast<std::int32_t>(reference.get<std::int64_t>()));
  try {
    auto document = api5_document();
    // ksGetObjParam replaces all that the structure held: no Init before it.
    auto params = api5_struct(28);
    // The structure of kind 28 receives the text's parameters, and its line array is the way to
    // the fonts. A false answer throws into the catch below and so becomes the error of the
    // formatting.
    if (!truthy(document.call("ksGetObjParam", {ref, ::com::Variant(params), -1})))
      throw RuntimeError("ksGetObjParam(textParam) returned false");
    auto line_array = object_of(params.call("GetTextLineArr"));
    // API5 gives one line per API7 line and one item per API7 item at the same
    // positions, and 0 for a position outside its array.
    std::int64_t line_count = 0;
    // With api7_items the walk follows the lines and items that API7 delivered, so text beyond a
    // limit costs no calls. Without it API5 is asked for its own counts. A null array leaves 0
    // lines, which is still an available result.
    if (line_array)
      line_count = api7_items ? static_cast<std::int64_t>(api7_items->size())
                              : variant_value(line_array.call("ksGetArrayCount")).to_i8();
    for (std::int64_t i = 0; i < line_count; ++i) {
      // A line without items has no fonts to fetch, so its structure isn't filled at all.
      if (api7_items && (*api7_items)[static_cast<std::size_t>(i)] <= 0) continue;
      // The same structure serves each line in turn. The style and the items of a line are
      // therefore taken before the loop fills it with the next one.
      auto line = api5_struct(29);
      // A line or item that API5 does not give leaves its fonts unknown: an
      // error of the text, while the others keep their own indices.
      if (!truthy(line_array.call("ksGetArrayItem", {::com::Variant::i4(static_cast<std::int32_t>(i)), line}))) {
        out.missing.push_back({i, std::nullopt});
        continue;
      }
      Api5Formatting::Line l;
      l.line_index = i;
      // Only the answer shows the line style of API5, so the extraction leaves it null.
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
          // The item keeps its own index j and the loop goes on, so the fonts of later items still
          // land on the right ones. Counting only the delivered items would shift them.
          out.missing.push_back({i, j});
          continue;
        }
        auto font = object_of(item.call("GetItemFont"));
        // Weighs more than a missing position: the item exists but has no font object, so the
        // throw gives up the formatting of the whole text.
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
    // A fresh record, so that neither fonts nor gaps collected before the failure are passed on.
    // `available` stays unset, and text_read then gives no fonts to the items.
    Api5Formatting failed;
    failed.answer = answer;
    failed.error = error_payload(error);
    return failed;
  }
}

Json TextRead::to_json() && {
  // A text that is empty or failed was already laid out in `shape`, which is handed over as it
  // stands with a nested text added if there is one.
  if (!read) {
    if (!nested.empty()) put(shape, "nested_text", std::move(nested.front()).to_json());
    return std::move(shape);
  }
  // Its 16 members, the API5 record that only the answer keeps, field_errors
  // when a value failed, and the nested text that a table cell adds.
  Json out = object_with_room(16 + (api5 ? 1 : 0) + (field_errors.empty() ? 0 : 1) + 1);
  put(out, "available", true);
  put(out, "value", std::move(value));
  put(out, "plain_value", std::move(plain_value));
  put(out, "contains_hypertext", contains_hypertext);
  put(out, "text_kind", std::move(text_kind));
  put(out, "editable", editable);
  put(out, "style", std::move(style));
  put(out, "line_count", std::move(line_count));
  put(out, "source_line_count", source_line_count);
  put(out, "returned_line_count", lines.size());
  put(out, "source_char_count", source_char_count);
  put(out, "returned_char_count", returned_char_count);
  Json records = Json::array();
  records.get_ref<Json::array_t&>().reserve(lines.size());
  for (auto& line : lines) records.push_back(std::move(line).to_json());
  put(out, "lines", std::move(records));
  if (api5) put(out, "api5_formatting", std::move(*api5).to_json());
  put(out, "line_errors", std::move(line_errors));
  put(out, "truncated", truncated);
  put(out, "error", nullptr);
  // Named only when a value failed to read: a complete record keeps its shape.
  if (!field_errors.empty()) put(out, "field_errors", std::move(field_errors));
  if (!nested.empty()) put(out, "nested_text", std::move(nested.front()).to_json());
  return out;
}

Json TextRecordReader::text_payload(const ::com::Dispatch& raw_text, const TextReadOptions& options) const {
  return text_read(raw_text, options).to_json();
}

namespace {

// The API5 fonts go to the items at the API5 indices of their lines and items.
void give_fonts(std::vector<TextLineRead>& lines, Api5Formatting& api5, bool keep_api5) {
  // In the answer the same fonts appear twice, on the items and in the API5 record, so they are
  // copied. Otherwise the API5 record is dropped afterwards and its values can be moved.
  auto take = [keep_api5](Json& font) { return keep_api5 ? Json(font) : std::move(font); };
  for (auto& api5_line : api5.lines) {
    auto li = static_cast<std::size_t>(api5_line.line_index);
    // API5 may report more than was read when a limit stopped the API7 side: with 3 lines read,
    // fonts for line index 4 have no target and are passed over. The item check below does the
    // same within a line.
    if (li >= lines.size()) continue;
    auto& items = lines[li].items;
    for (auto& api5_item : api5_line.items) {
      auto ii = static_cast<std::size_t>(api5_item.item_index);
      if (ii >= items.size()) continue;
      auto& item = items[ii];
      item.has_fonts = true;
      item.font_name = keep_api5 ? api5_item.font_name : std::move(api5_item.font_name);
      item.height = take(api5_item.height);
      item.narrowing = take(api5_item.narrowing);
      item.color = take(api5_item.color);
      item.bit_vector = take(api5_item.bit_vector);
    }
  }
}

// Lines that could not be read at all, and the members of lines, items and
// fonts that failed to read: the text arrived, one of its values did not.
void collect_text_errors(TextRead& out, const Api5Formatting& api5, const Json& text_errors) {
  // Brings a failure into a flat entry whose message starts with the place, as in "item 2 Number:
  // ...". A null line_index marks a failure that belongs to the whole text.
  auto record_error = [](Json& list, const Json& line_index, const Json& error, const std::string& where) {
    Json e = Json::object();
    e["line_index"] = line_index;
    e["type"] = error.value("type", Json());
    e["message"] = where + error.value("message", std::string());
    list.push_back(std::move(e));
  };
  auto line_error = [&](const Json& line_index, const Json& error, const std::string& where) {
    record_error(out.field_errors, line_index, error, where);
  };
  for (const auto& line : out.lines) {
    const Json line_index = line.line_index;
    // Kept apart from field_errors because the consequence differs: table_cell_text_read throws on
    // a line error, but accepts a text in which a single member failed.
    if (line.error) record_error(out.line_errors, line_index, *line.error, "");
    // A member of the line or of an item that failed to read is a value of the text that was lost.
    for (const auto& [member, error] : line.field_errors.items()) line_error(line_index, error, member + ": ");
    for (const auto& item : line.items)
      for (const auto& [member, error] : item.field_errors.items())
        line_error(line_index, error, "item " + std::to_string(item.item_index) + " " + member + ": ");
  }
  // One entry for the text, since the failed formatting has discarded its lines and can't say
  // where it stopped.
  if (!api5.error.is_null()) line_error(nullptr, api5.error, "API5 fonts: ");
  static const Json GAP_ERROR = {{"type", "RuntimeError"}, {"message", "ksGetArrayItem returned 0"}};
  for (const auto& gap : api5.missing)
    line_error(
        gap.line_index, GAP_ERROR,
        gap.item_index ? "API5 fonts of item " + std::to_string(*gap.item_index) + ": " : "API5 fonts of the line: ");
  for (const auto& [member, error] : text_errors.items()) line_error(nullptr, error, member + ": ");
}

}  // namespace

TextRead TextRecordReader::text_read(const ::com::Dispatch& raw_text, const TextReadOptions& options) const {
  TextRead out;
  // No handle means an empty text, not an error. `read` stays false, so to_json answers the shape.
  if (!raw_text) {
    out.shape = empty_text_payload();
    return out;
  }
  try {
    // `typed` is the caller's word that the handle already is an IText, which spares a cast;
    // otherwise the cast is tried.
    auto text = options.typed ? raw_text : cast_or_keep(raw_text, "IText");
    auto source_lines = normalize_variant(text.get("TextLines"));
    bool truncated = false;
    std::size_t readable = source_lines.size();
    if (options.max_lines && static_cast<std::size_t>(*options.max_lines) < readable) {
      readable = static_cast<std::size_t>(*options.max_lines);
      truncated = true;
    }
    auto& lines = out.lines;
    // Counts the source characters of the lines, not the returned ones. With a limit of 10, a line
    // of 7 leaves 3; the next, of 8, is cut to 3 and raises the sum to 15, so the third line gets
    // a budget of 0 and ends the loop.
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
      // Numbers the line within the caller's prefix: "p" gives "p/line/0" for the first. Without a
      // prefix the locator is null.
      Json locator = options.locator_prefix ? Json(*options.locator_prefix + "/line/" + std::to_string(i)) : Json();
      // IText.TextLines answers ITextLine handles: no cast.
      auto line =
          line_read(object_of(source_lines[i]), options.owner_view, static_cast<std::int64_t>(i), locator, budget);
      consumed += static_cast<std::int64_t>(line.source_char_count);
      if (line.truncated) truncated = true;
      lines.push_back(std::move(line));
    }
    // API5 fonts, paired by the API5 indices of lines and items.
    // The extraction keeps no mirror of its own: only the fonts that go into the items are read.
    std::vector<std::int64_t> api7_items;
    if (!reads_answer_members()) {
      api7_items.reserve(lines.size());
      // Built from the items actually read, after the limits have cut them, at the same positions
      // as `lines`. An unavailable line contributes no items and is skipped on the API5 side.
      for (const auto& line : lines) api7_items.push_back(static_cast<std::int64_t>(line.items.size()));
    }
    auto api5 = api5_text_formatting(options.api5_reference, reads_answer_members() ? nullptr : &api7_items);
    // Only the answer keeps the API5 record: the extraction moves its fonts out.
    if (api5.available) give_fonts(lines, api5, reads_answer_members());
    // Holds pointers into the items, so `lines` must not grow or give up its items while the links
    // are examined.
    std::vector<const Json*> links;
    for (const auto& line : lines)
      for (const auto& item : line.items)
        if (item.hypertext.is_object()) links.push_back(&item.hypertext);
    // A failed read of the view's Reference is on the links' own records (their field errors).
    auto owner = view_reference(options.owner_view);
    // Starts from true only if there is a link and the owner's Reference is known; then one link
    // that fails the test is enough to refuse. A text with one link to its own view and one to
    // another object is "linked_text".
    bool view_generated = !links.empty() && owner.has_value();
    for (const Json* link : links) {
      const Json type = link->value("hypertext_type", Json());
      const Json ref = link->value("link_reference", Json());
      if (!type.is_number_integer() || !is_view_hypertext_type(type.get<std::int64_t>()) || !ref.is_number_integer() ||
          !owner || ref.get<std::int64_t>() != *owner)
        view_generated = false;
    }
    // The text as a whole is read from IText itself, not joined from the lines. If this read
    // throws, the lines already read are lost and the text becomes an error record.
    std::string full = str_of(text);
    std::string value = cut(full, options.max_chars);
    Json text_errors = Json::object();
    // Style and Count are asked for only in the full answer; the extraction leaves them null
    // without a COM call.
    out.style = reads_answer_members() ? member_value(text, "Style", to_int_json, text_errors) : Json();
    out.line_count = reads_answer_members() ? member_value(text, "Count", to_int_json, text_errors) : Json();
    out.source_char_count = cp(full);
    out.returned_char_count = cp(value);
    if (options.max_chars && out.source_char_count > static_cast<std::size_t>(*options.max_chars)) truncated = true;
    const bool linked = !links.empty();
    // Needs `api5` and the lines intact, so it stands before the move of `api5` into the record.
    collect_text_errors(out, api5, text_errors);
    out.read = true;
    // Copied before the next statement moves the value away. With links it stays empty, and
    // payload_text_value then takes the characters from value.
    out.plain_value = linked ? std::string() : value;
    out.value = std::move(value);
    out.contains_hypertext = linked;
    out.text_kind = view_generated ? "view_generated_hypertext" : (linked ? "linked_text" : "plain_text");
    // One hypertext item is enough to mark the text as not editable, even if the link is broken or
    // unresolved.
    out.editable = !linked;
    out.source_line_count = source_lines.size();
    if (reads_answer_members()) out.api5 = std::move(api5);
    out.truncated = truncated;
    return out;
  } catch (const std::exception& error) {
    // Starts from a new record because `out` may already hold lines; the failed one has only the
    // error shape and `read` unset.
    TextRead failed;
    failed.shape = error_text_payload(error);
    return failed;
  }
}

Json TextRecordReader::table_cell_text_payload(const ::com::Dispatch& raw_text, const Json& api5_reference) const {
  return table_cell_text_read(raw_text, api5_reference).to_json();
}

namespace {

// The error record of a text that was not read, else null.
const Json& text_error(const TextRead& text) {
  // Static so that a reference to it can be returned. The other result points into the given text,
  // so the caller must keep that text alive while using it.
  static const Json none = nullptr;
  if (text.read) return none;
  const Json* found = find_last_member(text.shape, "error");
  return found ? *found : none;
}

}  // namespace

TextRead TextRecordReader::table_cell_text_read(const ::com::Dispatch& raw_text, const Json& api5_reference) const {
  TextReadOptions options;
  options.api5_reference = api5_reference;
  options.typed = true;  // ITableCell.Text answers an IText
  // No limits are set here. A null text comes back as the empty record: it has neither an error,
  // nor line errors, nor lines, so it passes the checks below and is returned as it is.
  TextRead record = text_read(raw_text, options);
  // From here on a partial result is turned into an exception, because a cell that silently lacks
  // a line would look like a cell with other contents.
  if (const Json& error = text_error(record); !error.is_null())
    throw RuntimeError("Не удалось прочитать текст ячейки: " + error_text(error));
  if (!record.line_errors.empty()) {
    std::string details;
    for (const auto& e : record.line_errors)
      details += (details.empty() ? "" : "; ") + ("line " + e.at("line_index").dump() + " " + error_text(e));
    throw RuntimeError("Не удалось прочитать текст ячейки: " + details);
  }
  // A vertical cell keeps its real text one level deeper. An unread line type is null and doesn't
  // equal 2, so it doesn't count as vertical.
  std::size_t vertical = 0;
  for (const auto& line : record.lines) vertical += line.text_line_type == Json(2) ? 1 : 0;
  if (vertical == 0) return record;
  // A vertical line is handled only when it is the sole line of the cell; a mixture with others
  // has no defined place for the nested text and throws.
  if (record.lines.size() != 1) throw RuntimeError("Неподдержанная структура вложенного текста ячейки.");
  // The records hold values, so the line is fetched once more as an object, by index 0, which the
  // check above made the only one.
  auto line = cast_api7(object_of(raw_text.call("TextLine", {0})), "ITextLine");
  auto data = object_of(line.get("TextLineData"));
  if (!data) throw RuntimeError("Вертикальная ячейка не вернула TextLineData.");
  TextRead nested = text_read(cast_api7(data, "IText"));
  // The nested text has to be whole: read without error or cut, and made of lines of type 1. A
  // nested vertical line is refused too, so the descent ends after one level.
  bool complete = nested.read && text_error(nested).is_null() && nested.line_errors.empty() && !nested.truncated;
  for (const auto& l : nested.lines) complete = complete && l.text_line_type == Json(1);
  if (!complete) throw RuntimeError("Не удалось полностью прочитать вложенный IText ячейки.");
  // At most one nested text is stored, which is why to_json takes just the front of the vector.
  record.nested.push_back(std::move(nested));
  return record;
}

}  // namespace corvane::services::drawing
