/*
 * Gives the shared widgets their look through Qt style sheets whose placeholders are filled from
 * the theme's colours and font. Each constructor builds its child widgets with itself as parent,
 * so Qt deletes them together with the block. Callers reach the changeable labels through public
 * pointers, while style_table applies the common look to a table that already exists.
 */
#include "app/ui/blocks.hpp"

#include <QHeaderView>
#include <QVBoxLayout>

#include "app/ui/theme.hpp"

namespace app::ui {

PageHeader::PageHeader(const QString& title_text, const QString& subtitle_text, QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  title = new QLabel(title_text, this);
  title->setStyleSheet(
      QStringLiteral("color: %1; font-family: '%2'; font-size: 23px; font-weight: 600;").arg(TEXT, FONT_FAMILY));
  subtitle = new QLabel(subtitle_text, this);
  // A long subtitle takes more lines instead of forcing the page wider.
  subtitle->setWordWrap(true);
  subtitle->setStyleSheet(QStringLiteral("color: %1; font-family: '%2'; font-size: 12px;").arg(MUTED, FONT_FAMILY));
  column->addWidget(title);
  column->addWidget(subtitle);
}

Card::Card(QWidget* parent) : QFrame(parent) {
  setObjectName("card");
  // QLabel derives from QFrame, so a bare QFrame rule would also draw this border around the
  // labels inside a card.
  setStyleSheet(
      QStringLiteral("QFrame#card { background: %1; border: 1px solid %2; border-radius: 8px; }").arg(PANEL, LINE));
}

ActionButton::ActionButton(const QString& text, const std::optional<std::string>& icon_name, bool primary,
                           QWidget* parent)
    : QPushButton(text, parent) {
  if (icon_name) {
    // The icon is drawn in one fixed colour, white for the accent background and dark grey for the
    // light one.
    setIcon(svg_icon(*icon_name, primary ? "#FFFFFF" : "#333333", 19));
    setIconSize(QSize(19, 19));
  }
  setCursor(Qt::PointingHandCursor);
  setFixedHeight(38);
  if (primary) {
    setStyleSheet(QStringLiteral("QPushButton { border: none; border-radius: 5px; background: %1; color: white;"
                                 " padding: 0 13px; font-family: '%3'; font-size: 12px; font-weight: 600; }"
                                 "QPushButton:hover { background: %2; }"
                                 "QPushButton:disabled { background: #D7D2CB; color: #F5F3F0; }")
                      .arg(ACCENT, ACCENT_DARK, FONT_FAMILY));
  } else {
    // The arguments follow the placeholder numbers, not their place in the text: the font is %6
    // though it appears before %4. The checked rule stands after the hover rule so that it wins
    // when both apply, and it shows only on a button that its owner makes checkable.
    setStyleSheet(QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 5px; background: %2; color: %3;"
                                 " padding: 0 12px; font-family: '%6'; font-size: 12px; font-weight: 500; }"
                                 "QPushButton:hover { background: %4; }"
                                 "QPushButton:checked { background: #E8E0D5; border-color: #BBA98F; color: %5;"
                                 " font-weight: 600; }"
                                 "QPushButton:disabled { color: #AAA7A2; background: #F5F4F1; }")
                      .arg(LINE, PANEL, TEXT, HOVER, ACCENT_DARK, FONT_FAMILY));
  }
}

// The look comes from the object name that the Card constructor sets; giving a MiniStat another
// name would lose the background and border. The figure starts at "0" until the owner writes to
// value.
MiniStat::MiniStat(const QString& caption_text, QWidget* parent) : Card(parent) {
  setMinimumHeight(67);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(14, 10, 14, 10);
  column->setSpacing(2);
  value = new QLabel("0", this);
  value->setStyleSheet(
      QStringLiteral("color: %1; font-family: '%2'; font-size: 19px; font-weight: 600;").arg(TEXT, FONT_FAMILY));
  caption = new QLabel(caption_text, this);
  caption->setStyleSheet(QStringLiteral("color: %1; font-family: '%2'; font-size: 11px;").arg(MUTED, FONT_FAMILY));
  column->addWidget(value);
  column->addWidget(caption);
}

void style_table(QTableView* table) {
  table->verticalHeader()->setVisible(false);
  table->setShowGrid(true);
  table->setAlternatingRowColors(false);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Takes the table out of keyboard focus. A table that needs keys must set its own policy after
  // this call, as DictionaryTable does.
  table->setFocusPolicy(Qt::NoFocus);
  table->horizontalHeader()->setFixedHeight(38);
  // Holds for rows without a height of their own; DictionaryTable::fit_row overrides it row by
  // row.
  table->verticalHeader()->setDefaultSectionSize(35);
  table->setStyleSheet(
      QStringLiteral(
          "QTableView { background: %1; border: 1px solid %2; border-radius: 5px; gridline-color: %2; color: %3;"
          " font-family: '%4'; font-size: 12px; outline: none; }"
          "QTableView::item { padding: 0 11px; border: none; }"
          "QTableView::item:selected { background: #EEE8DE; color: %3; }"
          "QHeaderView::section { background: #FAFAF8; color: %3; padding: 0 11px; border: none;"
          " border-right: 1px solid %2; border-bottom: 1px solid %2; font-weight: 600; font-size: 12px; }"
          "QScrollBar:vertical { width: 11px; margin: 2px; background: #F3F3F1; }"
          "QScrollBar::handle:vertical { background: #C8C8C5; border-radius: 4px; min-height: 38px; }"
          "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }")
          .arg(PANEL, LINE, TEXT, FONT_FAMILY));
}

}  // namespace app::ui
