// Recovery before a resumed run, a crash at every step of publishing, and the
// journal used from two threads at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <thread>

#include "platform/os/file_publish.hpp"
#include "translation/sessions/journal_fixture.hpp"

namespace journal_test {
namespace {

using translation::SessionDocument;
using translation::TranslationSessionStore;

// Puts a missing file and a file's bytes into one comparable string, so a case can demand either
// with the same EXPECT_EQ.
std::string content(const fs::path& path) { return on_disk(path) ? sqlite_test::read_bytes(path) : "<absent>"; }
// Hashes the bytes through a scratch file, so expected hashes come from the same sha256_file that
// the tests use on real working copies.
std::string hash_of(const std::string& bytes) {
  sqlite_test::TempFolder scratch;
  sqlite_test::write_bytes(scratch / "f", bytes);
  return translation::sha256_file(scratch / "f");
}

// The journalled state of the first document and its files, then what recovery must make of them.
TEST_F(JournalTest, RecoveryOfEveryJournalledStateAndFilesOnDisk) {
  // One row of the recovery table. The setup gets the document as the store planned it, and the
  // conflicts are a function of that document because the expected messages contain paths that
  // exist only once the session is created.
  struct Case {
    const char* name;
    std::function<void(TranslationSessionStore&, const SessionDocument&)> setup;
    std::int64_t committed, recovered, reset;
    std::function<std::vector<std::string>(const SessionDocument&)> conflicts;
    std::string document_state, output, working;  // contents afterwards, "<absent>" for none
  };
  // An empty list does double duty: it is the expected conflicts, and further down it selects
  // "running" with no last error as the expected session state.
  auto none = [](const SessionDocument&) { return std::vector<std::string>{}; };
  // Writes to the journal only and touches no file. The hash is passed in rather than read from
  // disk, so a case can record a hash that the file does not have, or one for a file that is not
  // there at all.
  auto verified = [](TranslationSessionStore& store, const SessionDocument& d, const std::string& hash) {
    store.mark_processing(d.id);
    store.mark_verified_working(d.id, hash, Json{{"replacement_count", 1}});
  };
  const std::string W = "verified copy";
  const std::vector<Case> cases = {
      {"verified with the working file",
       [&](auto& store, const auto& d) {
         // The crash fell between verification and the rename. Recovery has to do the rename
         // itself and then commit, which counts as both committed and recovered.
         sqlite_test::write_bytes(d.working_path, W);
         verified(store, d, hash_of(W));
       },
       1, 1, 0, none, "committed", W, "<absent>"},
      {"verified, renamed before the crash",
       [&](auto& store, const auto& d) {
         // The bytes already sit at the output path while the journal still says verified. A
         // matching hash is enough to commit, and nothing is left to rename.
         sqlite_test::write_bytes(d.output_path, W);
         verified(store, d, hash_of(W));
       },
       1, 1, 0, none, "committed", W, "<absent>"},
      {"verified with both files",
       [&](auto& store, const auto& d) {
         // Both files hold the same bytes that the journal expects, and recovery still refuses: it
         // picks neither one, deletes neither one and leaves the state as it was.
         sqlite_test::write_bytes(d.output_path, W);
         sqlite_test::write_bytes(d.working_path, W);
         verified(store, d, hash_of(W));
       },
       0, 0, 0,
       [](const auto& d) {
         return std::vector<std::string>{"Одновременно существуют рабочий и окончательный файлы: " +
                                         d.output_path.string()};
       },
       "verified_working", W, W},
      {"verified with neither", [&](auto& store, const auto& d) { verified(store, d, hash_of(W)); }, 0, 0, 0,
       [](const auto& d) {
         return std::vector<std::string>{"Проверенная рабочая копия потеряна: " + d.working_path.string()};
       },
       "verified_working", "<absent>", "<absent>"},
      {"verified with a wrong hash",
       [&](auto& store, const auto& d) {
         // The journal gets the hash of W while the disk holds other bytes. The copy must not be
         // published, and it stays on disk as it was found.
         sqlite_test::write_bytes(d.working_path, "other bytes");
         verified(store, d, hash_of(W));
       },
       0, 0, 0,
       [](const auto& d) {
         return std::vector<std::string>{"Хеш проверенной копии не совпадает: " + d.working_path.string()};
       },
       "verified_working", "<absent>", "other bytes"},
      {"verified, an output name taken just before the rename",
       [&](auto& store, const auto& d) {
         // A name that is no file passes the candidate choice; only the refusing rename meets it.
         sqlite_test::write_bytes(d.working_path, W);
         // The link's target is never created, so the link dangles: a check that follows links
         // finds nothing there, yet the name is taken.
         fs::create_symlink(d.output_path.parent_path() / "elsewhere.cdw", d.output_path);
         verified(store, d, hash_of(W));
       },
       0, 0, 0,
       [](const auto& d) {
         return std::vector<std::string>{"Окончательный путь уже занят: " + d.output_path.string()};
       },
       "verified_working", "<absent>", W},
      {"committed with an edited output",
       [&](auto& store, const auto& d) {
         // The commit is recorded straight from pending, with a hash that the bytes on disk do not
         // have. The document still counts as committed and keeps its state; only the session
         // fails.
         sqlite_test::write_bytes(d.output_path, "edited");
         store.mark_committed(d.id, hash_of(W));
       },
       1, 0, 0,
       [](const auto& d) { return std::vector<std::string>{"Хеш результата не совпадает: " + d.output_path.string()}; },
       "committed", "edited", "<absent>"},
      {"committed with a leftover working file",
       [&](auto& store, const auto& d) {
         // The output matches its hash, so the conflict comes from the leftover alone. Unlike a
         // leftover of a processing document, this one is reported and kept.
         sqlite_test::write_bytes(d.output_path, W);
         sqlite_test::write_bytes(d.working_path, "left");
         store.mark_committed(d.id, hash_of(W));
       },
       1, 0, 0,
       [](const auto& d) {
         return std::vector<std::string>{"Для committed остались рабочие файлы: " + d.output_path.string()};
       },
       "committed", W, "left"},
      {"processing with a leftover",
       [&](auto& store, const auto& d) {
         // The state must be set before the file appears. A working file under a processing
         // document counts as its own unfinished work, so recovery deletes it and resets the
         // document to pending.
         store.mark_processing(d.id);
         sqlite_test::write_bytes(d.working_path, "half");
       },
       0, 0, 1, none, "pending", "<absent>", "<absent>"},
      {"failed with a leftover",
       [&](auto& store, const auto& d) {
         // A failed document is treated like an interrupted one: its leftover goes, it becomes
         // pending again and it is counted in reset.
         store.mark_processing(d.id);
         sqlite_test::write_bytes(d.working_path, "half");
         store.mark_failed(d.id, "сбой");
       },
       0, 0, 1, none, "pending", "<absent>", "<absent>"},
      {"processing with an output",
       [&](auto& store, const auto& d) {
         // No verified hash was ever recorded, so nothing proves that this output belongs to the
         // session. Recovery must neither adopt nor delete it, and the document is not reset.
         store.mark_processing(d.id);
         sqlite_test::write_bytes(d.output_path, "someone's");
       },
       0, 0, 0,
       [](const auto& d) {
         return std::vector<std::string>{"Выходной файл не зарегистрирован как готовый: " + d.output_path.string()};
       },
       "processing", "someone's", "<absent>"},
      {"pending with a working file", [&](auto&, const auto& d) { sqlite_test::write_bytes(d.working_path, "stray"); },
       0, 0, 0,
       [](const auto& d) {
         return std::vector<std::string>{"Для pending найден незарегистрированный рабочий файл: " +
                                         d.working_path.string()};
       },
       "pending", "<absent>", "stray"},
      {"an auxiliary path set",
       [&](auto& store, const auto& d) {
         store.mark_processing(d.id);
         sqlite_test::write_bytes(d.working_path, "half");
         // The column is set by direct SQL on this one document. With it set, recovery stops
         // before any clean-up: the "half" file, which is deleted in the plain processing case,
         // must still be there afterwards.
         sql("UPDATE translation_session_documents SET auxiliary_working_path = '" +
             (d.output_path.parent_path() / "aux").string() + "' WHERE id = " + std::to_string(d.id));
       },
       0, 0, 0,
       [](const auto& d) {
         return std::vector<std::string>{"Сессия содержит небезопасный служебный путь: " + d.output_path.string()};
       },
       "processing", "<absent>", "half"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The folder is emptied for each case, but the database path stays the same, so sessions of
    // earlier cases may still be in the journal. That is why every lookup below goes by this
    // session's or document's id.
    fs::remove_all(output_folder);
    fs::create_directories(output_folder);
    sqlite_test::write_bytes(output_folder / "unrelated.cdw", "keep");
    TranslationSessionStore store(db_path);
    auto session = store.create_session(project_id, project_path, report, settings, plan());
    const auto document = store.documents(session.id)[0];
    test.setup(store, document);
    auto result = store.recover(session.id);
    const auto conflicts = test.conflicts(document);
    EXPECT_EQ(result.conflicts, conflicts);
    EXPECT_EQ(result.committed_count, test.committed);
    EXPECT_EQ(result.recovered_count, test.recovered);
    EXPECT_EQ(result.reset_count, test.reset);
    const auto after = store.session(session.id);
    // One conflict is enough to fail the whole session. Each case yields at most one, so the last
    // error is compared with that single message.
    EXPECT_EQ(after.state, conflicts.empty() ? "running" : "failed");
    EXPECT_EQ(after.last_error, conflicts.empty() ? "" : conflicts[0]);
    const auto stored = store.document(document.id);
    EXPECT_EQ(stored.state, test.document_state);
    // Only cases that went through verification have a stored result. The two cases that call
    // mark_committed directly expect recovered 0 and are left out here.
    if (stored.state == "committed" && test.recovered == 1) {
      EXPECT_EQ(stored.output_sha256, hash_of(W));
      EXPECT_EQ(stored.result["replacement_count"], 1) << "the stored result stays";
    }
    // The symlink case is checked by its target, which shows that the refused rename did not
    // replace the link or write through it.
    if (fs::is_symlink(document.output_path)) {
      EXPECT_EQ(fs::read_symlink(document.output_path), output_folder / "elsewhere.cdw") << "left as it was";
    } else {
      EXPECT_EQ(content(document.output_path), test.output);
    }
    EXPECT_EQ(content(document.working_path), test.working);
    EXPECT_EQ(content(output_folder / "unrelated.cdw"), "keep");
    // The setups touch the first document only, so the other documents of the plan must come out
    // of recovery still pending, even when the session fails.
    for (const auto& other : store.documents(session.id)) {
      if (other.id != document.id) {
        EXPECT_EQ(other.state, "pending");
      }
    }
  }
}

// The steps of publishing one document, as the batch performs them.
enum class Step { processing, working_written, verified, renamed, committed };
// Listed in the order of the enum. The test below compares steps with < and >=, so the declaration
// order has to stay the order in which publishing runs.
constexpr Step STEPS[] = {Step::processing, Step::working_written, Step::verified, Step::renamed, Step::committed};

// Runs the steps in order and returns right after the given one; Step::committed runs to the end.
// The journal is marked processing before the working file is written, and verified before the
// rename, so whatever a stop leaves on disk is already explained by the recorded state.
void publish_until(const TranslationSessionStore& store, const SessionDocument& d, const std::string& bytes,
                   const std::string& hash, Step last) {
  store.mark_processing(d.id);
  if (last == Step::processing) return;
  sqlite_test::write_bytes(d.working_path, bytes);
  if (last == Step::working_written) return;
  store.mark_verified_working(d.id, hash, Json::object());
  if (last == Step::verified) return;
  // From here until mark_committed the file is at its final name while the journal still says
  // verified, which is the gap that the renamed step stops in.
  os::rename_no_replace(d.working_path, d.output_path);
  if (last == Step::renamed) return;
  store.mark_committed(d.id, hash);
}

// Makes ten runs: five stopping points, first by simply returning in this process, then by killing
// a child process at the same point. Both ways must recover alike, with verification as the
// dividing line between a commit and a fresh start.
TEST_F(JournalTest, ACrashAfterEveryPublishingStepRecoversToOneCommitOrPending) {
  const std::string bytes = "english copy";
  const std::string hash = hash_of(bytes);
  for (bool killed : {false, true}) {
    for (Step last : STEPS) {
      SCOPED_TRACE(std::string(killed ? "killed child, " : "") + "stopped after step " +
                   std::to_string(static_cast<int>(last)));
      fs::remove_all(output_folder);
      fs::create_directories(output_folder);
      TranslationSessionStore store(db_path);
      auto session = store.create_session(project_id, project_path, report, settings, plan());
      const auto documents = store.documents(session.id);
      const auto& d = documents[0];
      // Outputs of other documents that recovery must leave alone.
      sqlite_test::write_bytes(documents[1].working_path, "foreign");
      // This second document is failed with a leftover file in every run, so recovery always
      // resets at least one document, whatever step the first one reached.
      store.mark_processing(documents[1].id);
      store.mark_failed(documents[1].id, "x");
      sqlite_test::write_bytes(output_folder / "unrelated.cdw", "keep");
      if (killed) {
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
          publish_until(store, d, bytes, hash, last);
          // SIGKILL cannot be caught, so no destructor or exit handler runs in the child and only
          // what the steps had already done remains.
          raise(SIGKILL);
          // Reached only if the signal did not end the child. The normal exit then fails the
          // WIFSIGNALED check in the parent.
          _exit(0);
        }
        int status = 0;
        // Recovery may start only once the child is gone. Requiring SIGKILL as the cause of death
        // also shows that the child got through its steps and did not end earlier in some other
        // way.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      } else {
        publish_until(store, d, bytes, hash, last);
      }
      auto result = store.recover(session.id);
      EXPECT_TRUE(result.conflicts.empty()) << ::testing::PrintToString(result.conflicts);
      EXPECT_EQ(store.session(session.id).state, "running");
      const auto stored = store.document(d.id);
      // Once the hash is in the journal, the copy can be finished: recovery renames it, or finds
      // it already renamed. Before that there is nothing to check the bytes against, so the
      // document starts over.
      if (last >= Step::verified) {
        EXPECT_EQ(stored.state, "committed");
        EXPECT_EQ(stored.output_sha256, hash);
        EXPECT_EQ(content(d.output_path), bytes);
        EXPECT_EQ(result.committed_count, 1);
        // With a stop after the last step the document was already committed, so it is counted as
        // committed but not as recovered.
        EXPECT_EQ(result.recovered_count, last == Step::committed ? 0 : 1);
      } else {
        EXPECT_EQ(stored.state, "pending");
        EXPECT_EQ(content(d.output_path), "<absent>");
      }
      EXPECT_FALSE(on_disk(d.working_path));
      EXPECT_FALSE(on_disk(documents[1].working_path)) << "an owned leftover of a failed document goes";
      EXPECT_EQ(store.document(documents[1].id).state, "pending");
      EXPECT_EQ(content(output_folder / "unrelated.cdw"), "keep");
      // The failed second document gives 1. The first adds another when it stopped at processing
      // or working_written, making 2.
      EXPECT_EQ(result.reset_count, last < Step::verified ? 2 : 1);
      // A second recovery finds nothing more to do.
      auto again = store.recover(session.id);
      EXPECT_TRUE(again.conflicts.empty());
      // The committed count is left out of the sum because a document that is already committed is
      // counted again at each recovery.
      EXPECT_EQ(again.recovered_count + again.reset_count, 0);
    }
  }
}

// Two threads share one store object: the worker drives every document through its states while
// this thread changes and reads the session. Only journal rows are involved, so "h" can stand for
// a hash and no files are written.
TEST_F(JournalTest, TheWindowAndTheWorkerUseTheJournalAtOnce) {
  TranslationSessionStore store(db_path);
  auto session = store.create_session(project_id, project_path, report, settings, plan());
  const auto documents = store.documents(session.id);
  std::vector<std::string> failures;
  // An exception that leaves a thread's function ends the whole process, so it is kept as text and
  // reported after the join.
  std::thread worker([&] {
    try {
      for (int round = 0; round < 10; ++round)
        for (const auto& d : documents) {
          // From the second round on, the documents start out committed, so the store has to
          // accept starting a committed document again.
          store.mark_processing(d.id);
          store.mark_verified_working(d.id, "h", Json{{"round", round}});
          store.mark_committed(d.id, "h");
        }
    } catch (const std::exception& error) {
      failures.push_back(error.what());
    }
  });
  for (int round = 0; round < 10; ++round) {
    // Even rounds pause and odd rounds resume, so the last round, 9, leaves the session running.
    store.set_session_state(session.id, round % 2 ? "running" : "paused");
    store.check_compatibility(session.id, report, settings, plan());
    EXPECT_EQ(store.documents(session.id).size(), 3u);
  }
  // The join must come before failures is read, because the vector has no lock of its own.
  worker.join();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  for (const auto& d : store.documents(session.id)) {
    EXPECT_EQ(d.state, "committed");
    // Ten rounds give ten attempts, and the stored result is that of round 9, so no update was
    // lost or applied late.
    EXPECT_EQ(d.attempts, 10);
    EXPECT_EQ(d.result["round"], 9);
  }
  EXPECT_TRUE(store.complete_if_finished(session.id));
}

}  // namespace
}  // namespace journal_test
