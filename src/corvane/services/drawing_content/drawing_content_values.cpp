/*
 * Turns loosely typed COM results into JSON values, numbers and item lists, and describes failures
 * as JSON. Variants are unwrapped by `variant_value` before their type is examined, so a
 * by-reference integer is handled like a plain one. Collections are read in one go through
 * `_NewEnum` where its length matches `Count`, otherwise index by index from base 0 and then base
 * 1. Member readers differ in how they treat failure: the `safe_` family yields null or an empty
 * string silently, while `member_value`, `member_text`, `strict_read` and `read_call` also record
 * the error in an object supplied by the caller. Casts, `Count` reads and argument checks throw
 * instead.
 */
#include "corvane/services/drawing_content/drawing_content_values.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "corvane/com/member_read.hpp"
#include "corvane/com/variant_json.hpp"
#include "corvane/errors.hpp"
#include "corvane/json_members.hpp"
#include "corvane/json_room.hpp"
#include "corvane/swallow.hpp"
#include "platform/com/com_error.hpp"
#include "platform/com/hresult.hpp"

namespace corvane::services::drawing {

void put(Json& object, std::string_view key, Json value) { append_member(object, key, std::move(value)); }

// An existing member is overwritten in place, so the record keeps its member order; `put` handles
// just the key that was not found.
void set_member(Json& record, std::string_view key, Json value) {
  if (Json* held = find_last_member(record, key))
    *held = std::move(value);
  else
    put(record, key, std::move(value));
}

Json error_payload(const std::string& type, const std::string& message) {
  Json out = Json::object();
  out["type"] = type;
  out["message"] = message;
  return out;
}

Json error_payload(const std::exception& error) {
  // A `CorvaneError` supplies its text through `message()` and must be recognised before the
  // general case, which uses `what()`.
  if (const auto* corvane = dynamic_cast<const CorvaneError*>(&error))
    return error_payload(error_type_name(error), corvane->message());
  return error_payload(error_type_name(error), error.what());
}

// The pointer must hold an exception: `std::rethrow_exception` on a null pointer is undefined.
// Rethrowing is how the held object becomes reachable for the typed overload above.
Json error_payload(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return error_payload(e);
  } catch (...) {
    return error_payload(error_type_name(error), "unknown failure");
  }
}

// With name "index" and value 3 the result is {"index": 3, "type": ..., "message": ...}. The name
// must not be "type" or "message", because those two are written afterwards and would replace the
// value.
Json named_error_payload(const std::string& name, const Json& value, const std::exception& error) {
  auto failure = error_payload(error);
  Json out = Json::object();
  out[name] = value;
  out["type"] = failure["type"];
  out["message"] = failure["message"];
  return out;
}

::com::Variant variant_value(const ::com::Variant& value) {
  // A by-reference variant without a cell becomes null, so callers treat it as an absent value and
  // never dereference it.
  if (value.type() == ::com::VarType::byref_i4) {
    const auto& cell = value.as_byref();
    return cell ? ::com::Variant::i4(*cell) : ::com::Variant::null();
  }
  return value;
}

// Strings and arrays count by being non-empty, not by content: the text "0" and an array holding a
// single false are both true. A type not listed is false.
bool truthy(const ::com::Variant& raw) {
  auto value = variant_value(raw);
  switch (value.type()) {
    case ::com::VarType::empty:
    case ::com::VarType::null: return false;
    case ::com::VarType::boolean: return value.as_bool();
    case ::com::VarType::i4: return value.as_i4() != 0;
    case ::com::VarType::i8: return value.as_i8() != 0;
    case ::com::VarType::r8: return value.as_r8() != 0.0;
    case ::com::VarType::bstr: return !value.as_string().empty();
    case ::com::VarType::dispatch: return static_cast<bool>(value.as_dispatch());
    case ::com::VarType::array: return !value.as_array().empty();
    default: return false;
  }
}

namespace {

// Flattens nested arrays depth first and left to right, so [true, [1.5, 2]] appends 1.5 and 2.
// `out_number` and `out_xy` pick from the end of the list and depend on this order.
void collect_numbers(const ::com::Variant& raw, std::vector<double>& out) {
  auto value = variant_value(raw);
  switch (value.type()) {
    case ::com::VarType::array:
      for (const auto& element : value.as_array()) collect_numbers(element, out);
      return;
    case ::com::VarType::empty:
    case ::com::VarType::null:
    case ::com::VarType::boolean:  // a status is never a number
    case ::com::VarType::dispatch: return;
    default:
      // A value that is no number is no coordinate: it is left out.
      if (auto number = value_or_error([&] { return value.to_r8(); }); number.ok()) out.push_back(*number.value);
  }
}

}  // namespace

std::vector<double> out_numbers(const ::com::Variant& value) {
  std::vector<double> out;
  collect_numbers(value, out);
  return out;
}

// Takes the last number, so [0, 12.5] yields 12.5 and leading numbers are ignored. A value with no
// number at all throws.
double out_number(const ::com::Variant& value) {
  auto numbers = out_numbers(value);
  if (numbers.empty()) throw RuntimeError("COM out parameter does not contain a number");
  return numbers.back();
}

// Accepts three array shapes: a status followed by loose values, a status with a nested array, and
// a bare pair. Anything else gives nullopt.
std::optional<OutXY> out_xy(const ::com::Variant& raw) {
  auto value = variant_value(raw);
  if (!value.is_array()) return std::nullopt;
  const auto& items = value.as_array();
  if (items.size() >= 3) {
    std::vector<double> numbers;
    // Starts at 1 so that an integer status is not taken for a coordinate: [1, 10.0, 20.0] gives
    // status true with 10 and 20. Longer results work too, since the last two numbers win: [true,
    // 5, 10, 20] also gives 10 and 20.
    for (std::size_t i = 1; i < items.size(); ++i) collect_numbers(items[i], numbers);
    if (numbers.size() < 2) return std::nullopt;
    return OutXY{truthy(items[0]), numbers[numbers.size() - 2], numbers.back()};
  }
  if (items.size() == 2) {
    auto second = variant_value(items[1]);
    // The nested shape must be tested before the bare pair: [true, [10, 20]] would otherwise ask
    // `out_number` for a number in the status and throw.
    if (second.is_array() && second.as_array().size() >= 2) {
      auto numbers = out_numbers(second);
      if (numbers.size() < 2) return std::nullopt;
      return OutXY{truthy(items[0]), numbers[numbers.size() - 2], numbers.back()};
    }
    // A bare pair carries no status, so it is reported as true. Unlike the other shapes, an
    // element without a number throws here: [true, 5] ends in a `RuntimeError`, not in nullopt.
    return OutXY{true, out_number(items[0]), out_number(items[1])};
  }
  return std::nullopt;
}

// Null stays null, meaning no value was read, while an integer missing from the table or a
// non-integer becomes "unknown".
Json enum_name(const Json& value, const NameTable& names) {
  if (value.is_null()) return nullptr;
  if (value.is_number_integer()) {
    auto it = names.find(value.get<std::int64_t>());
    if (it != names.end()) return it->second;
  }
  return "unknown";
}

// The raw value is kept beside the name, so an unlisted number is still visible to the reader when
// the name is "unknown" and `known` is false.
Json enum_payload(const Json& value, const NameTable& names, const std::string& compatibility_status) {
  Json out = Json::object();
  out["raw_value"] = value;
  out["name"] = enum_name(value, names);
  out["known"] = value.is_number_integer() && names.count(value.get<std::int64_t>()) != 0;
  out["compatibility_status"] = compatibility_status;
  return out;
}

// Arrays are converted element by element, keeping their nesting; a value that is neither scalar
// nor array falls back to its `debug()` form.
Json plain_value(const ::com::Variant& raw) {
  auto value = variant_value(raw);
  if (auto scalar = corvane::com::scalar_json(value)) return *scalar;
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value.as_array()) out.push_back(plain_value(element));
    return out;
  }
  return value.debug();
}

::com::Dispatch object_of(const ::com::Variant& raw) {
  auto value = variant_value(raw);
  // A value that is no object gives an empty `Dispatch`, which the collection readers test for and
  // treat as an empty collection.
  return value.is_dispatch() ? value.as_dispatch() : ::com::Dispatch();
}

namespace {

// The accessor's elements for indices base..base+count-1; nullopt when any call fails.
std::optional<std::vector<::com::Variant>> by_accessor(const ::com::Dispatch& collection, const std::string& accessor,
                                                       std::int32_t base, std::int32_t count,
                                                       std::exception_ptr& last) {
  std::vector<::com::Variant> out;
  try {
    // All or nothing: one failing index discards the elements already read, so a retry with the
    // other base never mixes two numberings. Base 1 with count 3 asks for 1, 2 and 3.
    for (std::int32_t i = 0; i < count; ++i) out.push_back(collection.call(accessor, {::com::Variant::i4(base + i)}));
  } catch (...) {
    last = std::current_exception();
    return std::nullopt;
  }
  return out;
}

// The enumerator is the last resort: its failure leaves the accessor's failure to report.
std::optional<std::vector<::com::Variant>> enumerated(const ::com::Dispatch& collection, std::int32_t count) {
  auto value = value_or_error([&] { return variant_value(collection.call("_NewEnum")); });
  // The listing is accepted only when its length equals `Count`; a shorter or longer one is
  // treated as no listing, and the caller goes on to the accessor.
  if (value.ok() && value.value->is_array() && static_cast<std::int32_t>(value.value->as_array().size()) == count)
    return value.value->as_array();
  return std::nullopt;
}

// `last` holds the failure of the base tried last, since each failed attempt overwrites it. It may
// also be null, in which case the default text stays.
[[noreturn]] void enumeration_failed(const std::string& accessor, const std::exception_ptr& last) {
  std::string text = "unknown failure";
  try {
    if (last) std::rethrow_exception(last);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    // Not a std::exception: no text to give, the message keeps "unknown failure".
  }
  throw CorvaneError("collection_enumeration_failed", "Не удалось прочитать коллекцию " + accessor + ": " + text);
}

// A failure to read or convert `Count` is not caught by the callers either, so a broken collection
// does not pass for an empty one.
std::int32_t count_of(const ::com::Dispatch& collection) { return variant_value(collection.get("Count")).to_i4(); }

}  // namespace

namespace {

// Clamps the limit to 0..count, for a positive count. The comparison is done in 64 bits so that a
// huge limit is not cut before the minimum is taken: with count 5, limit 3 gives 3, -1 gives 0 and
// 5000000000 gives 5.
std::int32_t items_to_read(std::int32_t count, std::int64_t max_items) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(count, std::max<std::int64_t>(max_items, 0)));
}

std::vector<::com::Variant> first_of(std::vector<::com::Variant> items, std::int32_t wanted) {
  if (static_cast<std::int32_t>(items.size()) > wanted) items.resize(static_cast<std::size_t>(wanted));
  return items;
}

}  // namespace

// A value without an object, or a count of zero or less, gives an empty list. A limit of zero also
// ends without any accessor call.
std::vector<::com::Variant> collection_items(const ::com::Variant& value, const std::string& accessor,
                                             std::int64_t max_items) {
  auto collection = object_of(value);
  if (!collection) return {};
  std::int32_t count = count_of(collection);
  if (count <= 0) return {};
  const auto wanted = items_to_read(count, max_items);
  // The enumerator is checked against the full count and trimmed afterwards; comparing with
  // `wanted` would reject every complete listing whenever a limit applies.
  if (auto items = enumerated(collection, count)) return first_of(std::move(*items), wanted);
  if (wanted == 0) return {};
  if (!collection.is_method(accessor)) {
    // A missing accessor fails as the bridge reports it.
    collection.call(accessor, {::com::Variant::i4(0)});
  }
  std::exception_ptr last;
  // Base 0 has to come first. With count 5 and a limit of 2, a zero-based collection read from 1
  // would succeed with items 1 and 2 and silently lose item 0.
  for (std::int32_t base : {0, 1}) {
    if (auto items = by_accessor(collection, accessor, base, wanted, last)) return *items;
  }
  enumeration_failed(accessor, last);
}

// Reads like `collection_items`, but also reports how the items can be addressed: "0" or "1" for a
// working index base, "enumerator" when none was established, "empty" when there is nothing. The
// last field is the collection's full count, which can exceed the number of items returned.
IndexedCollection indexed_collection_items(const ::com::Variant& value, const std::string& accessor,
                                           std::int64_t max_items) {
  auto collection = object_of(value);
  if (!collection) return {{}, "empty", 0};
  std::int32_t count = count_of(collection);
  if (count <= 0) return {{}, "empty", 0};
  const auto wanted = items_to_read(count, max_items);
  std::exception_ptr last;
  if (auto listed = enumerated(collection, count)) {
    auto items = first_of(std::move(*listed), wanted);
    // With nothing wanted, a probe would make no calls and so succeed at base 0, reporting a base
    // that was never tested.
    if (wanted == 0 || !collection.is_method(accessor)) return {items, "enumerator", count};
    for (std::int32_t base : {0, 1}) {
      // The accessor is called here just to find the base; its elements are dropped and the
      // enumerator's items are returned.
      if (by_accessor(collection, accessor, base, wanted, last)) return {items, std::to_string(base), count};
    }
    return {items, "enumerator", count};
  }
  if (wanted == 0) return {{}, "enumerator", count};
  for (std::int32_t base : {0, 1}) {
    if (auto items = by_accessor(collection, accessor, base, wanted, last))
      return {*items, std::to_string(base), count};
  }
  enumeration_failed(accessor, last);
}

// Turns a result that may be nothing, a single value or an array into a list. Array elements are
// passed on as they are, including empty ones; `normalize_variant` is the variant that drops
// those.
std::vector<::com::Variant> normalize_scalars(const ::com::Variant& raw) {
  auto value = variant_value(raw);
  if (value.is_nothing()) return {};
  // A lone false means no result and gives an empty list, while a lone true is kept as one item.
  if (value.type() == ::com::VarType::boolean && !value.as_bool()) return {};
  if (value.is_array()) return value.as_array();
  return {value};
}

std::vector<::com::Variant> normalize_variant(const ::com::Variant& raw) {
  std::vector<::com::Variant> out;
  for (const auto& element : normalize_scalars(raw)) {
    auto v = variant_value(element);
    if (v.is_nothing() || (v.is_dispatch() && !v.as_dispatch())) continue;
    // The element itself is stored, not its unwrapped copy, so a by-reference element stays
    // by-reference in the result.
    out.push_back(element);
  }
  return out;
}

::com::Dispatch cast_api7(const ::com::Dispatch& object, std::string_view interface_name) {
  // The missing object is reported with its own code before the query, so callers can tell it from
  // an object that lacks the interface.
  if (!object) throw ::com::ComError(::com::E_POINTER_, "", "no object to cast to " + std::string(interface_name));
  auto cast = object.cached_query(interface_name);
  if (!cast)
    throw ::com::ComError(::com::E_NOINTERFACE_, "", "the object does not support " + std::string(interface_name));
  return cast;
}

::com::Dispatch cast_or_keep(const ::com::Dispatch& object, std::string_view interface_name) {
  // A failed cast returns the original object, so the result may lack the interface, and an empty
  // object comes back empty.
  try {
    return cast_api7(object, interface_name);
  } catch (const std::exception&) {
    return object;
  }
}

::com::Variant read_dual(const ::com::Dispatch& object, std::string_view name) {
  // The same name may be exposed as a method or as a property, so the object is asked which one it
  // is before the read.
  return object.is_method(name) ? object.call(name) : object.get(name);
}

Json to_int_json(const ::com::Variant& raw) {
  auto value = variant_value(raw);
  if (value.is_nothing()) return nullptr;
  try {
    if (value.type() == ::com::VarType::r8) {
      double d = value.as_r8();
      // Converting a double outside the 64-bit range is undefined, so the limit sits just below
      // the largest value, about 9.223e18. Within it the fraction is cut toward zero: 2.9 becomes
      // 2 and -2.9 becomes -2.
      if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return nullptr;
      return static_cast<std::int64_t>(std::trunc(d));
    }
    // COM stores true as -1; handling booleans here fixes the JSON result at 1.
    if (value.type() == ::com::VarType::boolean) return value.as_bool() ? 1 : 0;
    if (value.type() == ::com::VarType::bstr) {
      double d = value.to_r8();
      if (!std::isfinite(d)) return nullptr;
      return static_cast<std::int64_t>(std::trunc(d));
    }
    return value.to_i8();
  } catch (const std::exception&) {
    return nullptr;
  }
}

Json to_float_json(const ::com::Variant& raw) {
  auto value = variant_value(raw);
  if (value.is_nothing()) return nullptr;
  try {
    return value.to_r8();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// An absent value stays null and is not folded into false, which is what `truthy` alone would
// return.
Json to_bool_json(const ::com::Variant& raw) {
  auto value = variant_value(raw);
  if (value.is_nothing()) return nullptr;
  return truthy(value);
}

namespace {
template <class F>
Json safe_read(const ::com::Dispatch& object, std::string_view member, F convert) {
  // The read and the conversion share one try block, so either failure gives null. The caller
  // cannot tell that from a member that was read and is empty.
  try {
    return convert(object.get(member));
  } catch (const std::exception&) {
    return nullptr;
  }
}
}  // namespace

// An empty string stands for a failed read, an absent value and a text that really is empty.
std::string safe_str(const ::com::Dispatch& object, std::string_view member) {
  try {
    auto value = variant_value(object.get(member));
    if (value.is_nothing()) return "";
    return value.to_string();
  } catch (const std::exception&) {
    return "";
  }
}

Json safe_int(const ::com::Dispatch& object, std::string_view member) { return safe_read(object, member, to_int_json); }
Json safe_float(const ::com::Dispatch& object, std::string_view member) {
  return safe_read(object, member, to_float_json);
}
Json safe_bool(const ::com::Dispatch& object, std::string_view member) {
  return safe_read(object, member, to_bool_json);
}

// Null without an entry in `errors` means the member was read but gave no value; null with an
// entry means the read or conversion failed. Entries are keyed by member name, so a later failure
// of the same member replaces the earlier one.
Json member_value(const ::com::Dispatch& object, std::string_view member, Json (*convert)(const ::com::Variant&),
                  Json& errors) {
  try {
    return convert(corvane::com::read_member(object, member));
  } catch (const std::exception& error) {
    errors[std::string(member)] = error_payload(error);
    return nullptr;
  }
}

std::string member_text(const ::com::Dispatch& object, std::string_view member, Json& errors) {
  try {
    auto value = variant_value(corvane::com::read_member(object, member));
    return value.is_nothing() ? std::string() : value.to_string();
  } catch (const std::exception& error) {
    errors[std::string(member)] = error_payload(error);
    return "";
  }
}

// Follows the same error convention as `member_value`, but reads the property directly with `get`
// and does not go through `read_member`.
Json strict_read(const ::com::Dispatch& object, std::string_view member, Convert convert, Json& field_errors) {
  try {
    return convert(object.get(member));
  } catch (const std::exception& error) {
    field_errors[std::string(member)] = error_payload(error);
    return nullptr;
  }
}

// The error key is given separately because one member may be called with several indices; keyed
// by member name, their failures would overwrite each other.
Json read_call(const ::com::Dispatch& object, const char* member, const ::com::Variant& index, const std::string& key,
               Convert convert, Json& field_errors) {
  try {
    return convert(object.call(member, {index}));
  } catch (const std::exception& error) {
    field_errors[key] = error_payload(error);
    return nullptr;
  }
}

std::string snake(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The character functions are undefined for negative values, which a plain `char` may hold for
    // non-ASCII bytes.
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (std::isupper(c)) {
      // Each capital after the first character starts a new word, so "LineStyle" becomes
      // "line_style" and "ID" becomes "i_d".
      if (i != 0) out += '_';
      out += static_cast<char>(std::tolower(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Returns a whole number in 1..maximum or throws `ArgumentError`. Fractions are cut before the
// range test: with maximum 10, 10.9 passes as 10, while 0.9 becomes 0 and is refused.
std::int64_t bounded(const Json& value, const std::string& name, std::int64_t maximum) {
  const std::string message = name + " должен быть в диапазоне 1.." + std::to_string(maximum) + ".";
  if (value.is_boolean()) throw ArgumentError(message);
  std::int64_t whole = 0;
  if (value.is_number_integer()) {
    whole = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    double d = value.get<double>();
    // Infinity, NaN and huge values are refused before the cast, which would be undefined for
    // them.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) throw ArgumentError(message);
    whole = static_cast<std::int64_t>(std::trunc(d));
  } else {
    throw ArgumentError(name + " должен быть целым числом.");
  }
  if (whole < 1 || whole > maximum) throw ArgumentError(message);
  return whole;
}

}  // namespace corvane::services::drawing
