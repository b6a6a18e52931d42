/*
 * Declares a page that shows the dictionary and reports the user's requests as signals, while its
 * owner supplies the figures and the rows of the table.
 */
#pragma once

// The dictionary page: statistics, search, the entry buttons, the workbook
// exchange buttons and the grid.

#include <QLineEdit>
#include <QString>
#include <QWidget>

#include "app/ui/blocks.hpp"
#include "app/ui/dictionary_grid.hpp"

namespace app::ui {

class DictionaryPage : public QWidget {
  Q_OBJECT

 public:
  explicit DictionaryPage(SpellingIssueProvider spelling_issue_provider = {}, QWidget* parent = nullptr);

  void set_multi_select(bool enabled);
  void update_selection_count();
  void finish_selection();
  void update_stats(long total, long translated, long similar = 0);

  // The constructor creates these with the page as their Qt parent, so they live as long as the
  // page and callers must not delete them.
  PageHeader* header;
  MiniStat* total_stat;
  MiniStat* translated_stat;
  MiniStat* untranslated_stat;
  MiniStat* similar_stat;
  QLineEdit* search;
  ActionButton* add_button;
  ActionButton* select_button;
  ActionButton* delete_button;
  ActionButton* import_button;
  ActionButton* export_button;
  DictionaryTable* table;

 signals:
  void add_requested();
  void delete_requested();
  void import_requested();
  void export_requested();
  void search_changed(const QString& text);
};

}  // namespace app::ui
