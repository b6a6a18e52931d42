// The toolbar's run states and its compact form, and the icons.
#include "app/ui/toolbar.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <string>

#include "app/ui/theme.hpp"
#include "helpers/qt_app.hpp"

namespace {

using app::ui::Toolbar;

// `analyze_enabled` and `analyze_available` are separate because the analysis button can accept
// clicks while its step is still locked, as on a new toolbar.
struct Expected {
  bool project_enabled;
  bool analyze_enabled;
  bool analyze_available;
  const char* analyze_label;
  bool translate_enabled;
  const char* translate_label;
  bool pause_enabled;
  const char* pause_label;
};

// Uses `EXPECT` checks throughout, so one run lists each mismatch of a state. Labels are read with
// `full_text()`, which does not depend on the compact form, where `text()` is empty.
void expect_state(const Toolbar& toolbar, const Expected& expected) {
  EXPECT_EQ(toolbar.project_button->isEnabled(), expected.project_enabled);
  EXPECT_EQ(toolbar.analyze_button->isEnabled(), expected.analyze_enabled);
  EXPECT_EQ(toolbar.analyze_button->workflow_available(), expected.analyze_available);
  EXPECT_EQ(toolbar.analyze_button->full_text().toStdString(), expected.analyze_label);
  EXPECT_EQ(toolbar.translate_button->isEnabled(), expected.translate_enabled);
  EXPECT_EQ(toolbar.translate_button->full_text().toStdString(), expected.translate_label);
  EXPECT_EQ(toolbar.pause_button->isEnabled(), expected.pause_enabled);
  EXPECT_EQ(toolbar.pause_button->full_text().toStdString(), expected.pause_label);
}

TEST(ToolbarTest, StateTable) {
  qt_test::ensure_application();
  // `apply` is a plain function pointer, so the lambdas in the table cannot capture anything and
  // work on the toolbar they are given.
  struct Case {
    const char* name;
    void (*apply)(Toolbar&);
    Expected expected;
  };
  const Case cases[] = {
      {"new toolbar", [](Toolbar&) {}, {true, true, false, "Анализ", false, "Перевод", false, "Пауза"}},
      {"project, not analysed",
       [](Toolbar& t) { t.set_workflow_state(true, false); },
       {true, true, true, "Анализ", false, "Перевод", false, "Пауза"}},
      {"project analysed",
       [](Toolbar& t) { t.set_workflow_state(true, true); },
       {true, true, true, "Анализ", true, "Перевод", false, "Пауза"}},
      {"analysis running",
       [](Toolbar& t) { t.set_busy(true, true, true, "analysis"); },
       {false, false, true, "Анализ…", false, "Перевод", true, "Пауза"}},
      {"translation running",
       [](Toolbar& t) { t.set_busy(true, true, true, "translation"); },
       {false, false, true, "Анализ", false, "Перевод…", true, "Пауза"}},
      {"pause requested",
       [](Toolbar& t) {
         // Without a stage argument the run counts as an analysis, hence `Анализ…`. A pause that
         // is requested but not yet reached locks the pause button and shows `Ожидание…`.
         t.set_busy(true, true, false);
         t.set_pause_state(true, false);
       },
       {false, false, true, "Анализ…", false, "Перевод", false, "Ожидание…"}},
      {"paused",
       [](Toolbar& t) {
         // Once the pause is reached, the pause button offers to continue and the project button
         // is enabled again, although the run is still busy.
         t.set_busy(true, true, false);
         t.set_pause_state(true, true);
       },
       {true, false, true, "Анализ…", false, "Перевод", true, "Продолжить"}},
      {"resumed",
       [](Toolbar& t) {
         // Goes through the paused state first, so the last call has to undo it: the project
         // button is locked again and the label returns to `Пауза`.
         t.set_busy(true, true, false);
         t.set_pause_state(true, true);
         t.set_pause_state(false, false);
       },
       {false, false, true, "Анализ…", false, "Перевод", true, "Пауза"}},
      {"run ended",
       [](Toolbar& t) {
         // Starts a run before ending it, to show that the end removes the `Анализ…` label and
         // unlocks translation, which was locked at the start.
         t.set_busy(true, true, false);
         t.set_busy(false, true, true);
       },
       {true, true, true, "Анализ", true, "Перевод", false, "Пауза"}},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // A new toolbar for each case keeps one state from leaking into the next.
    Toolbar toolbar;
    test_case.apply(toolbar);
    expect_state(toolbar, test_case.expected);
  }
}

TEST(ToolbarTest, LockedAnalysisStillReportsItsClick) {
  qt_test::ensure_application();
  Toolbar toolbar;
  int clicks = 0;
  QObject::connect(&toolbar, &Toolbar::analyze_requested, [&clicks] { ++clicks; });
  // `click()` does nothing on a disabled button, so the signal arrives only because the locked
  // button stays enabled. The lock shows in the tooltip and the cursor instead.
  toolbar.analyze_button->click();
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(toolbar.analyze_button->toolTip().toStdString(), "Сначала выберите проект");
  EXPECT_EQ(toolbar.analyze_button->cursor().shape(), Qt::ForbiddenCursor);
}

TEST(ToolbarTest, CompactFormKeepsIconsOnlyWhileLabelsChange) {
  qt_test::ensure_application();
  Toolbar toolbar;
  // The compact form is set before the run starts, so the label change happens while texts are
  // hidden and must not bring them back.
  toolbar.set_compact(true);
  toolbar.set_busy(true, true, false);
  EXPECT_TRUE(toolbar.analyze_button->text().isEmpty());
  EXPECT_TRUE(toolbar.pause_button->text().isEmpty());
  EXPECT_EQ(toolbar.analyze_button->width(), 46);
  // The project button is the exception and keeps its text in the compact form.
  EXPECT_EQ(toolbar.project_button->text().toStdString(), "Выбрать проект");
  // Leaving the compact form must show the label as it is now, `Анализ…`, and not the one from
  // before the run.
  toolbar.set_compact(false);
  EXPECT_EQ(toolbar.analyze_button->text().toStdString(), "Анализ…");
}

TEST(IconTest, EveryIconDrawsOnATransparentGround) {
  qt_test::ensure_application();
  for (const auto& [name, body] : app::ui::ICON_BODIES()) {
    for (int size : {18, 19, 20, 24, 52}) {
      SCOPED_TRACE(name + " " + std::to_string(size));
      QImage image = app::ui::svg_pixmap(name, app::ui::TEXT, size).toImage();
      ASSERT_EQ(image.width(), size);
      // The corner pixel stands for the background: an alpha of 0 means no ground was filled in.
      EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
      // Guards against a blank pixmap, which would pass the size and corner checks. The scan stops
      // at the first pixel that is not fully transparent.
      bool drawn = false;
      for (int y = 0; y < size && !drawn; ++y)
        for (int x = 0; x < size && !drawn; ++x) drawn = qAlpha(image.pixel(x, y)) > 0;
      EXPECT_TRUE(drawn);
    }
  }
}

TEST(IconTest, LogoKeepsItsDarkNeedleAndWhiteDotInAnyColour) {
  qt_test::ensure_application();
  // Red differs from both fixed colours, so a part that wrongly took the requested colour would
  // show: a red centre would have green 0, not 255.
  QImage image = app::ui::svg_pixmap("logo", "#FF0000", 240).toImage();
  QColor centre = image.pixelColor(120, 120);
  EXPECT_EQ(centre.red(), 255);
  EXPECT_EQ(centre.green(), 255);
  QColor needle = image.pixelColor(140, 80);  // inside the needle, between centre and (15.7, 6.3)
  EXPECT_EQ(needle.name().toStdString(), "#3f3f3f");
  EXPECT_EQ(app::ui::application_icon().availableSizes().size(), 8);
}

}  // namespace
