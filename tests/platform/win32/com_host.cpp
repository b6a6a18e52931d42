/*
 * Runs a wrapped object on a thread of its own and lets clients find it by ProgID and CLSID.
 * ProgIdRegistration writes the registry keys that link the two and deletes them again.
 * ServerThread's constructor returns once the object is in the running object table, or rethrows
 * what went wrong. From then on one message loop serves both COM calls and the actions posted by
 * run, until the destructor posts WM_QUIT.
 */
#include "platform/win32/com_host.hpp"

#include <future>
#include <stdexcept>

#include "platform/com/com_error.hpp"
#include "platform/win32/com_ptr.hpp"
#include "platform/win32/wide_text.hpp"

namespace win32_test {

namespace {

constexpr UINT kRunMessage = WM_APP + 1;

std::wstring clsid_text(const CLSID& clsid) {
  // A GUID in braces takes 38 characters and a terminating zero, 39 in all.
  wchar_t text[40] = {};
  StringFromGUID2(clsid, text, 40);
  return text;
}

void set_default_value(const std::wstring& key, const std::wstring& value) {
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr) !=
      ERROR_SUCCESS)
    throw std::runtime_error("cannot create a registry key");
  // The size is in bytes and includes the terminating zero: two characters give (2 + 1) * 2 = 6.
  RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(handle);
}

}  // namespace

CLSID make_clsid(const char* text) {
  CLSID clsid{};
  const std::wstring wide = win32::widen(text);
  if (FAILED(CLSIDFromString(wide.c_str(), &clsid))) throw std::runtime_error("bad CLSID text");
  return clsid;
}

ProgIdRegistration::ProgIdRegistration(std::string prog_id, const CLSID& clsid) : prog_id_(std::move(prog_id)) {
  const std::wstring id = clsid_text(clsid);
  clsid_key_ = L"CLSID\\" + id;
  set_default_value(win32::widen(prog_id_) + L"\\CLSID", id);
  set_default_value(clsid_key_ + L"\\ProgID", win32::widen(prog_id_));
}

ProgIdRegistration::~ProgIdRegistration() {
  RegDeleteTreeW(HKEY_CLASSES_ROOT, (win32::widen(prog_id_)).c_str());
  RegDeleteTreeW(HKEY_CLASSES_ROOT, clsid_key_.c_str());
}

ServerThread::ServerThread(const CLSID& clsid, std::function<com::Dispatch()> make_root, InterfaceNames interfaces) {
  std::promise<DWORD> ready;
  auto started = ready.get_future();
  thread_ = std::thread([&ready, clsid, make_root = std::move(make_root), interfaces = std::move(interfaces)] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // creates the thread's queue
    DWORD cookie = 0;
    try {
      win32::ComPtr<IDispatch> root = win32::ComPtr<IDispatch>::adopt(expose(make_root(), interfaces));
      // The strong registration holds its own reference, which keeps the object alive after root
      // is released at the end of the try block, until the revoke below.
      const HRESULT result = RegisterActiveObject(root.get(), clsid, ACTIVEOBJECT_STRONG, &cookie);
      if (FAILED(result))
        throw std::runtime_error("RegisterActiveObject failed: " + com::hresult_hex(static_cast<com::HRESULT>(result)));
      // Only now may other threads post: the queue exists and the object is registered.
      ready.set_value(GetCurrentThreadId());
    } catch (...) {
      ready.set_exception(std::current_exception());
      CoUninitialize();
      return;
    }
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      // A posted thread message has no window. Its lParam points at a task on the stack of run,
      // which stays valid because run waits for the task to finish.
      if (message.hwnd == nullptr && message.message == kRunMessage) {
        (*reinterpret_cast<std::function<void()>*>(message.lParam))();
        continue;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    RevokeActiveObject(cookie, nullptr);
    CoUninitialize();
  });
  try {
    thread_id_ = started.get();
  } catch (...) {
    // Destroying a joinable std::thread ends the program, so the thread is joined before the error
    // goes on.
    thread_.join();
    throw;
  }
}

ServerThread::~ServerThread() {
  PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
  thread_.join();
}

// An exception from the action is carried back and rethrown to the caller. Not for use on the
// server thread itself, which would wait for a message that only its own loop can take.
void ServerThread::run(const std::function<void()>& action) {
  std::promise<void> done;
  std::function<void()> task = [&] {
    try {
      action();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  };
  PostThreadMessageW(thread_id_, kRunMessage, 0, reinterpret_cast<LPARAM>(&task));
  done.get_future().get();
}

}  // namespace win32_test
