// create_session on an application database of 100k dictionary entries (the
// online backup of the whole file and the rows), as a ratio to a plain copy of
// the same file (medians of five runs).
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <QTemporaryDir>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/database/app_database.hpp"
#include "runs.hpp"
#include "translation/sessions/translation_sessions.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int ENTRIES = 100000;
constexpr int DOCUMENTS = 100;

// One transaction spans the 100000 inserts, so SQLite commits once and not after each row. An
// exception before commit() rolls the whole batch back when the transaction object is destroyed.
void fill_dictionary(app::AppDatabase& db) {
  auto& c = db.connection();
  SQLite::Transaction transaction(c);
  SQLite::Statement insert(c,
                           "INSERT INTO dictionary_entries(source_ru, target_en, comment, normalized_key) "
                           "VALUES (?, ?, ?, ?)");
  for (int i = 0; i < ENTRIES; ++i) {
    const std::string source = "Деталь сборочная номер " + std::to_string(i);
    insert.bind(1, source);
    insert.bind(2, "Assembly part number " + std::to_string(i));
    insert.bind(3, "Найдено при анализе");
    insert.bind(4, "деталь сборочная номер " + std::to_string(i));
    insert.exec();
    // A stepped statement must be reset before its parameters can be bound again; the prepared SQL
    // is reused for the next row.
    insert.reset();
  }
  transaction.commit();
}

}  // namespace

int main() {
  QTemporaryDir folder;
  const fs::path root = folder.path().toStdString();
  const fs::path database = root / "app" / "verlinde.sqlite3";
  const fs::path project = root / "project";
  std::int64_t project_id = 0;
  {
    // The inner scope ends the lifetime of db before the file is copied or handed to the store;
    // project_id is declared outside because it is needed later.
    app::AppDatabase db(database.string());
    project_id = db.ensure_project(project)["id"].get<std::int64_t>();
    fill_dictionary(db);
  }
  const fs::path report = root / "analysis.json";
  // The temporary stream is destroyed at the end of this statement, so the report is flushed and
  // closed before create_session receives its path.
  std::ofstream(report) << R"({"files":[]})";
  std::vector<translation::SessionPlanEntry> plan;
  for (int i = 0; i < DOCUMENTS; ++i) {
    // The plan holds paths alone: main creates none of these drawings on disk.
    const fs::path source = project / ("drawing_" + std::to_string(i) + ".cdw");
    plan.push_back({source, "0", "drawing", project / "EN" / ("drawing_" + std::to_string(i) + "_EN.cdw")});
  }

  // Each run needs a new target name, because copy_file without options throws when the target
  // exists.
  int copies = 0;
  const bench::Runs baseline =
      bench::timed([&] { fs::copy_file(database, root / ("plain_copy_" + std::to_string(copies++) + ".sqlite3")); });

  translation::TranslationSessionStore store(database);
  const bench::Runs measured =
      bench::timed([&] { store.create_session(project_id, project, report, translation::Json::object(), plan); });
  std::printf("create_session on %d entries (%lld bytes, %d documents): %s\n", ENTRIES,
              static_cast<long long>(fs::file_size(database)), DOCUMENTS, measured.text().c_str());
  // Medians of 30 and 10, for example, print a ratio of 3.0.
  std::printf("plain file copy: %s; ratio of medians %.1f\n", baseline.text().c_str(),
              measured.median / baseline.median);
  return 0;
}
