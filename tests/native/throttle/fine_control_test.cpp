#include "tests/native/throttle/throttle_fixture.h"

#include <cmath>

namespace {

const uint32_t launchMs = 3000; /* one second of history, then two of detection */
const uint32_t periodMs = 2000; /* the fine controller's control period */
/* Readings as coarse as Wine gives them: CPU times in 10 ms steps, the
 * tick count in 16 ms steps. */
const uint32_t cpuStep100ns = 100000;
const uint32_t tickStepMs = 16;

void RaiseStop(void *) { StopRequested.store(1); }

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

struct FineExitCase {
    const char *name;
    uint32_t appThreshold;
    void (*arrange)();
    uint32_t stopCommandMs; /* after the launch */
    bool suspendsTarget;
    size_t faultEvents;     /* 1310 */
};

void PrintTo(const FineExitCase &c, std::ostream *os) { *os << c.name; }

class FineExitTest : public FineControlTest, public ::testing::WithParamInterface<FineExitCase> {};

/* Every exit gives back what the throttle holds, runs the stop command and
 * counts the throttle, as the classic controller's exits do. */
TEST_P(FineExitTest, EndsWithTheFullCleanUp)
{
    const FineExitCase &c = GetParam();
    c.arrange();
    LaunchAt3000(c.appThreshold, 1, 1000000);
    ASSERT_TRUE(WaitForThrottlesToEnd(60000));
    ExpectReleasedAndCleanedUp(44);
    std::vector<SimStartedProcess> stops = StopCommands();
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].timeMs - launchMs, c.stopCommandMs);
    EXPECT_EQ(CommandLines().front(), "notify app.exe 50% PID=40 TID=44 alice");
    uint32_t count = 0;
    EXPECT_TRUE(Statistic(COUNT_KEY_PATH, "app.exe", &count));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(SimCallCount(SIM_OP_SUSPEND_THREAD) > 0, c.suspendsTarget);
    EXPECT_EQ(EventsWithId(1310).size(), c.faultEvents);
}

/* Threshold 10 of 2 processors: a share of 20%, cycles of 80 ms suspended
 * and 20 running. Aimed at the throttle of 44 and its readings through its
 * control handle. */
INSTANTIATE_TEST_SUITE_P(
    Exits, FineExitTest,
    ::testing::Values(
        FineExitCase{"FirstSampleEmpty", 10,
                     [] { SimArmFailureIn(ThrottleControlOf(44), SIM_OP_GET_THREAD_TIMES, 1, OS_ERROR_ACCESS_DENIED); }, 0, false, 0},
        FineExitCase{"SuspendFailed", 10,
                     [] { SimArmFailureIn(SimInThrottleOf(44), SIM_OP_SUSPEND_THREAD, 3, OS_ERROR_ACCESS_DENIED); }, 200, true, 0},
        FineExitCase{"ResumeFailed", 10,
                     [] { SimArmFailureIn(SimInThrottleOf(44), SIM_OP_RESUME_THREAD, 2, OS_ERROR_ACCESS_DENIED); }, 180, true, 0},
        FineExitCase{"LastSampleEmpty", 10,
                     [] { SimArmFailureIn(ThrottleControlOf(44), SIM_OP_GET_THREAD_TIMES, 2, OS_ERROR_ACCESS_DENIED); }, 2000, true, 0},
        /* Not above its target at detection: one period running free, then calm. */
        FineExitCase{"CalmAfterAFreePeriod", 99, [] {}, 2000, false, 0},
        /* Between a suspend and its resume: resumed on the way out. */
        FineExitCase{"Fault", 10, [] { SimArmFaultIn(SimInThrottleOf(44), SIM_OP_RESUME_THREAD, 1); }, 80, true, 1}),
    [](const ::testing::TestParamInfo<FineExitCase> &info) { return info.param.name; });

TEST_F(FineControlTest, AStopIsHeededBeforeASuspendAndEndsAPauseEarly)
{
    const struct {
        const char *name;
        uint32_t appThreshold;
        bool lengthen;       /* a starved reading first: pauses of about a second */
        uint64_t stopMs;
        uint64_t resumedMs;  /* the pause's end, or the next slice boundary */
    } cases[] = {
        /* Cycles of 80 ms suspended: the pause runs out, then no run pause. */
        {"normal", 10, false, launchMs + 130, launchMs + 180},
        /* Share 4%: the last reading of the first period, held up from
         * 5000 to 8000, counts 3 s of free run against 80 ms run, and the
         * next cycles are 1 ms runs between pauses of 961 ms, which a stop
         * ends at the next 100 ms slice. */
        {"lengthened", 2, true, 8450, 8500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RestartMachine(2);
        LaunchAt3000(c.appThreshold, 1, 1000000);
        if (c.lengthen) {
            DelayNextThreadTimes(3000);
            SleepUntil(8020);
            ASSERT_EQ(SimThreadSuspendCount(44), 1u);
        }
        SimAt(c.stopMs, RaiseStop, nullptr);
        SleepUntil(c.resumedMs - 1);
        EXPECT_EQ(SimThreadSuspendCount(44), 1u);
        SleepUntil(c.resumedMs);
        OsSleep(0);
        EXPECT_EQ(SimThreadSuspendCount(44), 0u);
        ASSERT_TRUE(WaitForThrottlesToEnd(1000));
        std::vector<SimStartedProcess> stops = StopCommands();
        ASSERT_EQ(stops.size(), 1u);
        EXPECT_EQ(stops[0].timeMs, c.resumedMs) << "no run pause after the stop";
        ExpectReleasedAndCleanedUp(44);
    }
}

TEST_F(FineControlTest, AThrottleLaunchedAfterAStopRequestNeverSuspends)
{
    StopRequested.store(1);
    LaunchAt3000(10, 1, 1000000);
    ASSERT_TRUE(WaitForThrottlesToEnd(1000));
    EXPECT_EQ(SimCallCount(SIM_OP_SUSPEND_THREAD), 0u);
    EXPECT_EQ(StopCommands().size(), 1u);
    ExpectReleasedAndCleanedUp(44);
}

} // namespace
