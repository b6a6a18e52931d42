// verlinde-reference-probe: a drawing written after its English reference, proved by rereading.
#include <QCoreApplication>
#include <iostream>

#include "corvane/errors.hpp"
#include "translation/tools/probe_commands.hpp"

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  try {
    return translation::tools::run_reference_probe_command(QCoreApplication::arguments(), std::cout, std::cerr);
  } catch (...) {  // the probe's failure ends the command: its type and message on stderr
    const auto failure = std::current_exception();
    std::cerr << corvane::error_type_name(failure) << ": " << corvane::describe_failure(failure) << "\n";
    return 1;
  }
}
