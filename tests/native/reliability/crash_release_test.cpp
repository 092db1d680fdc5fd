/* A service that dies without its stop sequence: killed at any call, its
 * warden resumes what it held; with the warden gone too, the next start
 * does. Either resumes each of our suspensions once and nothing else. */
#include "tests/native/reliability/crash_release_fixture.h"

namespace {

using namespace crash_release;

/* Arrangements of the death, armed before the run. */
void KillInASuspension() { SimAt(IN_A_SUSPENSION_MS, Kill, nullptr); }
void KillBetweenSuspensions() { SimAt(BETWEEN_SUSPENSIONS_MS, Kill, nullptr); }
void ArmAt40s(void *op)
{
    SimArmKillIn(SimInRole(SIM_ROLE_THROTTLE), (SimOp)(uintptr_t)op, 1);
}
/* In the call: the suspension is marked and not made, or made and its
 * resumption not. */
void KillInASuspend() { SimAt(40000, ArmAt40s, (void *)(uintptr_t)SIM_OP_SUSPEND_THREAD); }
void KillInAResume() { SimAt(40000, ArmAt40s, (void *)(uintptr_t)SIM_OP_RESUME_THREAD); }
/* The monitor begins the throttles: the second one's launch dies while the
 * first holds. */
void KillInALaunch() { SimArmKillIn(SimInRole(SIM_ROLE_MONITOR), SIM_OP_BEGIN_THREAD, 2); }

TEST_F(CrashReleaseTest, EveryDeathInADutyCycleIsReleasedByTheWardenOrTheNextStart)
{
    const struct {
        const char *name;
        void (*arrange)();
        uint32_t leftSuspended;  /* by the death alone, with nobody to release */
    } cases[] = {
        {"in a suspend, after its mark", KillInASuspend, 0},
        {"during a suspension", KillInASuspension, 2},
        {"in a resume", KillInAResume, 2},
        {"between suspensions", KillBetweenSuspensions, 0},
        {"during a launch", KillInALaunch, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool withWarden : {false, true}) {
            SCOPED_TRACE(withWarden ? "the warden releases" : "the next start releases");
            TearDown();
            SetUp();
            c.arrange();
            EXPECT_EQ(RunService(withWarden), SIM_KILLED_STATUS);
            uint64_t killedMs = SimNowMs();
            if (withWarden) {
                /* At once, without waiting for anyone: the warden's turn
                 * comes at the same virtual instant. */
                OsSleep(0);
                EXPECT_EQ(SimNowMs(), killedMs);
                EXPECT_EQ(SuspendedSpinners(), 0u);
                OsSleep(1000);
                EXPECT_EQ(WardensRunning(), 0);
                EXPECT_EQ(BusySlots(), 0);
            } else {
                EXPECT_EQ(SuspendedSpinners(), c.leftSuspended);
                OsSleep(1000);
                StartAgain();
                EXPECT_EQ(suspendedAfterStart, 0u);
            }
            for (uint32_t threadId : SPINNING)
                EXPECT_EQ(SimThreadSuspendCount(threadId), 0u) << "thread " << threadId;
            EXPECT_EQ(SimThreadSuspendCount(IDLE), 0u);
            EXPECT_EQ(BusySlots(), 0);
            EXPECT_GT(killedMs, 20000u) << "the death came before any throttle";
        }
    }
}

TEST_F(CrashReleaseTest, AnotherProgramsSuspensionOutlivesTheRelease)
{
    for (bool withWarden : {false, true}) {
        SCOPED_TRACE(withWarden ? "the warden releases" : "the next start releases");
        TearDown();
        SetUp();
        /* Both held by a throttle, and one by another program as well. */
        SimAt(30000, SuspendAsAnotherProgram, (void *)(uintptr_t)SPINNING[0]);
        KillInASuspension();
        EXPECT_EQ(RunService(withWarden), SIM_KILLED_STATUS);
        OsSleep(0);
        EXPECT_EQ(SimThreadSuspendCount(SPINNING[0]), withWarden ? 1u : 2u);
        OsSleep(1000);
        if (!withWarden)
            StartAgain();
        EXPECT_EQ(SimThreadSuspendCount(SPINNING[0]), 1u);
        EXPECT_EQ(SimThreadSuspendCount(SPINNING[1]), 0u);
    }
}

TEST_F(CrashReleaseTest, AThreadIdReusedBeforeTheNextStartIsNotTouched)
{
    KillInASuspension();
    EXPECT_EQ(RunService(false), SIM_KILLED_STATUS);
    ASSERT_EQ(SimThreadSuspendCount(SPINNING[0]), 1u);
    /* The held thread ends; a new one gets its id and another program holds it. */
    OsSleep(1000);
    SimEndThread(SPINNING[0]);
    SimAddThread(HOG, SPINNING[0], 1000);
    SuspendAsAnotherProgram((void *)(uintptr_t)SPINNING[0]);

    StartAgain();
    EXPECT_EQ(SimThreadSuspendCount(SPINNING[0]), 1u);
    EXPECT_EQ(SimThreadSuspendCount(SPINNING[1]), 0u);
    EXPECT_EQ(BusySlots(), 0);
}

TEST_F(CrashReleaseTest, AWardenThatDiesIsStartedAgain)
{
    SimAt(30000, KillWarden, nullptr);
    KillInASuspension();
    EXPECT_EQ(RunService(true), SIM_KILLED_STATUS);
    std::vector<SimOwnExecutableStart> starts = SimOwnExecutableStarts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].arguments, "-warden " + std::to_string(SimOwnProcessId()));
    EXPECT_EQ(starts[1].arguments, starts[0].arguments);
    EXPECT_GE(starts[1].timeMs, 30000u);  /* at once, or at the next check */
    EXPECT_LT(starts[1].timeMs, IN_A_SUSPENSION_MS);
    OsSleep(0);
    EXPECT_EQ(SuspendedSpinners(), 0u);
    EXPECT_EQ(WardensRunning(), 0);
    /* The administrator's commands never see our own executable. */
    EXPECT_TRUE(SimStartedProcesses().empty());
}

TEST_F(CrashReleaseTest, ANormalStopEndsTheWardenWithTheService)
{
    SimScheduleControl(IN_A_SUSPENSION_MS, OS_SERVICE_CONTROL_STOP);
    EXPECT_EQ(RunService(true), 1);
    OsSleep(0);
    EXPECT_EQ(SimOwnExecutableStarts().size(), 1u);
    EXPECT_EQ(WardensRunning(), 0);
    EXPECT_EQ(SuspendedSpinners(), 0u);
    EXPECT_EQ(BusySlots(), 0);
    /* Still about a second from the control to the stopped report. */
    std::vector<SimStatusReport> reports = SimStatusReports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().state, (uint32_t)OS_SERVICE_STOPPED);
    EXPECT_LE(reports.back().timeMs, IN_A_SUSPENSION_MS + 1100);
}

/* A death at the 1st, 2nd, ... call of each operation across a whole run,
 * until the run no longer reaches that call: after every one, within a
 * second, no thread is suspended and the ledger is empty. */
TEST_F(CrashReleaseTest, ADeathAtAnyCallLeavesNothingSuspended)
{
    const SimOp ops[] = {SIM_OP_SUSPEND_THREAD, SIM_OP_RESUME_THREAD, SIM_OP_SLEEP,
                         SIM_OP_GET_THREAD_TIMES, SIM_OP_OPEN_THREAD, SIM_OP_BEGIN_THREAD,
                         SIM_OP_ADD_ATOM, SIM_OP_SET_SERVICE_STATUS, SIM_OP_MAP_SHARED_FILE,
                         SIM_OP_START_OWN_EXECUTABLE, SIM_OP_PROCESS_HAS_ENDED};
    int deaths = 0;
    for (SimOp op : ops) {
        for (uint32_t nth = 1;; nth++) {
            SCOPED_TRACE("op " + std::to_string(op) + " call " + std::to_string(nth));
            TearDown();
            SetUp();
            SimArmKill(op, nth);
            SimScheduleControl(STOP_MS, OS_SERVICE_CONTROL_STOP);
            int status = RunService(true);
            if (status != SIM_KILLED_STATUS) {
                EXPECT_EQ(status, 1);
                break;
            }
            deaths++;
            OsSleep(1000);
            EXPECT_EQ(SuspendedSpinners(), 0u);
            EXPECT_EQ(WardensRunning(), 0);
            EXPECT_EQ(BusySlots(), 0);
            if (HasFailure())
                return;
        }
    }
    EXPECT_GT(deaths, 100);
}

/* The releasers die too: the warden at any of these calls, or the next
 * start at any of its monitor's (its release comes first), a death inside
 * one slot's release (its OpenThread, GetThreadTimes or ResumeThread)
 * included. A start after that still resumes each of our suspensions and
 * empties the ledger: a slot left releasing by a releaser that is gone is
 * taken again. */
TEST_F(CrashReleaseTest, AReleaserThatDiesLeavesTheReleaseToTheNextStart)
{
    const SimOp ops[] = {SIM_OP_OPEN_PRIVATE_FILE, SIM_OP_MAP_SHARED_FILE,
                         SIM_OP_TAKE_HANDED_OVER, SIM_OP_GET_PROCESS_ID_OF_HANDLE,
                         SIM_OP_LOAD_LIBRARY, SIM_OP_GET_PROC_ADDRESS, SIM_OP_OPEN_THREAD,
                         SIM_OP_GET_THREAD_TIMES, SIM_OP_RESUME_THREAD,
                         SIM_OP_OPEN_PROCESS_TO_WAIT, SIM_OP_WAIT, SIM_OP_UNMAP_SHARED_FILE};
    int deaths = 0;
    for (bool warden : {true, false}) {
        SCOPED_TRACE(warden ? "the warden dies" : "the next start dies");
        for (SimOp op : ops) {
            for (uint32_t nth = 1;; nth++) {
                SCOPED_TRACE("op " + std::to_string(op) + " call " + std::to_string(nth));
                TearDown();
                SetUp();
                KillInASuspension();
                if (warden)
                    SimArmKillIn(SimInRole(SIM_ROLE_WARDEN), op, nth);
                ASSERT_EQ(RunService(warden), SIM_KILLED_STATUS);
                OsSleep(1000);
                if (!warden) {
                    ResetServiceHostState();
                    ResetMonitorState();
                    SimArmKillIn(SimInRole(SIM_ROLE_MONITOR), op, nth);
                    SimScheduleControl(SimNowMs() + 2000, OS_SERVICE_CONTROL_STOP);
                    RunService(false);
                    OsSleep(1000);
                }
                if (SimArmedCount() != 0)
                    break;
                deaths++;
                StartAgain();
                EXPECT_EQ(suspendedAfterStart, 0u);
                EXPECT_EQ(SuspendedSpinners(), 0u);
                EXPECT_EQ(BusySlots(), 0);
                if (HasFailure())
                    return;
            }
        }
    }
    EXPECT_GT(deaths, 5);
}

} // namespace
