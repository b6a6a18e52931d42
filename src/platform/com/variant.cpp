/*
 * Holds one automation value in a std::variant and reads it back in two ways. The as_ readers
 * demand the exact kind, while the to_ conversions switch on type() and coerce through those
 * readers. Both report an unsuitable kind through mismatch, as a ComError. The kind is not stored
 * separately: it follows from which alternative of the storage is active.
 */
#include "platform/com/variant.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/com/com_error.hpp"
#include "platform/com/dispatch.hpp"

namespace com {

namespace {

// Being noreturn, it can end a value-returning function or a switch branch without a return after
// it.
[[noreturn]] void mismatch(const char* wanted, VarType got) {
  throw ComError(DISP_E_TYPEMISMATCH_, "Variant", std::string("expected ") + wanted + ", got " + var_type_name(got));
}

// A comma counts as the decimal sign, so "1,5" gives 1.5, but "1,234,5" becomes "1.234.5" and
// fails at the second point. Blanks after the number are accepted, other trailing characters are
// not.
bool parse_double(const std::string& text, double& out) {
  if (text.empty()) return false;
  std::string copy = text;
  for (auto& ch : copy) {
    if (ch == ',') ch = '.';
  }
  // strtod sets errno on a range error but does not reset it on success, so an old value would
  // look like a failure.
  errno = 0;
  char* end = nullptr;
  out = std::strtod(copy.c_str(), &end);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  return errno == 0 && end && *end == '\0' && std::isfinite(out);
}

std::int64_t checked_round(double value, double lo, double hi) {
  if (!std::isfinite(value)) throw ComError(DISP_E_TYPEMISMATCH_, "Variant", "not a finite number");
  // In the default rounding mode ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  double rounded = std::nearbyint(value);
  if (rounded < lo || rounded > hi) throw ComError(hr(0x8002000Au), "Variant", "value out of range");
  return static_cast<std::int64_t>(rounded);
}

}  // namespace

const char* var_type_name(VarType type) {
  switch (type) {
    case VarType::empty: return "VT_EMPTY";
    case VarType::null: return "VT_NULL";
    case VarType::boolean: return "VT_BOOL";
    case VarType::i4: return "VT_I4";
    case VarType::i8: return "VT_I8";
    case VarType::r8: return "VT_R8";
    case VarType::bstr: return "VT_BSTR";
    case VarType::dispatch: return "VT_DISPATCH";
    case VarType::array: return "VT_ARRAY|VT_VARIANT";
    case VarType::byref_i4: return "VT_BYREF|VT_I4";
  }
  return "?";
}

Variant::Variant() : value_(std::monostate{}) {}
Variant::Variant(Null) : value_(Null{}) {}
Variant::Variant(bool value) : value_(value) {}
Variant::Variant(int value) : value_(static_cast<std::int32_t>(value)) {}
Variant::Variant(double value) : value_(value) {}
// Without this overload a string literal would choose the bool constructor, because pointer to
// bool is a built-in conversion and std::string is not. A null pointer becomes an empty text.
Variant::Variant(const char* value) : value_(std::string(value ? value : "")) {}
Variant::Variant(std::string value) : value_(std::move(value)) {}
// A null handle still gives a value of kind dispatch, not an empty one.
Variant::Variant(Dispatch value) : value_(value.impl()) {}
Variant::Variant(std::vector<Variant> value) : value_(std::move(value)) {}

Variant Variant::null() { return Variant(Null{}); }
Variant Variant::i4(std::int32_t value) { return Variant(static_cast<int>(value)); }
// Goes round the constructors: a 64-bit integer converts equally well to bool, int and double, so
// a constructor call would be ambiguous.
Variant Variant::i8(std::int64_t value) {
  Variant v;
  v.value_ = value;
  return v;
}
Variant Variant::r8(double value) { return Variant(value); }
Variant Variant::byref(Int32Cell cell) {
  Variant v;
  // A missing cell is replaced by a new one holding 0, because the conversions dereference the
  // cell without a check. Copies of the value share the cell, so a number the callee writes is
  // seen through each copy.
  v.value_ = cell ? std::move(cell) : std::make_shared<std::int32_t>(0);
  return v;
}
Variant Variant::byref_i4(std::int32_t initial) { return byref(std::make_shared<std::int32_t>(initial)); }

// The numbers are positions in Storage; reordering its alternatives or inserting one means
// changing this switch with it.
VarType Variant::type() const {
  switch (value_.index()) {
    case 0: return VarType::empty;
    case 1: return VarType::null;
    case 2: return VarType::boolean;
    case 3: return VarType::i4;
    case 4: return VarType::i8;
    case 5: return VarType::r8;
    case 6: return VarType::bstr;
    case 7: return VarType::dispatch;
    case 8: return VarType::array;
    default: return VarType::byref_i4;
  }
}

bool Variant::is_numeric() const {
  auto t = type();
  return t == VarType::i4 || t == VarType::i8 || t == VarType::r8;
}

bool Variant::as_bool() const {
  if (auto p = std::get_if<bool>(&value_)) return *p;
  mismatch("VT_BOOL", type());
}
std::int32_t Variant::as_i4() const {
  if (auto p = std::get_if<std::int32_t>(&value_)) return *p;
  mismatch("VT_I4", type());
}
std::int64_t Variant::as_i8() const {
  if (auto p = std::get_if<std::int64_t>(&value_)) return *p;
  mismatch("VT_I8", type());
}
double Variant::as_r8() const {
  if (auto p = std::get_if<double>(&value_)) return *p;
  mismatch("VT_R8", type());
}
const std::string& Variant::as_string() const {
  if (auto p = std::get_if<std::string>(&value_)) return *p;
  mismatch("VT_BSTR", type());
}
Dispatch Variant::as_dispatch() const {
  if (auto p = std::get_if<std::shared_ptr<DispatchImpl>>(&value_)) return Dispatch(*p);
  mismatch("VT_DISPATCH", type());
}
const std::vector<Variant>& Variant::as_array() const {
  if (auto p = std::get_if<std::vector<Variant>>(&value_)) return *p;
  mismatch("VT_ARRAY", type());
}
std::vector<Variant>& Variant::as_array() {
  if (auto p = std::get_if<std::vector<Variant>>(&value_)) return *p;
  mismatch("VT_ARRAY", type());
}
const Int32Cell& Variant::as_byref() const {
  if (auto p = std::get_if<Int32Cell>(&value_)) return *p;
  mismatch("VT_BYREF|VT_I4", type());
}

// Empty reads as false, but null is a mismatch. A text may be one of the listed spellings or a
// number, so "0,0" is false and "yes" raises.
bool Variant::to_bool() const {
  switch (type()) {
    case VarType::boolean: return as_bool();
    case VarType::i4: return as_i4() != 0;
    case VarType::i8: return as_i8() != 0;
    case VarType::r8: return as_r8() != 0.0;
    case VarType::byref_i4: return *as_byref() != 0;
    case VarType::empty: return false;
    case VarType::bstr: {
      const auto& s = as_string();
      if (s == "True" || s == "true" || s == "#TRUE#") return true;
      if (s == "False" || s == "false" || s == "#FALSE#") return false;
      double d = 0;
      if (parse_double(s, d)) return d != 0.0;
      mismatch("VT_BOOL", type());
    }
    default: mismatch("VT_BOOL", type());
  }
}

// Texts and doubles share the same rounding, so "2,5" gives 2. Null, dispatch and array values
// have no number and raise.
std::int64_t Variant::to_i8() const {
  switch (type()) {
    case VarType::boolean: return as_bool() ? -1 : 0;  // VARIANT_TRUE is -1
    case VarType::i4: return as_i4();
    case VarType::i8: return as_i8();
    case VarType::r8:
      return checked_round(as_r8(), static_cast<double>(std::numeric_limits<std::int64_t>::min()),
                           static_cast<double>(std::numeric_limits<std::int64_t>::max()));
    case VarType::byref_i4: return *as_byref();
    case VarType::empty: return 0;
    case VarType::bstr: {
      double d = 0;
      if (!parse_double(as_string(), d)) mismatch("a number", type());
      return checked_round(d, static_cast<double>(std::numeric_limits<std::int64_t>::min()),
                           static_cast<double>(std::numeric_limits<std::int64_t>::max()));
    }
    default: mismatch("a number", type());
  }
}

// Goes through to_i8 to take over its rounding, then narrows: 3000000000 converts there but raises
// here.
std::int32_t Variant::to_i4() const {
  std::int64_t v = to_i8();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    throw ComError(hr(0x8002000Au), "Variant", "value out of range");
  return static_cast<std::int32_t>(v);
}

double Variant::to_r8() const {
  switch (type()) {
    case VarType::boolean: return as_bool() ? -1.0 : 0.0;
    case VarType::i4: return as_i4();
    case VarType::i8: return static_cast<double>(as_i8());
    case VarType::r8: return as_r8();
    case VarType::byref_i4: return *as_byref();
    case VarType::empty: return 0.0;
    case VarType::bstr: {
      double d = 0;
      if (!parse_double(as_string(), d)) mismatch("a number", type());
      return d;
    }
    default: mismatch("a number", type());
  }
}

std::string Variant::to_string() const {
  switch (type()) {
    case VarType::bstr: return as_string();
    case VarType::empty: return "";
    case VarType::boolean: return as_bool() ? "True" : "False";
    case VarType::i4: return std::to_string(as_i4());
    case VarType::i8: return std::to_string(as_i8());
    case VarType::byref_i4: return std::to_string(*as_byref());
    case VarType::r8: {
      char buffer[64];
      // Fifteen significant digits hide binary rounding noise: 0.1 + 0.2 prints as 0.3.
      std::snprintf(buffer, sizeof buffer, "%.15g", as_r8());
      return buffer;
    }
    default: mismatch("VT_BSTR", type());
  }
}

std::string Variant::debug() const {
  switch (type()) {
    case VarType::empty: return "<empty>";
    case VarType::null: return "<null>";
    case VarType::dispatch: return as_dispatch() ? "<dispatch>" : "<null dispatch>";
    case VarType::bstr: return "'" + as_string() + "'";
    case VarType::byref_i4: return "<byref " + std::to_string(*as_byref()) + ">";
    case VarType::r8: {
      char buffer[64];
      // Seventeen digits tell any two different doubles apart, which to_string does not: 0.1 shows
      // as 0.10000000000000001.
      std::snprintf(buffer, sizeof buffer, "%.17g", as_r8());
      std::string s = buffer;
      // Marks a whole double as such, so 2.0 does not look like the integer 2. The "n" in the set
      // leaves "inf" and "nan" as they are.
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return s;
    }
    case VarType::array: {
      std::string s = "[";
      const auto& items = as_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) s += ", ";
        s += items[i].debug();
      }
      return s + "]";
    }
    default: return to_string();
  }
}

// Kinds must match before values are compared, so an i4 of 1 differs from an r8 of 1.0. Dispatch
// and by-reference values need their own cases, since comparing the stored pointers would test the
// handle or cell and not the object or number. Arrays come back here for each pair of elements.
bool operator==(const Variant& a, const Variant& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case VarType::dispatch: return Dispatch::same_object(a.as_dispatch(), b.as_dispatch());
    case VarType::byref_i4: return *a.as_byref() == *b.as_byref();
    default: return a.value_ == b.value_;
  }
}

}  // namespace com
