// save_analysis of 100k occurrences with formatting records shaped as the
// analysis makes them, against a plain bulk insert of the same rows in one
// transaction: the occurrence rows a save stored, read back, with every column
// and value as stored. Goal: within 2 times the plain insert (medians of five runs).
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <QTemporaryDir>
#include <array>
#include <cstdio>
#include <string>

#include "analysis/formatting/formatting.hpp"
#include "analysis/records/analysis_records.hpp"
#include "app/database/app_database.hpp"
#include "runs.hpp"

namespace {

constexpr int OCCURRENCES = 100000;
constexpr int PER_FILE = 1000;

// An extracted table cell of two literal items, as the extraction gives them.
analysis::Json cell_item(const std::string& text) {
  auto segment = [](const std::string& part, int index) {
    return analysis::Json{{"type", "literal"},
                          {"text", part},
                          {"line_index", 0},
                          {"item_index", index},
                          {"item_type", 0},
                          {"number", 0},
                          {"new_line", false},
                          {"size_factor", 1.0},
                          {"symbol_font_name", nullptr},
                          {"font_name", "GOST type A"},
                          {"height", 3.5},
                          {"narrowing", 1.0},
                          {"color", 0},
                          {"bit_vector", 0},
                          {"line_format", {{"style", 0}, {"align", 0}, {"step_before", 0.0}, {"step_after", 0.0}}}};
  };
  const auto blank = text.find(' ');
  return analysis::Json{
      {"segments", analysis::Json::array({segment(text.substr(0, blank + 1), 0), segment(text.substr(blank + 1), 1)})}};
}

analysis::AnalysisResult sample_result(const std::string& project) {
  analysis::AnalysisResult result;
  for (int i = 0; i < OCCURRENCES; ++i) {
    if (i % PER_FILE == 0) {
      analysis::FileAnalysis file;
      file.file_path = project + "/drawing_" + std::to_string(i / PER_FILE) + ".cdw";
      file.document_type = "drawing";
      file.coverage_complete = true;
      result.files.push_back(file);
    }
    auto& file = result.files.back();
    analysis::TextOccurrence occurrence;
    occurrence.file_path = file.file_path;
    occurrence.document_type = "drawing";
    occurrence.locator = "doc:1/sheet:1/view:0/table:1/cell:" + std::to_string(i);
    occurrence.sheet = 1;
    occurrence.kind = "table_cell";
    occurrence.writable = true;
    // A phrase repeats every 5 occurrences, as part names do across a drawing set.
    occurrence.text = "Деталь номер " + std::to_string(i / 5);
    occurrence.phrases = {occurrence.text};
    occurrence.formatting = analysis::formatting_for_item(cell_item(occurrence.text));
    occurrence.format_fingerprint = analysis::formatting_fingerprint(occurrence.formatting);
    file.occurrences.push_back(occurrence);
  }
  return result;
}

// The occurrence rows exactly as a save stores them (every column but the id),
// read back from a database that a save filled.
constexpr int STORED_COLUMNS = 13;
constexpr const char* OCCURRENCE_COLUMNS =
    "project_id, file_path, document_type, locator, sheet, kind, source_text, normalized_key, writable, "
    "linked_to_model, formatting_json, format_fingerprint, formatting_warnings_json";

struct StoredRows {
  std::vector<std::vector<std::string>> texts;       // every column as stored text, in column order
  std::vector<std::array<std::int64_t, 4>> numbers;  // project_id, sheet, writable, linked_to_model
};

StoredRows stored_rows(const std::string& path) {
  app::AppDatabase db(path);
  SQLite::Statement query(db.connection(),
                          std::string("SELECT ") + OCCURRENCE_COLUMNS + " FROM text_occurrences ORDER BY id");
  StoredRows rows;
  while (query.executeStep()) {
    std::vector<std::string> texts;
    for (int column = 0; column < STORED_COLUMNS; ++column) texts.push_back(query.getColumn(column).getString());
    rows.texts.push_back(std::move(texts));
    rows.numbers.push_back({query.getColumn(0).getInt64(), query.getColumn(4).getInt64(), query.getColumn(8).getInt64(),
                            query.getColumn(9).getInt64()});
  }
  return rows;
}

// The baseline: the same rows, the same columns and values, inserted through
// one prepared statement in one transaction.
double plain_bulk_insert(const std::string& path, const StoredRows& rows, const std::string& project_path) {
  app::AppDatabase db(path);
  db.ensure_project(project_path);
  auto& c = db.connection();
  const auto timed_from = std::chrono::steady_clock::now();
  SQLite::Transaction transaction(c);
  SQLite::Statement insert(c, std::string("INSERT INTO text_occurrences(") + OCCURRENCE_COLUMNS +
                                  ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (std::size_t row = 0; row < rows.texts.size(); ++row) {
    const auto& texts = rows.texts[row];
    const auto& numbers = rows.numbers[row];
    insert.bind(1, numbers[0]);
    for (int column : {1, 2, 3, 5, 6, 7, 10, 11, 12}) insert.bindNoCopy(column + 1, texts[column]);
    insert.bind(5, numbers[1]);
    insert.bind(9, numbers[2]);
    insert.bind(10, numbers[3]);
    insert.exec();
    insert.reset();
  }
  transaction.commit();
  return bench::seconds_since(timed_from);
}

double measured_save(const std::string& path, const analysis::AnalysisResult& result, const std::string& project_path) {
  app::AppDatabase db(path);
  const auto project = db.ensure_project(project_path)["id"].get<std::int64_t>();
  for (int i = 0; i < 10; ++i) db.add_dictionary("Болт М{d} исполнение " + std::to_string(i), "Bolt M{d}");
  const auto start = std::chrono::steady_clock::now();
  db.save_analysis(project, result);
  return bench::seconds_since(start);
}

}  // namespace

int main() {
  QTemporaryDir folder;
  const std::string project_path = (folder.path() + "/project").toStdString();
  const auto result = sample_result(project_path);
  int round = 0;
  const auto fresh = [&](const char* name) {
    return (folder.path() + "/" + name + QString::number(round++) + ".sqlite3").toStdString();
  };
  std::string saved;
  const auto measured = bench::repeated([&] {
    saved = fresh("measured");
    return measured_save(saved, result, project_path);
  });
  const StoredRows rows = stored_rows(saved);
  if (rows.texts.size() != OCCURRENCES) {
    std::fprintf(stderr, "the save stored %zu occurrence rows, not %d\n", rows.texts.size(), OCCURRENCES);
    return 1;
  }
  const auto baseline = bench::repeated([&] { return plain_bulk_insert(fresh("baseline"), rows, project_path); });
  const double ratio = measured.median / baseline.median;
  std::printf("save_analysis of %d occurrences with formatting: %s\n", OCCURRENCES, measured.text().c_str());
  std::printf("plain bulk insert of the same rows: %s\n", baseline.text().c_str());
  std::printf("ratio of medians %.2f; goal <= 2: %s\n", ratio, bench::verdict(ratio <= 2.0));
  return 0;
}
