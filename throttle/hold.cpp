/*
 * Holding a target: the one place that suspends and resumes it, and knows
 * whether it is held by us at this moment.
 */
#include "service/service.h"
#include "throttle/throttle_internal.h"

/* A suspend pause is slept in slices so that a stop request ends it early:
 * an escalated pause can last longer than the stop sequence waits. */
#define SUSPEND_SLICE_MS 100u
#define SUSPEND_FAILED 0xFFFFFFFFu

bool HoldTarget(TargetHold *hold)
{
    if (OsSuspendThread(hold->control) == SUSPEND_FAILED)
        return false;
    hold->suspended = 1;
    return true;
}

bool ReleaseTarget(TargetHold *hold)
{
    if (OsResumeThread(hold->control) == SUSPEND_FAILED)
        return false;
    hold->suspended = 0;
    return true;
}

void SleepSuspendPause(uint32_t pauseMs)
{
    while (pauseMs > 0 && StopRequested.load() == 0) {
        uint32_t sliceMs = pauseMs < SUSPEND_SLICE_MS ? pauseMs : SUSPEND_SLICE_MS;
        OsSleep(sliceMs);
        pauseMs -= sliceMs;
    }
}
