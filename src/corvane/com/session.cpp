/*
 * Attaches to a running KOMPAS or starts one, keeps its two root objects, and on release puts back
 * the window and message settings it changed. Public operations pass their work to worker_.invoke;
 * there connect_with_lock_core takes the controller lock, fetches the roots and records the
 * connection info, and later calls reuse them until release_core drops them. The roots and the
 * found and set values have no lock of their own and belong to the worker, while connected_ and
 * last_info_ are written under state_guard_ because other threads read them.
 */
#include "corvane/com/session.hpp"

#include <algorithm>
#include <cctype>

#include "corvane/errors.hpp"
#include "corvane/log.hpp"
#include "platform/com/com_error.hpp"

namespace corvane::com {

namespace {

constexpr std::string_view kLogger = "corvane.com.session";

// An out-value as KOMPAS may hand it back: plain, wrapped in one-element
// arrays or by-reference cells, at most 8 levels deep; a boolean counts as 0 or 1.
std::int64_t unwrap_number(const ::com::Variant& value, int depth = 0) {
  if (depth > 8) throw RuntimeError("вложенность значения превышает 8 уровней");
  switch (value.type()) {
    case ::com::VarType::byref_i4: return *value.as_byref();
    case ::com::VarType::boolean: return value.as_bool() ? 1 : 0;
    case ::com::VarType::array:
      // Each wrapping costs one level, so [[21]] is read at depth 2; an array of another size goes
      // to to_i8 as it is.
      if (value.as_array().size() == 1) return unwrap_number(value.as_array().front(), depth + 1);
      break;
    default: break;
  }
  return value.to_i8();
}

std::string edition_of(const std::string& prog_id) {
  std::string lower = prog_id;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // rfind from position 0 matches only at the start: "KOMPASLT.Application.5" gives "Home/LT",
  // "KOMPAS.Application.5" gives "Full".
  return lower.rfind("kompaslt.", 0) == 0 ? "Home/LT" : "Full";
}

// A member that the bridge presents as an automation object already (it
// exposes an interface of its own or a `Visible` member) is the root itself.
::com::Dispatch api7_from(const ::com::Dispatch& kompas) {
  if (!kompas.is_method("ksGetApplication7")) {
    auto value = kompas.get("ksGetApplication7");
    if (value.is_dispatch()) {
      auto object = value.as_dispatch();
      if (object && (object.query("IApplication") || object.has_member("Visible"))) return object;
    }
    // A null result here is what connect_with_lock_core reports as api7_unavailable.
    return ::com::Dispatch();
  }
  auto value = kompas.call("ksGetApplication7");
  return value.is_dispatch() ? value.as_dispatch() : ::com::Dispatch();
}

}  // namespace

KompasSession::KompasSession(KompasWorker& worker, KompasSessionOptions options, ::com::ComRuntime& runtime)
    : worker_(worker), options_(options), runtime_(runtime) {}

bool KompasSession::is_connected() const {
  std::lock_guard guard(state_guard_);
  return connected_;
}

std::optional<KompasConnectionInfo> KompasSession::last_info() const {
  std::lock_guard guard(state_guard_);
  return last_info_;
}

::com::Dispatch KompasSession::application() const {
  if (!application_) throw CorvaneError("not_connected", "Сначала вызовите kompas_connect.");
  return application_;
}

::com::Dispatch KompasSession::kompas() const {
  if (!kompas_ || !application_) throw CorvaneError("not_connected", "Сначала вызовите kompas_connect.");
  return kompas_;
}

KompasConnectionInfo KompasSession::connect(std::optional<bool> visible) {
  // Connected and no visibility asked: the worker would only return the last answer, so it is not woken for it
  // (every gateway call begins here). A release resets both under the same guard before it returns.
  // On the worker's own thread, or with no worker alive, invoke keeps its refusal.
  if (!visible && !worker_.on_worker_thread() && worker_.is_alive()) {
    std::lock_guard guard(state_guard_);
    if (connected_ && last_info_) return *last_info_;
  }
  return worker_.invoke([this, visible] { return connect_core(visible); });
}

KompasConnectionInfo KompasSession::connect_core(std::optional<bool> visible) {
  // A first connection applies the configured visibility; a later call without a value leaves the
  // window as it is.
  bool apply = visible.has_value() || !application_;
  return connect_with_lock_core(visible.value_or(options_.visible_on_connect), apply);
}

void KompasSession::set_visible(bool visible) {
  worker_.invoke([this, visible] {
    // Makes sure application_ is set for the next step; a fresh connection gets the configured
    // visibility first, then the one asked for.
    connect_core();
    set_visible_core(visible);
  });
}

void KompasSession::set_hide_message(int mode) {
  worker_.invoke([this, mode] {
    connect_core();
    if (mode < 0 || mode > 2) throw ArgumentError("HideMessage должен быть 0, 1 или 2.");
    // Only the first call keeps the value found: starting from 0, modes 1 and then 2 leave found
    // at 0 and set at 2, so release goes back to 0.
    if (!hide_message_found_) hide_message_found_ = static_cast<int>(application_.get("HideMessage").to_i4());
    application_.put("HideMessage", ::com::Variant::i4(mode));
    hide_message_set_ = mode;
  });
}

void KompasSession::close() {
  worker_.invoke([this] { release_core(); });
}

void KompasSession::set_visible_core(bool visible) {
  application_.put("Visible", ::com::Variant(visible));
  // Recorded after the put succeeds, so release_core does not take a value that was not applied
  // for the session's own.
  visible_set_ = visible;
}

KompasConnectionInfo KompasSession::connect_with_lock_core(bool visible, bool apply_visibility) {
  if (options_.controller_lock) options_.controller_lock->acquire();
  try {
    if (application_ && last_info_) {
      if (apply_visibility) set_visible_core(visible);
      return *last_info_;
    }

    ::com::Dispatch kompas;
    std::string prog_id;
    bool launched = false;
    std::optional<std::int32_t> last_hresult;
    // Both ids are tried for a running instance before a launch, so a running LT edition is
    // preferred to starting a new KOMPAS.
    for (const char* id : PROG_IDS) {
      try {
        kompas = runtime_.attach(id);
        prog_id = id;
        log_info(kLogger, std::string("Присоединились к запущенному КОМПАС (") + id + ")");
        break;
      } catch (const ::com::ComError& error) {
        last_hresult = error.hresult();
        // These two codes mean not running and not registered, the ordinary answers while probing,
        // so only other codes are logged.
        if (error.hresult() != MK_E_UNAVAILABLE && error.hresult() != REGDB_E_CLASSNOTREG)
          log_debug(kLogger, std::string("GetActiveObject(") + id + "): " + error.what());
      }
    }
    if (!kompas && options_.allow_launch) {
      for (const char* id : PROG_IDS) {
        try {
          kompas = runtime_.start_local_server(id);
          prog_id = id;
          launched = true;
          log_info(kLogger, std::string("Запустили новый КОМПАС (") + id + ")");
          break;
        } catch (const ::com::ComError& error) {
          last_hresult = error.hresult();
          log_debug(kLogger, std::string("DispatchEx(") + id + "): " + error.what());
        }
      }
    }
    if (!kompas) {
      std::string hint = options_.allow_launch
                             ? "Убедитесь, что КОМПАС-3D v21 x64 установлен и COM API5 зарегистрирован."
                             : "Запустите КОМПАС-3D вручную или включите CORVANE_ALLOW_LAUNCH=1.";
      ErrorDetails details;
      details.operation = "connect";
      // The last ComError seen; a launch failure overwrites the code of an earlier attach.
      details.hresult = last_hresult;
      throw CorvaneError("connection_failed", "Не удалось подключиться к КОМПАС. " + hint, false, details);
    }

    try {
      kompas_ = kompas;
      auto application = api7_from(kompas);
      if (!application) throw CorvaneError("api7_unavailable", "ksGetApplication7() вернул null — API7 недоступен.");
      application_ = application;
      {
        std::lock_guard guard(state_guard_);
        connected_ = true;
      }
      try {
        // Read before the first put, because release_core needs the user's own value; when it is
        // unreadable, connecting fails before the window is touched.
        visible_found_ = application_.get("Visible").to_bool();
      } catch (const std::exception&) {
        ErrorDetails details;
        details.operation = "kompas_connect";
        throw CorvaneError("visible_state_unknown",
                           "Не удалось прочитать исходный Visible; изменение состояния КОМПАС запрещено.", false,
                           details);
      }
      if (apply_visibility) set_visible_core(visible);

      std::int64_t numbers[4] = {0, 0, 0, 0};
      try {
        ::com::Args cells = {::com::Variant::byref_i4(), ::com::Variant::byref_i4(), ::com::Variant::byref_i4(),
                             ::com::Variant::byref_i4()};
        auto reply = kompas_.call("ksGetSystemVersion", cells);
        (void)reply;
        std::int64_t read[4];
        for (int i = 0; i < 4; ++i) read[i] = unwrap_number(cells[static_cast<std::size_t>(i)]);
        // Copied only after all four cells were read, so a failure on the third leaves four zeros
        // and not a mix.
        std::copy(std::begin(read), std::end(read), std::begin(numbers));
      } catch (const std::exception&) {
        // The version is informative only; an unreadable one stays 0.0.0.
      }
      KompasConnectionInfo info;
      info.prog_id = prog_id;
      info.was_launched = launched;
      info.version = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]);
      info.build_number = numbers[3];
      info.edition = edition_of(prog_id);
      {
        std::lock_guard guard(state_guard_);
        // Set last: until then connect() on another thread finds no info to return and goes to the
        // worker.
        last_info_ = info;
      }
      return info;
    } catch (const CorvaneError&) {
      // Puts back a visibility already changed and drops the roots, so a half-made connection is
      // not reused by the next call.
      release_core();
      throw;
    } catch (const std::exception& error) {
      auto wrapped = CorvaneError::from_com("получение API7", error);
      release_core();
      throw wrapped;
    }
  } catch (...) {
    // A failed visibility change on a live connection also lands here; application_ is still set
    // then, and the lock stays with that connection. After a failed connect, release_core may have
    // released the lock already, hence the ownership check.
    if (!application_ && options_.controller_lock && options_.controller_lock->is_owned()) {
      try {
        options_.controller_lock->release();
      } catch (const std::exception& error) {
        log_warning(kLogger, std::string("Не удалось освободить блокировку КОМПАС: ") + error.what());
      }
    }
    throw;
  }
}

void KompasSession::release_core() {
  if (application_) {
    if (hide_message_set_ && hide_message_found_) {
      try {
        // Restored only if the value is still the session's: with found 0 and set 1, a current 2
        // was put there by someone else and stays.
        if (application_.get("HideMessage").to_i4() == *hide_message_set_)
          application_.put("HideMessage", ::com::Variant::i4(*hide_message_found_));
      } catch (const std::exception& error) {
        log_warning(kLogger, std::string("Не удалось восстановить HideMessage КОМПАС: ") + error.what());
      }
    }
    try {
      // A separate try, so a failed HideMessage restore does not prevent this one. With found
      // false and set true, the window is hidden again only if it is still visible.
      bool current = application_.get("Visible").to_bool();
      if (visible_found_ && visible_set_ && current == *visible_set_)
        application_.put("Visible", ::com::Variant(*visible_found_));
    } catch (const std::exception& error) {
      log_warning(kLogger, std::string("Не удалось восстановить Visible КОМПАС: ") + error.what());
    }
  }
  application_ = ::com::Dispatch();
  kompas_ = ::com::Dispatch();
  visible_found_.reset();
  visible_set_.reset();
  hide_message_found_.reset();
  hide_message_set_.reset();
  {
    std::lock_guard guard(state_guard_);
    connected_ = false;
    last_info_.reset();
  }
  try {
    // Comes after the roots are dropped, since a library that still serves an object does not
    // count as unused.
    runtime_.free_unused_libraries();
  } catch (const std::exception& error) {
    log_warning(kLogger, std::string("CoFreeUnusedLibraries: ") + error.what());
  }
  // Released last, so the next holder of the lock does not meet KOMPAS while its settings are
  // still being put back.
  if (options_.controller_lock && options_.controller_lock->is_owned()) options_.controller_lock->release();
}

}  // namespace corvane::com
