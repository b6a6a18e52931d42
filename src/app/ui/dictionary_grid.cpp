/*
 * Shows the dictionary as an editable, sortable grid with warnings and spelling marks. The model
 * reads a shared, unchangeable row vector and copies a row into its own storage when it is first
 * changed; a list of positions gives the order on screen. The table's proxy hands sorting back to
 * the model, and the delegate edits cells and draws the marks. An edit runs from the delegate
 * through setData and row_edited to the table, which emits entry_changed for a row with an id and
 * new_entry_requested for one without.
 */
#include "app/ui/dictionary_grid.hpp"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextLayout>
#include <algorithm>

#include "analysis/text_rules/constants.hpp"
#include "app/ui/blocks.hpp"
#include "app/ui/theme.hpp"
#include "corvane/errors.hpp"
#include "corvane/text.hpp"
#include "translation/translation_core.hpp"

namespace app::ui {

namespace {

// The columns are source, target, source file and comment, numbered 0 to 3. The column literals
// throughout the code rely on that order.
constexpr int COLUMNS = 4;
// Twice the 11 px side padding that style_table gives an item; the two must change together.
constexpr int CELL_PADDING = 22;  // the cell's text width is its width less this
constexpr int MIN_ROW_HEIGHT = 27;

// A static inside a function is made on first use, so a provider can be installed even while other
// static objects are being built.
SpellingIssueProvider& installed_provider() {
  static SpellingIssueProvider provider;
  return provider;
}
SpellingEditorHook& installed_hook() {
  static SpellingEditorHook hook;
  return hook;
}

QString folded(const QString& text) {
  // Folding comes first: it turns "Ё" into "ё", which the replacement then catches.
  QString out = text.toCaseFolded();
  out.replace(QChar(0x0451), QChar(0x0435));  // ё → е
  return out;
}

// Case-folded, "ё" as "е", runs of white space as one blank, no outer blanks.
QString folded_words(const QString& text) { return folded(text).simplified(); }

// Cuts out the closing run of periods, exclamation and question marks, ignoring white space after
// it: "Готово?! " gives "?!", and a text without such marks gives an empty string.
QString end_run(const QString& text) {
  QString trimmed = text;
  while (!trimmed.isEmpty() && trimmed.back().isSpace()) trimmed.chop(1);
  int start = static_cast<int>(trimmed.size());
  while (start > 0 && QStringLiteral(".!?").contains(trimmed[start - 1])) --start;
  return trimmed.mid(start);
}

QString text_of(const DictionaryRow& row, int column) {
  switch (column) {
    case 0: return row.source;
    case 1: return row.target;
    case 2: return row.source_file;
    default: return row.comment;
  }
}

// A missing key, a null or a value that is not a string reads as empty text.
QString json_text(const Json& row, const char* key) {
  auto found = row.find(key);
  if (found == row.end() || !found->is_string()) return {};
  return corvane::text::to_qstring(found->get<std::string>());
}

}  // namespace

QString dictionary_sort_key(const QString& text) { return folded(text); }

bool dictionary_item_less(const QString& left, const QString& right) {
  return dictionary_sort_key(left) < dictionary_sort_key(right);
}

// Compares the closing punctuation of both texts and returns an empty string when there is nothing
// to report. "Готово." against "Done" is reported, while a source that ends with a listed
// abbreviation passes, because its period belongs to the abbreviation.
QString dictionary_punctuation_warning(const QString& source, const QString& target,
                                       const std::set<QString>& abbreviations) {
  if (source.trimmed().isEmpty() || target.trimmed().isEmpty()) return {};
  QString source_words = folded_words(source);
  for (const QString& abbreviation : abbreviations) {
    QString value = folded_words(abbreviation).remove(QChar('*'));
    // An empty value ends every text, so without this test it would silence the warning for a
    // source that closes with a period.
    if (value.isEmpty() || !source_words.endsWith(value)) continue;
    qsizetype before = source_words.size() - value.size();
    // A whole word only: "дет." ends "Сб. дет." but not "пакет."
    if (before == 0 || !source_words[before - 1].isLetterOrNumber()) return {};
  }
  QString source_run = end_run(source);
  QString target_run = end_run(target);
  if (source_run == target_run) return {};
  auto shown = [](const QString& run) { return run.isEmpty() ? QStringLiteral("нет") : run; };
  return QStringLiteral("Проверьте конечную пунктуацию: в русском — %1, в английском — %2.")
      .arg(shown(source_run), shown(target_run));
}

SpellingIssueProvider default_spelling_issue_provider() { return installed_provider(); }
// A table takes its copy while it is being constructed, so a provider set later does not reach
// existing tables. The editor hook is looked up each time an editor opens.
void set_default_spelling_issue_provider(SpellingIssueProvider provider) { installed_provider() = std::move(provider); }
void set_spelling_editor_hook(SpellingEditorHook hook) { installed_hook() = std::move(hook); }

// ---- model ----

DictionaryModel::DictionaryModel(QObject* parent) : QAbstractTableModel(parent) {}

void DictionaryModel::set_rows(std::vector<DictionaryRow> rows) {
  DictionaryView view;
  view.shown.resize(rows.size());
  // Filled before the rows are moved into the shared vector; the view shows them in the order
  // given.
  for (std::size_t i = 0; i < rows.size(); ++i) view.shown[i] = static_cast<std::uint32_t>(i);
  view.rows = std::make_shared<const std::vector<DictionaryRow>>(std::move(rows));
  set_view(std::move(view));
}

// Replaces rows and order in one model reset, with the sort inside it, so the view never sees an
// unsorted state. Returns false, without a reset, if the same view is already loaded and no row
// has been copied or added; selection and scroll position then survive.
bool DictionaryModel::set_view(DictionaryView view, int sort_column, Qt::SortOrder order) {
  if (!view.rows) view.rows = std::make_shared<const std::vector<DictionaryRow>>();
  // Vectors are compared by pointer, not content. The list is compared with loaded_, as it
  // arrived, because shown_ has been sorted since.
  if (view.rows == shared_ && own_.empty() && view.shown == loaded_) return false;
  beginResetModel();
  if (view.rows != shared_) {
    shared_ = std::move(view.rows);
    looks_.clear();
    // ranks() takes a matching size as proof that its table is current, so a new vector of equal
    // length would otherwise inherit the old order.
    for (auto& rank : ranks_) rank.clear();
  }
  forget_own_rows();
  loaded_ = std::move(view.shown);
  shown_ = loaded_;
  order_rows(sort_column, order);
  endResetModel();
  return true;
}

// Drops the looks of the model's own rows too, since the rows added next will reuse the same
// positions.
void DictionaryModel::forget_own_rows() {
  const auto first_own = static_cast<std::uint32_t>(shared_count());
  for (auto look = looks_.begin(); look != looks_.end();)
    look = look->first >= first_own ? looks_.erase(look) : std::next(look);
  own_.clear();
}

// Positions run through the shared rows and on into the own ones: with 100 shared rows, 99 is the
// last shared row and 100 is own_[0].
const DictionaryRow& DictionaryModel::at(std::uint32_t position) const {
  const std::size_t shared = shared_count();
  return position < shared ? (*shared_)[position] : own_[position - shared];
}

// Makes a row writable by copying it on the first change, since the shared vector is const. With
// 100 shared rows and no own ones, changing a row at position 42 appends a copy and turns its
// entry in shown_ into 100. The append may move own_ in memory, so references into it must not be
// kept across this call.
std::uint32_t DictionaryModel::own_row(int row) {
  auto& position = shown_[static_cast<std::size_t>(row)];
  if (position >= shared_count()) return position;
  own_.push_back((*shared_)[position]);
  position = static_cast<std::uint32_t>(shared_count() + own_.size() - 1);
  return position;
}

// The row goes to the end whatever the sort order, and stays there until the next sort.
int DictionaryModel::append_empty_row() {
  int index = static_cast<int>(shown_.size());
  beginInsertRows(QModelIndex(), index, index);
  own_.emplace_back();
  shown_.push_back(static_cast<std::uint32_t>(shared_count() + own_.size() - 1));
  endInsertRows();
  return index;
}

std::optional<int> DictionaryModel::row_of_id(std::int64_t id) const {
  for (std::size_t i = 0; i < shown_.size(); ++i)
    if (at(shown_[i]).id == id) return static_cast<int>(i);
  return std::nullopt;
}

void DictionaryModel::set_draft_error(int row, const QString& error) {
  // Copies the row only when the error text really changes.
  if (this->row(row).draft_error != error) own_[own_row(row) - shared_count()].draft_error = error;
  restyle_row(row);
}

void DictionaryModel::restyle_row(int row) {
  // The cached look goes before the signal, because views ask for the data again in response to
  // it.
  looks_.erase(shown_[static_cast<std::size_t>(row)]);
  emit dataChanged(index(row, 0), index(row, COLUMNS - 1));
}

void DictionaryModel::restyle_all() {
  looks_.clear();
  // An empty model has no corner cells to name in the signal.
  if (!shown_.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, COLUMNS - 1));
}

// Works out a row's look when it is first asked for and keeps it. The key is the position and not
// the screen row, so sorting leaves the cache valid.
const DictionaryModel::Look& DictionaryModel::look_at(int row) const {
  const std::uint32_t position = shown_[static_cast<std::size_t>(row)];
  auto look = looks_.find(position);
  if (look == looks_.end()) look = looks_.emplace(position, look_of(at(position))).first;
  return look->second;
}

// Turns a column's sort keys into integers once per row vector, so that later comparisons need no
// case folding. Keys "б", "а", "а" give the ranks 1, 0, 0.
const std::vector<std::uint32_t>& DictionaryModel::ranks(int column) const {
  auto& ranks = ranks_[static_cast<std::size_t>(column)];
  const std::size_t count = shared_count();
  if (ranks.size() == count) return ranks;
  std::vector<QString> keys;
  keys.reserve(count);
  for (const auto& row : *shared_) keys.push_back(dictionary_sort_key(text_of(row, column)));
  std::vector<std::uint32_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  // Equal texts share a rank, so that ranks order rows exactly as their texts do.
  ranks.assign(count, 0);
  std::uint32_t rank = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 && keys[order[i - 1]] != keys[order[i]]) ++rank;
    ranks[order[i]] = rank;
  }
  return ranks;
}

// Ranks cover shared rows only, so a pair with an own row is compared by text. Both ways must
// agree on the order, or the sort would get a contradictory comparison.
bool DictionaryModel::less(std::uint32_t a, std::uint32_t b, int column) const {
  const std::size_t shared = shared_count();
  if (a < shared && b < shared) {
    const auto& rank = ranks(column);
    return rank[a] < rank[b];
  }
  return dictionary_sort_key(text_of(at(a), column)) < dictionary_sort_key(text_of(at(b), column));
}

void DictionaryModel::order_rows(int column, Qt::SortOrder order) {
  if (column < 0 || column >= COLUMNS) return;
  ranks(column);  // made before the sort, not inside a comparison
  // Descending order swaps the arguments instead of reversing the result, so rows with equal texts
  // keep their relative order in both directions.
  if (order == Qt::AscendingOrder)
    std::stable_sort(shown_.begin(), shown_.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return less(a, b, column); });
  else
    std::stable_sort(shown_.begin(), shown_.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return less(b, a, column); });
}

void DictionaryModel::sort(int column, Qt::SortOrder order) {
  if (column < 0 || column >= COLUMNS) return;
  // Must come before the persistent indexes are read, as listeners may create some in answer to
  // it.
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  const std::vector<std::uint32_t> before = shown_;
  order_rows(column, order);
  const QModelIndexList kept = persistentIndexList();
  if (!kept.isEmpty()) {
    // Maps each position to its new row so that selection and current cell follow their entries.
    // If the list was 4, 7 and becomes 7, 4, an index on row 0 held position 4 and moves to row 1.
    // Positions that are not shown keep -1.
    std::vector<int> row_of(shared_count() + own_.size(), -1);
    for (std::size_t row = 0; row < shown_.size(); ++row) row_of[shown_[row]] = static_cast<int>(row);
    QModelIndexList moved;
    moved.reserve(kept.size());
    for (const QModelIndex& index : kept)
      moved.append(this->index(row_of[before[static_cast<std::size_t>(index.row())]], index.column()));
    changePersistentIndexList(kept, moved);
  }
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// Runs the checks on one row and turns them into tooltips and background colours. The result
// depends on spelling and abbreviations as well as the row, so a change of either calls for
// restyle_all().
DictionaryModel::Look DictionaryModel::look_of(const DictionaryRow& row) const {
  Look look;
  QStringList source_lines;
  if (!row.draft_error.isEmpty()) source_lines << "Несохранённый черновик: " + row.draft_error;
  if (spelling) {
    QStringList words;
    // A word misspelt several times is listed once.
    for (const auto& issue : spelling(row.source))
      if (!words.contains(issue.word)) words << issue.word;
    if (!words.isEmpty())
      source_lines << "Возможные опечатки: " + words.join(", ") + ". Исходный текст не исправляется автоматически.";
  }
  look.source_tooltip = source_lines.join("\n");

  QString template_warning;
  if (!row.target.trimmed().isEmpty()) {
    // The check reports a mismatch by throwing, and the exception's message becomes the warning.
    // Other exception types pass through.
    try {
      translation::validate_template_pair(corvane::text::from_qstring(row.source),
                                          corvane::text::from_qstring(row.target), true);
    } catch (const corvane::ArgumentError& refusal) {
      template_warning = corvane::text::to_qstring(refusal.what());
    }
  }
  QString punctuation = dictionary_punctuation_warning(row.source, row.target, abbreviations);
  QStringList target_lines;
  for (const QString& line : {row.draft_error, template_warning, punctuation})
    if (!line.isEmpty()) target_lines << line;
  look.target_tooltip = target_lines.join("\n");

  // The first match decides: a draft error colours both cells, then comes a missing translation,
  // then the warnings. A blank target has no warnings to hide, as both checks skip it.
  if (!row.draft_error.isEmpty()) {
    look.source_ground = look.target_ground = QColor("#FFDFA8");
  } else if (row.target.trimmed().isEmpty()) {
    look.target_ground = QColor("#FFF8E8");
  } else if (!template_warning.isEmpty() || !punctuation.isEmpty()) {
    look.target_ground = QColor("#FFF0D6");
  }
  return look;
}

int DictionaryModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}
int DictionaryModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMNS; }

QVariant DictionaryModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const auto& row = this->row(index.row());
  int column = index.column();
  switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole: return text_of(row, column);
    case DICTIONARY_SORT_ROLE: return dictionary_sort_key(text_of(row, column));
    // Given for every column, so any selected cell leads to its entry; a row without an id gives
    // an invalid value.
    case Qt::UserRole: return row.id ? QVariant(static_cast<qlonglong>(*row.id)) : QVariant();
    case DICTIONARY_DRAFT_ERROR_ROLE: return row.draft_error;
    case Qt::ToolTipRole: {
      // Leaves before look_at, so asking about the last two columns does not start the checks.
      if (column > 1) return {};
      const auto& look = look_at(index.row());
      if (column == 0 && !look.source_tooltip.isEmpty()) return look.source_tooltip;
      if (column == 1 && !look.target_tooltip.isEmpty()) return look.target_tooltip;
      return {};
    }
    case Qt::BackgroundRole: {
      if (column > 1) return {};
      const auto& look = look_at(index.row());
      if (column == 0 && look.source_ground.isValid()) return look.source_ground;
      if (column == 1 && look.target_ground.isValid()) return look.target_ground;
      return {};
    }
    default: return {};
  }
}

QVariant DictionaryModel::headerData(int section, Qt::Orientation orientation, int role) const {
  static const char* headers[COLUMNS] = {"Russian (Source)", "English (Target)", "Источник", "Комментарий"};
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < COLUMNS)
    return QString::fromUtf8(headers[section]);
  return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags DictionaryModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags base = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  // The source file column is read-only; setData and createEditor refuse it as well.
  if (index.column() != 2) base |= Qt::ItemIsEditable;
  return base;
}

// Stores an edit in the row's own copy, refreshes its look and announces it with row_edited. The
// row is not sorted again, so it stays under the user's eyes.
bool DictionaryModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || !index.isValid() || index.column() == 2) return false;
  const auto field_of = [&](DictionaryRow& row) {
    return index.column() == 0 ? &row.source : index.column() == 1 ? &row.target : &row.comment;
  };
  QString text = value.toString();
  // The comparison comes before own_row, so closing an editor without a change neither copies the
  // row nor emits a signal. The reference must not be used after own_row, which may move the
  // storage it points into.
  const DictionaryRow& current = row(index.row());
  if ((index.column() == 0 ? current.source : index.column() == 1 ? current.target : current.comment) == text)
    return false;
  *field_of(own_[own_row(index.row()) - shared_count()]) = text;
  restyle_row(index.row());
  emit row_edited(index.row(), index.column());
  return true;
}

// ---- delegate ----

namespace {

// The cell editor: Enter stores, Ctrl+Enter breaks the line.
class CellEditor : public QPlainTextEdit {
 public:
  // Only the appearance is set here; the delegate's eventFilter handles the keys.
  explicit CellEditor(QWidget* parent) : QPlainTextEdit(parent) {
    setFrameShape(QFrame::NoFrame);
    // Tab leaves the editor instead of putting a tab character into the text.
    setTabChangesFocus(true);
    setToolTip("Enter — сохранить · Ctrl+Enter — новая строка");
  }
};

}  // namespace

MultilineDictionaryDelegate::MultilineDictionaryDelegate(QObject* parent, SpellingIssueProvider issue_provider)
    : QStyledItemDelegate(parent), provider_(std::move(issue_provider)) {}

void MultilineDictionaryDelegate::set_ignored_values(const std::set<QString>& values) {
  ignored_ = values;
  // The kept results were found with the old ignored words.
  checked_.clear();
}

// Remembers results by text, so repainting a cell or meeting the same text in another row costs
// one lookup. Without a provider, or for empty text, there are no issues.
std::vector<SpellingIssue> MultilineDictionaryDelegate::spelling_issues(const QString& text) const {
  if (!provider_ || text.isEmpty()) return {};
  auto found = checked_.constFind(text);
  if (found != checked_.constEnd()) return *found;
  // Only texts in view are checked; the bound keeps a long session's memory small.
  constexpr qsizetype KEPT_TEXTS = 20000;
  if (checked_.size() >= KEPT_TEXTS) checked_.clear();
  return *checked_.insert(text, provider_(text, ignored_));
}

// Counts lines as they wrap at the given width, breaking inside a word that does not fit. An empty
// block is measured as one blank, so "a", an empty line and "b" make 3 lines in a wide cell. The
// result is at least 1.
int MultilineDictionaryDelegate::visual_line_count(const QString& text, const QFont& font, int width) {
  int lines = 0;
  width = std::max(1, width);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  for (const QString& block : text.split(QChar('\n'))) {
    QTextLayout layout(block.isEmpty() ? QStringLiteral(" ") : block, font);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      ++lines;
    }
    layout.endLayout();
  }
  return std::max(1, lines);
}

QWidget* MultilineDictionaryDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                                   const QModelIndex& index) const {
  if (index.column() == 2) return nullptr;
  auto* editor = new CellEditor(parent);
  // Qt declares createEditor const, while installEventFilter needs a non-const object, hence the
  // cast.
  editor->installEventFilter(const_cast<MultilineDictionaryDelegate*>(this));
  if (index.column() == 0 && installed_hook()) {
    // The hook gets a function rather than a copy, so an open editor sees ignored words that
    // change later. The function uses this delegate and must not outlive it.
    installed_hook()(editor->document(), provider_, [this] { return ignored_; });
  }
  return editor;
}

void MultilineDictionaryDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  auto* text = static_cast<QPlainTextEdit*>(editor);
  text->setPlainText(index.data(Qt::EditRole).toString());
  // With everything selected, typing replaces the old text at once.
  text->selectAll();
}

void MultilineDictionaryDelegate::setModelData(QWidget* editor, QAbstractItemModel* model,
                                               const QModelIndex& index) const {
  model->setData(index, static_cast<QPlainTextEdit*>(editor)->toPlainText(), Qt::EditRole);
}

void MultilineDictionaryDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                                       const QModelIndex&) const {
  editor->setGeometry(option.rect);
}

// Enter, with or without Shift, stores and closes, while Ctrl+Enter inserts a line break.
// Returning true keeps the key from the editor and the base class, which would handle it again.
bool MultilineDictionaryDelegate::eventFilter(QObject* object, QEvent* event) {
  auto* editor = qobject_cast<QPlainTextEdit*>(object);
  if (editor && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      if (key->modifiers() & Qt::ControlModifier) {
        editor->insertPlainText("\n");
      } else {
        // The text must be committed before the editor closes, or the edit would be lost.
        emit commitData(editor);
        emit closeEditor(editor, QAbstractItemDelegate::NoHint);
      }
      return true;
    }
  }
  return QStyledItemDelegate::eventFilter(object, event);
}

void MultilineDictionaryDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) const {
  // The base class draws the cell first, so the marks lie on top of text and selection.
  QStyledItemDelegate::paint(painter, option, index);
  if (index.column() != 0) return;
  QString text = index.data(Qt::DisplayRole).toString();
  auto issues = spelling_issues(text);
  if (!issues.empty()) paint_spelling_marks(painter, option, text, issues);
}

// Lays the text out again with the same font, width and wrapping as visual_line_count to find
// where each word stands, then draws a zigzag under it.
void MultilineDictionaryDelegate::paint_spelling_marks(QPainter* painter, const QStyleOptionViewItem& option,
                                                       const QString& text,
                                                       const std::vector<SpellingIssue>& issues) const {
  QFontMetricsF metrics(option.font);
  int width = std::max(1, option.rect.width() - CELL_PADDING);
  int lines = visual_line_count(text, option.font, width);
  // Spare height is split evenly above and below the text. In a 35 px cell one line of 15 px
  // leaves 20, so the text starts 10 px down; text taller than the cell starts at the top.
  int free_height = std::max(0, static_cast<int>(option.rect.height() - lines * metrics.lineSpacing()));
  double baseline = option.rect.top() + free_height / 2 + metrics.ascent();

  painter->save();
  painter->setClipRect(option.rect.adjusted(1, 1, -1, -1));
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(QPen(QColor(RED), 1));
  QTextOption wrap;
  wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // Issues count characters through the whole text, while a layout knows only its block;
  // block_start converts between them. The line number runs on across blocks.
  int block_start = 0;
  int line_number = 0;
  for (const QString& block : text.split(QChar('\n'))) {
    QTextLayout layout(block.isEmpty() ? QStringLiteral(" ") : block, option.font);
    layout.setTextOption(wrap);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) line.setLineWidth(width);
    layout.endLayout();
    for (int n = 0; n < layout.lineCount(); ++n, ++line_number) {
      QTextLine line = layout.lineAt(n);
      int line_start = block_start + line.textStart();
      int line_end = line_start + line.textLength();
      double y = baseline + line_number * metrics.lineSpacing() + 2;
      for (const auto& issue : issues) {
        // Cuts the issue to the part on this line. An issue at 8 with length 6 on a line covering
        // 0 to 10 is marked from 8 to 10, and the next line takes 10 to 14.
        int from = std::max(issue.start, line_start);
        int to = std::min(issue.start + issue.length, line_end);
        if (from >= to) continue;
        // The 11 px are the item's left padding, half of CELL_PADDING.
        double left = option.rect.left() + 11 + line.cursorToX(from - block_start);
        double right = option.rect.left() + 11 + line.cursorToX(to - block_start);
        QPainterPath zigzag(QPointF(left, y));
        bool below = true;
        for (double x = left; x < right;) {
          // Steps 2 px at a time; the last step is shortened to end exactly at the word's edge,
          // which also ends the loop.
          x = std::min(x + 2, right);
          zigzag.lineTo(x, below ? y + 1 : y - 1);
          below = !below;
        }
        painter->drawPath(zigzag);
      }
    }
    // The extra one stands for the line break that split() removed.
    block_start += static_cast<int>(block.size()) + 1;
  }
  painter->restore();
}

// ---- table ----

namespace {

// The grid's rows in the model's own order: a sort is the model's (see DictionaryModel).
class DictionarySortProxy : public QSortFilterProxyModel {
 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;
  // The base class would fetch two values through data() for each comparison; the model sorts by
  // its ranks instead.
  void sort(int column, Qt::SortOrder order) override { sourceModel()->sort(column, order); }
};

}  // namespace

DictionaryTable::DictionaryTable(SpellingIssueProvider spelling_issue_provider, QWidget* parent) : QTableView(parent) {
  if (!spelling_issue_provider) spelling_issue_provider = default_spelling_issue_provider();
  model_rows = new DictionaryModel(this);
  sorted = new DictionarySortProxy(this);
  sorted->setSourceModel(model_rows);
  sorted->setSortRole(DICTIONARY_SORT_ROLE);
  // An edit therefore does not make the proxy move rows by itself.
  sorted->setDynamicSortFilter(false);
  setModel(sorted);
  delegate = new MultilineDictionaryDelegate(this, spelling_issue_provider);
  setItemDelegate(delegate);
  // Tooltips and painted marks share the delegate's cache this way. The delegate must exist by
  // now, as it must for set_technical_abbreviations below.
  model_rows->spelling = [this](const QString& text) { return delegate->spelling_issues(text); };
  std::vector<std::string> defaults(analysis::DEFAULT_TECHNICAL_ABBREVIATIONS.begin(),
                                    analysis::DEFAULT_TECHNICAL_ABBREVIATIONS.end());
  set_technical_abbreviations(defaults);

  style_table(this);
  setWordWrap(true);
  // Has to follow style_table, which switches focus off; the edit key would not reach the grid
  // without it.
  setFocusPolicy(Qt::StrongFocus);
  setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                  QAbstractItemView::EditKeyPressed);
  setSortingEnabled(true);
  sortByColumn(0, Qt::AscendingOrder);
  horizontalHeader()->setSortIndicatorShown(true);
  horizontalHeader()->setMinimumSectionSize(120);
  horizontalHeader()->setStretchLastSection(true);
  for (int i = 0; i < 3; ++i) horizontalHeader()->setSectionResizeMode(i, QHeaderView::Interactive);

  height_timer_ = new QTimer(this);
  height_timer_->setSingleShot(true);
  // Every resize step restarts the timer, so dragging a column border leads to one fitting of the
  // rows once it pauses.
  height_timer_->setInterval(40);
  connect(height_timer_, &QTimer::timeout, this, &DictionaryTable::fit_visible_rows);
  connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this](int column) {
    // fit_columns raises the same signal, so its flag tells program from user. The last column
    // stretches on its own and says nothing about the user's wishes.
    if (!fitting_columns_ && column < 3) user_sized_columns_ = true;
    height_timer_->start();
  });
  // Scrolling brings in rows whose height has not been fitted yet.
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { fit_visible_rows(); });
  connect(horizontalHeader(), &QHeaderView::sectionClicked, this, [this] {
    QModelIndex current = currentIndex();
    if (!current.isValid() || !selectionModel()->isSelected(current)) return;
    // A persistent index follows its entry through the sort. The zero timer waits until the click
    // has been handled, then brings the selected row back into view.
    QPersistentModelIndex keep(current);
    QTimer::singleShot(0, this, [this, keep] {
      if (keep.isValid() && selectionModel()->isSelected(keep)) scrollTo(keep, QAbstractItemView::PositionAtCenter);
    });
  });
  connect(model_rows, &DictionaryModel::row_edited, this, [this](int row, int) { on_row_edited(row); });
  QTimer::singleShot(0, this, [this] { fit_columns(); });
}

void DictionaryTable::fit_columns() {
  // A grid built on a hidden page has no width of its own yet: the widths follow
  // the grid's real width (every resize) until the user sizes a column himself.
  fitting_columns_ = true;
  int width = std::max(480, viewport()->width());
  // At 1000 px the first three columns get 300, 300 and 200, and the stretched comment column
  // fills the remaining 200.
  horizontalHeader()->resizeSection(0, width * 3 / 10);
  horizontalHeader()->resizeSection(1, width * 3 / 10);
  horizontalHeader()->resizeSection(2, width / 5);
  fitting_columns_ = false;
}

// Replaces the rows from JSON and brings back the sort order that the header showed before. While
// loading_ is set, on_row_edited ignores changes.
void DictionaryTable::load_rows(const Json& rows) {
  loading_ = true;
  int column = horizontalHeader()->sortIndicatorSection();
  Qt::SortOrder order = horizontalHeader()->sortIndicatorOrder();
  setSortingEnabled(false);
  std::vector<DictionaryRow> loaded;
  loaded.reserve(rows.size());
  for (const auto& row : rows) {
    DictionaryRow item;
    // Without an integer id the row counts as new, so editing it asks for a new entry.
    if (row.contains("id") && row["id"].is_number_integer()) item.id = row["id"].get<std::int64_t>();
    item.source = json_text(row, "source_ru");
    item.target = json_text(row, "target_en");
    item.source_file = json_text(row, "source_file");
    item.comment = json_text(row, "comment");
    item.draft_error = json_text(row, "draft_error");
    loaded.push_back(std::move(item));
  }
  model_rows->set_rows(std::move(loaded));
  setSortingEnabled(true);
  sortByColumn(column, order);
  loading_ = false;
  QTimer::singleShot(0, this, [this] { fit_visible_rows(); });
}

void DictionaryTable::load_view(DictionaryView view) {
  loading_ = true;
  // Sorted inside the reset: no second pass over the rows.
  const bool changed = model_rows->set_view(std::move(view), horizontalHeader()->sortIndicatorSection(),
                                            horizontalHeader()->sortIndicatorOrder());
  loading_ = false;
  // Heights are fitted after control returns to the event loop; an unchanged view keeps those it
  // has.
  if (changed) QTimer::singleShot(0, this, [this] { fit_visible_rows(); });
}

void DictionaryTable::set_technical_abbreviations(const std::vector<std::string>& values) {
  std::set<QString> abbreviations;
  for (const auto& value : values) abbreviations.insert(corvane::text::to_qstring(value));
  // The words serve the punctuation check and the spelling check alike. Both must be updated
  // before restyle_all, since looks are worked out anew from them.
  model_rows->abbreviations = abbreviations;
  delegate->set_ignored_values(abbreviations);
  model_rows->restyle_all();
  viewport()->update();
}

void DictionaryTable::set_draft_error(std::int64_t entry_id, const QString& error) {
  auto row = model_rows->row_of_id(entry_id);
  // An entry that is not in the current view is passed over.
  if (row) model_rows->set_draft_error(*row, error);
}

void DictionaryTable::add_empty_row() {
  loading_ = true;
  int row = model_rows->append_empty_row();
  loading_ = false;
  // The first row without id, the Russian cell: its editor opens at once.
  for (int source_row = 0; source_row < model_rows->rowCount(); ++source_row) {
    if (model_rows->row(source_row).id) continue;
    row = source_row;
    break;
  }
  // The view works with proxy indexes, so the model's index has to be translated before use.
  QModelIndex cell = sorted->mapFromSource(model_rows->index(row, 0));
  setCurrentIndex(cell);
  scrollTo(cell);
  edit(cell);
}

// The selection lists each cell, so the set reduces a row's four cells to one id. Rows without an
// id are left out, and the ids come back in ascending order.
std::vector<std::int64_t> DictionaryTable::selected_entry_ids() const {
  std::set<std::int64_t> ids;
  for (const QModelIndex& index : selectionModel()->selectedIndexes()) {
    QVariant id = index.data(Qt::UserRole);
    if (id.isValid()) ids.insert(id.toLongLong());
  }
  return {ids.begin(), ids.end()};
}

// The tallest of the four cells decides. With a line spacing of 16 px, three lines give 3 * 16 +
// 10 = 58 px, while one line gives 26 and is raised to the minimum of 27.
void DictionaryTable::fit_row(int view_row) {
  QFontMetrics metrics(font());
  int lines = 1;
  for (int column = 0; column < COLUMNS; ++column) {
    QString text = sorted->index(view_row, column).data(Qt::DisplayRole).toString();
    lines = std::max(lines,
                     MultilineDictionaryDelegate::visual_line_count(text, font(), columnWidth(column) - CELL_PADDING));
  }
  setRowHeight(view_row, std::max(MIN_ROW_HEIGHT, lines * metrics.lineSpacing() + 10));
}

// Fits only what is on screen, because laying out a whole dictionary would be slow. Scrolling,
// resizing and loading each call for it again.
void DictionaryTable::fit_visible_rows() {
  int rows = sorted->rowCount();
  int first = rowAt(0);
  if (first < 0) first = 0;
  // Rows are fitted top-down until the view is full; fitting may change what is in view.
  for (int row = first; row < rows; ++row) {
    fit_row(row);
    if (rowViewportPosition(row) > viewport()->height()) break;
  }
}

void DictionaryTable::resizeEvent(QResizeEvent* event) {
  QTableView::resizeEvent(event);
  // Once the user has sized a column, the widths no longer follow the window.
  if (!user_sized_columns_) fit_columns();
  height_timer_->start();
}

// A row with an id reports its change at once. A row without one is turned into a request for a
// new entry, which is put off to the event loop.
void DictionaryTable::on_row_edited(int row) {
  if (loading_) return;
  QModelIndex view_index = sorted->mapFromSource(model_rows->index(row, 0));
  if (view_index.isValid()) fit_row(view_index.row());
  const DictionaryRow& item = model_rows->row(row);
  QString source = item.source.trimmed();
  QString comment = item.comment.trimmed();
  if (item.id) {
    emit entry_changed(*item.id, source, item.target, comment);
    return;
  }
  // Without Russian text there is nothing to request yet; the row just stays in the grid.
  if (source.isEmpty()) return;
  // Never from inside the change: the request leaves once the editor has closed.
  pending_ = Pending{source, item.target, comment};
  // Further edits before the timer fires only replace the pending values, so one request leaves
  // with the latest ones.
  if (pending_scheduled_) return;
  pending_scheduled_ = true;
  QTimer::singleShot(0, this, [this] { emit_pending_entry(); });
}

void DictionaryTable::emit_pending_entry() {
  pending_scheduled_ = false;
  if (!pending_) return;
  // Copied out and cleared before the signal, so that a listener causing another edit can schedule
  // a fresh request.
  Pending entry = *pending_;
  pending_.reset();
  emit new_entry_requested(entry.source, entry.target, entry.comment);
}

}  // namespace app::ui
