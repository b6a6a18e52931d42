/*
 * Builds the page on which the user edits two reference lists and decides on found acronym
 * candidates. Data comes down through the load functions, from the page to its panels and on to
 * their tables. User actions go up as signals, from table to panel to page, and nothing here
 * stores or filters the entries. The tables keep each entry's loaded value beside its displayed
 * text, so edits and selections can be traced back to it. Whoever handles a signal has to load the
 * lists again for the tables to show the result.
 */
#include "app/ui/abbreviations_page.hpp"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "app/ui/dictionary_item.hpp"
#include "app/ui/theme.hpp"
#include "corvane/text.hpp"

namespace app::ui {

namespace {

// The style selects the panel by its object name, so the background and border do not spread to
// the other frames inside it, such as the table.
void frame_panel(QFrame* panel) {
  panel->setObjectName("referencePanel");
  panel->setStyleSheet(QStringLiteral("QFrame#referencePanel { background: %1; border: 1px solid %2;"
                                      " border-radius: 7px; } QLabel { border: none; }")
                           .arg(PANEL, LINE));
}

// The counter label is handed back through the reference, so the caller can update it later. The
// row itself has no parent until the caller adds it to a layout, which then owns it.
QHBoxLayout* title_row(const QString& title, QLabel*& counter, QWidget* parent) {
  auto* row = new QHBoxLayout();
  auto* heading = new QLabel(title, parent);
  heading->setStyleSheet(
      QStringLiteral("color: %1; font-family: '%2'; font-size: 14px; font-weight: 600;").arg(TEXT, FONT_FAMILY));
  counter = new QLabel(parent);
  counter->setStyleSheet(QStringLiteral("color: %1; font-family: '%2'; font-size: 11px;").arg(MUTED, FONT_FAMILY));
  row->addWidget(heading);
  row->addStretch(1);
  row->addWidget(counter);
  return row;
}

// Distinct, sorted without regard to case.
std::vector<QString> distinct_sorted(std::vector<QString> values) {
  // Values that differ only in case are ordered by a second, case-sensitive comparison. Without it
  // "КБ", "кб", "КБ" would count as equal and could stay in that order, and std::unique, which
  // drops only neighbouring duplicates, would keep both copies of "КБ".
  std::sort(values.begin(), values.end(), [](const QString& a, const QString& b) {
    int order = QString::compare(a, b, Qt::CaseInsensitive);
    return order != 0 ? order < 0 : a < b;
  });
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// A missing key, a null or a value that is not a string gives an empty text instead of an
// exception.
QString json_text(const Json& row, const char* key) {
  auto found = row.find(key);
  return found != row.end() && found->is_string() ? corvane::text::to_qstring(found->get<std::string>()) : QString();
}

}  // namespace

// The flag decides the number of columns here and is kept, because loading and editing must know
// whether column 1 exists.
AbbreviationTable::AbbreviationTable(bool include_full_form, QWidget* parent)
    : QTableWidget(0, include_full_form ? 2 : 1, parent), include_full_form_(include_full_form) {
  style_table(this);
  setWordWrap(false);
  setFocusPolicy(Qt::StrongFocus);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                  QAbstractItemView::EditKeyPressed);
  setSortingEnabled(true);
  // This signal comes for changes made by code as well as by the user; loading_ tells them apart.
  connect(this, &QTableWidget::itemChanged, this, &AbbreviationTable::on_item_changed);
}

// Replaces the whole content. Each pair is the value and its full form; the full form is dropped
// when the table has one column.
void AbbreviationTable::load_values(const std::vector<std::pair<QString, QString>>& values) {
  loading_ = true;
  // With sorting on, placing a cell in the sorted column could move its row at once, and the full
  // form would then land beside another value.
  setSortingEnabled(false);
  // Going through zero rows deletes the old cells and, with them, the selection.
  setRowCount(0);
  setRowCount(static_cast<int>(values.size()));
  for (int row = 0; row < rowCount(); ++row) {
    const auto& [value, full_form] = values[static_cast<std::size_t>(row)];
    auto* cell = new DictionaryItem(value);
    // The loaded value stays here when the displayed text is edited, and serves as the entry's
    // key.
    cell->setData(Qt::UserRole, value);
    setItem(row, 0, cell);
    if (include_full_form_) {
      auto* full = new DictionaryItem(full_form);
      // The second cell carries the value, not the full form, so selecting it alone still
      // identifies the entry.
      full->setData(Qt::UserRole, value);
      setItem(row, 1, full);
    }
    setRowHeight(row, TABLE_ROW_HEIGHT);
  }
  setSortingEnabled(true);
  sortByColumn(0, Qt::AscendingOrder);
  // Cleared only after the sort, so nothing done while filling is reported as a user's edit.
  loading_ = false;
}

// Reports an edit of either column as the whole entry. Changing "дет." to " деталь. " emits
// "дет.", "деталь." and the current full form; changing only the full form emits the same value as
// old and new. The stored key is not updated here, so until the next load_values further edits
// still name the loaded value as the old one.
void AbbreviationTable::on_item_changed(QTableWidgetItem* item) {
  if (loading_ || !item) return;
  int row = item->row();
  QTableWidgetItem* value_cell = this->item(row, 0);
  if (!value_cell) return;
  QString old_value = value_cell->data(Qt::UserRole).toString();
  QString new_value = value_cell->text().trimmed();
  QString full_form;
  // A table with one column sends an empty full form.
  if (include_full_form_ && this->item(row, 1)) full_form = this->item(row, 1)->text().trimmed();
  emit entry_changed(old_value, new_value, full_form);
}

// Returns the loaded values, not texts edited since. Selecting both cells of the row "дет." yields
// the value twice, and distinct_sorted reduces it to one.
std::vector<QString> AbbreviationTable::selected_values() const {
  std::vector<QString> values;
  for (QTableWidgetItem* cell : selectedItems()) {
    QVariant stored = cell->data(Qt::UserRole);
    QString value = (stored.isValid() ? stored.toString() : cell->text()).trimmed();
    if (!value.isEmpty()) values.push_back(value);
  }
  return distinct_sorted(values);
}

// The table and the fields are children of the panel, which deletes them. The panel only passes
// requests on: typing in the search field emits search_changed, and the rows change when the
// receiver calls load_values.
ReferenceListPanel::ReferenceListPanel(const QString& title, const QString& column_title,
                                       const QString& search_placeholder, const QString& new_placeholder,
                                       bool include_full_form, QWidget* parent)
    : QFrame(parent) {
  frame_panel(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  column->addLayout(title_row(title, counter, this));

  search = new QLineEdit(this);
  search->setPlaceholderText(search_placeholder);
  search->setClearButtonEnabled(true);
  search->setFixedHeight(36);
  search->addAction(svg_icon("search", "#777777", 18), QLineEdit::LeadingPosition);
  search->setStyleSheet(field_style());
  column->addWidget(search);

  auto* controls = new QHBoxLayout();
  controls->setSpacing(7);
  new_value = new QLineEdit(this);
  new_value->setPlaceholderText(new_placeholder);
  new_value->setFixedHeight(36);
  new_value->setStyleSheet(field_style());
  add_button = new ActionButton("Добавить", "plus", true, this);
  delete_button = new ActionButton("Удалить", "trash", false, this);
  // Nothing is selected yet; update_selection enables the button later.
  delete_button->setEnabled(false);
  controls->addWidget(new_value, 1);
  controls->addWidget(add_button);
  controls->addWidget(delete_button);
  column->addLayout(controls);

  table = new AbbreviationTable(include_full_form, this);
  QStringList headers = {column_title};
  if (include_full_form) headers << "Полная форма";
  table->setHorizontalHeaderLabels(headers);
  column->addWidget(table, 1);

  connect(search, &QLineEdit::textChanged, this, &ReferenceListPanel::search_changed);
  // Enter in the field and the add button share one path, so the check for blank input holds for
  // both.
  connect(new_value, &QLineEdit::returnPressed, this, &ReferenceListPanel::request_add);
  connect(add_button, &QPushButton::clicked, this, &ReferenceListPanel::request_add);
  // A click carries no entries, so the receiver has to ask the table for selected_values.
  connect(delete_button, &QPushButton::clicked, this, &ReferenceListPanel::delete_requested);
  connect(table, &AbbreviationTable::entry_changed, this, &ReferenceListPanel::value_changed);
  connect(table, &QTableWidget::itemSelectionChanged, this, &ReferenceListPanel::update_selection);
}

// Blank input is ignored. The field keeps its text, so a refused value can be corrected;
// clear_new_value empties it.
void ReferenceListPanel::request_add() {
  QString value = new_value->text().trimmed();
  if (!value.isEmpty()) emit add_requested(value);
}

// The counter shows the number of rows handed in, which under a search may be less than the full
// list. The button is refreshed explicitly, as clearing the rows need not announce a changed
// selection.
void ReferenceListPanel::load_values(const std::vector<std::pair<QString, QString>>& values) {
  table->load_values(values);
  counter->setText(QStringLiteral("Записей: %1").arg(values.size()));
  update_selection();
}

// The focus returns to the field so that several values can be entered in a row.
void ReferenceListPanel::clear_new_value() {
  new_value->clear();
  new_value->setFocus();
}

void ReferenceListPanel::update_selection() { delete_button->setEnabled(!table->selected_values().empty()); }

AcronymCandidatesPanel::AcronymCandidatesPanel(QWidget* parent) : QFrame(parent) {
  frame_panel(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  column->addLayout(title_row("Найденные кандидаты", counter, this));
  counter->setText("Записей: 0");
  table = new QTableWidget(0, 2, this);
  table->setHorizontalHeaderLabels({"Аббревиатура", "Пример из текста"});
  style_table(table);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Rows stay in the order given by load_rows, which can therefore fill them by index without
  // switching sorting off.
  table->setSortingEnabled(false);
  table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  column->addWidget(table, 1);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  accept_button = new ActionButton("Подтвердить", "check", true, this);
  reject_button = new ActionButton("Отклонить", "close", false, this);
  accept_button->setEnabled(false);
  reject_button->setEnabled(false);
  buttons->addWidget(accept_button);
  buttons->addWidget(reject_button);
  column->addLayout(buttons);
  // The selection is read at the moment of the click, so the signal carries the values chosen
  // then.
  connect(accept_button, &QPushButton::clicked, this, [this] { emit accept_requested(selected_values()); });
  connect(reject_button, &QPushButton::clicked, this, [this] { emit reject_requested(selected_values()); });
  connect(table, &QTableWidget::itemSelectionChanged, this, &AcronymCandidatesPanel::update_selection);
}

// Each element is read by the keys value, example_text, file_path and locator; one that is absent
// leaves its part empty. An empty array clears the table and disables both buttons.
void AcronymCandidatesPanel::load_rows(const Json& rows) {
  table->setRowCount(0);
  table->setRowCount(static_cast<int>(rows.size()));
  int row = 0;
  for (const auto& candidate : rows) {
    QString value = json_text(candidate, "value");
    auto* value_cell = new QTableWidgetItem(value);
    value_cell->setData(Qt::UserRole, value);
    auto* example = new QTableWidgetItem(json_text(candidate, "example_text"));
    // Trimming removes the line break left over when the path or the locator is empty, and with
    // both empty there is no tooltip.
    example->setToolTip((json_text(candidate, "file_path") + "\n" + json_text(candidate, "locator")).trimmed());
    table->setItem(row, 0, value_cell);
    table->setItem(row, 1, example);
    table->setRowHeight(row, TABLE_ROW_HEIGHT);
    ++row;
  }
  counter->setText(QStringLiteral("Записей: %1").arg(rows.size()));
  update_selection();
}

// Rows are gathered in a set first, so a candidate counts once whichever of its cells are
// selected. The value is then taken from column 0, as the example cell does not carry it.
std::vector<QString> AcronymCandidatesPanel::selected_values() const {
  std::vector<QString> values;
  std::set<int> rows;
  for (QTableWidgetItem* cell : table->selectedItems()) rows.insert(cell->row());
  for (int row : rows)
    if (QTableWidgetItem* cell = table->item(row, 0)) values.push_back(cell->data(Qt::UserRole).toString());
  return distinct_sorted(values);
}

void AcronymCandidatesPanel::update_selection() {
  bool any = !table->selectedItems().isEmpty();
  accept_button->setEnabled(any);
  reject_button->setEnabled(any);
}

// Creates the panels and forwards their signals under the page's own names, which lets a receiver
// tell the two lists apart although both use the same panel class.
AbbreviationsPage::AbbreviationsPage(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(26, 20, 26, 22);
  column->setSpacing(12);
  header = new PageHeader("Сокращения и аббревиатуры",
                          "Справочники для определения границ предложений в технических требованиях", this);
  column->addWidget(header);
  auto* explanation = new QLabel(
      "Сокращения содержат точку: «дет.», «поз.». Аббревиатуры пишутся без точки: «ГОСТ», «КБ», «ТУ». Если после "
      "сокращения стоит обычное слово с большой буквы, программа считает его началом нового предложения.",
      this);
  explanation->setWordWrap(true);
  explanation->setStyleSheet(QStringLiteral("background: #F1ECE4; border: 1px solid #DED2C1; border-radius: 6px;"
                                            " padding: 10px 12px; color: %1; font-family: '%2'; font-size: 12px;")
                                 .arg(TEXT, FONT_FAMILY));
  column->addWidget(explanation);
  auto* lists = new QHBoxLayout();
  lists->setSpacing(10);
  // Abbreviations are built with the full form column, acronyms without it.
  abbreviations = new ReferenceListPanel("Сокращения с точкой", "Сокращение", "Поиск по сокращениям",
                                         "Новое сокращение", true, this);
  acronyms = new ReferenceListPanel("Аббревиатуры без точки", "Аббревиатура", "Поиск по аббревиатурам",
                                    "Новая аббревиатура", false, this);
  lists->addWidget(abbreviations, 1);
  lists->addWidget(acronyms, 1);
  column->addLayout(lists, 1);
  candidates = new AcronymCandidatesPanel(this);
  column->addWidget(candidates, 1);

  connect(abbreviations, &ReferenceListPanel::add_requested, this, &AbbreviationsPage::add_requested);
  connect(abbreviations, &ReferenceListPanel::delete_requested, this, &AbbreviationsPage::delete_requested);
  connect(abbreviations, &ReferenceListPanel::search_changed, this, &AbbreviationsPage::search_changed);
  connect(abbreviations, &ReferenceListPanel::value_changed, this, &AbbreviationsPage::abbreviation_changed);
  connect(acronyms, &ReferenceListPanel::add_requested, this, &AbbreviationsPage::acronym_add_requested);
  connect(acronyms, &ReferenceListPanel::delete_requested, this, &AbbreviationsPage::acronym_delete_requested);
  connect(acronyms, &ReferenceListPanel::search_changed, this, &AbbreviationsPage::acronym_search_changed);
  // The signal for acronyms has no full form. The third argument is dropped here; it is empty
  // anyway, because that table has a single column.
  connect(acronyms, &ReferenceListPanel::value_changed, this,
          [this](const QString& old_value, const QString& new_value, const QString&) {
            emit acronym_changed(old_value, new_value);
          });
  connect(candidates, &AcronymCandidatesPanel::accept_requested, this, &AbbreviationsPage::candidate_accept_requested);
  connect(candidates, &AcronymCandidatesPanel::reject_requested, this, &AbbreviationsPage::candidate_reject_requested);
}

void AbbreviationsPage::load_abbreviations(const std::vector<std::pair<QString, QString>>& values) {
  abbreviations->load_values(values);
}
void AbbreviationsPage::load_acronyms(const std::vector<std::pair<QString, QString>>& values) {
  acronyms->load_values(values);
}
void AbbreviationsPage::load_candidates(const Json& rows) { candidates->load_rows(rows); }

}  // namespace app::ui
