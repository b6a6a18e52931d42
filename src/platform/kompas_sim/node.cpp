/*
 * Gives simulated automation objects their identity and their answers to interface queries, and
 * carries values between the VARIANT and JSON forms. A value put into a stored member goes through
 * convert_put, which checks it and converts it to the declared kind; variant_of turns the stored
 * JSON back into a variant, and json_of maps a scalar without a declared kind. A node shares the
 * closed flag of its owner document, and its serial comes from one process-wide counter.
 */
#include "platform/kompas_sim/node.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/com/com_error.hpp"
#include "platform/com/dispatch.hpp"
#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/server.hpp"

namespace kompas_sim {

namespace {

// The first number is 1, so 0 can stand for no node; the atomic increment keeps numbers distinct
// when threads make nodes at the same time.
std::uint64_t next_serial() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

}  // namespace

Node::Node(Instance* instance, std::vector<std::string> interfaces)
    : instance_(instance), serial_(next_serial()), interfaces_(std::move(interfaces)) {}

Node::~Node() = default;

// The owner and its closed flag change together. A null owner drops both, after which
// document_closed() answers false.
void Node::set_owner(DocumentModel* owner) {
  owner_ = owner;
  owner_closed_ = owner ? owner->closed_flag() : nullptr;
}

bool Node::answers_query(const std::string& interface_name) const {
  if (interface_name == "IUnknown") return true;
  if (!Server::instance().interface_known(interface_name)) return false;
  return std::find(interfaces_.begin(), interfaces_.end(), interface_name) != interfaces_.end();
}

// A node without an owner document or with persistent_id 0 has no name; id 7 in a document named
// "a" gives "a#7".
std::string Node::selector_name() const {
  auto* document = owner_document();
  if (!document || persistent_id == 0) return "";
  return document->name() + "#" + std::to_string(persistent_id);
}

bool valid_utf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    // The high bits of the lead byte give the length: 0xD0 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 matches no pattern, gets 0 and is refused.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms are refused: C0 80 decodes to 0 with a length of 2, although 0 fits in one
    // byte. Surrogates and values past 0x10FFFF fail here too.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

nlohmann::json convert_put(const com::Variant& value, ValueKind kind, const std::string& source, int arg_index) {
  using com::VarType;
  auto mismatch = [&](const char* what) -> nlohmann::json {
    throw com::ComError(com::DISP_E_TYPEMISMATCH_, source, std::string("cannot convert the value to ") + what,
                        arg_index);
  };
  // These two checks stand before the switch, so they hold for every kind, also for dispatch and
  // any, which convert nothing.
  if (value.type() == VarType::r8 && !std::isfinite(value.as_r8()))
    throw com::ComError(com::E_INVALIDARG_, source, "NaN or infinity is not a valid value");
  if (value.type() == VarType::bstr && !valid_utf8(value.as_string()))
    throw com::ComError(com::E_INVALIDARG_, source, "text is not valid UTF-8");
  try {
    switch (kind) {
      case ValueKind::boolean:
        if (value.is_nothing() || value.is_dispatch() || value.is_array()) return mismatch("VT_BOOL");
        return value.to_bool();
      case ValueKind::i4: {
        if (value.type() == VarType::r8 && std::trunc(value.as_r8()) != value.as_r8()) return mismatch("VT_I4");
        if (value.is_nothing() || value.is_dispatch() || value.is_array()) return mismatch("VT_I4");
        if (value.type() == VarType::bstr) {
          // A text is read as a real first, so one that reads as 2.5 is refused just like the real
          // 2.5, while 2.0 passes.
          double d = value.to_r8();
          if (std::trunc(d) != d) return mismatch("VT_I4");
        }
        return value.to_i4();
      }
      case ValueKind::r8:
        if (value.is_nothing() || value.is_dispatch() || value.is_array()) return mismatch("VT_R8");
        return value.to_r8();
      case ValueKind::string:
        if (value.is_null() || value.is_dispatch() || value.is_array()) return mismatch("VT_BSTR");
        return value.to_string();
      case ValueKind::dispatch:
      case ValueKind::any: break;
    }
  } catch (const com::ComError& error) {
    // Errors are rethrown under the caller's source. A type mismatch points at the argument; other
    // conversion errors carry -1 instead.
    bool names_argument = error.hresult() == com::DISP_E_TYPEMISMATCH_;
    throw com::ComError(error.hresult(), source, error.description(), names_argument ? arg_index : -1);
  }
  return nullptr;
}

com::Variant variant_of(const nlohmann::json& value, ValueKind kind) {
  // A declared scalar kind decides the variant's type, and get throws when the JSON cannot give
  // it, for example on null. The other kinds go by the JSON's own type.
  switch (kind) {
    case ValueKind::boolean: return com::Variant(value.get<bool>());
    case ValueKind::i4: return com::Variant::i4(value.get<std::int32_t>());
    case ValueKind::r8: return com::Variant(value.get<double>());
    case ValueKind::string: return com::Variant(value.get<std::string>());
    default: break;
  }
  if (value.is_null()) return com::Variant::null();
  if (value.is_boolean()) return com::Variant(value.get<bool>());
  if (value.is_number_integer()) return com::Variant::i4(value.get<std::int32_t>());
  if (value.is_number_float()) return com::Variant(value.get<double>());
  if (value.is_string()) return com::Variant(value.get<std::string>());
  if (value.is_array()) {
    std::vector<com::Variant> items;
    for (const auto& item : value) items.push_back(variant_of(item, ValueKind::any));
    return com::Variant(std::move(items));
  }
  return com::Variant();
}

nlohmann::json json_of(const com::Variant& value) {
  switch (value.type()) {
    case com::VarType::boolean: return value.as_bool();
    case com::VarType::i4: return value.as_i4();
    case com::VarType::i8: return value.as_i8();
    case com::VarType::r8: return value.as_r8();
    case com::VarType::bstr: return value.as_string();
    default: return nullptr;
  }
}

}  // namespace kompas_sim
