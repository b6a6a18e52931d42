#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/com/dispatch.hpp"

namespace win32_test {

// A small automation object with one member of each shape the back-end
// uses: properties of every kind, a read-only one, by-reference out-values,
// a tuple reply, typed arguments, a failing method, a child object and an
// enumeration. It answers the interface "ITestWidget".
class Widget : public com::DispatchImpl, public std::enable_shared_from_this<Widget> {
 public:
  static com::Dispatch make();

  com::Variant get(std::string_view member) override;
  void put(std::string_view member, const com::Variant& value) override;
  com::Variant call(std::string_view member, const com::Args& args) override;
  com::Dispatch query(std::string_view interface_name) override;
  bool is_method(std::string_view member) override;
  const void* identity() const override { return this; }

 private:
  std::string name_ = "Втулка";
  std::shared_ptr<Widget> child_;
};

}  // namespace win32_test
