// The read-only dictionary reader: order, aliases, blank targets, URIs, bad files.
#include "translation/registry/dictionary_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "corvane/errors.hpp"
#include "translation/registry/registry_fixture.hpp"

namespace {

using translation::Dictionary;
using translation::registry::_dictionary;
using translation::registry::read_only_sqlite_uri;

TEST(DictionaryReader, ReadsEntriesInIdOrderThenAliasesAnAliasLikeASourceWinningInItsPlace) {
  // An alias names its entry by one-based id. In the third case alias 2 belongs to "Ось", so "Вал"
  // keeps its first place but takes the target "Axis" instead of "Shaft". In the second case entry
  // 2 has a blank target, so its alias "Оси" goes with it and "Валы" of entry 1 stays.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::pair<int, std::string>> aliases;
    Dictionary expected;
  };
  const Case cases[] = {
      {"entries in id order", {{"Вал", "Shaft"}, {"Ось", "Axis"}}, {}, {{"Вал", "Shaft"}, {"Ось", "Axis"}}},
      {"blank targets and their aliases left out",
       {{"Вал", "Shaft"}, {"Ось", "  "}},
       {{2, "Оси"}, {1, "Валы"}},
       {{"Вал", "Shaft"}, {"Валы", "Shaft"}}},
      {"an alias spelled like a source takes its place",
       {{"Вал", "Shaft"}, {"Ось", "Axis"}, {"Болт", "Bolt"}},
       {{2, "Вал"}},
       {{"Вал", "Axis"}, {"Ось", "Axis"}, {"Болт", "Bolt"}}},
      {"empty tables", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_helpers::TempDir folder;
    const auto path = folder / "dictionary.sqlite3";
    registry_test::save_dictionary(path, c.entries, c.aliases);
    EXPECT_EQ(_dictionary(path), c.expected);
  }
}

TEST(DictionaryReader, OpensPathsWithUriCharactersReadOnly) {
  test_helpers::TempDir folder;
  // An unescaped # or ? would end the path part of the URI, and a bare % would start an escape. So
  // "100% #1?" becomes "100%25 %231%3f", the space staying as it is, and the one bare ? left
  // starts the query.
  const auto path = folder / "словарь 100% #1?.sqlite3";
  registry_test::save_dictionary(path, {{"Вал", "Shaft"}});
  const std::string uri = read_only_sqlite_uri(path);
  EXPECT_THAT(uri, testing::StartsWith("file:/"));
  EXPECT_THAT(uri, testing::EndsWith("%25 %231%3f.sqlite3?mode=ro"));
  EXPECT_EQ(_dictionary(path), (Dictionary{{"Вал", "Shaft"}}));
}

TEST(DictionaryReader, RefusesAFileThatIsNoDictionaryWithTheCause) {
  test_helpers::TempDir folder;
  const auto not_database = folder / "not.sqlite3";
  std::ofstream(not_database) << "это не база данных, а просто текст достаточной длины для заголовка SQLite";
  const auto no_tables = folder / "empty.sqlite3";
  {
    // This one is a valid database without the dictionary's tables. The inner scope closes the
    // connection before the file is read.
    SQLite::Database db(no_tables.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE t (x)");
  }
  for (const auto& path : {not_database, no_tables, folder / "missing.sqlite3"}) {
    SCOPED_TRACE(path.string());
    try {
      _dictionary(path);
      // Reached when the read returns normally, which would otherwise pass unnoticed.
      ADD_FAILURE() << "read";
    } catch (const corvane::RuntimeError& error) {
      // Only the prefix is fixed, because the cause after the colon differs from file to file.
      EXPECT_THAT(error.what(), testing::StartsWith("Не удалось прочитать словарь " + path.string() + ": "));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "missing.sqlite3"));  // read-only: nothing created
}

}  // namespace
