/*
 * Implements an in-memory automation object whose answers are fixed, so tests can compare what
 * arrives through a bridge with known values. Reads, writes and calls are chosen by comparing the
 * member name, and a request that matches nothing ends in a thrown ComError. The two name sets
 * separate a known member used the wrong way (member not found) from a name that does not exist
 * (unknown name). Only the name and the child are state.
 */
#include "platform/win32/widget.hpp"

#include <set>

#include "platform/com/com_error.hpp"

namespace win32_test {

namespace {

const std::set<std::string> kMethods = {"Measure", "Echo", "Fail", "Typed", "Points", "_NewEnum"};
const std::set<std::string> kProperties = {"Name", "Count", "Ratio", "Big", "Nothing", "Blank", "Child"};

// An index of -1 means that no particular argument is at fault; otherwise it counts from 0.
[[noreturn]] void refuse(com::HRESULT code, const std::string& what, int arg = -1) {
  throw com::ComError(code, "ITestWidget", what, arg);
}

void expect_count(const com::Args& args, std::size_t count, const std::string& name) {
  if (args.size() != count) refuse(com::DISP_E_BADPARAMCOUNT_, name + ": wrong number of arguments");
}

}  // namespace

// The child gets no child of its own, so asking it for "Child" gives a null dispatch.
com::Dispatch Widget::make() {
  auto widget = std::make_shared<Widget>();
  widget->child_ = std::make_shared<Widget>();
  widget->child_->name_ = "Child";
  return com::Dispatch(widget);
}

com::Variant Widget::get(std::string_view member) {
  const std::string name(member);
  if (name == "Name") return name_;
  if (name == "Count") return 3;
  if (name == "Ratio") return 2.5;
  // 2 to the power 40 does not fit in 32 bits, so a reply narrowed on the way would show.
  if (name == "Big") return com::Variant::i8(std::int64_t{1} << 40);
  if (name == "Nothing") return com::Variant::null();
  if (name == "Blank") return {};
  if (name == "Child") return child_ ? com::Variant(com::Dispatch(child_)) : com::Variant(com::Dispatch());
  if (kMethods.count(name)) refuse(com::DISP_E_MEMBERNOTFOUND_, name + " is a method");
  refuse(com::DISP_E_UNKNOWNNAME_, "unknown member " + name);
}

void Widget::put(std::string_view member, const com::Variant& value) {
  const std::string name(member);
  if (name == "Name") {
    if (!value.is_string()) refuse(com::DISP_E_TYPEMISMATCH_, "Name takes a text", 0);
    name_ = value.as_string();
    return;
  }
  if (kProperties.count(name) || kMethods.count(name)) refuse(com::DISP_E_MEMBERNOTFOUND_, name + " is read-only");
  refuse(com::DISP_E_UNKNOWNNAME_, "unknown member " + name);
}

com::Variant Widget::call(std::string_view member, const com::Args& args) {
  const std::string name(member);
  if (name == "Measure") {
    expect_count(args, 2, name);
    // Both cells are checked before either is written, so a refused call changes neither. With 5
    // and 0 passed in, they end as 12 and -2.
    for (int i = 0; i < 2; ++i) {
      if (args[i].type() != com::VarType::byref_i4) refuse(com::DISP_E_TYPEMISMATCH_, "Measure fills cells", i);
    }
    *args[0].as_byref() += 7;
    *args[1].as_byref() = -2;
    return 1;
  }
  if (name == "Echo") {
    expect_count(args, 1, name);
    return args[0];
  }
  if (name == "Fail") refuse(com::hr(0x80041001u), "Fail: the widget refuses");
  if (name == "Typed") {
    expect_count(args, 2, name);
    if (args[0].type() != com::VarType::i4) refuse(com::DISP_E_TYPEMISMATCH_, "Typed: a number first", 0);
    if (!args[1].is_string()) refuse(com::DISP_E_TYPEMISMATCH_, "Typed: a text second", 1);
    return args[1].as_string() + std::to_string(args[0].as_i4());
  }
  if (name == "Points") return std::vector<com::Variant>{true, 1.5, std::vector<com::Variant>{10, 20}};
  if (name == "_NewEnum") return std::vector<com::Variant>{"a", 2, com::Dispatch(child_)};
  if (kProperties.count(name)) refuse(com::DISP_E_MEMBERNOTFOUND_, name + " is a property");
  refuse(com::DISP_E_UNKNOWNNAME_, "unknown member " + name);
}

// An interface it does not answer gives a null dispatch, not an error. shared_from_this needs an
// object already owned by a shared_ptr, as make() arranges.
com::Dispatch Widget::query(std::string_view interface_name) {
  if (interface_name == "ITestWidget" || interface_name == "IUnknown") return com::Dispatch(shared_from_this());
  return {};
}

bool Widget::is_method(std::string_view member) { return kMethods.count(std::string(member)) > 0; }

}  // namespace win32_test
