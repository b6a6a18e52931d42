// Tables, column addresses and shared reading functions of the specification service.
#include <algorithm>

#include "corvane/com/variant_json.hpp"
#include "corvane/errors.hpp"
#include "corvane/quote.hpp"
#include "corvane/services/specifications/specifications.hpp"
#include "corvane/text.hpp"
#include "platform/com/com_error.hpp"

namespace corvane::services::specification_model {

namespace {

// Canonical decimal: digits only, no leading zero.
std::optional<int> canonical_number(std::string_view text) {
  // The cap of nine digits keeps the sum below inside int: 999999999 fits, while ten digits could
  // overflow. "0" is accepted and "01" is not, so each number has one spelling.
  if (text.empty() || text.size() > 9 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

// Cuts the quoted value to 160 code points, so a large subtree cannot swell a message. Counting
// code points rather than bytes keeps a Cyrillic letter from being split.
std::string literal(const Json& value) {
  std::string text = corvane::quoted(value);
  return text::take_code_points(text, 160);
}

}  // namespace

// Gives null both for values that hold no number and for a conversion that throws, so a caller can
// tell "nothing readable" from a real 0.
Json int_of(const ::com::Variant& value) {
  try {
    switch (value.type()) {
      case ::com::VarType::empty:
      case ::com::VarType::null:
      case ::com::VarType::dispatch:
      case ::com::VarType::array: return nullptr;
      default: return value.to_i8();
    }
  } catch (const std::exception&) {
    return nullptr;
  }
}

Json bool_of(const ::com::Variant& value) {
  if (value.is_nothing()) return nullptr;
  try {
    return value.to_bool();
  } catch (const std::exception&) {
    return true;  // any other value is true
  }
}

// Nothing and a failed conversion both become the empty string. A caller that must tell them apart
// has to look at the variant itself.
std::string str_of(const ::com::Variant& value) {
  if (value.is_nothing()) return {};
  try {
    return value.to_string();
  } catch (const std::exception&) {
    return {};
  }
}

// std::less<> lets find_column_address search with a string_view slice without building a string.
// The numbers must stay unique, because column_names() inverts this table and a repeated number
// would keep only the alphabetically last name.
const std::map<std::string, int, std::less<>>& column_types() {
  static const std::map<std::string, int, std::less<>> types{{"format", 1},
                                                             {"zone", 2},
                                                             {"position", 3},
                                                             {"marking", 4},
                                                             {"name", 5},
                                                             {"quantity", 6},
                                                             {"note", 7},
                                                             {"mass", 8},
                                                             {"material", 9},
                                                             {"user", 10},
                                                             {"document_code", 11},
                                                             {"factory", 12},
                                                             {"document_number", 13},
                                                             {"document_name", 14},
                                                             {"document_kind_code", 15},
                                                             {"okp_code", 16}};
  return types;
}

const std::map<int, std::string>& column_names() {
  static const std::map<int, std::string> names = [] {
    std::map<int, std::string> out;
    for (const auto& [name, type] : column_types()) out[type] = name;
    return out;
  }();
  return names;
}

std::string object_type_name(const Json& value) {
  static const std::map<std::int64_t, std::string> names{{1, "base"},  {2, "comment"}, {3, "section"},
                                                         {4, "block"}, {5, "reserve"}, {6, "empty"}};
  if (!value.is_number_integer()) return "unknown";
  auto it = names.find(value.get<std::int64_t>());
  return it == names.end() ? "unknown" : it->second;
}

// Here 0 is a real state, so the integer check matters: a null from a failed read becomes
// "unknown" and is not taken for "independent".
std::string object_state_name(const Json& value) {
  static const std::map<std::int64_t, std::string> names{
      {0, "independent"}, {1, "from_insert"}, {2, "editable"}, {3, "user_set_not_editable"}};
  if (!value.is_number_integer()) return "unknown";
  auto it = names.find(value.get<std::int64_t>());
  return it == names.end() ? "unknown" : it->second;
}

// "mass" gives {8, 1, 0} and "mass:2:1" gives {8, 2, 1}. "mass:2" is refused because the block is
// missing, and "mass:1:2:3" because the last part, "2:3", is not all digits.
std::optional<ColumnAddress> find_column_address(std::string_view name) {
  auto first = name.find(':');
  auto type = column_types().find(name.substr(0, first));
  if (type == column_types().end()) return std::nullopt;
  if (first == std::string_view::npos) return ColumnAddress{type->second, 1, 0};
  auto second = name.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto number = canonical_number(name.substr(first + 1, second - first - 1));
  auto block = canonical_number(name.substr(second + 1));
  if (!number || !block || *number < 1) return std::nullopt;
  return ColumnAddress{type->second, *number, *block};
}

ColumnAddress column_address(std::string_view name) {
  auto address = find_column_address(name);
  if (!address) throw ArgumentError("Неизвестная колонка: " + std::string(name));
  return *address;
}

// The inverse of find_column_address for known types: (8, 1, 0) gives "mass" and (8, 1, 2) gives
// "mass:1:2". Type 99 gives "column_99", and a type that is not an integer gives "column_";
// neither can be parsed back into an address.
std::string column_cell_name(const Json& type, const Json& type_number, const Json& block) {
  // A type number of 0 or a non-integer counts as 1, the lowest number an address accepts, so such
  // a cell in block 0 still gets the short name.
  std::int64_t number =
      type_number.is_number_integer() && type_number.get<std::int64_t>() != 0 ? type_number.get<std::int64_t>() : 1;
  std::int64_t b = block.is_number_integer() ? block.get<std::int64_t>() : 0;
  auto known =
      type.is_number_integer() ? column_names().find(static_cast<int>(type.get<std::int64_t>())) : column_names().end();
  if (known == column_names().end()) return "column_" + (type.is_number_integer() ? type.dump() : std::string());
  if (number == 1 && b == 0) return known->second;
  return known->second + ":" + std::to_string(number) + ":" + std::to_string(b);
}

// Tries the cheapest form first: nothing, then an array, then the object's enumerator, then Count
// with Item. Null and non-object members are dropped, so the result can be shorter than Count, and
// positions in it need not match the collection's indexes.
std::vector<::com::Dispatch> sequence(const ::com::Variant& collection) {
  std::vector<::com::Dispatch> out;
  auto keep = [&out](const ::com::Variant& member) {
    if (member.is_dispatch() && member.as_dispatch()) out.push_back(member.as_dispatch());
  };
  if (collection.is_nothing()) return out;
  if (collection.is_array()) {
    for (const auto& member : collection.as_array()) keep(member);
    return out;
  }
  if (!collection.is_dispatch() || !collection.as_dispatch()) return out;
  auto object = collection.as_dispatch();
  try {
    auto members = object.call("_NewEnum");
    if (members.is_array()) {
      for (const auto& member : members.as_array()) keep(member);
      return out;
    }
  } catch (const std::exception&) {
    // not iterable: counted access below
  }
  std::int64_t count = 0;
  try {
    // A negative Count is clamped to 0; the loop below then makes no call and an empty list is
    // returned.
    count = std::max<std::int64_t>(0, object.get("Count").to_i8());
  } catch (const std::exception&) {
    ReadFailureLog::record("Count", std::current_exception());
    // An object without a readable Count is taken as a list of one, itself.
    return {object};
  }
  std::exception_ptr first_failure;
  // Indexes are tried from 0, then from 1: with Count 3, Item is asked for 0, 1, 2, and if one of
  // these throws, for 1, 2, 3. `found` is new for each base, so members from an abandoned attempt
  // do not appear twice.
  for (int base : {0, 1}) {
    std::vector<::com::Dispatch> found;
    try {
      for (std::int64_t i = 0; i < count; ++i) {
        auto member = object.call("Item", {::com::Variant::i4(static_cast<std::int32_t>(i + base))});
        if (member.is_dispatch() && member.as_dispatch()) found.push_back(member.as_dispatch());
      }
      return found;
    } catch (const std::exception&) {
      // this base does not work: the next one
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  // Reached only when both bases threw. A collection that merely counts from 1 therefore adds no
  // failure to the log, and the error reported is the one from base 0.
  ReadFailureLog::record("Item", first_failure);
  return out;
}

namespace {
// The innermost log alive on this thread, or null, in which case record() does nothing. Reads on
// other threads never reach it.
thread_local ReadFailureLog* current_read_failures = nullptr;

// Rethrowing is how the type behind an exception_ptr is examined, so `error` must not be null.
bool missing_member(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ::com::ComError& e) {
    return e.hresult() == ::com::DISP_E_UNKNOWNNAME_;
  } catch (...) {
    return false;
  }
}
}  // namespace

// Logs nest like a stack through previous_, so they must be destroyed on the same thread in
// reverse order of creation. An inner log does not pass its failures to the outer one.
ReadFailureLog::ReadFailureLog() : previous_(current_read_failures) { current_read_failures = this; }
ReadFailureLog::~ReadFailureLog() { current_read_failures = previous_; }

void ReadFailureLog::record(const std::string& member, const std::exception_ptr& error) {
  if (!current_read_failures) return;
  // Counted before the filter below: one missing member and one other error leave failures() at 2
  // but a single entry.
  ++current_read_failures->failures_;
  if (!missing_member(error)) current_read_failures->entries_.push_back(error_payload(member, error));
}

std::size_t ReadFailureLog::failures() { return current_read_failures ? current_read_failures->failures_ : 0; }

::com::Variant safe_value(const ::com::Dispatch& object, std::string_view name) {
  // A null object is not a failed read: it gives null and leaves the failure count unchanged.
  if (!object) return ::com::Variant::null();
  try {
    return object.is_method(name) ? object.call(name) : object.get(name);
  } catch (const std::exception&) {
    ReadFailureLog::record(std::string(name), std::current_exception());
    return ::com::Variant::null();
  }
}

// The first reading of a name wins. The pointer refers into `values`, so a later read() can
// invalidate it.
const ::com::Variant* MemberReads::find(std::string_view name) const {
  for (const auto& [member, value] : values)
    if (member == name) return &value;
  return nullptr;
}

::com::Variant MemberReads::read(std::string_view name) {
  auto value = safe_value(object, name);
  // Stores the view and not its characters, so `name` must outlive this record. A null from a
  // failed read is kept too; only the failure log shows the difference.
  values.emplace_back(name, value);
  return value;
}

std::string safe_str(const ::com::Dispatch& object, std::string_view name) { return str_of(safe_value(object, name)); }

Json safe_int(const ::com::Dispatch& object, std::string_view name) { return int_of(safe_value(object, name)); }

Json safe_bool(const ::com::Dispatch& object, std::string_view name) { return bool_of(safe_value(object, name)); }

// Always makes a method call, where safe_int first asks is_method and may read a property instead.
Json safe_call_int(const ::com::Dispatch& object, std::string_view name) {
  if (!object) return nullptr;
  try {
    return int_of(object.call(name));
  } catch (const std::exception&) {
    ReadFailureLog::record(std::string(name), std::current_exception());
    return nullptr;
  }
}

Json read_changed(const ::com::Dispatch& document) { return safe_bool(document, "Changed"); }

Json json_safe(const ::com::Variant& value) {
  if (auto scalar = corvane::com::scalar_json(value)) return *scalar;
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& member : value.as_array()) out.push_back(json_safe(member));
    return out;
  }
  // Gives the integer referred to, not the reference.
  if (value.type() == ::com::VarType::byref_i4) return *value.as_byref();
  return Json{{"available", true}, {"type", "COMObject"}};
}

// The handlers run from specific to general: a CorvaneError gives its text(), other standard
// exceptions their what(), and anything else a fixed message. `error` must not be null.
Json error_payload(const std::string& interface_name, const std::exception_ptr& error) {
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const CorvaneError& e) {
    message = e.text();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown failure";
  }
  return Json{{"interface", interface_name}, {"errorType", error_type_name(error)}, {"message", message}};
}

// Descends into the first unequal child and extends the path on the way: with path "row", {"a":
// [1, 2]} against {"a": [1, 3]} is reported at row.a[1].
std::string first_structure_difference(const Json& expected, const Json& actual, const std::string& path) {
  if (expected.is_object() && actual.is_object()) {
    std::vector<std::string> missing, added;
    for (const auto& [key, value] : expected.items()) {
      if (!actual.contains(key)) missing.push_back(key);
    }
    for (const auto& [key, value] : actual.items()) {
      if (!expected.contains(key)) added.push_back(key);
    }
    // Key sets are settled before values, which guarantees that actual.at(key) below finds its
    // key. Sorting makes the message independent of member order.
    if (!missing.empty() || !added.empty()) {
      std::sort(missing.begin(), missing.end());
      std::sort(added.begin(), added.end());
      return path + ": отсутствуют " + corvane::quoted(missing) + ", добавлены " + corvane::quoted(added) + ".";
    }
    for (const auto& [key, value] : expected.items()) {
      if (value != actual.at(key)) return first_structure_difference(value, actual.at(key), path + "." + key);
    }
  } else if (expected.is_array() && actual.is_array()) {
    // The shared prefix is compared before the lengths, so [1, 2] against [1, 3, 4] reports
    // element 1 and not the sizes 2 and 3.
    std::size_t common = std::min(expected.size(), actual.size());
    for (std::size_t i = 0; i < common; ++i) {
      if (expected.at(i) != actual.at(i))
        return first_structure_difference(expected.at(i), actual.at(i), path + "[" + std::to_string(i) + "]");
    }
    if (expected.size() != actual.size())
      return path + ": ожидалось элементов " + std::to_string(expected.size()) + ", получено " +
             std::to_string(actual.size()) + ".";
  } else if (expected != actual) {
    return path + ": ожидалось " + literal(expected) + ", получено " + literal(actual) + ".";
  }
  // Reached when the values are equal, or when objects hold the same members in another order,
  // which ordered_json counts as unequal.
  return path + ": различие не локализовано.";
}

// Built from the tolerant reads, so all five keys are present even when a property fails; its
// value is then an empty string or null.
Json document_payload(const ::com::Dispatch& document) {
  return Json{{"name", safe_str(document, "Name")},
              {"path", safe_str(document, "PathName")},
              {"documentType", safe_int(document, "DocumentType")},
              {"changed", read_changed(document)},
              {"readOnly", safe_bool(document, "ReadOnly")}};
}

}  // namespace corvane::services::specification_model
