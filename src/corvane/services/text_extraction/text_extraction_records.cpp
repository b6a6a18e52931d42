/*
 * Converts the extraction's records to JSON and back, with the checking done on the way in. A
 * reader wraps its JSON in Fields, which looks members up by name, checks their kind and throws
 * ArgumentError with the record and field in the message. Contract records also have their keys
 * checked against the contract's list, while segments and link sources can be filled from drawing
 * records that carry other keys too. Writers put out a null for an empty optional. The larger
 * records have a moving writer, and their copying writer makes a copy and passes it to that one,
 * so a result given up by its owner hands its items, and they their segments, down by move.
 */
#include "corvane/services/text_extraction/text_extraction_records.hpp"

#include <cmath>
#include <span>

#include "corvane/contracts.hpp"
#include "corvane/errors.hpp"
#include "corvane/json_room.hpp"
#include "corvane/quote.hpp"

namespace corvane::services {

namespace {

using Json = nlohmann::ordered_json;

// An empty optional becomes an explicit null, so the key is still written and the readers take it
// back as empty. The value is copied, also when the record itself is being moved from.
template <class T>
Json nullable(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Reads the fields of one strict record: a value is taken when its kind
// converts without loss (an integer for a real, an integral real for an
// integer); anything else is refused naming the record and the field.
class Fields {
 public:
  // The record argument serves only to deduce the type, whose static contract_name and
  // contract_fields are used; its contents are not read, so a record about to be filled can be
  // passed.
  template <class Record>
  Fields(const Json& json, const Record&) : json_(json), name_(Record::contract_name) {
    require_known_keys(json, std::span<const std::string_view>(Record::contract_fields), Record::contract_name);
  }
  // The fields of a record that carries other keys beside them (a drawing
  // record a contract record is read from): only the named fields are read.
  struct AmongOthers {};
  // Skips the key check. The JSON must still be an object, because find() asks for the object
  // storage and nlohmann throws its own type error otherwise.
  template <class Record>
  Fields(const Json& json, const Record&, AmongOthers) : json_(json), name_(Record::contract_name) {}

  // Tests presence only. A null that is present is returned, and it is the kind check of the
  // caller (text, integer, flag) that refuses it.
  const Json& required(const char* key) const {
    if (const Json* value = find(key)) return *value;
    throw ArgumentError(std::string(name_) + ": нет обязательного поля " + quoted(key) + ".");
  }
  const Json& optional(const char* key) const {
    // Static because a reference to it is returned. It makes a missing key and a null look the
    // same to the opt_ readers.
    static const Json none = nullptr;
    const Json* value = find(key);
    return value ? *value : none;
  }

  std::string text(const Json& value, const char* key) const {
    if (!value.is_string()) refuse(key, value);
    return value.get<std::string>();
  }
  std::int64_t integer(const Json& value, const char* key) const {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
      double real = value.get<double>();
      // 3.0 is taken as 3, while 3.5, NaN and infinity are refused. The bound lies just under 2^63
      // (about 9.223e18), so the cast cannot leave the range of int64, where its result would be
      // undefined.
      if (std::isfinite(real) && std::trunc(real) == real && std::fabs(real) < 9.2e18)
        return static_cast<std::int64_t>(real);
    }
    refuse(key, value);
  }
  double real(const Json& value, const char* key) const {
    // Integers count as numbers here, so 5 is read as 5.0; a boolean or a numeric string is
    // refused.
    if (!value.is_number()) refuse(key, value);
    return value.get<double>();
  }
  bool flag(const Json& value, const char* key) const {
    if (!value.is_boolean()) refuse(key, value);
    return value.get<bool>();
  }
  Json map(const Json& value, const char* key) const {
    // Null is let through beside an object and returned as null, not turned into an empty object.
    if (!value.is_null() && !value.is_object()) refuse(key, value);
    return value;
  }

  std::optional<std::string> opt_text(const char* key) const {
    const Json& v = optional(key);
    return v.is_null() ? std::nullopt : std::optional(text(v, key));
  }
  std::optional<std::int64_t> opt_integer(const char* key) const {
    const Json& v = optional(key);
    return v.is_null() ? std::nullopt : std::optional(integer(v, key));
  }
  std::optional<double> opt_real(const char* key) const {
    const Json& v = optional(key);
    return v.is_null() ? std::nullopt : std::optional(real(v, key));
  }
  std::optional<bool> opt_flag(const char* key) const {
    const Json& v = optional(key);
    return v.is_null() ? std::nullopt : std::optional(flag(v, key));
  }
  // A field that must be present, possibly null.
  std::optional<bool> required_opt_flag(const char* key) const {
    // Differs from opt_flag in that a missing key throws; a null gives an empty optional in both.
    const Json& v = required(key);
    return v.is_null() ? std::nullopt : std::optional(flag(v, key));
  }
  template <class T>
  std::vector<T> list(const Json& value, const char* key) const {
    // Null gives an empty list, so a caller for which the list is mandatory has to rule out null
    // before it calls.
    if (value.is_null()) return {};
    if (!value.is_array()) refuse(key, value);
    std::vector<T> out;
    // Each element goes through the from_json of T. For a contract record that means its own key
    // check, and an error names the element's record, not this field.
    for (const auto& element : value) out.push_back(element.template get<T>());
    return out;
  }

 private:
  // A walk by string_view: find() would build a std::string of the key first.
  const Json* find(std::string_view key) const {
    // The walk is linear and the returned pointer leads into the record's own storage, so it holds
    // only while the record is neither changed nor destroyed.
    for (const auto& [name, value] : json_.get_ref<const Json::object_t&>())
      if (name == key) return &value;
    return nullptr;
  }
  // Marked noreturn because integer() ends in this call without returning a value of its own.
  [[noreturn]] void refuse(const char* key, const Json& value) const {
    throw ArgumentError(std::string(name_) + "." + key + ": недопустимое значение " + quoted(value) + ".");
  }
  // A reference, not a copy: the JSON has to outlive the Fields object. The callers here build it
  // from their own parameter and drop it before they return.
  const Json& json_;
  std::string_view name_;
};

// Null gives an empty list, but a null inside the array is refused: ["a", null] throws with the
// name of the field.
std::vector<std::string> text_list(const Fields& fields, const Json& value, const char* key) {
  std::vector<std::string> out;
  if (value.is_null()) return out;
  if (!value.is_array()) fields.text(value, key);  // refuses
  for (const auto& element : value) out.push_back(fields.text(element, key));
  return out;
}

}  // namespace

// ---- TextLinkSource --------------------------------------------------------------

namespace {

// The fields of a link source, read from `json` by `f` (the contract record or a hypertext record).
void read_link_source(const Fields& f, TextLinkSource& r) {
  // The fields are read in this order and the first bad one throws, leaving the fields before it
  // already set in r. A link source obtained by value is simply dropped in that case.
  r.hypertext_type = f.opt_integer("hypertext_type");
  r.hypertext_type_name = f.opt_text("hypertext_type_name");
  r.hypertext_type_candidates = text_list(f, f.optional("hypertext_type_candidates"), "hypertext_type_candidates");
  r.link_reference = f.opt_integer("link_reference");
  r.text_line_index = f.opt_integer("text_line_index");
  r.property_id = f.opt_real("property_id");
  r.precision = f.opt_integer("precision");
  r.brackets = f.opt_flag("brackets");
  r.resolved_kind = f.opt_text("resolved_kind");
  r.broken_link = f.opt_flag("broken_link");
  r.link = f.map(f.optional("link"), "link");
}

}  // namespace

// Read in place: the contract's fields of the record, its other keys never looked at.
TextLinkSource TextLinkSource::from_hypertext(const Json& record) {
  TextLinkSource out;
  // Anything but an object, null included, gives a default link source instead of an error. Within
  // an object the kinds are still checked, so a number under "resolved_kind" throws.
  if (!record.is_object()) return out;
  read_link_source(Fields(record, out, Fields::AmongOthers{}), out);
  return out;
}

void to_json(Json& json, const TextLinkSource& r) {
  // The room follows the contract's field list. The members come after it in the order in which
  // they are to stand, since an ordered_json keeps insertion order.
  json = object_with_room(TextLinkSource::contract_fields.size());
  append_member(json, "hypertext_type", nullable(r.hypertext_type));
  append_member(json, "hypertext_type_name", nullable(r.hypertext_type_name));
  append_member(json, "hypertext_type_candidates", r.hypertext_type_candidates);
  append_member(json, "link_reference", nullable(r.link_reference));
  append_member(json, "text_line_index", nullable(r.text_line_index));
  append_member(json, "property_id", nullable(r.property_id));
  append_member(json, "precision", nullable(r.precision));
  append_member(json, "brackets", nullable(r.brackets));
  append_member(json, "resolved_kind", nullable(r.resolved_kind));
  append_member(json, "broken_link", nullable(r.broken_link));
  append_member(json, "link", r.link);
}

// The strict way in: unlike from_hypertext, the keys are checked against the contract before a
// field is read.
void from_json(const Json& json, TextLinkSource& r) { read_link_source(Fields(json, r), r); }

// ---- TextSegment -------------------------------------------------------------------

// The result's records go into the answer once: moved when the record is done with.
void to_json(Json& json, const TextSegment& r) { to_json(json, TextSegment(r)); }

// Leaves r with its strings and maps moved out, so the caller must not use it afterwards. The
// copying overload has to pass a temporary to reach this one; passing r itself would call that
// overload again without end.
void to_json(Json& json, TextSegment&& r) {
  // The number of members appended below; it has to follow when one is added or removed.
  json = object_with_room(20);
  append_member(json, "type", std::move(r.type));
  append_member(json, "text", std::move(r.text));
  append_member(json, "line_index", nullable(r.line_index));
  append_member(json, "item_index", nullable(r.item_index));
  append_member(json, "item_type", nullable(r.item_type));
  append_member(json, "item_type_name", nullable(r.item_type_name));
  append_member(json, "item_category", nullable(r.item_category));
  append_member(json, "number", nullable(r.number));
  append_member(json, "new_line", nullable(r.new_line));
  append_member(json, "size_factor", nullable(r.size_factor));
  append_member(json, "symbol_font_name", nullable(r.symbol_font_name));
  append_member(json, "font_name", nullable(r.font_name));
  append_member(json, "height", nullable(r.height));
  append_member(json, "narrowing", nullable(r.narrowing));
  append_member(json, "color", nullable(r.color));
  append_member(json, "bit_vector", nullable(r.bit_vector));
  append_member(json, "compatibility_status", std::move(r.compatibility_status));
  append_member(json, "line_format", std::move(r.line_format));
  append_member(json, "hypertext", std::move(r.hypertext));
  // The link source is handed over as an lvalue and so goes through its copying writer, the only
  // one it has. The conditional needs Json on both sides.
  append_member(json, "link_source", r.link_source ? Json(*r.link_source) : Json(nullptr));
}

namespace {

// The fields a segment takes from its text item, item_type to bit_vector.
void read_item_fields(const Fields& f, TextSegment& r) {
  // Shared by the contract reader and the member function of the same name, so a segment read back
  // from JSON and one built from a text item get the same kind checks.
  r.item_type = f.opt_integer("item_type");
  r.item_type_name = f.opt_text("item_type_name");
  r.item_category = f.opt_text("item_category");
  r.number = f.opt_integer("number");
  r.new_line = f.opt_flag("new_line");
  r.size_factor = f.opt_integer("size_factor");
  r.symbol_font_name = f.opt_text("symbol_font_name");
  r.font_name = f.opt_text("font_name");
  r.height = f.opt_real("height");
  r.narrowing = f.opt_real("narrowing");
  r.color = f.opt_integer("color");
  r.bit_vector = f.opt_integer("bit_vector");
}

}  // namespace

void TextSegment::read_item_fields(const nlohmann::ordered_json& item) {
  // The qualified name is needed: inside the member function the plain name finds the member and
  // hides the free function. The item must be an object, but may hold other keys. Fields of the
  // segment outside the item's group are left as they were.
  services::read_item_fields(Fields(item, *this, Fields::AmongOthers{}), *this);
}

nlohmann::ordered_json TextSegment::checked_map(const char* key, nlohmann::ordered_json value) {
  static const Json none = Json::object();
  // Fields is built only when the kind is wrong, to throw the same message as a reader would. It
  // needs a record to refer to, and the static empty object stands in for one. Since map() throws
  // here, the return below is reached only with an object or null.
  if (!value.is_null() && !value.is_object()) Fields(none, TextSegment{}, Fields::AmongOthers{}).map(value, key);
  return value;
}

void from_json(const Json& json, TextSegment& r) {
  Fields f(json, r);
  r.type = f.text(f.required("type"), "type");
  r.text = f.text(f.required("text"), "text");
  r.line_index = f.opt_integer("line_index");
  r.item_index = f.opt_integer("item_index");
  // These are optional, so a segment of just "type" and "text" is accepted and the rest comes out
  // empty or null.
  read_item_fields(f, r);
  r.compatibility_status = f.map(f.optional("compatibility_status"), "compatibility_status");
  r.line_format = f.map(f.optional("line_format"), "line_format");
  r.hypertext = f.map(f.optional("hypertext"), "hypertext");
  const Json& link = f.optional("link_source");
  // A missing or null link gives an empty optional; any other value goes through the strict reader
  // of TextLinkSource. An empty link is thus distinct from a link whose fields are all null.
  r.link_source = link.is_null() ? std::nullopt : std::optional(link.get<TextLinkSource>());
}

// ---- TextItem ------------------------------------------------------------------------

void to_json(Json& json, const TextItem& r) { to_json(json, TextItem(r)); }

// Consumes r. The move has to be spelled out at each level, because a named rvalue reference is an
// lvalue and would pick the copying writer.
void to_json(Json& json, TextItem&& r) {
  json = object_with_room(9);
  append_member(json, "locator", std::move(r.locator));
  append_member(json, "sheet", r.sheet);
  append_member(json, "kind", std::move(r.kind));
  append_member(json, "text", std::move(r.text));
  append_member(json, "writable", r.writable);
  append_member(json, "linked_to_model", r.linked_to_model);
  append_member(json, "editable_text", nullable(r.editable_text));
  append_member(json, "link_source", r.link_source ? Json(*r.link_source) : Json(nullptr));
  Json segments = Json::array();
  // Json::array() starts out empty; the storage is reserved through get_ref so that the known
  // number of segments is added without reallocation.
  segments.get_ref<Json::array_t&>().reserve(r.segments.size());
  // Parentheses, not braces: braces would be taken by nlohmann as an initializer list. The move
  // selects the segment's consuming writer.
  for (auto& segment : r.segments) segments.push_back(Json(std::move(segment)));
  append_member(json, "segments", std::move(segments));
}

void from_json(const Json& json, TextItem& r) {
  Fields f(json, r);
  r.locator = f.text(f.required("locator"), "locator");
  r.sheet = f.integer(f.required("sheet"), "sheet");
  r.kind = f.text(f.required("kind"), "kind");
  r.text = f.text(f.required("text"), "text");
  r.writable = f.flag(f.required("writable"), "writable");
  r.linked_to_model = f.flag(f.required("linked_to_model"), "linked_to_model");
  r.editable_text = f.opt_text("editable_text");
  const Json& link = f.optional("link_source");
  r.link_source = link.is_null() ? std::nullopt : std::optional(link.get<TextLinkSource>());
  // Segments may be missing or null and then come out as an empty list, while the six members read
  // through required() must be present.
  r.segments = f.list<TextSegment>(f.optional("segments"), "segments");
}

// ---- ExtractionError, ReadOnlyVerification ---------------------------------------------

void to_json(Json& json, const ExtractionError& r) {
  // nlohmann makes an object of a brace list when each element is a pair that starts with a
  // string, as these three do.
  json = Json{{"category", r.category}, {"code", r.code}, {"message", r.message}};
}

void from_json(const Json& json, ExtractionError& r) {
  Fields f(json, r);
  r.category = f.text(f.required("category"), "category");
  r.code = f.text(f.required("code"), "code");
  r.message = f.text(f.required("message"), "message");
}

void to_json(Json& json, const ReadOnlyVerification& r) {
  json = object_with_room(ReadOnlyVerification::contract_fields.size());
  append_member(json, "changed_before", nullable(r.changed_before));
  append_member(json, "changed_after", nullable(r.changed_after));
  append_member(json, "changed_flag_unchanged", nullable(r.changed_flag_unchanged));
  append_member(json, "mutation_performed", r.mutation_performed);
}

void from_json(const Json& json, ReadOnlyVerification& r) {
  Fields f(json, r);
  // The three flags must be present even when unknown: null says that no value was had, while a
  // missing key throws.
  r.changed_before = f.required_opt_flag("changed_before");
  r.changed_after = f.required_opt_flag("changed_after");
  r.changed_flag_unchanged = f.required_opt_flag("changed_flag_unchanged");
  const Json& mutation = f.optional("mutation_performed");
  // The one member that may be left out; missing or null is read as false.
  r.mutation_performed = mutation.is_null() ? false : f.flag(mutation, "mutation_performed");
}

// ---- TextExtractionResult ------------------------------------------------------------------

void to_json(Json& json, const TextExtractionResult& r) { to_json(json, TextExtractionResult(r)); }

void to_json(Json& json, TextExtractionResult&& r) {
  json = object_with_room(12);
  append_member(json, "document_id", std::move(r.document_id));
  append_member(json, "document_name", std::move(r.document_name));
  append_member(json, "document_path", std::move(r.document_path));
  append_member(json, "document_type", std::move(r.document_type));
  Json items = Json::array();
  items.get_ref<Json::array_t&>().reserve(r.items.size());
  // The items are emptied one by one as they pass into the answer, so the list keeps its length
  // but no longer its contents.
  for (auto& item : r.items) items.push_back(Json(std::move(item)));
  append_member(json, "items", std::move(items));
  append_member(json, "item_count", r.item_count);
  Json counts = Json::object();
  // The counts are copied in the iteration order of the container, which becomes the key order of
  // the JSON object.
  for (const auto& [kind, count] : r.category_counts) counts[kind] = count;
  append_member(json, "category_counts", std::move(counts));
  append_member(json, "coverage_complete", r.coverage_complete);
  append_member(json, "unsupported_categories", r.unsupported_categories);
  append_member(json, "truncated", r.truncated);
  append_member(json, "errors", r.errors);
  append_member(json, "read_only_verification", r.read_only_verification);
}

void from_json(const Json& json, TextExtractionResult& r) {
  Fields f(json, r);
  r.document_id = f.text(f.required("document_id"), "document_id");
  r.document_name = f.text(f.required("document_name"), "document_name");
  r.document_path = f.text(f.required("document_path"), "document_path");
  r.document_type = f.text(f.required("document_type"), "document_type");
  const Json& items = f.required("items");
  // Catches a null, which list() would accept as an empty list; here "items" has to be given, if
  // only as [].
  if (!items.is_array()) f.text(items, "items");  // refuses
  r.items = f.list<TextItem>(items, "items");
  r.item_count = f.integer(f.required("item_count"), "item_count");
  const Json& counts = f.required("category_counts");
  if (!counts.is_object()) f.flag(counts, "category_counts");  // refuses
  // The loop below only sets the kinds it meets, so without clearing, counts already in r would
  // survive the read.
  r.category_counts.clear();
  // A bad count is reported under "category_counts" without its kind. An integral real such as 4.0
  // is accepted as 4.
  for (const auto& [kind, count] : counts.items()) r.category_counts[kind] = f.integer(count, "category_counts");
  r.coverage_complete = f.flag(f.required("coverage_complete"), "coverage_complete");
  const Json& unsupported = f.required("unsupported_categories");
  if (!unsupported.is_array()) f.text(unsupported, "unsupported_categories");  // refuses
  r.unsupported_categories = text_list(f, unsupported, "unsupported_categories");
  r.truncated = f.flag(f.required("truncated"), "truncated");
  const Json& errors = f.required("errors");
  if (!errors.is_array()) f.text(errors, "errors");  // refuses
  r.errors = f.list<ExtractionError>(errors, "errors");
  r.read_only_verification = f.required("read_only_verification").get<ReadOnlyVerification>();
}

}  // namespace corvane::services
