/*
 * Declares the widgets of a page that edits two word lists and rules on a table of candidates.
 * Data comes in through the load functions, and what the user does goes out as signals with plain
 * strings, so these classes name no storage. Abbreviations and acronyms share one panel class,
 * told apart by its constructor arguments. The page declares a separate set of signals for each
 * list, which tells a listener which one is meant.
 */
#pragma once

// The abbreviations page: technical abbreviations with a period (and their
// full forms), acronyms without one, and the acronym candidates an analysis found.

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QTableWidget>
#include <QWidget>
#include <string>
#include <utility>
#include <vector>

#include "app/database/settings_record.hpp"
#include "app/ui/blocks.hpp"

namespace app::ui {

class AbbreviationTable : public QTableWidget {
  Q_OBJECT

 public:
  explicit AbbreviationTable(bool include_full_form = false, QWidget* parent = nullptr);

  // Pairs of value and full form (the full form ignored without its column).
  void load_values(const std::vector<std::pair<QString, QString>>& values);
  std::vector<QString> selected_values() const;

 signals:
  // An entry has no id here, so the old value is what a listener has to find it by.
  void entry_changed(const QString& old_value, const QString& new_value, const QString& full_form);

 private:
  void on_item_changed(QTableWidgetItem* item);
  bool include_full_form_;
  // QTableWidget reports itemChanged for filled-in cells as well as typed ones; the flag gives
  // on_item_changed a way to tell them apart.
  bool loading_ = false;
};

class ReferenceListPanel : public QFrame {
  Q_OBJECT

 public:
  ReferenceListPanel(const QString& title, const QString& column_title, const QString& search_placeholder,
                     const QString& new_placeholder, bool include_full_form = false, QWidget* parent = nullptr);

  void request_add();
  void load_values(const std::vector<std::pair<QString, QString>>& values);
  void clear_new_value();
  void update_selection();

  QLabel* counter;
  QLineEdit* search;
  QLineEdit* new_value;
  ActionButton* add_button;
  ActionButton* delete_button;
  AbbreviationTable* table;

 signals:
  void add_requested(const QString& value);
  // Carries no values; the selection can be read from the public table through selected_values().
  void delete_requested();
  void search_changed(const QString& text);
  void value_changed(const QString& old_value, const QString& new_value, const QString& full_form);
};

class AcronymCandidatesPanel : public QFrame {
  Q_OBJECT

 public:
  explicit AcronymCandidatesPanel(QWidget* parent = nullptr);

  void load_rows(const Json& rows);
  std::vector<QString> selected_values() const;
  void update_selection();

  QLabel* counter;
  QTableWidget* table;
  ActionButton* accept_button;
  ActionButton* reject_button;

 signals:
  // Unlike the panel's delete_requested, both candidate signals bring the chosen values along.
  void accept_requested(const std::vector<QString>& values);
  void reject_requested(const std::vector<QString>& values);
};

class AbbreviationsPage : public QWidget {
  Q_OBJECT

 public:
  explicit AbbreviationsPage(QWidget* parent = nullptr);

  void load_abbreviations(const std::vector<std::pair<QString, QString>>& values);
  void load_acronyms(const std::vector<std::pair<QString, QString>>& values);
  void load_candidates(const Json& rows);

  PageHeader* header;
  ReferenceListPanel* abbreviations;
  ReferenceListPanel* acronyms;
  AcronymCandidatesPanel* candidates;

 signals:
  void add_requested(const QString& value);
  void delete_requested();
  void search_changed(const QString& text);
  void abbreviation_changed(const QString& old_value, const QString& new_value, const QString& full_form);
  void acronym_add_requested(const QString& value);
  void acronym_delete_requested();
  void acronym_search_changed(const QString& text);
  // Has no full form, unlike abbreviation_changed, because acronyms are kept without one.
  void acronym_changed(const QString& old_value, const QString& new_value);
  void candidate_accept_requested(const std::vector<QString>& values);
  void candidate_reject_requested(const std::vector<QString>& values);
};

}  // namespace app::ui
