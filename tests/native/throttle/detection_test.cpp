#include "tests/native/throttle/throttle_fixture.h"

#include <algorithm>

namespace {

/* One processor, so that a thread's demand in permille is ten times its load. */
class DetectionTest : public ThrottleTest {
protected:
    void SetUp() override
    {
        ThrottleTest::SetUp();
        UseProcessors(1);
    }

    /* The threads need some CPU time behind them before a first sample counts. */
    static void LetThreadsRun() { OsSleep(1000); }

    static bool HasMarker(uint32_t threadId)
    {
        std::vector<std::string> markers = Markers();
        return std::find(markers.begin(), markers.end(), "CRID-" + std::to_string(threadId)) !=
               markers.end();
    }

    static int OwnThreadsStarted()
    {
        int started = 0;
        for (const SimThreadInfo &thread : SimThreads())
            started += thread.ownedByService && thread.name != "main" ? 1 : 0;
        return started;
    }
};

/* The thread thresholds by live throttles are in both_controllers_test.cpp. */

/* The blocks a throttle's record is made in: the pass's working record,
 * then one copy for each launch. */
SimFaultScope ThrottleRecords()
{
    SimFaultScope scope = SimAllocationOf(sizeof(ThrottleRecord));
    scope.role = SIM_ROLE_MAIN;
    return scope;
}

TEST_F(DetectionTest, LaterThreadsOfAPassAreJudgedAgainstTheRaisedCount)
{
    /* 15 for the first two (a count of 1 divides like 0), then 7 for the
     * two after them: a load of 7 stays, one of 8 is throttled. */
    SimAddProcess(40, "app.exe", "alice", "DESK");
    SimAddThread(40, 44, 160);
    SimAddThread(40, 48, 160);
    SimAddThread(40, 52, 70);
    SimAddThread(40, 56, 80);
    LetThreadsRun();

    EXPECT_TRUE(Detect(40, "app.exe", 15));

    EXPECT_EQ(Markers(), (std::vector<std::string>{"CRID-44", "CRID-48", "CRID-56"}));
    EXPECT_EQ(GetThrottleCount(40), 3);
}

TEST_F(DetectionTest, OnlyUnmarkedThreadsOfTheProcessAreMeasured)
{
    SimAddProcess(40, "app.exe", "alice", "DESK");
    SimAddThread(40, 44, 1000);
    SimAddProcess(50, "other.exe", "bob", "DESK");
    SimAddThread(50, 54, 1000);
    LetThreadsRun();
    ASSERT_TRUE(Detect(40, "app.exe", 15));
    ASSERT_EQ(Markers(), std::vector<std::string>{"CRID-44"});
    /* No time passes in a pass without candidates, so the throttle running
     * meanwhile takes no sample either. */
    uint64_t samplesBefore = SimCallCount(SIM_OP_GET_THREAD_TIMES);
    uint32_t startedBefore = (uint32_t)OwnThreadsStarted();

    EXPECT_TRUE(Detect(40, "app.exe", 15));
    EXPECT_EQ(SimCallCount(SIM_OP_GET_THREAD_TIMES), samplesBefore);
    EXPECT_EQ((uint32_t)OwnThreadsStarted(), startedBefore);
    uint32_t count = 0;
    EXPECT_TRUE(Statistic(COUNT_KEY_PATH, "app.exe", &count));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(GetThrottleCount(40), 1);
}

TEST_F(DetectionTest, AProcessWithoutRunawayThreadsLeavesNoTrace)
{
    Configure("ThreadOverloadActionStart", "notify");
    SimAddProcess(40, "app.exe", "alice", "DESK");
    SimAddThread(40, 44, 150);
    SimAddThread(40, 48, 0);    /* no CPU time at all: measures 0 */
    LetThreadsRun();

    EXPECT_TRUE(Detect(40, "app.exe", 15));

    EXPECT_TRUE(Markers().empty());
    EXPECT_TRUE(CountVariables(SimEnvironment()).empty());
    EXPECT_TRUE(SimRegValueNames(COUNT_KEY_PATH).empty());
    EXPECT_TRUE(SimStartedProcesses().empty());
    EXPECT_EQ(OwnThreadsStarted(), 0);
    EXPECT_EQ(SimOpenHandleCount(), baselineHandles);
}

TEST_F(DetectionTest, ALaunchStartsOneThrottleThreadWithItsOwnStack)
{
    SimAddProcess(40, "app.exe", "alice", "DESK");
    SimAddThread(40, 44, 1000);
    LetThreadsRun();

    EXPECT_TRUE(Detect(40, "app.exe", 15));

    std::vector<SimThreadInfo> threads = SimThreads();
    auto throttle = std::find_if(threads.begin(), threads.end(), [](const SimThreadInfo &t) {
        return t.ownedByService && t.name != "main";
    });
    ASSERT_NE(throttle, threads.end());
    EXPECT_EQ(throttle->stackBytes, 8192u);
    EXPECT_FALSE(throttle->ended);
    EXPECT_EQ(LiveThrottleCount(), 1);
    /* Its own handle is not kept: only the throttle's control handle is open. */
    EXPECT_EQ(SimOpenHandleCount(), baselineHandles + 1);
}

/* A launch that cannot complete takes back the count, the marker and the
 * live-throttle count, so the thread is found again by the next pass. */
struct FailedLaunchCase {
    const char *name;
    void (*arrange)();
    bool passCompletes;
    std::vector<uint32_t> events;
};

void PrintTo(const FailedLaunchCase &c, std::ostream *os) { *os << c.name; }

class FailedLaunchTest : public DetectionTest,
                         public ::testing::WithParamInterface<FailedLaunchCase> {};

TEST_P(FailedLaunchTest, LeavesTheThreadUnmarkedAndUncounted)
{
    const FailedLaunchCase &c = GetParam();
    SimAddProcess(40, "app.exe", "alice", "DESK");
    SimAddThread(40, 44, 1000);
    LetThreadsRun();
    c.arrange();

    EXPECT_EQ(Detect(40, "app.exe", 15), c.passCompletes);

    EXPECT_EQ(EventIds(), c.events);
    EXPECT_TRUE(Markers().empty());
    EXPECT_TRUE(CountVariables(SimEnvironment()).empty());
    EXPECT_EQ(LiveThrottleCount(), 0);
    EXPECT_EQ(OwnThreadsStarted(), 0);
    EXPECT_EQ(SimOpenHandleCount(), baselineHandles);
    EXPECT_EQ(SimThreadSuspendCount(44), 0u);

    EXPECT_TRUE(Detect(40, "app.exe", 15));
    EXPECT_EQ(Markers(), std::vector<std::string>{"CRID-44"});
    EXPECT_EQ(GetThrottleCount(40), 1);
    EXPECT_EQ(LiveThrottleCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Launches, FailedLaunchTest,
    ::testing::Values(
        FailedLaunchCase{"CopyNotAllocated",
                         [] { SimArmFailureIn(ThrottleRecords(), SIM_OP_ALLOCATE, 2, OS_ERROR_NOT_ENOUGH_MEMORY); },
                         true, {}},
        FailedLaunchCase{"ThreadNotStarted",
                         [] { SimArmFailureIn(InTestThread(), SIM_OP_BEGIN_THREAD, 1, OS_ERROR_NOT_ENOUGH_MEMORY); },
                         true, {}},
        FailedLaunchCase{"FaultStartingTheThread", [] { SimArmFaultIn(InTestThread(), SIM_OP_BEGIN_THREAD, 1); },
                         false, {1330}},
        FailedLaunchCase{"FaultAddingTheMarker", [] { SimArmFaultIn(InTestThread(), SIM_OP_ADD_ATOM, 1); }, false,
                         {1330}}),
    [](const ::testing::TestParamInfo<FailedLaunchCase> &info) { return info.param.name; });

TEST_F(DetectionTest, PassFailuresAreReportedAndCleanedUp)
{
    const struct {
        const char *name;
        void (*arrange)();
        std::vector<uint32_t> events;
    } cases[] = {
        {"no snapshot", [] { SimArmFailureIn(InTestThread(), SIM_OP_CREATE_SNAPSHOT, 1, OS_ERROR_ACCESS_DENIED); }, {}},
        {"no first entry", [] { SimArmFailureIn(InTestThread(), SIM_OP_THREAD_FIRST, 1, 18); }, {}},
        {"no working record", [] { SimArmFailureIn(ThrottleRecords(), SIM_OP_ALLOCATE, 1, OS_ERROR_NOT_ENOUGH_MEMORY); },
         {1330}},
        {"fault in the walk", [] { SimArmFaultIn(InTestThread(), SIM_OP_THREAD_NEXT, 1); }, {1330}},
    };
    SimAddProcess(40, "app.exe", "alice", "DESK");
    SimAddThread(40, 44, 1000);
    LetThreadsRun();
    for (const auto &c : cases) {
        SimClearEvents();
        c.arrange();
        EXPECT_FALSE(Detect(40, "app.exe", 15)) << c.name;
        EXPECT_EQ(EventIds(), c.events) << c.name;
        EXPECT_EQ(SimOpenHandleCount(), baselineHandles) << c.name;
        EXPECT_TRUE(Markers().empty()) << c.name;
    }
}

TEST_F(DetectionTest, AFaultLaterInThePassKeepsEarlierThrottlesRunning)
{
    SimAddProcess(40, "app.exe", "alice", "DESK");
    SimAddThread(40, 44, 1000);
    SimAddThread(40, 48, 1000);
    LetThreadsRun();
    /* The snapshot holds the test's own thread, then 44, then 48: the
     * second step of the walk, after 44's launch, faults. */
    SimArmFaultIn(InTestThread(), SIM_OP_THREAD_NEXT, 2);

    EXPECT_FALSE(Detect(40, "app.exe", 15));

    EXPECT_EQ(EventIds(), std::vector<uint32_t>{1330});
    EXPECT_EQ(Markers(), std::vector<std::string>{"CRID-44"});
    EXPECT_EQ(GetThrottleCount(40), 1);
    EXPECT_EQ(LiveThrottleCount(), 1);
    /* The snapshot is closed; the throttle's control handle stays open. */
    EXPECT_EQ(SimOpenHandleCount(), baselineHandles + 1);
}

} // namespace
