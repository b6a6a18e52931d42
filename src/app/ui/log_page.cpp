// The log page's widgets; the window fills them from the database.
#include "app/ui/log_page.hpp"

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QTableWidgetItem>
#include <QVBoxLayout>

#include "app/ui/theme.hpp"
#include "corvane/text.hpp"
#include "platform/os/path_rules.hpp"

namespace app::ui {

namespace {

// Shown by the constructor and again by set_project when no project is given.
const QString NO_PROJECT_SUBTITLE = QStringLiteral("Выберите папку проекта, чтобы посмотреть его журнал");

// One cell's text from a record. A missing key and a null both give an empty string, a string
// comes through without quotes, and anything else is written as JSON: the number 12 becomes "12",
// true becomes "true". A record that lacks a field therefore leaves a blank cell instead of
// failing.
QString text_of(const nlohmann::ordered_json& row, const char* key) {
  auto found = row.find(key);
  if (found == row.end() || found->is_null()) return QString();
  if (found->is_string()) return corvane::text::to_qstring(found->get<std::string>());
  return corvane::text::to_qstring(found->dump());
}

// Builds an empty, read-only table in which whole rows are selected, one at a time. The widths
// apply to the leading columns, and the columns after them share the rest: four columns with the
// widths {155, 145} leave columns 2 and 3 stretching. The constructor then changes some of these
// modes for the main table.
QTableWidget* make_table(const QStringList& columns, const std::vector<int>& fixed_widths, QWidget* parent) {
  auto* table = new QTableWidget(0, static_cast<int>(columns.size()), parent);
  table->setHorizontalHeaderLabels(columns);
  style_table(table);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  auto* header = table->horizontalHeader();
  for (int column = 0; column < table->columnCount(); ++column) {
    if (column < static_cast<int>(fixed_widths.size())) {
      header->setSectionResizeMode(column, QHeaderView::Fixed);
      table->setColumnWidth(column, fixed_widths[column]);
    } else {
      header->setSectionResizeMode(column, QHeaderView::Stretch);
    }
  }
  return table;
}

// Writes one row, which must exist already, as setItem adds no rows. The table takes over the new
// items and deletes those they replace. The tool tip repeats the text for cells too narrow to show
// it whole.
void fill_row(QTableWidget* table, int row, const QStringList& cells, const std::optional<QColor>& colour) {
  for (int column = 0; column < cells.size(); ++column) {
    auto* item = new QTableWidgetItem(cells[column]);
    item->setToolTip(cells[column]);
    if (colour) item->setForeground(*colour);
    table->setItem(row, column, item);
  }
}

}  // namespace

FilterButton::FilterButton(const QString& text, const QString& key_text, QWidget* parent)
    : QPushButton(text, parent), key_(key_text) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFixedHeight(34);
  setStyleSheet(QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 17px; background: %2; color: %3;"
                               " padding: 0 13px; font-family: '%6'; font-size: 12px; }"
                               "QPushButton:hover { background: %4; }"
                               "QPushButton:checked { background: #EEE8DE; border-color: #CFC2AF; color: %5;"
                               " font-weight: 600; }"
                               "QPushButton:disabled { color: #BDBAB5; }")
                    .arg(LINE, PANEL, MUTED, HOVER, ACCENT_DARK, FONT_FAMILY));
  // Wide enough for the checked label, which is drawn bolder than the size hint measures.
  QFont checked_font(FONT_FAMILY);
  // Size and weight repeat the 12px and 600 of the checked style above; a change there has to be
  // made here too.
  checked_font.setPixelSize(12);
  checked_font.setWeight(QFont::DemiBold);
  // Twice 13 is the side padding from the style sheet, and 8 leaves room for the border and some
  // slack: a label 60 pixels wide gives a minimum of 94.
  setMinimumWidth(QFontMetrics(checked_font).horizontalAdvance(text) + 2 * 13 + 8);
}

QString document_type_label(const std::string& document_type) {
  if (document_type == "drawing") return QStringLiteral("Чертёж");
  if (document_type == "specification") return QStringLiteral("Спецификация");
  return corvane::text::to_qstring(document_type);
}

LogPage::LogPage(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(26, 20, 26, 22);
  column->setSpacing(12);
  header = new PageHeader(QStringLiteral("Лог"), NO_PROJECT_SUBTITLE, this);
  column->addWidget(header);

  auto* view_row = new QHBoxLayout();
  view_row->setSpacing(7);
  view_group = new QButtonGroup(this);
  view_group->setExclusive(true);
  view_main_ = new FilterButton(QStringLiteral("Основной лог"), QStringLiteral("main"), this);
  view_detailed_ = new FilterButton(QStringLiteral("Подробный лог"), QStringLiteral("detailed"), this);
  view_main_->setChecked(true);
  for (auto* button : {view_main_, view_detailed_}) {
    view_group->addButton(button);
    view_row->addWidget(button);
  }
  view_row->addStretch(1);
  column->addLayout(view_row);
  // clicked fires for the user's clicks but not for setChecked, so set_detailed_mode can check
  // these buttons without calling itself again.
  connect(view_main_, &QPushButton::clicked, this, [this] { set_detailed_mode(false); });
  connect(view_detailed_, &QPushButton::clicked, this, [this] { set_detailed_mode(true); });

  auto* filter_row = new QHBoxLayout();
  filter_row->setSpacing(7);
  filter_group = new QButtonGroup(this);
  filter_group->setExclusive(true);
  const std::pair<const char*, const char*> filters[] = {
      {"Все", "all"}, {"Чертежи", "drawings"}, {"Спецификации", "specs"}, {"Предупреждения и ошибки", "problems"}};
  for (const auto& [label, key] : filters) {
    auto* button = new FilterButton(QString::fromUtf8(label), QString::fromLatin1(key), this);
    filter_group->addButton(button);
    filter_row->addWidget(button);
    // The keys are looked up elsewhere with at(), which throws if "all" or "problems" is missing
    // from this list.
    filter_buttons[button->key()] = button;
    connect(button, &QPushButton::clicked, this, [this, button] { emit filter_changed(button->key()); });
  }
  // Checked without a signal: the page starts on "all" and no filter_changed is sent for it.
  filter_buttons.at("all")->setChecked(true);
  filter_row->addStretch(1);
  clear_button = new ActionButton(QStringLiteral("Очистить"), std::string("trash"), false, this);
  clear_button->setToolTip(QStringLiteral("Очистить основной и подробный журналы выбранного проекта"));
  export_button = new ActionButton(QStringLiteral("Экспорт"), std::string("export"), false, this);
  filter_row->addWidget(clear_button);
  filter_row->addWidget(export_button);
  column->addLayout(filter_row);
  connect(clear_button, &QPushButton::clicked, this, [this] { emit clear_requested(); });
  connect(export_button, &QPushButton::clicked, this, [this] { emit export_requested(); });

  tables = new QStackedWidget(this);
  table = make_table({"Время", "Тип", "Файл", "Действие"}, {155, 145}, tables);
  detailed_table = make_table({"Время", "Документ", "Файл", "Выражение", "Место"}, {155, 130}, tables);
  // The action is read whole: the file names take the width they need, the
  // action the rest, wrapped, each row as high as its text.
  table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
  table->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);
  table->setWordWrap(true);
  // Rows grow with their wrapped text but do not shrink below this height.
  table->verticalHeader()->setMinimumSectionSize(35);
  table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  // The order fixes the indexes that set_detailed_mode switches between: 0 for the main table, 1
  // for the detailed one.
  tables->addWidget(table);
  tables->addWidget(detailed_table);
  column->addWidget(tables, 1);

  // Comes last because it uses the header and both action buttons.
  set_project(std::nullopt);
}

void LogPage::set_project(const std::optional<std::filesystem::path>& project) {
  clear_button->setEnabled(project.has_value());
  export_button->setEnabled(project.has_value());
  if (project) {
    header->subtitle->setText(QStringLiteral("Журнал проекта: ") +
                              corvane::text::to_qstring(os::path_text(project->filename())));
    // The subtitle names just the folder; the tool tip gives the full path.
    header->subtitle->setToolTip(corvane::text::to_qstring(os::path_text(*project)));
  } else {
    header->subtitle->setText(NO_PROJECT_SUBTITLE);
    header->subtitle->setToolTip(QString());
  }
}

void LogPage::set_detailed_mode(bool detailed) {
  // An exclusive group refuses to uncheck its checked button, so the call that checks the other
  // button makes the switch. The one that unchecks has no effect of its own.
  view_main_->setChecked(!detailed);
  view_detailed_->setChecked(detailed);
  tables->setCurrentIndex(detailed ? 1 : 0);
  FilterButton* problems = filter_buttons.at("problems");
  if (detailed && problems->isChecked()) {
    // The detailed log has no problems filter, so the choice falls back to "all" before that
    // button is disabled. setChecked sends no clicked, hence the explicit signal. Listeners hear
    // filter_changed first and view_changed after it. Going back to the main log enables the
    // button again but does not restore the earlier choice.
    filter_buttons.at("all")->setChecked(true);
    emit filter_changed(QStringLiteral("all"));
  }
  problems->setEnabled(!detailed);
  emit view_changed(detailed);
}

void LogPage::load_rows(const nlohmann::ordered_json& rows, bool detailed) {
  QTableWidget* target = detailed ? detailed_table : table;
  // Going down to zero rows deletes the old items and clears the selection with them; the full
  // count is then set at once, since fill_row needs its row to exist.
  target->setRowCount(0);
  target->setRowCount(static_cast<int>(rows.size()));
  int row_index = 0;
  for (const auto& row : rows) {
    if (detailed) {
      fill_row(target, row_index,
               {text_of(row, "timestamp"), document_type_label(text_of(row, "document_type").toStdString()),
                text_of(row, "file_path"), text_of(row, "source_text"), text_of(row, "location")},
               std::nullopt);
    } else {
      QString level = text_of(row, "level");
      std::optional<QColor> colour;
      // The level has no column of its own and shows only as the colour of the whole row. Levels
      // other than these two keep the table's default colour.
      if (level == QStringLiteral("Ошибка")) colour = QColor(RED);
      if (level == QStringLiteral("Предупреждение")) colour = QColor(AMBER);
      fill_row(
          target, row_index,
          {text_of(row, "timestamp"), text_of(row, "category"), text_of(row, "file_name"), text_of(row, "message")},
          colour);
    }
    ++row_index;
  }
}

}  // namespace app::ui
