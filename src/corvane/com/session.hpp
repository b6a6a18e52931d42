#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "corvane/com/worker.hpp"
#include "corvane/safety/controller_lock.hpp"
#include "platform/com/com_runtime.hpp"
#include "platform/com/dispatch.hpp"

namespace corvane::com {

// The KOMPAS type libraries, registered as version 1.0 each.
inline constexpr const char* KOMPAS_API5_GUID = "{0422828C-F174-495E-AC5D-D31014DBBE87}";
inline constexpr const char* KOMPAS_API7_GUID = "{69AC2981-37C0-4379-84FD-5DD2F3C0A520}";

inline constexpr std::array<const char*, 2> PROG_IDS = {"KOMPAS.Application.5", "KOMPASLT.Application.5"};
inline constexpr std::int32_t MK_E_UNAVAILABLE = -2147221021;
inline constexpr std::int32_t REGDB_E_CLASSNOTREG = -2147221164;

struct KompasConnectionInfo {
  std::string prog_id;
  bool was_launched = false;
  std::string version;  // "major.minor.release"
  std::int64_t build_number = 0;
  std::string edition;  // "Home/LT" or "Full"
};

struct KompasSessionOptions {
  bool allow_launch = true;
  bool visible_on_connect = true;
  safety::ControllerLock* controller_lock = nullptr;
};

// The two KOMPAS root objects of a runtime, held on its COM worker: attaching
// to a running KOMPAS-3D (or starting one when allowed) under the controller
// lock, setting the window's visibility and giving the user's back on release.
//
// The blocking operations (connect, set_visible, set_hide_message, close) run
// their work on the worker; the `_core` steps and the root accessors are
// worker-side and are called only from code already running there.
class KompasSession {
 public:
  KompasSession(KompasWorker& worker, KompasSessionOptions options = {},
                ::com::ComRuntime& runtime = ::com::default_runtime());
  KompasSession(const KompasSession&) = delete;
  KompasSession& operator=(const KompasSession&) = delete;

  bool is_connected() const;
  std::optional<KompasConnectionInfo> last_info() const;
  // Worker side: the API7 root (IApplication) and the API5 root
  // (KompasObject); CorvaneError "not_connected" while disconnected.
  ::com::Dispatch application() const;
  ::com::Dispatch kompas() const;

  KompasConnectionInfo connect(std::optional<bool> visible = std::nullopt);
  void set_visible(bool visible);
  void set_hide_message(int mode);
  void close();

  // Worker side.
  KompasConnectionInfo connect_core(std::optional<bool> visible = std::nullopt);
  void release_core();

  KompasWorker& worker() { return worker_; }
  ::com::ComRuntime& runtime() { return runtime_; }

 private:
  KompasConnectionInfo connect_with_lock_core(bool visible, bool apply_visibility);
  void set_visible_core(bool visible);

  KompasWorker& worker_;
  KompasSessionOptions options_;
  ::com::ComRuntime& runtime_;
  ::com::Dispatch kompas_;
  ::com::Dispatch application_;
  std::optional<KompasConnectionInfo> last_info_;
  std::optional<bool> visible_found_;
  std::optional<bool> visible_set_;
  std::optional<int> hide_message_found_;
  std::optional<int> hide_message_set_;
  mutable std::mutex state_guard_;  // guards the connected flag and last info read from other threads
  bool connected_ = false;
};

}  // namespace corvane::com
