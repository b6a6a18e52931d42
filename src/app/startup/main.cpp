// The entry point of the verlinde executable.
#include "app/startup/startup.hpp"

int main(int argc, char** argv) { return app::main(argc, argv); }
