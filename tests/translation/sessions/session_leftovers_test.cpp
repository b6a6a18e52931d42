// What a killed writer leaves beside its working file: recovery and the
// clean-up delete the ".bak" sibling and the specification's source copy
// folders, and nothing else.
#include <gtest/gtest.h>

#include "translation/sessions/journal_fixture.hpp"

namespace journal_test {
namespace {

using translation::SessionDocument;
using translation::TranslationSessionStore;

const std::string TOKEN_1 = "0123456789abcdef0123456789abcdef";
const std::string TOKEN_2 = "fedcba9876543210fedcba9876543210";
const std::string TOKEN_3 = "00000000000000000000000000000000";

class LeftoversTest : public JournalTest {
 protected:
  TranslationSessionStore store{db_path};
  std::string session;
  std::vector<SessionDocument> rows;

  LeftoversTest() {
    session = store.create_session(project_id, project_path, report, settings, plan()).id;
    rows = store.documents(session);
  }

  fs::path bak_of(const fs::path& path) const { return fs::path(path.string() + ".bak"); }
  fs::path in_output(const std::string& name) const { return output_folder / name; }

  // A killed run's leftovers of the specification (row 3, source "c.spw") and of a drawing (row 1),
  // and everything beside them that is not theirs.
  void leave_a_killed_run() {
    for (const auto& row : rows) {
      sqlite_test::write_bytes(row.working_path, "half written");
      sqlite_test::write_bytes(bak_of(row.working_path), "backup");
    }
    sqlite_test::write_bytes(in_output(".spw-source-" + TOKEN_1) / "c.spw", "copy");
    sqlite_test::write_bytes(in_output(".spw-source-" + TOKEN_1) / "c.spw.bak", "copy backup");
    fs::create_directories(in_output(".spw-source-" + TOKEN_3));  // made, killed before the copy
    // Not theirs: another file inside, another source's copy, a name that is not the pattern, an output's ".bak".
    sqlite_test::write_bytes(in_output(".spw-source-" + TOKEN_2) / "c.spw", "copy");
    sqlite_test::write_bytes(in_output(".spw-source-" + TOKEN_2) / "notes.txt", "user's");
    sqlite_test::write_bytes(in_output(".spw-source-" + std::string(32, 'A')) / "c.spw", "copy");
    sqlite_test::write_bytes(in_output(".spw-source-" + TOKEN_1 + "0") / "c.spw", "copy");
    sqlite_test::write_bytes(in_output(".spw-source-abc") / "c.spw", "copy");
    sqlite_test::write_bytes(in_output("c_EN.spw.bak"), "not a working file's");
    sqlite_test::write_bytes(in_output("notes.bak"), "user's");
  }

  void expect_only_foreign_files_left() const {
    for (const auto& row : rows) {
      EXPECT_FALSE(on_disk(row.working_path)) << row.working_path;
      EXPECT_FALSE(on_disk(bak_of(row.working_path))) << row.working_path;
    }
    EXPECT_FALSE(on_disk(in_output(".spw-source-" + TOKEN_1)));
    EXPECT_FALSE(on_disk(in_output(".spw-source-" + TOKEN_3)));
    for (const std::string& kept :
         {".spw-source-" + TOKEN_2 + "/c.spw", ".spw-source-" + TOKEN_2 + "/notes.txt",
          ".spw-source-" + std::string(32, 'A') + "/c.spw", ".spw-source-" + TOKEN_1 + "0/c.spw",
          std::string(".spw-source-abc/c.spw"), std::string("c_EN.spw.bak"), std::string("notes.bak")})
      EXPECT_TRUE(on_disk(output_folder / kept)) << kept;
  }
};

TEST_F(LeftoversTest, RecoveryDeletesAKilledRunsBackupsAndSourceCopiesAndNothingElse) {
  for (const auto& row : rows) store.mark_processing(row.id);
  leave_a_killed_run();
  const auto recovery = store.recover(session);
  EXPECT_TRUE(recovery.conflicts.empty()) << recovery.conflicts.front();
  EXPECT_EQ(recovery.reset_count, 3);
  expect_only_foreign_files_left();
}

TEST_F(LeftoversTest, TheCleanUpOfAFailedDocumentDeletesTheSame) {
  leave_a_killed_run();
  for (const auto& row : rows) EXPECT_TRUE(store.cleanup_registered_working_files(row.id).empty());
  expect_only_foreign_files_left();
}

TEST_F(LeftoversTest, RecoveryOfAVerifiedCopyFinishesThePublishingAndClearsItsLeftovers) {
  const auto& spec = rows[2];
  sqlite_test::write_bytes(spec.working_path, "verified");
  sqlite_test::write_bytes(bak_of(spec.working_path), "backup");
  sqlite_test::write_bytes(in_output(".spw-source-" + TOKEN_1) / "c.spw", "copy");
  store.mark_processing(spec.id);
  store.mark_verified_working(spec.id, translation::sha256_file(spec.working_path), Json::object());
  const auto recovery = store.recover(session);
  EXPECT_TRUE(recovery.conflicts.empty());
  EXPECT_EQ(store.document(spec.id).state, "committed");
  EXPECT_EQ(sqlite_test::read_bytes(spec.output_path), "verified");
  EXPECT_FALSE(on_disk(bak_of(spec.working_path)));
  EXPECT_FALSE(on_disk(in_output(".spw-source-" + TOKEN_1)));
}

// A drawing's run makes no source copy folder: one of its source's name is left alone.
TEST_F(LeftoversTest, ADrawingLeavesSourceCopyFoldersAlone) {
  sqlite_test::write_bytes(in_output(".spw-source-" + TOKEN_1) / "a.cdw", "copy");
  EXPECT_TRUE(store.cleanup_registered_working_files(rows[0].id).empty());
  EXPECT_TRUE(on_disk(in_output(".spw-source-" + TOKEN_1) / "a.cdw"));
}

// A working path that is not owned owns no leftovers either.
TEST_F(LeftoversTest, AnAlteredWorkingPathDeletesNoLeftover) {
  const fs::path altered = output_folder / ".c_EN.working.spw";
  sql("UPDATE translation_session_documents SET working_path = '" + altered.string() +
      "' WHERE id = " + std::to_string(rows[2].id));
  sqlite_test::write_bytes(bak_of(altered), "backup");
  sqlite_test::write_bytes(in_output(".spw-source-" + TOKEN_1) / "c.spw", "copy");
  store.mark_processing(rows[2].id);
  const auto recovery = store.recover(session);
  EXPECT_FALSE(recovery.conflicts.empty());
  EXPECT_TRUE(on_disk(bak_of(altered)));
  EXPECT_TRUE(on_disk(in_output(".spw-source-" + TOKEN_1) / "c.spw"));
}

// A deletion the system refuses is reported with its reason in the user's language, never the library's English.
TEST_F(LeftoversTest, AFailedDeletionNamesTheSystemsReasonInRussian) {
  const auto& spec = rows[2];
  sqlite_test::write_bytes(spec.working_path, "half written");
  const fs::path source_copy = in_output(".spw-source-" + TOKEN_1);
  sqlite_test::write_bytes(source_copy / "c.spw", "copy");
  if (!test_helpers::deny_writing(output_folder)) GTEST_SKIP() << "the system offers no way to deny this user writing";
  const auto failures = store.cleanup_registered_working_files(spec.id);
  test_helpers::allow_writing(output_folder);
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "не удалось удалить служебный файл " + spec.working_path.string() + ": нет доступа",
                          "не удалось удалить служебную папку " + source_copy.string() + ": нет доступа"}));
  EXPECT_TRUE(on_disk(spec.working_path));
  EXPECT_FALSE(on_disk(source_copy / "c.spw")) << "what could be deleted is gone";
}

}  // namespace
}  // namespace journal_test
