/*
 * Holding a target: the one place that suspends and resumes it, and knows
 * whether it is held by us at this moment.
 */
#include "service/service.h"
#include "throttle/throttle_internal.h"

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

/* A stop request ends the pause: an escalated pause can last longer than
 * the stop sequence waits, and the target should run again at once. */
void SleepSuspendPause(uint32_t pauseMs) { WaitForStopRequest(pauseMs); }
