/* Fine control's walks over the system's process list: the same processes
 * handed on as the snapshots' walks hand on, from one query per walk, with
 * each process's session; the buffer grown as the system asks; the
 * snapshots and per-process reads wherever no list can be had. */
#include "throttle/controller.h"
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

    /* The next pass sizes its first buffer from the last list. */
    ResetDetectionRecorder();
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
         [] { SimArmFailure(SIM_OP_QUERY_SYSTEM_PROCESSES, 1, OS_ERROR_ACCESS_DENIED); }},
        {"no room for the list", [] { SimArmFailure(SIM_OP_ALLOCATE, 1, OS_ERROR_NOT_ENOUGH_MEMORY); }},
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
         [] { SimArmFailure(SIM_OP_QUERY_SYSTEM_PROCESSES, 3, OS_ERROR_NOT_ENOUGH_MEMORY); }, {}},
        {"no room for the second list",
         [] { SimArmFailure(SIM_OP_ALLOCATE, 2, OS_ERROR_NOT_ENOUGH_MEMORY); }, {}},
        {"fault in the second walk", [] { SimArmFault(SIM_OP_NEXT_SYSTEM_PROCESS, 10); }, {1320}},
        {"fault in the second query", [] { SimArmFault(SIM_OP_QUERY_SYSTEM_PROCESSES, 3); }, {1320}},
        /* The second walk's buffer, then its growth: a list that grows by more
         * than the spare room at every call. */
        {"fault growing the second list",
         [] {
             SimSetProcessQueryNeededBytes(8u << 20, 2u << 20);
             SimArmFault(SIM_OP_ALLOCATE, 4);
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
    SimArmDelay(SIM_OP_QUERY_SYSTEM_PROCESSES, 2, 5000);
    SimArmDelay(SIM_OP_QUERY_SYSTEM_PROCESSES, 3, 1500);
    EXPECT_TRUE(FineScanProcesses(periodMs));
    EXPECT_EQ(Handed(), Expected());
}

} // namespace
