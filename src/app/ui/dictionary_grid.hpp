#pragma once

// The dictionary grid: a model of the dictionary rows with the entry id and
// the draft error as roles, the sort order the term tables share, the
// multi-line cell editor with its spelling marks, and the cells' grounds.

#include <QAbstractTableModel>
#include <QFont>
#include <QHash>
#include <QPlainTextEdit>
#include <QSortFilterProxyModel>
#include <QString>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTextDocument>
#include <QTimer>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "app/database/dictionary_rows.hpp"
#include "app/database/settings_record.hpp"

namespace app::ui {

// The draft's validation error; the entry id sits in Qt::UserRole.
inline constexpr int DICTIONARY_DRAFT_ERROR_ROLE = Qt::UserRole + 1;
// The cell's text as the grid sorts it (see dictionary_sort_key).
inline constexpr int DICTIONARY_SORT_ROLE = Qt::UserRole + 2;

// DictionaryItem's order: texts case-folded with "ё" read as "е", compared character by character.
QString dictionary_sort_key(const QString& text);
bool dictionary_item_less(const QString& left, const QString& right);

// The end-punctuation warning of a pair, or an empty text.
QString dictionary_punctuation_warning(const QString& source, const QString& target,
                                       const std::set<QString>& abbreviations = {});

// A possible misspelling: start and length in characters of the text, and the word.
struct SpellingIssue {
  int start = 0;
  int length = 0;
  QString word;
};
using SpellingIssueProvider =
    std::function<std::vector<SpellingIssue>(const QString& text, const std::set<QString>& ignored)>;
// The provider the grid uses when none is given: the installed spelling
// checker's, or none (no marks) while the program has no checker.
SpellingIssueProvider default_spelling_issue_provider();
void set_default_spelling_issue_provider(SpellingIssueProvider provider);
// Called with the document of every Russian-cell editor, so that the spelling
// checker can attach its highlighter; nothing is attached while it is unset.
using SpellingEditorHook = std::function<void(QTextDocument* document, SpellingIssueProvider provider,
                                              std::function<std::set<QString>()> ignored)>;
void set_spelling_editor_hook(SpellingEditorHook hook);

using app::DictionaryRow;
using app::DictionaryView;

// The rows of a view over shared rows: a search shows positions into the rows
// of one state of the database, so a keystroke copies no row, and what is
// derived from those rows (their order by each column, a row's look) is kept
// while the shared rows stay the same. A row the user edits or adds is kept
// apart, so the shared rows never change. The model sorts itself (by ranks,
// equal texts keeping the order they had): sorting 100k rows through the
// proxy's comparisons of indexes was most of a keystroke.
class DictionaryModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit DictionaryModel(QObject* parent = nullptr);

  void set_rows(std::vector<DictionaryRow> rows);
  // Shows the view sorted by `sort_column` (none when negative); false (and no
  // reset) when it shows the rows already shown.
  bool set_view(DictionaryView view, int sort_column = -1, Qt::SortOrder order = Qt::AscendingOrder);
  int append_empty_row();
  const DictionaryRow& row(int index) const { return at(shown_[static_cast<std::size_t>(index)]); }
  std::optional<int> row_of_id(std::int64_t id) const;
  void set_draft_error(int row, const QString& error);
  // Grounds and tooltips of a row (and of all rows) anew, for changed abbreviations or spelling.
  void restyle_row(int row);
  void restyle_all();
  std::function<std::vector<SpellingIssue>(const QString&)> spelling;
  std::set<QString> abbreviations;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

 signals:
  // A cell's text was edited (not a load or a draft mark).
  void row_edited(int row, int column);

 private:
  struct Look {
    QString source_tooltip, target_tooltip;
    QColor source_ground, target_ground;
  };
  Look look_of(const DictionaryRow& row) const;
  // A row's look, made when the view first asks for it: the spelling check and
  // the template test of 100k rows would otherwise run at every load.
  const Look& look_at(int row) const;
  std::size_t shared_count() const { return shared_ ? shared_->size() : 0; }
  // A position below shared_count() is a shared row, above it one of own_.
  const DictionaryRow& at(std::uint32_t position) const;
  // The dense rank of every shared row's sort text of a column, made once per shared rows.
  const std::vector<std::uint32_t>& ranks(int column) const;
  // The grid's order of two positions by a column's sort text (see dictionary_sort_key).
  bool less(std::uint32_t a, std::uint32_t b, int column) const;
  // Orders the shown rows, equal texts keeping their order; no signal.
  void order_rows(int column, Qt::SortOrder order);
  // Makes a shown row the model's own before it changes; its position.
  std::uint32_t own_row(int row);
  void forget_own_rows();

  std::shared_ptr<const std::vector<DictionaryRow>> shared_;
  std::vector<std::uint32_t> loaded_;                      // the view's positions as it came
  std::vector<std::uint32_t> shown_;                       // a position per model row, in the model's order
  std::deque<DictionaryRow> own_;                          // a deque: a reference to a row outlives the next row added
  mutable std::unordered_map<std::uint32_t, Look> looks_;  // by position
  mutable std::array<std::vector<std::uint32_t>, 4> ranks_;
};

class MultilineDictionaryDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  explicit MultilineDictionaryDelegate(QObject* parent = nullptr, SpellingIssueProvider issue_provider = {});

  void set_ignored_values(const std::set<QString>& values);
  std::vector<SpellingIssue> spelling_issues(const QString& text) const;
  static int visual_line_count(const QString& text, const QFont& font, int width);

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool eventFilter(QObject* object, QEvent* event) override;

 private:
  void paint_spelling_marks(QPainter* painter, const QStyleOptionViewItem& option, const QString& text,
                            const std::vector<SpellingIssue>& issues) const;

  SpellingIssueProvider provider_;
  std::set<QString> ignored_;
  // The issues of texts already checked: a repaint or a reload of rows in view checks nothing again.
  mutable QHash<QString, std::vector<SpellingIssue>> checked_;
};

class DictionaryTable : public QTableView {
  Q_OBJECT

 public:
  explicit DictionaryTable(SpellingIssueProvider spelling_issue_provider = {}, QWidget* parent = nullptr);

  void load_rows(const Json& rows);
  // The page's way: rows shared with the store, re-sorted only when they change.
  void load_view(DictionaryView view);
  void set_technical_abbreviations(const std::vector<std::string>& values);
  void set_draft_error(std::int64_t entry_id, const QString& error);
  void add_empty_row();
  std::vector<std::int64_t> selected_entry_ids() const;
  // Fits the heights of the rows in view (a large dictionary is not laid out whole).
  void fit_visible_rows();
  void fit_row(int view_row);

  DictionaryModel* model_rows;
  QSortFilterProxyModel* sorted;
  MultilineDictionaryDelegate* delegate;

 signals:
  void entry_changed(std::int64_t entry_id, const QString& source, const QString& target, const QString& comment);
  void new_entry_requested(const QString& source, const QString& target, const QString& comment);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void on_row_edited(int row);
  void emit_pending_entry();
  void fit_columns();

  bool loading_ = false;
  // The user has resized a column: the grid keeps the widths from then on.
  bool user_sized_columns_ = false;
  bool fitting_columns_ = false;
  struct Pending {
    QString source, target, comment;
  };
  std::optional<Pending> pending_;
  bool pending_scheduled_ = false;
  QTimer* height_timer_;
};

}  // namespace app::ui
