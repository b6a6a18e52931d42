// The dictionary and term store: keys, templates, drafts, aliases, term lists
// and the search.
#include <sqlite3.h>

#include <string>

using namespace std::string_literals;

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/database/app_database.hpp"
#include "corvane/errors.hpp"
#include "helpers/sqlite_test_support.hpp"

namespace {

using app::AppDatabase;
using app::Json;
using ::testing::ElementsAre;

// Passes when SQLite refuses the call with a constraint error. The check compares the general
// constraint code, so it does not tell a duplicate key from a reference to a missing row. An
// exception of another type is not caught here and fails the running test.
template <typename Call>
void expect_integrity_error(Call&& call) {
  try {
    call();
    ADD_FAILURE() << "no integrity error";
  } catch (const SQLite::Exception& error) {
    EXPECT_EQ(error.getErrorCode(), SQLITE_CONSTRAINT) << error.what();
  }
}

// Checks the whole message, because these texts are shown in Russian and name the template field
// at fault. A call that returns normally is a failure too, and the expected message is printed to
// tell the calls of one test apart.
template <typename Call>
void expect_value_error(Call&& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no value error, expected: " << message;
  } catch (const corvane::ArgumentError& error) {
    EXPECT_EQ(std::string(error.what()), message);
  }
}

// Keeps the order of the rows, so comparing the result checks the sort order as well as which
// entries were found.
std::vector<std::string> sources(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row["source_ru"].get<std::string>());
  return out;
}

// GoogleTest builds a new fixture for every test, so each one starts from its own in-memory
// database and entries cannot leak between tests.
class DictionaryStoreTest : public ::testing::Test {
 protected:
  AppDatabase db{":memory:"};

  // Writes an occurrence straight into the table, without a document scan. The key is stored as
  // given, so callers must pass text that is already normalized, such as "вал {d}" for the entry
  // "Вал {d}". With a capital letter the occurrence would not match the entry's key.
  void occurrence(const std::string& key, const std::string& kind, const std::string& locator) {
    auto project = db.ensure_project("/projects/demo")["id"].get<std::int64_t>();
    SQLite::Statement insert(db.connection(),
                             "INSERT INTO text_occurrences(project_id, file_path, document_type, locator, kind, "
                             "source_text, normalized_key) VALUES (?, '/projects/demo/a.cdw', 'drawing', ?, ?, ?, ?)");
    // Bind positions start at 1 and follow the question marks; the file path and document type are
    // literals in the SQL. The last two marks take the same text, as source and as normalized key.
    insert.bind(1, project);
    insert.bind(2, locator);
    insert.bind(3, kind);
    insert.bind(4, key);
    insert.bind(5, key);
    insert.exec();
  }
};

// Two sources collide when their normalized keys are equal. Letter case and runs of spaces or tabs
// do not distinguish them, while punctuation and line breaks do.
TEST_F(DictionaryStoreTest, KeysTellSourcesApartByPunctuationAndLinesOnly) {
  db.add_dictionary("  Болт  М12 ", "Bolt M12");
  EXPECT_EQ(db.dictionary_rows()[0]["source_ru"], "Болт  М12") << "the source is trimmed, not collapsed";
  EXPECT_EQ(db.dictionary_rows()[0]["normalized_key"], "болт м12");
  struct Case {
    const char* source;
    bool accepted;
  };
  // The first entry has the key "болт м12". A tab counts as a space, so the second case gives that
  // key again and is refused; the full stop and the line break each give a new one.
  const Case cases[] = {
      {"БОЛТ М12", false},
      {"болт\tм12", false},
      {"Болт М12.", true},
      {"Болт\nМ12", true},
  };
  // Accepted sources stay in the database, so a later case is compared with them as well as with
  // the first entry.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    if (c.accepted)
      EXPECT_GT(db.add_dictionary(c.source, "x"), 0);
    else
      expect_integrity_error([&] { db.add_dictionary(c.source, "x"); });
  }
  // Ё and Е fold to one letter in the key: "Ёлка" and "елка" collide, and the lookup of "ЕЛКА"
  // below finds the entry while its stored spelling keeps the Ё.
  db.add_dictionary("Ёлка", "Fir");
  expect_integrity_error([&] { db.add_dictionary("елка", "Fir"); });
  expect_value_error([&] { db.add_dictionary(" \n ", "x"); }, "Русский текст не может быть пустым");
  EXPECT_EQ(db.dictionary_by_normalized("ЕЛКА").value()["source_ru"], "Ёлка");
  EXPECT_FALSE(db.dictionary_by_normalized("сосна").has_value());
}

TEST_F(DictionaryStoreTest, TemplateFieldsMustCarryOverUnlessOnlyInTheDesignationCell) {
  // The first call loses {n} on the way to English, the second invents it. Both are refused before
  // anything is stored, which the empty row list then confirms.
  expect_value_error([&] { db.add_dictionary("Болт М{n}", "Bolt"); },
                     "Английский шаблон не переносит поля русского шаблона: {n}");
  expect_value_error([&] { db.add_dictionary("Болт", "Bolt M{n}"); },
                     "Английский шаблон содержит поля, которых нет в русском: {n}");
  EXPECT_TRUE(db.dictionary_rows().empty());

  // This key occurs in cell 2 of a drawing stamp and nowhere else, so its English text may drop
  // {n}: the designation is replaced by a plain name.
  occurrence("аб-{n}.01 сб", "stamp_cell", "doc:1/sheet:1/stamp:2");
  EXPECT_GT(db.add_dictionary("АБ-{n}.01 СБ", "Assembly drawing"), 0) << "designation-only key";
  // One occurrence outside the designation cell is enough to bring the rule back. The key stands
  // in stamp cell 2 and also in a table cell, where losing {d} would lose a value.
  occurrence("вал {d}", "stamp_cell", "doc:1/sheet:1/stamp:2");
  occurrence("вал {d}", "table_cell", "doc:1/sheet:1/table:1/cell:2");
  expect_value_error([&] { db.add_dictionary("Вал {d}", "Shaft"); },
                     "Английский шаблон не переносит поля русского шаблона: {d}");
  // A specification stamp does not earn the exemption, so {d} must still carry over.
  occurrence("ось {d}", "specification_stamp", "doc:1/specification_stamp:21");
  expect_value_error([&] { db.add_dictionary("Ось {d}", "Axle"); },
                     "Английский шаблон не переносит поля русского шаблона: {d}");
  // This target breaks both rules, dropping {n} and inventing {x}. The message names the invented
  // field, so that is the fault reported when both are present.
  expect_value_error([&] { db.add_dictionary("АБ-{n}.02", "Part {x}"); },
                     "Английский шаблон содержит поля, которых нет в русском: {x}");
}

// A blank target means "not translated yet", so it may lack the fields of its Russian template. It
// is stored as given, without trimming.
TEST_F(DictionaryStoreTest, BlankTargetsSkipTheTemplateCheckAndCountBySpaces) {
  db.add_dictionary("Болт М{n}", "   ");
  db.add_dictionary("Гайка М{n}", "\t");
  db.add_dictionary("Шайба", "Washer");
  EXPECT_EQ(db.dictionary_rows()[0]["target_en"], "   ");
  // The pair is the total and the translated count. Three spaces count as untranslated, but a tab
  // counts as a translation because the count disregards spaces alone: of three entries two are
  // translated and one is unresolved.
  EXPECT_EQ(db.dictionary_count(), (std::pair<std::int64_t, std::int64_t>{3, 2}));
  EXPECT_EQ(db.unresolved_dictionary_count(), 1);
}

TEST_F(DictionaryStoreTest, RefusedUpdateKeepsTheEntryAndItsDraftUntilAValidOne) {
  auto bolt = db.add_dictionary("Болт", "Bolt", " крепёж ", " a.cdw ");
  db.add_dictionary("Гайка", "Nut");
  // The new source takes the key of the other entry, so the whole update is refused and target,
  // comment and source file keep their values. The reads below also show that comment and source
  // file were trimmed when added.
  expect_integrity_error([&] { db.update_dictionary(bolt, "Гайка", "Nut", ""); });
  auto row = db.dictionary_by_normalized("болт").value();
  EXPECT_EQ(row["target_en"], "Bolt");
  EXPECT_EQ(row["comment"], "крепёж");
  EXPECT_EQ(row["source_file"], "a.cdw");
  // A draft holds the refused texts next to the entry, together with the reason. It may repeat a
  // key that another entry owns, which the entry itself may not.
  db.save_dictionary_draft(bolt, "Гайка", "Nut", "", "UNIQUE constraint failed");
  // With the flag set, a draft's texts replace the stored ones in the row, and an entry without a
  // draft has an empty error. The plain call further down still returns the stored "Болт".
  auto with_drafts = db.dictionary_rows("", true);
  EXPECT_EQ(with_drafts[0]["source_ru"], "Гайка");
  EXPECT_EQ(with_drafts[0]["draft_error"], "UNIQUE constraint failed");
  EXPECT_EQ(with_drafts[1]["draft_error"], "");
  EXPECT_EQ(db.dictionary_rows()[0]["source_ru"], "Болт");
  // A draft must belong to an existing entry; for an unknown id the database's own constraint
  // refuses it.
  expect_integrity_error([&] { db.save_dictionary_draft(999, "x", "", "", ""); });

  // A valid update also deletes the entry's draft, so the page stops showing the refused text.
  // Passing no source file keeps the stored one, whereas the comment is replaced.
  db.update_dictionary(bolt, " Болт ", "Bolt", "новый", std::nullopt);
  EXPECT_EQ(sqlite_test::count(db.connection(), "SELECT COUNT(*) FROM dictionary_drafts"), 0);
  row = db.dictionary_by_normalized("болт").value();
  EXPECT_EQ(row["comment"], "новый");
  EXPECT_EQ(row["source_file"], "a.cdw") << "an absent source file is kept";
  EXPECT_EQ(row["created_by_analysis"], 0);
  db.update_dictionary(12345, "Новый", "", "");  // no such entry: nothing happens
  EXPECT_EQ(db.dictionary_count().first, 2);
}

TEST_F(DictionaryStoreTest, AliasesAreFurtherVariantsOfOneEntry) {
  auto bolt = db.add_dictionary("Болт", "Bolt");
  auto nut = db.add_dictionary("Гайка", "");
  // A refused alias is reported by false, not by an exception. That covers the entry's own key in
  // another case, blank text, an unknown entry and, below, a key the entry already has as an
  // alias.
  EXPECT_FALSE(db.add_alias(bolt, " БОЛТ ")) << "the entry's own text";
  EXPECT_FALSE(db.add_alias(bolt, "  "));
  EXPECT_FALSE(db.add_alias(999, "Болтик"));
  EXPECT_TRUE(db.add_alias(bolt, " Болтик "));
  EXPECT_FALSE(db.add_alias(bolt, "болтик")) << "the same key twice";
  EXPECT_TRUE(db.add_alias(nut, "Гайка"s + "\n" + "шестигранная"));
  EXPECT_TRUE(db.add_alias(nut, "Болт М")) << "an alias key is not compared with other entries";
  auto rows = db.aliases();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["source_variant"], "Болтик");
  EXPECT_EQ(rows[0]["source_ru"], "Болт");
  using Pair = std::pair<std::string, std::string>;
  // The list pairs every variant with its entry's target. "Гайка" has no translation, so neither
  // it nor its two aliases appear, and "Болтик" takes "Bolt" from its entry.
  EXPECT_EQ(db.translation_dictionary(), (std::vector<Pair>{{"Болт", "Bolt"}, {"Болтик", "Bolt"}}));
  // Deleting an entry takes its aliases with it: of three aliases, the two of "Гайка" remain.
  db.delete_dictionary({bolt});
  EXPECT_EQ(db.aliases().size(), 2u);
}

TEST_F(DictionaryStoreTest, TermValuesFoldOnlyLatinCase) {
  auto& c = db.connection();
  // Empties both term tables so that the exact lists below do not depend on what a new database
  // already holds.
  c.exec("DELETE FROM technical_abbreviations; DELETE FROM technical_acronyms");
  // Surrounding spaces and asterisks are removed from the value, and the full form is trimmed.
  db.add_technical_abbreviation(" *отв.* ", "  отверстие ");
  EXPECT_EQ(db.technical_abbreviation_rows(), (Json{{{"value", "отв."}, {"full_form", "отверстие"}}}));
  // Uniqueness folds Latin case but not Cyrillic. "ОТВ." is therefore a second value beside
  // "отв.", while "RA" collides with "Ra".
  db.add_technical_abbreviation("ОТВ.");
  db.add_technical_abbreviation("Ra");
  expect_integrity_error([&] { db.add_technical_abbreviation("RA"); });
  expect_value_error([&] { db.add_technical_abbreviation(" * "); }, "Сокращение не может быть пустым");
  EXPECT_THAT(db.technical_abbreviations("ra"), ElementsAre("Ra")) << "LIKE folds Latin letters";
  EXPECT_THAT(db.technical_abbreviations("отв"), ElementsAre("отв.")) << "but not Cyrillic ones";
  EXPECT_EQ(db.technical_abbreviation_rows("верст").size(), 1u) << "the full form is searched too";
  EXPECT_EQ(db.technical_abbreviations("_").size(), 3u) << "\"_\" is a wildcard";
  // The old value is matched with the same folding, so "ra" renames "Ra". The deletion below works
  // alike: "RZ" removes "Rz", and "отв." leaves "ОТВ." in place.
  db.update_technical_abbreviation("ra", "*Rz*", "шероховатость");
  EXPECT_THAT(db.technical_abbreviations("R"), ElementsAre("Rz"));
  db.delete_technical_abbreviations({"RZ", "отв."});
  EXPECT_THAT(db.technical_abbreviations(), ElementsAre("ОТВ."));

  db.add_technical_acronym("ГОСТ");
  expect_integrity_error([&] { db.add_technical_acronym("ГОСТ"); });
  expect_value_error([&] { db.add_technical_acronym("**"); }, "Аббревиатура не может быть пустой");
  db.update_technical_acronym("ГОСТ", " ОСТ ");
  EXPECT_THAT(db.technical_acronyms(), ElementsAre("ОСТ"));
  db.delete_technical_acronyms({"ОСТ"});
  EXPECT_TRUE(db.technical_acronyms().empty());
}

TEST_F(DictionaryStoreTest, AcronymCandidatesAreAcceptedRejectedOrAddedByHand) {
  auto& c = db.connection();
  c.exec(
      "INSERT INTO technical_acronym_candidates(value, example_text) VALUES ('АБВ', 'см. АБВ'), ('ЭВМ', 'x'), "
      "('ЩИТ', 'y')");
  // Accepted values are cleaned like typed ones, so " *АБВ* " finds the candidate "АБВ", and the
  // empty string adds nothing.
  db.accept_technical_acronym_candidates({" *АБВ* ", ""});
  db.reject_technical_acronym_candidates({"ЭВМ"});
  EXPECT_THAT(db.technical_acronyms("АБВ"), ElementsAre("АБВ"));
  EXPECT_THAT(db.rejected_technical_acronyms(), ElementsAre("ЭВМ"));
  // The candidate rows hold what is still undecided: one value was accepted and one rejected,
  // which leaves "ЩИТ".
  auto pending = db.technical_acronym_candidate_rows();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["value"], "ЩИТ");
  db.add_technical_acronym("ЭВМ");
  EXPECT_TRUE(db.rejected_technical_acronyms().empty()) << "added by hand: the candidate goes, whatever its status";
  // Naming a value twice must not fail on the second pass, when the acronym already exists.
  db.accept_technical_acronym_candidates({"ЩИТ", "ЩИТ"});
  EXPECT_TRUE(db.technical_acronym_candidate_rows().empty());
}

TEST_F(DictionaryStoreTest, SearchMatchesKeysOfEveryTextAndTemplates) {
  db.add_dictionary("Болт М{d}", "Bolt M{d}");
  db.add_dictionary("Гайка", "Nut", "крепёж");
  db.add_dictionary("Шайба @12~плоская", "Flat washer");
  db.add_dictionary("Ось", "Axle", "", "Чертёж вала.cdw");
  struct Case {
    const char* search;
    std::vector<std::string> found;
  };
  // A search is normalized like a key and looked up in source, target, comment and source file.
  // The template's {d} accepts the 12 in "Болт М12" but not "12.5.1". "Шайба плоская" finds its
  // entry although "@12~" stands between the words.
  const Case cases[] = {
      {"", {"Болт М{d}", "Гайка", "Шайба @12~плоская", "Ось"}},
      {"Болт М12", {"Болт М{d}"}},
      {"  КРЕПЁЖ ", {"Гайка"}},
      {"nut", {"Гайка"}},
      {"Шайба плоская", {"Шайба @12~плоская"}},
      {"вала", {"Ось"}},
      {"Болт М12.5.1", {}},
  };
  // The flag chooses whether drafts are shown. There are none here, so both ways of reading must
  // find the same rows in the same order.
  for (const bool page : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.search) + (page ? " (page)" : ""));
      EXPECT_EQ(sources(db.dictionary_rows(c.search, page)), c.found);
    }
  }
}

// The page's rows and the counts are kept between keystrokes; every change,
// through this connection or another one, is seen at the next read.
TEST(DictionaryPageCacheTest, EveryChangeIsSeenAtTheNextRead) {
  // Two connections can share a file, but not a plain ":memory:" database. The folder is declared
  // first so that it is destroyed last, after both databases are closed.
  sqlite_test::TempFolder folder;
  const auto path = (folder / "verlinde.sqlite3").string();
  AppDatabase db(path);
  AppDatabase other(path);
  const auto shaft = db.add_dictionary("Вал", "");
  // This read and the count after it fill whatever is kept, so each later check would show a stale
  // answer.
  EXPECT_EQ(sources(db.dictionary_rows("вал", true)), std::vector<std::string>{"Вал"});
  EXPECT_EQ(db.dictionary_count(), (std::pair<std::int64_t, std::int64_t>{1, 0}));

  db.add_dictionary("Вал ступенчатый", "Stepped shaft");
  EXPECT_EQ(sources(db.dictionary_rows("вал", true)), (std::vector<std::string>{"Вал", "Вал ступенчатый"}));
  EXPECT_EQ(db.dictionary_count(), (std::pair<std::int64_t, std::int64_t>{2, 1}));

  db.update_dictionary(shaft, "Вал", "Shaft", "");
  // Both entries match now: "Shaft" was just written, and "Stepped shaft" contains the word.
  EXPECT_EQ(db.dictionary_rows("shaft", true).size(), 2u);
  EXPECT_EQ(db.dictionary_count(), (std::pair<std::int64_t, std::int64_t>{2, 2}));

  // A refused edit's draft shows on the page; the counts read the stored target.
  db.save_dictionary_draft(shaft, "Вал", "Shaft {d}", "", "Поле {d} не перенесено");
  // The search reads the draft's target, so the refused text can be found on the page, while the
  // counts stay at two of two.
  EXPECT_EQ(db.dictionary_rows("shaft {d}", true).size(), 1u);
  EXPECT_EQ(db.dictionary_count(), (std::pair<std::int64_t, std::int64_t>{2, 2}));

  // Another connection's commit: the window's database and a worker's.
  other.add_dictionary("Гайка", "Nut");
  EXPECT_EQ(sources(db.dictionary_rows("гайка", true)), std::vector<std::string>{"Гайка"});
  EXPECT_EQ(db.dictionary_count(), (std::pair<std::int64_t, std::int64_t>{3, 3}));
  // Plain SQL bypasses the store's methods, so a change must be noticed from the database itself
  // and not from calls to those methods.
  other.connection().exec("UPDATE dictionary_entries SET target_en = '' WHERE source_ru = 'Гайка'");
  EXPECT_EQ(db.dictionary_count(), (std::pair<std::int64_t, std::int64_t>{3, 2}));
  other.connection().exec("DELETE FROM dictionary_entries WHERE source_ru = 'Гайка'");
  EXPECT_TRUE(db.dictionary_rows("гайка", true).empty());
  EXPECT_EQ(db.dictionary_count(), (std::pair<std::int64_t, std::int64_t>{2, 2}));
}

TEST(DictionaryPageCacheTest, AViewShowsTheSearchsRowsAndSharesThemUntilAChange) {
  sqlite_test::TempFolder folder;
  AppDatabase db((folder / "verlinde.sqlite3").string());
  db.add_dictionary("Вал", "Shaft");
  const auto bolt = db.add_dictionary("Болт М{d}", "Bolt M{d}");
  db.add_dictionary("Вал ступенчатый", "");
  db.save_dictionary_draft(bolt, "Болт М{d} длинный", "Bolt M{d} long", "", "Поле {d}");
  // A view holds positions into a shared set of rows. Following them in order gives the texts as
  // the page would list them.
  const auto texts_of = [](const app::DictionaryView& view) {
    std::vector<std::string> out;
    for (const auto position : view.shown) out.push_back((*view.rows)[position].source.toStdString());
    return out;
  };
  // The view finds what the page's rows as JSON find, in the same order, drafts included.
  for (const std::string search : {"", "вал", "shaft", "Болт М12 длинный", "длинный", "нет такого"}) {
    SCOPED_TRACE(search);
    EXPECT_EQ(texts_of(db.dictionary_view(search)), sources(db.dictionary_rows(search, true)));
  }
  // The rows contain all entries, not just the matches: position 1 is the bolt, which "вал" does
  // not find. Its texts come from the draft.
  const auto first = db.dictionary_view("вал");
  const auto& draft = (*first.rows)[1];
  EXPECT_EQ(draft.id, bolt);
  EXPECT_EQ(draft.target.toStdString(), "Bolt M{d} long");
  EXPECT_EQ(draft.draft_error.toStdString(), "Поле {d}");
  EXPECT_EQ(db.dictionary_view("болт").rows, first.rows) << "one state of the database, one set of rows";
  db.add_dictionary("Гайка", "Nut");
  const auto changed = db.dictionary_view("гайка");
  // The first view still holds the old rows, so the new set cannot have the same address and
  // comparing the pointers is meaningful.
  EXPECT_NE(changed.rows, first.rows);
  EXPECT_EQ(texts_of(changed), std::vector<std::string>{"Гайка"});
  EXPECT_EQ(first.rows->size(), 3u) << "rows a view holds stay as they were read";
}

TEST(OccurrenceLocationTest, PlaceTextsNameSheetKindCellViewAndField) {
  // Sheet 0 stands for no sheet and leaves the "лист" part out of the text.
  struct Case {
    const char* kind;
    std::int64_t sheet;
    const char* locator;
    const char* text;
  };
  // A number counts if it fills its whole part: "stamp:2x" gives no cell, and "view:x/view:4"
  // moves on to 4. A cell after a numbered table wins over an earlier one, so
  // "cell:2/table:3/cell:8" gives 8, but "table:" without a number leaves 2. Part names must match
  // whole, which keeps "xstamp:7" out. An unknown kind or field is shown with its underscores as
  // spaces.
  const Case cases[] = {
      {"dimension", 1, "doc:1/sheet:1/view:3/dimension:linear:5/field:text_under",
       "лист 1, размерная надпись, вид 3, текст под размером"},
      {"stamp_cell", 2, "doc:1/sheet:2/stamp:110", "лист 2, штамп, ячейка 110"},
      {"specification_stamp", 0, "doc:1/specification_stamp:2x", "штамп спецификации"},
      {"table_cell", 1, "doc:1/sheet:1/view:0/table:4/cell:12/x", "лист 1, таблица, ячейка 12, вид 0"},
      {"table_cell", 0, "doc:1/cell:7", "таблица, ячейка 7"},
      {"leader_text", 1, "doc:1/sheet:1/view:2/leader:1/field:custom_part", "лист 1, выноска, вид 2, custom part"},
      {"technical_demand", 1, "doc:1/sheet:1/technical-demand", "лист 1, технические требования"},
      {"specification_row", 0, "doc:1/row:3", "строка спецификации"},
      {"spec_rough", 1, "doc:1", "лист 1, spec rough"},
      {"", 0, "doc:1", "текстовый объект"},
      {"drawing_text", 1, "doc:1/sheet:1/view:x/view:4", "лист 1, текст на поле чертежа, вид 4"},
      {"table_cell", 0, "doc:1/table:4/cell:1x/cell:9/table:5/cell:3", "таблица, ячейка 9"},
      {"table_cell", 0, "doc:1/cell:2/table:/cell:5", "таблица, ячейка 2"},
      {"table_cell", 0, "doc:1/cell:2/tablex:3/cell:8", "таблица, ячейка 2"},
      {"table_cell", 0, "doc:1/cell:2/table:3/cell:8", "таблица, ячейка 8"},
      {"stamp", 0, "doc:1/stamp:12/specification_stamp:3", "штамп, ячейка 12"},
      {"specification_stamp", 0, "doc:1/specification_stamp:4/stamp:1", "штамп спецификации, ячейка 4"},
      {"stamp", 0, "doc:1/stamp:2x/stamp:5", "штамп, ячейка 5"},
      {"stamp", 0, "doc:1/xstamp:7/stamp:", "штамп"},
      {"leader_text", 0, "doc:1/view:1/leader:1/field:", "выноска, вид 1, "},
      {"annotation_text", 0, "doc:1/field:text_on_shelf/field:prefix", "аннотация, текст над полкой"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locator);
    EXPECT_EQ(app::dictionary_occurrence_location(c.kind, c.sheet, c.locator), c.text);
    // A locator with Cyrillic is read another way: the parts must read the same.
    std::string cyrillic = c.locator;
    // Replaces the three bytes of "doc" and leaves the rest of the locator alone, so the expected
    // text stays the same.
    cyrillic.replace(0, 3, "док");
    EXPECT_EQ(app::dictionary_occurrence_location(c.kind, c.sheet, cyrillic), c.text) << cyrillic;
  }
}

// Paths are compared by whole components after ".." and a trailing slash are resolved. "/pp/a.cdw"
// is therefore not below "/p" although the strings share a prefix. An empty project also gives the
// bare file name.
TEST(ProjectRelativePathTest, FilesBelowTheProjectAreRelativeOthersByName) {
  EXPECT_EQ(app::project_relative_file_path("/p/sub/a.cdw", "/p"), "sub/a.cdw");
  EXPECT_EQ(app::project_relative_file_path("/p/sub/../b.cdw", "/p/"), "b.cdw");
  EXPECT_EQ(app::project_relative_file_path("/other/a.cdw", "/p"), "a.cdw");
  EXPECT_EQ(app::project_relative_file_path("/pp/a.cdw", "/p"), "a.cdw");
  EXPECT_EQ(app::project_relative_file_path("/p/a.cdw", ""), "a.cdw");
}

}  // namespace
