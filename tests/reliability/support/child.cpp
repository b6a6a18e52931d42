/*
 * Runs a case body in a forked copy of the process and tells the parent how it ended. The two
 * sides share only the exit status and two files in the case folder, the log and the outcome,
 * which the parent reads once the child has been reaped.
 */
#include "reliability/support/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "helpers/text_files.hpp"

namespace reliability {

namespace fs = std::filesystem;

namespace {

using test_helpers::read_text;

// The child's side: its own process group, folders and output, then the body.
[[noreturn]] void child_main(const fs::path& folder, const CaseBody& body) {
  // A group of its own lets the parent's kill(-pid) also reach processes the body starts.
  setpgid(0, 0);
  const int log = ::open((folder / "child.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // If the log cannot be opened, output keeps going to the parent's streams.
  if (log >= 0) {
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    ::close(log);
  }
  const fs::path temporary = folder / "tmp";
  const fs::path runtime = folder / "run";
  fs::create_directories(temporary);
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  setenv("TMPDIR", temporary.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  CaseContext context{folder};
  int code = 0;
  try {
    body(context);
  } catch (const std::exception& error) {
    context.outcome["failure"] = error.what();
    code = BODY_FAILED_EXIT;
  } catch (...) {
    context.outcome["failure"] = "an exception that is not a std::exception";
    code = BODY_FAILED_EXIT;
  }
  {
    // The inner block closes the stream, because _exit runs no destructors and would lose buffered
    // text.
    std::ofstream out(folder / "outcome.json", std::ios::binary | std::ios::trunc);
    // Invalid UTF-8 is replaced instead of throwing, as no handler surrounds this step.
    out << context.outcome.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // No exit handlers or static destructors of the forked copy of the parent.
  _exit(code);
}

}  // namespace

bool has_sanitizer_report(const std::string& log) {
  // Plain substrings, so a body that prints one of them itself is also counted.
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "runtime error:", "ERROR: UndefinedBehaviorSanitizer", "WARNING: ThreadSanitizer"}) {
    if (log.find(marker) != std::string::npos) return true;
  }
  return false;
}

ChildStatus run_in_child(const fs::path& folder, const CaseBody& body, std::chrono::seconds limit) {
  fs::create_directories(folder);
  // Text still buffered at the fork would be copied into the child and written a second time.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) child_main(folder, body);
  // The child may not have set its group yet; set it from here too, so a hang kills all of it.
  setpgid(pid, pid);

  ChildStatus status;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int raw = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &raw, WNOHANG);
    if (done == pid) break;
    // Checked after waitpid, so a child that has already ended is not taken for hung.
    if (std::chrono::steady_clock::now() >= deadline) {
      status.hung = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      // Blocks until the killed child is reaped, leaving no zombie.
      waitpid(pid, &raw, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A hung child keeps exit_code -1 and signal 0, so the parent's own SIGKILL does not look like a
  // crash.
  if (!status.hung) {
    // A body that threw gives exited with code 3; an abort gives SIGABRT in signal and exited
    // stays false.
    if (WIFEXITED(raw)) {
      status.exited = true;
      status.exit_code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
      status.signal = WTERMSIG(raw);
    }
  }
  status.log = read_text(folder / "child.log");
  status.sanitizer_report = has_sanitizer_report(status.log);
  const std::string outcome = read_text(folder / "outcome.json");
  // With exceptions off, a half-written file parses to a discarded value, which becomes an empty
  // object below.
  if (!outcome.empty()) status.outcome = Json::parse(outcome, nullptr, false);
  if (status.outcome.is_discarded()) status.outcome = Json::object();
  return status;
}

}  // namespace reliability
