// Helper process of the ControllerLock tests (tests/corvane/controller_lock_test.cpp):
//   controller_lock_holder NAME
// acquires ControllerLock NAME and writes one line to stdout: "acquired",
// "busy" or "failed <code>". Then, while holding, it reads commands from stdin:
// "release" releases and answers "released"; "exit" ends the process at once
// without releasing; end of input ends it without releasing.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "corvane/errors.hpp"
#include "corvane/safety/controller_lock.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  corvane::safety::ControllerLock lock(argv[1]);
  try {
    lock.acquire();
    std::cout << "acquired" << std::endl;
  } catch (const corvane::CorvaneError& error) {
    std::cout << (error.code() == "controller_busy" ? "busy" : "failed " + error.code()) << std::endl;
    return 0;
  }
  for (std::string command; std::getline(std::cin, command);) {
    if (command == "release") {
      lock.release();
      std::cout << "released" << std::endl;
    } else if (command == "exit") {
      ::_exit(0);
    }
  }
  ::_exit(0);
}
