// save_analysis of 100k occurrences, as a ratio to a plain bulk insert of the
// same occurrence rows in one transaction.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <string>

#include "analysis/records/analysis_records.hpp"
#include "app/database/app_database.hpp"

namespace {

constexpr int OCCURRENCES = 100000;
constexpr int PER_FILE = 1000;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
    // A phrase repeats every 5 occurrences, as part names do across a drawing set.
    occurrence.text = "Деталь номер " + std::to_string(i / 5);
    occurrence.phrases = {occurrence.text};
    file.occurrences.push_back(occurrence);
  }
  return result;
}

double plain_bulk_insert(app::AppDatabase& db, std::int64_t project, const analysis::AnalysisResult& result) {
  auto start = std::chrono::steady_clock::now();
  auto& c = db.connection();
  SQLite::Transaction transaction(c);
  SQLite::Statement insert(c,
                           "INSERT INTO text_occurrences(project_id, file_path, document_type, locator, sheet, kind, "
                           "source_text, normalized_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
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
      insert.exec();
      insert.reset();
    }
  transaction.commit();
  return seconds_since(start);
}

}  // namespace

int main() {
  QTemporaryDir folder;
  app::AppDatabase baseline_db((folder.path() + "/baseline.sqlite3").toStdString());
  app::AppDatabase measured_db((folder.path() + "/measured.sqlite3").toStdString());
  std::string project_path = (folder.path() + "/project").toStdString();
  auto result = sample_result(project_path);
  auto baseline_project = baseline_db.ensure_project(project_path)["id"].get<std::int64_t>();
  auto measured_project = measured_db.ensure_project(project_path)["id"].get<std::int64_t>();
  for (int i = 0; i < 10; ++i) measured_db.add_dictionary("Болт М{d} исполнение " + std::to_string(i), "Bolt M{d}");

  double baseline = plain_bulk_insert(baseline_db, baseline_project, result);
  auto start = std::chrono::steady_clock::now();
  auto created = measured_db.save_analysis(measured_project, result);
  double measured = seconds_since(start);
  std::printf("save_analysis of %d occurrences (%lld new entries): %.3f s; plain bulk insert: %.3f s; ratio %.1f\n",
              OCCURRENCES, static_cast<long long>(created), measured, baseline, measured / baseline);
  return 0;
}
