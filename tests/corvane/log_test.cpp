/*
 * Checks where log records go: through the default sink to standard error and a file, and through
 * a capture object that collects them. The sink is shared by the log functions, so a test that
 * replaces it keeps the previous one and puts it back.
 */
#include "corvane/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using corvane::LogLevel;

TEST(ProcessLog, TheDefaultSinkWritesToStandardErrorAndTheLogFile) {
  testing::internal::CaptureStderr();
  corvane::log_info("t", "до захвата");
  corvane::log_debug("t", "отладка по умолчанию");
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("INFO t: до захвата"), std::string::npos) << err;
  EXPECT_EQ(err.find("отладка по умолчанию"), std::string::npos) << err;

  const auto file = std::filesystem::temp_directory_path() / ("verlinde-log-" + std::to_string(::getpid()) + ".log");
  // A file left by an earlier process with the same id could add lines to the exact comparison
  // below.
  std::filesystem::remove(file);
  auto previous = corvane::set_log_sink(corvane::default_log_sink(file));
  testing::internal::CaptureStderr();
  corvane::log_warning("t", "в файл");
  corvane::log_debug("t", "не в файл");
  // Ends the capture and drops its text, since the file is what counts here.
  testing::internal::GetCapturedStderr();
  corvane::set_log_sink(std::move(previous));
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "WARNING t: в файл\n");
  std::filesystem::remove(file);
}

TEST(ProcessLog, CaptureCollects) {
  {
    corvane::LogCapture capture;
    corvane::log_warning("t", "предупреждение");
    corvane::log_debug("t", "отладка");
    ASSERT_EQ(capture.records().size(), 2u);
    EXPECT_EQ(capture.records()[0].logger, "t");
    EXPECT_TRUE(capture.contains(LogLevel::warning, "преду"));
    EXPECT_FALSE(capture.contains(LogLevel::info, "преду"));
    {
      corvane::LogCapture inner;
      corvane::log_info("t", "внутри");
      EXPECT_EQ(inner.records().size(), 1u);
    }
    corvane::log_info("t", "снова");
    // Two records before the inner capture and one after it: the inner one kept its record to
    // itself and gave the log back when it ended.
    EXPECT_EQ(capture.records().size(), 3u);
  }
}
