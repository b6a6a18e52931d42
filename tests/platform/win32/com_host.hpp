#pragma once

#include <functional>
#include <string>
#include <thread>

#include "platform/com/dispatch.hpp"
#include "platform/win32/com_adapter.hpp"

namespace win32_test {

// A ProgID registered in HKEY_CLASSES_ROOT for the life of the object.
class ProgIdRegistration {
 public:
  ProgIdRegistration(std::string prog_id, const CLSID& clsid);
  ~ProgIdRegistration();
  ProgIdRegistration(const ProgIdRegistration&) = delete;
  ProgIdRegistration& operator=(const ProgIdRegistration&) = delete;

 private:
  std::string prog_id_;
  std::wstring clsid_key_;
};

// A single-threaded apartment on a thread of its own that builds an object
// there, exposes it through the adapter and registers it in the running
// object table under `clsid`, then serves calls until destroyed: a stand-in
// for a server in another process.
class ServerThread {
 public:
  ServerThread(const CLSID& clsid, std::function<com::Dispatch()> make_root, InterfaceNames interfaces);
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // Runs `action` on the server thread and waits for it.
  void run(const std::function<void()>& action);

 private:
  std::thread thread_;
  DWORD thread_id_ = 0;
};

CLSID make_clsid(const char* text);

}  // namespace win32_test
