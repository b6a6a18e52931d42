// The tests' main on POSIX: every test process takes a lock folder of its own
// (XDG_RUNTIME_DIR), so that tests which open gateways under the default
// controller lock name can run in parallel without taking each other's lock.
// A child process a test starts inherits the folder, so cross-process lock
// tests still meet.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* temp = std::getenv("TMPDIR");
  std::string pattern = std::string(temp != nullptr && temp[0] == '/' ? temp : "/tmp") + "/verlinde-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  ::setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
  int status = RUN_ALL_TESTS();
  std::error_code ignored;  // a folder left in the temporary folder harms nothing
  std::filesystem::remove_all(pattern, ignored);
  return status;
}
