#include "tests/native/throttle/throttle_fixture.h"

#include <cmath>

namespace {

const uint32_t launchMs = 3000; /* one second of history, then two of measurement */
/* Threshold 2 starts at 980 ms suspended, 20 running; a first period whose
 * last sample is held up 3 s measures 31 against a target of 2, which
 * escalates the split to 5470 ms suspended and no run pause: from 11000 on
 * each duty cycle is a pause of 2735 ms. */
const uint64_t escalatedMs = 11000;


class ControllerTest : public ThrottleTest {
protected:
    void Install() override
    {
        SetText(PARAMETERS_KEY_PATH, "ThreadOverloadActionStart", "notify");
        SetText(PARAMETERS_KEY_PATH, "ThreadOverloadActionStop", "release");
    }

    /* A process of one thread at full demand, throttled at launchMs with
     * the given application threshold. */
    static void LaunchAt3000(uint32_t appThreshold, int priority = 0)
    {
        SimAddProcess(40, "app.exe", "alice", "DESK");
        SimAddThread(40, 44, 1000, priority);
        OsSleep(1000);
        ASSERT_TRUE(Detect(40, "app.exe", appThreshold));
        ASSERT_EQ(SimNowMs(), launchMs);
    }

    static void Escalate()
    {
        DelayNextThreadTimes(3000);
        SleepUntil(escalatedMs + 50);
        ASSERT_EQ(SimThreadSuspendCount(44), 1u);
    }

};

/* The exits of a throttle are in both_controllers_test.cpp. */

TEST_F(ControllerTest, HalfOfEachSplitIsSuspendedAndHalfRunPerDutyCycle)
{
    /* Threshold 50: ten cycles of 250 ms suspended and 250 ms running. */
    LaunchAt3000(50);
    uint64_t cpuAtLaunchMs = SimThreadCpuMs(44);
    SleepUntil(launchMs + 125);
    EXPECT_EQ(SimThreadSuspendCount(44), 1u);
    SleepUntil(launchMs + 375);
    EXPECT_EQ(SimThreadSuspendCount(44), 0u);
    SleepUntil(launchMs + 5000);
    EXPECT_EQ(SimThreadCpuMs(44) - cpuAtLaunchMs, 2500u);
    EXPECT_EQ(SimCallCount(SIM_OP_SUSPEND_THREAD), 10u);
}

TEST_F(ControllerTest, TakesTheTargetsPriorityOnce)
{
    const struct {
        const char *name;
        bool readFails;
        int expected;
    } cases[] = {{"read", false, 2}, {"read fails", true, 0}};
    for (const auto &c : cases) {
        RestartMachine(2);
        if (c.readFails)
            SimArmFailureIn(SimInThrottleOf(44), SIM_OP_GET_THREAD_PRIORITY, 1, OS_ERROR_ACCESS_DENIED);
        LaunchAt3000(15, 2);
        EXPECT_EQ(ThrottleThread().priority, c.expected) << c.name;
    }
}

/* Control periods last about 5 s; after a minute the split has settled. */
double SettledLoad(uint32_t threadId, uint32_t processors, uint64_t fromMs, uint64_t toMs)
{
    if (SimNowMs() < fromMs)
        OsSleep((uint32_t)(fromMs - SimNowMs()));
    uint64_t before = SimThreadCpuMs(threadId);
    OsSleep((uint32_t)(toMs - fromMs));
    return WindowLoad(before, SimThreadCpuMs(threadId), toMs - fromMs, processors);
}

void DropDemand(void *threadId) { SimSetThreadDemand((uint32_t)(uintptr_t)threadId, 20); }

TEST_F(ControllerTest, ConvergesToTheTargetAndReleasesACalmThread)
{
    for (uint32_t processors : {2u, 4u}) {
        SCOPED_TRACE(std::to_string(processors) + " processors");
        RestartMachine(processors);
        LaunchAt3000(15);
        double load = SettledLoad(44, processors, 200000, 300000);
        EXPECT_NEAR(load, 15.0, 1.5);
        EXPECT_EQ(LiveThrottleCount(), 1);

        /* Its demand falls to a fraction of the target: the suspension
         * shrinks period by period, and the throttle lets go. */
        SimAt(310000, DropDemand, (void *)(uintptr_t)44);
        SleepUntil(310000);
        ASSERT_TRUE(WaitForThrottlesToEnd(200000));
        EXPECT_EQ(SimThreadSuspendCount(44), 0u);
        EXPECT_TRUE(Markers().empty());
        EXPECT_TRUE(CountVariables(SimEnvironment()).empty());
    }
}

TEST_F(ControllerTest, ThreadsOfOneApplicationShareItsBudget)
{
    for (uint32_t threads : {2u, 3u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        RestartMachine(2);

        /* Threshold 50 shared by two is 25 each, by three 16 each. */
        SimAddProcess(40, "app.exe", "alice", "DESK");
        for (uint32_t i = 0; i < threads; i++)
            SimAddThread(40, 44 + 4 * i, 1000);
        OsSleep(1000);
        ASSERT_TRUE(Detect(40, "app.exe", 50));
        ASSERT_EQ(GetThrottleCount(40), (int)threads);

        double target = 50 / threads;
        SleepUntil(200000);
        std::vector<uint64_t> before;
        for (uint32_t i = 0; i < threads; i++)
            before.push_back(SimThreadCpuMs(44 + 4 * i));
        OsSleep(100000);
        for (uint32_t i = 0; i < threads; i++)
            EXPECT_NEAR(WindowLoad(before[i], SimThreadCpuMs(44 + 4 * i), 100000, 2), target, 1.5)
                << "thread " << 44 + 4 * i;
    }
}

TEST_F(ControllerTest, EscalatedPausesHoldTheTargetForSeconds)
{
    LaunchAt3000(2);
    Escalate();
    uint64_t cpuMs = SimThreadCpuMs(44);
    SleepUntil(escalatedMs + 2700);
    EXPECT_EQ(SimThreadSuspendCount(44), 1u);
    SleepUntil(escalatedMs + 2800);
    EXPECT_EQ(SimThreadSuspendCount(44), 1u) << "suspended again at once, without a run pause";
    EXPECT_EQ(SimThreadCpuMs(44), cpuMs);
}

/* A stop during a pause, and a launch after a stop request, are in
 * both_controllers_test.cpp. */

TEST_F(ControllerTest, AFaultWhileTheTargetIsSuspendedStillReleasesIt)
{
    const struct {
        const char *name;
        uint32_t appThreshold;
        bool escalate;
        uint64_t faultMs; /* the end of the pause the fault comes in */
    } cases[] = {
        {"normal", 15, false, launchMs + 425},
        {"escalated", 2, true, escalatedMs + 2735},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RestartMachine(2);
        if (!c.escalate)
            SimArmFaultIn(SimInThrottleOf(44), SIM_OP_RESUME_THREAD, 1);
        LaunchAt3000(c.appThreshold);
        if (c.escalate) {
            Escalate();
            SimArmFaultIn(SimInThrottleOf(44), SIM_OP_RESUME_THREAD, 1);
        }
        SleepUntil(c.faultMs + 1);
        EXPECT_EQ(LiveThrottleCount(), 0);
        EXPECT_EQ(SimThreadSuspendCount(44), 0u);
        EXPECT_EQ(EventsWithId(1310).size(), 1u);
        std::vector<SimStartedProcess> stops = StopCommands();
        ASSERT_EQ(stops.size(), 1u);
        EXPECT_EQ(stops[0].timeMs, c.faultMs);
        EXPECT_EQ(SimOpenHandleCount(), baselineHandles);
    }
}

} // namespace
