// Run folders: the owner marker, and the removal of the folders that dead runs left.
#include "corvane/run_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "helpers/finished_process.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/os/process.hpp"

namespace {

namespace fs = std::filesystem;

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
  ASSERT_GT(dead, 0);
  ASSERT_FALSE(os::process_running(dead));
  ASSERT_TRUE(os::process_running(os::process_id()));
  test_helpers::TempDir parent{"verlinde-run-folders-"};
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
    EXPECT_TRUE(fs::exists(fs::symlink_status(parent / kept)));
  }
  EXPECT_NO_THROW(corvane::remove_dead_run_folders(parent / "absent", "verlinde_batch_"));
}

}  // namespace
