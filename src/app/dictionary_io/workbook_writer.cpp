// The workbook writer on libxlsxwriter: both sheets, their formats, the frozen
// header row, the auto-filters and the column widths.
#include <xlsxwriter.h>

#include <QString>
#include <QStringList>
#include <algorithm>
#include <string>
#include <system_error>

#include "app/database/app_database.hpp"
#include "app/dictionary_io/dictionary_workbook.hpp"
#include "corvane/errors.hpp"

namespace app {
namespace {

using Table = std::vector<std::vector<std::string>>;

// Exports the dictionary to a two-sheet workbook. Both tables are first built in memory from the
// database, each with its header as row 0, then written to a temporary file that is renamed over
// the target. Errors from libxlsxwriter travel as WriteFailed through write_workbook, which frees
// the book, up to export_dictionary_workbook, which removes the temporary file and raises a
// FileError in Russian.
struct WriteFailed {
  lxw_error code;
};

// Turns a returned error code into an exception, so that a failing call in write_sheet reaches the
// handler that frees the workbook.
void must(lxw_error code) {
  if (code != LXW_NO_ERROR) throw WriteFailed{code};
}

// The user reads every failure in Russian: libxlsxwriter's own texts are English.
std::string writer_reason(lxw_error code) {
  switch (code) {
    case LXW_ERROR_MEMORY_MALLOC_FAILED: return "не хватило памяти";
    case LXW_ERROR_CREATING_XLSX_FILE: return "файл не создаётся: папки нет или в неё нельзя писать";
    case LXW_ERROR_CREATING_TMPFILE: return "не удалось создать временный файл";
    case LXW_ERROR_READING_TMPFILE: return "не удалось прочитать временный файл";
    case LXW_ERROR_ZIP_FILE_OPERATION:
    case LXW_ERROR_ZIP_PARAMETER_ERROR:
    case LXW_ERROR_ZIP_BAD_ZIP_FILE:
    case LXW_ERROR_ZIP_INTERNAL_ERROR:
    case LXW_ERROR_ZIP_FILE_ADD:
    case LXW_ERROR_ZIP_CLOSE: return "не удалось упаковать книгу в архив";
    case LXW_ERROR_SHEETNAME_LENGTH_EXCEEDED:
    case LXW_ERROR_INVALID_SHEETNAME_CHARACTER:
    case LXW_ERROR_SHEETNAME_START_END_APOSTROPHE:
    case LXW_ERROR_SHEETNAME_ALREADY_USED: return "недопустимое имя листа";
    case LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED: return "текст ячейки длиннее 32 767 знаков";
    case LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE: return "строка или столбец вне листа";
    default: return "ошибка записи книги (код " + std::to_string(static_cast<int>(code)) + ")";
  }
}

// The longest line of the column, in characters, plus 2, within 12..60.
double column_width(const Table& table, std::size_t column) {
  qsizetype longest = 0;
  for (const auto& row : table) {
    const auto lines = QString::fromStdString(row[column]).split(u'\n');
    // Counts code points rather than UTF-16 units, so a character outside the basic plane counts
    // once.
    for (const auto& line : lines) longest = std::max<qsizetype>(longest, line.toUcs4().size());
  }
  // A longest line of 5 gives 7 and is raised to 12, 30 gives 32, and 100 gives 102 and is cut to
  // 60.
  return static_cast<double>(std::clamp<qsizetype>(longest + 2, 12, 60));
}

void write_sheet(lxw_workbook* book, const char* name, const Table& table, lxw_format* header, lxw_format* data) {
  lxw_worksheet* sheet = workbook_add_worksheet(book, name);
  if (!sheet) throw WriteFailed{LXW_ERROR_MEMORY_MALLOC_FAILED};
  for (std::size_t r = 0; r < table.size(); ++r)
    for (std::size_t c = 0; c < table[r].size(); ++c)
      must(worksheet_write_string(sheet, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), table[r][c].c_str(),
                                  r == 0 ? header : data));
  // Relies on the header row, which both table builders put in first; front() on an empty table
  // would be undefined.
  const auto columns = static_cast<lxw_col_t>(table.front().size());
  worksheet_freeze_panes(sheet, 1, 0);
  // Bounds are 0-based and inclusive, hence the two subtractions; a table with only its header
  // gives a filter over row 0.
  must(worksheet_autofilter(sheet, 0, 0, static_cast<lxw_row_t>(table.size() - 1), columns - 1));
  for (lxw_col_t c = 0; c < columns; ++c) must(worksheet_set_column(sheet, c, c, column_width(table, c), nullptr));
}

Table entry_table(AppDatabase& database) {
  // The importer recognises the third header as the source file column, so an exported sheet reads
  // back as Russian, English, source file, comment. Renaming it would shift the comment column on
  // import.
  Table table{{"Russian (Source)", "English (Target)", "Источник", "Комментарий"}};
  for (const auto& row : database.dictionary_rows())
    table.push_back({row.value("source_ru", ""), row.value("target_en", ""), row.value("source_file", ""),
                     row.value("comment", "")});
  return table;
}

Table variant_table(AppDatabase& database) {
  // No id column: on import the first column is used as the key of the entry and the second as its
  // variant.
  Table table{{"Russian (Source)", "Russian Variant"}};
  for (const auto& row : database.aliases())
    table.push_back({row.value("source_ru", ""), row.value("source_variant", "")});
  return table;
}

void write_workbook(const std::filesystem::path& path, const Table& entries, const Table& variants) {
  // The book owns the worksheets and formats created from it; they live until workbook_close.
  lxw_workbook* book = workbook_new(path.string().c_str());
  if (!book) throw WriteFailed{LXW_ERROR_CREATING_XLSX_FILE};
  try {
    lxw_format* header = workbook_add_format(book);
    format_set_bold(header);
    format_set_pattern(header, LXW_PATTERN_SOLID);
    format_set_bg_color(header, 0xE8E8E5);
    format_set_align(header, LXW_ALIGN_VERTICAL_CENTER);
    lxw_format* data = workbook_add_format(book);
    format_set_align(data, LXW_ALIGN_VERTICAL_TOP);
    format_set_text_wrap(data);
    write_sheet(book, "Словарь", entries, header, data);
    write_sheet(book, "Варианты", variants, header, data);
  } catch (const WriteFailed&) {
    workbook_close(book);  // frees the workbook; the file it leaves is removed by the caller
    throw;
  }
  // The file is put together here, so write errors can first appear at this point. The call stays
  // outside the try block because workbook_close frees the book even when it fails, and the
  // handler would close it a second time.
  must(workbook_close(book));
}

}  // namespace

std::filesystem::path with_xlsx_suffix(const std::filesystem::path& chosen) {
  auto path = chosen;
  // Only the last suffix is replaced: "words.txt" becomes "words.xlsx", and "a.b.csv" becomes
  // "a.b.xlsx".
  path.replace_extension(".xlsx");
  return path;
}

void export_dictionary_workbook(AppDatabase& database, const std::filesystem::path& target) {
  const Table entries = entry_table(database);
  const Table variants = variant_table(database);
  auto temporary = target;
  // Appends to the whole name, as in "words.xlsx.tmp". The file lies in the target's folder, so
  // the rename needs no copy between file systems.
  temporary += ".tmp";
  const std::string name = target.filename().string();
  // Receives the result of the clean-up, so that a failed removal does not replace the error being
  // reported.
  std::error_code ignored;
  try {
    write_workbook(temporary, entries, variants);
  } catch (const WriteFailed& failure) {
    std::filesystem::remove(temporary, ignored);
    throw corvane::FileError("Не удалось записать книгу Excel «" + name + "»: " + writer_reason(failure.code) + ".",
                             target);
  }
  std::error_code moved;
  std::filesystem::rename(temporary, target, moved);
  if (moved) {
    std::filesystem::remove(temporary, ignored);
    throw corvane::FileError("Не удалось заменить файл «" + name + "»: " + corvane::file_error_reason(moved) + ".",
                             target, moved);
  }
}

}  // namespace app
