// Qt's own texts in Russian: the program's real message boxes and the file
// dialog Qt draws itself, and a start without the translation file.
#include "app/qt_translation.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/paths.hpp"
#include "app/ui/prompts.hpp"
#include "helpers/qt_app.hpp"
#include "helpers/sqlite_test_support.hpp"

namespace {

namespace fs = std::filesystem;

// The Russian translation installed for one test and taken out after it.
class QtRussianTest : public ::testing::Test {
 protected:
  // The application comes first because the translator is installed on it. A fatal failure here
  // makes GoogleTest skip the test body, so no test runs with English texts by mistake.
  void SetUp() override {
    qt_test::ensure_application();
    installed = app::install_qt_russian_translation(app::qt_translation_folders());
    ASSERT_NE(installed.translator, nullptr) << installed.warning;
    EXPECT_TRUE(installed.warning.empty());
  }
  // Runs even when SetUp failed, hence the null check. Without the removal, the test that expects
  // English after a failed installation would find Russian texts.
  void TearDown() override {
    if (installed.translator) QCoreApplication::removeTranslator(installed.translator.get());
  }
  // Owns the translator. Qt keeps only a pointer to an installed one, so it has to live until
  // TearDown has removed it.
  app::QtTranslation installed;
};

// Strips the & that marks a button's shortcut letter, working on a copy because remove changes the
// string in place.
std::string shown(const QString& text) { return QString(text).remove('&').toStdString(); }

// Ё and ё are listed apart because Unicode places them outside the ranges А-Я and а-я.
bool has_cyrillic(const QString& text) { return text.contains(QRegularExpression("[А-Яа-яЁё]")); }

// Runs `look` on the first modal box that opens, then closes it with the button `look` returns.
void when_a_box_opens(std::function<QAbstractButton*(QMessageBox&)> look) {
  auto* timer = new QTimer;
  // A modal box blocks its caller, so it can only be answered from a timer that fires inside the
  // box's own event loop. The function returns long before that, so timer and look are captured by
  // value.
  QObject::connect(timer, &QTimer::timeout, [timer, look] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    // Stopped before the box is answered, so the same box cannot be handled twice. Deletion is
    // deferred because this code runs inside the timer's own signal.
    timer->stop();
    timer->deleteLater();
    QAbstractButton* button = look(*box);
    // With no button to click the box is still rejected; otherwise it would stay open and hang the
    // test.
    if (button) {
      button->click();
    } else {
      box->reject();
    }
  });
  timer->start(20);
}

std::vector<std::string> button_texts(QMessageBox& box) {
  std::vector<std::string> texts;
  for (QAbstractButton* button : box.buttons()) texts.push_back(shown(button->text()));
  return texts;
}

TEST_F(QtRussianTest, ConfirmationButtonsReadRussian) {
  auto prompts = app::ui::make_dialog_prompts();
  std::vector<std::string> texts;
  // Set up before the question is asked, since question does not return until the box is closed.
  when_a_box_opens([&](QMessageBox& box) {
    texts = button_texts(box);
    return box.button(QMessageBox::No);
  });
  EXPECT_FALSE(prompts->question(nullptr, "Удаление записей", "Удалить выбранные записи: 2?"));
  // Button order depends on the platform's conventions, so it is ignored, while a missing or
  // repeated button still fails.
  EXPECT_EQ(std::multiset<std::string>(texts.begin(), texts.end()), (std::multiset<std::string>{"Да", "Нет"}));

  texts.clear();
  when_a_box_opens([&](QMessageBox& box) {
    texts = button_texts(box);
    return box.button(QMessageBox::Ok);
  });
  prompts->message(nullptr, app::ui::MessageLevel::warning, "Новый пакет не запущен", "Выходные файлы уже есть.");
  EXPECT_EQ(texts, (std::vector<std::string>{"OK"})) << "Qt's Russian keeps «OK»";
}

TEST_F(QtRussianTest, DetailsButtonOfAChoiceReadsRussian) {
  auto prompts = app::ui::make_dialog_prompts();
  std::vector<std::string> texts;
  when_a_box_opens([&](QMessageBox& box) {
    texts = button_texts(box);
    // Closing through the escape button must come back as a rejection, which the result of choose
    // confirms.
    return box.escapeButton();
  });
  app::ui::ChoiceBox choice;
  choice.title = "Незавершённый перевод";
  choice.text = "Продолжение недоступно.";
  choice.detail = "• изменён исходный документ: a.cdw";
  choice.action_label = "Начать перевод заново";
  choice.reject_label = "Не запускать";
  EXPECT_EQ(prompts->choose(nullptr, choice), app::ui::Choice::reject);
  std::set<std::string> all(texts.begin(), texts.end());
  // Either three dots or the single ellipsis character is accepted.
  EXPECT_TRUE(all.count("Показать подробности...") || all.count("Показать подробности…"))
      << ::testing::PrintToString(texts);
  for (const auto& text : texts) EXPECT_EQ(text.find("Show"), std::string::npos) << text;
}

// The dialog Qt draws itself (no desktop gives a native one): every label and button in Russian.
TEST_F(QtRussianTest, FileDialogDrawnByQtReadsRussian) {
  for (auto mode : {QFileDialog::Directory, QFileDialog::ExistingFile}) {
    SCOPED_TRACE(mode);
    QFileDialog dialog(nullptr, "Выберите папку проекта");
    // Keeps Qt's own widgets in use even where the platform offers a native dialog; only those can
    // be searched by name below.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(mode);
    if (mode == QFileDialog::Directory) dialog.setOption(QFileDialog::ShowDirsOnly);
    int labels = 0;
    for (const char* name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"}) {
      auto* label = dialog.findChild<QLabel*>(name);
      ASSERT_NE(label, nullptr) << name;
      // A label may be empty in some modes and is skipped. The count after the loop keeps a dialog
      // with only empty labels from passing.
      if (label->text().isEmpty()) continue;
      ++labels;
      EXPECT_TRUE(has_cyrillic(label->text())) << name << ": " << label->text().toStdString();
    }
    EXPECT_GE(labels, 2);
    auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_NE(buttons, nullptr);
    for (QAbstractButton* button : buttons->buttons())
      EXPECT_TRUE(has_cyrillic(button->text())) << button->text().toStdString();
  }
}

// Uses no fixture, as that would install the very translation whose absence is tested.
TEST(QtTranslationTest, MissingTranslationIsReportedAndNothingIsInstalled) {
  qt_test::ensure_application();
  sqlite_test::TempFolder folder;
  // Covers two ways to fail: one folder does not exist, and the other holds a file with the right
  // name that is no translation.
  sqlite_test::write_bytes(folder / "qtbase_ru.qm", "not a translation");
  app::QtTranslation outcome = app::install_qt_russian_translation({folder / "nowhere", folder.path()});
  EXPECT_EQ(outcome.translator, nullptr);
  EXPECT_NE(outcome.warning.find("qtbase_ru.qm"), std::string::npos) << outcome.warning;
  EXPECT_NE(outcome.warning.find((folder / "nowhere").string()), std::string::npos) << outcome.warning;
  // With no translator holding the text, translate returns its source unchanged.
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "&Yes").toStdString(), "&Yes") << "Qt stays in English";
}

}  // namespace
