/*
 * Turns COM calls on Windows into the project's own handles and exceptions: a ProgID becomes a
 * class id, the class id a running or newly started server, and the server a com::Dispatch. A
 * failed HRESULT on these paths leaves through one helper as com::ComError with the system's text.
 * Nothing here initialises COM on its own, so the caller pairs initialisation and release on one
 * thread and makes the other COM calls between them.
 */
#include "platform/win32/win_runtime.hpp"

#include "platform/com/com_error.hpp"
#include "platform/win32/interface_ids.hpp"
#include "platform/win32/wide_text.hpp"
#include "platform/win32/win_dispatch.hpp"

namespace win32 {

namespace {

constexpr const char* kSource = "ComRuntime";

// The system's text is optional: with none for the code the message is the step plus "failed", as
// in "CoInitializeEx failed"; otherwise it is the step, a colon and the text.
[[noreturn]] void fail(HRESULT result, const std::string& what) {
  const std::string reason = system_message(result);
  throw com::ComError(static_cast<com::HRESULT>(result), kSource,
                      reason.empty() ? what + " failed" : what + ": " + reason);
}

CLSID class_of(const std::string& prog_id) {
  const std::wstring wide = widen(prog_id);
  CLSID clsid{};
  const HRESULT result = CLSIDFromProgID(wide.c_str(), &clsid);
  if (FAILED(result)) fail(result, "ProgID '" + prog_id + "'");
  return clsid;
}

// The root of a server: roots of one ProgID are one kind of object.
com::Dispatch dispatch_of(IUnknown* unknown, const std::string& what, const std::string& prog_id) {
  ComPtr<IDispatch> dispatch;
  const HRESULT result = unknown->QueryInterface(IID_IDispatch, dispatch.put_void());
  if (FAILED(result)) fail(result, what + " has no IDispatch");
  return wrap_dispatch(dispatch.get(), prog_id);
}

}  // namespace

WinTypeLibrary::WinTypeLibrary(std::string guid, ComPtr<ITypeLib> library)
    : guid_(std::move(guid)), library_(std::move(library)) {
  register_type_library(library_.get());
  const UINT count = library_->GetTypeInfoCount();
  for (UINT i = 0; i < count; ++i) {
    TYPEKIND kind{};
    // Type infos that cannot be read, and kinds such as enums, coclasses and aliases, are skipped
    // rather than failing the load, so has_interface answers false for them.
    if (FAILED(library_->GetTypeInfoType(i, &kind)) || (kind != TKIND_DISPATCH && kind != TKIND_INTERFACE)) continue;
    BSTR name = nullptr;
    if (SUCCEEDED(library_->GetDocumentation(static_cast<INT>(i), &name, nullptr, nullptr, nullptr))) {
      interfaces_.insert(from_bstr(name));
      SysFreeString(name);
    }
  }
}

bool WinTypeLibrary::has_interface(const std::string& interface_name) const {
  return interfaces_.count(interface_name) > 0;
}

void WinRuntime::initialise() {
  // S_FALSE, COM already initialised on this thread, is a success and still needs its own
  // release(); a thread in another apartment gets RPC_E_CHANGED_MODE and so an exception.
  const HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(result)) fail(result, "CoInitializeEx");
}

void WinRuntime::release() { CoUninitialize(); }

void WinRuntime::free_unused_libraries() { CoFreeUnusedLibraries(); }

void WinRuntime::pump_messages() {
  MSG message;
  // PeekMessageW returns at once on an empty queue, so this drains what is waiting and does not
  // wait for more.
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      // Not ours to consume: the thread's own loop must still see it.
      PostQuitMessage(static_cast<int>(message.wParam));
      return;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

std::shared_ptr<com::TypeLibrary> WinRuntime::load_type_library(const std::string& guid, int major, int minor) {
  const std::wstring wide = widen(guid);
  GUID id{};
  // IIDFromString accepts the braced form of an id, so guid must carry its braces.
  HRESULT result = IIDFromString(wide.c_str(), &id);
  if (FAILED(result)) fail(result, "type library id '" + guid + "'");
  ComPtr<ITypeLib> library;
  result = LoadRegTypeLib(id, static_cast<WORD>(major), static_cast<WORD>(minor), LOCALE_NEUTRAL, library.put());
  if (FAILED(result)) fail(result, "type library " + guid + " " + std::to_string(major) + "." + std::to_string(minor));
  return std::make_shared<WinTypeLibrary>(guid, std::move(library));
}

com::Dispatch WinRuntime::attach(const std::string& prog_id) {
  const CLSID clsid = class_of(prog_id);
  ComPtr<IUnknown> unknown;
  const HRESULT result = GetActiveObject(clsid, nullptr, unknown.put());
  if (FAILED(result)) fail(result, "GetActiveObject('" + prog_id + "')");
  return dispatch_of(unknown.get(), "the running '" + prog_id + "'", prog_id);
}

com::Dispatch WinRuntime::start_local_server(const std::string& prog_id) {
  const CLSID clsid = class_of(prog_id);
  ComPtr<IUnknown> unknown;
  // Asking for IUnknown first leaves the IDispatch query to dispatch_of, so a server that starts
  // but lacks it is reported apart from one that does not start.
  const HRESULT result = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, unknown.put_void());
  if (FAILED(result)) fail(result, "CoCreateInstance('" + prog_id + "', local server)");
  return dispatch_of(unknown.get(), "the new '" + prog_id + "'", prog_id);
}

WinRuntime& win_runtime() {
  static WinRuntime runtime;
  return runtime;
}

}  // namespace win32
