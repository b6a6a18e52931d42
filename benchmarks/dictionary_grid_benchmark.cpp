// One keystroke on the dictionary page over 100k entries, end to end as the
// window does it (the search, the grid's rows and order, the counts, the
// paint): the median of five keystrokes against the absolute goal (100 ms) and
// as a ratio to the store's search alone. Each measured keystroke changes the
// row set (from a thousand rows to 99,000). The grid checks the spelling of its
// rows as the program's does, through the system's Russian dictionary.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <string>

#include "app/database/app_database.hpp"
#include "app/spelling/spelling.hpp"
#include "app/ui/dictionary_grid.hpp"
#include "app/ui/dictionary_page.hpp"
#include "app/ui/spelling_highlighter.hpp"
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
  const std::string other = "Болт";    // a thousand entries: the keystroke before changes the row set

  std::size_t found = 0;
  db.dictionary_rows("", true);  // the store's rows are read once, as the page opens
  const auto baseline = bench::timed([&] { found = db.dictionary_rows(query, true).size(); });

  // As the program starts: the provider before the grid; the dictionary is
  // loaded here, not inside the measured keystroke.
  app::ui::install_russian_spelling();
  const bool spelling = app::russian_spellchecker().available();
  if (!spelling)
    std::printf("the Russian dictionary (hunspell-ru) is missing: the figure leaves the spelling check out\n");
  app::ui::DictionaryPage page;
  page.resize(1200, 900);
  page.show();
  // As the window does for a search: the rows found into the grid, the counts, then the paint.
  const auto keystroke = [&](const std::string& text) {
    page.table->load_view(db.dictionary_view(text));
    const auto [total, translated] = db.dictionary_count();
    page.update_stats(static_cast<long>(total), static_cast<long>(translated), 0);
    QApplication::processEvents();  // the deferred row heights
    page.table->viewport()->repaint();
  };
  keystroke("");  // the page opens with every entry
  const auto measured = bench::repeated([&] {
    keystroke(other);
    const auto start = std::chrono::steady_clock::now();
    keystroke(query);
    return bench::seconds_since(start);
  });
  std::printf("a keystroke over %d entries until the page shows %d rows and the counts (%s): %s\n", ENTRIES,
              page.table->model()->rowCount(), spelling ? "with the spelling check" : "without the spelling check",
              measured.text().c_str());
  std::printf("store search alone as JSON rows (%zu rows): %s; ratio of medians %.1f\n", found, baseline.text().c_str(),
              measured.median / baseline.median);
  std::printf("goal: a keystroke within 100 ms (absolute, median): %.1f ms, %s\n", measured.median * 1000,
              bench::verdict(measured.median <= 0.100));
  return 0;
}
