#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The default artifacts folder, beside the back-end's own folder; a C++
// build has no package folder, so it is the folder
// "artifacts" beside the executable's folder (<exe dir>/../artifacts),
// resolved; the current folder stands in for the executable's folder when the
// system does not name the executable.
std::filesystem::path default_artifacts_dir();

// The folder that stands in for "beside the package" (the parent of the
// executable's folder), resolved.
std::filesystem::path package_base_dir();

inline constexpr std::string_view DEFAULT_CONTROLLER_LOCK_NAME = "Local\\Corvane.v21.Controller";

// The back-end configuration record. Immutable: every field is
// const; build it with designated initialisers, e.g.
// Settings{.allow_launch = false, .com_poll_ms = 50}.
struct Settings {
  const bool allow_launch = true;
  const bool visible_on_connect = true;
  const std::string log_level = "INFO";
  const int com_poll_ms = 25;
  const std::filesystem::path artifacts_dir = default_artifacts_dir();
  const std::vector<std::filesystem::path> allowed_write_roots = {};
  const std::optional<std::filesystem::path> sdk_root = std::nullopt;
  const std::string controller_lock_name = std::string(DEFAULT_CONTROLLER_LOCK_NAME);

  // allowed_write_roots, or artifacts_dir alone when there are none.
  std::vector<std::filesystem::path> effective_write_roots() const;
  // artifacts_dir / "logs" / "operations.jsonl".
  std::filesystem::path audit_log_path() const;

  // Reads the CORVANE_* variables of the process environment (the program
  // itself never calls it). Raises ArgumentError on a value it refuses.
  static Settings from_env();

  // The same over any source of variables (nothing = unset); for tests.
  using EnvironmentReader = std::function<std::optional<std::string>(const std::string& name)>;
  static Settings from_environment(const EnvironmentReader& read);
};

}  // namespace corvane
