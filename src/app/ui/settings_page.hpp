/*
 * Declares a settings form that is filled from a Json object and reports edits as a whole new one.
 * Its owner calls load_settings or the setters and listens to the signals; the page itself stores
 * nothing and opens no dialogs.
 */
#pragma once

// The settings page: output suffix and place, the section switches of
// drawings and specifications, the two global style tables and the analysis report.

#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QString>
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/database/settings_record.hpp"
#include "app/ui/blocks.hpp"
#include "app/ui/settings_widgets.hpp"

namespace app::ui {

struct OperationRow {
  const char* group;  // "drawings" or "specifications"
  const char* key;
  const char* title;
  const char* description;
};
// The size is part of the type, so adding a row means changing it here and at the definition.
extern const std::array<OperationRow, 8> OPERATION_ROWS;

class SettingsPage : public QScrollArea {
  Q_OBJECT

 public:
  explicit SettingsPage(QWidget* parent = nullptr);

  Json values() const;
  void emit_settings();
  void set_project_enabled(bool enabled);
  void set_analysis_report(const std::optional<std::filesystem::path>& path, const QString& detail = QString());
  void load_settings(const Json& settings);
  void load_style_mappings(const Json& settings);
  void set_output_path(const QString& path);

  // True while code fills the widgets; emit_settings then stays silent.
  bool loading = false;
  PageHeader* header;
  QLineEdit* suffix;
  QRadioButton* alongside;
  QRadioButton* separate;
  QWidget* output_area;
  QLineEdit* output_path;
  ActionButton* choose_output_button;
  SettingRow* structure_row;
  // Indexed by OperationRow::key, as is operation_rows; operation_groups is indexed by the group
  // name.
  std::map<std::string, ToggleSwitch*> operation_toggles;
  std::map<std::string, SettingRow*> operation_rows;
  std::map<std::string, SettingsGroup*> operation_groups;
  SettingsGroup* output_group;
  SettingsGroup* style_group;
  StyleMappingPanel* drawing_styles;
  StyleMappingPanel* spec_styles;
  QLabel* report_status;
  ActionButton* load_analysis_button;

 signals:
  // Carries the full result of values(), whichever field changed.
  void settings_changed(const app::Json& values);
  void choose_output_requested();
  void load_analysis_requested();

 private:
  // Reads the mode from `separate`, so that button must exist before the first call.
  void mode_changed();
  void build_output_group(QVBoxLayout* column);
  void build_style_group(QVBoxLayout* column);
  void build_report_group(QVBoxLayout* column);
};

}  // namespace app::ui
