// Run folders: the owner marker, and the removal of the folders that dead runs left.
#include "corvane/run_folder.hpp"

#include <gtest/gtest.h>

#include <QProcess>
#include <chrono>
#include <fstream>

#include "helpers/finished_process.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/os/process.hpp"

namespace {

namespace fs = std::filesystem;

// The parent folders are made first, because an output stream does not create them and would fail
// here without a word. A file already there is overwritten.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(RunFolders, AMarkerHoldsThisProcessAndReadsBack) {
  test_helpers::TempDir parent{"verlinde-run-folders-"};
  corvane::mark_run_folder(parent.path());
  EXPECT_EQ(corvane::run_folder_owner(parent.path()), os::process_id());
  struct Case {
    const char* name;
    std::string text;
  };
  // These texts replace the marker in turn, and the owner must come back empty, not as some
  // number. "12" with a second line or a leading blank would pass a lenient parser as 12, and
  // forty nines do not fit in a long.
  const Case unreadable[] = {{"empty", ""},
                             {"not a number", "abc\n"},
                             {"zero", "0\n"},
                             {"negative", "-5\n"},
                             {"two lines", "12\n34\n"},
                             {"blank before", " 12"},
                             {"too long", std::string(40, '9')}};
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.name);
    write(parent.path() / corvane::RUN_FOLDER_MARKER, c.text);
    EXPECT_FALSE(corvane::run_folder_owner(parent.path()).has_value());
  }
}

// Only a folder with the prefix whose marker names a process that has ended is removed; never by its name alone.
TEST(RunFolders, TheNextRunRemovesOnlyTheFoldersOfDeadRuns) {
  const long dead = test_helpers::id_of_a_finished_process();
  // Process ids are used again by the system, so the test first makes sure that one owner has
  // really ended and the other is alive; otherwise the removals below would prove nothing.
  ASSERT_GT(dead, 0);
  ASSERT_FALSE(os::process_running(dead));
  ASSERT_TRUE(os::process_running(os::process_id()));
  test_helpers::TempDir parent{"verlinde-run-folders-"};
  // Makes a run folder with its marker and one more file, so that a removal has to deal with a
  // folder that is not empty.
  const auto marked = [&](const std::string& name, long owner) {
    write(parent / name / corvane::RUN_FOLDER_MARKER, std::to_string(owner) + "\n");
    write(parent / name / "journal.jsonl", "{}");
  };
  marked("verlinde_batch_dead", dead);
  marked("verlinde_batch_live", os::process_id());
  write(parent / "verlinde_batch_unmarked" / "journal.jsonl", "{}");
  write(parent / "verlinde_batch_garbled" / corvane::RUN_FOLDER_MARKER, "pid?");
  marked("verlinde_analysis_dead", dead);  // another prefix
  marked("linked_target", dead);           // reached only through a link with the prefix
  fs::create_directory_symlink(parent / "linked_target", parent / "verlinde_batch_link");
  write(parent / "verlinde_batch_file", std::to_string(dead));

  corvane::remove_dead_run_folders(parent.path(), "verlinde_batch_");

  EXPECT_FALSE(fs::exists(parent / "verlinde_batch_dead"));
  for (const char* kept : {"verlinde_batch_live/journal.jsonl", "verlinde_batch_unmarked/journal.jsonl",
                           "verlinde_batch_garbled", "verlinde_analysis_dead/journal.jsonl", "verlinde_batch_link",
                           "linked_target/journal.jsonl", "verlinde_batch_file"}) {
    SCOPED_TRACE(kept);
    // symlink_status looks at the link itself. A plain exists would follow verlinde_batch_link and
    // report on its target instead.
    EXPECT_TRUE(fs::exists(fs::symlink_status(parent / kept)));
  }
  // A parent that does not exist holds nothing to remove and is no error.
  EXPECT_NO_THROW(corvane::remove_dead_run_folders(parent / "absent", "verlinde_batch_"));
}

// The sweeps between two readings of the parent look again at what the last reading left: a run that has ended
// since loses its folder at once; a folder made after the reading waits for the next one.
TEST(RunFolders, ASweepBetweenReadingsRemovesTheFoldersOfRunsThatEndedSince) {
  // A child process whose end the test decides: it is alive for the first sweep and is killed
  // before the second.
  QProcess running;
  running.start(QStringLiteral("sleep"), {QStringLiteral("60")});
  ASSERT_TRUE(running.waitForStarted());
  // The id has to be taken while the child runs, since QProcess gives 0 once it has ended.
  const long later_dead = static_cast<long>(running.processId());
  const long dead = test_helpers::id_of_a_finished_process();
  ASSERT_GT(dead, 0);
  ASSERT_TRUE(os::process_running(later_dead));
  test_helpers::TempDir parent{"verlinde-run-folders-"};
  const auto marked = [&](const std::string& name, long owner) {
    write(parent / name / corvane::RUN_FOLDER_MARKER, std::to_string(owner) + "\n");
    write(parent / name / "journal.jsonl", "{}");
  };
  marked("verlinde_batch_ends_later", later_dead);
  write(parent / "verlinde_batch_marked_later" / "journal.jsonl", "{}");
  marked("verlinde_batch_own", os::process_id());
  marked("old_verlinde_batch_dead", dead);  // the prefix inside the name, not at its start
  marked("verlinde_batc", dead);            // a part of the prefix only
  marked("verlinde_batch_dead", dead);

  using Clock = corvane::RunFolderSweeps::Clock;
  // Ten minutes between two readings of the parent. The times are handed to remove_dead as
  // arguments, so the test moves the clock forward without waiting.
  corvane::RunFolderSweeps sweeps(std::chrono::minutes(10));
  const auto start = Clock::now();
  // The first sweep reads the parent, removes the dead run's folder and remembers the others with
  // the prefix, the one without a marker among them.
  sweeps.remove_dead(parent.path(), "verlinde_batch_", start);
  EXPECT_FALSE(fs::exists(parent / "verlinde_batch_dead"));
  for (const char* kept : {"verlinde_batch_ends_later", "verlinde_batch_marked_later", "verlinde_batch_own",
                           "old_verlinde_batch_dead", "verlinde_batc"}) {
    SCOPED_TRACE(kept);
    EXPECT_TRUE(fs::exists(parent / kept / "journal.jsonl"));
  }

  running.kill();
  // Waiting also collects the killed child. Until then its id still exists in the system and the
  // process would count as running.
  ASSERT_TRUE(running.waitForFinished());
  ASSERT_FALSE(os::process_running(later_dead));
  // This folder was there at the first reading and gets its marker only now, so the marker must be
  // read again at the next sweep. The folder made on the next line is unknown to that reading.
  write(parent / "verlinde_batch_marked_later" / corvane::RUN_FOLDER_MARKER, std::to_string(dead) + "\n");
  marked("verlinde_batch_made_later", dead);

  struct Sweep {
    const char* name;
    Clock::time_point when;
    std::vector<const char*> removed, kept;
  };
  // One minute after the start is within the ten, so the sweep works from the remembered folders
  // and misses the new one. Eleven minutes is past them, so the parent is read again and the new
  // folder goes.
  const Sweep sweeps_in_turn[] = {
      {"between readings",
       start + std::chrono::minutes(1),
       {"verlinde_batch_ends_later", "verlinde_batch_marked_later"},
       {"verlinde_batch_made_later", "verlinde_batch_own", "old_verlinde_batch_dead", "verlinde_batc"}},
      {"the next reading",
       start + std::chrono::minutes(11),
       {"verlinde_batch_made_later"},
       {"verlinde_batch_own", "old_verlinde_batch_dead", "verlinde_batc"}},
  };
  // The order of the sweeps matters, because the same object carries what it remembers from one to
  // the next.
  for (const auto& sweep : sweeps_in_turn) {
    SCOPED_TRACE(sweep.name);
    sweeps.remove_dead(parent.path(), "verlinde_batch_", sweep.when);
    for (const char* name : sweep.removed) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(fs::exists(parent / name));
    }
    for (const char* name : sweep.kept) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(fs::exists(parent / name / "journal.jsonl"));
    }
  }
}

}  // namespace
