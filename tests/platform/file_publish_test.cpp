#include "platform/os/file_publish.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/sim_test_support.hpp"

namespace {

std::string content(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

TEST(FilePublish, RenameNeverReplacesAnExistingTarget) {
  sim_test::TempDir dir;
  std::ofstream(dir / "new", std::ios::binary) << "new";
  std::ofstream(dir / "old", std::ios::binary) << "old";

  try {
    os::rename_no_replace(dir / "new", dir / "old");
    FAIL() << "an existing target was replaced";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_exists);
  }
  EXPECT_EQ(content(dir / "old"), "old");
  EXPECT_EQ(content(dir / "new"), "new");

  os::rename_no_replace(dir / "new", dir / "published");
  EXPECT_EQ(content(dir / "published"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

TEST(FilePublish, ReplacingWriteSwapsTheWholeFileOrKeepsTheOld) {
  sim_test::TempDir dir;
  const auto target = dir / "report.json";
  os::write_file_replacing(target, "first");
  EXPECT_EQ(content(target), "first");
  os::write_file_replacing(target, "second, longer");
  EXPECT_EQ(content(target), "second, longer");
  auto sibling = target;
  sibling += ".tmp";
  EXPECT_FALSE(std::filesystem::exists(sibling));

  // A folder in the target's place cannot be replaced by a file: the write fails, the folder stays.
  const auto blocked = dir / "blocked";
  std::filesystem::create_directories(blocked / "inside");
  EXPECT_THROW(os::write_file_replacing(blocked, "x"), std::filesystem::filesystem_error);
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "inside"));
  auto blocked_sibling = blocked;
  blocked_sibling += ".tmp";
  EXPECT_FALSE(std::filesystem::exists(blocked_sibling));
}

TEST(FilePublish, ExclusiveCopyKeepsContentBitsAndTimesAndNeverTouchesAnExistingFile) {
  namespace fs = std::filesystem;
  sim_test::TempDir dir;
  const auto source = dir / "source.cdw";
  std::ofstream(source, std::ios::binary) << "drawing bytes";
  const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(50);
  fs::last_write_time(source, stamp);
  fs::permissions(source, fs::perms::owner_read | fs::perms::group_read);
#ifndef _WIN32
  // The access time as the copy finds it (its own read may move the source's afterwards).
  struct stat original {
  }, copied{};
  ASSERT_EQ(::stat(source.c_str(), &original), 0);
#endif

  os::copy_file_exclusive(source, dir / "copy.cdw");
#ifndef _WIN32
  // Before any read of the copy: reading it may move its access time (relatime).
  ASSERT_EQ(::stat((dir / "copy.cdw").c_str(), &copied), 0);
#endif
  EXPECT_EQ(content(dir / "copy.cdw"), "drawing bytes");
  // The source's own time (the file system rounds the stamp to its resolution).
  EXPECT_EQ(fs::last_write_time(dir / "copy.cdw"), fs::last_write_time(source));
  EXPECT_LT(fs::last_write_time(dir / "copy.cdw"), stamp + std::chrono::hours(1));
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir / "copy.cdw").permissions(), fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(copied.st_atim.tv_sec, original.st_atim.tv_sec);
  EXPECT_EQ(copied.st_atim.tv_nsec, original.st_atim.tv_nsec);
#endif

  std::ofstream(dir / "taken.cdw", std::ios::binary) << "someone else's";
  try {
    os::copy_file_exclusive(source, dir / "taken.cdw");
    FAIL() << "an existing file was written";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_exists);
  }
  EXPECT_EQ(content(dir / "taken.cdw"), "someone else's");

  // A source that opens but cannot be read: the file the copy created goes again.
  fs::create_directories(dir / "folder.cdw");
  EXPECT_THROW(os::copy_file_exclusive(dir / "folder.cdw", dir / "partial.cdw"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir / "partial.cdw"));
  fs::permissions(source, fs::perms::owner_all);
}
