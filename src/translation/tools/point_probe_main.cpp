// verlinde-point-probe: three probe translations written into a new copy of a drawing.
#include <QCoreApplication>
#include <iostream>

#include "corvane/errors.hpp"
#include "translation/tools/probe_commands.hpp"

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  try {
    return translation::tools::run_point_probe_command(QCoreApplication::arguments(), std::cout, std::cerr);
  } catch (...) {  // only the report itself could not be written
    const auto failure = std::current_exception();
    std::cerr << corvane::error_type_name(failure) << ": " << corvane::describe_failure(failure) << "\n";
    return 1;
  }
}
