#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace com {

class Dispatch;
class DispatchImpl;

// The kinds of VARIANT that cross the bridge.
enum class VarType {
  empty,     // VT_EMPTY (also "argument omitted")
  null,      // VT_NULL
  boolean,   // VT_BOOL
  i4,        // VT_I4
  i8,        // VT_I8
  r8,        // VT_R8
  bstr,      // VT_BSTR, held as UTF-8
  dispatch,  // VT_DISPATCH (a null dispatch is possible)
  array,     // VT_ARRAY | VT_VARIANT
  byref_i4,  // VT_BYREF | VT_I4: a 32-bit integer cell the callee may fill
};

const char* var_type_name(VarType type);

// A by-reference 32-bit integer cell for out-parameters.
using Int32Cell = std::shared_ptr<std::int32_t>;

class Variant {
 public:
  struct Null {
    friend bool operator==(Null, Null) { return true; }
  };

  Variant();
  Variant(Null);
  Variant(bool value);
  Variant(int value);
  Variant(double value);
  Variant(const char* value);
  Variant(std::string value);
  Variant(Dispatch value);
  Variant(std::vector<Variant> value);

  static Variant null();
  static Variant i4(std::int32_t value);
  static Variant i8(std::int64_t value);
  static Variant r8(double value);
  static Variant byref(Int32Cell cell);
  static Variant byref_i4(std::int32_t initial = 0);

  VarType type() const;
  bool is_empty() const { return type() == VarType::empty; }
  bool is_null() const { return type() == VarType::null; }
  // Empty or null.
  bool is_nothing() const { return is_empty() || is_null(); }
  bool is_dispatch() const { return type() == VarType::dispatch; }
  bool is_array() const { return type() == VarType::array; }
  bool is_string() const { return type() == VarType::bstr; }
  bool is_numeric() const;

  // Strict readers: the value must already be of that kind, else
  // ComError DISP_E_TYPEMISMATCH.
  bool as_bool() const;
  std::int32_t as_i4() const;
  std::int64_t as_i8() const;
  double as_r8() const;
  const std::string& as_string() const;
  Dispatch as_dispatch() const;
  const std::vector<Variant>& as_array() const;
  std::vector<Variant>& as_array();
  const Int32Cell& as_byref() const;

  // Conversions by VARIANT coercion rules (VariantChangeType): numbers and
  // booleans convert among each other, a text converts to a number when it
  // parses completely. A by-reference cell converts as its value. Anything
  // else raises ComError DISP_E_TYPEMISMATCH.
  bool to_bool() const;
  std::int32_t to_i4() const;
  std::int64_t to_i8() const;
  double to_r8() const;
  std::string to_string() const;

  // A readable rendering for diagnostics and test failures.
  std::string debug() const;

  friend bool operator==(const Variant& a, const Variant& b);

 private:
  using Storage = std::variant<std::monostate, Null, bool, std::int32_t, std::int64_t, double, std::string,
                               std::shared_ptr<DispatchImpl>, std::vector<Variant>, Int32Cell>;
  Storage value_;
};

using Args = std::vector<Variant>;

}  // namespace com
