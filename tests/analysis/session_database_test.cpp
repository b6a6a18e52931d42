// The session database steps both session stores share: the connection's
// settings and the transaction that commits only work that returned.
#include "analysis/sessions/session_database.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "helpers/sqlite_test_support.hpp"

namespace {

namespace sessions = analysis::sessions;

// gtest builds a new fixture object for each test, so each one starts with its own folder and
// empty tables. The folder is declared before the path because members are initialised in that
// order and the path is built from it.
class SessionDatabaseTest : public ::testing::Test {
 protected:
  sqlite_test::TempFolder folder;
  std::filesystem::path db_path = folder / "verlinde.sqlite3";

  void SetUp() override {
    // A child row must name an existing parent, which gives the tests a statement that fails only
    // when foreign keys are enforced. SQLite leaves that off by default, connection by connection.
    sessions::apply_schema(db_path,
                           "CREATE TABLE parents (id INTEGER PRIMARY KEY);"
                           "CREATE TABLE children (id INTEGER PRIMARY KEY, "
                           "parent_id INTEGER NOT NULL REFERENCES parents(id));");
  }

  // Counts over a separate read-only connection, so it sees committed rows only. The table name is
  // joined into the text because SQLite cannot bind a name as a parameter.
  std::int64_t rows(const char* table) {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
    return db.execAndGet(std::string("SELECT COUNT(*) FROM ") + table).getInt64();
  }
};

TEST_F(SessionDatabaseTest, AConnectionEnforcesForeignKeysAndWaitsForABusyDatabase) {
  auto db = sessions::connect(db_path);
  EXPECT_EQ(db->execAndGet("PRAGMA foreign_keys").getInt(), 1);
  EXPECT_THROW(db->exec("INSERT INTO children (id, parent_id) VALUES (1, 99)"), SQLite::Exception);
  EXPECT_EQ(rows("children"), 0);

  // The busy time-out lets a second writer wait instead of failing at once.
  auto other = sessions::connect(db_path);
  EXPECT_EQ(other->execAndGet("PRAGMA busy_timeout").getInt64(), sessions::BUSY_TIMEOUT.count());
}

TEST_F(SessionDatabaseTest, ATransactionCommitsWorkThatReturnedAndRollsBackWorkThatThrew) {
  const std::int64_t id = sessions::write_transaction(db_path, [](SQLite::Database& db) {
    db.exec("INSERT INTO parents (id) VALUES (7)");
    return db.getLastInsertRowid();
  });
  EXPECT_EQ(id, 7);
  EXPECT_EQ(rows("parents"), 1);

  EXPECT_THROW(sessions::write_transaction(db_path,
                                           [](SQLite::Database& db) {
                                             // The insert succeeds before the throw, so the count
                                             // can stay at 1 (row 7 from above) only if row 8 was
                                             // rolled back.
                                             db.exec("INSERT INTO parents (id) VALUES (8)");
                                             throw std::runtime_error("the work failed after its first write");
                                           }),
               std::runtime_error);
  EXPECT_EQ(rows("parents"), 1);

  const auto seen = sessions::read_transaction(
      db_path, [](SQLite::Database& db) { return db.execAndGet("SELECT id FROM parents").getInt64(); });
  EXPECT_EQ(seen, 7);
}

}  // namespace
