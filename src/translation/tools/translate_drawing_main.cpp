// verlinde-translate-drawing: the dictionary translation of one drawing into a new copy.
#include <QCoreApplication>
#include <iostream>

#include "corvane/errors.hpp"
#include "translation/tools/translate_drawing_command.hpp"

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  try {
    return translation::tools::run_translate_drawing_command(QCoreApplication::arguments(), std::cout, std::cerr);
  } catch (...) {  // only the report itself could not be written
    const auto failure = std::current_exception();
    std::cerr << corvane::error_type_name(failure) << ": " << corvane::describe_failure(failure) << "\n";
    return 1;
  }
}
