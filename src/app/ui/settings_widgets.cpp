/*
 * Draws the settings controls and edits the style mapping tables. User input goes from the panel
 * to its table, where analysis::style_mapping_entries checks the complete set of rows. An accepted
 * set becomes committed_entries and travels up as mappings_changed and then changed; a refused one
 * ends as a message in the panel's error line. Saved text is made from committed_entries, not from
 * the cells, so the two can differ while a cell holds a refused value.
 */
#include "app/ui/settings_widgets.hpp"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QPainter>
#include <set>

#include "app/ui/dictionary_item.hpp"
#include "app/ui/theme.hpp"
#include "corvane/errors.hpp"
#include "corvane/text.hpp"

namespace app::ui {

namespace {

QString q(const std::string& text) { return corvane::text::to_qstring(text); }
std::string s(const QString& text) { return corvane::text::from_qstring(text); }

}  // namespace

ToggleSwitch::ToggleSwitch(bool checked, QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setChecked(checked);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(50, 28);
}

// The radius of 14 is half the height of 28, giving round ends. The 22-pixel knob keeps a margin
// of 3 on both sides: off it spans 3 to 25, on it spans 25 to 47 of the 50 pixels.
void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  QColor fill(isChecked() ? ACCENT : "#D0D2D6");
  if (!isEnabled()) fill.setAlpha(120);
  painter.setBrush(fill);
  painter.drawRoundedRect(rect(), 14, 14);
  painter.setBrush(QColor("#FFFFFF"));
  painter.drawEllipse(QRect(isChecked() ? 25 : 3, 3, 22, 22));
}

SettingRow::SettingRow(const QString& title, const QString& description, bool checked, QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 9, 0, 9);
  row->setSpacing(18);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* heading = new QLabel(title, this);
  heading->setStyleSheet(
      QStringLiteral("color: %1; font-family: '%2'; font-size: 13px; font-weight: 500;").arg(TEXT, FONT_FAMILY));
  auto* detail = new QLabel(description, this);
  detail->setWordWrap(true);
  detail->setStyleSheet(QStringLiteral("color: %1; font-family: '%2'; font-size: 11px;").arg(MUTED, FONT_FAMILY));
  texts->addWidget(heading);
  texts->addWidget(detail);
  row->addLayout(texts, 1);
  toggle = new ToggleSwitch(checked, this);
  row->addWidget(toggle);
  // toggled also fires when code calls setChecked, so a listener has to filter out programmatic
  // changes itself.
  connect(toggle, &QAbstractButton::toggled, this, &SettingRow::changed);
}

SettingsGroup::SettingsGroup(const QString& title, const QString& subtitle, QWidget* parent) : Card(parent) {
  // Callers add their own rows to this layout, below the heading and the optional note.
  body = new QVBoxLayout(this);
  body->setContentsMargins(20, 17, 20, 18);
  body->setSpacing(6);
  auto* header = new QHBoxLayout();
  auto* heading = new QLabel(title, this);
  heading->setStyleSheet(
      QStringLiteral("color: %1; font-family: '%2'; font-size: 15px; font-weight: 600;").arg(TEXT, FONT_FAMILY));
  auto* rule = new QFrame(this);
  rule->setFixedHeight(1);
  rule->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(LINE));
  header->addWidget(heading);
  header->addWidget(rule, 1);
  body->addLayout(header);
  if (!subtitle.isEmpty()) {
    auto* note = new QLabel(subtitle, this);
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color: %1; font-family: '%2'; font-size: 11px;").arg(MUTED, FONT_FAMILY));
    body->addWidget(note);
  }
}

StyleMappingTable::StyleMappingTable(QWidget* parent) : QTableWidget(0, 3, parent) {
  setHorizontalHeaderLabels({"Название стиля", "Русский", "Английский"});
  style_table(this);
  setWordWrap(false);
  setFocusPolicy(Qt::StrongFocus);
  setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                  QAbstractItemView::EditKeyPressed);
  horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
  setMinimumHeight(170);
  connect(this, &QTableWidget::itemChanged, this, &StyleMappingTable::on_item_changed);
}

// Replaces all rows and the committed entries together. Callers pass entries that have already
// been checked, and no mappings_changed is sent, so each caller decides whether to announce the
// change.
void StyleMappingTable::fill(const std::vector<analysis::StyleMappingEntry>& entries) {
  bool was_loading = loading;
  // Filling cells raises itemChanged; the flag keeps on_item_changed from checking a half-built
  // table.
  loading = true;
  setRowCount(0);
  setRowCount(static_cast<int>(entries.size()));
  for (int row = 0; row < rowCount(); ++row) {
    const auto& entry = entries[static_cast<std::size_t>(row)];
    // The table takes ownership of its items and deletes them when the rows go.
    setItem(row, 0, new DictionaryItem(q(entry.name)));
    setItem(row, 1, new DictionaryItem(QString::number(entry.source_style_id)));
    setItem(row, 2, new DictionaryItem(QString::number(entry.target_style_id)));
    setRowHeight(row, TABLE_ROW_HEIGHT);
  }
  committed_entries = entries;
  loading = was_loading;
}

// The check runs before fill, so a thrown refusal leaves both the rows and committed_entries
// untouched.
void StyleMappingTable::load_mappings(const Json& mappings) { fill(analysis::style_mapping_entries(mappings)); }

// Collects the cells as trimmed text, numbers included, leaving conversion and checks to
// analysis::style_mapping_entries. A cell without an item counts as empty. With three rows and {1}
// excluded, rows 0 and 2 are returned.
Json StyleMappingTable::raw_entries(const std::vector<int>& excluded_rows) const {
  std::set<int> excluded(excluded_rows.begin(), excluded_rows.end());
  Json rows = Json::array();
  for (int row = 0; row < rowCount(); ++row) {
    if (excluded.count(row)) continue;
    auto cell = [&](int column) { return item(row, column) ? s(item(row, column)->text().trimmed()) : std::string(); };
    rows.push_back({{"name", cell(0)}, {"source_style_id", cell(1)}, {"target_style_id", cell(2)}});
  }
  return rows;
}

// Starts from the committed entries and not from the cells, so a refused edit still on screen
// neither blocks the addition nor survives the refill. A refusal is thrown to the caller, unlike
// in delete_selected, which signals it.
void StyleMappingTable::add_mapping(const QString& name, const QString& source, const QString& target) {
  Json rows = Json::array();
  for (const auto& entry : committed_entries) rows.push_back(entry);
  rows.push_back({{"name", s(name.trimmed())},
                  {"source_style_id", s(source.trimmed())},
                  {"target_style_id", s(target.trimmed())}});
  fill(analysis::style_mapping_entries(rows));  // a refusal leaves the table as it was
  emit mappings_changed();
}

void StyleMappingTable::delete_selected() {
  // Several selected cells may share a row; the set reduces them to one index each.
  std::set<int> rows;
  for (QTableWidgetItem* cell : selectedItems()) rows.insert(cell->row());
  if (rows.empty()) return;
  std::vector<analysis::StyleMappingEntry> remaining;
  try {
    // The remaining rows are read from the cells, so a refused value in a row that stays also
    // refuses the deletion, while deleting the offending row itself clears the problem.
    remaining = analysis::style_mapping_entries(raw_entries({rows.begin(), rows.end()}));
  } catch (const corvane::ArgumentError& refusal) {
    emit validation_failed(q(refusal.what()));
    return;
  }
  fill(remaining);
  emit mappings_changed();
}

// Checks the whole table after each edit, since whether a value is acceptable can depend on other
// rows. On refusal the typed text stays in the cell, marked and explained by a tooltip, while
// committed_entries keeps the last accepted set.
void StyleMappingTable::on_item_changed(QTableWidgetItem* changed) {
  if (loading || !changed) return;
  // Changing a cell's background or tooltip raises itemChanged again; without the flag this
  // handler would call itself.
  loading = true;
  // The earlier mark may be on a different cell from the one just edited, so all cells are
  // cleared.
  for (int row = 0; row < rowCount(); ++row)
    for (int column = 0; column < columnCount(); ++column)
      if (QTableWidgetItem* cell = item(row, column)) {
        cell->setBackground(QBrush());
        cell->setToolTip(QString());
      }
  loading = false;
  try {
    committed_entries = analysis::style_mapping_entries(raw_entries());
  } catch (const corvane::ArgumentError& refusal) {
    loading = true;
    changed->setBackground(QColor("#FDE8E8"));
    changed->setToolTip(q(refusal.what()));
    loading = false;
    emit validation_failed(q(refusal.what()));
    return;
  }
  emit mappings_changed();
}

StyleMappingPanel::StyleMappingPanel(const QString& title, QWidget* parent) : QFrame(parent) {
  setObjectName("stylePanel");
  setStyleSheet(QStringLiteral("QFrame#stylePanel { background: #FFFFFF; border: 1px solid %1; border-radius: 7px; }"
                               " QLabel { border: none; }")
                    .arg(LINE));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  auto* title_row = new QHBoxLayout();
  auto* heading = new QLabel(title, this);
  heading->setStyleSheet(
      QStringLiteral("color: %1; font-family: '%2'; font-size: 14px; font-weight: 600;").arg(TEXT, FONT_FAMILY));
  counter = new QLabel("Записей: 0", this);
  counter->setStyleSheet(QStringLiteral("color: %1; font-family: '%2'; font-size: 11px;").arg(MUTED, FONT_FAMILY));
  title_row->addWidget(heading);
  title_row->addStretch(1);
  title_row->addWidget(counter);
  column->addLayout(title_row);

  auto* entry = new QHBoxLayout();
  entry->setSpacing(6);
  name_field = new QLineEdit(this);
  name_field->setPlaceholderText("Название стиля");
  name_field->setFixedHeight(36);
  source_field = new QLineEdit(this);
  source_field->setPlaceholderText("Русский №");
  source_field->setFixedSize(92, 36);
  target_field = new QLineEdit(this);
  target_field->setPlaceholderText("Английский №");
  target_field->setFixedSize(104, 36);
  for (auto* field : {name_field, source_field, target_field}) field->setStyleSheet(field_style());
  // The upper bound is the largest 32-bit signed integer. The validator only limits typing: a
  // click on the add button can still pass an empty field on to add_mapping.
  for (auto* field : {source_field, target_field}) field->setValidator(new QIntValidator(1, 2147483647, field));
  add_button = new ActionButton("Добавить", "plus", true, this);
  entry->addWidget(name_field, 1);
  entry->addWidget(source_field);
  entry->addWidget(target_field);
  entry->addWidget(add_button);
  column->addLayout(entry);

  table = new StyleMappingTable(this);
  column->addWidget(table, 1);
  auto* footer = new QHBoxLayout();
  error_line = new QLabel(this);
  error_line->setWordWrap(true);
  error_line->setStyleSheet(QStringLiteral("color: %1; font-family: '%2'; font-size: 11px;").arg(RED, FONT_FAMILY));
  delete_button = new ActionButton("Удалить", "trash", false, this);
  delete_button->setEnabled(false);
  footer->addWidget(error_line, 1);
  footer->addWidget(delete_button);
  column->addLayout(footer);

  connect(add_button, &QPushButton::clicked, this, &StyleMappingPanel::add_mapping);
  // Deletion goes straight to the table; its outcome returns through the two signals connected
  // below.
  connect(delete_button, &QPushButton::clicked, table, &StyleMappingTable::delete_selected);
  connect(table, &StyleMappingTable::mappings_changed, this, &StyleMappingPanel::mapping_changed);
  connect(table, &StyleMappingTable::validation_failed, this, &StyleMappingPanel::show_error);
  connect(table, &QTableWidget::itemSelectionChanged, this,
          [this] { delete_button->setEnabled(!table->selectedItems().isEmpty()); });
}

// On refusal the fields keep their text so that it can be corrected. On success the table's signal
// has already run mapping_changed before the fields are cleared, and focus returns to the name for
// the next entry.
void StyleMappingPanel::add_mapping() {
  try {
    table->add_mapping(name_field->text(), source_field->text(), target_field->text());
  } catch (const corvane::ArgumentError& refusal) {
    show_error(q(refusal.what()));
    return;
  }
  name_field->clear();
  source_field->clear();
  target_field->clear();
  error_line->clear();
  name_field->setFocus();
}

// Shows a stored table, or an empty one with an error if the text is refused. The refused text is
// kept in invalid_stored_, so saving other settings writes it back unchanged instead of replacing
// it with an empty table.
void StyleMappingPanel::load_mappings(const std::string& stored) {
  invalid_stored_.reset();
  error_line->clear();
  try {
    // Json(...) wraps the text as a JSON string and does not parse it; that is left to
    // analysis::style_mapping_entries. Empty text stands for an empty list.
    table->load_mappings(Json(stored.empty() ? std::string("[]") : stored));
  } catch (const corvane::ArgumentError& refusal) {
    table->load_mappings(Json("[]"));
    invalid_stored_ = stored;
    show_error("Сохранённая таблица стилей недействительна: " + q(refusal.what()));
  }
  // Loading sends no mappings_changed, so the counter has to be refreshed here.
  update_counter();
}

// Returns the refused stored text for as long as no valid change has replaced it, otherwise the
// committed entries in serialized form.
std::string StyleMappingPanel::stored_text() const {
  if (invalid_stored_) return *invalid_stored_;
  Json rows = Json::array();
  for (const auto& entry : table->committed_entries) rows.push_back(entry);
  return analysis::serialize_style_mapping_entries(rows);
}

void StyleMappingPanel::show_error(const QString& message) { error_line->setText(message); }

void StyleMappingPanel::mapping_changed() {
  // Must come before changed is emitted: listeners read stored_text() in response and would
  // otherwise get the old text back.
  invalid_stored_.reset();  // a valid table replaces an invalid stored one
  error_line->clear();
  update_counter();
  emit changed();
}

void StyleMappingPanel::update_counter() {
  counter->setText(QStringLiteral("Записей: %1").arg(table->committed_entries.size()));
  // Refilling the table removes the selected rows, so the button's state is refreshed along with
  // the count.
  delete_button->setEnabled(!table->selectedItems().isEmpty());
}

}  // namespace app::ui
