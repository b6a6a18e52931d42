// A dictionary search over 100k entries, as a ratio to one plain scan of the
// same rows.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "app/database/app_database.hpp"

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
    // Every hundredth entry is a template, as dictionaries of part numbers hold them.
    std::string source = i % 100 == 0 ? "Болт М{d} серия " + std::to_string(i) : "Деталь номер " + std::to_string(i);
    insert.bind(1, source);
    insert.bind(2, "Part number " + std::to_string(i));
    insert.bind(3, "Место: лист 1, таблица");
    insert.bind(4, app::normalize_source(source));
    insert.exec();
    insert.reset();
  }
  transaction.commit();
}

}  // namespace

int main() {
  app::AppDatabase db(":memory:");
  fill(db);
  auto start = std::chrono::steady_clock::now();
  SQLite::Statement scan(db.connection(), "SELECT * FROM dictionary_entries ORDER BY id");
  std::size_t bytes = 0;
  while (scan.executeStep())
    for (int i = 0; i < scan.getColumnCount(); ++i) bytes += scan.getColumn(i).getString().size();
  double baseline = seconds_since(start);
  start = std::chrono::steady_clock::now();
  auto hits = db.dictionary_rows("Деталь номер 4242");
  double measured = seconds_since(start);
  std::printf("search over %d entries (%zu hits): %.3f s; plain scan (%zu bytes): %.3f s; ratio %.1f\n", ENTRIES,
              hits.size(), measured, bytes, baseline, measured / baseline);
  return 0;
}
