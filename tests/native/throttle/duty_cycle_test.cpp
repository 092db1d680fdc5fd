/*
 * Checks by plain numbers the arithmetic that splits a throttled thread's time into a suspension
 * and a run pause. One test covers the split derived from a threshold, the other the correction
 * that rewrites both pauses in place.
 */
#include "throttle/throttle.h"

#include <gtest/gtest.h>

namespace {

TEST(DutyCycleTest, StartsFromTheApplicationThreshold)
{
    // Both pauses share 1000 ms, ten for each percent of threshold: 30 gives 300 running and 700
    // suspended.
    const struct {
        uint32_t appThreshold, suspendMs, runMs;
    } cases[] = {{30, 700, 300}, {50, 500, 500}, {99, 10, 990}, {1, 990, 10}, {100, 0, 1000}};
    for (const auto &c : cases) {
        uint32_t suspendMs = 0, runMs = 0;
        StartingDutyCycle(c.appThreshold, &suspendMs, &runMs);
        EXPECT_EQ(suspendMs, c.suspendMs) << "threshold " << c.appThreshold;
        EXPECT_EQ(runMs, c.runMs) << "threshold " << c.appThreshold;
    }
}

TEST(DutyCycleTest, AdjustsBySignedStepsWithFloorsAndEscalation)
{
    // The expected values fit a step of 5 ms per point of difference, cut to a multiple of ten,
    // plus 150 per point if the sum then exceeds 1000: 990 at 29 points over becomes 990 + 140 +
    // 4350 = 5480.
    const struct {
        const char *name;
        uint32_t suspendMs, runMs, targetLoad;
        int32_t periodLoad;
        // The run pause fills up 1000 ms, but is 0 in any period that began escalated, even when
        // the suspension falls to 580.
        uint32_t expectSuspendMs, expectRunMs;
    } cases[] = {
        {"seven points above lengthens by 30", 500, 500, 50, 57, 530, 470},
        {"seven points below shortens by 30", 500, 500, 50, 43, 470, 530},
        {"one point above changes nothing", 500, 500, 50, 51, 500, 500},
        {"one point below changes nothing", 500, 500, 50, 49, 500, 500},
        {"a split of exactly 1000 stays normal", 980, 20, 1, 5, 1000, 0},
        {"past 1000 escalates", 990, 10, 1, 30, 5480, 0},
        {"escalated, one point above adds 150", 1200, 0, 5, 6, 1350, 0},
        {"escalated, one point below takes 150", 1200, 0, 5, 4, 1050, 0},
        {"leaving escalation keeps no run pause", 1200, 0, 5, 1, 580, 0},
        {"the period after leaving is normal again", 580, 0, 5, 1, 560, 440},
        {"escalated suspension never drops below 150", 2000, 0, 50, 0, 150, 0},
        {"suspension never drops below 0", 100, 900, 50, 0, 0, 1000},
        {"reaching 10 is calm", 40, 960, 15, 8, 10, 990},
        {"a suspension past 2^31 reads as negative", 0x80000010u, 0, 5, 5, 0, 1000},
    };
    for (const auto &c : cases) {
        uint32_t suspendMs = c.suspendMs, runMs = c.runMs;
        AdjustDutyCycle(c.targetLoad, c.periodLoad, &suspendMs, &runMs);
        EXPECT_EQ(suspendMs, c.expectSuspendMs) << c.name;
        EXPECT_EQ(runMs, c.expectRunMs) << c.name;
    }
}

} // namespace
