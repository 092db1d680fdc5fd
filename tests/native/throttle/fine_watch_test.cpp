/* Fine control after its calm exit and at a pass's several launches: the
 * watch over a released thread, and the first share of throttles that one
 * pass launches together. */
#include "monitor/monitor.h"
#include "monitor/monitor_internal.h"
#include "tests/native/throttle/throttle_fixture.h"

#include <algorithm>

namespace {

const uint32_t periodMs = 2000;  /* the fine controller's control period */
const uint32_t cpuStep100ns = 100000;
const uint32_t tickStepMs = 16;
const uint32_t threadId = 44;

class FineWatchTest : public ThrottleTest {
protected:
    void Install() override
    {
        SetText(PARAMETERS_KEY_PATH, "FineControl", "1");
        SetText(PARAMETERS_KEY_PATH, "CPUThresholdPct", "3");
        SetText(PARAMETERS_KEY_PATH, "MainSampleTime", "30");
        SetText(PARAMETERS_KEY_PATH, "ThreadOverloadActionStart", "notify");
        SetText(PARAMETERS_KEY_PATH, "ThreadOverloadActionStop", "release");
    }

    void SetUp() override
    {
        ThrottleTest::SetUp();
        RestartMachine(15);
        SimSetCpuTimeQuantum(cpuStep100ns);
        SimSetTickQuantum(tickStepMs);
    }

    /* One busy thread of app.exe, held from 3000 ms at 1 point. */
    static void HoldOneThread()
    {
        SimAddProcess(40, "app.exe", "alice", "DESK");
        SimAddThread(40, threadId, 1000);
        SimSetThreadDemandPpm(threadId, 1000000);
        OsSleep(1000 - (uint32_t)SimNowMs());
        ASSERT_TRUE(Detect(40, "app.exe", 1));
    }

    /* Lets the thread's demand fall under its target; returns when its
     * throttle has ended. */
    static void LetItGo()
    {
        SimSetThreadDemandPpm(threadId, 1000);
        ASSERT_TRUE(WaitForThrottlesToEnd(20000));
    }

    static size_t StartCommands()
    {
        std::vector<std::string> lines = CommandLines();
        return (size_t)std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
            return line.rfind("notify ", 0) == 0;
        });
    }

    /* Virtual time from now until the thread is next suspended, up to
     * limitMs (then limitMs). */
    static uint64_t MsUntilSuspended(uint32_t limitMs)
    {
        uint64_t fromMs = SimNowMs();
        while (SimThreadSuspendCount(threadId) == 0 && SimNowMs() - fromMs < limitMs)
            OsSleep(10);
        return SimNowMs() - fromMs;
    }

    static int ServiceThreadsAlive()
    {
        int alive = 0;
        for (const SimThreadInfo &thread : SimThreads())
            if (thread.ownedByService && !thread.ended && thread.name != "main")
                alive++;
        return alive;
    }
};

TEST_F(FineWatchTest, AReleasedThreadWhoseDemandReturnsIsHeldAgainWithinAPeriod)
{
    HoldOneThread();
    SleepUntil(20000);
    LetItGo();
    EXPECT_TRUE(Markers().empty());
    EXPECT_EQ(LiveThrottleCount(), 0);
    EXPECT_EQ(SimOpenHandleCount(), baselineHandles);

    /* Busy again 10 s later, within the watch of 15 periods. */
    OsSleep(10000);
    SimSetThreadDemandPpm(threadId, 1000000);
    EXPECT_LE(MsUntilSuspended(10000), periodMs + 1000u);
    EXPECT_EQ(LiveThrottleCount(), 1);
    EXPECT_EQ(Markers(), std::vector<std::string>{"CRID-44"});
    /* Through the normal launch: counted, and its start command ran. */
    uint32_t count = 0;
    EXPECT_TRUE(Statistic(COUNT_KEY_PATH, "app.exe", &count));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(StartCommands(), 2u);
}

/* A demand that returns halfway through one of the watch's periods shows
 * there only half of itself: the renewed hold aims its first share from
 * the demand the thread showed when it was first detected, so that its
 * first period is held near the target (aimed from the half, it ran the
 * thread at twice its target). */
TEST_F(FineWatchTest, AThreadHeldAgainIsAimedFromItsWholeDemand)
{
    HoldOneThread();
    SleepUntil(20000);
    LetItGo();
    /* The watch's periods end 2, 4, ... s after the release. */
    OsSleep(11000);
    SimSetThreadDemandPpm(threadId, 1000000);
    ASSERT_LE(MsUntilSuspended(10000), periodMs + 1000u);
    uint64_t fromCpuMs = SimThreadCpuMs(threadId);
    OsSleep(periodMs);
    EXPECT_NEAR(WindowLoad(fromCpuMs, SimThreadCpuMs(threadId), periodMs, 15), 1.0, 0.25);
}

/* Each way a watch ends: afterwards a returning demand is left to the
 * scan, and nothing of the watch is left running. A pass under way at the
 * release does not end it, however long the watch has run; the pass after
 * it does. */
TEST_F(FineWatchTest, TheWatchEndsWithItsThreadAtTheStopAndOnceAPassHasSeenItCalm)
{
    const struct {
        const char *name;
        void (*end)();
        uint32_t afterMs;   /* from the release */
        bool watchEnds;
        bool threadLives;
    } cases[] = {
        {"the thread ends", [] { SimEndThread(threadId); }, 5000, true, false},
        {"the stop", [] { StopRequested.store(1); }, 5000, true, true},
        {"the pass under way ends", [] { CountCompletedFullPass(); }, 30 * periodMs, false, true},
        {"a pass begun after the release ends",
         [] {
             CountCompletedFullPass();
             CountCompletedFullPass();
         },
         5 * periodMs + 1000, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RestartMachine(15);
        SimSetCpuTimeQuantum(cpuStep100ns);
        HoldOneThread();
        SleepUntil(20000);
        LetItGo();
        EXPECT_EQ(ServiceThreadsAlive(), 1) << "the watch";
        uint64_t releasedMs = SimNowMs();
        c.end();
        SleepUntil(releasedMs + c.afterMs);
        EXPECT_EQ(ServiceThreadsAlive(), c.watchEnds ? 0 : 1);
        if (c.threadLives)
            SimSetThreadDemandPpm(threadId, 1000000);
        OsSleep(3 * periodMs);
        EXPECT_EQ(LiveThrottleCount(), c.watchEnds ? 0 : 1);
        EXPECT_EQ(StartCommands(), c.watchEnds ? 1u : 2u);
        if (!c.watchEnds) {
            StopRequested.store(1);
            WaitForThrottlesToEnd(20000);
        }
    }
}

/* A pass that finds the watched thread busy again leaves it to the watch:
 * one throttle, one start command. */
TEST_F(FineWatchTest, DetectionLeavesAWatchedThreadToItsWatch)
{
    HoldOneThread();
    SleepUntil(20000);
    LetItGo();
    SimSetThreadDemandPpm(threadId, 1000000);
    OverloadedProcess overloaded = {ProcessEntry(40, "app.exe"), 100};
    EXPECT_TRUE(FineDetectRunawayThreads(&overloaded, 1));
    OsSleep(periodMs);
    EXPECT_EQ(GetThrottleCount(40), 1);
    EXPECT_EQ(StartCommands(), 2u);
    EXPECT_EQ(Markers(), std::vector<std::string>{"CRID-44"});
}

/* Four busy threads of one application with a budget of 4 points on 15
 * processors, launched by one pass: each starts from a quarter of the
 * budget, so the application's first 5-s window is near its budget (each
 * aiming at its share as counted at its own launch, it used 6). */
TEST_F(FineWatchTest, ThrottlesThatOnePassLaunchesStartFromTheirFinalShare)
{
    SimAddProcess(40, "app.exe", "alice", "DESK");
    for (uint32_t i = 0; i < 4; i++) {
        SimAddThread(40, 44 + 4 * i, 1000);
        SimSetThreadDemandPpm(44 + 4 * i, 1000000);
    }
    OsSleep(1000);
    OverloadedProcess overloaded = {ProcessEntry(40, "app.exe"), 400};
    std::vector<uint64_t> before;
    auto total = [] {
        uint64_t sum = 0;
        for (uint32_t i = 0; i < 4; i++)
            sum += SimThreadCpuMs(44 + 4 * i);
        return sum;
    };
    /* Each throttle starts before the next is launched, as it may on a
     * machine of many processors: the start commands of the second to the
     * fourth take a moment. */
    for (uint32_t nth = 2; nth <= 4; nth++)
        SimArmDelayIn(InTestThread(), SIM_OP_CREATE_PROCESS, nth, 1);
    EXPECT_TRUE(FineDetectRunawayThreads(&overloaded, 1));
    ASSERT_EQ(GetThrottleCount(40), 4);
    uint64_t fromMs = SimNowMs(), fromCpuMs = total();
    OsSleep(5000);
    double firstWindow = 100.0 * WindowLoad(fromCpuMs, total(), 5000, 15);
    EXPECT_NEAR(firstWindow, 400.0, 40.0) << "from " << fromMs << " ms";
}

}  // namespace
