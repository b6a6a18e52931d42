#pragma once

// The settings page's building blocks: the switch, a switch row, a settings
// group, and the style mapping table with its panel.

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QTableWidget>
#include <QVBoxLayout>
#include <optional>
#include <string>
#include <vector>

#include "analysis/style_mappings/style_mappings.hpp"
#include "app/database/settings_record.hpp"
#include "app/ui/blocks.hpp"

namespace app::ui {

class ToggleSwitch : public QAbstractButton {
  Q_OBJECT

 public:
  explicit ToggleSwitch(bool checked = true, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {50, 28}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class SettingRow : public QWidget {
  Q_OBJECT

 public:
  SettingRow(const QString& title, const QString& description, bool checked, QWidget* parent = nullptr);

  ToggleSwitch* toggle;

 signals:
  void changed(bool checked);
};

class SettingsGroup : public Card {
  Q_OBJECT

 public:
  explicit SettingsGroup(const QString& title, const QString& subtitle = QString(), QWidget* parent = nullptr);

  QVBoxLayout* body;
};

class StyleMappingTable : public QTableWidget {
  Q_OBJECT

 public:
  explicit StyleMappingTable(QWidget* parent = nullptr);

  // Raises corvane::ArgumentError with the validation message for a bad value.
  void load_mappings(const Json& mappings);
  Json raw_entries(const std::vector<int>& excluded_rows = {}) const;
  void add_mapping(const QString& name, const QString& source, const QString& target);
  void delete_selected();
  std::vector<analysis::StyleMappingEntry> mappings() const { return committed_entries; }

  bool loading = false;
  std::vector<analysis::StyleMappingEntry> committed_entries;

 signals:
  void mappings_changed();
  void validation_failed(const QString& message);

 private:
  void fill(const std::vector<analysis::StyleMappingEntry>& entries);
  void on_item_changed(QTableWidgetItem* item);
};

class StyleMappingPanel : public QFrame {
  Q_OBJECT

 public:
  explicit StyleMappingPanel(const QString& title, QWidget* parent = nullptr);

  void add_mapping();
  // A stored table that fails validation is shown as invalid and kept as it
  // was stored (stored_text) until a valid table replaces it.
  void load_mappings(const std::string& stored);
  // The stored text of the panel's table: the committed rows, or the invalid stored table as it came.
  std::string stored_text() const;
  bool invalid() const { return invalid_stored_.has_value(); }
  void show_error(const QString& message);

  QLabel* counter;
  QLineEdit* name_field;
  QLineEdit* source_field;
  QLineEdit* target_field;
  ActionButton* add_button;
  StyleMappingTable* table;
  QLabel* error_line;
  ActionButton* delete_button;

 signals:
  void changed();

 private:
  void mapping_changed();
  void update_counter();
  std::optional<std::string> invalid_stored_;
};

}  // namespace app::ui
