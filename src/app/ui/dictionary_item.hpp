#pragma once

// The sorting cell of the term and style tables: texts compare as the
// dictionary grid sorts them (case-folded, "ё" as "е").

#include <QTableWidgetItem>

#include "app/ui/dictionary_grid.hpp"

namespace app::ui {

class DictionaryItem : public QTableWidgetItem {
 public:
  explicit DictionaryItem(const QString& text = QString()) : QTableWidgetItem(text) {}
  bool operator<(const QTableWidgetItem& other) const override { return dictionary_item_less(text(), other.text()); }
};

}  // namespace app::ui
