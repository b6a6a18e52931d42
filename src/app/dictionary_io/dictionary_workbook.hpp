#pragma once

// The dictionary workbook (".xlsx"): the sheet "Словарь" with the entries and
// "Варианты" with their Russian variants. Export and import run on the
// caller's thread and store through the dictionary store.

#include <filesystem>
#include <string>

namespace app {

class AppDatabase;

struct WorkbookImportSummary {
  int added = 0;
  int updated = 0;
  int variants = 0;
  int skipped = 0;
  // "Импорт Excel: добавлено {added}, обновлено {updated}, вариантов {variants}, пропущено {skipped}."
  std::string message() const;
};

// The chosen name with the suffix ".xlsx" in place of any it had.
std::filesystem::path with_xlsx_suffix(const std::filesystem::path& chosen);

// Writes every stored entry (no drafts) and every alias to `target`, through a
// ".tmp" sibling that then replaces `target` in one step. Raises
// corvane::FileError with a Russian message; an existing `target` is then
// left as it was.
void export_dictionary_workbook(AppDatabase& database, const std::filesystem::path& target);

// Reads the whole workbook first (any of the four dictionary layouts, a
// formula by its last computed value), then stores its rows: a row matching
// an entry by id or key updates it, another row adds one, a refused row is
// skipped. A workbook that cannot be read raises corvane::FileError with a
// Russian message before anything is stored.
WorkbookImportSummary import_dictionary_workbook(AppDatabase& database, const std::filesystem::path& source);

}  // namespace app
