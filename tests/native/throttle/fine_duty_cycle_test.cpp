/*
 * Pins down the integer arithmetic of the fine controller with tables of worked figures, without
 * running any thread. Loads and targets are in hundredths of a percent of the whole machine, run
 * shares in millionths of the time, and measured times in 100-ns units. The tests go from choosing
 * a run share, through judging the measured demand and correcting the target, to cutting the share
 * into suspend and run pauses. History and shortfall are passed by pointer, so each call leaves
 * state for the next.
 */
#include "throttle/fine_arithmetic.h"

#include <gtest/gtest.h>

namespace {

const uint64_t oneMs = 10000; /* 100-ns units */

TEST(FineDutyCycleTest, SharesStartFromDetectionAndFollowTheDemand)
{
    const struct {
        const char *name;
        // A starting share is target over detected load: 100 / 667 gives 149925 millionths. From a
        // measured demand, the target is first turned into a share of one processor: 300
        // hundredths of 4 processors is 12%, and 12% / 70% gives 171429.
        uint32_t start, expected;
    } starts[] = {
        {"a busy thread of 15 processors against 1 point", StartingRunShare(100, 667), 149925},
        {"twice the target", StartingRunShare(150, 300), 500000},
        {"at the target runs free", StartingRunShare(300, 300), FULL_RUN_SHARE},
        {"no tinier than the smallest share", StartingRunShare(1, 10000), MIN_RUN_SHARE},
        /* 1 point of 15 processors is 15% of a busy one. */
        {"busy, 1 point of 15", RunShareForDemand(100, 15, 2000 * oneMs, 2000 * oneMs), 150000},
        {"70% busy, 3 points of 4", RunShareForDemand(300, 4, 1000 * oneMs, 700 * oneMs), 171429},
        {"3 shared by 2 on 2 processors", RunShareForDemand(150, 2, 100 * oneMs, 100 * oneMs), 30000},
        {"used nothing", RunShareForDemand(100, 2, 100 * oneMs, 0), FULL_RUN_SHARE},
        {"demand under the target", RunShareForDemand(5000, 2, 100 * oneMs, 10 * oneMs),
         FULL_RUN_SHARE},
        {"more than the smallest share allows", RunShareForDemand(1, 64, 1 * oneMs, 1000 * oneMs),
         MIN_RUN_SHARE},
    };
    for (const auto &c : starts)
        EXPECT_EQ(c.start, c.expected) << c.name;
}

TEST(FineDutyCycleTest, ADemandChangesOnlyBeyondTheReadingsStep)
{
    const struct {
        const char *name;
        // The time used is compared with what the history's ratio predicts for the same run time.
        // The cases fit a tolerance of 3% plus a 15 ms step: at 1000 ms that allows 45, at 300 ms
        // only 24, so 30 ms off counts as changed.
        uint64_t usedMs, ranMs, historyUsedMs, historyRanMs;
        bool changed;
    } cases[] = {
        {"no history yet", 40, 40, 0, 0, true},
        {"the same demand", 300, 300, 2000, 2000, false},
        {"one 15 ms step off a small period", 25, 40, 2000, 2000, false},
        {"a tenth more of 300 ms", 330, 300, 2000, 2000, true},
        {"a tenth less of 300 ms", 270, 300, 2000, 2000, true},
        {"3% and a step of 1 s", 1045, 1000, 1000, 1000, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DemandChanged(c.usedMs * oneMs, c.ranMs * oneMs, c.historyUsedMs * oneMs,
                                c.historyRanMs * oneMs),
                  c.changed)
            << c.name;

    /* A changed demand starts the history again; a long one is halved. */
    uint64_t used = 2000 * oneMs, ran = 2000 * oneMs;
    AddToDemandHistory(150 * oneMs, 300 * oneMs, &used, &ran);
    EXPECT_EQ(used, 150 * oneMs);
    EXPECT_EQ(ran, 300 * oneMs);
    // The old history is halved before the new period is added: 31000 / 2 + 300 = 15800, whereas
    // halving the sum would give 15650.
    used = ran = 31000 * oneMs;
    AddToDemandHistory(300 * oneMs, 300 * oneMs, &used, &ran);
    EXPECT_EQ(used, 15800 * oneMs);
    EXPECT_EQ(ran, 15800 * oneMs);
}

TEST(FineDutyCycleTest, AShortfallBeyondAReadingsStepIsHalfMadeUp)
{
    /* 1 point of 15 processors over 2 s: 300 ms of CPU time a period.
     * Shortfalls in 100-ns units. */
    const struct {
        const char *name;
        int64_t shortfall;
        uint64_t usedMs;
        uint32_t aimed;
        // The stored shortfall is the full new balance, not reduced by what the raised target
        // should recover. Here 25.625 + (300 - 280) = 45.625 ms; half of what exceeds a 15 ms step
        // is about 15 ms, 5% of 300, hence 105.
        int64_t shortfallAfter;
    } cases[] = {
        {"on target", 0, 300, 100, 0},
        {"10 ms short: within a step", 0, 290, 100, 100000},
        {"45.625 ms short: 15 ms made up", 256250, 280, 105, 456250},
        {"45.625 ms over: 15 ms given back", -256250, 320, 95, -456250},
        {"a starved reading counts one period at most", 0, 3300, 53, -3000000},
    };
    for (const auto &c : cases) {
        int64_t shortfall = c.shortfall;
        EXPECT_EQ(MakeUpTarget(100, 15, 2000 * oneMs, c.usedMs * oneMs, &shortfall), c.aimed) << c.name;
        EXPECT_EQ(shortfall, c.shortfallAfter) << c.name;
    }
}

TEST(FineDutyCycleTest, DemandIsUnderTheTargetWhenTheLoadOverTheRunShareIs)
{
    /* A quarter of the period run at 30 hundredths: a demand of 120. */
    EXPECT_TRUE(DemandUnderTarget(30, 500 * oneMs, 2000 * oneMs, 121));
    // The comparison is strict: a demand equal to the target does not count as under it.
    EXPECT_FALSE(DemandUnderTarget(30, 500 * oneMs, 2000 * oneMs, 120));
    EXPECT_FALSE(DemandUnderTarget(0, 0, 2000 * oneMs, 1)) << "ran nothing: no estimate";
    EXPECT_FALSE(DemandUnderTarget(1, 0, 2000 * oneMs, 10000)) << "used something, ran nothing";
}

TEST(FineDutyCycleTest, CyclesRealiseTheShareAndMakeUpForMissedPauses)
{
    const struct {
        const char *name;
        uint32_t share;
        uint64_t ranMs, elapsedMs;
        // The run pause is the share of the time elapsed plus this cycle, less what has already
        // run: 15% of 201 ms is 30.15, minus 17 leaves 13. Measuring from the start lets rounding
        // and late wake-ups cancel out over later cycles.
        uint32_t suspendMs, runMs;
    } cases[] = {
        {"first cycle of 15%", 150000, 0, 0, 85, 15},
        {"full share: no suspension", FULL_RUN_SHARE, 0, 0, 0, 100},
        {"a run pause that overslept by 2 ms", 150000, 17, 101, 87, 13},
        {"a suspend pause that overslept by 3 ms", 150000, 15, 103, 85, 15},
        {"behind by 4 ms", 150000, 11, 100, 81, 19},
        {"far ahead: no run at all", 150000, 80, 100, 100, 0},
        {"2.5 ms a cycle rounds to 3 then 2", 25000, 0, 0, 97, 3},
        {"...and 2 after 3", 25000, 3, 100, 98, 2},
        /* Under 1 ms a cycle, the cycle lengthens around 1 ms runs. */
        {"1 per mille: 1 s cycles", 1000, 0, 0, 999, 1},
        {"the smallest share: 10 s cycles", MIN_RUN_SHARE, 0, 0, 9999, 1},
    };
    for (const auto &c : cases) {
        uint32_t suspendMs = 0, runMs = 0;
        PlanFineDutyCycle(c.share, c.ranMs * oneMs, c.elapsedMs * oneMs, &suspendMs, &runMs);
        EXPECT_EQ(suspendMs, c.suspendMs) << c.name;
        EXPECT_EQ(runMs, c.runMs) << c.name;
    }
}

} // namespace
