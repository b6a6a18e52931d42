#pragma once

// Qt's own texts in Russian: the standard buttons of message boxes ("Да",
// "Нет"), «Показать подробности…» and the file dialogs, installed before the
// first window.

#include <QTranslator>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace app {

inline constexpr const char* QT_RUSSIAN_TRANSLATION_FILE = "qtbase_ru.qm";

struct QtTranslation {
  // Installed in the application while it lives; absent when no file could be loaded.
  std::unique_ptr<QTranslator> translator;
  // Why none was installed ("" when one was): the program goes on in Qt's English.
  std::string warning;
};

// Loads qtbase_ru.qm from the first folder that holds a readable one and installs it.
QtTranslation install_qt_russian_translation(const std::vector<std::filesystem::path>& folders);

}  // namespace app
