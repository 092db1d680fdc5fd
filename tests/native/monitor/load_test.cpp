#include "tests/native/monitor/monitor_fixture.h"

namespace {

class LoadTest : public MonitorTest {};

TEST_F(LoadTest, EstimateFollowsItsArithmetic)
{
    // The stamp is elapsed time multiplied by the processors, and the load is difference * 100 /
    // stampDelta in 32 bits: 1000 * 100 / 2000 = 50. For the wrapping product, 5000000000 -
    // 4294967296 = 705032704, and divided by 10000000 that gives 70. 42949672 * 100 reads as -96
    // when signed and comes out as 96. 2^29 * 100 wraps to 2^31, the most negative value, which
    // has no positive counterpart and is capped.
    struct Case {
        const char *name;
        uint32_t stampDelta;
        uint64_t before, after;
        int32_t load;
        bool capped;            /* warning 1510 expected */
    } cases[] = {
        {"no time passed", 0, 0, 100000, 0, false},
        {"one of two processors for a second", 2000, 5000, 6000, 50, false},
        {"the same on four processors", 4000, 5000, 6000, 25, false},
        {"second sample smaller", 2000, 6000, 5000, 50, false},
        {"equal samples", 2000, 7000, 7000, 0, false},
        {"truncated, not rounded", 3000, 0, 2, 0, false},
        {"a third", 3000, 0, 1000, 33, false},
        {"exactly the whole machine", 1000, 0, 1000, 100, false},
        {"101 is capped", 1000, 0, 1010, 100, true},
        {"far beyond is capped", 10, 0, 1000000, 100, true},
        {"difference taken in its low 32 bits", 1000, 0, (1ull << 32) + 10, 1, false},
        {"product wraps at 32 bits", 10000000, 0, 50000000, 70, false},
        {"quotient read as signed", 1, 0, 42949672, 96, false},
        {"most negative quotient", 1, 0, 1u << 29, 100, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp is not repeated in this loop, so the events of the case before must be cleared by
        // hand.
        SimClearEvents();
        EXPECT_EQ(EstimateLoad(c.stampDelta, c.before, c.after), c.load);
        std::vector<SimEventRecord> events = SimEvents();
        if (c.capped) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].id, 1510u);
            EXPECT_EQ(events[0].type, OS_EVENT_WARNING);
            EXPECT_EQ(events[0].strings[0], "EstimatedLoad Bad Values");
        } else {
            EXPECT_TRUE(events.empty());
        }
    }
}

TEST_F(LoadTest, EveryCappedEstimateWarnsAgain)
{
    EstimateLoad(1000, 0, 5000);
    // The samples are swapped, yet the difference is again 5000 and the load 500 before the cap,
    // so a second warning is due.
    EstimateLoad(1000, 5000, 0);
    EXPECT_EQ(EventsWithId(1510).size(), 2u);
}

TEST_F(LoadTest, FaultWhileWarningGivesZeroAndItsOwnEvent)
{
    /* The warning's own logging lies inside the guarded estimate. */
    SimArmFaultIn(InTestThread(), SIM_OP_REGISTER_EVENT_SOURCE, 1);
    EXPECT_EQ(EstimateLoad(1000, 0, 5000), 0);
    std::vector<SimEventRecord> events = SimEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, 1511u);
    EXPECT_EQ(events[0].type, OS_EVENT_ERROR);
    EXPECT_EQ(events[0].strings[0], "EstLoad Exception");
    EXPECT_EQ(SimOpenHandleCount(), 0);
}

struct EndProcessAt {
    uint32_t processId;
};

static void EndProcessNow(void *plan) { SimEndProcess(((EndProcessAt *)plan)->processId); }

TEST_F(LoadTest, MeasureOverAnInterval)
{
    // The measurement runs from 500 to 2500 ms. Half a processor of two uses 1000 ms against a
    // stamp of 2000 * 2 = 4000, so 25. The third case's tick count reaches zero at 1000 ms. In the
    // fourth the tick count passes 0x40000000 at that moment, and times 4 that is 2^32, so just
    // the scaled stamp wraps. Both wraps fall between the samples, and the unsigned difference
    // must still be right.
    struct Case {
        const char *name;
        uint32_t processors;
        uint32_t tickAtZero;
        SampleKind kind;
        bool byThread;
        int32_t load;
    } cases[] = {
        {"a thread at half a processor of two", 2, 0, SampleKind::ThreadId, true, 25},
        {"a process of two busy threads on four", 4, 0, SampleKind::Process, false, 50},
        {"across a wrap of the tick count", 2, 0xFFFFFFFFu - 999, SampleKind::ThreadId, true, 25},
        {"across a wrap of the scaled stamp only", 4, 0x40000000u - 1000, SampleKind::Process,
         false, 50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_TRUE(ResolveOpenThread(true));
        SimSetTickStart(c.tickAtZero);
        UseProcessors(c.processors);
        SimAddProcess(40, "busy.exe", "alice", "DESK");
        SimAddThread(40, 41, c.byThread ? 500 : 1000);
        if (!c.byThread)
            SimAddThread(40, 42, 1000);
        // Gives the target some processor time before the first sample, since under a millisecond
        // used would end the measurement with 0.
        OsSleep(500);
        uintptr_t target = c.byThread ? 41 : 40;
        EXPECT_EQ(MeasureLoad(c.kind, target, 2000), c.load);
        EXPECT_EQ(SimNowMs(), 2500u);
        EXPECT_TRUE(SimEvents().empty());
        EXPECT_EQ(SimOpenHandleCount(), 1) << "only kernel32 stays loaded";
    }
}

TEST_F(LoadTest, MeasureWithoutSamplesGivesZero)
{
    ASSERT_TRUE(ResolveOpenThread(true));
    SimAddProcess(40, "refused.exe", "alice", "DESK");
    SimAddThread(40, 41, 1000);
    SimRefuseOpenProcess(40, true);
    SimAddProcess(50, "idle.exe", "alice", "DESK");
    SimAddThread(50, 51, 1);        /* under a millisecond by the first sample */
    SimAddProcess(60, "ending.exe", "alice", "DESK");
    SimAddThread(60, 61, 1000);
    // At 1 permille, thread 51 has used 0.9 ms by now, just short of the millisecond it needs.
    OsSleep(900);

    struct Case {
        const char *name;
        SampleKind kind;
        uintptr_t target;
    } atOnce[] = {
        {"process that cannot be opened", SampleKind::Process, 40},
        {"less than a millisecond used", SampleKind::ThreadId, 51},
        {"no such process", SampleKind::Process, 77},
        {"null thread handle", SampleKind::ThreadHandle, 0},
    };
    for (const Case &c : atOnce) {
        SCOPED_TRACE(c.name);
        uint64_t startMs = SimNowMs();
        EXPECT_EQ(MeasureLoad(c.kind, c.target, 2000), 0);
        EXPECT_EQ(SimNowMs(), startMs) << "returned without sleeping";
    }

    /* A target gone before the second sample waits the interval, then gives 0. */
    EndProcessAt plan{60};
    // Halfway through the interval, so the first sample succeeds and the second finds the process
    // gone.
    SimAt(SimNowMs() + 1000, EndProcessNow, &plan);
    uint64_t startMs = SimNowMs();
    EXPECT_EQ(MeasureLoad(SampleKind::Process, 60, 2000), 0);
    EXPECT_EQ(SimNowMs(), startMs + 2000);
    EXPECT_TRUE(SimEvents().empty());
}

TEST_F(LoadTest, FineEstimateIsInHundredthsOfTheMachine)
{
    ServiceSettings.ProcessorCount = 15;
    struct Case {
        const char *name;
        uint64_t clockDelta100ns, cpuBefore100ns, cpuAfter100ns;
        int32_t hundredths;
        bool capped;
    } cases[] = {
        {"no clock time", 0, 0, 1000, 0, false},
        {"one busy thread of fifteen", 20000000, 0, 20000000, 667, false},
        {"a fifth of one processor", 20000000, 0, 4000000, 133, false},
        /* A thread's end, as Wine counts a process: no load, and no warning. */
        {"second reading smaller", 20000000, 4000000, 0, 0, false},
        {"a drop larger than the machine", 10000000, 900000000, 100000, 0, false},
        {"beyond 32 bits of milliseconds", 100000000000ull, 0, 1500000000000ull, 10000, false},
        {"more than the machine", 10000000, 0, 160000000, 10000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimClearEvents();
        CpuReading before = {}, after = {};
        before.clock100ns = 5000;
        after.clock100ns = 5000 + c.clockDelta100ns;
        before.user100ns = c.cpuBefore100ns;
        after.kernel100ns = c.cpuAfter100ns;
        EXPECT_EQ(EstimateLoadHundredths(&before, &after), c.hundredths);
        EXPECT_EQ(SimEvents().size(), c.capped ? 1u : 0u);
    }
}

} // namespace
