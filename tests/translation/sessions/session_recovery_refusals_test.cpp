// Recovery fails a session whose committed document lost its issued copy:
// the user would otherwise be told of a copy that is not there.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace journal_test
