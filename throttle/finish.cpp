/*
 * The end of every throttle, whichever way it ends: the bookkeeping is
 * taken back, its controller's end hook runs (the stop command and the
 * throttled time in the statistics), the throttle's Status value goes,
 * and the thread frees its record and ends.
 */
#include "config/config.h"
#include "service/service.h"
#include "throttle/commands.h"
#include "throttle/control_loop.h"

struct Finish {
    uint16_t marker;
    OsHandle control;
    ThrottleRecord *record;
};

static void FinishSteps(void *context)
{
    Finish *finish = (Finish *)context;
    ThrottleRecord *record = finish->record;
    /* The 64-bit tick never wraps: a throttle of any length is counted whole. */
    record->elapsedSeconds = (uint32_t)((OsGetTickCount64() - record->startTick) / 1000u);
    if (finish->marker)
        OsDeleteAtom(finish->marker);
    DecrementThrottleCount(record->processEntry.th32ProcessID);
    if (finish->control)
        OsCloseHandle(finish->control);
    record->controller->recordEnd(record);
}

void RecordThrottleEnd(const ThrottleRecord *record)
{
    RunStopCommand(record);
    AddThrottleTime(record->processEntry.szExeFile, record->elapsedSeconds);
    if (record->session.budgetsInUse)
        AddAccountThrottleTime(record->domainName, record->userName, record->elapsedSeconds);
}

void FinishThrottle(uint16_t marker, OsHandle controlHandle, ThrottleRecord *record)
{
    Finish finish = {marker, controlHandle, record};
    /* A fault skips the rest of the steps, silently; the thread still
     * frees its record and ends. */
    OsRunGuarded(FinishSteps, &finish);
    if (record->controller && record->controller->throttleEnded)
        record->controller->throttleEnded(record);
    ThrottleStatusEnded(record);
    /* Last: the target was released before this thread got here, and the
     * stop sequence may end the process as soon as the count is zero. */
    LowerLiveThrottles();
    OsFree(record);
    OsEndThread(0);
}
