/* Fine control's scan pass: loads and thresholds in hundredths, every
 * overloaded process handed on together after the second walk. */
#include "tests/native/monitor/monitor_fixture.h"

namespace {

const uint32_t periodMs = 10000;

// Runs on four simulated processors with fine control chosen. The sample table is allocated here
// because FineScanProcesses fails without one.
class FineScanTest : public MonitorTest {
protected:
    void SetUp() override
    {
        MonitorTest::SetUp();
        SetText(PARAMETERS_KEY_PATH, "FineControl", "1");
        UseProcessors(4);
        AllocateFineSampleTable(ServiceSettings.MaxProcesses);
    }

    static bool RunPassAt1000()
    {
        // Sleeps for whatever is left until 1000 ms of virtual time, so the pass starts at a known
        // moment. The clock must not be past 1000 yet: the subtraction is unsigned and would wrap
        // into a very long sleep.
        OsSleep(1000 - (uint32_t)SimNowMs());
        return FineScanProcesses(periodMs);
    }

    static std::vector<std::string> Handed(const FineDetectionCall &call)
    {
        std::vector<std::string> handed;
        // The number after the image is the threshold applied, in hundredths, not the load that
        // was measured.
        for (const DetectionCall &process : call.processes)
            handed.push_back(process.image + " " + std::to_string(process.threshold));
        return handed;
    }
};

// The thread id travels inside the pointer itself, so nothing has to stay alive until the callback
// runs. A demand of 1000 permille is one whole processor.
static void StartRunning(void *threadId) { SimSetThreadDemand((uint32_t)(uintptr_t)threadId, 1000); }

TEST_F(FineScanTest, ComparesHundredthsAndHandsEveryOverloadedProcessOnAtOnce)
{
    Configure("CPUThresholdPct", "3");
    /* On 4 processors one permille of a processor is 0.025 points. */
    AddBusyProcess(100, "above.exe", 136);        /* 3.40 */
    // 120 * 0.025 = 3.00 only equals the threshold, and a process must exceed it to be handed on.
    AddBusyProcess(200, "equal.exe", 120);        /* 3.00 */
    // 2.55 is below the general 3 but above the process's own 2.5, so its own threshold must
    // replace the general one.
    AddBusyProcess(300, "custom.exe", 102);       /* 2.55 */
    SetApplicationThreshold("custom.exe", "2.5");
    AddBusyProcess(400, "custom2.exe", 100);      /* 2.50 */
    SetApplicationThreshold("custom2.exe", "2.5");
    // One thread can use at most one processor of the four, which is 25.00, so a threshold of 24
    // is still within reach.
    AddBusyProcess(500, "whole.exe", 1000);       /* 25.00 */
    SetApplicationThreshold("whole.exe", "24");
    /* No time used at the first walk, busy from then on: measured all the same. */
    AddBusyProcess(600, "late.exe", 0);
    // 601 is the thread of process 600. It starts to work just as the first walk begins, so its
    // first sample shows no time used.
    SimAt(1000, StartRunning, (void *)(uintptr_t)601);

    EXPECT_TRUE(RunPassAt1000());

    EXPECT_TRUE(DetectionCalls.empty()) << "the classic detection is never called";
    ASSERT_EQ(FineDetectionCalls.size(), 1u);
    EXPECT_EQ(FineDetectionCalls[0].atMs, 11000u) << "after the second walk";
    EXPECT_EQ(Handed(FineDetectionCalls[0]),
              (std::vector<std::string>{"above.exe 300", "custom.exe 250", "whole.exe 2400",
                                        "late.exe 300"}));
    EXPECT_TRUE(SimEvents().empty());
    EXPECT_EQ(SimOpenHandleCount(), 0);
}

TEST_F(FineScanTest, ManyOverloadedProcessesAllReachDetectionInScanOrder)
{
    std::vector<std::string> expected;
    // Twenty processes, more than the 8 and then 16 places the list has at first, so it must grow
    // beyond both without losing or reordering entries.
    for (uint32_t processId = 2100; processId <= 4000; processId += 100) {
        std::string image = "busy" + std::to_string(processId) + ".exe";
        AddBusyProcess(processId, image.c_str(), 1000);
        expected.push_back(image + " 1500");
    }

    EXPECT_TRUE(RunPassAt1000());

    ASSERT_EQ(FineDetectionCalls.size(), 1u);
    EXPECT_EQ(Handed(FineDetectionCalls[0]), expected);
    EXPECT_EQ(SimLiveAllocationCount(), 1) << "only the sample table is left";
}

TEST_F(FineScanTest, APassReadsTheApplicationsKeyOnceWhateverItsProcesses)
{
    /* The registry calls of one pass over this many processes. */
    auto callsOfAPass = [this](uint32_t processes) {
        // Starts over, so that both calls of the lambda measure a pass from the same state.
        SetUp();
        SetApplicationThreshold("Busy2300.EXE", "2.5");
        SetApplicationThreshold("other.exe", "40");
        for (uint32_t processId = 2100; processId < 2100 + 100 * processes; processId += 100) {
            std::string image = "busy" + std::to_string(processId) + ".exe";
            // Process 2300 is the third one and so is present even in the run of 3. Its 110
            // permille make 2.75 points, over its 2.5; the others stay at 0.25.
            AddBusyProcess(processId, image.c_str(), processId == 2300 ? 110 : 10);
        }
        // The counters are read after the arranging, so the differences below cover the pass
        // alone.
        uint64_t opens = SimCallCount(SIM_OP_REG_OPEN_KEY);
        uint64_t reads = SimCallCount(SIM_OP_REG_QUERY_VALUE);
        EXPECT_TRUE(RunPassAt1000());
        EXPECT_EQ(FineDetectionCalls.size(), 1u);
        // ASSERT cannot be used in a lambda that returns a value, so this check keeps an empty
        // list from being indexed.
        if (!FineDetectionCalls.empty()) {
            EXPECT_EQ(Handed(FineDetectionCalls[0]), std::vector<std::string>{"busy2300.exe 250"});
        }
        return std::make_pair(SimCallCount(SIM_OP_REG_OPEN_KEY) - opens,
                              SimCallCount(SIM_OP_REG_QUERY_VALUE) - reads);
    };
    // A lookup per process would show here as extra opens or reads for the 17 additional
    // processes.
    EXPECT_EQ(callsOfAPass(20), callsOfAPass(3));
}

TEST_F(FineScanTest, NothingOverloadedHandsNothingOn)
{
    AddBusyProcess(100, "idle.exe", 10);
    EXPECT_TRUE(RunPassAt1000());
    EXPECT_TRUE(FineDetectionCalls.empty());
}

/* Armed while the pass waits between its walks (it starts at 1000). */
const uint64_t betweenWalksMs = 1000 + periodMs / 2;
/* The list of overloaded processes a pass hands on, with room for count. */
SimFaultScope OverloadedList(size_t count) { return SimAllocationOf(count * sizeof(OverloadedProcess)); }

void FaultNextProcessEntry(void *) { SimArmFaultIn(InTestThread(), SIM_OP_PROCESS_NEXT, 1); }
void RefuseNextSnapshot(void *)
{
    SimArmFailureIn(InTestThread(), SIM_OP_CREATE_SNAPSHOT, 1, OS_ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(FineScanTest, FailuresEndThePassWithEverythingGivenBack)
{
    struct Case {
        const char *name;
        void (*arrange)();
        bool completed;
        std::vector<uint32_t> events;
        size_t handedOn;               /* processes in the one detection call */
    } cases[] = {
        /* The list of overloaded processes starts with room for 8, then 16. */
        /* The process without room waits for the next pass; the rest go on. */
        {"no room for the list", [] { SimArmFailureIn(OverloadedList(8), SIM_OP_ALLOCATE, 1, OS_ERROR_NOT_ENOUGH_MEMORY); },
         false, {}, 9},
        {"no room to grow it", [] { SimArmFailureIn(OverloadedList(16), SIM_OP_ALLOCATE, 1, OS_ERROR_NOT_ENOUGH_MEMORY); },
         false, {}, 9},
        {"fault in the second walk", [] { SimAt(betweenWalksMs, FaultNextProcessEntry, nullptr); },
         false, {1320}, 0},
        {"second snapshot refused", [] { SimAt(betweenWalksMs, RefuseNextSnapshot, nullptr); },
         false, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        /* The walks of the snapshots, where no process list can be had. */
        SimSetProcessQueryAvailable(false);
        for (uint32_t processId = 2100; processId <= 3000; processId += 100)
            AddBusyProcess(processId, "busy.exe", 1000);
        int allocations = SimLiveAllocationCount();
        OsSleep(1000);
        c.arrange();

        EXPECT_EQ(FineScanProcesses(periodMs), c.completed);

        std::vector<uint32_t> ids;
        for (const SimEventRecord &entry : SimEvents())
            ids.push_back(entry.id);
        EXPECT_EQ(ids, c.events);
        EXPECT_EQ(FineDetectionCalls.empty() ? 0u : FineDetectionCalls[0].processes.size(),
                  c.handedOn);
        EXPECT_EQ(SimOpenHandleCount(), 0);
        EXPECT_EQ(SimLiveAllocationCount(), allocations);
    }
}

TEST_F(FineScanTest, WithoutItsTableThePassFailsAtOnce)
{
    Configure("MaxProcesses", "500");
    SimArmFailureIn(InTestThread(), SIM_OP_ALLOCATE, 1, OS_ERROR_NOT_ENOUGH_MEMORY);
    SimArmFailureIn(InTestThread(), SIM_OP_ALLOCATE, 2, OS_ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(AllocateFineSampleTable(ServiceSettings.MaxProcesses));
    EXPECT_FALSE(RunPassAt1000());
    EXPECT_EQ(SimCallCount(SIM_OP_CREATE_SNAPSHOT), 0u);
    EXPECT_EQ(EventTexts(), std::vector<std::string>{"ProcessList Exception"});
}

TEST_F(FineScanTest, TheMonitorThreadScansWithTheControllerInUse)
{
    for (bool fine : {true, false}) {
        SCOPED_TRACE(fine ? "fine" : "classic");
        SetUp();
        ResetMonitorState();
        Configure("MainSampleTime", "10");
        Configure("FineControl", fine ? "1" : "0");
        AddBusyProcess(100, "busy.exe", 1000);
        OsSleep(1000);
        OsHandle thread = OsBeginThread(4096, MonitorThreadEntry, nullptr, 0);
        ASSERT_NE(thread, nullptr);
        // Closing the handle does not end the thread; the monitor goes on scanning during the
        // sleep below.
        OsCloseHandle(thread);
        // Long enough for two passes of 10 seconds to reach detection, but not for a third.
        OsSleep(22500);

        EXPECT_EQ(FineDetectionCalls.size(), fine ? 2u : 0u);
        EXPECT_EQ(DetectionCalls.size(), fine ? 0u : 2u);
        /* The monitor allocated only the table of the controller in use. */
        EXPECT_EQ(Monitor.FineSampleTable != nullptr, fine);
        EXPECT_EQ(Monitor.ProcessSampleTable != nullptr, !fine);
        SimShutdown();
    }
}

} // namespace
