// verlinde-registry-scan: the read-only registry of drawings as JSON.
#include <QCoreApplication>
#include <iostream>

#include "translation/tools/registry_scan_command.hpp"

// Passes Qt's arguments to the scan command and returns its status; a standard exception becomes
// one line on stderr and status 1.
int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  try {
    return translation::tools::run_registry_scan(QCoreApplication::arguments(), std::cout, std::cerr);
  } catch (const std::exception& error) {
    std::cerr << "Ошибка: " << error.what() << "\n";
    return 1;
  }
}
