#include <gtest/gtest.h>

#include "corvane/log.hpp"

using corvane::LogLevel;

TEST(ProcessLog, NoOutputByDefaultAndCaptureCollects) {
  corvane::log_info("t", "до захвата");  // goes nowhere, fails nothing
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
    EXPECT_EQ(capture.records().size(), 3u);
  }
}
