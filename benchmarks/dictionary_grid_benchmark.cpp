// A dictionary search over 100k entries until the grid shows its rows, as a
// ratio to the store's search alone. The grid checks the spelling of its rows
// as the program's does, through the system's Russian dictionary.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <string>

#include "app/database/app_database.hpp"
#include "app/spelling/spelling.hpp"
#include "app/ui/dictionary_grid.hpp"
#include "app/ui/spelling_highlighter.hpp"

namespace {

constexpr int ENTRIES = 100000;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void fill(app::AppDatabase& db) {
  auto& c = db.connection();
  SQLite::Transaction transaction(c);
  SQLite::Statement insert(c,
                           "INSERT INTO dictionary_entries(source_ru, target_en, comment, normalized_key) "
                           "VALUES (?, ?, ?, ?)");
  for (int i = 0; i < ENTRIES; ++i) {
    std::string source = i % 100 == 0 ? "Болт М{d} серия " + std::to_string(i) : "Деталь номер " + std::to_string(i);
    insert.bind(1, source);
    insert.bind(2, i % 7 == 0 ? std::string() : "Part number " + std::to_string(i) + ".");
    insert.bind(3, "Место: лист 1, таблица");
    insert.bind(4, app::normalize_source(source));
    insert.exec();
    insert.reset();
  }
  transaction.commit();
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  app::AppDatabase db(":memory:");
  fill(db);
  const std::string query = "Деталь";  // nearly every entry: the grid's worst case

  auto start = std::chrono::steady_clock::now();
  auto baseline_rows = db.dictionary_rows(query, true);
  double baseline = seconds_since(start);

  // As the program starts: the provider before the grid; the dictionary is
  // loaded here, not inside the measured reload.
  app::ui::install_russian_spelling();
  const bool spelling = app::russian_spellchecker().available();
  if (!spelling)
    std::printf("the Russian dictionary (hunspell-ru) is missing: the figure leaves the spelling check out\n");
  app::ui::DictionaryTable table;
  table.resize(1200, 800);
  table.show();
  QApplication::processEvents();
  start = std::chrono::steady_clock::now();
  table.load_rows(db.dictionary_rows(query, true));
  QApplication::processEvents();  // the deferred row heights
  table.viewport()->repaint();
  double measured = seconds_since(start);
  std::printf(
      "search over %d entries until the grid shows %d rows (%s): %.3f s; store search alone (%zu rows): %.3f s; "
      "ratio %.1f\n",
      ENTRIES, table.model()->rowCount(), spelling ? "with the spelling check" : "without the spelling check", measured,
      baseline_rows.size(), baseline, measured / baseline);
  return 0;
}
