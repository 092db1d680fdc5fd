#include "tests/native/monitor/monitor_fixture.h"

namespace {

/* Process 40 with thread 41 busy on one processor for 1500 ms, read with
 * the tick count starting at 100 on two processors. */
class SamplingTest : public MonitorTest {
protected:
    void SetUp() override
    {
        MonitorTest::SetUp();
        SimSetTickStart(100);
        SimAddProcess(40, "busy.exe", "alice", "DESK");
        SimAddThread(40, 41, 1000);
        OsSleep(1500);
    }

    // The tick count times the number of processors: (100 + 1500) * 2 = 3200.
    static constexpr uint32_t expectedStamp = (100 + 1500) * 2;
};

TEST_F(SamplingTest, EachKindSamplesItsTargetAndOwnsOnlyWhatItOpened)
{
    ASSERT_TRUE(ResolveOpenThread(true));
    // Opened ahead of handlesBefore, so the baseline includes it and a sampler that closed it
    // would show as one handle fewer.
    OsHandle callersThread = OpenThreadById(OS_THREAD_QUERY_INFORMATION, 41);
    ASSERT_NE(callersThread, nullptr);
    SimAddProcess(50, "guarded.exe", "bob", "DESK");
    SimAddThread(50, 51, 1000);
    SimRefuseOpenProcess(50, true);

    struct Case {
        const char *name;
        SampleKind kind;
        // A process id, a thread id or a handle, as the kind says. The last two rows name process
        // 40, which reads 1500 as a Process, so their 0 comes from the kind alone.
        uintptr_t target;
        uint64_t sampleMs;
    } cases[] = {
        {"process", SampleKind::Process, 40, 1500},
        {"thread id", SampleKind::ThreadId, 41, 1500},
        {"caller's thread handle", SampleKind::ThreadHandle, (uintptr_t)callersThread, 1500},
        {"null thread handle", SampleKind::ThreadHandle, 0, 0},
        {"process that cannot be opened", SampleKind::Process, 50, 0},
        {"no such process", SampleKind::Process, 99, 0},
        {"no such thread", SampleKind::ThreadId, 99, 0},
        {"kind 0", (SampleKind)0, 40, 0},
        {"kind 4", (SampleKind)4, 40, 0},
    };
    int handlesBefore = SimOpenHandleCount();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Differs from expectedStamp, so a stamp left unwritten fails the check.
        uint32_t stamp = 0xDEADBEEF;
        EXPECT_EQ(SampleCpuTime(c.kind, c.target, &stamp), c.sampleMs);
        EXPECT_EQ(stamp, expectedStamp) << "the stamp is written in every case";
        EXPECT_EQ(SimOpenHandleCount(), handlesBefore);
    }
    /* The caller's handle is still usable. */
    uint32_t stamp;
    EXPECT_EQ(SampleCpuTime(SampleKind::ThreadHandle, (uintptr_t)callersThread, &stamp), 1500u);
    EXPECT_TRUE(SimEvents().empty());
    OsCloseHandle(callersThread);
}

TEST_F(SamplingTest, StampIsTakenNextToTheTimes)
{
    /* A slow open: the stamp must match the moment the times were read. */
    SimArmDelayIn(SimOnProcess(40), SIM_OP_OPEN_PROCESS, 1, 300);
    uint32_t stamp;
    EXPECT_EQ(SampleCpuTime(SampleKind::Process, 40, &stamp), 1800u);
    EXPECT_EQ(stamp, (100u + 1800u) * 2);
}

TEST_F(SamplingTest, FaultWhileReadingTimesGivesEvent1530)
{
    ASSERT_TRUE(ResolveOpenThread(true));
    struct Case {
        const char *name;
        SampleKind kind;
        SimOp faulting;
        uint32_t nth;
        uint64_t sampleMs;
    } cases[] = {
        {"process times", SampleKind::Process, SIM_OP_GET_PROCESS_TIMES, 1, 0},
        {"thread times", SampleKind::ThreadId, SIM_OP_GET_THREAD_TIMES, 1, 0},
        {"caller's handle", SampleKind::ThreadHandle, SIM_OP_GET_THREAD_TIMES, 1, 0},
        /* The second tick count is the one next to the times. */
        {"tick count before the read", SampleKind::Process, SIM_OP_GET_TICK_COUNT, 2, 0},
        /* The times were in hand before the close faulted. */
        {"closing the handle", SampleKind::Process, SIM_OP_CLOSE_HANDLE, 1, 1500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimClearEvents();
        OsHandle callersThread = nullptr;
        uintptr_t target = c.kind == SampleKind::Process ? 40 : 41;
        if (c.kind == SampleKind::ThreadHandle) {
            callersThread = OpenThreadById(OS_THREAD_QUERY_INFORMATION, 41);
            target = (uintptr_t)callersThread;
        }
        int handlesBefore = SimOpenHandleCount();
        SimArmFaultIn(InTestThread(), c.faulting, c.nth);
        uint32_t stamp;
        EXPECT_EQ(SampleCpuTime(c.kind, target, &stamp), c.sampleMs);
        std::vector<SimEventRecord> events = SimEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].id, 1530u);
        EXPECT_EQ(events[0].type, OS_EVENT_ERROR);
        EXPECT_EQ(events[0].strings[0], "CRT Exception");
        if (c.faulting != SIM_OP_CLOSE_HANDLE) {
            EXPECT_EQ(SimOpenHandleCount(), handlesBefore) << "handle closed, or left to its owner";
        }
        if (callersThread) {
            EXPECT_EQ(SampleCpuTime(SampleKind::ThreadHandle, target, &stamp), 1500u)
                << "the caller's handle is still open";
            OsCloseHandle(callersThread);
        }
    }
}

TEST_F(SamplingTest, OpenThreadFaultsGiveNullAndEvent1601)
{
    struct Case {
        const char *name;
        bool resolve;
        bool armFault;
    } cases[] = {
        {"fault inside OpenThread", true, true},
        {"OpenThread never resolved", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimClearEvents();
        ResetMonitorState();
        if (c.resolve) {
            ASSERT_TRUE(ResolveOpenThread(true));
        }
        if (c.armFault)
            SimArmFaultIn(SimOnThread(41), SIM_OP_OPEN_THREAD, 1);
        EXPECT_EQ(OpenThreadById(OS_THREAD_QUERY_INFORMATION, 41), nullptr);
        if (c.armFault)
            SimArmFaultIn(SimOnThread(41), SIM_OP_OPEN_THREAD, 1);
        uint32_t stamp;
        EXPECT_EQ(SampleCpuTime(SampleKind::ThreadId, 41, &stamp), 0u);
        std::vector<SimEventRecord> events = SimEvents();
        ASSERT_EQ(events.size(), 2u) << "one 1601 for each call, nothing more";
        for (const SimEventRecord &event : events) {
            EXPECT_EQ(event.id, 1601u);
            EXPECT_EQ(event.type, OS_EVENT_ERROR);
            EXPECT_EQ(event.strings[0], "kernel32.dll  Fast call Exception");
        }
    }
}

TEST_F(SamplingTest, ResolvingOpenThread)
{
    /* Loaded and resolved, the library stays loaded. */
    ASSERT_TRUE(ResolveOpenThread(true));
    EXPECT_EQ(SimOpenHandleCount(), 1);
    OsHandle thread = OpenThreadById(OS_THREAD_SUSPEND_RESUME | OS_THREAD_QUERY_INFORMATION, 41);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(OsSuspendThread(thread), 0u) << "opened with the access asked for";
    OsResumeThread(thread);
    OsCloseHandle(thread);
    EXPECT_EQ(OpenThreadById(OS_THREAD_QUERY_INFORMATION, 99), nullptr);
    EXPECT_TRUE(SimEvents().empty()) << "a thread that cannot be opened is not a fault";

    /* The release form frees it, and nothing can be opened through it afterwards. */
    EXPECT_TRUE(ResolveOpenThread(false));
    EXPECT_EQ(SimOpenHandleCount(), 0);

    SimArmFailureIn(InTestThread(), SIM_OP_LOAD_LIBRARY, 1, 126);
    EXPECT_FALSE(ResolveOpenThread(true));
    EXPECT_EQ(SimOpenHandleCount(), 0);

    SimSetOpenThreadResolvable(false);
    EXPECT_FALSE(ResolveOpenThread(true));
    EXPECT_EQ(SimOpenHandleCount(), 1) << "the library stays loaded";
    EXPECT_TRUE(SimEvents().empty()) << "the caller reports the failure";
}

} // namespace
