// A dictionary search over 100k entries: the median of five searches against
// the absolute goal of a keystroke (100 ms), and as a ratio to one plain scan
// of the same rows.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cstdio>
#include <string>

#include "app/database/app_database.hpp"
#include "runs.hpp"

namespace {

constexpr int ENTRIES = 100000;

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
  std::size_t bytes = 0;
  const auto baseline = bench::timed([&] {
    SQLite::Statement scan(db.connection(), "SELECT * FROM dictionary_entries ORDER BY id");
    bytes = 0;
    while (scan.executeStep())
      for (int i = 0; i < scan.getColumnCount(); ++i) bytes += scan.getColumn(i).getString().size();
  });
  std::size_t hits = 0;
  // The page's search (with drafts), as a keystroke runs it; the first read fills the page's cache.
  db.dictionary_rows("", true);
  const auto measured = bench::timed([&] { hits = db.dictionary_rows("Деталь номер 4242", true).size(); });
  std::printf("search over %d entries (%zu hits): %s\n", ENTRIES, hits, measured.text().c_str());
  std::printf("plain scan (%zu bytes): %s; ratio of medians %.2f\n", bytes, baseline.text().c_str(),
              measured.median / baseline.median);
  std::printf("goal: a search within 100 ms: %s\n", bench::verdict(measured.median <= 0.100));
  return 0;
}
