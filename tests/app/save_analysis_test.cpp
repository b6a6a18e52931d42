// Saving an analysis: phrases and split points, candidates, places, the
// detailed log, session completion, clean-up and rollback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "analysis/sessions/analysis_session_store.hpp"
#include "app/database/app_database.hpp"
#include "corvane/errors.hpp"
#include "helpers/sqlite_test_support.hpp"
#include "translation/sessions/translation_sessions.hpp"

namespace {

using analysis::AnalysisResult;
using analysis::FileAnalysis;
using analysis::TextOccurrence;
using app::AppDatabase;
using sqlite_test::count;
using sqlite_test::text;
namespace fs = std::filesystem;

// Builds analysis results by hand, saves them through the application database and checks the rows
// with plain SQL, so no document is read and no KOMPAS is needed. A test starts a FileAnalysis
// with file(), fills it with add() and passes one or more of them to save_analysis, which returns
// the number of new dictionary entries. The tests then compare occurrences, entries, candidates,
// logs and session states, or a dump of the whole database where nothing may change. Members are
// initialised in the order they are declared: the database needs the folder, and the project's id
// needs both the database and the project path.
class SaveAnalysisTest : public ::testing::Test {
 protected:
  sqlite_test::TempFolder folder;
  AppDatabase db{(folder / "verlinde.sqlite3").string()};
  fs::path project_path = folder / "project";
  std::int64_t project = db.ensure_project(project_path)["id"].get<std::int64_t>();

  // A result with full coverage and no occurrences yet. The path is absolute, under the project,
  // and the document type comes from its extension, so the file need not exist on disk.
  FileAnalysis file(const std::string& relative) const {
    FileAnalysis result;
    result.file_path = (project_path / relative).string();
    result.document_type = analysis::document_type_for_path(result.file_path);
    result.coverage_complete = true;
    return result;
  }

  // Appends one occurrence that takes its path and type from the file, so these always agree with
  // the result it belongs to. The sheet number is given apart from the locator; a caller with a
  // locator on sheet 2 passes 2 as well.
  static void add(FileAnalysis& file, const std::string& kind, const std::string& locator,
                  std::vector<std::string> phrases, std::int64_t sheet = 1) {
    TextOccurrence occurrence;
    occurrence.file_path = file.file_path;
    occurrence.document_type = file.document_type;
    occurrence.locator = locator;
    occurrence.sheet = sheet;
    occurrence.kind = kind;
    // The phrases are joined by line breaks: "Втулка" and "Крышка" give "Втулка\nКрышка". This
    // must come before the move below, which empties the list.
    for (const auto& phrase : phrases) occurrence.text += (occurrence.text.empty() ? "" : "\n") + phrase;
    occurrence.phrases = std::move(phrases);
    file.occurrences.push_back(std::move(occurrence));
  }

  std::string entry_column(const std::string& source, const std::string& column) {
    SQLite::Statement query(db.connection(), "SELECT " + column + " FROM dictionary_entries WHERE source_ru = ?");
    query.bind(1, source);
    return query.executeStep() ? query.getColumn(0).getString() : "<none>";
  }

  // Writes a minimal report file and returns its path. The path is the same at each call, so a
  // test may call it again to compare.
  fs::path report() const {
    auto path = folder / "analysis_reports" / "analysis_1.json";
    sqlite_test::write_bytes(path, "{}");
    return path;
  }
};

// The first point gives two rows, one per sentence. "Размеры см. АБВ 12." stays whole because АБВ
// is a pending candidate, while ЩИТ is rejected and so "Размеры см. ЩИТ." is cut after "см.". That
// makes 2 + 1 + 2 = 5 rows and as many new entries.
TEST_F(SaveAnalysisTest, TechnicalRequirementPointsAreSplitOrKeptWithTheirCandidates) {
  db.connection().exec(
      "INSERT INTO technical_acronym_candidates(value, example_text, status) VALUES ('АБВ', 'старый', 'pending'), "
      "('ЩИТ', 'отклонён', 'rejected')");
  auto drawing = file("a.cdw");
  add(drawing, "technical_demand", "doc:1/sheet:1/technical-demand",
      {"Покрыть грунтом. Окрасить эмалью.", "Размеры см. АБВ 12.", "Размеры см. ЩИТ."});
  drawing.occurrences[0].formatting = {{{"font_name", "GOST type A"}, {"height", 3.5}, {"текст", "да"}}};
  drawing.occurrences[0].formatting_warnings = {{{"code", "mixed_text_formatting"}, {"severity", "low"}}};
  EXPECT_EQ(db.save_analysis(project, AnalysisResult{{drawing}}), 5);
  auto& c = db.connection();
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM text_occurrences"), 5);
  EXPECT_EQ(count(c, "SELECT COUNT(DISTINCT source_text) FROM text_occurrences"), 1) << "the whole text each time";
  for (const char* key : {"покрыть грунтом.", "окрасить эмалью.", "размеры см. абв 12.", "размеры см.", "щит."}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(count(c, std::string("SELECT COUNT(*) FROM text_occurrences WHERE normalized_key = '") + key + "'"), 1);
  }
  // A pending candidate gets its example and file from the new analysis; the rejected one keeps
  // its old example.
  EXPECT_EQ(text(c, "SELECT example_text FROM technical_acronym_candidates WHERE value = 'АБВ'"),
            "Размеры см. АБВ 12.");
  EXPECT_EQ(text(c, "SELECT file_path FROM technical_acronym_candidates WHERE value = 'АБВ'"), drawing.file_path);
  EXPECT_EQ(text(c, "SELECT example_text FROM technical_acronym_candidates WHERE value = 'ЩИТ'"), "отклонён");
  EXPECT_EQ(text(c, "SELECT formatting_json FROM text_occurrences LIMIT 1"),
            R"([{"font_name": "GOST type A", "height": 3.5, "текст": "да"}])");
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM analyzed_files WHERE coverage_complete = 1"), 1);
  // The warning is stored with each of the five rows of the occurrence, but listed once.
  auto warnings = db.formatting_warning_rows(project);
  ASSERT_EQ(warnings.size(), 1u) << "distinct rows of the five phrase rows";
  EXPECT_EQ(warnings[0]["formatting_warnings_json"], R"([{"code": "mixed_text_formatting", "severity": "low"}])");
}

// The stored formatting text keeps its ", " and ": " separators between
// values only: a separator or quote inside a text stays as it was.
TEST_F(SaveAnalysisTest, TheStoredFormattingTextSpacesSeparatorsOutsideTextsOnly) {
  auto drawing = file("a.cdw");
  add(drawing, "drawing_text", "doc:1/sheet:1/view:1/text:1", {"Вал"});
  // The first text ends in a backslash, which is written as two, followed by the closing quote. A
  // writer that took that quote for an escaped one would stay inside the text and stop spacing the
  // separators after it.
  drawing.occurrences[0].formatting = {{{"text", "a, b: \"c\\"},
                                        {"nested", {{"x", {1, 2.5}}, {"y", nlohmann::ordered_json::object()}}},
                                        {"z", nlohmann::ordered_json::array()}},
                                       {{"font_name", nullptr}, {"bold", true}}};
  db.save_analysis(project, AnalysisResult{{drawing}});
  EXPECT_EQ(
      text(db.connection(), "SELECT formatting_json FROM text_occurrences LIMIT 1"),
      R"([{"text": "a, b: \"c\\", "nested": {"x": [1, 2.5], "y": {}}, "z": []}, {"font_name": null, "bold": true}])");
}

// The stored form is the compact dump with a blank after every separator
// outside texts: the values that a hand-made writer could get wrong.
TEST_F(SaveAnalysisTest, TheStoredFormattingTextIsTheCompactDumpWithSpacedSeparators) {
  using Ordered = nlohmann::ordered_json;
  // The reference the stored text is compared with: it takes the library's compact dump and adds
  // the blanks in a second pass over its characters.
  const auto spaced_dump = [](const Ordered& value) {
    // No indent and no ASCII escapes, so Russian letters stay as they are. Bytes that are not
    // valid UTF-8 become the replacement character; with the default handler the dump would throw.
    const std::string compact = value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
    std::string out;
    bool in_string = false, escaped = false;
    for (const char c : compact) {
      out += c;
      if (in_string) {
        // An escape covers one character only. In \\" the first backslash sets the flag, the
        // second clears it, and the quote then ends the text.
        if (escaped)
          escaped = false;
        else if (c == '\\')
          escaped = true;
        else if (c == '"')
          in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == ',' || c == ':') {
        out += ' ';
      }
    }
    return out;
  };
  struct Case {
    const char* name;
    Ordered value;
  };
  // The control characters are written as two literals because "\x01b" would be read as one longer
  // hex escape. The ill-formed text holds a cut sequence, an overlong form, a surrogate and a code
  // point above the Unicode range, with valid text around them. Among the numbers, NaN has no JSON
  // form and is dumped as null.
  const std::vector<Case> cases = {
      {"escapes", Ordered{{"t", "кавычка \" обратная \\ таб\t строка\n возврат\r \b \f"}}},
      {"control characters", Ordered{{"t", std::string("a\x01"
                                                       "b\x1f\x7f")}}},
      {"separators inside a key", Ordered{{"a, b: c", {1, -2}}}},
      {"not well-formed text", Ordered{{"t", std::string("\xD0\x92\xD0 \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 ok")}}},
      {"numbers",
       Ordered::array({1.0, 3.5, 0.1, -0.0, 1e-7, 1e300, 123456789012.0, std::nan(""),
                       std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()})},
      {"nesting", Ordered{{"x", Ordered::array({Ordered::object(), Ordered::array(), nullptr, true, false})}}},
  };
  auto drawing = file("a.cdw");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case has its own locator, numbered from 1, by which its row is found again below.
    add(drawing, "drawing_text", "doc:1/sheet:1/view:1/text:" + std::to_string(i + 1), {"Вал " + std::to_string(i)});
    // The second record makes the list longer than one, so the separator between records is
    // checked too.
    drawing.occurrences.back().formatting = {cases[i].value, Ordered{{"font_name", "GOST type A"}}};
  }
  db.save_analysis(project, AnalysisResult{{drawing}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The outer brackets and the separator between the two records are put together here;
    // spaced_dump covers only what is inside a record.
    EXPECT_EQ(text(db.connection(),
                   "SELECT formatting_json FROM text_occurrences WHERE locator = "
                   "'doc:1/sheet:1/view:1/text:" +
                       std::to_string(i + 1) + "'"),
              "[" + spaced_dump(cases[i].value) + ", " + spaced_dump(Ordered{{"font_name", "GOST type A"}}) + "]");
  }
}

// Records that compare equal as values (or share a fingerprint) but are
// written differently each keep their own text, however many rows share them.
TEST_F(SaveAnalysisTest, EachRowKeepsTheTextOfItsOwnFormattingRecords) {
  using Ordered = nlohmann::ordered_json;
  struct Case {
    const char* name;
    Ordered first, second;
    const char *first_text, *second_text;
  };
  // The expected texts are written out by hand, since a comparison of the values would hide the
  // difference: 1 equals 1.0, and 0.0 equals -0.0. The last pair is really the same and must give
  // the same text twice.
  const std::vector<Case> cases = {
      {"an integer and a float", Ordered{{"n", 1}}, Ordered{{"n", 1.0}}, R"([{"n": 1}])", R"([{"n": 1.0}])"},
      {"zero and negative zero", Ordered{{"x", 0.0}}, Ordered{{"x", -0.0}}, R"([{"x": 0.0}])", R"([{"x": -0.0}])"},
      {"the order of keys", Ordered{{"a", 1}, {"b", 2}}, Ordered{{"b", 2}, {"a", 1}}, R"([{"a": 1, "b": 2}])",
       R"([{"b": 2, "a": 1}])"},
      {"a nested value", Ordered{{"s", {{"t", "Вал"}}}}, Ordered{{"s", {{"t", "вал"}}}}, R"([{"s": {"t": "Вал"}}])",
       R"([{"s": {"t": "вал"}}])"},
      {"the same record", Ordered{{"h", 3.5}}, Ordered{{"h", 3.5}}, R"([{"h": 3.5}])", R"([{"h": 3.5}])"},
  };
  auto drawing = file("a.cdw");
  for (std::size_t i = 0; i < cases.size(); ++i)
    for (int side = 0; side < 2; ++side) {
      // Each pair twice, so that a text written once is met again.
      for (int copy = 0; copy < 2; ++copy) {
        // Five pairs, two sides and two copies make 20 occurrences, each with its own locator.
        // Both sides share the phrase, so only the formatting tells them apart.
        add(drawing, "drawing_text",
            "doc:1/sheet:1/view:1/text:" + std::to_string(i) + "-" + std::to_string(side) + "-" + std::to_string(copy),
            {"Вал " + std::to_string(i)});
        drawing.occurrences.back().formatting = {side ? cases[i].second : cases[i].first};
        // With one fingerprint for all, a text looked up by the fingerprint alone would be given
        // to the wrong rows.
        drawing.occurrences.back().format_fingerprint = "one fingerprint for all";
      }
    }
  db.save_analysis(project, AnalysisResult{{drawing}});
  for (std::size_t i = 0; i < cases.size(); ++i)
    for (int side = 0; side < 2; ++side)
      for (int copy = 0; copy < 2; ++copy) {
        SCOPED_TRACE(std::string(cases[i].name) + (side ? ", second" : ", first"));
        EXPECT_EQ(text(db.connection(),
                       "SELECT formatting_json FROM text_occurrences WHERE locator = "
                       "'doc:1/sheet:1/view:1/text:" +
                           std::to_string(i) + "-" + std::to_string(side) + "-" + std::to_string(copy) + "'"),
                  side ? cases[i].second_text : cases[i].first_text);
      }
}

// Rows are written in batches: every row of every count, the last partial
// batch included, is stored once, in order, with its own values.
TEST_F(SaveAnalysisTest, EveryRowIsStoredInOrderWhateverTheirNumber) {
  // The counts lie just below, at and above 16 and 32, with 1, 64 and 70 besides. Each occurrence
  // has two phrases, so 17 occurrences make 34 rows.
  for (const int occurrences : {1, 15, 16, 17, 31, 32, 33, 64, 70}) {
    SCOPED_TRACE(occurrences);
    // A new database for each count: the phrases repeat between counts and would otherwise be
    // known already and make no entry.
    AppDatabase fresh((folder / ("rows" + std::to_string(occurrences) + ".sqlite3")).string());
    const auto id = fresh.ensure_project(project_path)["id"].get<std::int64_t>();
    auto drawing = file("a.cdw");
    for (int i = 0; i < occurrences; ++i) {
      add(drawing, "table_cell", "doc:1/sheet:1/table:1/cell:" + std::to_string(i),
          {"Деталь " + std::to_string(i), "Узел " + std::to_string(i)});
      // Few distinct records under one fingerprint: some texts are kept, some written for their row only.
      drawing.occurrences.back().formatting = {nlohmann::ordered_json{{"i", i % 7}}};
      drawing.occurrences.back().format_fingerprint = "f";
      // Occurrences 0, 3, 6 and so on carry a warning and the others none, so a value that slips
      // into a neighbouring row shows.
      if (i % 3 == 0) drawing.occurrences.back().formatting_warnings = {nlohmann::ordered_json{{"w", i}}};
    }
    // No phrase occurs twice within one count, so each row also makes an entry.
    EXPECT_EQ(fresh.save_analysis(id, AnalysisResult{{drawing}}), 2 * occurrences);
    // The three queries are stepped together, one row of each per phrase. Ordering by id gives the
    // order of insertion, which must be that of the occurrences and, within one, of its phrases.
    SQLite::Statement rows(fresh.connection(),
                           "SELECT locator, source_text, normalized_key, formatting_json, formatting_warnings_json "
                           "FROM text_occurrences ORDER BY id");
    SQLite::Statement log(fresh.connection(), "SELECT source_text, locator, location FROM detailed_log ORDER BY id");
    SQLite::Statement entries(fresh.connection(), "SELECT source_ru FROM dictionary_entries ORDER BY id");
    for (int i = 0; i < occurrences; ++i)
      for (const std::string phrase : {"Деталь ", "Узел "}) {
        const std::string source = phrase + std::to_string(i);
        const std::string locator = "doc:1/sheet:1/table:1/cell:" + std::to_string(i);
        // Asserted, not just expected: without a row there are no columns to read.
        ASSERT_TRUE(rows.executeStep());
        EXPECT_EQ(rows.getColumn(0).getString(), locator);
        EXPECT_EQ(rows.getColumn(2).getString(), app::normalize_source(source));
        // For i = 9 the formatting is [{"i": 2}], as 9 % 7 is 2, and the warnings are [{"w": 9}];
        // for i = 10 the warnings are an empty list.
        EXPECT_EQ(rows.getColumn(3).getString(), "[{\"i\": " + std::to_string(i % 7) + "}]");
        EXPECT_EQ(rows.getColumn(4).getString(), i % 3 ? "[]" : "[{\"w\": " + std::to_string(i) + "}]");
        ASSERT_TRUE(log.executeStep());
        EXPECT_EQ(log.getColumn(0).getString(), source);
        EXPECT_EQ(log.getColumn(1).getString(), locator);
        // The readable location is made from the locator: sheet:1/table:1/cell:9 reads as sheet 1,
        // table, cell 9, without the table's number.
        EXPECT_EQ(log.getColumn(2).getString(), "лист 1, таблица, ячейка " + std::to_string(i));
        ASSERT_TRUE(entries.executeStep());
        EXPECT_EQ(entries.getColumn(0).getString(), source);
      }
    // Nothing may be left over: a batch written twice would pass all the checks above and show
    // only here.
    EXPECT_FALSE(rows.executeStep());
    EXPECT_FALSE(log.executeStep());
    EXPECT_FALSE(entries.executeStep());
  }
}

// A save grows the connection's page cache for its own transaction only.
TEST_F(SaveAnalysisTest, TheConnectionKeepsItsPageCacheAfterASave) {
  // SQLite reads a negative size as KiB and a positive one as pages. The setting belongs to this
  // connection, so it has to be read back through the same one.
  db.connection().exec("PRAGMA cache_size = -3000");
  auto drawing = file("a.cdw");
  add(drawing, "table_cell", "doc:1/sheet:1/table:1/cell:1", {"Втулка"});
  db.save_analysis(project, AnalysisResult{{drawing}});
  EXPECT_EQ(count(db.connection(), "PRAGMA cache_size"), -3000) << "after a save";
  // The same file given twice makes the save fail after it has begun, which checks that the cache
  // size is also restored on the way out of an error.
  EXPECT_THROW(db.save_analysis(project, AnalysisResult{{drawing, drawing}}), SQLite::Exception);
  EXPECT_EQ(count(db.connection(), "PRAGMA cache_size"), -3000) << "after a failed save";
}

// "Болт М12" fits the template "Болт М{d}", "ВАЛ" equals an entry but for its case, and "Вал
// ступенчатый" equals an alias but for the double blank. Of the last cell, the first two phrases
// share one key and make one entry, and the blank phrase makes neither an entry nor a row. So
// there are 4 + 2 = 6 rows.
TEST_F(SaveAnalysisTest, KnownAndTemplatePhrasesMakeNoEntryButKeepTheirRows) {
  db.add_dictionary("Болт М{d}", "Bolt M{d}");
  auto shaft = db.add_dictionary("Вал", "Shaft");
  db.add_alias(shaft, "Вал ступенчатый");
  auto drawing = file("a.cdw");
  add(drawing, "table_cell", "doc:1/sheet:1/table:1/cell:1", {"Болт М12"});
  add(drawing, "table_cell", "doc:1/sheet:1/table:1/cell:2", {"ВАЛ"});
  add(drawing, "table_cell", "doc:1/sheet:1/table:1/cell:3", {"Вал  ступенчатый"});
  add(drawing, "technical_demand", "doc:1/sheet:1/technical-demand", {"Болт М16"});
  add(drawing, "table_cell", "doc:1/sheet:1/table:1/cell:4", {"Новая деталь", "новая  деталь", " "});
  EXPECT_EQ(db.save_analysis(project, AnalysisResult{{drawing}}), 1);
  EXPECT_EQ(count(db.connection(), "SELECT COUNT(*) FROM text_occurrences"), 6);
  // The template, "Вал" and the new entry; the alias is not counted as an entry.
  EXPECT_EQ(db.dictionary_count().first, 3);
  EXPECT_EQ(entry_column("Новая деталь", "created_by_analysis"), "1");
}

// The note depends on how many different places a text has. "Втулка" is added four times, but one
// place is repeated, which leaves 3 places in 2 files; "Крышка" has 2 places in one file; "Кольцо"
// has one place, so its note gives the location itself.
TEST_F(SaveAnalysisTest, NewEntriesTellWhereTheyWereFound) {
  auto a = file("a.cdw");
  auto b = file("sub/b.cdw");
  add(a, "table_cell", "doc:1/sheet:1/view:0/table:1/cell:3", {"Втулка"});
  add(a, "table_cell", "doc:1/sheet:1/view:0/table:1/cell:3", {"Втулка"});  // the same place again
  add(a, "drawing_text", "doc:1/sheet:2/view:1/text:4", {"Втулка"}, 2);
  add(b, "leader_text", "doc:2/sheet:1/view:1/leader:1/field:text_on_shelf", {"Втулка"});
  add(a, "stamp_cell", "doc:1/sheet:1/stamp:1", {"Крышка"});
  add(a, "stamp_cell", "doc:1/sheet:2/stamp:1", {"Крышка"}, 2);
  add(b, "table_cell", "doc:2/sheet:1/table:2/cell:5", {"Кольцо"});
  EXPECT_EQ(db.save_analysis(project, AnalysisResult{{a, b}}), 3);
  EXPECT_EQ(entry_column("Втулка", "source_file"), "Смотри подробный лог");
  EXPECT_EQ(entry_column("Втулка", "comment"), "Найдено в файлах: 2; вхождений: 3.");
  EXPECT_EQ(entry_column("Крышка", "source_file"), "a.cdw");
  EXPECT_EQ(entry_column("Крышка", "comment"), "Мест в файле: 2. Смотри подробный лог.");
  // The entry shows the file name alone, whereas the detailed log keeps the path within the
  // project.
  EXPECT_EQ(entry_column("Кольцо", "source_file"), "b.cdw");
  EXPECT_EQ(entry_column("Кольцо", "comment"), "Место: лист 1, таблица, ячейка 5");
  auto rows = db.detailed_logs(project);
  // Seven occurrences were added, and the repeated place is logged once. The newest row comes
  // first, so "Кольцо", added last, is row 0 and the first "Втулка" is row 5.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0]["source_text"], "Кольцо");
  EXPECT_EQ(rows[0]["file_path"], "sub/b.cdw");
  EXPECT_EQ(rows[0]["document_type"], "drawing");
  EXPECT_EQ(rows[0]["locator"], "doc:2/sheet:1/table:2/cell:5");
  // The view is named after the table and the cell although it stands before them in the locator.
  EXPECT_EQ(rows[5]["location"], "лист 1, таблица, ячейка 3, вид 0");
  EXPECT_EQ(rows[5]["file_path"], "a.cdw");
  EXPECT_EQ(db.detailed_logs(project, "specs").size(), 0u);
}

// The same save is tried against one session in four situations: its document unfinished, no
// report given, a project that does not own it, and the document finished. The refused saves must
// leave nothing behind, since the later steps go on with the same database.
TEST_F(SaveAnalysisTest, SessionIsCompletedOnlyWhenEveryDocumentIsFinished) {
  auto source = project_path / "a.cdw";
  sqlite_test::write_bytes(source, "drawing");
  analysis::AnalysisSessionStore store(db.path());
  auto drawing = file("a.cdw");
  add(drawing, "table_cell", "doc:1/sheet:1/table:1/cell:1", {"Втулка"});
  AnalysisResult result{{drawing}};
  auto session = store.create_session(project, project_path, analysis::Json::object(), {source});
  auto document = store.documents(session.id)[0];

  // Caught by hand because the message is checked as well as the type; reaching ADD_FAILURE means
  // that nothing was thrown.
  try {
    db.save_analysis(project, result, report(), session.id);
    ADD_FAILURE();
  } catch (const corvane::RuntimeError& error) {
    EXPECT_STREQ(error.what(), "Нельзя активировать отчёт незавершённой сессии анализа.");
  }
  EXPECT_FALSE(db.has_analysis(project));
  EXPECT_FALSE(db.analysis_report_path(project).has_value());
  EXPECT_EQ(db.dictionary_count().first, 0);

  // A session can only be completed together with a report, so a missing path is refused as a
  // wrong argument.
  EXPECT_THROW(db.save_analysis(project, result, std::nullopt, session.id), corvane::ArgumentError);
  // Storing the file's result finishes the session's only document, which is what the first
  // attempt lacked.
  store.mark_processing(document.id);
  store.save_file_result(document.id, drawing);
  auto other = db.ensure_project(folder / "other")["id"].get<std::int64_t>();
  try {
    db.save_analysis(other, result, report(), session.id);
    ADD_FAILURE();
  } catch (const corvane::RuntimeError& error) {
    EXPECT_STREQ(error.what(), "Сессия анализа не принадлежит проекту.");
  }
  EXPECT_FALSE(db.has_analysis(other));

  db.save_analysis(project, result, report(), session.id);
  auto completed = store.session(session.id);
  EXPECT_EQ(completed.state, "completed");
  EXPECT_EQ(completed.last_error, "");
  EXPECT_EQ(completed.report_path, report());
  EXPECT_EQ(db.analysis_report_path(project), report().string());

  // The state is set by SQL to get a document that ended in an error. Unlike an unfinished one it
  // does not block the save, but the session then becomes failed, and its message counts the
  // documents to analyse again.
  db.connection().exec("UPDATE analysis_session_documents SET state = 'error'");
  db.save_analysis(project, result, report(), session.id);
  EXPECT_EQ(store.session(session.id).state, "failed");
  EXPECT_EQ(store.session(session.id).last_error, "Требуют повторного анализа документов: 1.");
}

// The failing save brings new entries, a possible candidate and another report path, so the dump
// would show a partial write in any of these tables.
TEST_F(SaveAnalysisTest, FailureLeavesEverythingAsItWas) {
  auto first = file("a.cdw");
  add(first, "table_cell", "doc:1/sheet:1/table:1/cell:1", {"Втулка"});
  db.save_analysis(project, AnalysisResult{{first}}, report());
  // Taken after a good save, so that the failure has a previous analysis to damage and the
  // comparison is not between two empty databases.
  auto before = sqlite_test::dump(db.connection());
  auto second = file("b.cdw");
  add(second, "table_cell", "doc:1/sheet:1/table:1/cell:1", {"Крышка"});
  add(second, "technical_demand", "doc:1/sheet:1/technical-demand", {"См. АБВ."});
  EXPECT_THROW(db.save_analysis(project, AnalysisResult{{second, second}}, folder / "other.json"), SQLite::Exception)
      << "two results for one path";
  EXPECT_EQ(sqlite_test::dump(db.connection()), before);
}

// A process killed in the middle of a save leaves the previous analysis: the
// save is one transaction however many rows it writes. The child kills itself
// after a number of SQLite steps; a run that ends first must leave the new state.
TEST_F(SaveAnalysisTest, AProcessKilledDuringASaveLeavesThePreviousState) {
  auto first = file("a.cdw");
  add(first, "table_cell", "doc:1/sheet:1/table:1/cell:1", {"Втулка"});
  // The state that a killed save must leave; it holds one occurrence, against the 200 of the save
  // to be killed.
  db.save_analysis(project, AnalysisResult{{first}}, report());
  const std::string before = sqlite_test::dump(db.connection());
  auto second = file("b.cdw");
  for (int i = 0; i < 200; ++i)
    add(second, "table_cell", "doc:1/sheet:1/table:1/cell:" + std::to_string(i), {"Деталь " + std::to_string(i)});
  const AnalysisResult result{{second}};
  int killed = 0;
  // The limits grow from a kill near the start to one that the save is expected to outrun, because
  // the number of steps a save needs is not fixed.
  for (const int steps : {1, 3, 10, 30, 100, 300, 1000, 1000000}) {
    SCOPED_TRACE(steps);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // Static, because the handler is a plain function pointer and its lambda can capture
      // nothing.
      static int left = 0;
      left = steps;
      // The child opens its own connection: an SQLite connection must not be used across a fork.
      AppDatabase own(db.path());
      // The handler runs about once per 100 instructions of SQLite's virtual machine, so a limit
      // of 3 kills after roughly 300. It is set after the database is opened, so opening does not
      // use up the count.
      sqlite3_progress_handler(
          own.connection().getHandle(), 100,
          [](void*) {
            // SIGKILL cannot be caught, so no destructor or rollback code runs in the child and
            // only the database file's own recovery is left to undo the save. Returning 0 lets the
            // statement go on.
            if (--left == 0) raise(SIGKILL);
            return 0;
          },
          nullptr);
      own.save_analysis(project, result, report());
      // Leaves without running destructors, which would otherwise act on the child's copies of the
      // parent's connection and folder.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Read through the parent's connection, which sees only what was committed.
    const std::string after = sqlite_test::dump(db.connection());
    if (WIFSIGNALED(status)) {
      ++killed;
      EXPECT_EQ(after, before) << "killed in the middle";
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_NE(after, before) << "a finished save";
      // Exactly 200, not 201: the save replaces the project's earlier occurrences.
      EXPECT_EQ(count(db.connection(), "SELECT COUNT(*) FROM text_occurrences"), 200);
      // The finished save has changed the database, so the dump taken before no longer describes
      // the state a further kill should leave.
      break;
    }
  }
  // Guards the test itself: if the save ended before the early limits, the loop would check hardly
  // anything about an interruption.
  EXPECT_GE(killed, 3) << "the kill points must fall inside the save";
}

// Four entries start out alike, and three are then changed in different ways. The second analysis
// of the same file finds no text, so all four lose their last occurrence and only the unchanged
// one may go.
TEST_F(SaveAnalysisTest, UntranslatedAnalysisEntriesGoWithTheirLastOccurrence) {
  auto drawing = file("a.cdw");
  add(drawing, "table_cell", "doc:1/sheet:1/table:1/cell:1", {"Втулка", "Крышка", "Кольцо", "Шайба"});
  db.save_analysis(project, AnalysisResult{{drawing}});
  auto edited = std::stoll(entry_column("Крышка", "id"));
  // The target stays empty, so it is the edit and not a translation that keeps this entry.
  db.update_dictionary(edited, "Крышка", "", "");
  auto refused = std::stoll(entry_column("Кольцо", "id"));
  // The draft leaves the entry itself as it was, so the clean-up has to look at drafts too.
  db.save_dictionary_draft(refused, "Кольцо {n}", "Ring", "", "Английский шаблон не переносит поля");
  auto translated = std::stoll(entry_column("Шайба", "id"));
  // Set by SQL and not through update_dictionary, so that the translation alone protects the
  // entry, without the mark of an edit.
  db.connection().exec("UPDATE dictionary_entries SET target_en = 'Washer' WHERE id = " + std::to_string(translated));
  db.save_analysis(project, AnalysisResult{{file("a.cdw")}});
  EXPECT_EQ(entry_column("Втулка", "id"), "<none>");
  EXPECT_NE(entry_column("Крышка", "id"), "<none>") << "a user's edit protects the entry";
  EXPECT_NE(entry_column("Кольцо", "id"), "<none>") << "a refused edit in a draft protects the entry";
  EXPECT_NE(entry_column("Шайба", "id"), "<none>");
}

// Sets up one unfinished analysis session, a saved analysis with its report, one open translation
// session and one completed, then clears the analysis once. Open sessions are superseded, each
// kind with its own message.
TEST_F(SaveAnalysisTest, ClearingAnAnalysisSupersedesSessionsAndEmptiesTheSnapshot) {
  auto source = project_path / "a.cdw";
  sqlite_test::write_bytes(source, "drawing");
  analysis::AnalysisSessionStore store(db.path());
  auto session = store.create_session(project, project_path, analysis::Json::object(), {source});
  auto drawing = file("a.cdw");
  add(drawing, "table_cell", "doc:1/sheet:1/table:1/cell:1", {"Втулка"});
  // Saved without a session id, so the analysis session above is still open when the analysis is
  // cleared.
  db.save_analysis(project, AnalysisResult{{drawing}}, report());
  translation::TranslationSessionStore translations(db.path());
  auto translation_session =
      translations.create_session(project, project_path, report(), analysis::Json::object(),
                                  {{source, "hash", "drawing", project_path / "out" / "a_EN.cdw"}});
  auto finished = translations.create_session(project, project_path, report(), analysis::Json::object(),
                                              {{source, "hash", "drawing", project_path / "out" / "b_EN.cdw"}});
  // A completed translation is a result and not work in progress, so clearing must leave its state
  // alone.
  translations.set_session_state(finished.id, "completed");
  db.clear_analysis(project);
  EXPECT_EQ(translations.session(translation_session.id).state, "superseded");
  EXPECT_EQ(translations.session(translation_session.id).last_error, "Выполнен новый полный анализ проекта.");
  EXPECT_EQ(translations.session(finished.id).state, "completed");
  EXPECT_FALSE(db.has_analysis(project));
  EXPECT_FALSE(db.analysis_report_path(project).has_value());
  // The entry was made by the analysis and never translated or edited, so it goes with its only
  // occurrence.
  EXPECT_EQ(db.dictionary_count().first, 0);
  EXPECT_EQ(store.session(session.id).state, "superseded");
  EXPECT_EQ(store.session(session.id).last_error, "Активный анализ проекта удалён.");
  EXPECT_EQ(db.formatting_warning_rows(project).size(), 0u);
}

}  // namespace
