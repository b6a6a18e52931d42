#pragma once

// The log page: the main log and the detailed log of the open project, each
// with its filters, plus clearing and exporting.

#include <QButtonGroup>
#include <QPushButton>
#include <QStackedWidget>
#include <QString>
#include <QTableWidget>
#include <QWidget>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/ui/blocks.hpp"

namespace app::ui {

class FilterButton : public QPushButton {
  Q_OBJECT

 public:
  FilterButton(const QString& text, const QString& key, QWidget* parent = nullptr);

  const QString& key() const { return key_; }

 private:
  QString key_;
};

// The label of a detailed log record's document type; other values unchanged.
QString document_type_label(const std::string& document_type);

class LogPage : public QWidget {
  Q_OBJECT

 public:
  explicit LogPage(QWidget* parent = nullptr);

  void set_project(const std::optional<std::filesystem::path>& project);
  void set_detailed_mode(bool detailed);
  // Replaces the rows of the main (false) or the detailed (true) table.
  void load_rows(const nlohmann::ordered_json& rows, bool detailed);

  PageHeader* header;
  QButtonGroup* view_group;
  QButtonGroup* filter_group;
  std::map<QString, FilterButton*> filter_buttons;
  ActionButton* clear_button;
  ActionButton* export_button;
  QStackedWidget* tables;
  QTableWidget* table;
  QTableWidget* detailed_table;

 signals:
  void filter_changed(const QString& mode);
  void view_changed(bool detailed);
  void clear_requested();
  void export_requested();

 private:
  FilterButton* view_main_;
  FilterButton* view_detailed_;
};

}  // namespace app::ui
