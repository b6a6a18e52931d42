// The typed drawing-text service's own COM value readers: twins of the
// drawing content readers that never unwrap variants and name their failures
// by the service's records.
#include <filesystem>
#include <optional>
#include <system_error>

#include "corvane/errors.hpp"
#include "corvane/file_digest.hpp"
#include "corvane/services/drawing_text/internal.hpp"
#include "platform/com/com_error.hpp"
#include "platform/com/hresult.hpp"

namespace corvane::services::drawing_text {

using ::com::Dispatch;
using ::com::Variant;

Json error_payload(const std::exception& error) {
  // The service's own errors give their own record; any other exception is reduced to its type
  // name and message.
  if (const auto* corvane = dynamic_cast<const CorvaneError*>(&error)) return corvane->to_dict();
  return Json{{"type", error_type_name(error)}, {"message", std::string(error.what())}};
}

// The pointer must hold an exception. Rethrowing is the only way to look inside it, and something
// thrown that is not a std::exception still gets a payload of the same shape.
Json error_payload(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return error_payload(e);
  } catch (...) {
    return Json{{"type", "UnknownError"}, {"message", "UnknownError"}};
  }
}

// A value that is not an object becomes an empty Dispatch, not an error, so callers test the
// result.
Dispatch object_of(const Variant& value) { return value.is_dispatch() ? value.as_dispatch() : Dispatch(); }

// Reports a failed cast through `refusal` instead of throwing: it is filled exactly when the
// returned object is empty. Exceptions from the query itself still pass through. `cast` turns the
// refusal into a throw.
Dispatch cast_or_refusal(const Dispatch& object, std::string_view interface_name,
                         std::optional<::com::ComError>& refusal) {
  // The name is spelt out only for a failure: a cast that succeeds makes no text.
  const auto name = [interface_name] { return std::string(interface_name); };
  if (!object) {
    refusal.emplace(::com::E_NOINTERFACE_, name(), "null object has no " + name());
    return {};
  }
  auto typed = object.cached_query(interface_name);
  if (!typed) refusal.emplace(::com::E_NOINTERFACE_, name(), "QueryInterface(" + name() + ") refused");
  return typed;
}

Dispatch cast(const Dispatch& object, std::string_view interface_name) {
  std::optional<::com::ComError> refusal;
  auto typed = cast_or_refusal(object, interface_name, refusal);
  if (refusal) throw *refusal;
  return typed;
}

// Unlike cast, this never loses the object: a refused or failing query gives back the one passed
// in, and a null object comes back as null.
Dispatch cast_if_possible(const Dispatch& object, std::string_view interface_name) {
  // The untyped object still answers by name; a refusal is an answer here, not a failure to raise and catch.
  if (!object) return object;
  try {
    auto typed = object.cached_query(interface_name);
    return typed ? typed : object;
  } catch (const std::exception&) {
    return object;
  }
}

// The test really reads the member, so it costs a call on the object.
bool has_member(const Dispatch& object, std::string_view name) {
  if (!object) return false;
  try {
    object.get(name);
    return true;
  } catch (const std::exception&) {
    return false;  // a failed read is the answer "no such member"
  }
}

namespace {

std::int64_t integer_of(const Variant& value) { return value.is_nothing() ? 0 : value.to_i8(); }

// All or nothing: one failed element discards those already read and leaves the message in
// `failure`. With base 1 and count 3 it asks for 1, 2 and 3; a count of 0 succeeds with an empty
// list.
std::optional<std::vector<Variant>> by_index(const Dispatch& collection, const std::string& accessor, int base,
                                             std::int64_t count, std::string& failure) {
  std::vector<Variant> out;
  try {
    for (std::int64_t i = 0; i < count; ++i)
      out.push_back(collection.call(accessor, {Variant::i4(static_cast<std::int32_t>(base + i))}));
  } catch (const std::exception& error) {
    failure = error.what();
    return std::nullopt;
  }
  return out;
}

// The elements that _NewEnum yields, or nullopt when it cannot be used.
std::optional<std::vector<Variant>> enumeration(const Dispatch& object) {
  try {
    auto value = object.call("_NewEnum");
    // Only an enumeration that arrives as an array is used; any other value counts as none.
    if (value.is_array()) return value.as_array();
  } catch (const std::exception&) {
    // no enumeration: the caller falls back to the accessor
  }
  return std::nullopt;
}

// Count, tolerant: 0 when unreadable.
std::int64_t tolerant_count(const Dispatch& object) {
  try {
    return integer_of(object.get("Count"));
  } catch (const std::exception&) {
    return 0;  // an unreadable count reads as empty
  }
}

// The single-element accessor over 0..count-1, then 1..count; empty when both fail.
std::vector<Dispatch> by_single_member(const Dispatch& object, const std::string& member, std::int64_t count) {
  if (!object.is_method(member)) object.call(member, {Variant::i4(0)});  // a missing member fails as reported
  // Collections differ in their first index. For count 2 the indexes 0 and 1 are tried first; if
  // either fails, the list is started again with 1 and 2, so the two numberings never mix.
  for (int base : {0, 1}) {
    std::string failure;
    if (auto items = by_index(object, member, base, count, failure)) {
      std::vector<Dispatch> out;
      for (const auto& item : *items) out.push_back(object_of(item));
      return out;
    }
  }
  return {};
}

// `collection`, when given, is the collection member read already by the caller.
std::vector<Dispatch> text_elements(const Dispatch& object, const std::string& collection_member,
                                    const std::string& single_member, const Variant* collection) {
  // The count serves as a check on the collection member read next, and it decides whether the
  // single-element member is needed.
  auto count = tolerant_count(object);
  std::vector<Dispatch> elements;
  try {
    // variant_items drops empty elements, so the list can be shorter than Count even when the read
    // succeeded.
    const auto items = variant_items(collection ? *collection : object.get(collection_member));
    elements.reserve(items.size());
    for (const auto& element : items) elements.push_back(object_of(element));
  } catch (const std::exception&) {
    elements.clear();  // the single-element member is tried next
  }
  // A count of 0 may also mean that it was unreadable, so there is nothing to compare with and the
  // collection is taken as it is. Otherwise the sizes must agree: with Count 3 and two elements
  // the pair is dropped and the elements are fetched singly.
  if (count == 0 || static_cast<std::int64_t>(elements.size()) == count) return elements;
  return by_single_member(object, single_member, count);
}

}  // namespace

// The strict counterpart of text_elements: an unreadable Count throws, and so does a collection
// that cannot be listed, so a caller never mistakes a failure for an empty collection. Only a
// value that is no object, or a count of 0 or less, gives an empty list.
std::vector<Variant> collection_items(const Variant& value, const std::string& accessor) {
  auto collection = object_of(value);
  if (!collection) return {};
  auto count = integer_of(collection.get("Count"));
  if (count <= 0) return {};
  // A list whose length disagrees with Count is not used; the accessor is tried instead.
  if (auto items = enumeration(collection); items && static_cast<std::int64_t>(items->size()) == count) return *items;
  std::string failure = "unknown failure";
  // Index 0 comes first, then 1. The error below carries the message of the last attempt, the one
  // from base 1.
  for (int base : {0, 1})
    if (auto items = by_index(collection, accessor, base, count, failure)) return *items;
  throw CorvaneError("collection_enumeration_failed", "Не удалось перечислить " + accessor + ": " + failure);
}

std::vector<Dispatch> text_lines(const Dispatch& text, const Variant* lines) {
  return text_elements(text, "TextLines", "TextLine", lines);
}

std::vector<Dispatch> text_items(const Dispatch& line, const Variant* items) {
  return text_elements(line, "TextItems", "TextItem", items);
}

// Brings the forms in which a member may answer to one list. Nothing and an explicit false mean no
// elements, an array loses its empty elements, an enumerable object is listed, and any other value
// becomes a list of one.
std::vector<Variant> variant_items(const Variant& value) {
  if (value.is_nothing()) return {};
  if (value.type() == ::com::VarType::boolean && !value.as_bool()) return {};
  std::vector<Variant> out;
  if (value.is_array()) {
    for (const auto& element : value.as_array())
      if (!element.is_nothing() && !(element.is_dispatch() && !element.as_dispatch())) out.push_back(element);
    return out;
  }
  if (value.is_dispatch() && value.as_dispatch()) {
    // The recursion ends after one step, because the enumeration is passed on as an array and
    // takes the branch above, which also removes its empty elements.
    if (auto items = enumeration(value.as_dispatch())) return variant_items(Variant(*items));
  }
  return {value};
}

// Gives the id only when it is positive. Zero, a missing value, a refused interface and a failed
// read all give null, so callers have a single "no id" case.
Json object_id(const Dispatch& object) {
  try {
    auto typed = object ? object.query("IDrawingObject1") : Dispatch();
    if (!typed) return nullptr;
    auto value = typed.get("Id");
    if (value.is_nothing()) return nullptr;
    auto id = value.to_i8();
    if (id > 0) return id;
  } catch (const std::exception&) {
    // an owner without a readable id is named by its position
  }
  return nullptr;
}

// An unreadable member and an empty one look the same to the caller. For PathName both lead to a
// null file hash, which plan_core refuses.
std::string safe_str(const Dispatch& object, std::string_view member) {
  try {
    auto value = object.get(member);
    return value.is_nothing() ? std::string() : value.to_string();
  } catch (const std::exception&) {
    return {};  // tolerant read
  }
}

namespace {
// Shared by the three safe readers: null stands for no object, no value, a failed read or a failed
// conversion. The conversion runs inside the try, so a value of the wrong type is covered too.
template <class Convert>
Json tolerant(const Dispatch& object, std::string_view member, Convert convert) {
  if (!object) return nullptr;
  try {
    auto value = object.get(member);
    if (value.is_nothing()) return nullptr;
    return convert(value);
  } catch (const std::exception&) {
    return nullptr;  // tolerant read
  }
}
}  // namespace

Json safe_int(const Dispatch& object, std::string_view member) {
  return tolerant(object, member, [](const Variant& v) { return Json(v.to_i8()); });
}
Json safe_float(const Dispatch& object, std::string_view member) {
  return tolerant(object, member, [](const Variant& v) { return Json(v.to_r8()); });
}
Json safe_bool(const Dispatch& object, std::string_view member) {
  return tolerant(object, member, [](const Variant& v) { return Json(v.to_bool()); });
}

// Tests for a regular file first, with an error code instead of an exception, so a folder or a
// missing path gives null without an attempt to hash it.
Json file_sha256_or_null(const std::string& path) {
  if (path.empty()) return nullptr;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::path(path), ec) || ec) return nullptr;
  try {
    return corvane::file_sha256(path);
  } catch (const std::exception&) {
    return nullptr;  // an unreadable file has no hash
  }
}

// The strict counterpart of safe_bool: callers base decisions on this flag, so an unknown value
// must stop them and not pass for "unchanged".
bool read_required_changed(const Dispatch& document) {
  try {
    auto value = document.get("Changed");
    if (!value.is_nothing()) return value.to_bool();
  } catch (const std::exception&) {
    // refused below, fail-closed
  }
  throw CorvaneError("document_changed_unavailable",
                     "Не удалось прочитать обязательное expected-state поле document.Changed.");
}

// Adapts an inspection that does not need the file state; the checks are those of the overload
// below.
Json with_read_only_text_guard(const Dispatch& document, const std::string& scope_name,
                               const std::function<Json()>& inspect) {
  return with_read_only_text_guard(document, scope_name, [&](const DocumentFile&) { return inspect(); });
}

// Brackets the inspection between two reads of Changed and of the file hash and throws if either
// differs, so a result is returned only together with the evidence that it changed nothing.
Json with_read_only_text_guard(const Dispatch& document, const std::string& scope_name,
                               const std::function<Json(const DocumentFile&)>& inspect) {
  const auto changed_before = read_required_changed(document);
  DocumentFile before{safe_str(document, "PathName")};
  before.sha256 = file_sha256_or_null(before.path);
  // A reference into `before`, which the inspection receives as const, so the value compared
  // afterwards is still the one read first.
  const auto& sha_before = before.sha256;
  auto result = inspect(before);
  const auto changed_after = read_required_changed(document);
  // The path is read again, so a document that now points to another file is compared by that
  // file's content. For a document without a file both hashes are null and count as equal.
  const auto sha_after = file_sha256_or_null(safe_str(document, "PathName"));
  if (changed_before != changed_after)
    throw CorvaneError("readonly_text_inspection_modified_document",
                       "Read-only структурная инспекция изменила document.Changed.");
  if (sha_before != sha_after)
    throw CorvaneError("readonly_text_inspection_modified_file", "Read-only структурная инспекция изменила SHA файла.");
  // The inspection must return an object, as the two verification fields are added to it by name.
  result["document_scope"] = scope_name;
  result["read_only_verification"] =
      Json{{"changed_before", changed_before}, {"changed_after", changed_after}, {"changed_flag_unchanged", true},
           {"file_sha256_before", sha_before}, {"file_sha256_after", sha_after}, {"file_sha256_unchanged", true},
           {"mutation_performed", false}};
  return result;
}

// Each field is read tolerantly, so one unreadable property leaves an empty string or null in its
// place and the rest of the payload still arrives.
Json document_payload(const Dispatch& document) {
  return Json{{"name", safe_str(document, "Name")},
              {"path", safe_str(document, "PathName")},
              {"document_type", safe_int(document, "DocumentType")},
              {"read_only", safe_bool(document, "ReadOnly")},
              {"changed", safe_bool(document, "Changed")}};
}

}  // namespace corvane::services::drawing_text
