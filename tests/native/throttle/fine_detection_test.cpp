/* Fine control's detection: one shared window for every candidate thread
 * of a pass, then the classic walk's decisions at fine resolution. */
#include "monitor/monitor_internal.h"
#include "tests/native/throttle/throttle_fixture.h"
#include "throttle/fine_candidates.h"

#include <algorithm>

namespace {

const uint32_t windowMs = 2000;

class FineDetectionTest : public ThrottleTest {
protected:
    void Install() override { SetText(PARAMETERS_KEY_PATH, "FineControl", "1"); }

    void SetUp() override
    {
        ThrottleTest::SetUp();
        /* One processor: a demand in permille is ten times the load in percent. */
        UseProcessors(1);
    }

    static void LetThreadsRun() { OsSleep(1000); }

    static OverloadedProcess Overloaded(uint32_t processId, const char *image,
                                        uint32_t thresholdHundredths)
    {
        return {ProcessEntry(processId, image), thresholdHundredths, UNKNOWN_SESSION_ID};
    }

    static bool DetectFine(const std::vector<OverloadedProcess> &processes)
    {
        return FineDetectRunawayThreads(processes.data(), (uint32_t)processes.size());
    }

    /* The service's throttle threads, with when each was started. */
    static std::vector<uint64_t> ThrottleStartTimes()
    {
        std::vector<uint64_t> times;
        for (const SimThreadInfo &thread : SimThreads())
            if (thread.ownedByService && thread.name != "main")
                times.push_back(thread.createdMs);
        return times;
    }

    static std::vector<std::string> MarkersOf(std::initializer_list<uint32_t> threadIds)
    {
        std::vector<std::string> names;
        for (uint32_t threadId : threadIds)
            names.push_back("CRID-" + std::to_string(threadId));
        std::sort(names.begin(), names.end());
        return names;
    }
};

/* Busy for the first half second of the test, idle ever since. */
static void GoIdle(void *threads)
{
    for (uint32_t threadId : *(std::vector<uint32_t> *)threads)
        SimSetThreadDemand(threadId, 0);
}

TEST_F(FineDetectionTest, EveryRunawayOfAPassIsLaunchedOneWindowAfterTheSecondSnapshot)
{
    UseProcessors(4);
    /* Three applications of 200 threads that have run, each with its runaway last. */
    std::vector<uint32_t> ranBriefly;
    for (uint32_t processId : {4000u, 5000u, 6000u}) {
        SimAddProcess(processId, "app" + std::to_string(processId) + ".exe", "alice", "DESK");
        for (uint32_t i = 1; i <= 200; i++) {
            SimAddThread(processId, processId + i, 1000);
            ranBriefly.push_back(processId + i);
        }
        SimAddThread(processId, processId + 201, 1000);
    }
    SimAt(500, GoIdle, &ranBriefly);
    AllocateFineSampleTable(ServiceSettings.MaxProcesses);
    LetThreadsRun();
    int allocations = SimLiveAllocationCount();

    EXPECT_TRUE(FineScanProcesses(10000));

    /* The second snapshot is taken at 11000 ms. */
    EXPECT_EQ(ThrottleStartTimes(), (std::vector<uint64_t>{13000, 13000, 13000}));
    EXPECT_EQ(SimNowMs(), 13000u);
    EXPECT_EQ(Markers(), MarkersOf({4201, 5201, 6201}));
    EXPECT_TRUE(SimEvents().empty());
    /* Only the throttles' control handles and records are left, once the
     * throttles have had their first turn. */
    OsSleep(0);
    EXPECT_EQ(SimOpenHandleCount(), baselineHandles + 3);
    EXPECT_EQ(SimLiveAllocationCount(), allocations + 3);
}

/* The thread thresholds by live throttles are in both_controllers_test.cpp. */

TEST_F(FineDetectionTest, DecisionsFollowTheClassicOrderProcessByProcess)
{
    Configure("ThreadOverloadActionStart", "notify");
    /* app.exe's threads come first in the snapshot, but the scan found
     * other.exe first. Within app.exe, 15 for the first two, then 7.50. */
    SimAddProcess(40, "app.exe", "alice", "DESK");
    SimAddThread(40, 44, 160);
    SimAddThread(40, 48, 160);
    SimAddThread(40, 52, 75);
    SimAddThread(40, 56, 76);
    SimAddProcess(50, "other.exe", "bob", "DESK");
    SimAddThread(50, 54, 500);
    LetThreadsRun();

    EXPECT_TRUE(DetectFine({Overloaded(50, "other.exe", 2000), Overloaded(40, "app.exe", 1500)}));

    EXPECT_EQ(Markers(), MarkersOf({44, 48, 54, 56}));
    EXPECT_EQ(GetThrottleCount(40), 3);
    EXPECT_EQ(CommandLines(), (std::vector<std::string>{
                                  "notify other.exe 50% PID=50 TID=54 bob",
                                  "notify app.exe 16% PID=40 TID=44 alice",
                                  "notify app.exe 16% PID=40 TID=48 alice",
                                  "notify app.exe 7% PID=40 TID=56 alice"}));
}

TEST_F(FineDetectionTest, TheRecordCarriesFineFiguresAndWholePercentForTheCommands)
{
    SimAddProcess(40, "app.exe", "alice", "DESK");
    SimAddThread(40, 44, 667);
    LetThreadsRun();
    ASSERT_TRUE(DetectFine({Overloaded(40, "app.exe", 250)}));
    /* The stop command shows the record the throttle thread was handed. */
    Configure("ThreadOverloadActionStop", "done");
    ReleaseThrottles();
    std::vector<std::string> lines = CommandLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, lines[0].find(" Time=")), "done app.exe 66% PID=40 TID=44 alice");
}

TEST_F(FineDetectionTest, MarkedThreadsAndThreadsOfOtherProcessesCostNoWindow)
{
    SimAddProcess(40, "app.exe", "alice", "DESK");
    SimAddThread(40, 44, 1000);
    SimAddProcess(50, "other.exe", "bob", "DESK");
    SimAddThread(50, 54, 1000);
    LetThreadsRun();
    ASSERT_TRUE(DetectFine({Overloaded(40, "app.exe", 1500)}));
    ASSERT_EQ(Markers(), MarkersOf({44}));
    uint64_t atMs = SimNowMs();

    EXPECT_TRUE(DetectFine({Overloaded(40, "app.exe", 1500)}));

    EXPECT_EQ(SimNowMs(), atMs);
    EXPECT_EQ(GetThrottleCount(40), 1);
    EXPECT_EQ(ThrottleStartTimes().size(), 1u);
}

static void RaiseStop(void *) { StopRequested.store(1); }
/* The pass runs on the test's own thread. */
static void FaultNextSleep(void *) { SimArmFaultIn(InTestThread(), SIM_OP_SLEEP, 1); }
static void FaultNextClockRead(void *)
{
    SimArmFaultIn(InTestThread(), SIM_OP_READ_PRECISE_CLOCK, 1);
}
static void FaultNextTimesRead(void *)
{
    SimArmFaultIn(InTestThread(), SIM_OP_GET_THREAD_TIMES, 1);
}

/* Whatever ends a pass, nothing of it is left open, marked or counted
 * but the throttles it launched. The window runs from 1000 to 3000 ms. */
TEST_F(FineDetectionTest, EveryWayOutClosesEveryHandle)
{
    const struct {
        const char *name;
        void (*arrange)();
        bool completed;
        uint64_t endMs;
        std::vector<uint32_t> events;
        std::vector<std::string> markers;
    } cases[] = {
        /* Each throttle launched writes its begin event. */
        {"a whole pass", [] {}, true, 3000, {1810, 1810}, {"CRID-44", "CRID-48"}},
        {"stop during the window", [] { SimAt(1500, RaiseStop, nullptr); }, false, 1500, {}, {}},
        {"fault in a sleep of the window", [] { SimAt(2000, FaultNextSleep, nullptr); }, false,
         2000, {1330}, {}},
        /* The window waits on the stop signal: its clock is read at its end. */
        {"fault reading the clock", [] { SimAt(2000, FaultNextClockRead, nullptr); }, false, 3000,
         {1330}, {}},
        /* Caught by the reading itself: that thread alone is not judged. */
        {"fault in a second reading", [] { SimAt(2000, FaultNextTimesRead, nullptr); }, true, 3000,
         {1530, 1810}, {"CRID-48"}},
        {"a thread that cannot be opened", [] { SimRefuseOpenThread(44, true); }, true, 3000,
         {1810}, {"CRID-48"}},
        {"no room for the candidates",
         [] { SimArmFailureIn(SimAllocationOf(3 * sizeof(Candidate)), SIM_OP_ALLOCATE, 1,
                             OS_ERROR_NOT_ENOUGH_MEMORY); }, false, 1000,
         {1330}, {}},
        {"fault in the snapshot walk", [] { SimArmFaultIn(InTestThread(), SIM_OP_THREAD_NEXT, 5); }, false, 1000,
         {1330}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RestartMachine(1);
        SimAddProcess(40, "app.exe", "alice", "DESK");
        SimAddThread(40, 44, 1000);
        SimAddThread(40, 48, 1000);
        SimAddThread(40, 52, 50);
        LetThreadsRun();
        int allocations = SimLiveAllocationCount();
        c.arrange();

        EXPECT_EQ(DetectFine({Overloaded(40, "app.exe", 1500)}), c.completed);

        EXPECT_EQ(SimNowMs(), c.endMs);
        /* The throttles take their handles at their first turn. */
        OsSleep(0);
        EXPECT_EQ(EventIds(), c.events);
        EXPECT_EQ(Markers(), c.markers);
        EXPECT_EQ(GetThrottleCount(40), (int)c.markers.size());
        EXPECT_EQ(LiveThrottleCount(), (int)c.markers.size());
        EXPECT_EQ(SimOpenHandleCount(), baselineHandles + (int)c.markers.size());
        EXPECT_EQ(SimLiveAllocationCount(), allocations + (int)c.markers.size());
        for (uint32_t threadId : {44u, 48u, 52u}) {
            bool held = std::find(c.markers.begin(), c.markers.end(),
                                  "CRID-" + std::to_string(threadId)) != c.markers.end();
            if (!held) {
                EXPECT_EQ(SimThreadSuspendCount(threadId), 0u) << threadId;
            }
        }
    }
}

} // namespace
