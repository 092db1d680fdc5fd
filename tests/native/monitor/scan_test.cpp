#include "tests/native/monitor/monitor_fixture.h"

namespace {

// Loads follow from this period: on 2 processors a pass offers 2 x 10000 = 20000 ms, on 4
// processors 40000 ms. A demand of 1000 keeps one processor busy, which gives 50 % and 25 %.
const uint32_t periodMs = 10000;

/* Passes begin at 1000 ms, once the processes have used some CPU time, so
 * the first walk runs at 1000 and the second at 11000. */
class ScanTest : public MonitorTest {
protected:
    void SetUp() override
    {
        MonitorTest::SetUp();
        // Sized from the settings as they stand after the base set-up. A test that changes
        // MaxProcesses afterwards must allocate again itself.
        AllocateSampleTable(ServiceSettings.MaxProcesses);
    }

    static bool RunPassAt1000()
    {
        // The subtraction is unsigned, so the clock must not be past 1000 yet; at 1001 it would
        // wrap and ask for a sleep of weeks.
        OsSleep(1000 - (uint32_t)SimNowMs());
        return ScanProcesses(periodMs);
    }

    // A failed ASSERT leaves only this helper and the calling test goes on. It stops strings from
    // being read from an event that does not exist.
    static void ExpectOnlyEvent(uint32_t id, const char *text)
    {
        std::vector<SimEventRecord> events = SimEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].id, id);
        EXPECT_EQ(events[0].type, OS_EVENT_ERROR);
        EXPECT_EQ(events[0].strings[0], text);
    }
};

// Pins the comparison as strictly greater: 15 % against 15 and 25 % against 25 are not reported,
// 16 % against 15 and 25 % against 24 are.
TEST_F(ScanTest, FindsExactlyTheProcessesAboveTheirThresholds)
{
    UseProcessors(4);
    /* Recorded first, at entry 0: the service's own process has no sample. */
    AddBusyProcess(100, "above.exe", 640);          /* 16 % */
    AddBusyProcess(200, "equal.exe", 600);          /* 15 %, the base threshold */
    AddBusyProcess(300, "idle.exe", 10);
    SimAddProcess(400, "twothreads.exe", "bob", "DESK");
    SimAddThread(400, 401, 500);
    // Either thread alone gives 500 / 4 = 12.5 %, below the base threshold of 15, so a detection
    // shows that the load is taken for the process as a whole.
    SimAddThread(400, 402, 500);                    /* 25 % together */
    AddBusyProcess(500, "custom.exe", 1000);        /* 25 % */
    SetApplicationThreshold("custom.exe", "25");
    AddBusyProcess(600, "lenient.exe", 1000);       /* 25 % */
    // Set in capitals while the process runs in lower case: the threshold of 24 is found only if
    // names are compared without regard to case.
    SetApplicationThreshold("LENIENT.EXE", "24");

    EXPECT_TRUE(RunPassAt1000());

    ASSERT_EQ(DetectionCalls.size(), 3u);
    EXPECT_EQ(DetectedIds(), (std::vector<uint32_t>{100, 400, 600}));
    EXPECT_EQ(DetectionCalls[0].image, "above.exe");
    EXPECT_EQ(DetectionCalls[0].threshold, 15u);
    EXPECT_EQ(DetectionCalls[1].threshold, 15u);
    EXPECT_EQ(DetectionCalls[2].image, "lenient.exe");
    EXPECT_EQ(DetectionCalls[2].threshold, 24u);
    for (const DetectionCall &call : DetectionCalls)
        EXPECT_EQ(call.atMs, 11000u) << "during the second walk";
    EXPECT_EQ(SimNowMs(), 11000u);
    EXPECT_TRUE(SimEvents().empty());
    EXPECT_EQ(SimOpenHandleCount(), 0);
}

TEST_F(ScanTest, ExcludedNamesAreNeverOpenedNorLookedUp)
{
    const char *excluded[] = {"csrss.exe", "spoolsv.exe", "[System Process]", "cobaltreed.exe"};
    uint32_t processId = 100;
    for (const char *image : excluded) {
        AddBusyProcess(processId, image, 1000);
        /* Looked up, each of these would write event 1204. */
        SetApplicationThreshold(image, "0");
        processId += 100;
    }
    AddBusyProcess(processId, "plain.exe", 1000);
    // A text that is no number makes the lookup write event 1204 and fall back to 15. One event
    // after two walks shows that the threshold is looked up in just one of them.
    SetApplicationThreshold("plain.exe", "abc");

    EXPECT_TRUE(RunPassAt1000());

    /* The service's own process and plain.exe, once in each walk. */
    EXPECT_EQ(SimCallCount(SIM_OP_OPEN_PROCESS), 4u);
    EXPECT_EQ(DetectedIds(), (std::vector<uint32_t>{processId}));
    EXPECT_EQ(DetectionCalls[0].threshold, 15u);
    ExpectOnlyEvent(1204, "Application <plain.exe> CPU Threshold  Out of range - set to 15 %");
}

/* At 6000 ms: gone.exe ends, late.exe starts, shy.exe can be opened. */
static void ChangeMachineBetweenSnapshots(void *plan)
{
    // Runs halfway through the sleep between the walks at 1000 and 11000, so the first walk sees
    // the machine before these changes and the second after them.
    SimEndProcess(100);
    AddBusyProcess(200, "late.exe", 1000);
    SimRefuseOpenProcess(300, false);
}

// The unreadable thresholds serve as probes, since each lookup leaves an event naming its image.
// Were a missing first sample taken as zero CPU time, shy.exe would show 11000 of 20000 ms, 55 %,
// and late.exe 5000 of 20000, 25 %; both would be detected.
TEST_F(ScanTest, ProcessesWithoutAFirstSampleKeepLoadZero)
{
    AddBusyProcess(100, "gone.exe", 1000);
    SetApplicationThreshold("gone.exe", "abc");
    SetApplicationThreshold("late.exe", "abc");
    /* Busy, but cannot be opened during the first walk. */
    AddBusyProcess(300, "shy.exe", 1000);
    SimRefuseOpenProcess(300, true);
    SetApplicationThreshold("shy.exe", "abc");
    SimAt(6000, ChangeMachineBetweenSnapshots, nullptr);

    EXPECT_TRUE(RunPassAt1000());

    EXPECT_TRUE(DetectionCalls.empty());
    /* Each process of the second snapshot had its threshold looked up,
     * estimated or not; the ended one was not visited. */
    std::vector<std::string> texts = EventTexts();
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Application <shy.exe> CPU Threshold  Out of range - set to 15 %",
                         "Application <late.exe> CPU Threshold  Out of range - set to 15 %"}));
    EXPECT_EQ(SimOpenHandleCount(), 0);
}

TEST_F(ScanTest, EmptyFirstWalkStillSleepsAndWalksAgain)
{
    AddBusyProcess(300, "shy.exe", 1000);
    SimRefuseOpenProcess(300, true);
    SimAt(6000, ChangeMachineBetweenSnapshots, nullptr);
    AddBusyProcess(100, "gone.exe", 1000);
    SimRefuseOpenProcess(100, true);

    EXPECT_TRUE(RunPassAt1000());

    EXPECT_EQ(SimNowMs(), 11000u);
    EXPECT_TRUE(DetectionCalls.empty());
    /* Both walks opened every process they met that was not excluded. */
    EXPECT_EQ(SimCallCount(SIM_OP_OPEN_PROCESS), 3u + 3u);
}

static void ReuseProcessId(void *plan)
{
    SimEndProcess(500);
    AddBusyProcess(500, "new.exe", 1000);
}

TEST_F(ScanTest, ReusedProcessIdIsEstimatedByTheAbsoluteDifference)
{
    /* old.exe has used 12000 ms at the first walk; new.exe, started at
     * 15000, 7000 ms at the second: 5000 ms of 20000 offered is 25 %. */
    struct Case {
        const char *threshold;
        bool detected;
    } cases[] = {{"24", true}, {"25", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.threshold);
        SetUp();
        AddBusyProcess(500, "old.exe", 1000);
        SetApplicationThreshold("new.exe", c.threshold);
        SimAt(15000, ReuseProcessId, nullptr);
        // Starts later than the other passes so that the old process has used more time than the
        // new one can by the second walk at 22000; the difference 7000 - 12000 is then negative.
        OsSleep(12000);

        EXPECT_TRUE(ScanProcesses(periodMs));

        EXPECT_EQ(DetectionCalls.size(), c.detected ? 1u : 0u);
        if (c.detected) {
            EXPECT_EQ(DetectionCalls[0].image, "new.exe");
        }
        EXPECT_TRUE(SimEvents().empty()) << "no capped estimate from a wrapped difference";
    }
}

// An entry that fills the table is reported and its slot is used again, so a table of N entries
// leaves N - 1 that can be found. With 3 entries, 100 and 200 stay, while 300 and then 400 land in
// the last slot: two events, two detections.
TEST_F(ScanTest, OverflowKeepsReusingTheLastEntry)
{
    struct Case {
        const char *maxProcesses;
        size_t overflowEvents;
        std::vector<uint32_t> detected;
    } cases[] = {
        {"1", 4, {}},
        {"3", 2, {100, 200}},
        {"4", 1, {100, 200, 300}},
        {"5", 0, {100, 200, 300, 400}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("MaxProcesses ") + c.maxProcesses);
        SetUp();
        Configure("MaxProcesses", c.maxProcesses);
        // SetUp has already allocated a table for the earlier setting, so the new size takes
        // effect only through this second call.
        ASSERT_TRUE(AllocateSampleTable(ServiceSettings.MaxProcesses));
        for (uint32_t processId = 100; processId <= 400; processId += 100)
            AddBusyProcess(processId, "busy.exe", 1000);

        EXPECT_TRUE(RunPassAt1000());

        std::vector<SimEventRecord> events = SimEvents();
        ASSERT_EQ(events.size(), c.overflowEvents);
        for (const SimEventRecord &event : events) {
            EXPECT_EQ(event.id, 1340u);
            EXPECT_EQ(event.type, OS_EVENT_ERROR);
            EXPECT_EQ(event.strings[0], "Process overflow");
        }
        EXPECT_EQ(DetectedIds(), c.detected);
    }
}

TEST_F(ScanTest, TableCapacityIsBoundedAndAlwaysUsable)
{
    struct Case {
        const char *name;
        const char *maxProcesses;
        uint32_t failedAllocations;
        uint32_t capacity;
    } cases[] = {
        {"0 takes the default", "0", 0, 12287},
        {"as configured", "500", 0, 500},
        {"the largest allowed", "1048576", 0, 1048576},
        {"one above is cut", "1048577", 0, 1048576},
        {"a negative text is cut", "-1", 0, 1048576},
        {"failed large allocation retried at the default", "2000000", 1, 12287},
        {"failed small allocation retried at its size", "500", 1, 500},
        {"no table at all", "500", 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Configure("MaxProcesses", c.maxProcesses);
        for (uint32_t i = 1; i <= c.failedAllocations; i++)
            SimArmFailureIn(InTestThread(), SIM_OP_ALLOCATE, i, OS_ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(AllocateSampleTable(ServiceSettings.MaxProcesses), c.capacity != 0);
        EXPECT_EQ(Monitor.ProcessSampleCapacity, c.capacity);
        AddBusyProcess(100, "busy.exe", 1000);

        bool completed = RunPassAt1000();

        if (c.capacity != 0) {
            EXPECT_TRUE(completed);
            EXPECT_EQ(DetectedIds(), (std::vector<uint32_t>{100}));
            EXPECT_TRUE(SimEvents().empty());
        } else {
            /* Fails at its first step, before any snapshot. */
            EXPECT_FALSE(completed);
            EXPECT_EQ(SimCallCount(SIM_OP_CREATE_SNAPSHOT), 0u);
            ExpectOnlyEvent(1320, "ProcessList Exception");
        }
    }
}

// Both start values put the wrap about 5000 ms after time zero, between the two walks. In the
// second case the tick count itself stays in range, but 0x40000000 x 4 processors is 2^32, so the
// product wraps. The two thresholds enclose the expected load: it must exceed 49 but not 50, or 24
// but not 25.
TEST_F(ScanTest, WrapBetweenSamplesDoesNotDisturbTheLoad)
{
    struct Case {
        const char *name;
        uint32_t processors;
        uint32_t tickAtZero;
        const char *belowLoad;
        const char *atLoad;
    } cases[] = {
        {"tick count wraps", 2, 0xFFFFFFFFu - 5000, "49", "50"},
        {"only the scaled stamp wraps", 4, 0x40000000u - 5000, "24", "25"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        SimSetTickStart(c.tickAtZero);
        UseProcessors(c.processors);
        AddBusyProcess(100, "wrap.exe", 1000);
        SetApplicationThreshold("wrap.exe", c.belowLoad);
        AddBusyProcess(200, "steady.exe", 1000);
        SetApplicationThreshold("steady.exe", c.atLoad);

        EXPECT_TRUE(RunPassAt1000());

        EXPECT_EQ(DetectedIds(), (std::vector<uint32_t>{100}));
        EXPECT_TRUE(SimEvents().empty());
    }
}

TEST_F(ScanTest, FaultEndsThePassWithItsSnapshotClosed)
{
    struct Case {
        const char *name;
        SimOp faulting;                 /* SIM_OP_COUNT: detection faults */
        uint32_t nth;
        uint64_t endMs;
        size_t detections;
    } cases[] = {
        {"walking the first snapshot", SIM_OP_PROCESS_NEXT, 2, 1000, 0},
        {"opening a process", SIM_OP_OPEN_PROCESS, 1, 1000, 0},
        {"sleeping between snapshots", SIM_OP_SLEEP, 1, 1000, 0},
        {"walking the second snapshot", SIM_OP_PROCESS_FIRST, 2, 11000, 0},
        /* Three sample handles and the first snapshot, then three more. */
        {"closing the second snapshot", SIM_OP_CLOSE_HANDLE, 8, 11000, 2},
        {"inside detection", SIM_OP_COUNT, 0, 11000, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        AddBusyProcess(100, "first.exe", 1000);
        AddBusyProcess(200, "second.exe", 1000);
        OsSleep(1000);
        if (c.faulting == SIM_OP_COUNT)
            DetectionFaultsNext = true;
        else
            SimArmFaultIn(InTestThread(), c.faulting, c.nth);

        EXPECT_FALSE(ScanProcesses(periodMs));

        ExpectOnlyEvent(1320, "ProcessList Exception");
        EXPECT_EQ(SimNowMs(), c.endMs);
        EXPECT_EQ(DetectionCalls.size(), c.detections);
        EXPECT_EQ(SimOpenHandleCount(), 0);
    }
}

// Unlike a fault in the walk itself, this one costs a single sample: the pass completes, and
// first.exe, left without a first reading, gets load zero and is not detected although it is as
// busy as second.exe.
TEST_F(ScanTest, FaultInsideASampleStaysInTheSample)
{
    AddBusyProcess(100, "first.exe", 1000);
    AddBusyProcess(200, "second.exe", 1000);
    /* The first walk's reading of first.exe. */
    SimArmFaultIn(SimOnProcess(100), SIM_OP_GET_PROCESS_TIMES, 1);

    EXPECT_TRUE(RunPassAt1000());

    ExpectOnlyEvent(1530, "CRT Exception");
    EXPECT_EQ(DetectedIds(), (std::vector<uint32_t>{200}));
    EXPECT_EQ(SimOpenHandleCount(), 0);
}

TEST_F(ScanTest, SnapshotFailures)
{
    struct Case {
        const char *name;
        SimOp failing;
        uint32_t nth;
        bool completed;
        uint64_t endMs;
    } cases[] = {
        {"first snapshot, no sleep", SIM_OP_CREATE_SNAPSHOT, 1, false, 1000},
        {"second snapshot", SIM_OP_CREATE_SNAPSHOT, 2, false, 11000},
        {"first walk empty", SIM_OP_PROCESS_FIRST, 1, true, 11000},
        {"second walk empty", SIM_OP_PROCESS_FIRST, 2, true, 11000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        AddBusyProcess(100, "busy.exe", 1000);
        SimArmFailureIn(InTestThread(), c.failing, c.nth, OS_ERROR_NOT_ENOUGH_MEMORY);

        EXPECT_EQ(RunPassAt1000(), c.completed);

        EXPECT_EQ(SimNowMs(), c.endMs);
        EXPECT_TRUE(DetectionCalls.empty());
        EXPECT_TRUE(SimEvents().empty()) << "the caller reports a failed pass";
        EXPECT_EQ(SimOpenHandleCount(), 0);
    }
}

// Id 7 stands at 0 and 2 and the lower index wins. Id 11 stands at 3, so a count of 3 hides it; a
// count of zero or below finds nothing.
TEST(FindSampleTest, FirstMatchAmongTheCountedEntries)
{
    const ProcessSample table[] = {{7, 1, 0}, {9, 1, 0}, {7, 2, 0}, {11, 1, 0}};
    struct Case {
        uint32_t processId;
        int32_t count;
        int32_t index;
    } cases[] = {
        {7, 4, 0}, {9, 4, 1}, {11, 4, 3}, {5, 4, -1},
        {11, 3, -1}, {7, 0, -1}, {7, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("id " + std::to_string(c.processId) + " count " + std::to_string(c.count));
        EXPECT_EQ(FindSample(c.processId, c.count, table), c.index);
    }
}

} // namespace
