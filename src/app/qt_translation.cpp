// Qt's own Russian texts.
#include "app/qt_translation.hpp"

#include <QCoreApplication>

#include "corvane/text.hpp"
#include "platform/os/path_rules.hpp"

namespace app {

QtTranslation install_qt_russian_translation(const std::vector<std::filesystem::path>& folders) {
  QtTranslation outcome;
  std::string searched;
  for (const auto& folder : folders) {
    auto translator = std::make_unique<QTranslator>();
    // The load is tried first, so a missing or unreadable file never reaches installTranslator and
    // the loop goes on to the next folder.
    if (translator->load(QString::fromLatin1(QT_RUSSIAN_TRANSLATION_FILE),
                         corvane::text::to_qstring(os::path_text(folder))) &&
        QCoreApplication::installTranslator(translator.get())) {
      // Qt does not take ownership of an installed translator, and destroying one removes it from
      // the application, so the caller must keep the returned outcome for as long as the texts are
      // needed.
      outcome.translator = std::move(translator);
      return outcome;
    }
    searched += (searched.empty() ? "" : ", ") + os::path_text(folder);
  }
  outcome.warning = std::string("Не найден перевод Qt ") + QT_RUSSIAN_TRANSLATION_FILE +
                    " (папки: " + (searched.empty() ? std::string("нет") : searched) +
                    "); стандартные кнопки и диалоги Qt останутся на английском.";
  return outcome;
}

}  // namespace app
