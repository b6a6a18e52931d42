#pragma once

// A temporary application folder with a database made by the app layer, a
// project row, an analysis report, three sources and an output folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/database/app_database.hpp"
#include "helpers/sqlite_test_support.hpp"
#include "helpers/write_denial.hpp"
#include "translation/sessions/translation_sessions.hpp"

namespace journal_test {

namespace fs = std::filesystem;
using translation::Json;
using translation::SessionPlanEntry;

class JournalTest : public ::testing::Test {
 protected:
  sqlite_test::TempFolder folder;
  fs::path db_path = folder / "app" / "verlinde.sqlite3";
  fs::path project_path = folder / "project";
  fs::path output_folder = folder / "project" / "EN";
  fs::path report = folder / "app" / "analysis_reports" / "analysis_1.json";
  std::int64_t project_id = 0;
  Json settings = Json{{"suffix", "_EN"}, {"output_mode", "folder"}, {"drawing_text", 1}, {"spec_text", 1}};

  JournalTest() {
    app::AppDatabase db(db_path.string());
    project_id = db.ensure_project(project_path)["id"].get<std::int64_t>();
    db.add_dictionary("Вал", "Shaft");
    sqlite_test::write_bytes(report, R"({"files":[]})");
    for (const char* name : {"a.cdw", "b.cdw", "c.spw"}) sqlite_test::write_bytes(project_path / name, name);
    fs::create_directories(output_folder);
  }

  // A folder a test denied writing must be writable again before the temporary folder is removed.
  ~JournalTest() override {
    test_helpers::allow_writing(output_folder);
    test_helpers::allow_writing(project_path);
  }

  std::vector<SessionPlanEntry> plan() const {
    std::vector<SessionPlanEntry> entries;
    for (const char* name : {"a.cdw", "b.cdw", "c.spw"}) {
      const fs::path source = project_path / name;
      const std::string type = source.extension() == ".spw" ? "specification" : "drawing";
      entries.push_back({source, translation::sha256_file(source), type,
                         output_folder / (source.stem().string() + "_EN" + source.extension().string())});
    }
    return entries;
  }

  SQLite::Database raw() const { return SQLite::Database(db_path.string(), SQLite::OPEN_READWRITE); }

  // Every row of both journal tables, to show that a refused call changed nothing.
  std::string journal_rows() const {
    auto db = raw();
    std::string out;
    for (const char* table : {"translation_sessions", "translation_session_documents"}) {
      SQLite::Statement rows(db, std::string("SELECT * FROM ") + table + " ORDER BY 1");
      while (rows.executeStep()) {
        for (int i = 0; i < rows.getColumnCount(); ++i) out += rows.getColumn(i).getString() + "|";
        out += "\n";
      }
    }
    return out;
  }

  void sql(const std::string& statement) const {
    auto db = raw();
    db.exec(statement);
  }
};

inline bool on_disk(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

}  // namespace journal_test
