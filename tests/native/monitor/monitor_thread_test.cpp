#include "tests/native/monitor/monitor_fixture.h"

namespace {

/* A sampling period of 10 s: a cycle is the first walk, 10 s, the second
 * walk and a pause of 1 s. */
class MonitorThreadTest : public MonitorTest {
protected:
    void SetUp() override
    {
        MonitorTest::SetUp();
        Configure("MainSampleTime", "10");
    }

    static void StartMonitor()
    {
        OsHandle thread = OsBeginThread(4096, MonitorThreadEntry, nullptr, 0);
        ASSERT_NE(thread, nullptr);
        OsCloseHandle(thread);
    }

    static SimThreadInfo MonitorThread()
    {
        for (const SimThreadInfo &thread : SimThreads())
            if (thread.ownedByService && thread.name != "main")
                return thread;
        ADD_FAILURE() << "no monitor thread";
        return {};
    }

    static std::vector<uint64_t> DetectionTimes()
    {
        std::vector<uint64_t> times;
        for (const DetectionCall &call : DetectionCalls)
            times.push_back(call.atMs);
        return times;
    }

    static std::vector<std::pair<uint32_t, uint64_t>> EventIdsAndTimes()
    {
        std::vector<std::pair<uint32_t, uint64_t>> found;
        for (const SimEventRecord &entry : SimEvents())
            found.push_back({entry.id, entry.timeMs});
        return found;
    }
};

TEST_F(MonitorThreadTest, PreparesOnceThenScansEveryCycle)
{
    AddBusyProcess(100, "busy.exe", 1000);
    /* Started once busy.exe has used some time, so the first pass sees it. */
    OsSleep(1000);
    StartMonitor();
    OsSleep(33500);

    EXPECT_EQ(DetectionTimes(), (std::vector<uint64_t>{11000, 22000, 33000}));
    EXPECT_EQ(SimOwnThreadPriority(MonitorThread().name.c_str()), OS_THREAD_PRIORITY_HIGHEST);
    EXPECT_TRUE(SimDebugPrivilegeEnabled());
    EXPECT_FALSE(MonitorThread().ended);
    EXPECT_TRUE(SimEvents().empty());
    /* The ledger and the warden, which the start opened first, let go of
     * as at a stop (no throttle is live), so that only the passes' own
     * handles are left to count. */
    CloseLedgerAtStop();
    /* Between the snapshots of the fourth pass: only kernel32 stays loaded. */
    EXPECT_EQ(SimOpenHandleCount(), 1);
}

static void DeleteExceptions() { SimRegDeleteKey(EXCEPTIONS_KEY_PATH); }
static void HideOpenThread() { SimSetOpenThreadResolvable(false); }
/* Every load: the release at the start loads kernel32 for itself first. */
static void RefuseKernel32()
{
    SimArmFailureIn(SimInRole(SIM_ROLE_MONITOR), SIM_OP_LOAD_LIBRARY, SIM_EVERY_CALL, 126);
}

TEST_F(MonitorThreadTest, StartUpFailuresEndOnlyTheMonitorThread)
{
    struct Case {
        const char *name;
        void (*arrange)();
        uint32_t eventId;
        const char *text;
    } cases[] = {
        {"no Exceptions key", DeleteExceptions, 1340, "No Exceptions applications found"},
        {"OpenThread not exported", HideOpenThread, 1602, "NT Kernel32 Load Error"},
        {"kernel32 not loaded", RefuseKernel32, 1602, "NT Kernel32 Load Error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange();
        StartMonitor();
        OsSleep(5000);

        EXPECT_TRUE(MonitorThread().ended);
        EXPECT_EQ(SimCallCount(SIM_OP_CREATE_SNAPSHOT), 0u) << "no pass ran";
        std::vector<SimEventRecord> events = SimEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].id, c.eventId);
        EXPECT_EQ(events[0].type, OS_EVENT_ERROR);
        EXPECT_EQ(events[0].strings[0], c.text);
        /* The rest of the service goes on. */
        OsSleep(1000);
        EXPECT_EQ(SimNowMs(), 6000u);
    }
}

TEST_F(MonitorThreadTest, FailedPassIsReportedAndTheNextFollowsThePause)
{
    AddBusyProcess(100, "busy.exe", 1000);
    SimArmFailureIn(SimInRole(SIM_ROLE_MONITOR), SIM_OP_CREATE_SNAPSHOT, 1, OS_ERROR_NOT_ENOUGH_MEMORY);
    OsSleep(1000);
    StartMonitor();
    OsSleep(12500);

    EXPECT_EQ(EventIdsAndTimes(), (std::vector<std::pair<uint32_t, uint64_t>>{{1341, 1000}}));
    EXPECT_EQ(SimEvents()[0].strings[0], "Processlist Scan Error");
    EXPECT_EQ(DetectionTimes(), (std::vector<uint64_t>{12000}));
}

TEST_F(MonitorThreadTest, WithoutATableEveryPassFails)
{
    /* The configured size and the retry both fail: the monitor gets no memory. */
    SimArmFailureIn(SimInRole(SIM_ROLE_MONITOR), SIM_OP_ALLOCATE, SIM_EVERY_CALL,
                    OS_ERROR_NOT_ENOUGH_MEMORY);
    StartMonitor();
    OsSleep(2500);

    EXPECT_EQ(EventIdsAndTimes(), (std::vector<std::pair<uint32_t, uint64_t>>{
                                      {1320, 0}, {1341, 0}, {1320, 1000}, {1341, 1000},
                                      {1320, 2000}, {1341, 2000}}));
    EXPECT_FALSE(MonitorThread().ended);
}

TEST_F(MonitorThreadTest, MonitoringGoesOnWithoutThePrivilege)
{
    AddBusyProcess(100, "busy.exe", 1000);
    SimArmFailureIn(SimInRole(SIM_ROLE_MONITOR), SIM_OP_LOOKUP_PRIVILEGE, 1, 1313);
    OsSleep(1000);
    StartMonitor();
    OsSleep(10500);

    EXPECT_EQ(EventIdsAndTimes(), (std::vector<std::pair<uint32_t, uint64_t>>{{1751, 1000}}));
    EXPECT_FALSE(SimDebugPrivilegeEnabled());
    EXPECT_EQ(DetectionTimes(), (std::vector<uint64_t>{11000}));
}

} // namespace
