// The journal's creation, reads, refusals and the compatibility check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <regex>

#include "corvane/errors.hpp"
#include "helpers/write_denial.hpp"
#include "translation/sessions/internal.hpp"
#include "translation/sessions/journal_fixture.hpp"
#include "translation/sessions/owned_path.hpp"

namespace journal_test {
namespace {

using translation::TranslationSessionStore;

// Follows one creation through its results: the session record, the dictionary snapshot on disk,
// the document rows, the two ways to look up an unfinished session, and the JSON forms of the
// records.
TEST_F(JournalTest, ThreeDocumentsGetPositionsOwnedNamesAndASnapshot) {
  TranslationSessionStore store(db_path);
  auto session = store.create_session(project_id, project_path, report, settings, plan());
  EXPECT_EQ(session.state, "running");
  EXPECT_EQ(session.id.size(), 32u);
  EXPECT_EQ(session.analysis_report_sha256, translation::sha256_file(report));
  // The stored settings have a fixed set of 15 keys. The fixture supplies four of them, and the
  // two checked below are present as null.
  EXPECT_EQ(session.settings.size(), 15u);
  EXPECT_TRUE(session.settings["spec_copy"].is_null());
  EXPECT_TRUE(session.settings["drawing_copy"].is_null()) << "a key the settings lack is null";
  // The fingerprint is taken over the normalised payload and not over the raw settings, so a key
  // outside the 15 has no influence on it.
  EXPECT_EQ(session.settings_fingerprint,
            translation::fingerprint(translation::translation_settings_payload(settings)));
  EXPECT_EQ(session.dictionary_snapshot_path, store.sessions_root() / session.id / "dictionary.sqlite3");
  // The stored hash describes the finished snapshot file. The compatibility check relies on this
  // to notice a later edit of the dictionary copy.
  EXPECT_EQ(translation::sha256_file(session.dictionary_snapshot_path), session.dictionary_snapshot_sha256);
  {
    // Opened read-only, so looking into the snapshot can't alter the file whose hash the session
    // holds.
    SQLite::Database snapshot(session.dictionary_snapshot_path.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(sqlite_test::text(snapshot, "SELECT target_en FROM dictionary_entries WHERE source_ru = 'Вал'"), "Shaft");
    // The whole database is copied, so the journal table exists in the snapshot, but with no rows
    // in it.
    EXPECT_EQ(sqlite_test::count(snapshot, "SELECT COUNT(*) FROM translation_sessions"), 0)
        << "the copy is taken before the session row";
  }
  auto documents = store.documents(session.id);
  ASSERT_EQ(documents.size(), 3u);
  const auto entries = plan();
  for (std::size_t i = 0; i < documents.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& document = documents[i];
    // Positions count from 1 while the vector counts from 0: documents[0] has position 1.
    EXPECT_EQ(document.position, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(document.state, "pending");
    EXPECT_EQ(document.source_sha256, entries[i].source_sha256);
    EXPECT_EQ(document.output_path, entries[i].output_path);
    // The working copy is named in the folder of the final output, so publishing it can be a
    // rename within one folder.
    EXPECT_EQ(document.working_path.parent_path(), output_folder);
    const std::string stem = entries[i].output_path.stem().string();
    const std::string ext = document.document_type == "specification" ? "spw" : "cdw";
    // For the first document this expects .a_EN. followed by 32 hexadecimal digits and
    // .working.cdw. The stem goes into the pattern unescaped, which works because the fixture's
    // names hold no regex characters.
    EXPECT_TRUE(std::regex_match(document.working_path.filename().string(),
                                 std::regex("\\." + stem + "\\.[0-9a-f]{32}\\.working\\." + ext)))
        << document.working_path;
    // Creating a session just reserves the names; the working files don't exist yet.
    EXPECT_FALSE(on_disk(document.working_path));
    EXPECT_FALSE(document.auxiliary_working_path.has_value());
    EXPECT_EQ(store.document(document.id).working_path, document.working_path);
  }
  EXPECT_NE(documents[0].working_path, documents[1].working_path);
  // Either key finds the session: the project id with an empty path, or the path without an id.
  EXPECT_EQ(store.unfinished_session(project_id, {})->id, session.id);
  EXPECT_EQ(store.unfinished_session(std::nullopt, project_path)->id, session.id);
  const Json session_json = session;
  EXPECT_EQ(session_json["project_id"], project_id);
  // This is the report set later by set_report_path, not the analysis report the session was
  // created from. Until it is set, the JSON form gives null instead of an empty string.
  EXPECT_TRUE(session_json["report_path"].is_null());
  EXPECT_EQ(session_json["settings"]["suffix"], "_EN");
  const Json document_json = documents[2];
  EXPECT_EQ(document_json["document_type"], "specification");
  EXPECT_TRUE(document_json["auxiliary_working_path"].is_null());
  EXPECT_EQ(document_json["working_path"], documents[2].working_path.string());
  EXPECT_EQ(Json(translation::RecoveryResult{1, 2, 3, {"c"}}),
            Json::parse(R"({"committed_count":1,"recovered_count":2,"reset_count":3,"conflicts":["c"]})"));
  EXPECT_EQ(Json(translation::CompatibilityResult{false, {"r"}}),
            Json::parse(R"({"compatible":false,"reasons":["r"]})"));
}

TEST_F(JournalTest, ARepeatedOutputLeavesNeitherRowsNorSnapshot) {
  TranslationSessionStore store(db_path);
  auto entries = plan();
  // Differs from the first entry's a_EN.cdw in letter case alone and still counts as the same
  // output. On a file system that ignores case both documents would be written to one file.
  entries[2].output_path = output_folder / "A_EN.CDW";
  try {
    store.create_session(project_id, project_path, report, settings, entries);
    FAIL() << "a repeated output is refused";
  } catch (const corvane::ArgumentError& error) {
    EXPECT_EQ(std::string(error.what()), "Повторяющийся выходной путь: " + (output_folder / "A_EN.CDW").string());
  }
  EXPECT_EQ(journal_rows(), "");
  // is_empty throws for a path that doesn't exist, so the sessions root itself must be there, with
  // no session folder in it.
  EXPECT_TRUE(fs::is_empty(store.sessions_root()));
}

TEST_F(JournalTest, BadInputGivesItsRussianErrorAndChangesNoRow) {
  // The inner block checks the message and throws again, so that EXPECT_THROW can check the type
  // as well.
  EXPECT_THROW(
      {
        try {
          TranslationSessionStore memory(":memory:");
        } catch (const corvane::ArgumentError& error) {
          EXPECT_STREQ(error.what(), "Persistent-сессия требует файловую SQLite-базу.");
          throw;
        }
      },
      corvane::ArgumentError);
  TranslationSessionStore store(db_path);
  // A valid session comes first, so the refused calls have rows they could damage. With an empty
  // journal the comparison of rows would prove much less.
  auto session = store.create_session(project_id, project_path, report, settings, plan());
  const auto document = store.documents(session.id)[0].id;
  const std::string before = journal_rows();
  const std::string missing_report = (folder / "gone.json").string();
  // Each call has one thing wrong. The unknown state is tried on a real session and the missing
  // hash on a real document, so the message can't come from a failed lookup.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"Не найден отчёт анализа: " + missing_report,
       [&] { store.create_session(project_id, project_path, missing_report, settings, plan()); }},
      {"Нельзя создать пустую сессию перевода.",
       [&] { store.create_session(project_id, project_path, report, settings, {}); }},
      {"Не найдена сессия перевода nope.", [&] { store.session("nope"); }},
      {"Не найдена сессия перевода nope.", [&] { store.documents("nope"); }},
      {"Не найдена сессия перевода nope.", [&] { store.set_session_state("nope", "paused"); }},
      {"Не найдена сессия перевода nope.", [&] { store.recover("nope"); }},
      {"Не найдена сессия перевода nope.", [&] { store.set_report_path("nope", report); }},
      {"Не найден документ сессии 999.", [&] { store.document(999); }},
      {"Не найден документ сессии 999.", [&] { store.mark_processing(999); }},
      {"Не найден документ сессии 999.", [&] { store.mark_failed(999, "x"); }},
      {"Недопустимое состояние сессии: done", [&] { store.set_session_state(session.id, "done"); }},
      {"Для verified_working требуется SHA-256.", [&] { store.mark_verified_working(document, "", Json::object()); }},
      {"Для committed требуется SHA-256.", [&] { store.mark_committed(document, ""); }},
  };
  for (const auto& [message, call] : cases) {
    SCOPED_TRACE(message);
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
      // Caught by the common base class, because the calls may throw different error types; the
      // exact text is what is compared.
      EXPECT_EQ(std::string(error.what()), message);
    }
    EXPECT_EQ(journal_rows(), before);
  }
  // The one folder belongs to the valid session. The two refused creations must not add another.
  EXPECT_EQ(std::distance(fs::directory_iterator(store.sessions_root()), fs::directory_iterator()), 1)
      << "refused creations leave no snapshot";
}

TEST_F(JournalTest, StateChangesMarksAndCompletion) {
  TranslationSessionStore store(db_path);
  auto session = store.create_session(project_id, project_path, report, settings, plan());
  auto documents = store.documents(session.id);
  // The error text is stored with the state and shows the latest change alone: the next call
  // passes none and clears it.
  store.set_session_state(session.id, "failed", "сбой");
  EXPECT_EQ(store.session(session.id).last_error, "сбой");
  store.set_session_state(session.id, "paused");
  EXPECT_EQ(store.session(session.id).last_error, "") << "an empty text clears the error";
  store.set_report_path(session.id, folder / "t.json");
  EXPECT_EQ(store.session(session.id).report_path, folder / "t.json");

  const auto id = documents[0].id;
  store.mark_processing(id);
  // The hashes here are arbitrary strings and no working file exists. The marks record what the
  // caller reports; comparing it with the disk is left to check_compatibility.
  store.mark_verified_working(id, "abc", Json{{"replacement_count", 2}});
  EXPECT_EQ(store.document(id).state, "verified_working");
  EXPECT_EQ(store.document(id).result["replacement_count"], 2);
  store.mark_committed(id, "def");
  EXPECT_EQ(store.document(id).result["replacement_count"], 2) << "a commit without result keeps the stored one";
  store.mark_processing(documents[1].id);
  store.mark_failed(documents[1].id, "ошибка");
  EXPECT_EQ(store.document(documents[1].id).error, "ошибка");
  // Each mark_processing counts as an attempt and clears the earlier error, so the second one
  // gives attempts 2 and an empty text.
  store.mark_processing(documents[1].id);
  EXPECT_EQ(store.document(documents[1].id).attempts, 2);
  EXPECT_EQ(store.document(documents[1].id).error, "");
  // Going back to pending keeps the count, so attempts shows the whole history of the document and
  // not just the current run.
  store.reset_pending(documents[1].id);
  EXPECT_EQ(store.document(documents[1].id).attempts, 2);
  // A false result also leaves the session's state alone: it is still "paused" from above.
  EXPECT_FALSE(store.complete_if_finished(session.id)) << "one document is not committed";
  EXPECT_EQ(store.session(session.id).state, "paused");
  // Marks all three, including the first, which is committed already, and the third, which was
  // never processed. A repeated commit is accepted, and the result passed here replaces the stored
  // one.
  for (const auto& document : documents) store.mark_committed(document.id, "h", Json{{"n", document.position}});
  EXPECT_EQ(store.committed_results(session.id).size(), 3u);
  EXPECT_TRUE(store.complete_if_finished(session.id));
  EXPECT_EQ(store.session(session.id).state, "completed");
  // A completed session no longer counts as unfinished, so the project has none left to resume.
  EXPECT_FALSE(store.unfinished_session(project_id, {}).has_value());
}

TEST_F(JournalTest, TheUnfinishedSessionIsTheOneChangedLast) {
  TranslationSessionStore store(db_path);
  auto first = store.create_session(project_id, project_path, report, settings, plan());
  auto second = store.create_session(project_id, project_path, report, settings, plan());
  // Both sessions may be created within the same second. Writing a much later time directly
  // settles the order without waiting for the clock.
  sql("UPDATE translation_sessions SET updated_at = '2030-01-01 00:00:00' WHERE id = '" + first.id + "'");
  EXPECT_EQ(store.unfinished_session(project_id, {})->id, first.id);
  // The state takes the first session out of the search although it was the one changed last, so
  // the second is found.
  store.set_session_state(first.id, "superseded", "Пользователь начал новый пакет.");
  EXPECT_EQ(store.unfinished_session(project_id, {})->id, second.id);
}

// Stored rows are outside data too: a JSON column nested past the bound reads as the empty map, as any other
// column that holds no object does, and never recurses deep.
TEST_F(JournalTest, AStoredJsonColumnNestedPastTheBoundReadsAsAnEmptyMap) {
  TranslationSessionStore store(db_path);
  auto session = store.create_session(project_id, project_path, report, settings, plan());
  const auto document = store.documents(session.id)[0];
  // 100000 brackets opened and then closed: balanced JSON, so what makes the reader refuse it is
  // its depth and not a syntax error.
  const std::string bomb = std::string(100000, '[') + std::string(100000, ']');
  {
    // The block closes this connection before the store reads the rows again.
    auto db = raw();
    SQLite::Statement update(db, "UPDATE translation_sessions SET settings_json = ? WHERE id = ?");
    // The nesting sits inside an otherwise ordinary object. The whole column is expected to read
    // as empty, not just the suffix key.
    update.bind(1, "{\"suffix\":" + bomb + "}");
    update.bind(2, session.id);
    update.exec();
    SQLite::Statement document_update(db, "UPDATE translation_session_documents SET result_json = ? WHERE id = ?");
    // Here the column is the nested array itself, without an object around it; the result is the
    // same empty map.
    document_update.bind(1, bomb);
    document_update.bind(2, document.id);
    document_update.exec();
  }
  EXPECT_EQ(store.session(session.id).settings, Json::object());
  EXPECT_EQ(store.document(document.id).result, Json::object());
}

// The current plan and disk against the stored session, one change per row.
TEST_F(JournalTest, CompatibilityNamesEveryChangeInOrder) {
  struct Case {
    const char* name;
    // The callback may change either side: the stored session through the store and the disk, or
    // the current plan, report path and settings through the references. The check then compares
    // the two.
    std::function<void(TranslationSessionStore&, const translation::TranslationSession&, std::vector<SessionPlanEntry>&,
                       fs::path&, Json&)>
        change;
    std::vector<std::string> reasons;
  };
  using Store = TranslationSessionStore;
  using Session = translation::TranslationSession;
  using Plan = std::vector<SessionPlanEntry>;
  // The reasons name a file without its folder. The swapped plan gives a.cdw before b.cdw, so
  // reasons follow the stored order of documents and not the order of the plan passed in.
  const std::string a = "a_EN.cdw";
  const std::vector<Case> cases = {
      {"unchanged", [](Store&, const Session&, Plan&, fs::path&, Json&) {}, {}},
      {"plan reordered",
       [](Store&, const Session&, Plan& p, fs::path&, Json&) { std::swap(p[0], p[1]); },
       {"изменились состав, порядок или выходной путь: a.cdw", "изменились состав, порядок или выходной путь: b.cdw"}},
      {"only drawing_text",
       [](Store&, const Session&, Plan&, fs::path&, Json& s) { s["drawing_text"] = 0; },
       {"изменены настройки перевода, пути или стили"}},
      {"snapshot deleted",
       [](Store&, const Session& s, Plan&, fs::path&, Json&) { fs::remove(s.dictionary_snapshot_path); },
       {"снимок словаря недоступен"}},
      {"snapshot edited",
       [](Store&, const Session& s, Plan&, fs::path&, Json&) {
         // The file stays a valid database and lies where it was, so the stored SHA-256 is what
         // reveals the deleted entries.
         SQLite::Database snapshot(s.dictionary_snapshot_path.string(), SQLite::OPEN_READWRITE);
         snapshot.exec("DELETE FROM dictionary_entries");
       },
       {"снимок словаря изменён"}},
      {"report replaced",
       [](Store&, const Session&, Plan&, fs::path& r, Json&) { sqlite_test::write_bytes(r, R"({"files":[1]})"); },
       {"отчёт анализа изменён"}},
      {"report deleted",
       [](Store&, const Session&, Plan&, fs::path& r, Json&) { fs::remove(r); },
       {"файл отчёта анализа недоступен"}},
      {"another report",
       [](Store&, const Session&, Plan&, fs::path& r, Json&) { r = r.parent_path() / "other.json"; },
       {"выбран другой отчёт анализа"}},
      {"document count",
       [](Store&, const Session&, Plan& p, fs::path&, Json&) { p.pop_back(); },
       {"изменился состав документов пакета"}},
      {"source edited",
       [](Store&, const Session&, Plan& p, fs::path&, Json&) { sqlite_test::write_bytes(p[0].source_path, "new"); },
       {"изменён исходный документ: a.cdw"}},
      {"unwritable output folder",
       [this](Store&, const Session&, Plan&, fs::path&, Json&) {
         // Immutable as well where the mode does not bind this user (root).
         EXPECT_TRUE(test_helpers::deny_writing(output_folder, fs::perms::owner_read | fs::perms::owner_exec));
       },
       {"недоступна выходная папка: " + output_folder.string()}},
      {"output folder path through a file",
       [this](Store&, const Session&, Plan&, fs::path&, Json&) {
         // Leaves something that exists at the path but isn't a folder. In the case after next
         // nothing exists there, and that is acceptable because the folder can still be created in
         // the writable project folder.
         fs::remove_all(output_folder);
         sqlite_test::write_bytes(output_folder, "file");
       },
       {"недоступна выходная папка: " + output_folder.string()}},
      {"output folder missing, project folder writable",
       [this](Store&, const Session&, Plan&, fs::path&, Json&) { fs::remove_all(output_folder); },
       {}},
      {"rewritten working path",
       [this](Store& store, const Session& s, Plan&, fs::path&, Json&) {
         // The new name lacks the 32 hexadecimal digits, so it isn't of the owned form even though
         // it lies in the right folder and has the right stem.
         auto document = store.documents(s.id)[0];
         sql("UPDATE translation_session_documents SET working_path = '" +
             (output_folder / ".a_EN.working.cdw").string() + "' WHERE id = " + std::to_string(document.id));
       },
       {"повреждён служебный UUID-путь сессии: " + a}},
      {"committed output edited",
       [](Store& store, const Session& s, Plan&, fs::path&, Json&) {
         auto document = store.documents(s.id)[0];
         sqlite_test::write_bytes(document.output_path, "published");
         store.mark_committed(document.id, translation::sha256_file(document.output_path));
         // Edited after the commit, so the file on disk no longer matches the hash stored one line
         // earlier.
         sqlite_test::write_bytes(document.output_path, "edited");
       },
       {"изменён выпущенный результат: " + a}},
      {"committed output missing",
       [](Store& store, const Session& s, Plan&, fs::path&, Json&) {
         // No output was ever written, so the hash can't be compared at all and the document is
         // reported as missing, not as changed.
         store.mark_committed(store.documents(s.id)[0].id, "abc");
       },
       {"отсутствует выпущенный результат: " + a}},
      {"committed with a working file",
       [](Store& store, const Session& s, Plan&, fs::path&, Json&) {
         auto document = store.documents(s.id)[0];
         sqlite_test::write_bytes(document.output_path, "published");
         // The published output is correct and matches its hash. The leftover working file alone
         // makes the committed state ambiguous.
         sqlite_test::write_bytes(document.working_path, "working");
         store.mark_committed(document.id, translation::sha256_file(document.output_path));
       },
       {"для committed остались неоднозначные рабочие файлы: " + a}},
      {"verified with both files",
       [](Store& store, const Session& s, Plan&, fs::path&, Json&) {
         auto document = store.documents(s.id)[0];
         // Both files hold the same bytes, and these match the recorded hash. Even so, two
         // candidates for one verified copy are refused instead of one being picked.
         sqlite_test::write_bytes(document.output_path, "w");
         sqlite_test::write_bytes(document.working_path, "w");
         store.mark_verified_working(document.id, translation::sha256_file(document.working_path), Json::object());
       },
       {"неоднозначна проверенная рабочая копия: " + a}},
      {"verified copy changed",
       [](Store& store, const Session& s, Plan&, fs::path&, Json&) {
         auto document = store.documents(s.id)[0];
         sqlite_test::write_bytes(document.working_path, "w");
         // No SHA-256 has this four-digit form, so the working file can't match.
         store.mark_verified_working(document.id, "0000", Json::object());
       },
       {"изменена проверенная рабочая копия: " + a}},
      {"verified and renamed",
       [](Store& store, const Session& s, Plan&, fs::path&, Json&) {
         auto document = store.documents(s.id)[0];
         // The state between the rename and the commit mark: the working file is gone and the
         // output has the verified hash. The session can be continued from here, so no reason is
         // given.
         sqlite_test::write_bytes(document.output_path, "w");
         store.mark_verified_working(document.id, translation::sha256_file(document.output_path), Json::object());
       },
       {}},
      {"pending with an output",
       [](Store& store, const Session& s, Plan&, fs::path&, Json&) {
         sqlite_test::write_bytes(store.documents(s.id)[0].output_path, "stray");
       },
       {"существует незарегистрированный результат: " + a}},
      {"pending with a working file",
       [](Store& store, const Session& s, Plan&, fs::path&, Json&) {
         sqlite_test::write_bytes(store.documents(s.id)[0].working_path, "stray");
       },
       {"для pending найден незарегистрированный рабочий файл: " + a}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::error_code ignored;
    // Every case shares one temporary folder and one database, so the disk is rebuilt from here
    // on. Rows of earlier sessions stay in the database; they don't interfere because each case
    // checks the session it has just created.
    fs::remove_all(folder.path() / "app" / "translation_sessions");
    // Has to come before the removal below: the case with the unwritable folder would otherwise
    // block it.
    test_helpers::allow_writing(output_folder);
    // The error is ignored because the case before may have left nothing at this path.
    fs::permissions(output_folder, fs::perms::all, fs::perm_options::add, ignored);
    // remove_all handles a plain file as well as a folder, which matters after the case that puts
    // a file in the folder's place.
    fs::remove_all(output_folder);
    fs::create_directories(output_folder);
    // Restores the report and the three sources, which some cases overwrite or delete.
    // create_session and plan() take their hashes from these files.
    sqlite_test::write_bytes(report, R"({"files":[]})");
    for (const char* name : {"a.cdw", "b.cdw", "c.spw"}) sqlite_test::write_bytes(project_path / name, name);
    TranslationSessionStore store(db_path);
    auto session = store.create_session(project_id, project_path, report, settings, plan());
    // Fresh values equal to those the session was created with. The case then changes these
    // variables, not the fixture's own report and settings.
    auto current = plan();
    auto current_report = report;
    auto current_settings = settings;
    test.change(store, session, current, current_report, current_settings);
    auto result = store.check_compatibility(session.id, current_report, current_settings, current);
    // The whole list is compared, so an additional reason or another order fails the case as well.
    EXPECT_EQ(result.reasons, test.reasons);
    EXPECT_EQ(result.compatible, test.reasons.empty());
    // Gives the folder back at once, so that neither the next case nor the removal of the
    // temporary folder meets a denied one.
    test_helpers::allow_writing(output_folder);
    fs::permissions(output_folder, fs::perms::all, fs::perm_options::add, ignored);
  }
}

// Write bits of the group or of others grant the current user nothing: the system's check for this user decides.
TEST_F(JournalTest, AnOutputFolderOnlyOtherUsersMayWriteInIsUnavailable) {
  struct Case {
    const char* name;
    bool output_folder_exists;
  };
  const Case cases[] = {{"the output folder itself", true}, {"the nearest existing ancestor", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous round may have left, since creating the session has to start from
    // writable folders.
    test_helpers::allow_writing(output_folder);
    test_helpers::allow_writing(project_path);
    fs::remove_all(folder.path() / "app" / "translation_sessions");
    TranslationSessionStore store(db_path);
    auto session = store.create_session(project_id, project_path, report, settings, plan());
    fs::path denied = output_folder;
    // With the output folder gone, the nearest folder that exists is the project folder, so that
    // is the one to deny. The reason still names the output folder the user chose.
    if (!c.output_folder_exists) {
      fs::remove_all(output_folder);
      denied = project_path;
    }
    // Without a working denial the check would rightly report the folder as available, so the test
    // is skipped instead of failing.
    if (!test_helpers::deny_writing(denied)) GTEST_SKIP() << "the system offers no way to deny this user writing";
    auto result = store.check_compatibility(session.id, report, settings, plan());
    // Lifted before the expectations, so the folder can be recreated below whatever their outcome.
    test_helpers::allow_writing(denied);
    EXPECT_FALSE(result.compatible);
    EXPECT_EQ(result.reasons, std::vector<std::string>{"недоступна выходная папка: " + output_folder.string()});
    fs::create_directories(output_folder);
  }
}

TEST(OwnedWorkingPath, OnlyTheRegisteredNameOfTheOwnedFormIsOwned) {
  // None of these paths has to exist: ownership is decided from the names alone.
  const fs::path out = "/p/EN/Вал_EN.cdw";
  const std::string digits = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    fs::path path;
    std::string type;
    bool owned;
  };
  // Each refused case breaks one part of the form .<stem>.<32 hex digits>.working.<ext>: the
  // extension for the document type, the number of digits, their alphabet, the folder, the stem or
  // the leading dot. Letter case is ignored, for Cyrillic as well.
  const std::vector<Case> cases = {
      {"owned form", "/p/EN/.Вал_EN." + digits + ".working.cdw", "drawing", true},
      {"letters without case", "/p/EN/.ВАЛ_en.0123456789ABCDEF0123456789abcdef.WORKING.CDW", "drawing", true},
      {"specification extension for a drawing", "/p/EN/.Вал_EN." + digits + ".working.spw", "drawing", false},
      {"31 digits", "/p/EN/.Вал_EN." + digits.substr(1) + ".working.cdw", "drawing", false},
      {"not hexadecimal", "/p/EN/.Вал_EN.0123456789abcdef0123456789abcdeg.working.cdw", "drawing", false},
      {"other folder", "/p/.Вал_EN." + digits + ".working.cdw", "drawing", false},
      {"other stem", "/p/EN/.Ось_EN." + digits + ".working.cdw", "drawing", false},
      {"no leading dot", "/p/EN/Вал_EN." + digits + ".working.cdw", "drawing", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The path is passed as the candidate and as the registered one, so the form alone decides.
    // The lines after the loop test the registration.
    EXPECT_EQ(translation::is_owned_working_path(test.path, test.path, out, test.type), test.owned);
  }
  const fs::path owned = "/p/EN/.Вал_EN." + digits + ".working.cdw";
  EXPECT_FALSE(translation::is_owned_working_path(owned, "/p/EN/other", out, "drawing")) << "not the registered one";
  EXPECT_FALSE(translation::is_owned_working_path(owned, owned, out, "drawing", fs::path("/p/EN/aux")))
      << "an auxiliary path makes nothing owned";
  const auto drawn = translation::owned_working_path(out, "specification");
  EXPECT_TRUE(translation::is_owned_working_path(drawn, drawn, out, "specification")) << drawn;
  // Two calls for the same output give different names, so a repeated run doesn't meet the working
  // file of an earlier one.
  EXPECT_NE(drawn, translation::owned_working_path(out, "specification"));
}

TEST(OwnedWorkingPath, UnlinkDeletesOnlyAnOwnedFile) {
  sqlite_test::TempFolder folder;
  const auto file = folder / "f";
  const auto directory = folder / "d";
  sqlite_test::write_bytes(file, "x");
  fs::create_directories(directory);
  // The result is an empty optional when there is nothing to report and a conflict text otherwise.
  // An empty path and an absent file count as nothing to report, the absent one even when it isn't
  // owned.
  EXPECT_EQ(translation::unlink_owned({}, true), std::nullopt);
  EXPECT_EQ(translation::unlink_owned(folder / "absent", false), std::nullopt);
  // Without ownership an existing file is left in place and named in the answer.
  EXPECT_EQ(translation::unlink_owned(file, false), "небезопасный служебный путь не удалён: " + file.string());
  EXPECT_TRUE(on_disk(file));
  // Being owned isn't enough: a folder at the path is refused too, so nothing is removed
  // recursively.
  EXPECT_EQ(translation::unlink_owned(directory, true), "служебный путь не является файлом: " + directory.string());
  EXPECT_TRUE(on_disk(directory));
  EXPECT_EQ(translation::unlink_owned(file, true), std::nullopt);
  EXPECT_FALSE(on_disk(file));
}

TEST(SessionPayloads, PlanOfAnAnalysisAndTheSettingsPayload) {
  analysis::AnalysisResult result;
  result.files.resize(2);
  result.files[0].file_path = "/p/A.cdw";
  result.files[0].document_type = "drawing";
  result.files[0].source_sha256 = "h1";
  result.files[1].file_path = "/p/b.spw";
  result.files[1].document_type = "specification";
  // The outputs are keyed by the lower-case path while the first file is "/p/A.cdw", so the lookup
  // ignores case. The plan keeps the source's own spelling.
  auto plan =
      translation::session_documents_payload(result, {{"/p/a.cdw", "/p/EN/A_EN.cdw"}, {"/p/b.spw", "/p/EN/b_EN.spw"}});
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].source_path, "/p/A.cdw");
  EXPECT_EQ(plan[0].source_sha256, "h1");
  EXPECT_EQ(plan[0].output_path, "/p/EN/A_EN.cdw");
  EXPECT_EQ(plan[1].document_type, "specification");
  // b.spw has no output in this map. It is refused instead of being left out, because a shorter
  // plan would silently drop a document.
  EXPECT_THROW(translation::session_documents_payload(result, {{"/p/a.cdw", "/p/EN/A_EN.cdw"}}), corvane::LookupError);
  auto payload = translation::translation_settings_payload(Json{{"suffix", "_EN"}, {"spec_copy", 1}, {"other", 2}});
  EXPECT_EQ(payload.size(), 15u);
  EXPECT_EQ(payload["suffix"], "_EN");
  // spec_copy is null even though 1 was passed in, unlike suffix, which keeps its value. The key
  // "other" is outside the 15 and is dropped.
  EXPECT_TRUE(payload["spec_copy"].is_null());
  EXPECT_FALSE(payload.contains("other"));
}

}  // namespace
}  // namespace journal_test

namespace journal_test {
namespace {

// A copy that fails leaves no file that reads as a snapshot.
TEST(DictionarySnapshot, AFailedCopyRemovesThePartialFileAndItsFolder) {
  sqlite_test::TempFolder folder;
  sqlite_test::write_bytes(folder / "garbage.sqlite3", std::string(4096, 'x'));
  // Two ways to fail: a source that can't be opened, and one that exists but isn't a database.
  // Both rounds use the same id, and neither may leave its folder behind.
  for (const char* source : {"absent.sqlite3", "garbage.sqlite3"}) {
    SCOPED_TRACE(source);
    EXPECT_ANY_THROW(translation::sessions::take_snapshot(folder / source, folder / "translation_sessions", "id1"));
    EXPECT_FALSE(on_disk(folder / "translation_sessions" / "id1"));
  }
  sqlite_test::write_bytes(folder / "translation_sessions" / "id2" / "x", "");
  // The source is bad here as well, but the existing folder is what gets reported. The cleanup
  // must not touch a folder this call didn't create, so the file x survives.
  EXPECT_THROW(translation::sessions::take_snapshot(folder / "garbage.sqlite3", folder / "translation_sessions", "id2"),
               corvane::FileError)
      << "an id folder that exists already is refused";
  EXPECT_TRUE(on_disk(folder / "translation_sessions" / "id2" / "x"));
}

// SQLite answers a busy source with a code, not an exception; a copy that did not finish is no snapshot.
TEST_F(JournalTest, ASnapshotOfADatabaseBusyBeyondTheTimeOutFailsAndLeavesNothing) {
  const fs::path root = folder / "app" / "translation_sessions";
  {
    auto holder = raw();
    // The exclusive transaction on a second connection keeps the copy from reading the source for
    // as long as holder is open.
    holder.exec("BEGIN EXCLUSIVE");
    try {
      // The short time-out keeps the test quick: the copy gives up after about 100 ms while the
      // lock is still held.
      translation::sessions::take_snapshot(db_path, root, "busy", std::chrono::milliseconds(100));
      ADD_FAILURE() << "a copy of a busy database was taken for a snapshot";
    } catch (const SQLite::Exception& error) {
      EXPECT_EQ(error.getErrorCode(), SQLITE_BUSY) << error.what();
    }
    EXPECT_FALSE(on_disk(root / "busy"));
    holder.exec("ROLLBACK");
  }
  // The same id is used again on purpose. An id folder that exists is refused, so this call
  // succeeds just because the failed one removed its own.
  const fs::path snapshot = translation::sessions::take_snapshot(db_path, root, "busy", std::chrono::milliseconds(100));
  SQLite::Database copy(snapshot.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(sqlite_test::text(copy, "SELECT target_en FROM dictionary_entries WHERE source_ru = 'Вал'"), "Shaft");
}

}  // namespace
}  // namespace journal_test

namespace journal_test {
namespace {

TEST_F(JournalTest, CleanupDeletesOnlyTheRegisteredOwnedFile) {
  TranslationSessionStore store(db_path);
  auto session = store.create_session(project_id, project_path, report, settings, plan());
  const auto documents = store.documents(session.id);
  // Stands for a copy left half written by an interrupted run. Its path is the registered one and
  // has the owned form, so it may be deleted.
  sqlite_test::write_bytes(documents[0].working_path, "half");
  EXPECT_TRUE(store.cleanup_registered_working_files(documents[0].id).empty());
  EXPECT_FALSE(on_disk(documents[0].working_path));
  EXPECT_TRUE(store.cleanup_registered_working_files(documents[0].id).empty()) << "nothing left to delete";

  // This is the second document's own output path. It lacks the dot, the digits and the .working
  // part, so it isn't of the owned form.
  const fs::path foreign = output_folder / "b_EN.cdw";
  sqlite_test::write_bytes(foreign, "published by someone");
  // Points the stored row at that file behind the store's back. Being registered isn't enough for
  // deletion: the name has to have the owned form too.
  sql("UPDATE translation_session_documents SET working_path = '" + foreign.string() +
      "' WHERE id = " + std::to_string(documents[1].id));
  // The refusal comes back as a conflict text and not as an exception, and the file keeps its
  // bytes.
  EXPECT_EQ(store.cleanup_registered_working_files(documents[1].id),
            std::vector<std::string>{"небезопасный служебный путь не удалён: " + foreign.string()});
  EXPECT_EQ(sqlite_test::read_bytes(foreign), "published by someone");
}

}  // namespace
}  // namespace journal_test
