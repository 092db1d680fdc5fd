/* Fine control's walks over the system's process list: the same processes
 * handed on as the snapshots' walks hand on, with each process's session;
 * one query per pass after the first, compared with the last pass's list;
 * the buffer grown as the system asks; the snapshots and per-process reads
 * wherever no list can be had. Only the fine scan queries the list, so the
 * query's call count is the scan's. */
#include "throttle/controller.h"

#include <algorithm>
#include "tests/native/monitor/monitor_fixture.h"

namespace {

const uint32_t periodMs = 10000;

/* Each handed process as "image threshold session". */
std::vector<std::string> Handed()
{
    std::vector<std::string> handed;
    for (const FineDetectionCall &call : FineDetectionCalls)
        for (const DetectionCall &process : call.processes)
            handed.push_back(process.image + " " + std::to_string(process.threshold) + " " +
                             (process.sessionId == UNKNOWN_SESSION_ID
                                  ? std::string("-")
                                  : std::to_string(process.sessionId)));
    return handed;
}

class ProcessQueryScanTest : public MonitorTest {
protected:
    void SetUp() override
    {
        MonitorTest::SetUp();
        SetText(PARAMETERS_KEY_PATH, "FineControl", "1");
        UseProcessors(4);
        /* The busy machine would call for the quick looks, which query the
         * list too: the counts here are the pass's own. */
        SimSetSystemTimesAvailable(false);
        AllocateFineSampleTable(ServiceSettings.MaxProcesses);
    }

    /* Busy and idle processes in three sessions, names outside the code
     * page among them, an Applications entry and an exception for two of
     * those in the ANSI form an administrator's tool stores. */
    static void AddMachine()
    {
        SimRegSetValue(EXCEPTIONS_KEY_PATH, "Oexcluded.exe", OS_REG_SZ, std::string(1, '\0'));
        LoadExclusions();
        SetApplicationThreshold("Omega.exe", "2.5");
        SetApplicationThreshold("caf\xE9.exe", "20");
        AddBusyProcess(100, "above.exe", 1000);              /* 25.00 points > 15 */
        AddBusyProcess(200, "idle.exe", 4);
        AddBusyProcess(300, "\xCE\xA9mega.exe", 120);        /* U+03A9: 3.00 > 2.50 */
        AddBusyProcess(400, "caf\xC3\xA9.exe", 1000);        /* U+00E9, in the code page */
        AddBusyProcess(500, "\xE4\xB8\xAD.exe", 1000);       /* U+4E2D: "?.exe" */
        AddBusyProcess(600, "\xCE\xA9" "excluded.exe", 1000); /* "Oexcluded.exe" */
        SimSetProcessSession(100, 2);
        SimSetProcessSession(300, 3);
        SimSetProcessSession(400, 3);
        OsSleep(1000);
    }

    static const std::vector<std::string> &Expected()
    {
        static const std::vector<std::string> expected = {
            "above.exe 1500 2", "Omega.exe 250 3", "caf\xE9.exe 2000 3", "?.exe 1500 1"};
        return expected;
    }

    static std::vector<std::string> Sorted(std::vector<std::string> items)
    {
        std::sort(items.begin(), items.end());
        return items;
    }

    /* Expected and more, in one order. */
    static std::vector<std::string> ExpectedWith(std::vector<std::string> more)
    {
        std::vector<std::string> handed = Expected();
        handed.insert(handed.end(), more.begin(), more.end());
        return Sorted(handed);
    }

    /* The same handed on without sessions, as the snapshots' walks do. */
    static std::vector<std::string> WithoutSessions(std::vector<std::string> handed)
    {
        for (std::string &process : handed)
            process = process.substr(0, process.rfind(' ')) + " -";
        return handed;
    }
};

TEST_F(ProcessQueryScanTest, TheListHandsOnWhatTheSnapshotsDoWithSessionsAndOpensNoProcess)
{
    AddMachine();

    EXPECT_TRUE(FineScanProcesses(periodMs));

    EXPECT_EQ(Handed(), Expected());
    /* Every process's session stays in the pass's samples, the idle ones' too. */
    std::vector<std::string> sessions;
    for (uint32_t i = 0; i < Monitor.FineSampleCapacity && Monitor.FineSampleTable[i].ProcessId; i++)
        sessions.push_back(std::to_string(Monitor.FineSampleTable[i].ProcessId) + ":" +
                           std::to_string(Monitor.FineSampleTable[i].sessionId));
    EXPECT_EQ(sessions, (std::vector<std::string>{"1000:0", "100:2", "200:1", "300:3", "400:3",
                                                  "500:1"}));
    EXPECT_EQ(SimCallCount(SIM_OP_OPEN_PROCESS), 0u);
    EXPECT_EQ(SimCallCount(SIM_OP_CREATE_SNAPSHOT), 0u);
    /* The first walk asks for the size, the second knows it from the first. */
    EXPECT_EQ(SimCallCount(SIM_OP_QUERY_SYSTEM_PROCESSES), 3u);
    EXPECT_TRUE(SimEvents().empty());
    EXPECT_EQ(SimOpenHandleCount(), 0);
    EXPECT_EQ(SimLiveAllocationCount(), 1) << "only the sample table is left";

    /* The next pass sizes its first buffer from the last list, here the
     * first pass of a monitor started again, which takes both lists itself. */
    ResetDetectionRecorder();
    AllocateFineSampleTable(ServiceSettings.MaxProcesses);
    EXPECT_TRUE(FineScanProcesses(periodMs));
    EXPECT_EQ(Handed(), Expected());
    EXPECT_EQ(SimCallCount(SIM_OP_QUERY_SYSTEM_PROCESSES), 5u);
}

TEST_F(ProcessQueryScanTest, WithoutTheListTheSnapshotsHandOnTheSameProcesses)
{
    struct Case {
        const char *name;
        void (*arrange)();
    } cases[] = {
        {"no query in ntdll", [] { SimSetProcessQueryAvailable(false); }},
        {"the query refused",
         [] { SimArmFailureIn(InTestThread(), SIM_OP_QUERY_SYSTEM_PROCESSES, 1, OS_ERROR_ACCESS_DENIED); }},
        {"no room for the list", [] { SimArmFailureIn(InTestThread(), SIM_OP_ALLOCATE, 1, OS_ERROR_NOT_ENOUGH_MEMORY); }},
        /* Every answer outgrows the buffer made for the one before. */
        {"a list that keeps growing", [] { SimSetProcessQueryNeededBytes(4096, 1u << 20); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        AddMachine();
        int allocations = SimLiveAllocationCount();
        c.arrange();

        EXPECT_TRUE(FineScanProcesses(periodMs));

        EXPECT_EQ(Handed(), WithoutSessions(Expected()));
        EXPECT_GT(SimCallCount(SIM_OP_OPEN_PROCESS), 0u) << "each process read on its own";
        EXPECT_TRUE(SimEvents().empty());
        EXPECT_EQ(SimOpenHandleCount(), 0);
        EXPECT_EQ(SimLiveAllocationCount(), allocations);
    }
}

TEST_F(ProcessQueryScanTest, TheBufferGrowsAsTheSystemAsks)
{
    struct Case {
        const char *name;
        uint32_t neededBytes, growthBytes;
        uint64_t queries;             /* both walks */
    } cases[] = {
        {"far larger than the list", 8u << 20, 0, 3},
        /* Each answer fits the spare room of the buffer made for the last. */
        {"growing within the spare room", 16u << 20, 1u << 20, 3},
        /* The first walk's second answer outgrows it, its third fits. */
        {"growing beyond the spare room once", 8u << 20, 1100u << 10, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        AddMachine();
        int allocations = SimLiveAllocationCount();
        SimSetProcessQueryNeededBytes(c.neededBytes, c.growthBytes);

        EXPECT_TRUE(FineScanProcesses(periodMs));

        EXPECT_EQ(Handed(), Expected());
        EXPECT_EQ(SimCallCount(SIM_OP_QUERY_SYSTEM_PROCESSES), c.queries);
        EXPECT_EQ(SimCallCount(SIM_OP_OPEN_PROCESS), 0u);
        EXPECT_EQ(SimLiveAllocationCount(), allocations);
    }
}

TEST_F(ProcessQueryScanTest, ASecondListLostEndsThePassWithEverythingGivenBack)
{
    struct Case {
        const char *name;
        void (*arrange)();
        std::vector<uint32_t> events;
    } cases[] = {
        /* The first walk's size request and query, then the second walk's. */
        {"second query refused",
         [] { SimArmFailureIn(InTestThread(), SIM_OP_QUERY_SYSTEM_PROCESSES, 3, OS_ERROR_NOT_ENOUGH_MEMORY); }, {}},
        {"no room for the second list",
         [] { SimArmFailureIn(InTestThread(), SIM_OP_ALLOCATE, 2, OS_ERROR_NOT_ENOUGH_MEMORY); }, {}},
        {"fault in the second walk", [] { SimArmFaultIn(InTestThread(), SIM_OP_NEXT_SYSTEM_PROCESS, 10); }, {1320}},
        {"fault in the second query", [] { SimArmFaultIn(InTestThread(), SIM_OP_QUERY_SYSTEM_PROCESSES, 3); }, {1320}},
        /* The second walk's buffer, then its growth: a list that grows by more
         * than the spare room at every call. */
        {"fault growing the second list",
         [] {
             SimSetProcessQueryNeededBytes(8u << 20, 2u << 20);
             SimArmFaultIn(InTestThread(), SIM_OP_ALLOCATE, 4);
         },
         {1320}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        AddMachine();
        int allocations = SimLiveAllocationCount();
        c.arrange();

        EXPECT_FALSE(FineScanProcesses(periodMs));

        std::vector<uint32_t> ids;
        for (const SimEventRecord &entry : SimEvents())
            ids.push_back(entry.id);
        EXPECT_EQ(ids, c.events);
        EXPECT_TRUE(FineDetectionCalls.empty());
        EXPECT_EQ(SimCallCount(SIM_OP_OPEN_PROCESS), 0u) << "no per-process reads mixed in";
        EXPECT_EQ(SimOpenHandleCount(), 0);
        EXPECT_EQ(SimLiveAllocationCount(), allocations);

        /* The next pass walks its lists again. */
        ResetDetectionRecorder();
        EXPECT_TRUE(FineScanProcesses(periodMs));
        EXPECT_EQ(Handed(), Expected());
    }
}

TEST_F(ProcessQueryScanTest, ASlowQueryStillMeasuresEachProcessOverItsOwnInterval)
{
    AddMachine();
    /* Times and stamp are both taken once the call returns. */
    SimArmDelayIn(InTestThread(), SIM_OP_QUERY_SYSTEM_PROCESSES, 2, 5000);
    SimArmDelayIn(InTestThread(), SIM_OP_QUERY_SYSTEM_PROCESSES, 3, 1500);
    EXPECT_TRUE(FineScanProcesses(periodMs));
    EXPECT_EQ(Handed(), Expected());
}


TEST_F(ProcessQueryScanTest, EachPassAfterTheFirstQueriesOnceAndMeasuresSinceTheLastList)
{
    AddMachine();
    /* Busy for one second between the passes only: 1 s of 11 s on 4
     * processors is 2.27 points (over the period alone it would be 2.50). */
    AddBusyProcess(700, "gap22.exe", 0);
    SetApplicationThreshold("gap22.exe", "2.2");
    AddBusyProcess(800, "gap23.exe", 0);
    SetApplicationThreshold("gap23.exe", "2.3");
    AddBusyProcess(900, "ended.exe", 1000);

    EXPECT_TRUE(FineScanProcesses(periodMs));
    EXPECT_EQ(Sorted(Handed()), ExpectedWith({"ended.exe 1500 1"}));
    EXPECT_EQ(SimCallCount(SIM_OP_QUERY_SYSTEM_PROCESSES), 3u) << "the size, then both lists";

    /* The monitor's pause between passes. */
    ResetDetectionRecorder();
    SimSetThreadDemand(701, 1000);
    SimSetThreadDemand(801, 1000);
    /* A process id used again since the last list, and a new process. */
    SimEndProcess(900);
    AddBusyProcess(900, "reused.exe", 0);
    AddBusyProcess(1200, "new.exe", 1000);
    OsSleep(1000);
    SimSetThreadDemand(701, 0);
    SimSetThreadDemand(801, 0);
    uint64_t startMs = SimNowMs();

    EXPECT_TRUE(FineScanProcesses(periodMs));
    ASSERT_EQ(FineDetectionCalls.size(), 1u);
    EXPECT_EQ(FineDetectionCalls[0].atMs, startMs + periodMs) << "the period waited before the query";
    EXPECT_EQ(Sorted(Handed()), ExpectedWith({"gap22.exe 220 1"}))
        << "neither the reused id nor the new process has a reading to compare with";
    EXPECT_EQ(SimCallCount(SIM_OP_QUERY_SYSTEM_PROCESSES), 4u);
    EXPECT_EQ(SimCallCount(SIM_OP_OPEN_PROCESS), 0u);

    /* The new process has its reading now. */
    ResetDetectionRecorder();
    EXPECT_TRUE(FineScanProcesses(periodMs));
    EXPECT_EQ(Sorted(Handed()), ExpectedWith({"new.exe 1500 1"}));
    EXPECT_EQ(SimCallCount(SIM_OP_QUERY_SYSTEM_PROCESSES), 5u);
    EXPECT_TRUE(SimEvents().empty());
    EXPECT_EQ(SimOpenHandleCount(), 0);
    EXPECT_EQ(SimLiveAllocationCount(), 1) << "only the sample tables are left";
}

TEST_F(ProcessQueryScanTest, APassWhoseQueryFailsLeavesTheNextOneAFreshPair)
{
    struct Case {
        const char *name;
        void (*arrange)();
        bool completed;
        std::vector<uint32_t> events;
        bool fellBack;               /* the snapshots walked over a period of their own */
        uint64_t queries;            /* the failing pass's */
    } cases[] = {
        {"the query refused",
         [] { SimArmFailureIn(InTestThread(), SIM_OP_QUERY_SYSTEM_PROCESSES, 1, OS_ERROR_ACCESS_DENIED); }, true, {},
         true, 1},
        /* The buffer comes before the query. */
        {"no room for the list", [] { SimArmFailureIn(InTestThread(), SIM_OP_ALLOCATE, 1, OS_ERROR_NOT_ENOUGH_MEMORY); },
         true, {}, true, 0},
        {"fault in the query", [] { SimArmFaultIn(InTestThread(), SIM_OP_QUERY_SYSTEM_PROCESSES, 1); }, false, {1320},
         false, 1},
        {"fault in the walk", [] { SimArmFaultIn(InTestThread(), SIM_OP_NEXT_SYSTEM_PROCESS, 3); }, false, {1320},
         false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        AddMachine();
        int allocations = SimLiveAllocationCount();
        EXPECT_TRUE(FineScanProcesses(periodMs));
        uint64_t queries = SimCallCount(SIM_OP_QUERY_SYSTEM_PROCESSES);

        ResetDetectionRecorder();
        c.arrange();
        uint64_t startMs = SimNowMs();
        EXPECT_EQ(FineScanProcesses(periodMs), c.completed);
        std::vector<uint32_t> ids;
        for (const SimEventRecord &entry : SimEvents())
            ids.push_back(entry.id);
        EXPECT_EQ(ids, c.events);
        if (c.fellBack) {
            EXPECT_EQ(Handed(), WithoutSessions(Expected()));
            EXPECT_EQ(FineDetectionCalls[0].atMs, startMs + 2 * periodMs);
            EXPECT_GT(SimCallCount(SIM_OP_OPEN_PROCESS), 0u);
        } else {
            EXPECT_TRUE(FineDetectionCalls.empty());
        }
        queries += c.queries;
        EXPECT_EQ(SimCallCount(SIM_OP_QUERY_SYSTEM_PROCESSES), queries);
        EXPECT_EQ(SimOpenHandleCount(), 0);
        EXPECT_EQ(SimLiveAllocationCount(), allocations);

        /* Two lists a period apart again, the first sized from the last. */
        ResetDetectionRecorder();
        startMs = SimNowMs();
        EXPECT_TRUE(FineScanProcesses(periodMs));
        EXPECT_EQ(Handed(), Expected());
        ASSERT_EQ(FineDetectionCalls.size(), 1u);
        EXPECT_EQ(FineDetectionCalls[0].atMs, startMs + periodMs);
        EXPECT_EQ(SimCallCount(SIM_OP_QUERY_SYSTEM_PROCESSES), queries + 2);
    }
}

TEST_F(ProcessQueryScanTest, TheMonitorsPassesStayAPeriodApartWithOneQueryEach)
{
    ResetMonitorState();
    Configure("MainSampleTime", "10");
    AddBusyProcess(100, "busy.exe", 1000);
    OsSleep(1000);
    OsHandle thread = OsBeginThread(4096, MonitorThreadEntry, nullptr, 0);
    ASSERT_NE(thread, nullptr);
    OsCloseHandle(thread);
    OsSleep(33500);

    /* A pass of the period, then the pause of a tenth of it. */
    std::vector<uint64_t> atMs;
    for (const FineDetectionCall &call : FineDetectionCalls)
        atMs.push_back(call.atMs);
    EXPECT_EQ(atMs, (std::vector<uint64_t>{11000, 22000, 33000}));
    EXPECT_EQ(SimCallCount(SIM_OP_QUERY_SYSTEM_PROCESSES), 5u);
    SimShutdown();
}

} // namespace
