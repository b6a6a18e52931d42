#pragma once

// The id of a process that ran and has ended (and was reaped), for tests of
// what a dead process left behind.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace test_helpers {

// Starts the system's "true" program, waits for its end and returns its id; 0 when it could not be run.
inline long id_of_a_finished_process() {
  QProcess process;
  process.start(QStringLiteral("true"), QStringList());
  if (!process.waitForStarted()) return 0;
  const long id = static_cast<long>(process.processId());
  process.waitForFinished();
  return id;
}

}  // namespace test_helpers
