/*
 * Holding a target: the one place that suspends and resumes it, and knows
 * whether it is held by us at this moment.
 */
#include "config/config.h"
#include "monitor/monitor.h"
#include "release/release.h"
#include "service/service.h"
#include "throttle/hold.h"

#define SUSPEND_FAILED 0xFFFFFFFFu

/* The creation time from the control handle, for a loop that did not
 * sample its target before the first hold. */
static void LearnCreationTime(TargetHold *hold)
{
    CpuReading reading = {};
    reading.stampKind = StampKind::ScaledTicks;
    if (ReadCpuTimes(SampleKind::ThreadHandle, (uintptr_t)hold->control, &reading)) {
        hold->creation100ns = reading.creation100ns;
        hold->creationKnown = true;
    }
}

/* The ledger hears of a suspension before it is made and of a resumption
 * after it succeeded: a service that dies in between leaves a slot that
 * resumes a running thread, which changes nothing, never one that leaves a
 * thread suspended. */
bool HoldTarget(TargetHold *hold)
{
    if (!hold->slotClaimed) {
        if (!hold->creationKnown)
            LearnCreationTime(hold);
        if (hold->creationKnown) {
            hold->slot = ClaimLedgerSlot(hold->processId, hold->threadId, hold->creation100ns);
            /* A ledger opened at a later pass still protects this hold. */
            hold->slotClaimed = hold->slot || LedgerIsOpen();
        }
    }
    MarkSlotHeld(hold->slot);
    if (OsSuspendThread(hold->control) == SUSPEND_FAILED) {
        MarkSlotNotHeld(hold->slot);
        return false;
    }
    hold->suspended = 1;
    return true;
}

bool ReleaseTarget(TargetHold *hold)
{
    if (OsResumeThread(hold->control) == SUSPEND_FAILED)
        return false;
    hold->suspended = 0;
    MarkSlotNotHeld(hold->slot);
    return true;
}

void ForgetTarget(TargetHold *hold)
{
    if (hold->suspended)
        return;
    LedgerSlot *slot = hold->slot;
    hold->slot = nullptr;
    ReturnLedgerSlot(slot);
}

/* A stop request ends the pause: an escalated pause can last longer than
 * the stop sequence waits, and the target should run again at once. */
void SleepSuspendPause(uint32_t pauseMs) { WaitForStopRequest(pauseMs); }

#define UNITS_PER_MS 10000u
#define FULL_SHARE_MILLIONTHS 1000000u
/* A resumed thread must be scheduled before it runs at all: under Wine 8 a
 * wait of 20 us or none between ResumeThread and the next SuspendThread
 * left a busy thread without a run for up to 20 pauses in a row, one of
 * 50 us and more let it run after every pause. No run is shorter. */
#define LEAST_RUN_WAIT_100NS 1000u

CycleFit FitCycleToCap(uint64_t pause100ns, uint64_t run100ns, uint64_t cap100ns,
                       uint64_t shortestRun100ns)
{
    CycleFit fit = {pause100ns, run100ns, false};
    if (fit.pause100ns > cap100ns) {
        fit.run100ns = (uint64_t)((long double)run100ns * cap100ns / pause100ns + 0.5L);
        fit.pause100ns = cap100ns;
    }
    if (fit.run100ns >= shortestRun100ns)
        return fit;
    if (fit.run100ns == 0) {
        fit.run100ns = shortestRun100ns;
        return fit;
    }
    /* The proportion of pause to run is what the plan asked for. */
    long double pause = (long double)pause100ns * shortestRun100ns / run100ns;
    fit.run100ns = shortestRun100ns;
    fit.belowFloor = pause > cap100ns;
    fit.pause100ns = fit.belowFloor ? cap100ns : (uint64_t)(pause + 0.5L);
    return fit;
}

uint32_t FloorShareMillionths(uint64_t shortestRun100ns, uint64_t cap100ns)
{
    return (uint32_t)(FULL_SHARE_MILLIONTHS * shortestRun100ns / (shortestRun100ns + cap100ns));
}

uint64_t ShortestRun100ns(const TargetHold *hold)
{
    return hold->callsTime100ns + LEAST_RUN_WAIT_100NS;
}

/* The calls' own time: the target runs from the resumption's start to the
 * suspension's end, whatever the run asked for. A mean, not the quickest
 * pair: the calls' time varies with the system's load (under Wine 8 a pair
 * took 50 us to several ms), and the floor is what the holds meet. */
static void NoteCallsTime(TargetHold *hold, uint64_t calls100ns)
{
    if (hold->callsTime100ns == 0)
        hold->callsTime100ns = calls100ns ? calls100ns : 1u;
    else
        hold->callsTime100ns = (hold->callsTime100ns * 7u + calls100ns + 4u) / 8u;
}

/* The run between the resumption and the next suspension, less what the
 * two calls take: Sleep for whole milliseconds, the precise clock below. */
static void WaitRun(uint64_t run100ns, uint64_t calls100ns, uint64_t leastWait100ns)
{
    uint64_t wait = run100ns > calls100ns ? run100ns - calls100ns : 0;
    if (wait < leastWait100ns)
        wait = leastWait100ns;
    if (wait >= UNITS_PER_MS)
        OsSleep((uint32_t)((wait + UNITS_PER_MS / 2) / UNITS_PER_MS));
    else if (wait > 0)
        OsWaitPrecise((uint32_t)wait);
}

/* A suspension that may have caught the target in a lock its process
 * shares is undone, and tried again after a short run (at once is worse
 * than not checking: the target barely moves and keeps the lock), for up
 * to 20 ms a cycle. Then it stands: the pause cap bounds the harm, and a
 * program that lives in system calls stays holdable. The loop makes the
 * runs up, as it does any run longer than planned. */
#define SAFE_POINT_RUN_100NS 1000u
#define SAFE_POINT_TRIES_100NS (20u * UNITS_PER_MS)

/* Opened for each check and closed after it, so that a throttle keeps no
 * handle but its control handle between two suspensions; kept in the hold
 * so that a fault between the two leaves them to the loop's clean-up. */
static bool OpenSafePoints(TargetHold *hold)
{
    hold->inspectThread = OpenThreadById(OS_THREAD_GET_CONTEXT | OS_THREAD_QUERY_INFORMATION,
                                         hold->threadId);
    hold->inspectProcess = OsOpenProcess(OS_PROCESS_QUERY_INFORMATION | OS_PROCESS_VM_READ, 0,
                                         hold->processId);
    return hold->inspectThread && hold->inspectProcess;
}

static void CloseSafePoints(TargetHold *hold)
{
    CloseHandleInSlot(&hold->inspectThread);
    CloseHandleInSlot(&hold->inspectProcess);
}

void CloseSafePointsAfterFault(TargetHold *hold)
{
    CloseHandleAfterFault(&hold->inspectThread, EV_THREAD_EXCEPTION);
    CloseHandleAfterFault(&hold->inspectProcess, EV_THREAD_EXCEPTION);
}

static CappedCycleEnd RetryAtSafePoints(TargetHold *hold)
{
    uint64_t start = OsReadPreciseClock();
    for (;;) {
        OsLockCheck check =
            OsCheckSharedLocks(hold->inspectThread, hold->inspectProcess, hold->threadId);
        if (check == OS_LOCK_UNKNOWN)
            hold->safePointsUnread = true;
        if (check != OS_LOCK_MAY_BE_HELD || OsReadPreciseClock() - start >= SAFE_POINT_TRIES_100NS)
            return CYCLE_RAN;
        if (!ReleaseTarget(hold))
            return CYCLE_RESUME_FAILED;
        OsWaitPrecise(SAFE_POINT_RUN_100NS);
        hold->safePointRetries++;
        if (!HoldTarget(hold))
            return CYCLE_SUSPEND_FAILED;
    }
}

/* A target whose safe points could not be opened is held with the pause
 * cap alone, and says so. */
static CappedCycleEnd SettleSuspension(TargetHold *hold)
{
    CappedCycleEnd end = CYCLE_RAN;
    if (OpenSafePoints(hold))
        end = RetryAtSafePoints(hold);
    else
        hold->safePointsUnread = true;
    CloseSafePoints(hold);
    return end;
}

CappedCycleEnd RunCappedCycle(TargetHold *hold, uint32_t suspendMs, uint32_t runMs,
                              uint64_t *resumed100ns)
{
    uint64_t cap = (uint64_t)ServiceSettings.MaxPauseMs * UNITS_PER_MS;
    CycleFit fit = FitCycleToCap((uint64_t)suspendMs * UNITS_PER_MS, (uint64_t)runMs * UNITS_PER_MS,
                                 cap, ShortestRun100ns(hold));
    if (fit.pause100ns == 0) {
        *resumed100ns = OsReadPreciseClock();
        WaitRun(fit.run100ns, 0, 0);
        return CYCLE_RAN;
    }
    uint64_t calls = hold->callsTime100ns;
    uint64_t suspending = OsReadPreciseClock();
    if (!HoldTarget(hold))
        return CYCLE_SUSPEND_FAILED;
    uint64_t suspended = OsReadPreciseClock();
    CappedCycleEnd settled = SettleSuspension(hold);
    if (settled != CYCLE_RAN)
        return settled;
    uint32_t pauseMs = (uint32_t)((fit.pause100ns + UNITS_PER_MS / 2) / UNITS_PER_MS);
    SleepSuspendPause(pauseMs ? pauseMs : 1u);
    uint64_t resuming = OsReadPreciseClock();
    if (!ReleaseTarget(hold))
        return CYCLE_RESUME_FAILED;
    uint64_t resumed = OsReadPreciseClock();
    NoteCallsTime(hold, (suspended - suspending) + (resumed - resuming));
    /* The run counts from the resumption's start, and the suspension that
     * ends it takes as long as this one did. */
    *resumed100ns = resuming - (suspended - suspending);
    if (StopIsRequested())
        return CYCLE_STOPPED;
    WaitRun(fit.run100ns, calls, LEAST_RUN_WAIT_100NS);
    return CYCLE_RAN;
}
