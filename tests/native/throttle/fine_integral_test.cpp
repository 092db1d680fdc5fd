/* The fine loop's integral step: the shortfall moves the aim, and stops
 * growing while the run share is pinned at the bound its error pushes
 * against. */
#include "throttle/fine_arithmetic.h"

#include <gtest/gtest.h>

namespace {

const uint64_t oneMs = 10000; /* 100-ns units */

TEST(FineIntegralTest, TheShortfallGrowsOnlyWhereTheShareCanMove)
{
    /* 1 point of 15 processors over 2 s: 300 ms of CPU time a period. */
    const uint32_t midShare = FULL_RUN_SHARE / 10;
    const struct {
        const char *name;
        uint32_t share;
        int64_t shortfall;
        uint64_t usedMs;
        uint32_t aimed;
        int64_t shortfallAfter;
    } cases[] = {
        {"constant demand on target", midShare, 0, 300, 100, 0},
        {"short of target, the share free to grow", midShare, 256250, 280, 105, 456250},
        {"over target, the share free to shrink", midShare, -256250, 320, 95, -456250},
        {"a demand under target at a full share", FULL_RUN_SHARE, 256250, 100, 101, 256250},
        {"over target at the smallest share", MIN_RUN_SHARE, -256250, 900, 99, -256250},
        {"under target at the smallest share", MIN_RUN_SHARE, 0, 280, 100, 200000},
        {"over target at a full share", FULL_RUN_SHARE, 0, 320, 100, -200000},
    };
    for (const auto &c : cases) {
        int64_t shortfall = c.shortfall;
        EXPECT_EQ(IntegralStepTarget(100, 15, 2000 * oneMs, c.usedMs * oneMs, c.share, &shortfall),
                  c.aimed)
            << c.name;
        EXPECT_EQ(shortfall, c.shortfallAfter) << c.name;
    }
}

}  // namespace
