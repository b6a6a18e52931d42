#pragma once

// The files page: the drawings and specifications found below the project folder.

#include <QLabel>
#include <QResizeEvent>
#include <QString>
#include <QTableWidget>
#include <QWidget>
#include <filesystem>
#include <vector>

#include "app/ui/blocks.hpp"

namespace app::ui {

class FilesTable : public QTableWidget {
  Q_OBJECT

 public:
  explicit FilesTable(QWidget* parent = nullptr);

  void set_files(const std::vector<std::filesystem::path>& files);

 signals:
  void file_activated(const std::filesystem::path& path);

 private:
  void fit_columns();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The user has resized a column: later fillings and resizes keep the widths.
  bool user_sized_columns_ = false;
  bool fitting_columns_ = false;
};

class SectionTitle : public QWidget {
  Q_OBJECT

 public:
  explicit SectionTitle(const QString& title, QWidget* parent = nullptr);

  QLabel* count;
};

class FilesPage : public QWidget {
  Q_OBJECT

 public:
  explicit FilesPage(QWidget* parent = nullptr);

  void set_files(const std::vector<std::filesystem::path>& drawings,
                 const std::vector<std::filesystem::path>& specifications);
  // The two tables' heights for the page's current height.
  void fit_tables();

  PageHeader* header;
  SectionTitle* drawings_title;
  SectionTitle* specs_title;
  FilesTable* drawings;
  FilesTable* specs;

 signals:
  void file_activated(const std::filesystem::path& path);

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

}  // namespace app::ui
