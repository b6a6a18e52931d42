// A pass's temporary folder goes with its scope, whatever it holds when the scope ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/os/path_rules.hpp"
#include "translation/drawing/internal.hpp"

namespace {

namespace fs = std::filesystem;
using translation::drawing_detail::temporary_folder;

// The stream closes when the function returns, so the file is complete before the folder's scope
// ends. The parent folder must exist already, since opening a stream creates none.
void write_file(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  out << "artifact";
}

TEST(PassTemporaryFolder, IsRemovedWithWhatItHoldsWhenTheScopeEnds) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> fill;
  };
  const std::vector<Case> cases = {
      {"left empty, as by a shared gateway", [](const fs::path&) {}},
      {"a file", [](const fs::path& folder) { write_file(folder / "operations.jsonl"); }},
      {"a folder with a file",
       [](const fs::path& folder) {
         fs::create_directories(folder / "logs");
         write_file(folder / "logs" / "operations.jsonl");
       }},
      {"an empty folder", [](const fs::path& folder) { fs::create_directories(folder / "logs"); }},
      {"removed already", [](const fs::path& folder) { fs::remove(folder); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the inner block so that the path can still be checked once the folder
    // object is destroyed at its closing brace.
    fs::path path;
    {
      const auto folder = temporary_folder("verlinde_pass_folder_test_");
      path = os::path_from_text(folder->path().toStdString());
      ASSERT_TRUE(fs::is_directory(path));
      // A backward search from position 0 can match only at the start, so 0 means that the name
      // begins with the prefix.
      EXPECT_EQ(path.filename().string().rfind("verlinde_pass_folder_test_", 0), 0u);
      c.fill(path);
    }
    // symlink_status does not follow links, and its error_code form reports a missing path without
    // throwing.
    std::error_code error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(path, error))) << path;
  }
}

}  // namespace
