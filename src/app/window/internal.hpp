#pragma once

// Helpers the main window's source files share.

#include <QString>
#include <exception>
#include <filesystem>
#include <string>

#include "app/window/main_window.hpp"
#include "app/workers/pausable_worker.hpp"
#include "corvane/errors.hpp"
#include "corvane/text.hpp"
#include "platform/os/path_rules.hpp"

namespace app::window_internal {

inline QString qtext(const std::filesystem::path& path) { return corvane::text::to_qstring(os::path_text(path)); }
inline QString qtext(const std::string& text) { return corvane::text::to_qstring(text); }

// The log category of a run kind.
inline std::string run_category(const std::string& kind) { return kind == "translation" ? "Перевод" : "Анализ"; }

// A text setting; "" when absent or not a text.
inline std::string setting_text(const Json& settings, const char* key) {
  auto found = settings.find(key);
  if (found == settings.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

inline std::string strip(const std::string& text) { return qtext(text).trimmed().toStdString(); }

}  // namespace app::window_internal

namespace app {

template <class Work>
void MainWindow::guarded(const std::string& category, Work&& work) {
  try {
    std::forward<Work>(work)();
  } catch (...) {
    add_log("Ошибка", category, failure_message(std::current_exception()));
  }
}

}  // namespace app
