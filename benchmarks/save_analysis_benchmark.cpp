// save_analysis of 100k occurrences with formatting records shaped as the
// analysis makes them, against a plain bulk insert of the same rows in one
// transaction. Goal: within 2 times the plain insert (medians of five runs).
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <QTemporaryDir>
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

double plain_bulk_insert(const std::string& path, const analysis::AnalysisResult& result,
                         const std::string& project_path) {
  app::AppDatabase db(path);
  const auto project = db.ensure_project(project_path)["id"].get<std::int64_t>();
  auto& c = db.connection();
  SQLite::Transaction transaction(c);
  SQLite::Statement insert(
      c,
      "INSERT INTO text_occurrences(project_id, file_path, document_type, locator, sheet, kind, "
      "source_text, normalized_key, writable, linked_to_model, formatting_json, "
      "format_fingerprint, formatting_warnings_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // The formatting text is made once per row outside the timed part: the baseline is the insert alone.
  std::vector<std::string> formatting;
  for (const auto& file : result.files)
    for (const auto& occurrence : file.occurrences) formatting.push_back(analysis::Json(occurrence.formatting).dump());
  const auto timed_from = std::chrono::steady_clock::now();
  std::size_t row = 0;
  for (const auto& file : result.files)
    for (const auto& occurrence : file.occurrences) {
      insert.bind(1, project);
      insert.bind(2, occurrence.file_path);
      insert.bind(3, occurrence.document_type);
      insert.bind(4, occurrence.locator);
      insert.bind(5, occurrence.sheet);
      insert.bind(6, occurrence.kind);
      insert.bind(7, occurrence.text);
      insert.bind(8, occurrence.text);
      insert.bind(9, 1);
      insert.bind(10, 0);
      insert.bind(11, formatting[row++]);
      insert.bind(12, occurrence.format_fingerprint);
      insert.bind(13, "[]");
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
  const auto baseline = bench::repeated([&] { return plain_bulk_insert(fresh("baseline"), result, project_path); });
  const auto measured = bench::repeated([&] { return measured_save(fresh("measured"), result, project_path); });
  const double ratio = measured.median / baseline.median;
  std::printf("save_analysis of %d occurrences with formatting: %s\n", OCCURRENCES, measured.text().c_str());
  std::printf("plain bulk insert of the same rows: %s\n", baseline.text().c_str());
  std::printf("ratio of medians %.2f; goal <= 2: %s\n", ratio, bench::verdict(ratio <= 2.0));
  return 0;
}
