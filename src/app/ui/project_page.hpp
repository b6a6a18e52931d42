#pragma once

// The project page: a dashboard of the open project (where its results go,
// its documents, the dictionary's progress and the state of both runs).

#include <QLabel>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/database/settings_record.hpp"
#include "app/ui/blocks.hpp"
#include "app/ui/gauges.hpp"

namespace app::ui {

class MetricCard : public Card {
  Q_OBJECT

 public:
  MetricCard(const QString& title, const std::string& icon_name, QWidget* parent = nullptr);

  // One state of a run: the two lines and the ring's value with its optional centre mark.
  void show_state(const QString& primary_text, const QString& secondary_text, int ring_value,
                  const std::optional<QString>& centre = std::nullopt);

  QLabel* title;
  RingProgress* ring;
  QLabel* primary;
  QLabel* secondary;
};

class ProjectInfoCard : public Card {
  Q_OBJECT

 public:
  explicit ProjectInfoCard(QWidget* parent = nullptr);

  void update_project(const std::optional<std::filesystem::path>& path, const std::optional<Json>& settings);

  QLabel* name;
  QLabel* source;
  QLabel* output;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The name on one line: cut with "…" where the card is too narrow, whole in
  // its tooltip and in the path below, so that the card never runs out of height.
  void show_name();
  QString full_name_;
};

class SummaryCard : public Card {
  Q_OBJECT

 public:
  explicit SummaryCard(QWidget* parent = nullptr);

  // "drawings", "specs", "pending" and "warnings" to their value labels.
  std::map<std::string, QLabel*> rows;
};

// Everything the dashboard shows, as the window supplies it.
struct DashboardData {
  std::optional<std::filesystem::path> project_path;
  std::optional<Json> settings;
  long drawings = 0;
  long specs = 0;
  long dictionary_total = 0;
  long dictionary_translated = 0;
  bool analyzed = false;
  int analysis_progress = 0;
  int translation_progress = 0;
  std::string analysis_state = "idle";
  std::string translation_state = "idle";
};

class ProjectPage : public QWidget {
  Q_OBJECT

 public:
  explicit ProjectPage(QWidget* parent = nullptr);

  void update_data(const DashboardData& data);

  PageHeader* header;
  Stepper* stepper;
  ProjectInfoCard* project_card;
  MetricCard* files_card;
  MetricCard* dictionary_card;
  SummaryCard* summary_card;
  MetricCard* analysis_card;
  MetricCard* translation_card;

 private:
  void show_analysis(const DashboardData& data);
  void show_translation(const DashboardData& data);
};

}  // namespace app::ui
