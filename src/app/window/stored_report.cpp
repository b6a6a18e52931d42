// The replaceable reader of stored analysis reports.
#include "app/window/stored_report.hpp"

#include <utility>

namespace app {

namespace {

// GUI thread only: the window opens projects there.
StoredReportReader& current_reader() {
  static StoredReportReader reader;
  return reader;
}

}  // namespace

StoredReportReader stored_report_reader() { return current_reader(); }

StoredReportReader set_stored_report_reader(StoredReportReader reader) {
  return std::exchange(current_reader(), std::move(reader));
}

}  // namespace app
