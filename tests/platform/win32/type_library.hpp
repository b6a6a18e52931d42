#pragma once

#include <filesystem>

#include "platform/win32/com_adapter.hpp"

namespace win32_test {

// A type library of empty dispinterfaces written with CreateTypeLib2 and
// registered (version 1.0, neutral locale) for the life of the object.
class RegisteredTypeLibrary {
 public:
  RegisteredTypeLibrary(const std::filesystem::path& file, const GUID& library, const InterfaceNames& interfaces);
  ~RegisteredTypeLibrary();
  RegisteredTypeLibrary(const RegisteredTypeLibrary&) = delete;
  RegisteredTypeLibrary& operator=(const RegisteredTypeLibrary&) = delete;

 private:
  GUID library_;
};

}  // namespace win32_test
