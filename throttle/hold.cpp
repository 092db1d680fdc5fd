/*
 * Holding a target: the one place that suspends and resumes it, and knows
 * whether it is held by us at this moment.
 */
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
