#pragma once

// The slot of a page whose content comes later: only its page header.

#include <QString>
#include <QWidget>

#include "app/ui/blocks.hpp"

namespace app {

class RoutePage : public QWidget {
  Q_OBJECT

 public:
  RoutePage(const QString& title, const QString& subtitle, QWidget* parent = nullptr);

  ui::PageHeader* header;
};

}  // namespace app
