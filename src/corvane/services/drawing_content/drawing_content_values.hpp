#pragma once

// COM value helpers of the drawing content service: how out-parameters,
// variants, collections, interface casts and unreadable members turn into
// plain values. Worker-side; pure except for the members they read.

#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/json_members.hpp"
#include "corvane/json_room.hpp"
#include "platform/com/dispatch.hpp"
#include "platform/com/variant.hpp"

namespace corvane::services::drawing {

using Json = nlohmann::ordered_json;

// Records that take large members before further keys reserve their room first.
using corvane::find_last_member;
using corvane::find_member;
using corvane::object_with_room;
// Adds a member that `object` does not hold yet, without the search through
// every member before it that operator[] makes (records are built of many).
void put(Json& object, std::string_view key, Json value);
// Sets the member `key`: replaced where the record holds it, else appended.
void set_member(Json& record, std::string_view key, Json value);

// The exception record {type, message} of a failure.
Json error_payload(const std::exception& error);
Json error_payload(const std::exception_ptr& error);
Json error_payload(const std::string& type, const std::string& message);
// The exception record led by the entry that names what failed: {name: value, type, message}.
Json named_error_payload(const std::string& name, const Json& value, const std::exception& error);

// A by-reference cell unwrapped to the value it holds.
::com::Variant variant_value(const ::com::Variant& value);
// Truth of a reply element: false for nothing, 0, "" and empty arrays.
bool truthy(const ::com::Variant& value);

// The numbers inside a reply in order (arrays flattened; booleans and nothing give none).
std::vector<double> out_numbers(const ::com::Variant& value);
// The last of out_numbers; RuntimeError "COM out parameter does not contain a number" when none.
double out_number(const ::com::Variant& value);
struct OutXY {
  bool ok = false;
  double x = 0.0;
  double y = 0.0;
};
// An (ok, x, y) reply, an (ok, (x, y)) reply, or a bare (x, y) pair; nullopt otherwise.
std::optional<OutXY> out_xy(const ::com::Variant& value);

using NameTable = std::map<std::int64_t, std::string>;
// null for null, the name of a known value, "unknown" otherwise.
Json enum_name(const Json& value, const NameTable& names);
Json enum_payload(const Json& value, const NameTable& names,
                  const std::string& compatibility_status = "confirmed_v21_type_library");

// A plain JSON value of a variant: null, bool, integer, real, text; arrays
// element by element; an object as its debug text.
Json plain_value(const ::com::Variant& value);

// The elements of a KOMPAS collection: its enumerator when it yields exactly
// Count elements, else the accessor with index base 0, then 1; both failing
// is CorvaneError "collection_enumeration_failed". A null collection is empty.
// At most `max_items` are read: a walk with a budget asks for the budget plus
// the one that proves its list cut, never for the whole of a large Count.
std::vector<::com::Variant> collection_items(const ::com::Variant& collection, const std::string& accessor,
                                             std::int64_t max_items = std::numeric_limits<std::int64_t>::max());
// As collection_items, with the index base the accessor accepts: "0", "1",
// "enumerator" (neither works, or no accessor) or "empty", and the Count the
// collection declared (the base is probed over the items read only).
struct IndexedCollection {
  std::vector<::com::Variant> items;
  std::string base;
  std::int64_t count = 0;
};
IndexedCollection indexed_collection_items(const ::com::Variant& collection, const std::string& accessor,
                                           std::int64_t max_items = std::numeric_limits<std::int64_t>::max());

// Nothing or false gives an empty list, an array its non-null elements, any
// other value a one-element list.
std::vector<::com::Variant> normalize_variant(const ::com::Variant& value);
// As normalize_variant, keeping null elements.
std::vector<::com::Variant> normalize_scalars(const ::com::Variant& value);

// The object of a value, or a null handle.
::com::Dispatch object_of(const ::com::Variant& value);
// The interface cast; ComError E_NOINTERFACE when the object refuses it.
::com::Dispatch cast_api7(const ::com::Dispatch& object, std::string_view interface_name);
// The cast, or the object as it came when the cast fails.
::com::Dispatch cast_or_keep(const ::com::Dispatch& object, std::string_view interface_name);
// A member that KOMPAS presents either as a property or as a method.
::com::Variant read_dual(const ::com::Dispatch& object, std::string_view name);

// Tolerant getters: a failure or a null value gives "" / null.
std::string safe_str(const ::com::Dispatch& object, std::string_view member);
Json safe_int(const ::com::Dispatch& object, std::string_view member);
Json safe_float(const ::com::Dispatch& object, std::string_view member);
Json safe_bool(const ::com::Dispatch& object, std::string_view member);
// Members a record must have read (a text's lines and items, their fonts): the
// converted value, null when the object lacks the member; any other failure
// gives null and its exception record in `errors` under the member name.
Json member_value(const ::com::Dispatch& object, std::string_view member, Json (*convert)(const ::com::Variant&),
                  Json& errors);
std::string member_text(const ::com::Dispatch& object, std::string_view member, Json& errors);
// Strict getters: a failure gives null and is entered in field_errors, under
// the member name for a property, under `key` for a call with one index.
using Convert = Json (*)(const ::com::Variant&);
Json strict_read(const ::com::Dispatch& object, std::string_view member, Convert convert, Json& field_errors);
Json read_call(const ::com::Dispatch& object, const char* member, const ::com::Variant& index, const std::string& key,
               Convert convert, Json& field_errors);
// Conversions of an unwrapped value: null for nothing; a whole number cut
// toward zero (null when it does not convert), a real, a truth value.
Json to_int_json(const ::com::Variant& value);
Json to_float_json(const ::com::Variant& value);
Json to_bool_json(const ::com::Variant& value);

// Typed record members: a value read through the conversions above, empty
// for null; and back, null for empty.
inline std::optional<std::int64_t> optional_whole(const Json& value) {
  return value.is_null() ? std::nullopt : std::optional<std::int64_t>(value.get<std::int64_t>());
}
inline std::optional<double> optional_real(const Json& value) {
  return value.is_null() ? std::nullopt : std::optional<double>(value.get<double>());
}
inline std::optional<bool> optional_truth(const Json& value) {
  return value.is_null() ? std::nullopt : std::optional<bool>(value.get<bool>());
}
template <class T>
Json nullable(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

// A KOMPAS member name in lower snake case ("ShelfX" gives "shelf_x").
std::string snake(const std::string& name);

// Whole-number limit in 1..maximum: a boolean, a value out of range, or one
// that does not convert is ArgumentError "{name} должен быть в диапазоне 1..{maximum}.".
std::int64_t bounded(const Json& value, const std::string& name, std::int64_t maximum);

}  // namespace corvane::services::drawing
