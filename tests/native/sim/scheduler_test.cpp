/* The virtual clock and the simulated threads. */
#include "platform/sim/sim_internal.h"
#include "tests/native/sim_fixture.h"

#include <chrono>

namespace {

using SchedulerTest = SimTest;

// Exercises the virtual clock, thread switching, waits, fault injection and forced shutdown. The
// test body is itself a simulated thread: spawned threads get their turn when it sleeps or waits,
// and the clock jumps to the next wake-up once nothing can run. Helper threads append their name
// and the virtual time to a shared trace, whose order of lines is then compared. Records passed to
// threads live on the test's stack, so the test has to outlast their use.
struct Trace {
    std::vector<std::string> lines;
    void Add(const std::string &who) { lines.push_back(who + "@" + std::to_string(SimNowMs())); }
};

struct Sleeper {
    Trace *trace;
    const char *name;
    uint32_t sleepMs;
    int rounds;
};

static void SleepAndRecord(void *argument)
{
    Sleeper *sleeper = (Sleeper *)argument;
    for (int i = 0; i < sleeper->rounds; i++) {
        OsSleep(sleeper->sleepMs);
        sleeper->trace->Add(sleeper->name);
    }
}

TEST_F(SchedulerTest, TimeMovesOnlyWhenEveryThreadIsBlockedAndTiesWakeInOrder)
{
    Trace trace;
    // The tie at 600 comes from c sleeping since 0, a since 300 and b since 400, so they wake as
    // c, a, b and not by order of creation.
    Sleeper a{&trace, "a", 300, 2}, b{&trace, "b", 200, 3}, c{&trace, "c", 600, 1};
    SimSpawn("a", SleepAndRecord, &a);
    SimSpawn("b", SleepAndRecord, &b);
    SimSpawn("c", SleepAndRecord, &c);
    // Spawning neither runs the new threads nor moves the clock.
    EXPECT_EQ(SimNowMs(), 0u);
    OsSleep(1000);
    /* At 600 all three wake, in the order they went to sleep. */
    EXPECT_EQ(trace.lines, (std::vector<std::string>{"b@200", "a@300", "b@400", "c@600",
                                                      "a@600", "b@600"}));
    EXPECT_EQ(SimNowMs(), 1000u);
}

TEST_F(SchedulerTest, LongVirtualSpansTakeNoRealTime)
{
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; i++)
        OsSleep(3600 * 1000);
    // The product is 3600000000 ms, which overflows a signed 32-bit int; the ull suffix makes the
    // whole multiplication 64-bit.
    EXPECT_EQ(SimNowMs(), 1000ull * 3600 * 1000);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

static void Append(void *trace) { ((Trace *)trace)->Add("spawned"); }

TEST_F(SchedulerTest, SleepZeroYieldsWithoutTime)
{
    Trace trace;
    SimSpawn("spawned", Append, &trace);
    EXPECT_TRUE(trace.lines.empty()) << "a new thread waits for its turn";
    // A zero sleep gives up the turn, so the waiting thread runs to its end before this returns,
    // still at time 0.
    OsSleep(0);
    EXPECT_EQ(trace.lines, std::vector<std::string>{"spawned@0"});
    EXPECT_EQ(SimNowMs(), 0u);
}

TEST_F(SchedulerTest, TickCountStartsWhereAskedAndWraps)
{
    // The counter starts 0x100 ms short of wrapping, so sleeping 0x200 ms carries it past zero to
    // 0x100. The 64-bit virtual clock is separate and does not wrap here.
    SimSetTickStart(0xFFFFFF00u);
    EXPECT_EQ(OsGetTickCount(), 0xFFFFFF00u);
    OsSleep(0x200);
    EXPECT_EQ(OsGetTickCount(), 0x100u);
}

struct Flag {
    bool ran = false;
};

static uint32_t SetFlag(void *flag)
{
    ((Flag *)flag)->ran = true;
    return 0;
}

TEST_F(SchedulerTest, SuspendedThreadRunsOnlyAfterResume)
{
    Flag flag;
    // The last argument, 1, creates the thread suspended: even 100 ms of sleeping by the test does
    // not let it start.
    OsHandle thread = OsBeginThread(8192, SetFlag, &flag, 1);
    ASSERT_NE(thread, nullptr);
    OsSleep(100);
    EXPECT_FALSE(flag.ran);
    // The result is the suspend count before the call, so 1 means that this call released the
    // thread.
    EXPECT_EQ(OsResumeThread(thread), 1u);
    OsHandle waitFor[1] = {thread};
    EXPECT_EQ(OsWaitForMultipleObjects(1, waitFor, 0, OS_INFINITE), (uint32_t)OS_WAIT_OBJECT_0);
    EXPECT_TRUE(flag.ran);
    // An ended thread stays in the list, so its requested stack size can still be read.
    EXPECT_EQ(SimThreads().back().stackBytes, 8192u);
    EXPECT_TRUE(OsCloseHandle(thread));
    EXPECT_EQ(SimOpenHandleCount(), 0);
}

static uint32_t EndEarly(void *flag)
{
    // This call does not return, so the flag below stays false and the test can tell that the
    // thread stopped here.
    OsEndThread(7);
    ((Flag *)flag)->ran = true;
    return 0;
}

TEST_F(SchedulerTest, EndThreadEndsOnlyTheCaller)
{
    Flag flag;
    OsHandle thread = OsBeginThread(0, EndEarly, &flag, 0);
    OsSleep(10);
    EXPECT_FALSE(flag.ran);
    // The one remaining thread is the test's own.
    EXPECT_EQ(SimLiveThreadCount(), 1);
    OsCloseHandle(thread);
}

static void SetAfter(void *event)
{
    OsSleep(250);
    OsSetEvent((OsHandle)event);
}

TEST_F(SchedulerTest, WaitsEndOnSignalOrTimeOut)
{
    OsHandle event = OsCreateEvent();
    OsHandle waitFor[1] = {event};
    EXPECT_EQ(OsWaitForMultipleObjects(1, waitFor, 0, 100), (uint32_t)OS_WAIT_TIMEOUT);
    EXPECT_EQ(SimNowMs(), 100u);
    SimSpawn("setter", SetAfter, event);
    // The setter starts at 100 and signals at 350, well before the wait would time out at 1100.
    EXPECT_EQ(OsWaitForMultipleObjects(1, waitFor, 0, 1000), (uint32_t)OS_WAIT_OBJECT_0);
    EXPECT_EQ(SimNowMs(), 350u);
    /* Manual reset: it stays signalled. */
    EXPECT_EQ(OsWaitForMultipleObjects(1, waitFor, 0, 0), (uint32_t)OS_WAIT_OBJECT_0);
    OsCloseHandle(event);
    // Waiting on a closed handle fails at once and sets the last error; it does not block until a
    // time-out.
    EXPECT_EQ(OsWaitForMultipleObjects(1, waitFor, 0, 0), OS_WAIT_FAILED);
    EXPECT_EQ(OsGetLastError(), (uint32_t)OS_ERROR_INVALID_HANDLE);
}

/* A waiter on an event or on a thread's end, noting when it woke. */
struct Waiter {
    Trace *trace;
    const char *name;
    OsHandle handle;
    uint32_t sleepFirstMs;
};

static void SleepThenWait(void *argument)
{
    Waiter *waiter = (Waiter *)argument;
    // The differing first sleeps separate the order of waiting from the order of creation: late is
    // spawned first but begins to wait at 50, early at 0.
    OsSleep(waiter->sleepFirstMs);
    OsWaitForMultipleObjects(1, &waiter->handle, 0, OS_INFINITE);
    waiter->trace->Add(waiter->name);
}

static uint32_t SleepHundred(void *) { OsSleep(100); return 0; }

/* Whether set by OsSetEvent or by a thread's end, the waiters wake in the
 * order they began to wait, not in the order they were created. */
TEST_F(SchedulerTest, WaitersWakeInTheOrderTheyBeganToWait)
{
    for (bool threadEnd : {false, true}) {
        SCOPED_TRACE(threadEnd ? "a thread's end" : "an event");
        Trace trace;
        // Both kinds of handle become signalled at 100: the thread ends after its own sleep, and
        // the event is set by the test after sleeping as long.
        OsHandle handle = threadEnd ? OsBeginThread(0, SleepHundred, nullptr, 0) : OsCreateEvent();
        Waiter late{&trace, "late", handle, 50}, early{&trace, "early", handle, 0};
        SimSpawn("late", SleepThenWait, &late);
        SimSpawn("early", SleepThenWait, &early);
        OsSleep(100);
        if (!threadEnd)
            OsSetEvent(handle);
        OsSleep(100);
        EXPECT_EQ(trace.lines, (std::vector<std::string>{"early@100", "late@100"}));
        OsCloseHandle(handle);
        // The next round expects the same times, so the clock has to go back to 0 and the threads
        // of this round must be gone.
        SimReset();
    }
}

// Counts once before and once after the sleep, so the counter tells how far a run got: two more
// for a complete one, one more if the sleep faults.
static void Region(void *counter)
{
    (*(int *)counter)++;
    OsSleep(5);
    (*(int *)counter)++;
}

TEST_F(SchedulerTest, ArmedFaultsAndFailuresHitTheNthCall)
{
    int steps = 0;
    // The first guarded run uses up the first sleep and returns 1. The second run faults inside
    // its sleep, returns 0 and leaves the counter at 3 instead of 4.
    SimArmFault(SIM_OP_SLEEP, 2);
    EXPECT_EQ(OsRunGuarded(Region, &steps), 1);
    EXPECT_EQ(steps, 2);
    EXPECT_EQ(OsRunGuarded(Region, &steps), 0) << "the second sleep from arming faults";
    EXPECT_EQ(steps, 3);
    // An armed failure strikes once: it yields null, sets the last error and opens no handle, and
    // the next call works normally. Both calls are counted.
    SimArmFailure(SIM_OP_CREATE_EVENT, 1, OS_ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(OsCreateEvent(), nullptr);
    EXPECT_EQ(OsGetLastError(), (uint32_t)OS_ERROR_NOT_ENOUGH_MEMORY);
    OsHandle event = OsCreateEvent();
    EXPECT_NE(event, nullptr);
    EXPECT_EQ(SimOpenHandleCount(), 1);
    OsCloseHandle(event);
    EXPECT_EQ(SimOpenHandleCount(), 0);
    EXPECT_EQ(SimCallCount(SIM_OP_CREATE_EVENT), 2u);
}

static void BlockForever(void *unused) { OsSleep(OS_INFINITE); }

TEST_F(SchedulerTest, ShutdownEndsBlockedThreads)
{
    SimSpawn("sleeper", BlockForever, nullptr);
    // This thread is created suspended and never resumed, yet it counts as live; with the sleeper
    // and the test's own thread that makes three.
    OsBeginThread(0, [](void *) -> uint32_t { OsSleep(OS_INFINITE); return 0; }, nullptr, 1);
    OsSleep(10);
    EXPECT_EQ(SimLiveThreadCount(), 3);
    // Neither thread could end by itself, one sleeping without limit and the other never started,
    // so shutdown has to end them from outside.
    SimShutdown();
    EXPECT_EQ(SimLiveThreadCount(), 1);
}

using SchedulerDeathTest = SimTest;

TEST_F(SchedulerDeathTest, DeadlockNamesEveryThread)
{
    // The threadsafe style runs the test afresh in a new process up to the death statement,
    // instead of continuing in a bare fork, which is unreliable once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both threads block without a time-out, so there is no wake-up time for the clock to jump to.
    // The message has to list main and the sleeper with what blocks them.
    EXPECT_DEATH(
        {
            SimReset();
            SimSpawn("sleeper", BlockForever, nullptr);
            OsSleep(OS_INFINITE);
        },
        "deadlock(.|\n)*main: blocked in Sleep, no time-out(.|\n)*sleeper: blocked in Sleep");
}

TEST_F(SchedulerDeathTest, SpinningThreadHitsTheStepLimit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Reading the tick count neither blocks nor advances time, so the loop would run forever; the
    // limit of 1000 steps turns that hang into an exit naming the thread.
    EXPECT_DEATH(
        {
            SimReset();
            SimSetStepLimit(1000);
            for (;;)
                OsGetTickCount();
        },
        "main spins");
}

} // namespace
