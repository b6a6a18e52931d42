#include "platform/os/file_publish.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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
