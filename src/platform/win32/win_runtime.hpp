#pragma once

#include <memory>
#include <set>
#include <string>

#include "platform/com/com_runtime.hpp"
#include "platform/win32/com_ptr.hpp"
#include "platform/win32/windows_api.hpp"

namespace win32 {

// A registered type library loaded with LoadRegTypeLib. Loading it also
// makes its interfaces known by name to every Windows handle's query.
class WinTypeLibrary : public com::TypeLibrary {
 public:
  WinTypeLibrary(std::string guid, ComPtr<ITypeLib> library);
  std::string guid() const override { return guid_; }
  bool has_interface(const std::string& interface_name) const override;

 private:
  std::string guid_;
  ComPtr<ITypeLib> library_;
  std::set<std::string> interfaces_;
};

// The COM runtime of Windows (ole32 and oleaut32).
class WinRuntime : public com::ComRuntime {
 public:
  void initialise() override;
  void release() override;
  void free_unused_libraries() override;
  void pump_messages() override;
  std::shared_ptr<com::TypeLibrary> load_type_library(const std::string& guid, int major, int minor) override;
  // CLSIDFromProgID then GetActiveObject: CO_E_CLASSSTRING or
  // REGDB_E_CLASSNOTREG for an unknown ProgID, MK_E_UNAVAILABLE when none runs.
  com::Dispatch attach(const std::string& prog_id) override;
  // CoCreateInstance with CLSCTX_LOCAL_SERVER.
  com::Dispatch start_local_server(const std::string& prog_id) override;
};

WinRuntime& win_runtime();

}  // namespace win32
