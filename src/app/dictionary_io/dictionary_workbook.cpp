// Importing the dictionary workbook: the layout from the header row, then the
// rows through the dictionary store, then the variants.
#include "app/dictionary_io/dictionary_workbook.hpp"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <QString>
#include <map>
#include <optional>

#include "app/database/app_database.hpp"
#include "app/dictionary_io/internal.hpp"
#include "corvane/errors.hpp"

namespace app {
namespace {

using workbook::Sheet;
using Row = workbook::Sheet::Row;

// Stores the rows of a workbook that has already been read as dictionary entries and aliases. The
// header row gives a Layout, which tells entry_row in which column each value lies. The entries
// pass must run before the variants pass: it fills recorded_, through which a variant finds the
// entry that its row id was stored as. Both passes count into one summary, which the import
// returns.
std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }
std::string folded(const std::string& text) {
  return QString::fromStdString(text).trimmed().toCaseFolded().toStdString();
}
const std::string& cell(const Row& row, std::size_t column) { return row.text(column); }
bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}
std::optional<std::int64_t> id_of(const std::string& text) {
  // Eighteen digits stay below the 64-bit limit of about 9.2e18, so std::stoll cannot overflow
  // here.
  if (!all_digits(text) || text.size() > 18) return std::nullopt;
  return std::stoll(text);
}

// Where the columns of the dictionary sheet lie.
struct Layout {
  bool with_id = false;
  bool with_source_file = false;
  // With both optional columns the order is id 0, Russian 1, English 2, source file 3, comment 4;
  // with neither it is Russian 0, English 1, comment 2.
  std::size_t russian() const { return with_id ? 1 : 0; }
  std::size_t english() const { return russian() + 1; }
  // Meaningful only when with_source_file is set; otherwise this is the same column as comment().
  std::size_t source_file() const { return english() + 1; }
  std::size_t comment() const { return english() + (with_source_file ? 2 : 1); }
};

Layout layout_of(const Row& header) {
  Layout layout;
  // Must be set before english() is called below, because every later column shifts by one when an
  // id column exists.
  layout.with_id = folded(cell(header, 0)) == "id";
  const auto after_english = folded(cell(header, layout.english() + 1));
  // The header was case-folded, so these literals have to stay in lower case. Any other header
  // here means that the column is read as the comment.
  layout.with_source_file =
      after_english == "источник" || after_english == "source file" || after_english == "source_file";
  return layout;
}

const Sheet* sheet_named(const std::vector<Sheet>& sheets, const std::string& name) {
  // The name must match exactly, including case. The result points into `sheets` and is valid only
  // while that vector lives unchanged.
  for (const auto& sheet : sheets)
    if (sheet.name == name) return &sheet;
  return nullptr;
}

bool entry_exists(AppDatabase& database, std::int64_t id) {
  SQLite::Statement query(database.connection(), "SELECT 1 FROM dictionary_entries WHERE id = ?");
  query.bind(1, id);
  return query.executeStep();
}

// A refusal of the store: a template rule or a key that another entry holds.
bool refused_by_store(const SQLite::Exception& error) { return (error.getErrorCode() & 0xff) == SQLITE_CONSTRAINT; }

class Importer {
 public:
  explicit Importer(AppDatabase& database) : database_(database) {}

  // Every row from row 2 up to the last that holds a text counts: a row
  // without any text has no Russian text and is skipped.
  void entries(const Sheet& sheet) {
    if (sheet.rows.empty()) return;
    const Layout layout = layout_of(sheet.row(0));
    // Index of the last row seen; 0 stands for the header, so a first data row at index 1 adds no
    // gap.
    std::size_t previous = 0;
    for (const Row& row : sheet.rows) {
      if (row.index == 0) continue;
      // Rows without text are absent from the sheet, so they are counted from the jump in the
      // index: row 4 after row 1 adds 4 - 1 - 1 = 2. The ascending order of the rows keeps this
      // unsigned difference from wrapping.
      summary_.skipped += static_cast<int>(row.index - previous - 1);
      previous = row.index;
      entry_row(layout, row);
    }
  }

  void variants(const Sheet& sheet) {
    // This sheet has its own layout: with an id header the entry's row id is in column 1 and the
    // variant in column 2, otherwise the Russian key is in column 0 and the variant in column 1.
    const bool with_id = folded(cell(sheet.row(0), 0)) == "id";
    for (const Row& row : sheet.rows) {
      if (row.index == 0) continue;
      const auto entry = with_id ? entry_for_row_id(cell(row, 1)) : entry_for_key(cell(row, 0));
      const auto variant = trimmed(cell(row, with_id ? 2 : 1));
      // Such a row is passed over without being added to the skipped count.
      if (variant.empty() || !entry) continue;
      if (database_.add_alias(*entry, variant)) ++summary_.variants;
    }
  }

  const WorkbookImportSummary& summary() const { return summary_; }

 private:
  void entry_row(const Layout& layout, const Row& row) {
    const auto source = trimmed(cell(row, layout.russian()));
    if (source.empty()) {
      ++summary_.skipped;
      return;
    }
    const auto& target = cell(row, layout.english());
    const auto comment = trimmed(cell(row, layout.comment()));
    std::optional<std::string> source_file;
    // Without the column, or with an empty cell, the value stays unset, which update_dictionary
    // receives as distinct from an empty text.
    if (layout.with_source_file && !cell(row, layout.source_file()).empty())
      source_file = trimmed(cell(row, layout.source_file()));
    // An id cell that is not a plain number counts as no id, and the row is then matched by its
    // key alone.
    const auto row_id = layout.with_id ? id_of(trimmed(cell(row, 0))) : std::nullopt;
    try {
      std::optional<std::int64_t> match;
      // The id wins over the key, so a row whose Russian text was edited still updates its own
      // entry.
      if (row_id && entry_exists(database_, *row_id)) match = row_id;
      if (!match) match = entry_for_key(source);
      std::int64_t stored = 0;
      if (match) {
        database_.update_dictionary(*match, source, target, comment, source_file);
        stored = *match;
        ++summary_.updated;
      } else {
        stored = database_.add_dictionary(source, target, comment, source_file.value_or(""));
        ++summary_.added;
      }
      // Reached only once the store has accepted the row. If row id 7 was added as entry 42, this
      // maps 7 to 42; a repeated row id keeps the last entry.
      if (row_id) recorded_[*row_id] = stored;
    } catch (const corvane::ArgumentError&) {
      ++summary_.skipped;
    } catch (const SQLite::Exception& error) {
      // Only constraint failures cost just the row; any other database error ends the import.
      if (!refused_by_store(error)) throw;
      ++summary_.skipped;
    }
  }

  std::optional<std::int64_t> entry_for_key(const std::string& source) {
    const auto entry = database_.dictionary_by_normalized(trimmed(source));
    if (!entry) return std::nullopt;
    return entry->at("id").get<std::int64_t>();
  }

  std::optional<std::int64_t> entry_for_row_id(const std::string& text) {
    const auto id = id_of(trimmed(text));
    if (!id) return std::nullopt;
    // Ids recorded in this import come first, since the id in the sheet may differ from the one
    // the store gave.
    if (const auto found = recorded_.find(*id); found != recorded_.end()) return found->second;
    if (entry_exists(database_, *id)) return id;
    return std::nullopt;
  }

  AppDatabase& database_;
  WorkbookImportSummary summary_;
  std::map<std::int64_t, std::int64_t> recorded_;  // row id → stored id
};

}  // namespace

std::string WorkbookImportSummary::message() const {
  return "Импорт Excel: добавлено " + std::to_string(added) + ", обновлено " + std::to_string(updated) +
         ", вариантов " + std::to_string(variants) + ", пропущено " + std::to_string(skipped) + ".";
}

WorkbookImportSummary import_dictionary_workbook(AppDatabase& database, const std::filesystem::path& source) {
  // The whole workbook is read before the first row is stored.
  const auto sheets = workbook::read_workbook(source);
  const Sheet* entries = sheet_named(sheets, "Словарь");
  // read_workbook refuses a workbook without sheets, so front() exists.
  if (!entries) entries = &sheets.front();
  Importer importer(database);
  importer.entries(*entries);
  if (const Sheet* variants = sheet_named(sheets, "Варианты")) importer.variants(*variants);
  return importer.summary();
}

}  // namespace app
