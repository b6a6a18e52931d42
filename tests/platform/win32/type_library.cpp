/*
 * Writes a small type library to disk and registers it, so that a lookup by GUID finds the given
 * interface names. The constructor fills the library through its creation interface and saves it,
 * then loads the saved file again as an ITypeLib, the form that registration takes. The destructor
 * withdraws the registration by the same GUID, version, locale and system kind.
 */
#include "platform/win32/type_library.hpp"

#include <stdexcept>

#include "platform/win32/com_ptr.hpp"
#include "platform/win32/wide_text.hpp"

namespace win32_test {

namespace {

void check(HRESULT result, const char* what) {
  if (FAILED(result)) throw std::runtime_error(std::string(what) + " failed");
}

}  // namespace

RegisteredTypeLibrary::RegisteredTypeLibrary(const std::filesystem::path& file, const GUID& library,
                                             const InterfaceNames& interfaces)
    : library_(library) {
  using win32::ComPtr;
  const std::wstring path = file.wstring();
  ComPtr<ICreateTypeLib2> creator;
  check(CreateTypeLib2(SYS_WIN64, path.c_str(), creator.put()), "CreateTypeLib2");
  check(creator->SetGuid(library), "SetGuid");
  check(creator->SetVersion(1, 0), "SetVersion");
  check(creator->SetLcid(LOCALE_NEUTRAL), "SetLcid");
  check(creator->SetName(const_cast<LPOLESTR>(L"VerlindeTest")), "SetName");

  // Each dispinterface names IDispatch as its base, and that description comes from the registered
  // stdole 2.0 library.
  ComPtr<ITypeLib> standard;
  ComPtr<ITypeInfo> dispatch_info;
  check(LoadRegTypeLib(IID_StdOle, 2, 0, LOCALE_NEUTRAL, standard.put()), "LoadRegTypeLib(stdole)");
  check(standard->GetTypeInfoOfGuid(IID_IDispatch, dispatch_info.put()), "GetTypeInfoOfGuid(IDispatch)");

  for (const auto& [name, iid] : interfaces) {
    std::wstring wide = win32::widen(name);
    ComPtr<ICreateTypeInfo> info;
    check(creator->CreateTypeInfo(wide.data(), TKIND_DISPATCH, info.put()), "CreateTypeInfo");
    check(info->SetGuid(iid), "SetGuid");
    HREFTYPE base = 0;
    check(info->AddRefTypeInfo(dispatch_info.get(), &base), "AddRefTypeInfo");
    check(info->AddImplType(0, base), "AddImplType");
    check(info->LayOut(), "LayOut");
  }
  check(creator->SaveAllChanges(), "SaveAllChanges");
  creator.reset();

  ComPtr<ITypeLib> loaded;
  // REGKIND_NONE loads without registering, which leaves registration to the explicit call below.
  // As that is the last step, an earlier throw leaves nothing registered.
  check(LoadTypeLibEx(path.c_str(), REGKIND_NONE, loaded.put()), "LoadTypeLibEx");
  check(RegisterTypeLib(loaded.get(), const_cast<LPOLESTR>(path.c_str()), nullptr), "RegisterTypeLib");
}

// The result is ignored because a destructor must not throw. The file stays on disk.
RegisteredTypeLibrary::~RegisteredTypeLibrary() { UnRegisterTypeLib(library_, 1, 0, LOCALE_NEUTRAL, SYS_WIN64); }

}  // namespace win32_test
