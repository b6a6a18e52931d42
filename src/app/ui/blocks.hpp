#pragma once

// The blocks every page shares: page header, card, table look, action buttons
// and small statistic cards.

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QTableView>
#include <QWidget>
#include <optional>
#include <string>

namespace app::ui {

class PageHeader : public QWidget {
  Q_OBJECT

 public:
  PageHeader(const QString& title, const QString& subtitle, QWidget* parent = nullptr);

  QLabel* title;
  // Public: the main window rewrites the project page's subtitle during runs.
  QLabel* subtitle;
};

// The look is bound to the object name "card", so frames inside a card keep their own look.
class Card : public QFrame {
  Q_OBJECT

 public:
  explicit Card(QWidget* parent = nullptr);
};

class ActionButton : public QPushButton {
  Q_OBJECT

 public:
  ActionButton(const QString& text, const std::optional<std::string>& icon_name = std::nullopt, bool primary = false,
               QWidget* parent = nullptr);
};

class MiniStat : public Card {
  Q_OBJECT

 public:
  explicit MiniStat(const QString& caption, QWidget* parent = nullptr);

  QLabel* value;
  QLabel* caption;
};

// The common look and behaviour of every table of the window.
void style_table(QTableView* table);

}  // namespace app::ui
