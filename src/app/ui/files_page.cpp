/*
 * Shows the project's files in two tables, drawings above specifications, and divides the page
 * between them. FilesPage::set_files updates the counts, fills both tables and leaves the fitting
 * of columns and heights to zero-delay timers; a resize fits them again. Once the user drags the
 * path column, that table stops fitting its columns. A double click on a path travels from the
 * table's file_activated to the page's signal of the same name.
 */
#include "app/ui/files_page.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/ui/theme.hpp"
#include "corvane/text.hpp"
#include "platform/os/path_rules.hpp"

namespace app::ui {

namespace {

constexpr int ID_WIDTH = 64;
// Serves fit_tables as an estimate of a row's height; nothing here applies it to the rows
// themselves.
constexpr int ROW_HEIGHT = 35;

QString path_qtext(const std::filesystem::path& path) { return corvane::text::to_qstring(os::path_text(path)); }

}  // namespace

FilesTable::FilesTable(QWidget* parent) : QTableWidget(0, 3, parent) {
  setHorizontalHeaderLabels({"ID", "Файл", "Название"});
  style_table(this);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  auto* head = horizontalHeader();
  head->setSectionsMovable(false);
  head->setMinimumSectionSize(120);
  // Only the path column can be dragged: the ID column is fixed and the name column takes whatever
  // width remains.
  head->setSectionResizeMode(0, QHeaderView::Fixed);
  head->setSectionResizeMode(1, QHeaderView::Interactive);
  head->setSectionResizeMode(2, QHeaderView::Stretch);
  head->resizeSection(0, ID_WIDTH);
  connect(head, &QHeaderView::sectionResized, this, [this](int column) {
    // The header emits sectionResized for resizes made by code too, so fitting_columns_ tells
    // those of fit_columns from the user's drag.
    if (!fitting_columns_ && column == 1) user_sized_columns_ = true;
  });
  connect(this, &QTableWidget::cellDoubleClicked, this, [this](int row, int column) {
    if (column != 1) return;
    QTableWidgetItem* cell = item(row, column);
    if (!cell) return;
    // Reads the path from the item's data rather than its shown text, reversing the conversion of
    // path_qtext.
    emit file_activated(os::path_from_text(corvane::text::from_qstring(cell->data(Qt::UserRole).toString())));
  });
}

void FilesTable::set_files(const std::vector<std::filesystem::path>& files) {
  // Going through zero rows deletes the old items, so no cell of the previous list survives. The
  // new row count must be set before the loop, since setItem needs an existing row.
  setRowCount(0);
  setRowCount(static_cast<int>(files.size()));
  for (int row = 0; row < static_cast<int>(files.size()); ++row) {
    const auto& file = files[static_cast<std::size_t>(row)];
    auto* number = new QTableWidgetItem(QString::number(row + 1));
    number->setTextAlignment(Qt::AlignCenter);
    QString full = path_qtext(file);
    auto* path_cell = new QTableWidgetItem(full);
    path_cell->setForeground(QColor(ACCENT_DARK));
    path_cell->setToolTip(full);
    path_cell->setData(Qt::UserRole, full);
    setItem(row, 0, number);
    setItem(row, 1, path_cell);
    setItem(row, 2, new QTableWidgetItem(path_qtext(file.filename())));
  }
  // Fitted after the layout knows the table's width; the user's widths stay.
  if (!user_sized_columns_) QTimer::singleShot(0, this, [this] { fit_columns(); });
}

void FilesTable::resizeEvent(QResizeEvent* event) {
  QTableWidget::resizeEvent(event);
  // A table filled on a hidden page had no width of its own: it follows its real width.
  if (!user_sized_columns_) fit_columns();
}

void FilesTable::fit_columns() {
  // Checked again here because the user may drag the column between the queuing of the timer in
  // set_files and its run.
  if (user_sized_columns_) return;
  fitting_columns_ = true;
  horizontalHeader()->resizeSection(0, ID_WIDTH);
  // The header's least section width holds the ID column too: the room left is what it really takes.
  const int available = std::max(500, viewport()->width() - horizontalHeader()->sectionSize(0));
  int path = available * 62 / 100;
  // A path longer than its share takes what the names do not need, so that it shows whole.
  const int names = std::max(120, sizeHintForColumn(2));
  const int whole_path = sizeHintForColumn(1);
  // The path column never falls below its 62% share. With 880 available the share is 545; a path
  // needing 700 beside names needing 200 gets min(700, 680) = 680. If the names need 400, only 480
  // would be left, so the share of 545 stands.
  if (whole_path > path) path = std::max(path, std::min(whole_path, available - names));
  horizontalHeader()->resizeSection(1, path);
  horizontalHeader()->resizeSection(2, available - path);
  fitting_columns_ = false;
}

SectionTitle::SectionTitle(const QString& title, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(9);
  auto* text = new QLabel(title, this);
  text->setStyleSheet(
      QStringLiteral("color: %1; font-family: '%2'; font-size: 14px; font-weight: 600;").arg(TEXT, FONT_FAMILY));
  // Starts at zero and is rewritten by FilesPage::set_files at each load.
  count = new QLabel("0", this);
  count->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 9px; padding: 2px 8px;"
                                      " font-family: '%3'; font-size: 11px;")
                           .arg(ACTIVE, MUTED, FONT_FAMILY));
  auto* rule = new QFrame(this);
  rule->setFixedHeight(1);
  rule->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(LINE));
  row->addWidget(text);
  row->addWidget(count);
  row->addWidget(rule, 1);
}

FilesPage::FilesPage(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(26, 20, 26, 22);
  column->setSpacing(11);
  header = new PageHeader("Файлы", "Документы, найденные в папке проекта и её подпапках", this);
  drawings_title = new SectionTitle("Чертежи", this);
  drawings = new FilesTable(this);
  specs_title = new SectionTitle("Спецификации", this);
  specs = new FilesTable(this);
  column->addWidget(header);
  column->addWidget(drawings_title);
  column->addWidget(drawings);
  column->addWidget(specs_title);
  column->addWidget(specs);
  // Both tables get fixed heights from fit_tables, so any height left over gathers below them
  // instead of spreading the titles apart.
  column->addStretch(1);
  // Both tables feed one signal, so a receiver learns the path but not which table it came from.
  connect(drawings, &FilesTable::file_activated, this, &FilesPage::file_activated);
  connect(specs, &FilesTable::file_activated, this, &FilesPage::file_activated);
}

void FilesPage::set_files(const std::vector<std::filesystem::path>& drawing_files,
                          const std::vector<std::filesystem::path>& specification_files) {
  drawings_title->count->setText(QString::number(drawing_files.size()));
  specs_title->count->setText(QString::number(specification_files.size()));
  drawings->set_files(drawing_files);
  specs->set_files(specification_files);
  // Runs on a later pass of the event loop, after the row counts are set. With the page as
  // context, the call is dropped if the page is destroyed first.
  QTimer::singleShot(0, this, [this] { fit_tables(); });
}

void FilesPage::fit_tables() {
  auto margins = layout()->contentsMargins();
  // Everything but the tables: five widgets in the column have four gaps between them.
  int fixed = margins.top() + margins.bottom() + header->sizeHint().height() + drawings_title->sizeHint().height() +
              specs_title->sizeHint().height() + 4 * layout()->spacing();
  int available = std::max(260, height() - fixed);
  int rows = specs->rowCount();
  int specs_height = 0;
  // A short specification list takes only the height it needs, up to 42% of the room, and leaves
  // the rest to the drawings. With 600 available, 3 rows need 40 + 105 = 145, under the cap of
  // 252, so the drawings get 455. From 6 rows on the room is halved, 300 each. An empty list still
  // gets 42.
  if (rows <= 5) {
    int natural = 40 + rows * ROW_HEIGHT;
    specs_height = std::max(42, std::min(natural, available * 42 / 100));
  } else {
    specs_height = available / 2;
  }
  specs->setFixedHeight(specs_height);
  drawings->setFixedHeight(std::max(130, available - specs_height));
}

void FilesPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fit_tables();
}

}  // namespace app::ui
