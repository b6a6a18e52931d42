/*
 * Builds the dictionary page and keeps its select and delete buttons in step with the grid's
 * selection. The add, delete, import, export and search controls do no work here; they are passed
 * on as signals of the page. A selection change, a model reset and a switch of mode all end in
 * update_selection_count, which reads the selected ids back from the table. The figures are not
 * computed from the grid but handed in through update_stats.
 */
#include "app/ui/dictionary_page.hpp"

#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QVBoxLayout>

#include "app/ui/theme.hpp"

namespace app::ui {

DictionaryPage::DictionaryPage(SpellingIssueProvider spelling_issue_provider, QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(26, 20, 26, 22);
  column->setSpacing(12);
  header = new PageHeader("Словарь", "Слова, технические выражения и целые фразы", this);
  column->addWidget(header);

  auto* stats = new QHBoxLayout();
  stats->setSpacing(9);
  total_stat = new MiniStat("Всего записей", this);
  translated_stat = new MiniStat("С переводом", this);
  untranslated_stat = new MiniStat("Без перевода", this);
  similar_stat = new MiniStat("Возможные совпадения", this);
  for (auto* stat : {total_stat, translated_stat, untranslated_stat, similar_stat}) stats->addWidget(stat, 1);
  column->addLayout(stats);

  auto* controls = new QHBoxLayout();
  controls->setSpacing(7);
  search = new QLineEdit(this);
  search->setFixedHeight(38);
  search->setPlaceholderText("Поиск по словарю");
  search->setClearButtonEnabled(true);
  search->addAction(svg_icon("search", "#777777", 18), QLineEdit::LeadingPosition);
  search->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 5px; background: %2;"
                                       " padding: 0 10px; color: %3; font-family: '%4'; font-size: 12px; }"
                                       "QLineEdit:focus { border-color: #8A8A87; }")
                            .arg(LINE, PANEL, TEXT, FONT_FAMILY));
  add_button = new ActionButton("Добавить", "plus", true, this);
  select_button = new ActionButton("Выбрать", "check", false, this);
  // Only a checkable button emits toggled when clicked, and both the table's selection mode and
  // the button's label follow from that state.
  select_button->setCheckable(true);
  delete_button = new ActionButton("Удалить", "trash", false, this);
  delete_button->setEnabled(false);
  import_button = new ActionButton("Импорт Excel", "import", false, this);
  export_button = new ActionButton("Экспорт Excel", "export", false, this);
  controls->addWidget(search, 1);
  controls->addWidget(add_button);
  controls->addWidget(select_button);
  controls->addWidget(delete_button);
  controls->addSpacing(8);
  controls->addWidget(import_button);
  controls->addWidget(export_button);
  column->addLayout(controls);

  auto* hint = new QLabel(
      "Двойной клик — редактировать · Enter — сохранить · Ctrl+Enter — новая строка · клик по заголовку — "
      "сортировать\n"
      "Числовой шаблон: {номер}-{год}; имена произвольные, но должны совпадать в исходном тексте и переводе\n"
      "Оранжевая английская ячейка — проверьте шаблон или конечную пунктуацию",
      this);
  hint->setStyleSheet(QStringLiteral("color: %1; font-family: '%2'; font-size: 11px;").arg(MUTED, FONT_FAMILY));
  column->addWidget(hint);

  table = new DictionaryTable(std::move(spelling_issue_provider), this);
  column->addWidget(table, 1);

  connect(add_button, &QPushButton::clicked, this, &DictionaryPage::add_requested);
  connect(delete_button, &QPushButton::clicked, this, &DictionaryPage::delete_requested);
  connect(import_button, &QPushButton::clicked, this, &DictionaryPage::import_requested);
  connect(export_button, &QPushButton::clicked, this, &DictionaryPage::export_requested);
  connect(search, &QLineEdit::textChanged, this, &DictionaryPage::search_changed);
  connect(select_button, &QPushButton::toggled, this, &DictionaryPage::set_multi_select);
  // A view gets a new selection model with each setModel, so this connection holds only while the
  // table keeps its present model.
  connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &DictionaryPage::update_selection_count);
  // A model reset drops the selection without emitting selectionChanged; without this the count
  // and the delete button would stay stale after the rows are replaced.
  connect(table->sorted, &QAbstractItemModel::modelReset, this, &DictionaryPage::update_selection_count);
  update_stats(0, 0);
}

void DictionaryPage::set_multi_select(bool enabled) {
  // Rows picked in one mode do not carry over into the other. Clearing an empty selection emits
  // nothing, hence the explicit update at the end: the label must still change from "Выбрать" to
  // "Выбрано: 0".
  table->clearSelection();
  table->setSelectionMode(enabled ? QAbstractItemView::MultiSelection : QAbstractItemView::ExtendedSelection);
  update_selection_count();
}

void DictionaryPage::update_selection_count() {
  auto ids = table->selected_entry_ids();
  // Deleting works in both modes, as ExtendedSelection also lets rows be picked while the select
  // button is unchecked. Only the label depends on the button.
  delete_button->setEnabled(!ids.empty());
  select_button->setText(select_button->isChecked() ? QStringLiteral("Выбрано: %1").arg(ids.size())
                                                    : QStringLiteral("Выбрать"));
}

void DictionaryPage::finish_selection() {
  // Unchecking runs set_multi_select(false) at once through toggled. If the button was already
  // unchecked nothing is emitted, so the two calls below still clear rows picked in the ordinary
  // mode.
  select_button->setChecked(false);
  table->clearSelection();
  update_selection_count();
}

void DictionaryPage::update_stats(long total, long translated, long similar) {
  total_stat->value->setText(QString::number(total));
  translated_stat->value->setText(QString::number(translated));
  // Derived, so translated must count a part of total: 120 and 45 show 75, while a translated
  // above total would show a negative number.
  untranslated_stat->value->setText(QString::number(total - translated));
  similar_stat->value->setText(QString::number(similar));
}

}  // namespace app::ui
