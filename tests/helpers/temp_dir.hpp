#pragma once

// A temporary folder of one test, removed with everything in it at the end.

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "platform/os/path_rules.hpp"

namespace test_helpers {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "verlinde-test-") {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // `name` is UTF-8 text, as the tests' literals are.
  std::filesystem::path operator/(const std::string& name) const { return path_ / os::path_from_text(name); }

 private:
  std::filesystem::path path_;
};

}  // namespace test_helpers
