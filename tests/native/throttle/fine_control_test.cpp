#include "tests/native/throttle/throttle_fixture.h"

#include <cmath>

namespace {

const uint32_t launchMs = 3000; /* one second of history, then two of detection */
const uint32_t periodMs = 2000; /* the fine controller's control period */
/* Readings as coarse as Wine gives them: CPU times in 10 ms steps, the
 * tick count in 16 ms steps. */
const uint32_t cpuStep100ns = 100000;
const uint32_t tickStepMs = 16;


class FineControlTest : public ThrottleTest {
protected:
    void Install() override
    {
        SetText(PARAMETERS_KEY_PATH, "FineControl", "1");
        /* The lowest threshold, so that one busy thread of 15 processors
         * is found. */
        SetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", "3");
        SetText(PARAMETERS_KEY_PATH, "ThreadOverloadActionStart", "notify");
        SetText(PARAMETERS_KEY_PATH, "ThreadOverloadActionStop", "release");
    }

    static void UseCoarseReadings()
    {
        SimSetCpuTimeQuantum(cpuStep100ns);
        SimSetTickQuantum(tickStepMs);
    }

    /* A process of the given threads at a demand in millionths of one
     * processor, throttled at launchMs with the given threshold. */
    static void LaunchAt3000(uint32_t appThreshold, uint32_t threads, uint32_t demandPpm)
    {
        SimAddProcess(40, "app.exe", "alice", "DESK");
        for (uint32_t i = 0; i < threads; i++) {
            SimAddThread(40, 44 + 4 * i, 1000);
            SimSetThreadDemandPpm(44 + 4 * i, demandPpm);
        }
        OsSleep(1000 - (uint32_t)SimNowMs());
        ASSERT_TRUE(Detect(40, "app.exe", appThreshold));
    }

    /* Load of a thread over a window, in hundredths of a percent of the
     * machine, from its exact CPU time. */
    static double WindowHundredths(uint32_t threadId, uint64_t fromMs, uint64_t toMs, uint32_t processors)
    {
        SleepUntil(fromMs);
        uint64_t before = SimThreadCpuMs(threadId);
        SleepUntil(toMs);
        return 100.0 * WindowLoad(before, SimThreadCpuMs(threadId), toMs - fromMs, processors);
    }

    void ExpectReleasedAndCleanedUp(uint32_t threadId)
    {
        EXPECT_EQ(SimThreadSuspendCount(threadId), 0u);
        EXPECT_TRUE(Markers().empty());
        EXPECT_TRUE(CountVariables(SimEnvironment()).empty());
        EXPECT_EQ(LiveThrottleCount(), 0);
        EXPECT_EQ(SimOpenHandleCount(), baselineHandles);
    }
};

struct TrackingCase {
    uint32_t processors;
    uint32_t demandPermille;
    uint32_t targetPoints;
};

std::string Name(const TrackingCase &c)
{
    return std::to_string(c.processors) + " processors, demand " + std::to_string(c.demandPermille) +
           "/1000, target " + std::to_string(c.targetPoints);
}

uint32_t fallenDemandPpm;
void DropDemand(void *threadId) { SimSetThreadDemandPpm((uint32_t)(uintptr_t)threadId, fallenDemandPpm); }

/* Every period from the second on within 5% of the target (or 5
 * hundredths), a mean error of at most 3% once settled; released within
 * two periods once the demand falls under the target. */
TEST_F(FineControlTest, HoldsTheTargetFromTheSecondPeriodAndReleasesOnceDemandFalls)
{
    const TrackingCase cases[] = {
        {2, 1000, 1},  {2, 1000, 10}, {2, 1000, 25}, {2, 1000, 49}, {2, 700, 1},  {2, 700, 34},
        {4, 1000, 1},  {4, 1000, 12}, {4, 1000, 24}, {4, 700, 1},   {4, 700, 17},
        {15, 1000, 1}, {15, 1000, 3}, {15, 1000, 6}, {15, 700, 1},  {15, 700, 4},
    };
    for (const TrackingCase &c : cases) {
        SCOPED_TRACE(Name(c));
        RestartMachine(c.processors);
        UseCoarseReadings();
        LaunchAt3000(c.targetPoints, 1, c.demandPermille * 1000);
        double target = c.targetPoints * 100.0;
        double tolerance = std::max(0.05 * target, 5.0);
        double sumError = 0, worst = 0;
        const int periods = 40, settledFrom = 5;
        for (int period = 1; period < periods; period++) {
            uint64_t fromMs = launchMs + (uint64_t)period * periodMs;
            double load = WindowHundredths(44, fromMs, fromMs + periodMs, c.processors);
            double error = std::fabs(load - target);
            EXPECT_LE(error, tolerance) << "period " << period + 1 << ": " << load;
            if (period >= settledFrom) {
                sumError += error;
                worst = std::max(worst, error);
            }
        }
        EXPECT_LE(sumError / (periods - settledFrom), std::max(0.03 * target, 3.0))
            << "worst " << worst;
        ASSERT_EQ(LiveThrottleCount(), 1);

        /* Its demand falls under the target in the middle of a period. */
        uint64_t dropMs = launchMs + (uint64_t)periods * periodMs + periodMs / 2;
        /* Half the target: a target of T hundredths is T * processors * 100
         * millionths of one processor. */
        fallenDemandPpm = c.targetPoints * 100 * c.processors * 50;
        SimAt(dropMs, DropDemand, (void *)(uintptr_t)44);
        /* Under one reading's step of CPU time in a throttled period, a
         * period may read a whole step and look busy: one more period. */
        double throttledRunMs = periodMs * c.targetPoints * c.processors * 1000.0 / (100.0 * c.demandPermille);
        double fallenCpuMs = throttledRunMs * fallenDemandPpm / 1e6;
        uint32_t releasePeriods = fallenCpuMs < cpuStep100ns / 1e4 ? 3 : 2;
        SleepUntil(dropMs + releasePeriods * periodMs);
        EXPECT_EQ(LiveThrottleCount(), 0) << releasePeriods << " periods after the drop";
        ASSERT_TRUE(WaitForThrottlesToEnd(60000));
        ExpectReleasedAndCleanedUp(44);
        EXPECT_EQ(StopCommands().size(), 1u);
    }
}

TEST_F(FineControlTest, ARunTheThrottleDidNotPlanIsMadeUpInTheFollowingPeriods)
{
    /* The throttle is held up 300 ms at the first reading of its third
     * period, with the target resumed: 300 ms of free run that belongs to
     * no period, a whole period's CPU time at 1 point of 15 processors. */
    RestartMachine(15);
    UseCoarseReadings();
    LaunchAt3000(1, 1, 1000000);
    SimArmDelayIn(ThrottleControlOf(44), SIM_OP_GET_THREAD_TIMES, 4, 300);
    double load = WindowHundredths(44, launchMs + 2 * periodMs, launchMs + 12 * periodMs + 300, 15);
    EXPECT_NEAR(load, 100.0, 3.0);
}

TEST_F(FineControlTest, ThreadsOfOneApplicationShareItsBudgetInHundredths)
{
    const struct {
        uint32_t processors, threads, appThreshold;
        double targetHundredths;
    } cases[] = {
        {2, 2, 3, 150.0},   /* not 1 each */
        {2, 3, 3, 100.0},
        {4, 2, 5, 250.0},
        {15, 3, 5, 166.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads sharing " + std::to_string(c.appThreshold) +
                     " on " + std::to_string(c.processors) + " processors");
        RestartMachine(c.processors);
        UseCoarseReadings();
        LaunchAt3000(c.appThreshold, c.threads, 1000000);
        ASSERT_EQ(GetThrottleCount(40), (int)c.threads);
        /* The first throttle began alone: its first periods aim at the
         * whole budget, then at its share of it. */
        uint64_t fromMs = launchMs + 10 * periodMs, toMs = fromMs + 30 * periodMs;
        std::vector<uint64_t> before;
        SleepUntil(fromMs);
        for (uint32_t i = 0; i < c.threads; i++)
            before.push_back(SimThreadCpuMs(44 + 4 * i));
        SleepUntil(toMs);
        for (uint32_t i = 0; i < c.threads; i++)
            EXPECT_NEAR(100.0 * WindowLoad(before[i], SimThreadCpuMs(44 + 4 * i), toMs - fromMs, c.processors),
                        c.targetHundredths, 0.03 * c.targetHundredths)
                << "thread " << 44 + 4 * i;
    }
}

/* The exits of a throttle are in both_controllers_test.cpp. */

/* A stop during a pause, and a launch after a stop request, are in
 * both_controllers_test.cpp. */

} // namespace
