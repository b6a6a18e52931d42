/*
 * Lets a test look at a database file from outside the code that wrote it, by raw bytes or by
 * direct SQL. The single-value readers return the first column of the first row, while the dump
 * flattens schema and rows into one string, so a test can compare the dumps taken before and after
 * an operation.
 */
#pragma once

// Shared helpers of the tests over SQLite files: a temporary folder, plain
// SQL reads and a snapshot of every table.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace sqlite_test {

class TempFolder {
 public:
  TempFolder() { EXPECT_TRUE(dir_.isValid()); }
  std::filesystem::path path() const { return std::filesystem::path(dir_.path().toStdString()); }
  std::filesystem::path operator/(const std::string& name) const { return path() / name; }

 private:
  // Deletes the folder when destroyed, so this object must live as long as its files are needed.
  QTemporaryDir dir_;
};

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The query must yield a row, as SELECT COUNT(*) does even on an empty table.
inline long long count(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement query(db, sql);
  query.executeStep();
  return query.getColumn(0).getInt64();
}

// The markers keep three cases apart: no row, a NULL value, and an empty string.
inline std::string text(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement query(db, sql);
  if (!query.executeStep()) return "<none>";
  return query.getColumn(0).isNull() ? "<null>" : query.getColumn(0).getString();
}

// Every row of every table, in a stable order, as one text.
inline std::string dump(SQLite::Database& db) {
  std::string out;
  SQLite::Statement tables(db, "SELECT name, sql FROM sqlite_master ORDER BY type, name");
  std::vector<std::string> names;
  while (tables.executeStep()) {
    out += tables.getColumn(0).getString() + ":" + tables.getColumn(1).getString() + "\n";
    // Indexes, triggers and views add their schema line above but have no rows read here.
    if (tables.getColumn(1).getString().rfind("CREATE TABLE", 0) == 0) names.push_back(tables.getColumn(0).getString());
  }
  for (const auto& name : names) {
    // SQLite keeps AUTOINCREMENT counters here; they can change while the visible rows stay equal,
    // as after an insert and its delete.
    if (name == "sqlite_sequence") continue;
    SQLite::Statement rows(db, "SELECT * FROM " + name + " ORDER BY 1");
    while (rows.executeStep()) {
      out += name + "|";
      // A row (1, a) of table t becomes "t|1|a|".
      for (int i = 0; i < rows.getColumnCount(); ++i) out += rows.getColumn(i).getString() + "|";
      out += "\n";
    }
  }
  return out;
}

}  // namespace sqlite_test
