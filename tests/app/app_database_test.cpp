// The application database: new files, restarts, upgrades of earlier files,
// corrupt files, projects, settings and logs.
#include "app/database/app_database.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/paths.hpp"
#include "corvane/errors.hpp"
#include "helpers/sqlite_test_support.hpp"

namespace {

using app::AppDatabase;
using app::Json;
using sqlite_test::count;
using sqlite_test::text;

// GoogleTest builds a new fixture object for each test, so no test sees another's database file. A
// database declared in a test body is destroyed before the fixture's members, so its connection
// closes while the folder member still exists.
class AppDatabaseTest : public ::testing::Test {
 protected:
  sqlite_test::TempFolder folder;
  // Gives the same path on every call within a test. Tests rely on this to close a database and
  // open the same file again.
  std::string db_path() const { return (folder / "verlinde.sqlite3").string(); }
};

TEST_F(AppDatabaseTest, NewFileHoldsEveryTableIndexAndSeededList) {
  AppDatabase db(db_path());
  auto& c = db.connection();
  for (const char* table : {"dictionary_entries", "dictionary_aliases", "dictionary_drafts", "technical_abbreviations",
                            "technical_acronyms", "technical_acronym_candidates", "app_metadata", "projects", "app_log",
                            "detailed_log", "analyzed_files", "text_occurrences", "analysis_sessions",
                            "analysis_session_documents", "translation_sessions", "translation_session_documents"}) {
    SCOPED_TRACE(table);
    EXPECT_TRUE(c.tableExists(table));
  }
  // The index names are pinned as well as the tables, because a missing index would leave query
  // results unchanged and go unnoticed elsewhere.
  for (const char* index : {"idx_detailed_log_project", "idx_occurrences_project", "idx_occurrences_dictionary",
                            "idx_analysis_sessions_project_state", "idx_analysis_documents_session_state",
                            "idx_translation_sessions_project_state", "idx_translation_documents_session_state"}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(count(c, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='") + index + "'"),
              1);
  }
  // Exact sizes of the seeded lists. Adding or removing a default value means changing these
  // numbers too.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM technical_abbreviations"), 138);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM technical_acronyms"), 15);
  for (const char* key : {"technical_abbreviations_seeded", "technical_acronyms_seeded", "punctuation_sensitive_keys",
                          "line_break_sensitive_keys"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(text(c, std::string("SELECT value FROM app_metadata WHERE key='") + key + "'"), "1");
  }
  // A new file stores no row for the global style tables, yet global_style_settings() still
  // returns an empty list for both types. The defaults therefore do not depend on stored metadata.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM app_metadata WHERE key LIKE 'global_%'"), 0);
  EXPECT_EQ(db.global_style_settings(), (Json{{"drawing_style_mappings", "[]"}, {"spec_style_mappings", "[]"}}));
  EXPECT_EQ(count(c, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(count(c, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(db.path(), std::filesystem::weakly_canonical(db_path()).string());
}

// Starting must be idempotent: a second start on a current file may add, reseed or rewrite
// nothing. The first database lives in its own block so that it is closed before the second one
// opens the file.
TEST_F(AppDatabaseTest, SecondStartChangesNothing) {
  std::string before;
  {
    AppDatabase db(db_path());
    auto project = db.ensure_project(folder.path());
    db.add_dictionary("Корпус", "Housing");
    db.add_log(project["id"].get<std::int64_t>(), "Информация", "Проект", "Открыт");
    // Removing a default value shows that seeding is governed by the metadata flag and not by
    // looking for absent values. Otherwise the next start would bring it back.
    db.delete_technical_abbreviations({"шт."});
    before = sqlite_test::dump(db.connection());
  }
  AppDatabase again(db_path());
  EXPECT_EQ(sqlite_test::dump(again.connection()), before);
  EXPECT_EQ(count(again.connection(), "SELECT COUNT(*) FROM technical_abbreviations WHERE value='шт.'"), 0)
      << "a deleted default abbreviation is never seeded again";
}

// The special name must reach SQLite unchanged. Resolved like an ordinary path, it would become a
// file of that name in some folder.
TEST_F(AppDatabaseTest, InMemoryDatabaseHasTheSchemaAndItsLiteralPath) {
  AppDatabase db(":memory:");
  EXPECT_EQ(db.path(), ":memory:");
  EXPECT_TRUE(db.connection().tableExists("analysis_sessions"));
}

// An earlier file: no acronym table, fewer columns, keys of an older rule.
void build_earlier_file(const std::string& path) {
  // The handle is local, so the file is complete and closed when the function returns, and the
  // tests can reopen it or read its bytes. The rows are chosen for the upgrade: a seeded flag
  // without the later key flags, mixed abbreviations and acronyms, two comments that differ only
  // in their ending, and one analysed file with one occurrence.
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(R"SQL(
    CREATE TABLE dictionary_entries (id INTEGER PRIMARY KEY AUTOINCREMENT, source_ru TEXT NOT NULL,
      target_en TEXT NOT NULL DEFAULT '', comment TEXT NOT NULL DEFAULT '', normalized_key TEXT NOT NULL UNIQUE,
      created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
    CREATE TABLE dictionary_aliases (id INTEGER PRIMARY KEY AUTOINCREMENT,
      entry_id INTEGER NOT NULL REFERENCES dictionary_entries(id) ON DELETE CASCADE,
      source_variant TEXT NOT NULL, normalized_key TEXT NOT NULL UNIQUE);
    CREATE TABLE dictionary_drafts (entry_id INTEGER PRIMARY KEY REFERENCES dictionary_entries(id) ON DELETE CASCADE,
      source_ru TEXT NOT NULL, target_en TEXT NOT NULL DEFAULT '', comment TEXT NOT NULL DEFAULT '',
      validation_error TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
    CREATE TABLE technical_abbreviations (value TEXT PRIMARY KEY COLLATE NOCASE NOT NULL);
    CREATE TABLE app_metadata (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);
    CREATE TABLE projects (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE,
      suffix TEXT NOT NULL DEFAULT '_eng', output_mode TEXT NOT NULL DEFAULT 'alongside',
      output_path TEXT NOT NULL DEFAULT '', preserve_structure INTEGER NOT NULL DEFAULT 1,
      drawing_copy INTEGER NOT NULL DEFAULT 0, drawing_stamp INTEGER NOT NULL DEFAULT 0,
      drawing_layout INTEGER NOT NULL DEFAULT 0, drawing_text INTEGER NOT NULL DEFAULT 0,
      spec_copy INTEGER NOT NULL DEFAULT 0, spec_stamp INTEGER NOT NULL DEFAULT 0,
      spec_layout INTEGER NOT NULL DEFAULT 0, spec_text INTEGER NOT NULL DEFAULT 0,
      last_opened TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
    CREATE TABLE analyzed_files (id INTEGER PRIMARY KEY AUTOINCREMENT,
      project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE, file_path TEXT NOT NULL,
      document_type TEXT NOT NULL, coverage_complete INTEGER NOT NULL DEFAULT 0,
      unsupported_categories TEXT NOT NULL DEFAULT '', errors TEXT NOT NULL DEFAULT '',
      analyzed_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, UNIQUE (project_id, file_path));
    CREATE TABLE text_occurrences (id INTEGER PRIMARY KEY AUTOINCREMENT,
      project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE, file_path TEXT NOT NULL,
      document_type TEXT NOT NULL, locator TEXT NOT NULL, sheet INTEGER NOT NULL DEFAULT 0, kind TEXT NOT NULL,
      source_text TEXT NOT NULL, normalized_key TEXT NOT NULL, writable INTEGER NOT NULL DEFAULT 0,
      linked_to_model INTEGER NOT NULL DEFAULT 0);
    INSERT INTO technical_abbreviations(value) VALUES ('ГОСТ'), ('ТУ'), ('отв.'), ('мм');
    INSERT INTO app_metadata VALUES ('technical_abbreviations_seeded', '1');
    INSERT INTO projects(path) VALUES ('/earlier/one'), ('/earlier/two');
    INSERT INTO dictionary_entries(source_ru, comment, normalized_key) VALUES ('Кронштейн', 'Найдено при анализе', 'кронштейн'),
      ('Скоба', 'Найдено при анализе вручную', 'скоба');
    INSERT INTO analyzed_files(project_id, file_path, document_type) VALUES (1, '/earlier/one/a.cdw', 'drawing');
    INSERT INTO text_occurrences(project_id, file_path, document_type, locator, kind, source_text, normalized_key)
      VALUES (1, '/earlier/one/a.cdw', 'drawing', 'doc:x/sheet:1', 'drawing_text', 'Сталь', 'сталь');
  )SQL");
}

// Opening the file is the whole upgrade; the test calls no separate migration step. What follows
// checks the added columns with their defaults, the emptied analysis snapshot and the split of one
// list into two.
TEST_F(AppDatabaseTest, EarlierFileGetsColumnsAndSplitsAcronymsOff) {
  build_earlier_file(db_path());
  AppDatabase db(db_path());
  auto& c = db.connection();
  // The earlier projects table has no such column, so both existing projects must receive the
  // value 1 when it is added.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM projects WHERE skip_drawing_designations = 1"), 2);
  for (const char* table : {"translation_sessions", "translation_session_documents", "analysis_sessions"}) {
    SCOPED_TRACE(table);
    EXPECT_TRUE(c.tableExists(table));
  }
  EXPECT_EQ(text(c, "SELECT drawing_style_mappings FROM projects WHERE id = 1"), "[]");
  EXPECT_EQ(text(c, "SELECT full_form FROM technical_abbreviations WHERE value = 'отв.'"), "");
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM analyzed_files WHERE source_size = 0"), 0)
      << "pass 9 empties every snapshot";
  EXPECT_FALSE(db.has_analysis(1));
  // The mark depends on the whole comment. 'Найдено при анализе' alone gives 1, while the same
  // words followed by 'вручную' give 0, so a prefix match would wrongly mark the second entry.
  EXPECT_EQ(count(c, "SELECT created_by_analysis FROM dictionary_entries WHERE source_ru = 'Кронштейн'"), 1);
  EXPECT_EQ(count(c, "SELECT created_by_analysis FROM dictionary_entries WHERE source_ru = 'Скоба'"), 0);
  const std::pair<const char*, const char*> added[] = {
      {"technical_abbreviations", "full_form"},
      {"dictionary_entries", "source_file"},
      {"projects", "analysis_report_path"},
      {"projects", "spec_style_locked"},
      {"analyzed_files", "source_sha256"},
      {"analyzed_files", "source_mtime_ns"},
      {"text_occurrences", "formatting_warnings_json"},
      {"text_occurrences", "format_fingerprint"},
  };
  for (const auto& [table, column] : added) {
    SCOPED_TRACE(column);
    // The query counts 1 only if the column exists and is declared NOT NULL, so one number covers
    // both. The inner quotes are needed because NOTNULL is a keyword in SQLite.
    EXPECT_EQ(count(c, std::string("SELECT COUNT(*) FROM pragma_table_info('") + table + "') WHERE name = '" + column +
                           "' AND \"notnull\" = 1"),
              1);
  }
  auto abbreviations = db.technical_abbreviations();
  auto acronyms = db.technical_acronyms();
  using ::testing::Contains;
  using ::testing::Not;
  // Of the four stored values, the all-capital ГОСТ and ТУ move to the acronym list and leave the
  // old one; отв. and мм stay. Checking both lists catches a value that was copied but not
  // removed.
  EXPECT_THAT(acronyms, Contains("ГОСТ"));
  EXPECT_THAT(acronyms, Contains("ТУ"));
  EXPECT_THAT(abbreviations, Not(Contains("ГОСТ")));
  EXPECT_THAT(abbreviations, Not(Contains("ТУ")));
  EXPECT_THAT(abbreviations, Contains("отв."));
  EXPECT_THAT(abbreviations, Contains("мм")) << "lower-case letters are no acronym";
  EXPECT_THAT(abbreviations, Not(Contains("шт."))) << "the seeded key was there: no second seeding";
}

// Entries 11, 12 and 13 differ only in case and spacing, so all three come to the key 'сталь 45',
// which the UNIQUE column can hold once. The upgrade must pick one survivor, move what hangs on
// the others to it and leave a trace of each merge.
TEST_F(AppDatabaseTest, KeysThatCollideAfterTheNewRuleAreMergedAndLogged) {
  build_earlier_file(db_path());
  {
    SQLite::Database c(db_path(), SQLite::OPEN_READWRITE);
    // The placeholder keys only have to differ from each other, so that the UNIQUE columns accept
    // rows whose real keys would clash. The alias and the draft hang on entry 11, which will lose,
    // to show that they are carried over before a cascading delete could take them.
    c.exec(R"SQL(
      INSERT INTO dictionary_entries(id, source_ru, target_en, comment, normalized_key, created_at) VALUES
        (11, 'Сталь  45', '', 'первая', 'old:1', '2020-01-01 00:00:00'),
        (12, 'СТАЛЬ 45', 'Steel 45', '', 'old:2', '2021-01-01 00:00:00'),
        (13, 'сталь 45', 'Steel grade 45', 'третья', 'old:3', '2022-01-01 00:00:00'),
        (14, 'Болт', 'Bolt', '', 'old:4', '2020-01-01 00:00:00'),
        (15, 'Гайка', 'Nut', '', 'old:5', '2020-01-01 00:00:00');
      INSERT INTO dictionary_aliases(entry_id, source_variant, normalized_key) VALUES
        (11, 'Сталь сорт 45', 'alias:1'), (14, 'Болтик', 'alias:2'), (15, 'БОЛТИК', 'alias:3');
      INSERT INTO dictionary_drafts(entry_id, source_ru, target_en) VALUES (11, 'Сталь 45', 'Steel');
    )SQL");
  }
  AppDatabase db(db_path());
  auto& c = db.connection();
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM dictionary_entries WHERE normalized_key = 'сталь 45'"), 1);
  // Entry 11 is the oldest but has no translation, and 13 has one but is newer than 12. Having a
  // target comes first, then age, so 12 wins.
  EXPECT_EQ(count(c, "SELECT id FROM dictionary_entries WHERE normalized_key = 'сталь 45'"), 12)
      << "the older entry with a target stays";
  auto comment = text(c, "SELECT comment FROM dictionary_entries WHERE id = 12");
  // Each merged entry is recorded in the survivor's comment with its original spelling, here with
  // both spaces. Entry 11 had no target, so nothing is expected after the arrow, while 13 keeps
  // its differing translation 'Steel grade 45' readable.
  EXPECT_THAT(comment, ::testing::HasSubstr("Объединено при обновлении ключей: Сталь  45 → "));
  EXPECT_THAT(comment, ::testing::HasSubstr("Объединено при обновлении ключей: сталь 45 → Steel grade 45"));
  EXPECT_EQ(count(c, "SELECT entry_id FROM dictionary_aliases WHERE source_variant = 'Сталь сорт 45'"), 12);
  EXPECT_EQ(count(c, "SELECT entry_id FROM dictionary_drafts"), 12) << "the draft moved to the entry that stays";
  // 'Болтик' and 'БОЛТИК' come to the same key but belong to different entries, 14 and 15. One
  // alias remains, and the entry that loses its variant gets the note in its own comment.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM dictionary_aliases WHERE normalized_key = 'болтик'"), 1);
  EXPECT_THAT(text(c, "SELECT comment FROM dictionary_entries WHERE id = 15"),
              ::testing::HasSubstr("Объединено при обновлении ключей: БОЛТИК → Nut"));
  // One warning per merge: entry 11 into 12, entry 13 into 12, and the clashing alias of entry 15.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM app_log WHERE level = 'Предупреждение' AND category = 'Словарь'"), 3);
  EXPECT_TRUE(db.dictionary_by_normalized("сталь   45").has_value()) << "found by its current key";
}

TEST_F(AppDatabaseTest, LegacyStyleMigrationReadsTheProjectsReports) {
  build_earlier_file(db_path());
  // Reports are looked up beside the database file, in a folder named after the project id.
  auto reports = folder / "analysis_reports" / "1";
  // Only pairs that lead to the project's old drawing target, set to 5 below, should become
  // mappings. Sheet by sheet: 3 to 5 counts, "4" to 5 counts although the number is a string, 5 to
  // 5 changes nothing and is dropped, and 6 to 7 has another target. The last element is not an
  // object and must be skipped without losing the rest.
  sqlite_test::write_bytes(reports / "analysis_20240101_000000_000000.json", R"({"files": [
      {"document_type": "drawing", "pipeline_metadata": {"sheets": [
        {"source_layout_style_number": 3, "target_layout_style_number": 5},
        {"source_layout_style_number": "4", "target_layout_style_number": 5},
        {"source_layout_style_number": 5, "target_layout_style_number": 5},
        {"source_layout_style_number": 6, "target_layout_style_number": 7}]}},
      {"document_type": "specification", "pipeline_metadata": {"source_style_id": 1, "target_style_id": 9}},
      "not a map"]})");
  // An unreadable report beside a good one must neither stop the start nor discard what the good
  // one gives.
  sqlite_test::write_bytes(reports / "analysis_broken.json", "{ not json");
  {
    SQLite::Database c(db_path(), SQLite::OPEN_READWRITE);
    // Both projects get the old single target 5, but project 2 already has a mapping table, which
    // the migration must leave alone. Its old last_opened date makes project 1 the latest, and so
    // the source of the global table.
    c.exec(
        "ALTER TABLE projects ADD COLUMN drawing_style_id INTEGER NOT NULL DEFAULT 2;"
        "ALTER TABLE projects ADD COLUMN drawing_style_mappings TEXT NOT NULL DEFAULT '[]';"
        "UPDATE projects SET drawing_style_id = 5;"
        "UPDATE projects SET drawing_style_mappings = '[{\"name\":\"Мой\",\"source_style_id\":8,"
        "\"target_style_id\":9}]', last_opened = '2000-01-01 00:00:00' WHERE id = 2;");
  }
  AppDatabase db(db_path());
  auto& c = db.connection();
  // The text is compared exactly, so compact JSON, alphabetical keys, whole-number ids and the
  // order 3 then 4 are all part of the expectation. The names are built from the source style
  // number.
  EXPECT_EQ(text(c, "SELECT drawing_style_mappings FROM projects WHERE id = 1"),
            R"([{"name":"Стиль 3","source_style_id":3,"target_style_id":5},)"
            R"({"name":"Стиль 4","source_style_id":4,"target_style_id":5}])");
  EXPECT_EQ(text(c, "SELECT value FROM app_metadata WHERE key = 'style_mappings_migrated:1:drawing'"), "1");
  EXPECT_EQ(text(c, "SELECT value FROM app_metadata WHERE key = 'style_mappings_migrated:1:specification'"), "<none>")
      << "no report shows the specification's target 2";
  EXPECT_EQ(text(c, "SELECT value FROM app_metadata WHERE key = 'style_mappings_migrated:2:drawing'"), "1")
      << "a filled table counts as migrated";
  EXPECT_THAT(text(c, "SELECT drawing_style_mappings FROM projects WHERE id = 2"), ::testing::HasSubstr("Мой"));
  EXPECT_EQ(db.global_style_settings()["drawing_style_mappings"],
            text(c, "SELECT drawing_style_mappings FROM projects WHERE id = 1"))
      << "the project opened last gives the global table";
}

// Timestamps with a resolution of one second can easily be equal, so the choice of the global
// table needs a fixed second criterion. In a new file project a gets id 1 and project b id 2, so
// the table named B must win.
TEST_F(AppDatabaseTest, GlobalTableTieOnLastOpenedGoesToTheHigherId) {
  {
    AppDatabase db(db_path());
    db.ensure_project(folder / "a");
    db.ensure_project(folder / "b");
    auto& c = db.connection();
    // Any stored global tables are removed first, so that the next start has to choose them from
    // the projects again.
    c.exec("DELETE FROM app_metadata WHERE key LIKE 'global_%'");
    c.exec("UPDATE projects SET last_opened = '2024-01-01 00:00:00'");
    c.exec(
        "UPDATE projects SET drawing_style_mappings = '[{\"name\":\"A\",\"source_style_id\":1,"
        "\"target_style_id\":2}]' WHERE id = 1");
    c.exec(
        "UPDATE projects SET drawing_style_mappings = '[{\"name\":\"B\",\"source_style_id\":3,"
        "\"target_style_id\":4}]' WHERE id = 2");
    // Text that is not JSON in the chosen project must give an empty list and not make the opening
    // fail.
    c.exec("UPDATE projects SET spec_style_mappings = 'not json' WHERE id = 2");
  }
  AppDatabase db(db_path());
  EXPECT_THAT(db.global_style_settings()["drawing_style_mappings"].get<std::string>(), ::testing::HasSubstr("\"B\""));
  EXPECT_EQ(db.global_style_settings()["spec_style_mappings"], "[]");
}

TEST_F(AppDatabaseTest, CorruptFilesFailWithTheirRussianErrorAndKeepTheirBytes) {
  std::string valid;
  {
    AppDatabase db(db_path());
    db.add_dictionary("Корпус", "Housing");
  }
  // Read only after the block above has closed the database, so that the bytes on disk are
  // complete.
  valid = sqlite_test::read_bytes(db_path());
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string random;
  // A fixed formula instead of a random generator, so every run tests the same bytes. The values
  // begin 13, 151, 38, which cannot be taken for the SQLite header text.
  for (int i = 0; i < 8192; ++i) random += static_cast<char>((i * 7919 + 13) % 251);
  // Three depths of damage: no valid header at all, a valid header with about half the content
  // missing, and the 100-byte SQLite header with nothing behind it. The extra 100 bytes in the
  // second case make the cut fall inside a page.
  const Case cases[] = {
      {"random bytes", random},
      {"truncated database", valid.substr(0, valid.size() / 2 + 100)},
      {"header only", valid.substr(0, 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop variable is a reference into the array, so the pointer difference is the case's
    // index: corrupt_0, corrupt_1 and corrupt_2. Iterating by value would break this.
    auto path = folder / (std::string("corrupt_") + std::to_string(&c - cases) + ".sqlite3");
    sqlite_test::write_bytes(path, c.bytes);
    // Caught by hand because the message matters too: it must name the path before the cause. An
    // exception of another type leaves the loop and fails the test.
    try {
      AppDatabase db(path.string());
      ADD_FAILURE() << "opened a corrupt file";
    } catch (const corvane::FileError& error) {
      EXPECT_THAT(error.what(),
                  ::testing::StartsWith("Не удалось открыть базу данных приложения " + path.string() + ": "));
    }
    // A refused file must stay byte for byte as it was, with no rollback journal beside it, so
    // that its owner can still try to recover it.
    EXPECT_EQ(sqlite_test::read_bytes(path), c.bytes);
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-journal"));
  }
}

TEST_F(AppDatabaseTest, ShortFileThatIsNotADatabaseIsRefusedNotReplacedByANewOne) {
  // SQLite itself reads a one-byte file as an empty database and would write a new one over it.
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The zero byte is built with a length, because a plain literal would end at it and give an
  // empty string. The last case is the first 8 bytes of the 16-byte header text, so a matching
  // beginning is not enough.
  const Case cases[] = {
      {"one byte", "x"},
      {"one zero byte", std::string(1, '\0')},
      {"the first half of the SQLite header", "SQLite f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = folder / (std::string("short_") + std::to_string(&c - cases) + ".sqlite3");
    sqlite_test::write_bytes(path, c.bytes);
    try {
      AppDatabase db(path.string());
      ADD_FAILURE() << "opened a file that is not a database";
    } catch (const corvane::FileError& error) {
      EXPECT_THAT(error.what(),
                  ::testing::StartsWith("Не удалось открыть базу данных приложения " + path.string() + ": "));
    }
    EXPECT_EQ(sqlite_test::read_bytes(path), c.bytes);
  }
  auto empty = folder / "empty.sqlite3";
  // A file of zero bytes is the exception: it holds nothing that could be lost, so it is accepted
  // and gets the full schema.
  sqlite_test::write_bytes(empty, "");
  AppDatabase db(empty.string());
  EXPECT_TRUE(db.connection().tableExists("dictionary_entries"));
}

TEST_F(AppDatabaseTest, FolderThatCannotBeCreatedFailsTheOpening) {
  // A regular file stands where a folder is needed. Creating 'sub' below it fails whatever rights
  // the user has, which missing permissions would not ensure.
  auto blocker = folder / "plain_file";
  sqlite_test::write_bytes(blocker, "x");
  auto path = blocker / "sub" / "verlinde.sqlite3";
  try {
    AppDatabase db(path.string());
    ADD_FAILURE() << "opened below a file";
  } catch (const corvane::FileError& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith("Не удалось открыть базу данных приложения " + path.string()));
  }
  EXPECT_EQ(sqlite_test::read_bytes(blocker), "x");
}

// The upgrade is all or nothing. If any pass fails, the tables and columns added before it must be
// undone as well, or the next start would meet a half-changed file.
TEST_F(AppDatabaseTest, FailedUpgradeLeavesTheEarlierFileAsItWas) {
  build_earlier_file(db_path());
  {
    // A trigger that refuses the once-only passes' metadata makes the upgrade fail late.
    SQLite::Database c(db_path(), SQLite::OPEN_READWRITE);
    // The trigger refuses a single key and lets other metadata through, so earlier steps have
    // already done their work when the abort comes. That makes the rollback worth checking.
    c.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON app_metadata WHEN NEW.key = 'line_break_sensitive_keys' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  // Taken after the trigger was added and its connection closed, so the trigger belongs to the
  // expected bytes.
  auto before = sqlite_test::read_bytes(db_path());
  EXPECT_THROW(AppDatabase db(db_path()), corvane::FileError);
  EXPECT_EQ(sqlite_test::read_bytes(db_path()), before);
}

// One folder must mean one project however it is written: directly, through 'sub/..' or relative
// to the working directory. Without resolving the path first, the UNIQUE path column would accept
// each spelling as a separate project.
TEST_F(AppDatabaseTest, EnsureProjectReturnsOneRowPerResolvedFolder) {
  AppDatabase db(db_path());
  std::filesystem::create_directories(folder / "p" / "sub");
  auto first = db.ensure_project(folder / "p");
  auto again = db.ensure_project(folder / "p" / "sub" / "..");
  EXPECT_EQ(first["id"], again["id"]);
  EXPECT_EQ(first["path"], (folder / "p").string());
  EXPECT_EQ(first["suffix"], "_eng");
  EXPECT_EQ(first["skip_drawing_designations"], 1);
  auto current = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is changed only around this one call
  // and restored before the assertions.
  std::filesystem::current_path(folder.path());
  auto relative = db.ensure_project("p");
  std::filesystem::current_path(current);
  EXPECT_EQ(relative["id"], first["id"]);
  EXPECT_EQ(db.project_by_id(first["id"].get<std::int64_t>()).value()["path"], first["path"]);
  EXPECT_FALSE(db.project_by_id(999).has_value());
}

TEST_F(AppDatabaseTest, SavedSettingsStoreProjectValuesAndGlobalTables) {
  AppDatabase db(db_path());
  auto id = db.ensure_project(folder.path())["id"].get<std::int64_t>();
  Json settings = app::DEFAULT_SETTINGS();
  settings["suffix"] = "_en";
  settings["drawing_text"] = 1;
  // Deliberately untidy input: spaces inside the array and around the name, and an id given as a
  // string. It must be stored in one normal form, with the name trimmed, the id as the number 1
  // and no extra spaces.
  settings["drawing_style_mappings"] = R"([ {"name": " Стиль 1 ", "source_style_id": "1", "target_style_id": 2} ])";
  // An empty string is accepted as an empty table and read back as '[]'.
  settings["spec_style_mappings"] = "";
  db.save_project_settings(id, settings);
  auto row = db.project_by_id(id).value();
  EXPECT_EQ(row["suffix"], "_en");
  EXPECT_EQ(row["drawing_text"], 1);
  // The style tables are read back through the global settings, although they were saved along
  // with one project's values.
  EXPECT_EQ(db.global_style_settings(),
            (Json{{"drawing_style_mappings", R"([{"name":"Стиль 1","source_style_id":1,"target_style_id":2}])"},
                  {"spec_style_mappings", "[]"}}));
  // Saving also sets the project's migration flag, even for the specification table that was left
  // empty. It is the same key that the start-up migration writes.
  EXPECT_EQ(text(db.connection(), "SELECT value FROM app_metadata WHERE key = 'style_mappings_migrated:" +
                                      std::to_string(id) + ":specification'"),
            "1");

  Json missing = settings;
  // Every expected setting has to be present; a missing one is an error and is not filled in from
  // the defaults.
  missing.erase("output_mode");
  EXPECT_THROW(db.save_project_settings(id, missing), corvane::ArgumentError);
  Json refused = settings;
  // The id 0 is refused, so a mapping needs a real source style.
  refused["drawing_style_mappings"] = "[{\"name\":\"x\",\"source_style_id\":0,\"target_style_id\":2}]";
  EXPECT_THROW(db.save_project_settings(id, refused), corvane::ArgumentError);
  EXPECT_EQ(db.project_by_id(id).value()["suffix"], "_en");
}

TEST_F(AppDatabaseTest, SectionEnabledReadsTheTogglesOfOneType) {
  Json settings = app::DEFAULT_SETTINGS();
  EXPECT_FALSE(app::section_enabled(settings, "drawing"));
  settings["drawing_stamp"] = 1;
  EXPECT_TRUE(app::section_enabled(settings, "drawing"));
  EXPECT_FALSE(app::section_enabled(settings, "specification"));
  // A JSON true counts like the stored number 1, and a toggle that is absent, as in the empty
  // object below, counts as off.
  EXPECT_TRUE(app::section_enabled(Json{{"spec_text", true}}, "specification"));
  EXPECT_FALSE(app::section_enabled(Json::object(), "specification"));
  try {
    app::section_enabled(settings, "model");
    ADD_FAILURE();
  } catch (const corvane::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "Неизвестный тип раздела: model.");
  }
}

// Four entries are enough to separate the filters: two projects, one entry without a project,
// three levels and three categories.
TEST_F(AppDatabaseTest, LogsFilterByProjectAndModeNewestFirst) {
  AppDatabase db(db_path());
  auto one = db.ensure_project(folder / "one")["id"].get<std::int64_t>();
  auto two = db.ensure_project(folder / "two")["id"].get<std::int64_t>();
  db.add_log(one, "Информация", "Чертёж", "a", "a.cdw");
  db.add_log(one, "Предупреждение", "Спецификация", "b");
  db.add_log(two, "Ошибка", "Чертёж", "c");
  db.add_log(std::nullopt, "Информация", "Проект", "d");
  auto messages = [](const Json& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row["message"].get<std::string>());
    return out;
  };
  using V = std::vector<std::string>;
  // The four rows are normally written within the same second, so time alone could not give this
  // order; it has to follow the order of insertion. Entry d has no project and appears only when
  // no project is asked for.
  EXPECT_EQ(messages(db.logs(std::nullopt)), (V{"d", "c", "b", "a"}));
  EXPECT_EQ(messages(db.logs(one)), (V{"b", "a"}));
  // 'problems' selects by level, taking warnings and errors, while 'drawings' and 'specs' select
  // by category. Given together with a project id, both conditions apply.
  EXPECT_EQ(messages(db.logs(std::nullopt, "problems")), (V{"c", "b"}));
  EXPECT_EQ(messages(db.logs(std::nullopt, "drawings")), (V{"c", "a"}));
  EXPECT_EQ(messages(db.logs(one, "specs")), (V{"b"}));
  EXPECT_EQ(db.logs(one)[1]["file_name"], "a.cdw");
  // Nineteen characters fit a date and time down to the second, such as 2024-01-01 00:00:00.
  EXPECT_EQ(db.logs(one)[0]["timestamp"].get<std::string>().size(), 19u);
  // Entry b is a warning of this project, so an empty result shows that add_log() does not write
  // to the detailed log.
  EXPECT_TRUE(db.detailed_logs(one, "problems").empty());
  // Clearing one project keeps the entries of other projects and those without one; clearing with
  // no project empties the whole log.
  db.clear_logs(one);
  EXPECT_EQ(messages(db.logs(std::nullopt)), (V{"d", "c"}));
  db.clear_logs(std::nullopt);
  EXPECT_TRUE(db.logs(std::nullopt).empty());
}

TEST_F(AppDatabaseTest, ApplicationLogIsCappedAtAThousandRows) {
  AppDatabase db(":memory:");
  // Messages 0 to 1004 go in, five more than the cap. The newest must survive, so 5 to 1004 remain
  // and 1004 comes first.
  for (int i = 0; i < 1005; ++i) db.add_log(std::nullopt, "Ошибка", "Проект", std::to_string(i));
  auto rows = db.logs(std::nullopt, "problems");
  // ASSERT ends the test here on a wrong size, so the next line does not index into an empty
  // result.
  ASSERT_EQ(rows.size(), 1000u);
  EXPECT_EQ(rows[0]["message"], "1004");
}

TEST_F(AppDatabaseTest, SeedDemoFillsOnlyAnEmptyDictionary) {
  AppDatabase db(":memory:");
  db.seed_demo();
  EXPECT_EQ(db.dictionary_count(), (std::pair<std::int64_t, std::int64_t>{6, 5}));
  AppDatabase other(":memory:");
  other.add_dictionary("Болт", "Bolt");
  // One entry of the user's own is enough to keep the demo data out, so the count stays at 1.
  other.seed_demo();
  EXPECT_EQ(other.dictionary_count().first, 1);
}

// The two arguments serve different purposes: the first gives the resource folder, the second the
// place for data and the database. The '..' is resolved although these folders need not exist on
// the machine.
TEST(AppPathsTest, FoldersDeriveFromTheResourceAndApplicationFolders) {
  auto paths = app::paths_for("/opt/verlinde/res/../res", "/opt/verlinde/bin");
  EXPECT_EQ(paths.app_dir, "/opt/verlinde/res");
  EXPECT_EQ(paths.app_data_dir, "/opt/verlinde/bin/data");
  EXPECT_EQ(paths.default_db_path, "/opt/verlinde/bin/verlinde.sqlite3");
  EXPECT_EQ(app::APP_NAME, "Verlinde");
  EXPECT_EQ(app::APP_VERSION, "0.1.0");
  EXPECT_FALSE(app::application_directory().empty());
}

// The first call to fix_paths() wins and later ones are ignored. The result holds for the whole
// process, so tests that run after this one in the same process see these folders too.
TEST(AppPathsTest, FoldersAreFixedOnceForTheRun) {
  sqlite_test::TempFolder folder;
  app::fix_paths(app::paths_for(folder.path(), folder.path()));
  app::fix_paths(app::paths_for("/elsewhere", "/elsewhere"));
  EXPECT_EQ(app::APP_DIR(), folder.path());
  EXPECT_EQ(app::APPLICATION_DIR(), folder.path());
  EXPECT_EQ(app::APP_DATA_DIR(), folder.path() / "data");
  // Without an argument the database opens at the fixed default path. It is declared after the
  // folder and is therefore closed before the folder object is destroyed.
  AppDatabase db;
  EXPECT_EQ(db.path(), (folder.path() / "verlinde.sqlite3").string());
}

}  // namespace
