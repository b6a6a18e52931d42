/*
 * Checks how paths are compared, resolved and turned into text, and what the process reports about
 * itself, its home folder and its thread names. The expected case rule and list separator depend
 * on the platform, so the first test has one branch for Windows and one for the rest.
 */
#include "platform/os/path_rules.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/os/process.hpp"

TEST(PathRules, PlatformCaseRule) {
#ifdef _WIN32
  EXPECT_TRUE(os::paths_fold_case());
  EXPECT_EQ(os::path_compare_key("C:/OUT/File.cdw"), os::path_compare_key("c:\\out\\file.CDW"));
  EXPECT_EQ(os::path_list_separator(), ';');
#else
  EXPECT_FALSE(os::paths_fold_case());
  EXPECT_EQ(os::path_compare_key("/OUT/File.cdw"), std::filesystem::path("/OUT/File.cdw"));
  EXPECT_NE(os::path_compare_key("/OUT/a"), os::path_compare_key("/out/a"));
  EXPECT_EQ(os::path_list_separator(), ':');
#endif
}

TEST(PathRules, ResolveNeedsNoExistingPath) {
  // None of these folders need exist: "x/.." cancels out, leaving no-such/y.
  const auto resolved = os::resolve_path(std::filesystem::temp_directory_path() / "no-such" / "x" / ".." / "y");
  EXPECT_TRUE(resolved.is_absolute());
  EXPECT_EQ(resolved.filename(), "y");
  EXPECT_EQ(resolved.parent_path().filename(), "no-such");
}

TEST(PathRules, Utf8Text) { EXPECT_EQ(os::path_text(os::path_from_text("/tmp/Чертёж.cdw")), "/tmp/Чертёж.cdw"); }

TEST(Process, FactsAndHome) {
  EXPECT_GT(os::process_id(), 0);
  ASSERT_TRUE(os::executable_path());
  EXPECT_TRUE(os::executable_path()->is_absolute());
  if (const auto home = os::home_folder()) {
    EXPECT_EQ(os::expand_user("~"), *home);
    EXPECT_EQ(os::expand_user("~/a/b"), *home / "a" / "b");
  }
  // A tilde stands for the home folder just when it is the whole first component.
  EXPECT_EQ(os::expand_user("~other/a"), std::filesystem::path("~other/a"));
  EXPECT_EQ(os::expand_user("/x/~"), std::filesystem::path("/x/~"));
}

TEST(Process, ThreadName) {
  std::string seen;
  // The name is set and read inside a thread of its own, so the test runner's thread keeps its
  // name.
  std::thread([&] {
    os::set_current_thread_name("KompasSTA");
    seen = os::current_thread_name();
  }).join();
#if defined(__linux__)
  EXPECT_EQ(seen, "KompasSTA");
#endif
}
