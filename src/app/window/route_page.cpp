/*
 * Builds a page with just a header at the top; the trailing stretch takes up the height left below
 * it.
 */
#include "app/window/route_page.hpp"

#include <QVBoxLayout>

namespace app {

RoutePage::RoutePage(const QString& title, const QString& subtitle, QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(26, 20, 26, 22);
  column->setSpacing(12);
  header = new ui::PageHeader(title, subtitle, this);
  column->addWidget(header);
  column->addStretch(1);
}

}  // namespace app
