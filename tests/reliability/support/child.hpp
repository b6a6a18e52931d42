#pragma once

// One reliability case per forked child: the child gets its own case folder,
// temporary folder and XDG_RUNTIME_DIR (so its controller lock is its own),
// writes what it saw into "outcome.json" and its output into "child.log"; the
// parent counts a crash, a sanitizer report or a hang past the time limit
// instead of dying with it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace reliability {

using Json = nlohmann::ordered_json;

// What the case body sees inside the child.
struct CaseContext {
  std::filesystem::path folder;  // the case folder
  Json outcome = Json::object();  // written to "outcome.json" when the body returns
};

using CaseBody = std::function<void(CaseContext&)>;

struct ChildStatus {
  bool exited = false;       // exited by itself (with `exit_code`)
  int exit_code = -1;
  int signal = 0;            // the signal that ended it, 0 when none
  bool hung = false;         // killed by the parent past the time limit
  bool sanitizer_report = false;
  std::string log;           // the child's stdout and stderr
  Json outcome = Json::object();  // empty when the child wrote none
};

// The exit code of a child whose body threw; the message is in the outcome's "failure".
inline constexpr int BODY_FAILED_EXIT = 3;

// Forks, runs `body` in the child inside `folder` (created when missing) and
// waits at most `limit` for it.
ChildStatus run_in_child(const std::filesystem::path& folder, const CaseBody& body,
                         std::chrono::seconds limit = std::chrono::seconds(120));

// Text that a sanitizer writes when it reports a fault.
bool has_sanitizer_report(const std::string& log);

}  // namespace reliability
