// The analysis session store: creation, checkpoints, resuming, compatibility,
// stored payloads and two connections at once.
#include "analysis/sessions/analysis_session_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "corvane/errors.hpp"
#include "helpers/sqlite_test_support.hpp"

namespace {

using analysis::AnalysisSessionStore;
using analysis::FileAnalysis;
using analysis::Json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Compares the whole what() text, so a test pins the exact message as well as the type. Errors
// derived from Error are caught too; an exception of an unrelated type passes through and fails
// the test in the framework.
template <typename Error, typename Call>
void expect_error(Call&& call, const std::string& message) {
  try {
    call();
    // A call that returns normally is recorded as a non-fatal failure, so the rest of the test
    // still runs and reports.
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()), message);
  }
}

// Gives each test its own temporary folder, database file and three source files, because the
// framework builds a fresh fixture object per test. Members are initialised in the order they are
// declared: the folder first, then the database inside it, then the store that opens that
// database. Changing the order would hand the store a path that is not ready yet.
class SessionStoreTest : public ::testing::Test {
 protected:
  sqlite_test::TempFolder folder;
  fs::path db_path = with_projects_table(folder / "verlinde.sqlite3");
  AnalysisSessionStore store{db_path};

  // The session tables refer to the application's projects.
  static fs::path with_projects_table(const fs::path& path) {
    // The connection is local and closes on return, so the table is on disk and no handle is left
    // open when the store is constructed with the same path.
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE projects (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL)");
    return path;
  }
  // The order matters: a document's position in a session is its index here plus one.
  std::vector<fs::path> files;
  // The baseline that the compatibility cases depart from: one layout setting, one abbreviation,
  // one acronym and an empty fourth list.
  Json parameters = analysis::analysis_parameters_payload(Json{{"drawing_layout", 1}}, {"отв."}, {"ГОСТ"}, {});

  void SetUp() override {
    // The third name has its extension in upper case so that type detection is checked without
    // regard to case.
    for (const char* name : {"a.cdw", "b.spw", "c.CDW"}) {
      files.push_back(folder / "project" / name);
      // The name is part of the content, so the three files have different digests.
      sqlite_test::write_bytes(files.back(), std::string("content of ") + name);
    }
  }

  // Builds a complete result for files[index], counted from zero. The path must be that of the
  // document it is saved to, since the store refuses a result for another file. The digest is a
  // plain word that does not match the content, so tests that resume afterwards have to replace
  // it, as finish_all does.
  FileAnalysis ready_result(std::size_t index) const {
    FileAnalysis result;
    result.file_path = files[index].string();
    result.document_type = analysis::document_type_for_path(result.file_path);
    result.coverage_complete = true;
    result.source_size = static_cast<std::int64_t>(fs::file_size(files[index]));
    result.source_sha256 = "digest";
    analysis::TextOccurrence occurrence;
    occurrence.file_path = result.file_path;
    occurrence.document_type = result.document_type;
    occurrence.locator = "doc:1/sheet:1/text:1";
    occurrence.sheet = 1;
    occurrence.kind = "drawing_text";
    occurrence.text = "Сталь 45";
    occurrence.phrases = {"Сталь 45"};
    result.occurrences.push_back(occurrence);
    return result;
  }

  // Passes no project id, so the session is tied to the folder path alone.
  analysis::AnalysisSession create() const {
    return store.create_session(std::nullopt, folder / "project", parameters, files);
  }

  // Marks and stores every document as done with a translation-ready result.
  void finish_all(const std::string& id) const {
    for (const auto& document : store.documents(id)) {
      // A result is accepted only for a document in processing, so the mark has to come before the
      // save.
      store.mark_processing(document.id);
      // Positions start at one and indexes at zero: the document at position 3 takes files[2].
      auto result = ready_result(static_cast<std::size_t>(document.position - 1));
      // Saving writes the result's size and digest over the document's own. Carrying over the
      // values recorded at creation keeps them true to the file; with the digest from ready_result
      // a later resume would compare the file against the word "digest".
      result.source_size = document.source_size;
      result.source_sha256 = document.source_sha256;
      store.save_file_result(document.id, result);
    }
  }
};

// Checks the state right after creation: positions count from one, nothing has been attempted and
// no result exists, but the digests of the sources are already recorded.
TEST_F(SessionStoreTest, NewSessionHoldsEveryFilePendingInOrder) {
  auto session = create();
  EXPECT_EQ(session.id.size(), 32u);
  EXPECT_EQ(session.state, "running");
  EXPECT_EQ(session.created_at, session.updated_at);
  // Writing the parameters out and parsing them again must give an equal value, because they are
  // kept as JSON text and compared on resume.
  EXPECT_EQ(session.parameters, Json::parse(session.parameters.dump()));
  EXPECT_EQ(session.parameters["technical_acronyms"], Json::array({"ГОСТ"}));
  auto documents = store.documents(session.id);
  ASSERT_EQ(documents.size(), 3u);
  const char* types[] = {"drawing", "specification", "drawing"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(documents[i].position, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(documents[i].state, "pending");
    EXPECT_EQ(documents[i].attempts, 0);
    EXPECT_EQ(documents[i].document_type, types[i]);
    // A SHA-256 digest written in hexadecimal has 64 characters.
    EXPECT_EQ(documents[i].source_sha256.size(), 64u);
    EXPECT_FALSE(documents[i].result.has_value());
  }
  // An unknown id is treated differently by the two readers: the document list comes back empty,
  // while reading the session itself throws.
  EXPECT_TRUE(store.documents("unknown").empty());
  expect_error<corvane::LookupError>([&] { store.session("unknown"); }, "Не найдена сессия анализа unknown.");
}

// Makes creation fail in three ways and then counts the rows through a separate connection. A
// session row or a few document rows left behind would show that creation is not all or nothing.
TEST_F(SessionStoreTest, FailedCreationStoresNothing) {
  auto missing = files;
  // The missing file is the second one, so the failure comes with a readable file ahead of it in
  // the list.
  missing[1] = folder / "project" / "gone.spw";
  expect_error<corvane::FileError>([&] { store.create_session(std::nullopt, folder.path(), parameters, missing); },
                                   "Не удалось прочитать исходный документ: " + missing[1].string());
  auto twice = files;
  // The same path twice is turned down by the database, which is why the expected type is
  // SQLite::Exception and not one of the application's errors.
  twice[2] = files[0];
  EXPECT_THROW(store.create_session(std::nullopt, folder.path(), parameters, twice), SQLite::Exception);
  expect_error<corvane::ArgumentError>([&] { store.create_session(std::nullopt, folder.path(), parameters, {}); },
                                       "Нельзя создать пустую сессию анализа.");
  SQLite::Database db(db_path.string());
  EXPECT_EQ(sqlite_test::count(db, "SELECT COUNT(*) FROM analysis_sessions"), 0);
  EXPECT_EQ(sqlite_test::count(db, "SELECT COUNT(*) FROM analysis_session_documents"), 0);
}

// Unlike a missing file, the path still exists here, so a check for existence alone would let it
// through. The failure has to come from reading it.
TEST_F(SessionStoreTest, CreationFailsOnAnUnreadableFile) {
  // A folder in place of the file cannot be read as one, whatever the rights of the test.
  fs::remove(files[1]);
  fs::create_directories(files[1]);
  EXPECT_THROW(create(), corvane::FileError);
  SQLite::Database db(db_path.string());
  EXPECT_EQ(sqlite_test::count(db, "SELECT COUNT(*) FROM analysis_sessions"), 0);
}

// SQLite gives each connection to ":memory:" a private database that disappears with the
// connection, so a session kept there could not be resumed later.
TEST_F(SessionStoreTest, InMemoryDatabaseIsRefused) {
  expect_error<corvane::ArgumentError>([] { AnalysisSessionStore memory(":memory:"); },
                                       "Persistent-сессия требует файловую SQLite-базу.");
}

// Follows one document from pending through processing to done, and tries the steps that are out
// of order: taking it twice, saving it twice, saving to an unknown id and saving the result of
// another file.
TEST_F(SessionStoreTest, DocumentIsTakenOnceAndItsResultStoredWithItsAttempts) {
  auto session = create();
  auto document = store.documents(session.id)[0];
  store.mark_processing(document.id);
  expect_error<corvane::RuntimeError>([&] { store.mark_processing(document.id); },
                                      "Файл сессии анализа не ожидает обработки.");
  auto result = ready_result(0);
  // The count in the result's metadata wins over the number of times the document was taken: it
  // was marked once, yet 3 is stored.
  result.pipeline_metadata["analysis_attempts"] = 3;
  store.save_file_result(document.id, result);
  auto stored = store.documents(session.id)[0];
  EXPECT_EQ(stored.state, "done");
  EXPECT_EQ(stored.error, "");
  EXPECT_EQ(stored.attempts, 3);
  EXPECT_EQ(stored.source_sha256, "digest");
  ASSERT_TRUE(stored.result.has_value());
  // The results are compared as payloads, which covers the fields that survive being written to
  // JSON and read back.
  EXPECT_EQ(analysis::file_analysis_payload(*stored.result), analysis::file_analysis_payload(result));
  expect_error<corvane::RuntimeError>([&] { store.save_file_result(document.id, result); },
                                      "Файл сессии анализа не находится в обработке.");
  // The session has three documents in a fresh database, so the id 999 belongs to none of them.
  expect_error<corvane::LookupError>([&] { store.save_file_result(999, result); },
                                     "Не найден файл сессии анализа 999.");
  auto second = store.documents(session.id)[1];
  store.mark_processing(second.id);
  // The result was built for files[0] and the document is files[1], so the paths disagree.
  expect_error<corvane::ArgumentError>([&] { store.save_file_result(second.id, result); },
                                       "Результат анализа относится к другому файлу.");
  EXPECT_EQ(store.documents(session.id)[1].state, "processing") << "a refused result leaves the document taken";
}

// Stored rows are outside data: a JSON column nested past the bound reads as one that holds no object.
TEST_F(SessionStoreTest, AStoredJsonColumnNestedPastTheBoundIsReadAsHoldingNothing) {
  auto session = create();
  auto document = store.documents(session.id)[0];
  store.mark_processing(document.id);
  store.save_file_result(document.id, ready_result(0));
  // The brackets are balanced, so the text is well-formed JSON and only its depth of 100000 can
  // cause the refusal.
  const std::string bomb = std::string(100000, '[') + std::string(100000, ']');
  {
    // The inner block closes this connection, and with it the finished writes, before the store
    // reads the rows again.
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
    SQLite::Statement parameters(db, "UPDATE analysis_sessions SET parameters_json = ? WHERE id = ?");
    parameters.bind(1, bomb);
    parameters.bind(2, session.id);
    parameters.exec();
    SQLite::Statement result(db, "UPDATE analysis_session_documents SET result_json = ? WHERE id = ?");
    // The column's root is an object here, with the deep array one level down, so looking at the
    // outermost type would not be enough to refuse it.
    result.bind(1, "{\"file_path\":" + bomb + "}");
    result.bind(2, document.id);
    result.exec();
  }
  // The two columns fall back differently: parameters become an empty object, while a result
  // becomes absent. Neither read throws.
  EXPECT_EQ(store.session(session.id).parameters, Json::object());
  EXPECT_FALSE(store.documents(session.id)[0].result.has_value());
}

TEST_F(SessionStoreTest, ResultStateAndErrorTextFollowTheAnalysis) {
  struct Case {
    const char* name;
    bool coverage;
    std::vector<std::string> categories;
    std::vector<std::string> errors;
    const char* state;
    const char* error;
  };
  // Complete coverage without errors is the one case that gives "done". Missing coverage gives an
  // error text that lists the categories joined by commas, or a bare sentence if there are none;
  // the analysis errors are joined by line breaks.
  const Case cases[] = {
      {"ready", true, {}, {}, "done", ""},
      {"partial coverage",
       false,
       {"tables", "dimensions"},
       {},
       "error",
       "Неполное покрытие документа: tables, dimensions"},
      {"partial coverage without category", false, {}, {}, "error", "Неполное покрытие документа."},
      {"errors", true, {}, {"[no_active_document] a", "b"}, "error", "[no_active_document] a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session per case gives a pending document each time, since one that has been saved
    // cannot be taken again.
    auto session = create();
    auto document = store.documents(session.id)[0];
    store.mark_processing(document.id);
    auto result = ready_result(0);
    result.coverage_complete = c.coverage;
    result.unsupported_categories = c.categories;
    result.errors = c.errors;
    store.save_file_result(document.id, result);
    auto stored = store.documents(session.id)[0];
    EXPECT_EQ(stored.state, c.state);
    EXPECT_EQ(stored.error, c.error);
    // The metadata names no attempt count here, so the single mark_processing call is what is
    // counted.
    EXPECT_EQ(stored.attempts, 1);
    // A result is kept even if its state is "error", so what was read from the document is not
    // lost.
    EXPECT_TRUE(stored.result.has_value());
  }
}

// Sets up three different histories before the resume: a file whose time changed but not its
// content, a document left in processing, and a file with new content. Only the first may keep its
// result.
TEST_F(SessionStoreTest, ResumeAfterACrashResetsWhatIsNotReady) {
  auto session = create();
  finish_all(session.id);
  auto documents = store.documents(session.id);
  // Crash inside the second document of a later run.
  {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
    // Only the state is changed, so the row still carries the result of the earlier run. The
    // resume has to drop that result and not just reset the state.
    db.exec("UPDATE analysis_session_documents SET state = 'processing' WHERE position = 2");
  }
  // The first file only touched, the third edited.
  fs::last_write_time(files[0], fs::last_write_time(files[0]) + std::chrono::seconds(5));
  // The new text is 14 bytes long against 16 before, and the resume must record the new size as
  // well as reset the document.
  sqlite_test::write_bytes(files[2], "edited content");
  auto recovery = store.prepare_resume(session.id, parameters, files);
  EXPECT_EQ(recovery.ready_count, 1);
  EXPECT_EQ(recovery.reset_count, 2);
  auto after = store.documents(session.id);
  EXPECT_EQ(after[0].state, "done");
  // The content of the touched file is the same, so its result stands, but the new time is written
  // to the row.
  EXPECT_NE(after[0].source_mtime_ns, documents[0].source_mtime_ns);
  EXPECT_EQ(after[1].state, "pending");
  EXPECT_EQ(after[1].attempts, 1) << "the attempt count stays";
  EXPECT_FALSE(after[1].result.has_value());
  EXPECT_EQ(after[2].state, "pending");
  EXPECT_EQ(after[2].source_size, 14);
  EXPECT_EQ(store.session(session.id).state, "running");

  fs::remove(files[1]);
  // A file that has vanished does not stop the resume, because the list of paths is still the
  // same. Its document waits as pending with its size, time and digest cleared, so no stale values
  // remain.
  store.prepare_resume(session.id, parameters, files);
  auto gone = store.documents(session.id)[1];
  EXPECT_EQ(gone.state, "pending");
  EXPECT_EQ(gone.source_size, 0);
  EXPECT_EQ(gone.source_mtime_ns, 0);
  EXPECT_EQ(gone.source_sha256, "");
}

TEST_F(SessionStoreTest, DoneDocumentThatIsNotReadyIsAnalysedAgain) {
  auto session = create();
  finish_all(session.id);
  {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
    // An empty object has no file path and cannot be read as a result, so the state "done" alone
    // must not make the document count as ready: 2 are kept and 1 is reset.
    db.exec("UPDATE analysis_session_documents SET result_json = '{}' WHERE position = 1");
  }
  auto recovery = store.prepare_resume(session.id, parameters, files);
  EXPECT_EQ(recovery.ready_count, 2);
  EXPECT_EQ(recovery.reset_count, 1);
}

TEST_F(SessionStoreTest, CompatibilityNamesWhatChanged) {
  auto session = create();
  auto swapped = files;
  // The set of paths stays the same and only the order differs, which has its own reason text,
  // apart from the one for a changed number of documents.
  std::swap(swapped[0], swapped[2]);
  auto fewer = std::vector<fs::path>(files.begin(), files.begin() + 2);
  auto other_case = files;
  // No file is created under this spelling. The paths are expected to match with letter case
  // ignored.
  other_case[1] = folder / "project" / "B.SPW";
  struct Case {
    const char* name;
    Json parameters;
    std::vector<fs::path> files;
    std::vector<std::string> reasons;
  };
  const std::string changed_parameters = "изменены параметры анализа, стили или списки сокращений";
  const Case cases[] = {
      {"same", parameters, files, {}},
      {"path in another case", parameters, other_case, {}},
      {"style table",
       analysis::analysis_parameters_payload(
           Json{{"drawing_layout", 1},
                {"drawing_style_mappings", R"([{"name":"a","source_style_id":1,"target_style_id":2}])"}},
           {"отв."}, {"ГОСТ"}, {}),
       files,
       {changed_parameters}},
      {"layout switch",
       analysis::analysis_parameters_payload(Json::object(), {"отв."}, {"ГОСТ"}, {}),
       files,
       {changed_parameters}},
      {"rejected acronyms",
       analysis::analysis_parameters_payload(Json{{"drawing_layout", 1}}, {"отв."}, {"ГОСТ"}, {"КМ"}),
       files,
       {changed_parameters}},
      {"one document fewer", parameters, fewer, {"изменился состав документов проекта"}},
      {"two documents swapped", parameters, swapped, {"изменились состав или порядок документов проекта"}},
  };
  // The expected list is exact, so a case also fails if an additional reason is reported; an empty
  // list must go together with compatible being true.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto compatibility = store.check_compatibility(session.id, c.parameters, c.files);
    EXPECT_EQ(compatibility.reasons, c.reasons);
    EXPECT_EQ(compatibility.compatible, c.reasons.empty());
  }
  auto engine = parameters;
  // One less than the current value of 25, which is enough to make the parameters differ.
  engine["engine_version"] = 24;
  // prepare_resume applies the same check but throws, with the reasons joined by "; " and the
  // parameters named before the documents.
  expect_error<corvane::ArgumentError>([&] { store.prepare_resume(session.id, engine, fewer); },
                                       changed_parameters + "; изменился состав документов проекта");
}

// The lists behave as sets: order and repeats must not matter, or a resume would be refused for
// parameters that mean the same. The repeated "а." disappears.
TEST_F(SessionStoreTest, TermListsInAnotherOrderGiveTheSameParameters) {
  auto first = analysis::analysis_parameters_payload(Json::object(), {"б.", "А.", "а.", "а."}, {"ТУ", "ГОСТ"}, {});
  auto second = analysis::analysis_parameters_payload(Json::object(), {"а.", "б.", "А."}, {"ГОСТ", "ТУ"}, {});
  EXPECT_EQ(first.dump(), second.dump());
  // "А." and "а." are equal once folded but both stay as separate entries. Their bytes decide the
  // order, which puts the capital first.
  EXPECT_EQ(first["technical_abbreviations"], Json::array({"А.", "а.", "б."})) << "equal folded forms by their bytes";
  EXPECT_EQ(first["engine_version"], 25);
  EXPECT_EQ(first["drawing_style_mappings"], Json::object());
}

TEST_F(SessionStoreTest, UnfinishedSessionIsTheLatestThatIsNotDone) {
  std::int64_t project = 0;
  {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO projects(path) VALUES ('p')");
    // SQLite keeps the last inserted row id per connection, so it must be read from the connection
    // that made the insert.
    project = db.getLastInsertRowid();
  }
  EXPECT_FALSE(store.unfinished_session(project, folder.path()).has_value());
  auto older = store.create_session(project, folder.path(), parameters, files);
  auto newer = store.create_session(project, folder.path(), parameters, files);
  {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
    // Both sessions get identical times, so neither column can decide between them and the order
    // of insertion has to.
    db.exec("UPDATE analysis_sessions SET created_at = '2024-01-01 00:00:00', updated_at = '2024-01-01 00:00:00'");
  }
  EXPECT_EQ(store.unfinished_session(project, folder.path())->id, newer.id) << "equal times: the one inserted last";
  EXPECT_EQ(store.unfinished_session(std::nullopt, folder.path())->id, newer.id) << "found by the project path too";
  // A superseded session no longer counts as unfinished, so the search falls back to the older
  // one.
  store.set_session_state(newer.id, "superseded", "Пользователь начал новый анализ.");
  EXPECT_EQ(store.unfinished_session(project, folder.path())->id, older.id);
  finish_all(older.id);
  auto report = folder / "analysis_1.json";
  // The report must exist before complete is called; otherwise the completion is refused.
  sqlite_test::write_bytes(report, "{}");
  store.complete(older.id, report);
  EXPECT_EQ(store.session(older.id).state, "completed");
  EXPECT_FALSE(store.unfinished_session(project, folder.path()).has_value()) << "completed without errors";
  {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
    // This touches position 1 in both sessions, but the superseded one stays out of the search, so
    // the older session is the one found.
    db.exec("UPDATE analysis_session_documents SET state = 'error' WHERE position = 1");
  }
  EXPECT_EQ(store.unfinished_session(project, folder.path())->id, older.id) << "completed with an error document";
  // "done" is a state of documents, not of sessions, and is refused by name.
  expect_error<corvane::ArgumentError>([&] { store.set_session_state(older.id, "done"); },
                                       "Недопустимое состояние сессии анализа: done");
}

TEST_F(SessionStoreTest, ResultAndCompletionNeedEveryDocumentFinished) {
  auto session = create();
  expect_error<corvane::RuntimeError>([&] { store.result(session.id); },
                                      "Сессия анализа содержит необработанные документы.");
  // With false the unfinished documents are tolerated and the result holds what exists so far,
  // which is nothing yet.
  EXPECT_TRUE(store.result(session.id, false).files.empty());
  auto report = folder / "analysis_1.json";
  // Both conditions fail at this point, the report and the documents. The message shows that the
  // report is checked first.
  expect_error<corvane::FileError>([&] { store.complete(session.id, report); },
                                   "Не найден итоговый отчёт анализа: " + report.string());
  sqlite_test::write_bytes(report, "{}");
  expect_error<corvane::RuntimeError>([&] { store.complete(session.id, report); },
                                      "Нельзя завершить сессию с необработанными файлами.");
  EXPECT_EQ(store.pending_documents(session.id).size(), 3u);
  finish_all(session.id);
  {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
    // A document in error counts as finished, so completion goes through. The session then ends as
    // "failed" and its error text gives the number of such documents, here 1.
    db.exec("UPDATE analysis_session_documents SET state = 'error' WHERE position = 3");
  }
  EXPECT_EQ(store.result(session.id).files.size(), 3u);
  store.complete(session.id, report);
  auto completed = store.session(session.id);
  EXPECT_EQ(completed.state, "failed");
  EXPECT_EQ(completed.last_error, "Требуют повторного анализа документов: 1.");
  EXPECT_EQ(completed.report_path, report);
}

TEST(SessionPayloadTest, MalformedStoredResultsAreRefused) {
  struct Case {
    const char* name;
    Json payload;
    const char* message;
  };
  Json base = {{"file_path", "/p/a.cdw"}, {"document_type", "drawing"}, {"occurrences", Json::array()}};
  // Copies the valid base and replaces a single key, so each refusal can be put down to that one
  // change.
  auto with = [&](const char* key, Json value) {
    Json payload = base;
    payload[key] = std::move(value);
    return payload;
  };
  auto occurrence = [&](Json item) { return with("occurrences", Json::array({std::move(item)})); };
  const Case cases[] = {
      {"empty path", with("file_path", ""), "Некорректный результат файла в сессии анализа."},
      {"unknown type", with("document_type", "model"), "Некорректный результат файла в сессии анализа."},
      {"occurrences not a list", with("occurrences", "x"), "В результате файла отсутствуют текстовые объекты."},
      {"occurrence not an object", occurrence(Json(3)), "Некорректный текстовый объект сессии анализа."},
      {"phrases not a list", occurrence(Json{{"phrases", "x"}}),
       "Некорректные данные текстового объекта сессии анализа."},
      {"formatting not a list", occurrence(Json{{"formatting", 5}}),
       "Некорректные данные текстового объекта сессии анализа."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusals need not share one error type, so the widest type is caught and the message
    // alone is compared.
    expect_error<std::exception>([&] { analysis::file_analysis_from_payload(c.payload); }, c.message);
  }
  // The occurrence names neither its file nor its kind: the path is taken from the enclosing
  // result and the kind becomes "unknown". Of the two formatting elements, the number is dropped
  // and the object kept.
  auto read = analysis::file_analysis_from_payload(
      occurrence(Json{{"phrases", Json::array()}, {"formatting", Json::array({1, Json{{"a", 1}}})}}));
  ASSERT_EQ(read.occurrences.size(), 1u);
  EXPECT_EQ(read.occurrences[0].file_path, "/p/a.cdw");
  EXPECT_EQ(read.occurrences[0].kind, "unknown");
  EXPECT_EQ(read.occurrences[0].formatting.size(), 1u) << "only object elements are kept";
}

TEST_F(SessionStoreTest, TwoConnectionsAtOnceWaitForEachOther) {
  auto session = create();
  auto documents = store.documents(session.id);
  // A writer on its own connection holds the lock for a while.
  SQLite::Database other(db_path.string(), SQLite::OPEN_READWRITE);
  // IMMEDIATE takes the write lock at once, so it is certainly held before the store tries to
  // write.
  other.exec("BEGIN IMMEDIATE");
  other.exec("UPDATE analysis_sessions SET last_error = 'held'");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  store.mark_processing(documents[0].id);  // waits for the lock instead of failing
  release.join();
  // The window and the worker at the same time.
  std::thread worker([&] {
    // Starts at index 1 because the first document was already taken above, and taking it again
    // would throw.
    for (std::size_t i = 1; i < documents.size(); ++i) store.mark_processing(documents[i].id);
  });
  // Twenty writes compete with the worker's. The last one, i = 19, leaves the session "running".
  for (int i = 0; i < 20; ++i) store.set_session_state(session.id, i % 2 ? "running" : "paused");
  worker.join();
  for (const auto& document : store.documents(session.id)) EXPECT_EQ(document.state, "processing");
  // A state set without an error text clears the old one, so the 'held' written by the other
  // connection is gone.
  EXPECT_EQ(store.session(session.id).last_error, "");
}

}  // namespace
