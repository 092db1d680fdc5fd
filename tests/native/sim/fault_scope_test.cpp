/* Faults aimed at a thread's role or at a call's target: each counts only
 * the calls its scope matches, from the moment it is armed. */
#include "tests/native/sim_fixture.h"

#include <string>

namespace {

using FaultScopeTest = SimTest;

/* A begun thread that reads the tick count a few times, noting each call
 * a fault cut short as "<name>:<call>". */
struct Reader {
    const char *name;
    uint32_t target;  /* what a throttle's record would name */
    std::string *faults;
    int call;
};

void ReadTick(void *context) { OsGetTickCount(); }

uint32_t ReadTicks(void *argument)
{
    Reader *reader = (Reader *)argument;
    for (reader->call = 1; reader->call <= 3; reader->call++) {
        if (!OsRunGuarded(ReadTick, nullptr))
            *reader->faults += std::string(reader->name) + ":" + std::to_string(reader->call) + " ";
        OsSleep(10);
    }
    return 0;
}
/* The same body under another entry, so that the two get different roles. */
uint32_t ReadTicksAsMonitor(void *argument) { return ReadTicks(argument); }
uint32_t TargetOf(void *argument) { return ((Reader *)argument)->target; }

TEST_F(FaultScopeTest, ARoleScopeCountsOnlyThatThreadsCalls)
{
    SimSetRoleEntry(SIM_ROLE_MONITOR, ReadTicksAsMonitor);
    SimSetRoleEntry(SIM_ROLE_THROTTLE, ReadTicks, TargetOf);
    const struct {
        const char *name;
        SimFaultScope scope;
        const char *faults;
    } cases[] = {
        {"the monitor", SimInRole(SIM_ROLE_MONITOR), "monitor:2 "},
        {"the throttle of 22", SimInThrottleOf(22), "throttle-22:2 "},
        {"any throttle", SimInRole(SIM_ROLE_THROTTLE), "throttle-22:1 "},
        {"the test's own thread", SimInRole(SIM_ROLE_MAIN), ""},
        {"every thread", SimFaultScope(), "throttle-11:1 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string faults;
        Reader monitor{"monitor", 0, &faults, 0}, first{"throttle-11", 11, &faults, 0},
            second{"throttle-22", 22, &faults, 0};
        /* Calls made before the arming do not count. */
        OsGetTickCount();
        SimArmFaultIn(c.scope, SIM_OP_GET_TICK_COUNT, 2);
        OsGetTickCount();
        OsHandle threads[] = {OsBeginThread(0, ReadTicks, &first, 0),
                              OsBeginThread(0, ReadTicksAsMonitor, &monitor, 0),
                              OsBeginThread(0, ReadTicks, &second, 0)};
        for (OsHandle thread : threads) {
            EXPECT_EQ(OsWaitForMultipleObjects(1, &thread, 0, OS_INFINITE), (uint32_t)OS_WAIT_OBJECT_0);
            OsCloseHandle(thread);
        }
        EXPECT_EQ(faults, c.faults);
        SimReset();
    }
}

TEST_F(FaultScopeTest, ATargetScopeCountsOnlyCallsOnThatThreadProcessOrKey)
{
    SimAddProcess(10, "app.exe", "alice", "LAB");
    SimAddThread(10, 11, 0);
    SimAddThread(10, 12, 0);
    SimAddProcess(20, "other.exe", "bob", "LAB");
    SimAddThread(20, 21, 0);
    OsModule kernel32 = OsLoadLibrary("kernel32.dll");
    auto openThread = (OsOpenThreadFunction)OsGetProcAddress(kernel32, "OpenThread");
    OsHandle thread11 = openThread(OS_THREAD_SUSPEND_RESUME, 0, 11);
    OsHandle thread12 = openThread(OS_THREAD_SUSPEND_RESUME, 0, 12);
    OsHandle thread21 = openThread(OS_THREAD_SUSPEND_RESUME, 0, 21);

    /* The second suspension of thread 11 from now, among others. */
    SimArmFailureIn(SimOnThread(11), SIM_OP_SUSPEND_THREAD, 2, OS_ERROR_ACCESS_DENIED);
    EXPECT_EQ(OsSuspendThread(thread12), 0u);
    EXPECT_EQ(OsSuspendThread(thread11), 0u);
    EXPECT_EQ(OsSuspendThread(thread12), 1u);
    EXPECT_EQ(OsSuspendThread(thread11), 0xFFFFFFFFu);
    EXPECT_EQ(OsGetLastError(), (uint32_t)OS_ERROR_ACCESS_DENIED);
    EXPECT_EQ(OsSuspendThread(thread11), 1u);

    /* A process scope covers the calls on its threads too. */
    SimArmFailureIn(SimOnProcess(20), SIM_OP_RESUME_THREAD, 1, OS_ERROR_ACCESS_DENIED);
    EXPECT_EQ(OsResumeThread(thread11), 2u);
    EXPECT_EQ(OsResumeThread(thread21), 0xFFFFFFFFu);
    SimArmFailureIn(SimOnProcess(20), SIM_OP_OPEN_PROCESS, 1, OS_ERROR_ACCESS_DENIED);
    OsHandle process10 = OsOpenProcess(OS_PROCESS_QUERY_INFORMATION, 0, 10);
    EXPECT_NE(process10, nullptr);
    EXPECT_EQ(OsOpenProcess(OS_PROCESS_QUERY_INFORMATION, 0, 20), nullptr);

    /* A key by its path in any letter case, and the calls through its handles. */
    SimRegSetDword("SOFTWARE\\Lab\\A", "Value", 1);
    SimRegSetDword("SOFTWARE\\Lab\\B", "Value", 2);
    OsKey a = nullptr, b = nullptr;
    ASSERT_EQ(OsRegOpenKeyEx("software\\lab\\a", OS_KEY_READ, &a), OS_ERROR_SUCCESS);
    ASSERT_EQ(OsRegOpenKeyEx("SOFTWARE\\Lab\\B", OS_KEY_READ, &b), OS_ERROR_SUCCESS);
    SimArmFailureIn(SimOnKey("Software\\Lab\\A"), SIM_OP_REG_QUERY_VALUE, 1, OS_ERROR_ACCESS_DENIED);
    uint32_t value, size = 4;
    EXPECT_EQ(OsRegQueryValueEx(b, "Value", nullptr, &value, &size), OS_ERROR_SUCCESS);
    EXPECT_EQ(OsRegQueryValueEx(a, "Value", nullptr, &value, &size), OS_ERROR_ACCESS_DENIED);
    EXPECT_EQ(OsRegQueryValueEx(a, "Value", nullptr, &value, &size), OS_ERROR_SUCCESS);

    /* Both kinds at once: a role and a target. */
    SimFaultScope mainOn12 = SimOnThread(12);
    mainOn12.role = SIM_ROLE_MAIN;
    SimArmFailureIn(mainOn12, SIM_OP_CLOSE_HANDLE, 1, OS_ERROR_INVALID_HANDLE);
    EXPECT_EQ(OsCloseHandle(thread11), 1);
    EXPECT_EQ(OsCloseHandle(thread12), 0);
    EXPECT_EQ(OsCloseHandle(thread12), 1);

    /* An allocation by its size: blocks of other sizes around it don't count. */
    SimArmFailureIn(SimAllocationOf(48), SIM_OP_ALLOCATE, 2, OS_ERROR_NOT_ENOUGH_MEMORY);
    void *blocks[] = {OsAllocate(48), OsAllocate(16), OsAllocate(48), OsAllocate(48)};
    EXPECT_NE(blocks[0], nullptr);
    EXPECT_NE(blocks[1], nullptr);
    EXPECT_EQ(blocks[2], nullptr);
    EXPECT_NE(blocks[3], nullptr);
    for (void *block : blocks)
        OsFree(block);

    OsCloseHandle(thread21);
    OsCloseHandle(process10);
    OsRegCloseKey(a);
    OsRegCloseKey(b);
    OsFreeLibrary(kernel32);
    EXPECT_EQ(SimOpenHandleCount(), 0);
}

/* A copy of our executable that sleeps three times, counting its wakings. */
int sleepsDone;
int SleepThrice(int, char **)
{
    for (int i = 0; i < 3; i++) {
        OsSleep(100);
        sleepsDone++;
    }
    return 0;
}

TEST_F(FaultScopeTest, AKillAimedAtTheWardenKillsOnlyThatCopy)
{
    SimSetOwnExecutableEntry(SleepThrice);
    for (bool aimed : {false, true}) {
        SCOPED_TRACE(aimed ? "aimed at the warden" : "the service's kill");
        sleepsDone = 0;
        if (aimed)
            SimArmKillIn(SimInRole(SIM_ROLE_WARDEN), SIM_OP_SLEEP, 2);
        else
            SimArmKill(SIM_OP_SLEEP, 1);  /* counts no call of the copy */
        OsHandle leave = OsCreateEvent();
        OsFileFacts facts;
        OsHandle file = OsOpenPrivateFile("C:\\handed", 1, &facts);
        OsHandle process;
        uint32_t processId;
        ASSERT_TRUE(OsStartOwnExecutable("-warden 1", leave, file, &process, &processId));
        EXPECT_EQ(OsWaitForMultipleObjects(1, &process, 0, 5000), (uint32_t)OS_WAIT_OBJECT_0);
        EXPECT_EQ(sleepsDone, aimed ? 1 : 3);
        EXPECT_FALSE(SimServiceWasKilled());
        OsCloseHandle(process);
        OsCloseHandle(leave);
        OsCloseHandle(file);
        SimReset();
        SimSetOwnExecutableEntry(SleepThrice);
    }
}

} // namespace
