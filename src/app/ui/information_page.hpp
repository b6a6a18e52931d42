#pragma once

// The two static information pages, help and about.

#include <QLabel>
#include <QScrollArea>
#include <QString>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/blocks.hpp"

namespace app::ui {

// A section: its title and its body in rich text.
using InformationSection = std::pair<QString, QString>;

class InformationPage : public QScrollArea {
  Q_OBJECT

 public:
  InformationPage(const QString& title, const QString& subtitle, const std::vector<InformationSection>& sections,
                  QWidget* parent = nullptr);

  PageHeader* header;
  std::vector<Card*> section_cards;
};

std::vector<InformationSection> help_page_sections();
std::vector<InformationSection> about_page_sections(const std::string& version);

}  // namespace app::ui
