// The HostTest fixture itself: unannounced violations fail the test, announced ones do not,
// and announcements that never come true fail it at the end.
#include "testing.h"

#include <gtest/gtest-spi.h>

namespace sim {
namespace {

// Built on HostTest itself, so a test can provoke the fixture through its own `host` and then
// examine the failures it raised.
class FixtureTest : public sim::testing::HostTest {
  protected:
    // Runs `body` with the test's failures captured instead of reported.
    template <typename Body>
    std::vector<std::string> failures_of(Body body) {
        ::testing::TestPartResultArray results;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &results);
            // While the reporter exists, failures raised on this thread land in `results`. One
            // raised on another thread would still count against the running test.
            body();
        }
        // The inner block has ended by now, so the normal reporter is back and the caller's own
        // EXPECTs report as usual.
        std::vector<std::string> messages;
        for (int i = 0; i < results.size(); ++i)
            messages.push_back(results.GetTestPartResult(i).message());
        return messages;
    }
};

TEST_F(FixtureTest, UnannouncedViolationFailsTheTestWithItsText) {
    auto failures = failures_of([&] {
        DriverScope scope(host, "tvport");
        host.violation("StorPortFreePool", "free of memory that was not allocated",
                       "0x10 is not a block");
    });
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(
        failures[0].find(
            "tvport: StorPortFreePool: free of memory that was not allocated: 0x10 is not a block"),
        std::string::npos)
        << failures[0];
}

TEST_F(FixtureTest, AnnouncedViolationIsRecordedWithoutFailing) {
    // One announcement covers both calls below: they share the rule text and differ only in the
    // detail naming the lock. Both still enter violations().
    ExpectViolation("spin lock acquired twice");
    auto failures = failures_of([&] {
        host.violation("StorPortAcquireSpinLock", "spin lock acquired twice",
                       "'StartIo lock' is already held");
        host.violation("StorPortAcquireSpinLock", "spin lock acquired twice",
                       "'DPC lock' is already held");
    });
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(host.violations().size(), 2u);
}

TEST_F(FixtureTest, AnnouncementsThatNeverHappenFailAtTearDown) {
    ExpectViolation("interrupt storm");
    ExpectWarning("stalled");
    // Called by hand, TearDown() runs its end-of-test check inside the capture. The framework
    // calls it again after the body, so both announcements must be met before then.
    auto failures = failures_of([&] { TearDown(); });
    ASSERT_EQ(failures.size(), 2u);
    // The unmet violation is reported ahead of the unmet warning, so the indexes are part of the
    // check.
    EXPECT_NE(failures[0].find("interrupt storm"), std::string::npos);
    EXPECT_NE(failures[1].find("stalled"), std::string::npos);
    // Make the real TearDown pass.
    host.violation("interrupt service", "interrupt storm", "line stuck");
    host.warn("StorPortStallExecution", "stalled");
}

}  // namespace
}  // namespace sim
