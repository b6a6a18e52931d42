#pragma once

// The stored fixtures under tests/fixtures/, found from the source folder (a
// compiler cache may give __FILE__ as a path relative to the build folder).

#include <filesystem>
#include <string>

namespace test_helpers {

inline std::filesystem::path fixtures_dir() {
  return std::filesystem::path(VERLINDE_SOURCE_DIR) / "tests" / "fixtures";
}

// A simulator document file of tests/fixtures/kompas_sim/.
inline std::filesystem::path sim_fixture_path(const std::string& name) { return fixtures_dir() / "kompas_sim" / name; }

}  // namespace test_helpers
