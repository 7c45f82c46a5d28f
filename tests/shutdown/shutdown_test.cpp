/*
 * Drives the shutdown handler first with no callback bound, then with a counting one, checking the
 * log line and its error fields as well as the callback count.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "shutdown/shutdown.h"
#include "support/log_capture.h"
#include "support/scratch.h"

using namespace vq;

TEST(Shutdown, LogsReportsAndCallsTheCallbackEachTime) {
    vqtest::ScratchDir dir;
    {
        // Without a callback (every command but run) it only logs and reports.
        vqtest::LogCapture log(dir);
        shutdown::Shutdown("nothing bound");
        EXPECT_EQ(log.WithMessage("nothing bound").size(), 1u);
    }
    vqtest::LogCapture log(dir);
    std::atomic<int> calls = 0;
    shutdown::SetCallback([&] { ++calls; });
    shutdown::Shutdown("unmarshal incoming config failed: bad, content: {");
    auto lines = log.WithMessage("unmarshal incoming config failed: bad, content: {");
    // Fatal on mismatch, because the checks below index lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\tERROR\t"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"({"component": "shutdownHandler", "error": "critical error"})"), std::string::npos)
        << lines[0];
    EXPECT_EQ(calls, 1);
    // A second shutdown is not swallowed: the count goes from 1 to 2.
    shutdown::Shutdown("again");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(shutdown::ErrCriticalError.Message(), "critical error");
    // The bound lambda refers to the local calls, so it must be unbound before this scope ends.
    shutdown::SetCallback(nullptr);
}
