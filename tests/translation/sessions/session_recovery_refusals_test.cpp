// Recovery fails a session whose committed document lost its issued copy, or
// whose publishing or clean-up the system refuses: the user would otherwise be
// told of a copy that is not there, or of a batch that can go on.
#include <gtest/gtest.h>

#include <functional>

#include "translation/sessions/journal_fixture.hpp"

namespace journal_test {
namespace {

using translation::TranslationSessionStore;

TEST_F(JournalTest, ACommittedDocumentWhoseOutputIsGoneFailsTheRecovery) {
  TranslationSessionStore store(db_path);
  auto session = store.create_session(project_id, project_path, report, settings, plan());
  const auto document = store.documents(session.id)[0];
  store.mark_processing(document.id);
  sqlite_test::write_bytes(document.working_path, "verified copy");
  store.mark_verified_working(document.id, translation::sha256_file(document.working_path), Json::object());
  fs::rename(document.working_path, document.output_path);
  store.mark_committed(document.id, translation::sha256_file(document.output_path));
  fs::remove(document.output_path);  // deleted by hand after the crash

  const auto result = store.recover(session.id);
  EXPECT_EQ(result.conflicts,
            std::vector<std::string>{"Не найден зарегистрированный результат: " + document.output_path.string()});
  EXPECT_EQ(result.committed_count, 1);
  EXPECT_EQ(result.recovered_count, 0);
  EXPECT_EQ(store.session(session.id).state, "failed");
  EXPECT_EQ(store.session(session.id).last_error, result.conflicts[0]);
  EXPECT_FALSE(on_disk(document.output_path));
}

// The output folder refuses every change: the verified copy cannot be renamed
// onto its output, and a working file left by a crash cannot be deleted.
TEST_F(JournalTest, ARenameOrDeletionTheSystemRefusesFailsTheRecoveryAndKeepsTheJournal) {
  const std::string W = "verified copy";
  struct Case {
    const char* name;
    std::function<void(TranslationSessionStore&, const translation::SessionDocument&)> setup;
    std::function<std::string(const translation::SessionDocument&)> conflict;
    std::string state;  // the document's state afterwards
  };
  const std::vector<Case> cases = {
      {"a verified copy whose rename is refused",
       [&](auto& store, const auto& d) {
         sqlite_test::write_bytes(d.working_path, W);
         store.mark_processing(d.id);
         store.mark_verified_working(d.id, translation::sha256_file(d.working_path), Json::object());
       },
       [](const auto& d) { return "Не удалось подтвердить результат после rename: " + d.output_path.string(); },
       "verified_working"},
      {"a half-written working file whose deletion is refused",
       [&](auto& store, const auto& d) {
         store.mark_processing(d.id);
         sqlite_test::write_bytes(d.working_path, "half");
       },
       [](const auto& d) { return "не удалось удалить служебный файл " + d.working_path.string() + ": нет доступа"; },
       "processing"},
  };
  // One case a document of one session, recovered at once.
  TranslationSessionStore store(db_path);
  auto session = store.create_session(project_id, project_path, report, settings, plan());
  const auto documents = store.documents(session.id);
  std::vector<std::string> conflicts;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    cases[i].setup(store, documents[i]);
    conflicts.push_back(cases[i].conflict(documents[i]));
  }
  if (!test_helpers::deny_writing(output_folder)) GTEST_SKIP() << "the system offers no way to deny this user writing";
  const auto result = store.recover(session.id);
  test_helpers::allow_writing(output_folder);

  EXPECT_EQ(result.conflicts, conflicts);
  EXPECT_EQ(result.committed_count, 0);
  EXPECT_EQ(result.recovered_count, 0);
  EXPECT_EQ(result.reset_count, 0);
  EXPECT_EQ(store.session(session.id).state, "failed");
  EXPECT_EQ(store.session(session.id).last_error, conflicts[0] + "; " + conflicts[1]);
  const auto after = store.documents(session.id);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(after[i].state, cases[i].state);
    EXPECT_EQ(sqlite_test::read_bytes(documents[i].working_path), cases[i].state == "processing" ? "half" : W);
    EXPECT_FALSE(on_disk(documents[i].output_path));
  }
}

}  // namespace
}  // namespace journal_test
